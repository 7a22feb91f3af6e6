"""servers.py -- real web servers in temporary server roots on loopback ports.

One Server per row of the families we measure: it writes the root (configuration,
documents, certificate, the files the measurement reads), starts the server as Debian
runs it (as root, workers under www-data), with or without the shim through
`vostrel run`, and stops it with everything it started.
"""

import os
import shutil
import signal
import stat
import socket
import string
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, "templates")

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
}

# The name-based sites of the stock rows: (server name and aliases, access log name).
STOCK_SITES = (("www.alpha.test alpha.test", "alpha_access.log"),
               ("beta.test b.test", "beta_access.log"))

# /cgi-bin/hello.sh under mod_cgid: reads a POST's body, answers a short text.
CGI_SCRIPT = """#!/bin/sh
if [ "$REQUEST_METHOD" = POST ]; then head -c "$CONTENT_LENGTH" > /dev/null; fi
printf 'Content-Type: text/plain\\r\\n\\r\\nhello from cgi\\n'
"""

# Documents every server serves; the same bytes with and without the shim.
BIG_BODY_SIZE = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _fill(name, **values):
    with open(os.path.join(TEMPLATES, name)) as f:
        return string.Template(f.read()).substitute(values)


# Documents carry a fixed time in the past: servers mark the validator of a file
# changed within the last second as weak, which would make two runs differ.
DOCUMENT_TIME = 1700000000


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
    os.chmod(path, mode)
    os.utime(path, (DOCUMENT_TIME, DOCUMENT_TIME))


