"""apache.py -- Debian's apache2 in a root of our own, from templates/httpd.conf.in.

The MPM of the row with its sizes, the IBM stand-in's extra block, and on request
mod_http2 speaking h2c and mod_cgid with one script.
"""

import os

from server_root import fill_template, write_file

from .base import Kind

# /cgi-bin/hello.sh under mod_cgid: reads a POST's body, answers a short text.
CGI_SCRIPT = """#!/bin/sh
if [ "$REQUEST_METHOD" = POST ]; then head -c "$CONTENT_LENGTH" > /dev/null; fi
printf 'Content-Type: text/plain\\r\\n\\r\\nhello from cgi\\n'
"""


class Apache(Kind):
    name = "apache"
    tls = True
    config_name = "httpd.conf"
    pid_name = "httpd.pid"

    def prepare(self):
        s = self.server
        mpm = s.profile["mpm"]
        ibm_block = (fill_template("ibm.in", http_port=s.http_port)
                     if s.profile["web_server"] == "ibm_apache" else "")
        write_file(self.config_path,
                   fill_template("httpd.conf.in", root=s.root, mpm=mpm,
                                 mpm_block=self._mpm_block(mpm), ibm_block=ibm_block,
                                 protocols_block=self._protocols_block(),
                                 http_port=s.http_port, ssl_port=s.ssl_port))

    def _mpm_block(self, mpm):
        s, extra = self.server, self.server.mpm
        if mpm == "prefork":
            return fill_template("mpm_prefork.in", servers=s.servers,
                                 min_spare=extra.get("min_spare", s.servers),
                                 max_spare=extra.get("max_spare", s.servers),
                                 limit=extra.get("limit", s.servers),
                                 max_connections=extra.get("max_connections", 0))
        limit = extra.get("limit", s.servers)
        max_threads = limit * s.threads
        return fill_template("mpm_threaded.in", mpm=mpm, servers=s.servers, limit=limit,
                             threads=s.threads, max_threads=max_threads,
                             min_spare=extra.get("min_spare", 1),
                             max_spare=extra.get("max_spare", max_threads),
                             max_connections=extra.get("max_connections", 0))

    def _protocols_block(self):
        s = self.server
        block = ""
        if s.h2c or s.tls_http2:
            # h2 over TLS by ALPN (the SSL virtual host inherits it), h2c on the plain port.
            protocols = " ".join((["h2"] if s.tls_http2 else []) + (["h2c"] if s.h2c else []))
            block = ("LoadModule http2_module /usr/lib/apache2/modules/mod_http2.so\n"
                     "Protocols %s http/1.1\n" % protocols)
        if s.cgid:
            # mod_cgid: a daemon the parent forks runs the scripts for the workers over a Unix
            # socket; it must never be taken for a measured server process.
            cgi_bin = self.path("cgi-bin")
            write_file(os.path.join(cgi_bin, "hello.sh"), CGI_SCRIPT, 0o755)
            block += ("LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so\n"
                      "ScriptSock %s/logs/cgisock\n"
                      "ScriptAlias /cgi-bin/ \"%s/\"\n"
                      "<Directory \"%s\">\n    Require all granted\n</Directory>\n"
                      % (s.root, cgi_bin, cgi_bin))
        return block

    def command(self):
        s = self.server
        command = ["/usr/sbin/apache2", "-f", self.config_path]
        return command + (["-k", "start"] if s.daemonize else ["-D", "FOREGROUND"])

    def run_options(self):
        return ["--mpm", self.server.profile["mpm"]]

    def shim_environment(self, env):
        super().shim_environment(env)
        # Reads the SSL virtual host: the server starts with SSL on.
        env.setdefault("SSL_FACTOR", "ssl")
