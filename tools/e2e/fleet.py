"""fleet.py -- hosts of a fleet on one machine: network and host-name namespaces, each host
with its agent serving TLS and basic auth, and the Prometheus servers as the README sets them.

A Host is a network namespace made with `ip netns` (loopback up, and one veth pair whose
link-local /30 reaches nothing but this machine's root namespace, where the Prometheus servers
run) and a host-name (UTS) namespace of its own name, so that its agent's `host` label is the
host's. Code inside `with host.inside():` runs, and every process it starts lives, in the
host's namespaces; the System V objects and the files stay shared, each host keeping its own
agent directory.
"""

import base64
import contextlib
import ctypes
import json
import os
import re
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

CLONE_NEWNET = 0x40000000
CLONE_NEWUTS = 0x04000000
AGENT_PORT = 9787
USER = "prometheus"
PASSWORD = "fleet secret"

_libc = ctypes.CDLL(None, use_errno=True)


class Unavailable(Exception):
    """Namespaces cannot be made here (the reason is the message)."""


def _setns(fd, kind):
    if _libc.setns(fd, kind) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "setns: " + os.strerror(error))


def _run(*command):
    result = subprocess.run(list(command), capture_output=True, text=True)
    if result.returncode != 0:
        raise OSError("%s: %s" % (" ".join(command), (result.stderr or result.stdout).strip()))
    return result.stdout


def _own(kind):
    return os.open("/proc/thread-self/ns/" + kind, os.O_RDONLY | os.O_CLOEXEC)


class Host:
    """One host: `name` (its host name), `address` (its veth address, seen from the root
    namespace); `close` removes the namespaces."""

    def __init__(self, name, index, tag):
        self.name = name
        self.netns = "vostrel-fleet-%d-%s" % (tag, name)
        self.outer = "vf%dh%d" % (tag % 100000, index)
        inner = "vf%dn%d" % (tag % 100000, index)
        net = "169.254.%d." % (tag % 250 + 1)
        self.gateway, self.address = net + str(4 * index + 1), net + str(4 * index + 2)
        self.net_fd = self.uts_fd = None
        try:
            _run("ip", "netns", "add", self.netns)
            _run("ip", "-n", self.netns, "link", "set", "lo", "up")
            _run("ip", "link", "add", self.outer, "type", "veth", "peer", "name", inner,
                 "netns", self.netns)
            _run("ip", "addr", "add", self.gateway + "/30", "dev", self.outer)
            _run("ip", "link", "set", self.outer, "up")
            _run("ip", "-n", self.netns, "addr", "add", self.address + "/30", "dev", inner)
            _run("ip", "-n", self.netns, "link", "set", inner, "up")
            self.net_fd = os.open("/run/netns/" + self.netns, os.O_RDONLY | os.O_CLOEXEC)
            self.uts_fd = self._new_uts(name)
        except OSError as error:
            self.close()
            raise Unavailable("a host namespace cannot be made here: %s" % error)

    @staticmethod
    def _new_uts(name):
        """A host-name namespace named `name`, held by a descriptor; this thread stays in its
        own."""
        before = _own("uts")
        try:
            if _libc.unshare(CLONE_NEWUTS) != 0:
                error = ctypes.get_errno()
                raise OSError(error, "unshare(CLONE_NEWUTS): " + os.strerror(error))
            socket.sethostname(name)
            return _own("uts")
        finally:
            _setns(before, CLONE_NEWUTS)
            os.close(before)

    @contextlib.contextmanager
    def inside(self):
        """This thread in the host's namespaces (what it starts stays there), then back."""
        net, uts = _own("net"), _own("uts")
        try:
            _setns(self.net_fd, CLONE_NEWNET)
            _setns(self.uts_fd, CLONE_NEWUTS)
            yield self
        finally:
            _setns(net, CLONE_NEWNET)
            _setns(uts, CLONE_NEWUTS)
            os.close(net)
            os.close(uts)

    def close(self):
        for fd in (self.net_fd, self.uts_fd):
            if fd is not None:
                os.close(fd)
        self.net_fd = self.uts_fd = None
        subprocess.run(["ip", "link", "del", self.outer], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.netns], capture_output=True)


