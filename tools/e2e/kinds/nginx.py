"""nginx.py -- Debian's nginx in a root of our own, standing in for iPlanet 6.

templates/nginx.conf.in with the row's workers, and the Netscape files the measurement
reads: magnus.conf first, server.xml marking iPlanet 6, the endpoints given to `vostrel run`.
"""

import os
import signal

from server_root import fill_template, write_file

from .base import Kind


class Nginx(Kind):
    name = "nginx"
    tls = True
    config_name = "nginx.conf"
    pid_name = "nginx.pid"
    graceful_signal = signal.SIGHUP
    stop_signal = signal.SIGQUIT  # graceful shutdown: workers finish their connections

    def prepare(self):
        s = self.server
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(self.path("tmp", sub), exist_ok=True)
        write_file(self.config_path,
                   fill_template("nginx.conf.in", root=s.root, workers=s.workers,
                                 http_port=s.http_port, ssl_port=s.ssl_port,
                                 ssl_options=" http2" if s.tls_http2 else "",
                                 slow_port=s.slow_port,
                                 daemon="" if s.daemonize else "daemon off;"))
        write_file(self.path("config/magnus.conf"),
                   fill_template("magnus.conf.in", address="127.0.0.1", http_port=s.http_port))
        write_file(self.path("config/server.xml"), "<SERVER></SERVER>\n")

    def command(self):
        # Daemonized or not is the configuration's "daemon" directive.
        return ["/usr/sbin/nginx", "-p", self.server.root, "-c", self.config_path]

    def run_options(self):
        options = []
        for line in self.server.endpoints:
            options += ["--endpoint", line]
        return options
