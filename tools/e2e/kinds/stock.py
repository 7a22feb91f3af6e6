"""stock.py -- what Debian's installed servers share: a copy of /etc, a state directory.

The stock rows copy a distribution's configuration tree with ports and paths changed,
serve two name-based sites each, and take the shim through the environment alone (what a
systemd drop-in sets): the readers find everything from VOSTREL_SERVER_CONFIG.
"""

import os
import shutil

from .base import Kind

# The name-based sites of the stock rows: (server name and aliases, access log name).
STOCK_SITES = (("www.alpha.test alpha.test", "alpha_access.log"),
               ("beta.test b.test", "beta_access.log"))


class StockKind(Kind):
    stock = True
    etc = None  # the tree copied, e.g. /etc/nginx
    run_dirs = ("run",)  # below the root, for the pid file and locks

    @property
    def config_path(self):
        return os.path.join(self.server.conf_dir, self.config_name)

    @property
    def pid_file(self):
        return self.path("run", self.pid_name)

    def prepare(self):
        s = self.server
        shutil.copytree(self.etc, s.conf_dir, symlinks=True)
        os.makedirs(s.state_dir)
        for sub in self.run_dirs:
            os.makedirs(self.path(sub), exist_ok=True)
        self.adapt()

    def adapt(self):
        """Edits the copy: our ports and paths, the two sites."""
        raise NotImplementedError

    def launch(self, command):
        if self.server.profile.get("run"):
            return Kind.launch(self, command)
        return command  # the shim comes with the environment

    def shim_environment(self, env):
        s = self.server
        if s.profile.get("run"):
            # `vostrel run` sets the rest; the state files stay out of the trees all the same.
            env["VOSTREL_STATE_DIR"] = s.state_dir
            return
        # The settings a systemd drop-in gives the distribution's unit; no `vostrel run`.
        env["LD_PRELOAD"] = os.path.join(os.environ["VOSTREL_SHIM_DIR"],
                                         s.LIBRARIES[s.profile["family"]])
        env["WEB_SERVER"] = s.profile["web_server"]
        env["WEB_SERVER_ROOT"] = s.conf_dir
        env["VOSTREL_SERVER_CONFIG"] = os.path.basename(self.config_path)
        env["VOSTREL_STATE_DIR"] = s.state_dir
