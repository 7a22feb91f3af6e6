"""agent.py -- the agent as the tests, the demonstration and the benchmark drive it.

Starts `vostrel agent` on a loopback port with its own agent directory, publishes
configurations with `vostrel apply`, and reads the totals through `vostrel show --json`,
normalised to the model's counter names.
"""

import json
import os
import socket
import subprocess
import time

import model

# The agent's JSON key of a total -> the model's counter name.
FIELDS = {
    "connections": "connections", "requests": "requests", "sent_bytes": "bytesSent",
    "received_bytes": "bytesReceived", "errors": "errors", "aborted": "aborted",
    "status_3xx": "status3xx", "status_4xx": "status4xx", "status_5xx": "status5xx",
    "response_time_seconds": "responseTime",
}
# Totals the agent counts from the servers' extension segments, beyond the result records the
# model states: classes the records have at no level, and the classes a category's records lack.
EXTENSION = ("status_1xx", "status_2xx", "status_other")
CATEGORY_EXTENSION = ("status_3xx", "status_4xx", "status_5xx")
# Totals the agent emits that the model does not state: the requests the response time
# covers (requests less errors, aborts and those still pending), and the extension's.
UNMODELLED = ("answered_requests",) + EXTENSION + ("http1_requests", "http2_requests")
# The agent's JSON key of requests by protocol -> the protocol as the access logs name it.
PROTOCOLS = {"http1_requests": "HTTP/1.x", "http2_requests": "HTTP/2"}


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_agent_dir(workdir):
    path = os.path.join(workdir, "agent")
    for sub in ("logs", "config", "data"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    os.chmod(path, 0o755)
    return path


def _figures(obj, unmodelled=()):
    figures = obj.get("totals", obj.get("figures", obj))
    out = {}
    for key, value in figures.items():
        if key in FIELDS and key not in unmodelled and isinstance(value, (int, float)):
            out[FIELDS[key]] = value
    return out


def _protocols(obj):
    figures = obj.get("totals", obj.get("figures", obj))
    return {PROTOCOLS[k]: v for k, v in figures.items() if k in PROTOCOLS}


class Totals:
    """One server's figures: `server`, `sites[name]`, `categories[(site, name)]`, `no_site`
    (what no site counted, the agent's own difference; None when it gives none); requests by
    protocol in `protocols["server" | site | (site, category)]`."""

    def __init__(self, entry):
        self.pid = entry.get("pid")
        self.raw = entry
        self.server = _figures(entry)
        self.sites = {}
        self.categories = {}
        self.protocols = {"server": _protocols(entry)} if entry else {}
        self.no_site = _figures(entry["no_site"]) if isinstance(entry.get("no_site"), dict) else None
        for site in entry.get("sites", []):
            name = site.get("site", site.get("name"))
            self.sites[name] = _figures(site)
            self.protocols[name] = _protocols(site)
            for category in site.get("categories", []):
                key = (name, category.get("category", category.get("name")))
                self.categories[key] = _figures(category, CATEGORY_EXTENSION)
                self.protocols[key] = _protocols(category)

    def counts(self):
        return (self.server, self.sites, self.categories)

    def minus(self, before):
        """Counts since `before` (None: since the start)."""
        if before is None:
            return self
        delta = Totals({})
        delta.pid = self.pid
        delta.server = {k: v - before.server.get(k, 0) for k, v in self.server.items()}
        delta.sites = {n: {k: v - before.sites.get(n, {}).get(k, 0) for k, v in f.items()}
                       for n, f in self.sites.items()}
        delta.categories = {n: {k: v - before.categories.get(n, {}).get(k, 0) for k, v in f.items()}
                            for n, f in self.categories.items()}
        delta.protocols = {n: {k: v - before.protocols.get(n, {}).get(k, 0) for k, v in f.items()}
                           for n, f in self.protocols.items()}
        if self.no_site is not None:
            delta.no_site = {k: v - (before.no_site or {}).get(k, 0) for k, v in self.no_site.items()}
        return delta


class Agent:
    def __init__(self, vostrel, agent_dir, config, workdir):
        self.vostrel = vostrel
        self.agent_dir = agent_dir
        self.config = config
        self.config_path = os.path.join(workdir, "vostrel.yaml")
        with open(self.config_path, "w") as f:
            f.write(model.to_yaml(config))
        self.port = _free_port()
        self.process = None
        self.log_path = os.path.join(workdir, "agent.out")

    @property
    def api(self):
        return "127.0.0.1:%d" % self.port

    @property
    def env(self):
        env = dict(os.environ)
        env["VOSTREL_AGENT_DIR"] = self.agent_dir
        env.pop("LD_PRELOAD", None)
        return env

    def command(self, *args, check=True, timeout=30):
        result = subprocess.run([self.vostrel] + list(args), env=self.env, capture_output=True,
                                text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("vostrel %s failed (%d): %s%s" % (" ".join(args), result.returncode,
                                                               result.stdout, result.stderr))
        return result

    # The agent's status when its address is taken: the free port was taken by another test's
    # program in between, and the agent is started again on another one.
    ADDRESS_TAKEN = 3

    def start(self, attempts=3):
        self.log = open(self.log_path, "ab")
        for attempt in range(attempts):
            self.process = subprocess.Popen(
                [self.vostrel, "agent", "--config", self.config_path, "--listen",
                 "127.0.0.1:%d" % self.port], env=self.env, stdout=self.log,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            if self._wait_listening():
                return
            if self.process.returncode != self.ADDRESS_TAKEN or attempt + 1 == attempts:
                break
            self.port = _free_port()
        raise RuntimeError("vostrel agent did not listen: %s" % self.output())

    def _wait_listening(self):
        """True once this agent answers on its port (a connection alone could reach another
        program there); False when it exited."""
        end = time.monotonic() + 15
        while time.monotonic() < end:
            if self.process.poll() is not None:
                return False
            if self.command("servers", "--json", "--api", self.api, check=False).returncode == 0:
                return self.process.poll() is None
            time.sleep(0.1)
        raise RuntimeError("vostrel agent did not listen: %s" % self.output())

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

    def output(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def apply(self, pid=None):
        args = ["apply", self.config_path] + (["--server", str(pid)] if pid else [])
        return self.command(*args)

    def servers(self):
        return json.loads(self.command("servers", "--json", "--api", self.api).stdout)

    def show(self, pid):
        data = json.loads(self.command("show", "--server", str(pid), "--json", "--api", self.api).stdout)
        entries = data.get("servers", data) if isinstance(data, dict) else data
        if isinstance(entries, dict):
            entries = [entries]
        for entry in entries:
            if entry.get("pid") == pid:
                return Totals(entry)
        return None

    def wait_config(self, pid, timeout=20):
        """Waits until the server's segment carries a published configuration."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for entry in self.servers_list():
                if entry.get("pid") == pid and (entry.get("config_version") or entry.get("configVersion") or 0) >= 1:
                    return
            time.sleep(0.2)
        raise RuntimeError("configuration never reached server %s: %s" % (pid, self.servers_list()))

    def servers_list(self):
        data = self.servers()
        return data.get("servers", []) if isinstance(data, dict) else data
