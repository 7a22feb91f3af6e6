"""base.py -- what a server kind answers, with the answers most kinds share.

A kind is bound to one Server and reads its options (ports, root, sizes) when asked, so
that options changed after construction (the shim on or off) still count. The defaults
here are the project's own roots, measured through `vostrel run`.
"""

import os
import signal


class Kind:
    name = None
    tls = False  # a second port with the SSL virtual host
    stock = False  # a copy of Debian's /etc, with a state directory of its own
    config_name = None  # below the root's conf/
    pid_name = None  # below the root's logs/
    graceful_signal = signal.SIGUSR1
    stop_signal = signal.SIGTERM
    stop_through_launcher = False  # the launcher stops its children itself
    single_process = False  # no workers: one process serves
    default_access_log = "access_log"

    def __init__(self, server):
        self.server = server

    def path(self, *parts):
        return os.path.join(self.server.root, *parts)

    @property
    def config_path(self):
        return self.path("conf", self.config_name)

    @property
    def pid_file(self):
        return self.path("logs", self.pid_name)

    @property
    def error_log(self):
        return self.path("logs", "error_log")

    def prepare(self):
        """Writes the kind's part of the root (the common part is written already)."""
        raise NotImplementedError

    def command(self):
        """The server's own command line, foreground or daemonized as the Server asks."""
        raise NotImplementedError

    def run_options(self):
        """The options of `vostrel run` this kind adds."""
        return []

    def launch(self, command):
        """The command with the shim: started through `vostrel run`."""
        s = self.server
        run = [s.vostrel, "run", "--family", s.profile["family"], "--root", s.root]
        if os.environ.get("VOSTREL_SHIM_DIR"):  # a build tree: the libraries are not installed
            run += ["--shim", os.path.join(os.environ["VOSTREL_SHIM_DIR"],
                                           s.LIBRARIES[s.profile["family"]])]
        run += self.run_options()
        if s.profile["web_server"] == "ibm_apache":
            run += ["--ibm"]
        return run + ["--"] + command

    def shim_environment(self, env):
        """The variables the shim reads, set on `env` (REQUEST_INTERVAL is common)."""
        env["WEB_SERVER"] = self.server.profile["web_server"]
        env["WEB_SERVER_ROOT"] = self.server.root