def make_certificate(conf_dir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(conf_dir, "server.key"),
                    "-out", os.path.join(conf_dir, "server.crt")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_documents(docroot):
    _write(os.path.join(docroot, "index.html"), "<html><body>vostrel test page</body></html>\n")
    _write(os.path.join(docroot, "img/a.gif"), b"GIF89a" + bytes(range(256)) * 4)
    _write(os.path.join(docroot, "img/b.png"), b"\x89PNG\r\n" + bytes(100))
    _write(os.path.join(docroot, "shop/x/cart.html"), "<p>cart</p>\n")
    _write(os.path.join(docroot, "docs/page.html"), "<p>docs</p>\n" * 40)
    _write(os.path.join(docroot, "big.bin"), bytes((i * 7) & 0xFF for i in range(BIG_BODY_SIZE)))
    # mod_asis sends these with the status and headers they carry.
    _write(os.path.join(docroot, "status/500.asis"),
           "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
           "Content-Length: 5\r\n\r\nboom\n")
    _write(os.path.join(docroot, "status/vo.asis"),
           "Status: 200 OK\r\nVo-Status: 503\r\nContent-Type: text/plain\r\n"
           "Content-Length: 3\r\n\r\nvo\n")
    # lighttpd's stand-ins (CGI scripts; no mod_asis there).
    _write(os.path.join(docroot, "status/500.sh"),
           "printf 'Status: 500 Internal Server Error\\r\\nContent-Type: text/plain\\r\\n\\r\\nboom\\n'\n",
           0o755)
    _write(os.path.join(docroot, "status/vo.html"), "vo\n")


class Server:
    """A real server of one row. `shim` False runs it bare (the baseline)."""

    def __init__(self, row, workdir, agent_dir=None, shim=True, vostrel=None, daemonize=False,
                 servers=1, threads=25, env=None, request_interval=None, workers=1,
                 mpm=None, h2c=False, cgid=False, tls_http2=False):
        self.row = row
        self.profile = ROWS[row]
        self.kind = self.profile["server"]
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
        self.tls_http2 = tls_http2  # nginx: "listen ... ssl http2" (HTTP/2 offered by ALPN)
        self.http_port = free_port()
        self.ssl_port = free_port() if self.kind in ("apache", "nginx", "stock_apache") else None
        # Stock rows: the copied configuration tree, and the state files' directory (a
        # distribution's configuration directory has no logs/ of the server's).
        self.conf_dir = os.path.join(self.root, "etc")
        self.state_dir = os.path.join(self.root, "state") if self.kind.startswith("stock_") else None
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
        getattr(self, "_prepare_" + self.kind)()

    def _prepare_apache(self):
        mpm = self.profile["mpm"]
        extra = self.mpm
        if mpm == "prefork":
            mpm_block = _fill("mpm_prefork.in", servers=self.servers,
                              min_spare=extra.get("min_spare", self.servers),
                              max_spare=extra.get("max_spare", self.servers),
                              limit=extra.get("limit", self.servers),
                              max_connections=extra.get("max_connections", 0))
        else:
            limit = extra.get("limit", self.servers)
            max_threads = limit * self.threads
            mpm_block = _fill("mpm_threaded.in", mpm=mpm, servers=self.servers, limit=limit,
                              threads=self.threads, max_threads=max_threads,
                              min_spare=extra.get("min_spare", 1),
                              max_spare=extra.get("max_spare", max_threads),
                              max_connections=extra.get("max_connections", 0))
        ibm_block = _fill("ibm.in", http_port=self.http_port) if self.profile["web_server"] == "ibm_apache" else ""
        protocols_block = ""
        if self.h2c:
            protocols_block = ("LoadModule http2_module /usr/lib/apache2/modules/mod_http2.so\n"
                               "Protocols h2c http/1.1\n")
        if self.cgid:
            # mod_cgid: a daemon the parent forks runs the scripts for the workers over a Unix
            # socket; it must never be taken for a measured server process.
            cgi_bin = os.path.join(self.root, "cgi-bin")
            _write(os.path.join(cgi_bin, "hello.sh"), CGI_SCRIPT, 0o755)
            protocols_block += ("LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so\n"
                                "ScriptSock %s/logs/cgisock\n"
                                "ScriptAlias /cgi-bin/ \"%s/\"\n"
                                "<Directory \"%s\">\n    Require all granted\n</Directory>\n"
                                % (self.root, cgi_bin, cgi_bin))
        _write(self.config_path, _fill("httpd.conf.in", root=self.root, mpm=mpm, mpm_block=mpm_block,
                                       ibm_block=ibm_block, protocols_block=protocols_block,
                                       http_port=self.http_port, ssl_port=self.ssl_port))

    def _prepare_nginx(self):
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.root, "tmp", sub), exist_ok=True)
        _write(self.config_path, _fill("nginx.conf.in", root=self.root, workers=self.workers,
                                       http_port=self.http_port, ssl_port=self.ssl_port,
                                       ssl_options=" http2" if self.tls_http2 else "",
                                       daemon="" if self.daemonize else "daemon off;"))
        # The Netscape reading opens magnus.conf first; server.xml marks iPlanet 6.
        _write(os.path.join(self.root, "config/magnus.conf"),
               _fill("magnus.conf.in", address="127.0.0.1", http_port=self.http_port))
        _write(os.path.join(self.root, "config/server.xml"), "<SERVER></SERVER>\n")

    def _prepare_lighttpd(self):
        # lighttpd opens its logs after giving up root.
        import pwd
        www = pwd.getpwnam("www-data")
        os.chown(os.path.join(self.root, "logs"), www.pw_uid, www.pw_gid)
        _write(self.config_path, _fill("lighttpd.conf.in", root=self.root, http_port=self.http_port))
        _write(os.path.join(self.root, "config/magnus.conf"),
               _fill("magnus.conf.in", address="127.0.0.1", http_port=self.http_port))

    def _prepare_stock_apache(self):
        """/etc/apache2 as Debian installs it; Listen and the default site on our port, the
        run, lock and log directories of envvars below the root, the MPM chosen the
        a2dismod/a2enmod way, and two name-based sites."""
        shutil.copytree("/etc/apache2", self.conf_dir, symlinks=True)
        os.makedirs(self.state_dir)
        for sub in ("run", "lock"):
            os.makedirs(os.path.join(self.root, sub))
        _edit(os.path.join(self.conf_dir, "ports.conf"),
              ("Listen 80\n", "Listen %d\n" % self.http_port),
              ("Listen 443\n", "Listen %d\n" % self.ssl_port))
        _edit(os.path.join(self.conf_dir, "envvars"),
              ("/var/run/apache2$SUFFIX", os.path.join(self.root, "run")),
              ("/var/lock/apache2$SUFFIX", os.path.join(self.root, "lock")),
              ("/var/log/apache2$SUFFIX", os.path.join(self.root, "logs")))
        _edit(os.path.join(self.conf_dir, "sites-available", "000-default.conf"),
              ("<VirtualHost *:80>", "<VirtualHost *:%d>" % self.http_port),
              ("/var/www/html", os.path.join(self.root, "htdocs")))
        # The stock SSL site, enabled the a2enmod ssl / a2ensite default-ssl way.
        _edit(os.path.join(self.conf_dir, "sites-available", "default-ssl.conf"),
              ("<VirtualHost *:443>", "<VirtualHost *:%d>" % self.ssl_port),
              ("/var/www/html", os.path.join(self.root, "htdocs")),
              ("/etc/ssl/certs/ssl-cert-snakeoil.pem", os.path.join(self.root, "conf", "server.crt")),
              ("/etc/ssl/private/ssl-cert-snakeoil.key", os.path.join(self.root, "conf", "server.key")))
        for name in ("ssl.load", "ssl.conf", "socache_shmcb.load"):
            os.symlink("../mods-available/" + name, os.path.join(self.conf_dir, "mods-enabled", name))
        os.symlink("../sites-available/default-ssl.conf",
                   os.path.join(self.conf_dir, "sites-enabled", "default-ssl.conf"))
        mpm = self.profile["mpm"]
        enabled = os.path.join(self.conf_dir, "mods-enabled")
        for name in os.listdir(enabled):
            if name.startswith("mpm_"):
                os.remove(os.path.join(enabled, name))
        for suffix in (".load", ".conf"):
            os.symlink("../mods-available/mpm_%s%s" % (mpm, suffix),
                       os.path.join(enabled, "mpm_%s%s" % (mpm, suffix)))
        docroot = os.path.join(self.root, "htdocs")
        for index, (names, access_log) in enumerate(STOCK_SITES):
            name, *aliases = names.split()
            site = "%02d-%s.conf" % (index + 1, name)
            _write(os.path.join(self.conf_dir, "sites-available", site),
                   "<VirtualHost *:%d>\n\tServerName %s\n\tServerAlias %s\n"
                   "\tDocumentRoot %s\n\t<Directory %s>\n\t\tRequire all granted\n"
                   "\t</Directory>\n\tCustomLog ${APACHE_LOG_DIR}/%s combined\n</VirtualHost>\n"
                   % (self.http_port, name, " ".join(aliases), docroot, docroot, access_log))
            os.symlink("../sites-available/" + site,
                       os.path.join(self.conf_dir, "sites-enabled", site))

    def _prepare_stock_nginx(self):
        """/etc/nginx as Debian installs it; its absolute paths moved into the copy and the
        root, the default site on our port, and two name-based server blocks."""
        shutil.copytree("/etc/nginx", self.conf_dir, symlinks=True)
        os.makedirs(self.state_dir)
        os.makedirs(os.path.join(self.root, "run"))
        _edit(os.path.join(self.conf_dir, "nginx.conf"),
              ("/etc/nginx/", self.conf_dir + "/"),
              ("pid /run/nginx.pid;", "pid %s/run/nginx.pid;" % self.root),
              ("/var/log/nginx/error.log", os.path.join(self.root, "logs", "error_log")),
              ("/var/log/nginx/access.log", os.path.join(self.root, "logs", "access_log")))
        default = os.path.join(self.conf_dir, "sites-available", "default")
        _edit(default, ("listen 80 default_server;", "listen %d default_server;" % self.http_port),
              ("listen [::]:80 default_server;", "listen [::]:%d default_server;" % self.http_port),
              ("/var/www/html", os.path.join(self.root, "htdocs")))
        enabled = os.path.join(self.conf_dir, "sites-enabled")
        os.remove(os.path.join(enabled, "default"))  # Debian's link names /etc/nginx itself
        os.symlink("../sites-available/default", os.path.join(enabled, "default"))
        for names, access_log in STOCK_SITES:
            site = names.split()[0]
            _write(os.path.join(self.conf_dir, "sites-available", site),
                   "server {\n\tlisten %d;\n\tlisten [::]:%d;\n\tserver_name %s;\n"
                   "\troot %s;\n\taccess_log %s;\n}\n"
                   % (self.http_port, self.http_port, names, os.path.join(self.root, "htdocs"),
                      os.path.join(self.root, "logs", access_log)))
            os.symlink("../sites-available/" + site, os.path.join(enabled, site))

    def _prepare_stock_lighttpd(self):
        """/etc/lighttpd as Debian installs it; its paths moved into the copy and the root,
        our port, and the two sites as host conditions with access logs of their own."""
        import pwd
        www = pwd.getpwnam("www-data")
        shutil.copytree("/etc/lighttpd", self.conf_dir, symlinks=True)
        os.makedirs(self.state_dir)
        for sub in ("run", "tmp/uploads"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        # lighttpd opens its logs and writes its pid after giving up root.
        for sub in ("logs", "run", "tmp/uploads"):
            os.chown(os.path.join(self.root, sub), www.pw_uid, www.pw_gid)
        _edit(os.path.join(self.conf_dir, "lighttpd.conf"),
              ("/etc/lighttpd/", self.conf_dir + "/"),
              ("/var/www/html", os.path.join(self.root, "htdocs")),
              ("/var/cache/lighttpd/uploads", os.path.join(self.root, "tmp", "uploads")),
              ("/var/log/lighttpd/error.log", os.path.join(self.root, "logs", "error_log")),
              ("/run/lighttpd.pid", self.pid_file),
              ("server.port                 = 80\n",
               "server.port                 = %d\n" % self.http_port))
        sites = ('server.modules += ( "mod_accesslog" )\naccesslog.filename = "%s"\n'
                 % os.path.join(self.root, "logs", "access_log"))
        for names, access_log in STOCK_SITES:
            hosts = "|".join(name.replace(".", "\\.") for name in names.split())
            sites += ('$HTTP["host"] =~ "^(%s)$" {\n  accesslog.filename = "%s"\n}\n'
                      % (hosts, os.path.join(self.root, "logs", access_log)))
        _write(os.path.join(self.conf_dir, "conf-available", "50-sites.conf"), sites)
        os.symlink("../conf-available/50-sites.conf",
                   os.path.join(self.conf_dir, "conf-enabled", "50-sites.conf"))

    def _prepare_module_host(self):
        # What the module's own reading of the configuration takes.
        _write(self.config_path, "MaxClients %d\nListen 127.0.0.1:%d\n" % (self.servers, self.http_port))

    def site_logs(self):
        """Stock rows: each site's first server name -> its access log."""
        return {names.split()[0]: os.path.join(self.root, "logs", log) for names, log in STOCK_SITES}

    @property
    def default_log(self):
        """Stock rows: the access log of every request no named site takes (Apache's
        default sites, HTTP and SSL, log into one)."""
        return os.path.join(self.root, "logs",
                            "access.log" if self.kind == "stock_apache" else "access_log")

    @property
    def config_path(self):
        if self.kind == "stock_apache":
            return os.path.join(self.conf_dir, "apache2.conf")
        if self.kind == "stock_nginx":
            return os.path.join(self.conf_dir, "nginx.conf")
        if self.kind == "stock_lighttpd":
            return os.path.join(self.conf_dir, "lighttpd.conf")
        return os.path.join(self.root, "conf", {"apache": "httpd.conf", "nginx": "nginx.conf",
                                                "lighttpd": "lighttpd.conf",
                                                "module_host": "httpd.conf"}[self.kind])

    @property
    def pid_file(self):
        if self.kind.startswith("stock_"):
            name = {"stock_apache": "apache2.pid", "stock_nginx": "nginx.pid",
                    "stock_lighttpd": "lighttpd.pid"}[self.kind]
            return os.path.join(self.root, "run", name)
        return os.path.join(self.root, "logs", {"apache": "httpd.pid", "nginx": "nginx.pid",
                                                "lighttpd": "lighttpd.pid",
                                                "module_host": "host.pid"}[self.kind])

    @property
    def endpoints(self):
        """The endpoint lines of "logs/.vostrel_info" (iPlanet 6)."""
        lines = ["web#127.0.0.1:%d" % self.http_port]
        if self.ssl_port:
            lines.append("on#127.0.0.1:%d" % self.ssl_port)
        return lines

    # -- commands -----------------------------------------------------------
    def server_command(self):
        if self.kind == "stock_apache":
            # What apache2ctl does: envvars sourced, the configuration directory given.
            mode = "-k start" if self.daemonize else "-DFOREGROUND"
            return ["/bin/sh", "-c", '. "$1/envvars" && exec /usr/sbin/apache2 -d "$1" ' + mode,
                    "sh", self.conf_dir]
        if self.kind == "stock_nginx":
            return ["/usr/sbin/nginx", "-c", self.config_path] + (
                [] if self.daemonize else ["-g", "daemon off;"])
        if self.kind == "stock_lighttpd":
            return ["/usr/sbin/lighttpd", "-f", self.config_path] + (
                [] if self.daemonize else ["-D"])
        if self.kind == "apache":
            command = ["/usr/sbin/apache2", "-f", self.config_path]
            return command + (["-k", "start"] if self.daemonize else ["-D", "FOREGROUND"])
        if self.kind == "nginx":
            return ["/usr/sbin/nginx", "-p", self.root, "-c", self.config_path]
        if self.kind == "module_host":
            return [os.environ["VOSTREL_MODULE_HOST"], "--module", os.environ["VOSTREL_MOD_VO1"],
                    "--server-root", self.root, "--port", str(self.http_port),
                    "--children", str(self.servers)]
        return ["/usr/sbin/lighttpd", "-f", self.config_path] + ([] if self.daemonize else ["-D"])

    def environment(self):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if self.agent_dir:
            env["VOSTREL_AGENT_DIR"] = self.agent_dir
        if self.shim and self.kind == "module_host":
            if self.request_interval is not None:
                env["REQUEST_INTERVAL"] = str(self.request_interval)
        elif self.shim and self.state_dir:
            # The settings a systemd drop-in gives the distribution's unit; no `vostrel run`.
            env["LD_PRELOAD"] = os.path.join(os.environ["VOSTREL_SHIM_DIR"],
                                             self.LIBRARIES[self.profile["family"]])
            env["WEB_SERVER"] = self.profile["web_server"]
            env["WEB_SERVER_ROOT"] = self.conf_dir
            env["VOSTREL_SERVER_CONFIG"] = os.path.basename(self.config_path)
            env["VOSTREL_STATE_DIR"] = self.state_dir
            if self.kind == "stock_apache":
                env["APACHE_CONFDIR"] = self.conf_dir
            if self.request_interval is not None:
                env["REQUEST_INTERVAL"] = str(self.request_interval)
        elif self.shim:
            env["WEB_SERVER"] = self.profile["web_server"]
            env["WEB_SERVER_ROOT"] = self.root
            if self.kind == "apache":
                # Reads the SSL virtual host: the server starts with SSL on.
                env.setdefault("SSL_FACTOR", "ssl")
            if self.request_interval is not None:
                env["REQUEST_INTERVAL"] = str(self.request_interval)
        env.update(self.extra_env)
        return env

    def launch_command(self):
        command = self.server_command()
        if not self.shim or self.kind == "module_host" or self.state_dir:
            return command  # the module is loaded by the host; stock rows: the environment
        run = [self.vostrel, "run", "--family", self.profile["family"], "--root", self.root]
        if os.environ.get("VOSTREL_SHIM_DIR"):  # a build tree: the libraries are not installed
            run += ["--shim", os.path.join(os.environ["VOSTREL_SHIM_DIR"],
                                           self.LIBRARIES[self.profile["family"]])]
        if self.kind == "apache":
            run += ["--mpm", self.profile["mpm"]]
        if self.kind == "nginx":
            for line in self.endpoints:
                run += ["--endpoint", line]
        if self.profile["web_server"] == "ibm_apache":
            run += ["--ibm"]
        return run + ["--"] + command

    LIBRARIES = {"apache": "libapache_vo_hx.so", "apache2": "libapache2_vo_hx.so",
                 "netscape": "libnes_vo_hx.so"}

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
        self.signal_master(signal.SIGHUP if self.kind in ("nginx", "stock_nginx") else signal.SIGUSR1)

    def stop(self, timeout=20):
        """Stops the server the way an operator does and waits until every process of
        it has ended; what will not end is killed."""
        if self.launcher is None:
            return
        self.note_pids()
        master = self.master_pid()
        try:
            if self.kind == "module_host" and self.launcher.poll() is None:
                os.kill(self.launcher.pid, signal.SIGTERM)  # it stops its children itself
            elif master:
                os.kill(master, signal.SIGQUIT if self.kind in ("nginx", "stock_nginx") else signal.SIGTERM)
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
        if self.kind not in ("lighttpd", "stock_lighttpd"):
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
        for title, path in (("server error log", os.path.join(self.root, "logs", "error_log")),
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


def _edit(path, *replacements):
    """Replaces each (old, new) in the file; an old text that is missing is an error, so a
    changed distribution file fails loudly instead of being run unchanged."""
    with open(path) as f:
        text = f.read()
    for old, new in replacements:
        if old not in text:
            raise RuntimeError("%s: %r not found" % (path, old))
        text = text.replace(old, new)
    with open(path, "w") as f:
        f.write(text)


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
