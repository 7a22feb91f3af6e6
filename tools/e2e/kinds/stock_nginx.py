"""stock_nginx.py -- /etc/nginx as Debian installs it.

Its absolute paths moved into the copy and the root, the default site on our port, and
two name-based server blocks.
"""

import os
import signal

from server_root import edit_file, write_file

from .stock import STOCK_SITES, StockKind


class StockNginx(StockKind):
    name = "stock_nginx"
    etc = "/etc/nginx"
    config_name = "nginx.conf"
    pid_name = "nginx.pid"
    graceful_signal = signal.SIGHUP
    stop_signal = signal.SIGQUIT  # graceful shutdown: workers finish their connections

    def adapt(self):
        s, conf = self.server, self.server.conf_dir
        htdocs = self.path("htdocs")
        edit_file(os.path.join(conf, "nginx.conf"),
                  ("/etc/nginx/", conf + "/"),
                  ("pid /run/nginx.pid;", "pid %s;" % self.pid_file),
                  ("/var/log/nginx/error.log", self.path("logs", "error_log")),
                  ("/var/log/nginx/access.log", self.path("logs", "access_log")))
        default = os.path.join(conf, "sites-available", "default")
        edit_file(default,
                  ("listen 80 default_server;", "listen %d default_server;" % s.http_port),
                  ("listen [::]:80 default_server;",
                   "listen [::]:%d default_server;" % s.http_port),
                  ("/var/www/html", htdocs))
        enabled = os.path.join(conf, "sites-enabled")
        os.remove(os.path.join(enabled, "default"))  # Debian's link names /etc/nginx itself
        os.symlink("../sites-available/default", os.path.join(enabled, "default"))
        for names, access_log in STOCK_SITES:
            site = names.split()[0]
            write_file(os.path.join(conf, "sites-available", site),
                       "server {\n\tlisten %d;\n\tlisten [::]:%d;\n\tserver_name %s;\n"
                       "\troot %s;\n\taccess_log %s;\n}\n"
                       % (s.http_port, s.http_port, names, htdocs,
                          self.path("logs", access_log)))
            os.symlink("../sites-available/" + site, os.path.join(enabled, site))

    def command(self):
        return (["/usr/sbin/nginx", "-c", self.config_path]
                + ([] if self.server.daemonize else ["-g", "daemon off;"]))
