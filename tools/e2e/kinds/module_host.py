"""module_host.py -- the project's host program playing Apache 1.3 with mod_vo1.

The host loads the module itself (no `vostrel run`) and stops its children itself when
it is stopped.
"""

import os

from server_root import write_file

from .base import Kind


class ModuleHost(Kind):
    name = "module_host"
    config_name = "httpd.conf"
    pid_name = "host.pid"
    stop_through_launcher = True

    def prepare(self):
        # What the module's own reading of the configuration takes.
        s = self.server
        write_file(self.config_path,
                   "MaxClients %d\nListen 127.0.0.1:%d\n" % (s.servers, s.http_port))

    def command(self):
        s = self.server
        return [os.environ["VOSTREL_MODULE_HOST"], "--module", os.environ["VOSTREL_MOD_VO1"],
                "--server-root", s.root, "--port", str(s.http_port),
                "--children", str(s.servers)]

    def launch(self, command):
        return command  # the module is loaded by the host

    def shim_environment(self, env):
        pass  # the host reads no more than REQUEST_INTERVAL, which every kind gets
