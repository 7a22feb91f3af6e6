"""lighttpd.py -- Debian's lighttpd in a root of our own, standing in for Netscape.

templates/lighttpd.conf.in and the magnus.conf the Netscape reading opens. One process
serves: there are no workers to replace on a graceful restart.
"""

import os
import pwd

from server_root import fill_template, write_file

from .base import Kind


class Lighttpd(Kind):
    name = "lighttpd"
    config_name = "lighttpd.conf"
    pid_name = "lighttpd.pid"
    single_process = True

    def prepare(self):
        s = self.server
        # lighttpd opens its logs after giving up root.
        www = pwd.getpwnam("www-data")
        os.chown(self.path("logs"), www.pw_uid, www.pw_gid)
        write_file(self.config_path,
                   fill_template("lighttpd.conf.in", root=s.root, http_port=s.http_port))
        write_file(self.path("config/magnus.conf"),
                   fill_template("magnus.conf.in", address="127.0.0.1", http_port=s.http_port))

    def command(self):
        return (["/usr/sbin/lighttpd", "-f", self.config_path]
                + ([] if self.server.daemonize else ["-D"]))
