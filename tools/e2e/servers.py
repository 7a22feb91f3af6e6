"""servers.py -- real web servers in temporary server roots on loopback ports.

One Server per row of the families we measure: it writes the root (configuration,
documents, certificate, the files the measurement reads), starts the server as Debian
runs it (as root, workers under www-data), with or without the shim through
`vostrel run`, and stops it with everything it started. What differs between kinds of
server is asked of the row's kind (kinds/).
"""

import os
import shutil
import signal
import stat
import socket
import subprocess
import tempfile
import time

from kinds import KINDS
from kinds.stock import STOCK_SITES
from server_root import DOCUMENT_TIME, make_certificate, write_documents

__all__ = ["DOCUMENT_TIME", "ROWS", "Server", "free_port", "make_workdir", "remove_workdir"]

# Row name -> how the family is stood in for here.
ROWS = {
    "apache_prefork": dict(server="apache", mpm="prefork", family="apache2", web_server="apache"),
    "apache13_shim": dict(server="apache", mpm="prefork", family="apache", web_server="apache"),
    "apache_event": dict(server="apache", mpm="event", family="apache2", web_server="apache"),
    "apache_worker": dict(server="apache", mpm="worker", family="apache2", web_server="apache"),
    "ibm": dict(server="apache", mpm="prefork", family="apache2", web_server="ibm_apache"),
    "netscape": dict(server="lighttpd", family="netscape", web_server="netscape"),
    "iplanet6": dict(server="nginx", family="netscape", web_server="netscape"),
    # Apache 1.3 with mod_vo1: the project's host program plays the server.
    "module": dict(server="module_host", family=None, web_server=None),
    # Debian's stock configurations, copied from /etc with ports and paths changed, two
    # name-based sites each, started with the shim through the environment alone (what a
    # systemd drop-in sets): the readers find everything from VOSTREL_SERVER_CONFIG.
    "stock_apache_prefork": dict(server="stock_apache", mpm="prefork", family="apache2",
                                 web_server="apache"),
    "stock_apache_event": dict(server="stock_apache", mpm="event", family="apache2",
                               web_server="apache"),
    "stock_nginx": dict(server="stock_nginx", family="netscape", web_server="nginx"),
    "stock_lighttpd": dict(server="stock_lighttpd", family="netscape", web_server="lighttpd"),
    # The same trees started through `vostrel run --family nginx|lighttpd` instead, the
    # configuration found from the command's -c or -f.
    "run_nginx": dict(server="stock_nginx", family="nginx", web_server="nginx", run=True),
    "run_lighttpd": dict(server="stock_lighttpd", family="lighttpd", web_server="lighttpd",
                         run=True),
}


_handed_out = set()


