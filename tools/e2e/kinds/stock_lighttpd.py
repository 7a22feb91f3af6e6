"""stock_lighttpd.py -- /etc/lighttpd as Debian installs it, in the foreground.

Its paths moved into the copy and the root, our port, and the two sites as host
conditions with access logs of their own. One process serves, as in the lighttpd kind.
"""

import os
import pwd

from server_root import edit_file, write_file

from .stock import STOCK_SITES, StockKind


class StockLighttpd(StockKind):
    name = "stock_lighttpd"
    etc = "/etc/lighttpd"
    run_dirs = ("run", "tmp/uploads")
    config_name = "lighttpd.conf"
    pid_name = "lighttpd.pid"
    single_process = True

    def adapt(self):
        s, conf = self.server, self.server.conf_dir
        # lighttpd opens its logs and writes its pid after giving up root.
        www = pwd.getpwnam("www-data")
        for sub in ("logs", "run", "tmp/uploads"):
            os.chown(self.path(sub), www.pw_uid, www.pw_gid)
        edit_file(os.path.join(conf, "lighttpd.conf"),
                  ("/etc/lighttpd/", conf + "/"),
                  ("/var/www/html", self.path("htdocs")),
                  ("/var/cache/lighttpd/uploads", self.path("tmp", "uploads")),
                  ("/var/log/lighttpd/error.log", self.path("logs", "error_log")),
                  ("/run/lighttpd.pid", self.pid_file),
                  ("server.port                 = 80\n",
                   "server.port                 = %d\n" % s.http_port))
        sites = ('server.modules += ( "mod_accesslog" )\naccesslog.filename = "%s"\n'
                 % self.path("logs", "access_log"))
        for names, access_log in STOCK_SITES:
            hosts = "|".join(name.replace(".", "\\.") for name in names.split())
            sites += ('$HTTP["host"] =~ "^(%s)$" {\n  accesslog.filename = "%s"\n}\n'
                      % (hosts, self.path("logs", access_log)))
        write_file(os.path.join(conf, "conf-available", "50-sites.conf"), sites)
        os.symlink("../conf-available/50-sites.conf",
                   os.path.join(conf, "conf-enabled", "50-sites.conf"))

    def command(self):
        return (["/usr/sbin/lighttpd", "-f", self.config_path]
                + ([] if self.server.daemonize else ["-D"]))
