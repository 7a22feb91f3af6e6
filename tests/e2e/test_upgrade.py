"""test_upgrade.py -- Debian's nginx upgraded in place the way its init script's `upgrade`
does it (USR2 to the master, which execs its binary again with only its `env` variables and the
listening sockets in NGINX; then WINCH and QUIT to the old master) while wrk loads it: the new
master is metered though it never listens, the requests the agent counts for the server under its one
name (the old master's and the new one's) equal the access logs' lines over the whole upgrade, and the old master leaves neither
its segment nor its descriptor file behind."""

import os
import signal
import subprocess
import time

import e2e_case
import ipc
from e2e_case import Case, log
from client import Connection
from test_stock import ALPHA, CONFIG, WARM_UP, log_lines

LOAD_SECONDS = 10


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid and fields[0] != "Z":
                    found.append(int(entry))
            except (OSError, IndexError):
                pass
    return found


class UpgradeTest(Case):
    def wait_for(self, condition, what, setup, timeout=30):
        end = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > end:
                self.fail("%s\n%s" % (what, setup.diagnostics()))
            time.sleep(0.1)

    def all_logged(self, server):
        logs = list(server.site_logs().values()) + [server.default_log]
        return sum(log_lines(path) for path in logs)

    def requests(self, setup, pid):
        try:
            totals = setup.agent.show(pid)
        except RuntimeError:  # no longer measured
            return None
        return totals.server.get("requests", 0) if totals else None

    def name_of(self, setup, pid):
        return [e.get("server") for e in setup.agent.servers_list() if e.get("pid") == pid]

    def settled_requests(self, setup, pid, quiet=2.5, timeout=30):
        """The server's requests once they stopped moving for `quiet` seconds."""
        end = time.monotonic() + timeout
        last, since = self.requests(setup, pid), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.3)
            now = self.requests(setup, pid)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return last

    def test_binary_upgrade_under_load_stays_metered(self):
        setup = self.make(config=CONFIG, daemonize=True)
        setup.start()
        server = setup.server
        self.wait_configured(setup, ALPHA, WARM_UP)
        old = server.master_pid()
        old_shmid = server.registration()
        old_name = self.name_of(setup, old)
        config = os.path.join(setup.agent_dir, "config")
        before_counted = self.settled_requests(setup, old)
        before_logged = self.all_logged(server)
        log("old master %d, segment %s, %s requests before the load" % (old, old_shmid,
                                                                       before_counted))

        load = subprocess.Popen(
            ["wrk", "-c16", "-t2", "-d%ds" % LOAD_SECONDS, "-H", "Host: " + ALPHA,
             "http://127.0.0.1:%d/index.html" % server.http_port],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: load.poll() is None and load.kill())
        started = time.monotonic()
        # The old master serves part of the load on its own.
        self.wait_for(lambda: (self.requests(setup, old) or 0) > before_counted + 1000,
                      "the old master counted none of the load", setup)

        os.kill(old, signal.SIGUSR2)
        self.wait_for(lambda: server.master_pid() not in (None, old),
                      "no new master wrote the pid file", setup)
        new = server.master_pid()
        self.wait_for(lambda: "havrix.%d" % new in ipc.descriptor_shmids(setup.agent_dir),
                      "the new master %d never registered" % new, setup)
        log("new master %d, descriptors %s" % (new, ipc.descriptor_shmids(setup.agent_dir)))
        old_workers = [p for p in children(old) if p != new]
        os.kill(old, signal.SIGWINCH)
        self.wait_for(lambda: not any(running(p) for p in old_workers),
                      "the old workers %s did not end" % old_workers, setup)
        # Its workers have ended and flushed at their exit: the old master's count is final.
        old_counted = self.settled_requests(setup, old)
        os.kill(old, signal.SIGQUIT)
        self.wait_for(lambda: not running(old), "the old master did not end", setup)
        out, _ = load.communicate(timeout=LOAD_SECONDS + 30)
        log("wrk after %.1f s:\n%s" % (time.monotonic() - started, out))
        self.assertTrue(running(new), "the new master ended\n" + setup.diagnostics())

        # Nothing of the old master is left; the new one's registration is the only one.
        self.assertIsNone(ipc.segment_size(old_shmid),
                          "the old master's segment %d is left\n%s" % (old_shmid,
                                                                      setup.diagnostics()))
        files = ipc.descriptor_shmids(setup.agent_dir)
        self.assertEqual(list(files), ["havrix.%d" % new], os.listdir(config))
        self.assertEqual(files["havrix.%d" % new], server.registration())
        self.assertIsNotNone(ipc.segment_size(server.registration()))

        # Every request the logs hold, counted by one master or the other.
        new_counted = self.settled_requests(setup, new)
        logged = self.all_logged(server) - before_logged
        log("logged %d; counted: old master %s, new master %s" % (logged, old_counted,
                                                                 new_counted))
        self.assertGreater(logged, 1000, out)
        self.assertEqual(self.name_of(setup, new), old_name, setup.agent.servers_list())
        # The agent goes on with the server's figures under its name: the new master's
        # totals hold the old one's run as well.
        self.assertGreater(old_counted, before_counted + 1000)
        self.assertGreater(new_counted, old_counted, "the new master counted nothing")
        self.assertEqual(new_counted - before_counted, logged, setup.diagnostics())

        # And the new master goes on counting like its logs.
        setup.pid = new
        settled = self.settled_requests(setup, new)
        base = self.all_logged(server)
        conn = Connection(server.http_port)
        for path in ("/index.html", "/img/a.gif", "/docs/page.html"):
            conn.request(path, host=ALPHA)
        conn.close()
        self.wait_for(lambda: self.requests(setup, new) - settled == 3
                      and self.all_logged(server) - base == 3,
                      "three more requests not counted like the logs", setup)


if __name__ == "__main__":
    e2e_case.main()