def make_pki(directory, addresses):
    """A CA and one server certificate for every host address; answers (ca, cert, key)."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "agent.key"), os.path.join(directory, "agent.csr")
    cert, ext = os.path.join(directory, "agent.pem"), os.path.join(directory, "san.ext")
    _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=vostrel fleet CA", "-keyout", ca_key, "-out", ca)
    _run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=vostrel agent",
         "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("IP:" + a for a in addresses) + "\n")
    _run("openssl", "x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key,
         "-CAcreateserial", "-extfile", ext, "-out", cert)
    for path in (key, cert, ca):
        os.chmod(path, 0o644)
    return ca, cert, key


def bcrypt(password):
    line = _run("htpasswd", "-nbBC", "5", USER, password)
    return line.split(":", 1)[1].strip()


class FleetAgent:
    """`vostrel agent` of one host on 0.0.0.0:9787 with a web configuration (TLS, basic auth),
    asked over HTTPS from the root namespace."""

    def __init__(self, vostrel, host, agent_dir, workdir, config_yaml, pki):
        self.vostrel, self.host, self.agent_dir = vostrel, host, agent_dir
        self.ca, cert, key = pki
        self.config_path = os.path.join(workdir, "vostrel-%s.yaml" % host.name)
        self.web_path = os.path.join(workdir, "web-%s.yml" % host.name)
        with open(self.config_path, "w") as f:
            f.write(config_yaml)
        with open(self.web_path, "w") as f:
            f.write("tls_server_config:\n  cert_file: %s\n  key_file: %s\n"
                    "basic_auth_users:\n  %s: %s\n" % (cert, key, USER, bcrypt(PASSWORD)))
        self.log_path = os.path.join(workdir, "agent-%s.out" % host.name)
        self.process = None
        self.context = ssl.create_default_context(cafile=self.ca)

    @property
    def target(self):
        return "%s:%d" % (self.host.address, AGENT_PORT)

    def start(self, timeout=20):
        env = dict(os.environ, VOSTREL_AGENT_DIR=self.agent_dir)
        env.pop("LD_PRELOAD", None)
        self.log = open(self.log_path, "ab")
        with self.host.inside():
            self.process = subprocess.Popen(
                [self.vostrel, "agent", "--config", self.config_path, "--listen",
                 "0.0.0.0:%d" % AGENT_PORT, "--web.config.file", self.web_path],
                env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("the agent of %s exited: %s" % (self.host.name, self.output()))
            try:
                self.get("/api/v1/servers")
                return
            except (OSError, urllib.error.URLError):
                time.sleep(0.2)
        raise RuntimeError("the agent of %s never answered: %s" % (self.host.name, self.output()))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.log.close()
        self.process = None

    def output(self, tail=4000):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

    def get(self, path, credentials=True):
        request = urllib.request.Request("https://%s%s" % (self.target, path))
        if credentials:
            token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(request, timeout=10, context=self.context) as answer:
            return answer.read().decode()

    def servers(self):
        return json.loads(self.get("/api/v1/servers")).get("servers", [])

    def stats(self):
        return json.loads(self.get("/api/v1/stats")).get("servers", [])


def readme_blocks(readme):
    """The YAML blocks of the README's multi-host section, in order."""
    with open(readme) as f:
        text = f.read()
    start = text.index("### Prometheus across several hosts")
    section = text[start:text.index("\n## ", start)]
    return re.findall(r"```yaml\n(.*?)```", section, re.S)


FAST = "  scrape_interval: 1s\n  scrape_timeout: 900ms\n  evaluation_interval: 1s\n"


def local_config(block, datacenter, rules, ca, password_file, targets_dir):
    """The README's local prometheus.yml with this test's paths, its datacenter, and scrapes and
    evaluations every second."""
    replacements = [("/etc/prometheus/vostrel.rules.yml", rules),
                    ("/etc/prometheus/vostrel-ca.pem", ca),
                    ("/etc/prometheus/vostrel.pass", password_file),
                    ("/etc/prometheus/vostrel-targets", targets_dir),
                    ("{datacenter: fra1}", "{datacenter: %s}" % datacenter)]
    for old, new in replacements:
        if old not in block:
            raise RuntimeError("the README's prometheus.yml has no %r" % old)
        block = block.replace(old, new)
    if "global:\n" not in block:
        raise RuntimeError("the README's prometheus.yml has no global: section")
    return block.replace("global:\n", "global:\n" + FAST, 1)


def targets_file(block, targets, datacenter):
    """The README's file of targets with these targets and datacenter."""
    text, n = re.subn(r"targets: \[[^\]]*\]",
                      "targets: [%s]" % ", ".join(json.dumps(t) for t in targets), block)
    if n != 1 or "{datacenter: fra1}" not in text:
        raise RuntimeError("the README's targets file changed its form:\n" + block)
    return text.replace("{datacenter: fra1}", "{datacenter: %s}" % datacenter)


def central_config(block, locals_):
    """The README's federating scrape of the central Prometheus with these locals."""
    text, n = re.subn(r"targets: \[[^\]]*\]",
                      "targets: [%s]" % ", ".join(json.dumps(t) for t in locals_), block)
    if n != 1 or "honor_labels: true" not in text:
        raise RuntimeError("the README's federation block changed its form:\n" + block)
    return "global:\n" + FAST + text
