"""test_faults.py -- what the measurement must survive in a real server: a worker
killed mid-load, the agent's side holding a bucket for ten seconds, a hostile
configuration block, graceful and full restarts. E2E_ROW picks the server; the test
names pick the fault (CTest runs each on the rows where its fault can happen)."""

import grp
import os
import random
import re
import signal
import struct
import threading
import time

import e2e_case
import ipc
from e2e_case import ONE_SLOT_ROWS, ROW, Case, log
from load import ab, logged_requests


def in_background(function, *args, **kwargs):
    """Runs `function` in a thread; the returned callable joins it and answers its result."""
    box = {}

    def run():
        try:
            box["result"] = function(*args, **kwargs)
        except BaseException as error:  # noqa: B902 -- handed to the test thread
            box["error"] = error

    thread = threading.Thread(target=run)
    thread.start()

    def join():
        thread.join()
        if "error" in box:
            raise box["error"]
        return box["result"]

    return join


class FaultTest(Case):
    def start(self, **options):
        # Room above every ab concurrency used here: at capacity Apache answers some
        # keep-alive requests short, with or without the shim.
        options.setdefault("servers", 32 if ROW in ONE_SLOT_ROWS else 2)
        options.setdefault("threads", 50)
        options.setdefault("workers", 2)
        setup = self.make(**options)
        setup.start(shim=True)
        time.sleep(2.5)  # threaded processes take the configuration (two cycles)
        return setup

    def segment(self, setup):
        shmid = setup.server.registration()
        self.assertIsNotNone(shmid, "no registration file\n" + setup.diagnostics())
        return ipc.Segment(shmid, writable=True)

    def assertBucketsFree(self, setup):
        """Every bucket admits exactly one holder: value 1 once nobody holds it."""
        with self.segment(setup) as segment:
            sems = segment.sem_ids()
        end = time.monotonic() + 5
        while time.monotonic() < end:
            values = [ipc.semaphore_value(s) for s in sems]
            if values == [1] * len(sems):
                return
            time.sleep(0.1)
        self.fail("bucket semaphores %s hold %s, not 1 each\n%s" % (sems, values, setup.diagnostics()))

    def test_killed_worker(self):
        setup = self.start()
        before = self.baseline(setup)
        access_log = os.path.join(setup.server.root, "logs", "access_log")
        logged_before = sum(logged_requests(access_log).values())
        workers = setup.server.worker_pids()
        self.assertGreaterEqual(len(workers), 2, "need two workers")
        # -r: a connection the kill resets is an error ab counts and goes on.
        load = in_background(ab, setup.server.http_port, 20000, 20, extra=["-r"])
        time.sleep(0.5)
        victim = workers[0]
        os.kill(victim, signal.SIGKILL)
        log("killed worker %d mid-load" % victim)
        result = load()
        self.assertGreater(result.complete, 19000, result.output)
        self.assertTrue(setup.server.alive(), "the server stopped\n" + setup.diagnostics())
        self.assertNotIn(victim, setup.server.worker_pids())
        self.assertBucketsFree(setup)
        # The other workers' counts arrive whole; of the victim's, what it had flushed
        # before it died. The access log says who served what.
        during = setup.settle().minus(before).server.get("requests", 0)
        served = logged_requests(access_log, logged_before)
        survivors = sum(n for pid, n in served.items() if pid != victim)
        log("counted %d; logged %d by the survivors, %d by the victim" %
            (during, survivors, served.get(victim, 0)))
        self.assertGreaterEqual(during, survivors, "the survivors' counts\n" + setup.diagnostics())
        self.assertLessEqual(during, sum(served.values()), "more counted than served")
        before = self.baseline(setup)
        after = ab(setup.server.http_port, 5000, 20)
        self.assertEqual((after.complete, after.failed), (5000, 0), after.output)
        self.assertRequestsArrive(setup, 5000, before, "requests after the kill")

    def test_bucket_held_ten_seconds(self):
        setup = self.start()
        before = self.baseline(setup)
        with self.segment(setup) as segment:
            sems = segment.sem_ids()
        holds = [ipc.BucketHold(s) for s in sems]
        self.addCleanup(lambda: [h.release() for h in holds])
        started = time.monotonic()
        sent = complete = failed = 0
        longest = 0
        while time.monotonic() - started < 9:
            result = ab(setup.server.http_port, 3000, 25)
            sent += 3000
            complete += result.complete
            failed += result.failed
            if result.failed:
                log(result.output)
            longest = max(longest, result.longest_ms or 0)
            time.sleep(0.2)
        time.sleep(max(0, 10 - (time.monotonic() - started)))
        for h in holds:
            h.release()
        log("held %d buckets for %.1fs: %d requests, longest %d ms" %
            (len(holds), time.monotonic() - started, complete, longest))
        self.assertEqual((complete, failed), (sent, 0), "every request served")
        # A flush waits at most about a second for a bucket; a request thread not at all.
        self.assertLess(longest, 8000, "a request waited for the held bucket")
        self.assertBucketsFree(setup)
        self.assertRequestsArrive(setup, sent, before, "counts held back by the bucket")

    def test_hostile_configuration(self):
        setup = self.start()
        before = self.baseline(setup)
        workers = set(setup.server.worker_pids())
        load = in_background(ab, setup.server.http_port, 20000, 20)
        rng = random.Random(7)
        with self.segment(setup) as segment:
            version = max(segment.config_version, 1)
            for i in range(8):
                time.sleep(0.3)
                version += 1000
                block = bytearray(rng.getrandbits(8) for _ in range(ipc.CONFIG_INFO_SIZE))
                if i % 2:
                    # Counts far past every limit: sites, categories, aliases, sections.
                    struct.pack_into("<i", block, 0, 0x7FFFFFFF)
                    for off in range(12, 92, 4):
                        struct.pack_into("<i", block, off, -1 if off % 8 else 0x7FFFFFFF)
                struct.pack_into("<i", block, 4, 1)  # flush interval: keep cycling
                segment.write_config(bytes(block), version)
        # The block's parentPid word went with the rest; the parent knows itself from
        # its own memory and still removes everything at the stop.
        result = load()
        log("hostile blocks written under load: %d served, %d failed" % (result.complete, result.failed))
        self.assertEqual((result.complete, result.failed), (20000, 0), result.output)
        time.sleep(2.5)  # threaded processes copy the last block (and match against it)
        self.assertEqual(set(setup.server.worker_pids()) & workers, workers,
                         "a server process died\n" + setup.diagnostics())
        with open(os.path.join(setup.server.root, "logs", "error_log")) as f:
            crashes = re.findall(r".*(?:exit signal|exited on signal).*", f.read())
        self.assertEqual(crashes, [], "a server process crashed")
        self.assertRequestsArrive(setup, 20000, before, "requests under hostile blocks")
        # A good configuration published again is taken and matched.
        setup.agent.apply(setup.pid)
        time.sleep(2.5)
        before = self.baseline(setup)
        result = ab(setup.server.http_port, 1000, 4)
        self.assertEqual(result.complete, 1000)
        got = self.assertRequestsArrive(setup, 1000, before, "requests after the repair")
        if ROW not in ONE_SLOT_ROWS:
            self.assertEqual(got.sites.get("www.alpha.test", {}).get("requests"), 1000)

    def test_restarts(self):
        """Daemonized start (the starting process forks the server and exits),
        graceful restart, full restart: measuring goes on and the old segment goes."""
        setup = self.make(servers=2, threads=50, workers=2, daemonize=True)
        # As installed: the servers' users may write the agent's config directory, so a
        # launcher that already dropped its privileges (lighttpd) can still hand over.
        config = os.path.join(setup.agent_dir, "config")
        os.chown(config, 0, grp.getgrnam("www-data").gr_gid)
        os.chmod(config, 0o2770)
        setup.start(shim=True)
        time.sleep(2.5)
        first = setup.server.registration()
        self.assertStaysRegistered(setup, "after a daemonized start")
        before = self.baseline(setup)
        self.assertEqual(ab(setup.server.http_port, 2000, 10).failed, 0)
        self.assertRequestsArrive(setup, 2000, before, "after a daemonized start")

        old = set(setup.server.worker_pids())
        setup.server.graceful()
        setup.server.wait_workers_replaced(old)
        self.assertEqual(setup.server.registration(), first, "a graceful restart keeps the segment")
        before = self.baseline(setup)
        self.assertEqual(ab(setup.server.http_port, 2000, 10).failed, 0)
        self.assertRequestsArrive(setup, 2000, before, "after a graceful restart")

        old_pid = setup.pid
        self.assertTrue(setup.server.stop(), "the server did not stop\n" + setup.diagnostics())
        setup.server.start()
        # The stopped server's registration file is there until the new one's shim writes its
        # own: the port may answer first, on a busy machine.
        end = time.monotonic() + 20
        second = setup.server.registration()
        while second == first and time.monotonic() < end:
            time.sleep(0.1)
            second = setup.server.registration()
        self.assertNotEqual(second, first, "the restarted server kept the old segment\n" +
                            setup.diagnostics())
        self.assertIsNone(ipc.segment_size(first), "the old segment %d is still there" % first)
        setup.pid = setup.wait_server(not_pid=old_pid)
        self.assertStaysRegistered(setup, "after a full restart")
        setup.agent.wait_config(setup.pid)
        time.sleep(2.5)
        before = self.baseline(setup)
        self.assertEqual(ab(setup.server.http_port, 2000, 10).failed, 0)
        self.assertRequestsArrive(setup, 2000, before, "after a full restart")

        # The process that stayed removes everything at the stop: nothing waits for the
        # next start-up.
        self.assertTrue(setup.server.stop(), "the server did not stop\n" + setup.diagnostics())
        self.assertIsNone(ipc.segment_size(second), "segment %d left after the stop" % second)
        self.assertEqual(ipc.descriptor_shmids(setup.agent_dir), {},
                         "descriptor files left after the stop")

    def assertStaysRegistered(self, setup, what):
        """One descriptor file, named after the server's own main process (the one its
        pid file names), not after the launcher that exited; the agent lists that pid."""
        end = time.monotonic() + 10
        while True:
            master = setup.server.master_pid()
            files = ipc.descriptor_shmids(setup.agent_dir)
            alive = [e.get("pid") for e in setup.agent.servers_list()
                     if e.get("state", "alive") == "alive"]
            if (master and list(files) == ["havrix.%d" % master] and alive == [master]) \
                    or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual(list(files), ["havrix.%s" % master], what)
        self.assertEqual(files["havrix.%d" % master], setup.server.registration(), what)
        # The TLS mode's companion goes with the descriptor file.
        config = os.path.join(setup.agent_dir, "config")
        self.assertEqual(sorted(n for n in os.listdir(config) if n.endswith(".tls")),
                         ["havrix.%d.tls" % master], what)
        self.assertEqual(alive, [master], what)
        setup.pid = master

if __name__ == "__main__":
    e2e_case.main()