def free_port():
    """A loopback port nothing listens on, never one handed out before in this process:
    the kernel may offer a port again as soon as its probe socket is closed, and a server
    given the same port twice (HTTP and TLS) refuses its configuration."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


class Server:
    """A real server of one row. `shim` False runs it bare (the baseline)."""

    def __init__(self, row, workdir, agent_dir=None, shim=True, vostrel=None, daemonize=False,
                 servers=1, threads=25, env=None, request_interval=None, workers=1,
                 mpm=None, h2c=False, cgid=False, tls_http2=False, http_port=None,
                 ssl_port=None, dav=False):
        self.row = row
        self.profile = ROWS[row]
        self.kind = self.profile["server"]
        self.recipe = KINDS[self.kind](self)  # all that differs between kinds of server
        self.root = os.path.join(workdir, "root-" + row)
        self.agent_dir = agent_dir
        self.shim = shim
        self.vostrel = vostrel
        self.daemonize = daemonize
        self.servers = servers
        self.threads = threads
        self.workers = workers
        self.extra_env = dict(env or {})
        self.request_interval = request_interval
        # Apache's process management beyond the sizes: spare bounds that let the MPM reap
        # idle children, the prefork limit above StartServers, MaxConnectionsPerChild.
        self.mpm = dict(mpm or {})
        self.h2c = h2c  # Apache: mod_http2 speaking h2c (prior knowledge and Upgrade)
        self.cgid = cgid  # Apache: mod_cgid with /cgi-bin/hello.sh
        # HTTP/2 offered by ALPN: nginx "listen ... ssl http2", Apache "Protocols h2"
        self.tls_http2 = tls_http2
        # Ports given: a host of its own (a network namespace), where every host uses the same.
        self.http_port = http_port or free_port()
        self.ssl_port = (ssl_port or free_port()) if self.recipe.tls else None
        self.dav = dav  # stock Apache: mod_dav_fs sharing /dav/ on the first name-based site
        self.slow_port = free_port()  # nginx: /slow/ is proxied there (a test may listen)
        # Stock rows: the copied configuration tree, and the state files' directory (a
        # distribution's configuration directory has no logs/ of the server's).
        self.conf_dir = os.path.join(self.root, "etc")
        self.state_dir = os.path.join(self.root, "state") if self.recipe.stock else None
        self.launcher = None
        self.seen_shmids = set()
        self.output = os.path.join(self.root, "logs", "launcher.out")
        self._prepare()

    # -- the server root ----------------------------------------------------
    def _prepare(self):
        os.makedirs(os.path.join(self.root, "logs"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "conf"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        # Workers run as www-data: they must reach the documents.
        for path in (os.path.dirname(self.root), self.root):
            os.chmod(path, 0o755)
        write_documents(os.path.join(self.root, "htdocs"))
        if self.ssl_port:
            make_certificate(os.path.join(self.root, "conf"))
        self.recipe.prepare()

    def site_logs(self):
        """Stock rows: each site's first server name -> its access log."""
        return {names.split()[0]: os.path.join(self.root, "logs", log) for names, log in STOCK_SITES}

    @property
    def default_log(self):
        """Stock rows: the access log of every request no named site takes (Apache's
        default sites, HTTP and SSL, log into one)."""
        return os.path.join(self.root, "logs", self.recipe.default_access_log)

    @property
    def config_path(self):
        return self.recipe.config_path

    @property
    def pid_file(self):
        return self.recipe.pid_file

    @property
    def endpoints(self):
        """The endpoint lines of "logs/.vostrel_info" (iPlanet 6)."""
        lines = ["web#127.0.0.1:%d" % self.http_port]
        if self.ssl_port:
            lines.append("on#127.0.0.1:%d" % self.ssl_port)
        return lines

    # -- commands -----------------------------------------------------------
    def server_command(self):
        return self.recipe.command()

    def environment(self):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if self.agent_dir:
            env["VOSTREL_AGENT_DIR"] = self.agent_dir
        if self.shim:
            self.recipe.shim_environment(env)
            if self.request_interval is not None:
                env["REQUEST_INTERVAL"] = str(self.request_interval)
        env.update(self.extra_env)
        return env

    def launch_command(self):
        command = self.server_command()
        return self.recipe.launch(command) if self.shim else command

    LIBRARIES = {"apache": "libapache_vo_hx.so", "apache2": "libapache2_vo_hx.so",
                 "netscape": "libnes_vo_hx.so", "nginx": "libnes_vo_hx.so",
                 "lighttpd": "libnes_vo_hx.so"}

    cpus = None  # a taskset CPU list for the whole server (the benchmark)

    def start(self, timeout=20):
        self.launcher_log = open(self.output, "ab")
        command = self.launch_command()
        if self.cpus:
            command = ["taskset", "-c", self.cpus] + command
        self.launcher = subprocess.Popen(command, env=self.environment(),
                                         stdout=self.launcher_log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        self.wait_ready(timeout)

    def wait_ready(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.launcher.poll() is not None and not self.daemonize:
                raise RuntimeError("%s exited with %s\n%s" % (self.row, self.launcher.returncode,
                                                               self.diagnostics()))
            try:
                with socket.create_connection(("127.0.0.1", self.http_port), timeout=1):
                    pass
                if self.shim and self.registration() is None:
                    raise OSError("no registration yet")
                self.note_pids()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("%s did not come up on port %d\n%s" % (self.row, self.http_port,
                                                                  self.diagnostics()))

    # -- processes ------------------------------------------------------------
    def master_pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def _ours(self, pid):
        """Only a process whose command line names this server root is taken for the
        master: a stale pid file must never lead to another program."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return self.root.encode() in f.read()
        except OSError:
            return False

    def process_tree(self):
        """The master, the launcher while it runs, and every descendant now alive."""
        roots = set()
        master = self.master_pid()
        if master and self._ours(master):
            roots.add(master)
        if self.launcher and self.launcher.poll() is None:
            roots.add(self.launcher.pid)
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if fields[0] != "Z":
                        parents[int(entry)] = int(fields[1])
                except (OSError, IndexError):
                    pass
        tree = {p for p in roots if p in parents}
        grew = True
        while grew:
            grew = False
            for pid, ppid in parents.items():
                if ppid in tree and pid not in tree:
                    tree.add(pid)
                    grew = True
        return tree

    def worker_pids(self):
        master = self.master_pid()
        launcher = self.launcher.pid if self.launcher else None
        return sorted(p for p in self.process_tree() if p not in (master, launcher))

    def note_pids(self):
        """Remembers the segment of the registration file, to remove it at the end."""
        shmid = self.registration()
        if shmid is not None:
            self.seen_shmids.add(shmid)

    def registration(self):
        from ipc import read_registration
        return read_registration(self.root, self.state_dir)

    def alive(self):
        return bool(self.process_tree())

    def signal_master(self, signum):
        pid = self.master_pid()
        if pid is None:
            raise RuntimeError("%s has no pid file" % self.row)
        os.kill(pid, signum)

    def graceful(self):
        """Graceful restart: Apache SIGUSR1, nginx SIGHUP, lighttpd SIGUSR1."""
        self.note_pids()
        self.signal_master(self.recipe.graceful_signal)

    def stop(self, timeout=20):
        """Stops the server the way an operator does and waits until every process of
        it has ended; what will not end is killed."""
        if self.launcher is None:
            return
        self.note_pids()
        master = self.master_pid()
        try:
            if self.recipe.stop_through_launcher and self.launcher.poll() is None:
                os.kill(self.launcher.pid, self.recipe.stop_signal)
            elif master:
                os.kill(master, self.recipe.stop_signal)
            elif self.launcher.poll() is None:
                os.killpg(self.launcher.pid, signal.SIGTERM)  # not reaped: still ours
        except ProcessLookupError:
            pass
        end = time.monotonic() + timeout
        while time.monotonic() < end and (self.process_tree() or self.launcher.poll() is None):
            time.sleep(0.1)
        clean = not self.process_tree()
        self.kill()
        return clean

    def kill(self):
        """Kills whatever of the server is left (cleanup, also on failure)."""
        if self.launcher is None:
            return
        for pid in self.process_tree():
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if self.launcher.poll() is None:  # not reaped: its group id is still ours
            try:
                os.killpg(self.launcher.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.launcher.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.launcher_log.close()

    def wait_workers_replaced(self, old, timeout=30):
        """Waits until none of the processes in `old` is alive and new workers serve."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not any(_running(p) for p in old) and self._serving_after_restart():
                self.note_pids()
                return
            time.sleep(0.1)
        raise RuntimeError("old workers %s did not end\n%s" % (sorted(old), self.diagnostics()))

    def _serving_after_restart(self):
        """New workers serve; lighttpd has none (one process, which may hand itself over to a
        new one on a graceful restart): its master is alive and the port answers."""
        if not self.recipe.single_process:
            return bool(self.worker_pids())
        master = self.master_pid()
        if not master or not _running(master):
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.http_port), timeout=1):
                return True
        except OSError:
            return False

    # -- failure reports ------------------------------------------------------
    def diagnostics(self, lines=40):
        parts = []
        for title, path in (("server error log", self.recipe.error_log),
                            ("launcher output", self.output),
                            ("adapter log", self.agent_dir and os.path.join(self.agent_dir, "logs", "web_log"))):
            if not path:
                continue
            try:
                # A test may have planted a FIFO there: reading it would wait for a writer.
                if os.path.lexists(path) and not stat.S_ISREG(os.lstat(path).st_mode):
                    raise OSError("not a regular file")
                with open(path, errors="replace") as f:
                    tail = f.readlines()[-lines:]
            except OSError as error:
                tail = ["(%s)\n" % error]
            parts.append("---- %s (%s)\n%s" % (title, path, "".join(tail)))
        return "\n".join(parts)


def make_workdir(prefix="vostrel-e2e-"):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    return path


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)



def _running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
