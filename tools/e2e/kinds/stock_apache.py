"""stock_apache.py -- /etc/apache2 as Debian installs it, started the apache2ctl way.

Listen and the default site on our port, the run, lock and log directories of envvars
below the root, the stock SSL site enabled, the MPM chosen the a2dismod/a2enmod way, and
two name-based sites.
"""

import grp
import os
import pwd

from server_root import edit_file, write_file

from .stock import STOCK_SITES, StockKind


class StockApache(StockKind):
    name = "stock_apache"
    tls = True
    etc = "/etc/apache2"
    run_dirs = ("run", "lock")
    config_name = "apache2.conf"
    pid_name = "apache2.pid"
    default_access_log = "access.log"  # Apache's default sites, HTTP and SSL, log into one

    def adapt(self):
        s, conf = self.server, self.server.conf_dir
        htdocs = self.path("htdocs")
        edit_file(os.path.join(conf, "ports.conf"),
                  ("Listen 80\n", "Listen %d\n" % s.http_port),
                  ("Listen 443\n", "Listen %d\n" % s.ssl_port))
        edit_file(os.path.join(conf, "envvars"),
                  ("/var/run/apache2$SUFFIX", self.path("run")),
                  ("/var/lock/apache2$SUFFIX", self.path("lock")),
                  ("/var/log/apache2$SUFFIX", self.path("logs")))
        edit_file(os.path.join(conf, "sites-available", "000-default.conf"),
                  ("<VirtualHost *:80>", "<VirtualHost *:%d>" % s.http_port),
                  ("/var/www/html", htdocs))
        # The stock SSL site, enabled the a2enmod ssl / a2ensite default-ssl way.
        edit_file(os.path.join(conf, "sites-available", "default-ssl.conf"),
                  ("<VirtualHost *:443>", "<VirtualHost *:%d>" % s.ssl_port),
                  ("/var/www/html", htdocs),
                  ("/etc/ssl/certs/ssl-cert-snakeoil.pem", self.path("conf", "server.crt")),
                  ("/etc/ssl/private/ssl-cert-snakeoil.key", self.path("conf", "server.key")))
        enabled = os.path.join(conf, "mods-enabled")
        for name in ("ssl.load", "ssl.conf", "socache_shmcb.load"):
            os.symlink("../mods-available/" + name, os.path.join(enabled, name))
        os.symlink("../sites-available/default-ssl.conf",
                   os.path.join(conf, "sites-enabled", "default-ssl.conf"))
        for name in os.listdir(enabled):
            if name.startswith("mpm_"):
                os.remove(os.path.join(enabled, name))
        for suffix in (".load", ".conf"):
            name = "mpm_%s%s" % (s.profile["mpm"], suffix)
            os.symlink("../mods-available/" + name, os.path.join(enabled, name))
        share = ""
        if s.dav:
            # A WebDAV share the a2enmod dav_fs way: the stock lock database in the lock
            # directory, a collection the workers (www-data) may write.
            for name in ("dav.load", "dav_fs.load", "dav_fs.conf"):
                os.symlink("../mods-available/" + name, os.path.join(enabled, name))
            dav_dir = self.path("dav")
            os.makedirs(dav_dir)
            for path in (dav_dir, self.path("lock")):
                os.chown(path, pwd.getpwnam("www-data").pw_uid, grp.getgrnam("www-data").gr_gid)
            share = ("\tAlias /dav %s\n\t<Directory %s>\n\t\tDav On\n\t\tRequire all granted\n"
                     "\t</Directory>\n" % (dav_dir, dav_dir))
        for index, (names, access_log) in enumerate(STOCK_SITES):
            name, *aliases = names.split()
            site = "%02d-%s.conf" % (index + 1, name)
            write_file(os.path.join(conf, "sites-available", site),
                       "<VirtualHost *:%d>\n\tServerName %s\n\tServerAlias %s\n"
                       "\tDocumentRoot %s\n\t<Directory %s>\n\t\tRequire all granted\n"
                       "\t</Directory>\n%s\tCustomLog ${APACHE_LOG_DIR}/%s combined\n</VirtualHost>\n"
                       % (s.http_port, name, " ".join(aliases), htdocs, htdocs,
                          share if index == 0 else "", access_log))
            os.symlink("../sites-available/" + site, os.path.join(conf, "sites-enabled", site))

    @property
    def error_log(self):
        return self.path("logs", "error.log")  # Debian's apache2.conf names it so

    def command(self):
        # What apache2ctl does: envvars sourced, the configuration directory given.
        mode = "-k start" if self.server.daemonize else "-DFOREGROUND"
        return ["/bin/sh", "-c", '. "$1/envvars" && exec /usr/sbin/apache2 -d "$1" ' + mode,
                "sh", self.server.conf_dir]

    def shim_environment(self, env):
        super().shim_environment(env)
        env["APACHE_CONFDIR"] = self.server.conf_dir
