"""test_copied_tree.py -- a copy of a running server's tree (cp -a carries its hidden
registration file) started beside it, as Debian's apache2 on ports of its own: the copy's
start-up must leave the running server's segment and descriptor alone (a line in web_log says
it found them in use), make its own, and both servers stay metered, each site's requests equal
to its access log."""

import os
import shutil
import time

import e2e_case
import ipc
from e2e_case import Case, log
from client import Connection
from servers import Server, make_workdir, remove_workdir
from test_stock import ALPHA, CONFIG, WARM_UP, log_lines


def counted(setup, pid):
    totals = setup.agent.show(pid)
    return totals.sites.get(ALPHA, {}).get("requests", 0) if totals else 0


class CopiedTreeTest(Case):
    def test_a_copy_leaves_the_running_server_metered(self):
        setup = self.make(config=CONFIG)
        setup.start()
        first = setup.server
        shmid = first.registration()
        descriptor = os.path.join(setup.agent_dir, "config", "havrix.%d" % setup.pid)
        log("first server %s, segment %s" % (setup.pid, shmid))

        # The copy: another tree on ports of its own, with the first one's registration file
        # in its state directory, as cp -a of the running tree brings it along.
        workdir = make_workdir()
        self.addCleanup(remove_workdir, workdir)
        copy = Server(first.row, workdir, agent_dir=setup.agent_dir, vostrel=setup.vostrel)
        self.addCleanup(copy.kill)
        self.addCleanup(copy.stop)
        shutil.copy2(os.path.join(first.state_dir, ".vostrel"),
                     os.path.join(copy.state_dir, ".vostrel"))
        copy.start()
        end = time.monotonic() + 20
        while True:
            files = ipc.descriptor_shmids(setup.agent_dir)
            if len(files) == 2 or time.monotonic() > end:
                break
            time.sleep(0.2)
        log("descriptors after the copy started: %s" % files)
        copy.seen_shmids.update(v for k, v in files.items() if k != os.path.basename(descriptor))

        self.assertIsNotNone(ipc.segment_size(shmid), "the running server's segment was removed\n"
                             + setup.diagnostics())
        self.assertTrue(os.path.exists(descriptor), "the running server's descriptor was deleted")
        self.assertEqual(files.get(os.path.basename(descriptor)), shmid, files)
        self.assertEqual(len(files), 2, "the copy made no registration of its own: %s" % files)
        self.assertNotEqual(copy.registration(), shmid, "the copy registered the first's segment")
        with open(os.path.join(setup.agent_dir, "logs", "web_log")) as f:
            self.assertIn("belongs to live server process %d: left to it" % setup.pid, f.read())

        # Both are metered: each site's requests equal its access log.
        copy_pid = int([k for k in files if k != os.path.basename(descriptor)][0].split(".")[1])
        setup.agent.apply(copy_pid)
        setup.agent.wait_config(copy_pid)
        servers = ((first, setup.pid), (copy, copy_pid))
        for server, pid in servers:
            end = time.monotonic() + 30
            while counted(setup, pid) == 0:
                self.assertLess(time.monotonic(), end, "server %d never counted" % pid)
                conn = Connection(server.http_port)
                conn.request(WARM_UP, host=ALPHA, close=True)
                conn.close()
                time.sleep(0.3)
        alpha = {pid: server.site_logs()[ALPHA] for server, pid in servers}
        # Once the warm-ups' counts have all arrived (several flushes without a change).
        settled = {pid: (counted(setup, pid), time.monotonic()) for _, pid in servers}
        while any(time.monotonic() - since < 2.5 for _, since in settled.values()):
            time.sleep(0.3)
            for _, pid in servers:
                now = counted(setup, pid)
                if now != settled[pid][0]:
                    settled[pid] = (now, time.monotonic())
        before = {pid: (counted(setup, pid), log_lines(alpha[pid])) for _, pid in servers}
        for server, _ in servers:
            conn = Connection(server.http_port)
            for path in ("/index.html", "/img/a.gif", "/docs/page.html"):
                conn.request(path, host=ALPHA)
            conn.close()
        for attempt in range(20):
            got = {pid: (counted(setup, pid) - before[pid][0],
                         log_lines(alpha[pid]) - before[pid][1]) for _, pid in servers}
            if all(c == logged == 3 for c, logged in got.values()):
                break
            time.sleep(0.5)
        self.assertEqual(got, {pid: (3, 3) for _, pid in servers},
                         "(counted, logged) per server\n" + setup.diagnostics())


if __name__ == "__main__":
    e2e_case.main()
