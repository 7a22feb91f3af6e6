"""test_hostile.py -- a local user in the group of the shared objects (as CGI or PHP code
running as the servers' user would be) attacks a real server under the shim: forged
identifiers and process ids in the segment, a forced configuration version, things
planted in the agent directory. Each attack must fail: the server keeps serving and
counting, no foreign object is touched and nothing is left after the stop. E2E_ROW
picks the server."""

import ctypes
import http.client
import json
import os
import pwd
import grp
import random
import signal
import stat
import struct
import subprocess
import time

import e2e_case
import ipc
from e2e_case import ONE_SLOT_ROWS, ROW, Case, log
from load import ab

INT32_MAX = 0x7FFFFFFF
EXTENSION_HEADER = 64
EXTENSION_BUCKET = 224 * (1 + 10 + 10 * 15)  # the global block, one per site, one per category


def as_attacker(gid, action, user="nobody"):
    """Runs `action()` in a child process as `user` (nobody: a member of the group
    only; www-data: code running as the servers' user, CGI or PHP) with `gid` as its
    only supplementary group; answers what it returned (an int), raising if it
    failed."""
    account = pwd.getpwnam(user)
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        code = 1
        try:
            os.close(read_end)
            os.setgroups([gid])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            result = action()
            os.write(write_end, str(int(result or 0)).encode())
            code = 0
        except BaseException as error:  # noqa: B902 -- reported through the exit status
            os.write(2, ("attacker: %r\n" % (error,)).encode())
        os._exit(code)
    os.close(write_end)
    data = b""
    while True:
        chunk = os.read(read_end, 64)
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    _, status = os.waitpid(child, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError("the attacker process failed (status %d)" % status)
    return int(data or b"0")


def agent_get(agent, path, timeout=10):
    """(status, headers, body) of a GET on the agent's API."""
    connection = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        connection.close()


def promtool_problems(page):
    """What promtool says against a /metrics page ("" when it takes it)."""
    result = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True,
                            timeout=30)
    if result.returncode == 0:
        return ""
    return (result.stdout + result.stderr).decode(errors="replace") or "status %d" % result.returncode


def wait_for(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("waited %.0fs for %s" % (timeout, what))


def _new_semaphore_at_zero():
    """A set of one semaphore at 0 (nobody can take it), made by the calling user."""
    semid = ipc._libc.semget(ipc.IPC_PRIVATE, 1, ipc.IPC_CREAT | 0o660)
    if semid < 0:
        raise OSError("semget failed")
    return semid


def _attach_and_stay(shmid, gid, user="www-data"):
    """A child, as `user`, attached to segment `shmid` until ended."""
    account = pwd.getpwnam(user)
    child = os.fork()
    if child == 0:
        try:
            os.setgroups([gid])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            with ipc.Segment(shmid):
                signal.pause()
        finally:
            os._exit(0)
    end = time.monotonic() + 10
    while time.monotonic() < end and ipc.segment_attachments(shmid) < 1:
        time.sleep(0.05)
    return child


def _end_child(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except OSError:
        pass


class HostileTest(Case):
    def start(self, **options):
        options.setdefault("servers", 8 if ROW in ONE_SLOT_ROWS else 2)
        options.setdefault("threads", 25)
        options.setdefault("workers", 2)
        self.setup = self.make(**options)
        return self.setup

    def launch(self, setup):
        setup.start(shim=True)
        time.sleep(2.5)  # threaded processes take the configuration (two cycles)
        self.shmid = setup.server.registration()
        self.assertIsNotNone(self.shmid, "no registration file\n" + setup.diagnostics())
        self.group = ipc.segment_perms(self.shmid)["gid"]
        with ipc.Segment(self.shmid) as segment:
            self.own_sems = segment.sem_ids()

    def group_writable_agent_dir(self, setup, gid):
        """The agent directory as the package lays it out: its subdirectories belong
        to the agent's group and are writable by it."""
        for sub, mode in (("logs", 0o2771), ("config", 0o2770), ("data", 0o2770)):
            path = os.path.join(setup.agent_dir, sub)
            os.chown(path, 0, gid)
            os.chmod(path, mode)

    def write_segment(self, change):
        """`change(segment)` done by the attacker, through its own attachment."""
        shmid = self.shmid

        def attack():
            with ipc.Segment(shmid, writable=True) as segment:
                return change(segment)
        return as_attacker(self.group, attack)

    def assertServesAndCounts(self, setup, requests, what):
        before = self.baseline(setup)
        result = ab(setup.server.http_port, requests, 10)
        self.assertEqual((result.complete, result.failed), (requests, 0), result.output)
        self.assertTrue(setup.server.alive(), "the server stopped\n" + setup.diagnostics())
        self.assertRequestsArrive(setup, requests, before, what)

    def assertStopsClean(self, setup):
        self.assertTrue(setup.server.stop(), "the server did not stop\n" + setup.diagnostics())
        if (setup.agent and setup.agent.process.poll() is not None
                and ipc.segment_size(self.shmid) is not None):
            # Its agent was stopped first: the segment is left, withdrawn, for the agent's
            # return (which takes and removes it; done here in its place).
            with ipc.Segment(self.shmid) as segment:
                self.assertEqual(segment.config_version, -2, "left, but not withdrawn")
            ipc.remove_segment(self.shmid)
        self.assertIsNone(ipc.segment_size(self.shmid), "the segment is still there")
        for semid in self.own_sems:
            self.assertFalse(ipc.semaphore_exists(semid), "the server's set %d leaked" % semid)

    def test_forged_semaphore_id(self):
        """Another user's set (nobody, 0600) named in every bucket: nobody removes, takes or
        gives it; the server's own sets go at the stop."""
        setup = self.start()
        self.launch(setup)
        foreign = as_attacker(self.group, lambda: ipc.create_semaphore(0o600))
        self.addCleanup(ipc.remove_semaphore, foreign)

        # Every bucket: which ones the workers flush into follows their pids, and two
        # workers' pids can fall into the same one.
        def forge(segment):
            for bucket in range(segment.buckets):
                segment.set_sem_id(bucket, foreign)
        self.write_segment(forge)
        result = ab(setup.server.http_port, 3000, 10)
        self.assertEqual((result.complete, result.failed), (3000, 0), result.output)
        time.sleep(3)  # flushes, monitor cycles and the agent's consumptions
        with ipc.Segment(self.shmid) as segment:
            counted = sum(segment.bucket_globals(b)["requests"] for b in range(segment.buckets))
        # The agent skips the buckets: what the server flushed stays there, uncollected.
        self.assertGreater(counted, 0, "the buckets stopped counting\n" + setup.diagnostics())
        self.assertEqual(ipc.semaphore_otime(foreign), 0, "the foreign set was operated on")
        self.assertIn("skipped", setup.agent.output())
        self.assertStopsClean(setup)
        self.assertTrue(ipc.semaphore_exists(foreign), "the foreign set was removed")
        self.assertEqual(ipc.semaphore_otime(foreign), 0, "the foreign set was operated on")

    def test_fifo_as_log(self):
        """A FIFO where the log goes, before the server starts: refused, never opened for
        good; the server starts, serves and counts."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        log_path = os.path.join(setup.agent_dir, "logs", "web_log")
        as_attacker(gid, lambda: os.mkfifo(log_path, 0o660))
        self.launch(setup)
        self.assertServesAndCounts(setup, 2000, "requests with a FIFO as the log")
        self.assertTrue(stat.S_ISFIFO(os.lstat(log_path).st_mode))
        self.assertStopsClean(setup)

    def test_forged_parent_pid(self):
        """A worker's pid in parentPid, then that worker is ended: it removes nothing, the
        agent keeps the server, and the real parent still removes everything at the stop."""
        setup = self.start()
        self.launch(setup)
        workers = setup.server.worker_pids()
        self.assertTrue(workers, "no worker")
        victim = workers[0]
        self.write_segment(lambda segment: segment.set_parent_pid(victim))
        # Then, as the servers' user (as a CGI script could), it ends that worker.
        as_attacker(self.group, lambda: os.kill(victim, signal.SIGTERM), user="www-data")
        end = time.monotonic() + 10
        while time.monotonic() < end and victim in setup.server.worker_pids():
            time.sleep(0.1)
        time.sleep(1)
        self.assertIsNotNone(ipc.segment_size(self.shmid), "the worker removed the segment")
        for semid in self.own_sems:
            self.assertTrue(ipc.semaphore_exists(semid), "the worker removed set %d" % semid)
        self.assertServesAndCounts(setup, 2000, "requests after the forged parent")
        pids = [entry.get("pid") for entry in setup.agent.servers_list()]
        self.assertIn(setup.pid, pids, "the agent dropped the server")
        self.assertStopsClean(setup)

    def test_version_forced_to_the_top(self):
        """configVersion = INT32_MAX with an empty block: the agent publishes 1 again, the
        server takes it, and sites are counted again."""
        setup = self.start()
        self.launch(setup)
        empty = bytearray(ipc.CONFIG_INFO_SIZE)
        struct.pack_into("<i", empty, 4, 1)  # flush interval: keep cycling
        # The agent is held while the servers copy the forced block, or it could
        # republish before they look and the forced version would never be copied.
        agent = setup.agent.process
        os.kill(agent.pid, signal.SIGSTOP)
        try:
            self.write_segment(lambda segment: segment.write_config(bytes(empty), INT32_MAX))
            self.assertEqual(ab(setup.server.http_port, 500, 4).failed, 0)
            time.sleep(2.5)  # threaded processes copy it at their next cycle
        finally:
            os.kill(agent.pid, signal.SIGCONT)
        end = time.monotonic() + 10
        version = INT32_MAX
        while time.monotonic() < end:
            with ipc.Segment(self.shmid) as segment:
                version = segment.config_version
            if version != INT32_MAX:
                break
            time.sleep(0.2)
        self.assertGreaterEqual(version, 1, "the agent published no valid version")
        self.assertNotEqual(version, INT32_MAX, "the agent never published again")
        time.sleep(2.5)
        before = self.baseline(setup)
        result = ab(setup.server.http_port, 1000, 4)
        self.assertEqual((result.complete, result.failed), (1000, 0), result.output)
        got = self.assertRequestsArrive(setup, 1000, before, "requests after the forced version")
        if ROW not in ONE_SLOT_ROWS:
            self.assertEqual(got.sites.get("www.alpha.test", {}).get("requests"), 1000,
                             "sites are not counted again\n" + setup.diagnostics())
        self.assertStopsClean(setup)

    def test_planted_lock(self):
        """A lock file planted in the data directory (naming a live process) delays the
        removal by the lock's wait at most: the segment still goes at the stop."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        self.launch(setup)
        lock = os.path.join(setup.agent_dir, "data", "havrix_LOCK")

        def plant():
            with open(lock, "w") as f:
                f.write("1\n")
        as_attacker(gid, plant)
        started = time.monotonic()
        self.assertStopsClean(setup)
        log("stopped in %.1fs with a planted lock" % (time.monotonic() - started))
        self.assertFalse(os.path.lexists(lock), "the lock was not broken")

    def plant_server(self, setup, gid, lines, user="www-data", structures=1, prepare=None):
        """As `user` in group `gid`: a segment of `structures` buckets made by a process that
        then exits (`prepare(shmid)` done by it first), and its descriptor file with `lines`
        (bytes) before Shmid= and Structures=. Answers (pid, shmid)."""
        config_dir = os.path.join(setup.agent_dir, "config")
        size = ipc.CONFIG_INFO_SIZE + structures * ipc.RESULT_STRUCT_SIZE
        shmids = []

        def plant():
            shmid = ipc.create_segment(size, 0o660)
            if prepare:
                prepare(shmid)
            text = lines + b"Shmid=%d\nStructures=%d\n" % (shmid, structures)
            path = os.path.join(config_dir, "havrix.%d" % os.getpid())
            with open(path + ".tmp", "wb") as f:
                f.write(text)
            os.rename(path + ".tmp", path)
            return os.getpid() * 2**32 + shmid
        both = as_attacker(gid, plant, user=user)
        pid, shmid = both >> 32, both & 0xFFFFFFFF
        shmids.append(shmid)
        self.addCleanup(ipc.remove_segment, shmid)
        return pid, shmid

    def assertOutputsHold(self, setup, what):
        """Every JSON route answers 200 with JSON and no exception text, /metrics is a page
        promtool takes, the table reaches the terminal without control bytes."""
        for path in ("/api/v1/servers", "/api/v1/stats", "/api/v1/history"):
            status, headers, body = agent_get(setup.agent, path)
            self.assertEqual(status, 200, "%s: %s %r\n%s" % (what, path, body[:300],
                                                              setup.diagnostics()))
            json.loads(body.decode("utf-8"))
            for name, value in headers:
                self.assertNotIn("exception", (name + value).lower(), "%s: %s" % (path, headers))
        status, _, page = agent_get(setup.agent, "/metrics")
        self.assertEqual(status, 200, what)
        self.assertEqual(promtool_problems(page), "", "%s: promtool refuses /metrics" % what)
        for args in (("servers", "--api", setup.agent.api), ("show", "--api", setup.agent.api),
                     ("servers", "--direct", "--json")):
            result = setup.agent.command(*args, check=False)
            self.assertEqual(result.returncode, 0, "%s: vostrel %s: %s" % (what, args, result.stderr))
            self.assertNotIn("\x1b", result.stdout, "vostrel %s writes an escape byte" % (args,))
            self.assertNotIn("\x07", result.stdout, "vostrel %s writes a bell" % (args,))

    def test_unclean_text(self):
        """A server planted by the servers' user with bytes that are not UTF-8 and terminal
        escapes in Listen= and Server_Type=: refused with a log line naming its file, every
        output holds and the real server is still counted."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        self.launch(setup)
        pid, _ = self.plant_server(
            setup, gid, b"Listen=\xff\xfe:80,\x1b]0;owned\x07\x1b[2J:81\nServer_Type=\xc3\x28\n")
        path = os.path.join(setup.agent_dir, "config", "havrix.%d" % pid)
        wait_for(lambda: path in setup.agent.output() and "is not UTF-8 text" in setup.agent.output(),
                 20, "the agent's refusal of %s\n%s" % (path, setup.diagnostics()))
        self.assertNotIn("\x1b", setup.agent.output(), "an escape byte reached the log")
        pids = [entry.get("pid") for entry in setup.agent.servers_list()]
        self.assertNotIn(pid, pids, "the planted server is listed")
        self.assertIn(setup.pid, pids, "the real server is gone")
        self.assertOutputsHold(setup, "with a planted server of unclean text")
        self.assertServesAndCounts(setup, 1000, "requests beside a planted server")
        self.assertStopsClean(setup)

    def real_endpoint(self, setup):
        """The first Listen= entry of the real server's descriptor file."""
        path = os.path.join(setup.agent_dir, "config", "havrix.%d" % setup.pid)
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("Listen="):
                    return line[len("Listen="):].strip().split(",")[0]
        return "127.0.0.1:80"

    def entry_of(self, setup, pid):
        for entry in setup.agent.servers_list():
            if entry.get("pid") == pid:
                return entry
        return None

    def restart_agent(self, setup):
        """The agent stopped and started again; answers its output since."""
        setup.agent.stop()
        setup.agent.start()

        def since():
            text = setup.agent.output()
            return text[text.rfind("vostrel: stopped"):]
        return since

    def test_foreign_creator(self):
        """A member of the agent's group that is neither root nor the servers' user (nobody)
        makes a segment, keeps it attached and announces it under the real server's endpoint:
        refused with one log line, never listed, the real server keeps its name and counts."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        self.launch(setup)
        real_name = self.entry_of(setup, setup.pid)["server"]
        endpoint = self.real_endpoint(setup).encode()
        pid, shmid = self.plant_server(setup, gid, b"Listen=%s\nServer_Type=APACHE\n" % endpoint,
                                       user="nobody")
        keeper = _attach_and_stay(shmid, gid, user="nobody")
        self.addCleanup(_end_child, keeper)
        refusal = "segment %d was created by user nobody" % shmid
        wait_for(lambda: refusal in setup.agent.output(), 20,
                 "the agent's refusal of the segment\n" + setup.diagnostics())
        self.assertEqual(setup.agent.output().count(refusal), 1, setup.agent.output())
        self.assertIsNone(self.entry_of(setup, pid), "the foreign segment is listed")
        since = self.restart_agent(setup)
        wait_for(lambda: "found server %d" % setup.pid in since(), 20,
                 "the restarted agent's finding of the server\n" + setup.diagnostics())
        self.assertIsNone(self.entry_of(setup, pid), "the foreign segment is listed after a restart")
        self.assertEqual(self.entry_of(setup, setup.pid)["server"], real_name)
        self.assertServesAndCounts(setup, 1000, "requests beside a foreign segment")
        _end_child(keeper)
        self.assertStopsClean(setup)

    def test_planted_companions(self):
        """A member of the agent's group that is neither root nor the servers' user (nobody)
        replaces the real server's .tls and .family companions, then its descriptor file: each
        is left out with a log line; the server keeps its mode, family and endpoint."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        self.launch(setup)
        config_dir = os.path.join(setup.agent_dir, "config")
        real_path = os.path.join(config_dir, "havrix.%d" % setup.pid)
        before = self.entry_of(setup, setup.pid)
        self.assertIsNotNone(before, setup.diagnostics())
        forged_tls = "bytes" if before.get("tls") == "plaintext" else "plaintext"
        forged_family = "lighttpd" if "lighttpd" not in before.get("family", "") else "nginx"

        def put(path, data):
            def plant():
                with open(path + ".w", "wb") as f:
                    f.write(data)
                os.rename(path + ".w", path)
            as_attacker(gid, plant)
        put(real_path + ".tls", b"Shmid=%d\nTls=%s\n" % (self.shmid, forged_tls.encode()))
        put(real_path + ".family", b"Shmid=%d\nFamily=%s\nRegistration=/tmp/x/.vostrel\n"
            % (self.shmid, forged_family.encode()))
        wait_for(lambda: real_path + ".tls: written by user nobody" in setup.agent.output(), 20,
                 "the agent's refusal of the planted .tls\n" + setup.diagnostics())
        self.assertEqual(self.entry_of(setup, setup.pid).get("tls"), before.get("tls"))
        since = self.restart_agent(setup)
        wait_for(lambda: "found server %d" % setup.pid in since(), 20,
                 "the restarted agent's finding of the server\n" + setup.diagnostics())
        self.assertIn(real_path + ".family: written by user nobody", since())
        # The server's own companions are gone (replaced): the mode is what none would give.
        after = self.entry_of(setup, setup.pid)
        self.assertNotIn(forged_family, after.get("family", "") + after.get("server", ""))
        # The descriptor itself, naming another endpoint: the agent that knows the server
        # keeps it as it was; one started afresh refuses it rather than take the other name.
        put(real_path, b"Listen=127.0.0.1:41005\nShmid=%d\nServer_Type=NETSCAPE\nStructures=%d\n"
            % (self.shmid, (ipc.segment_size(self.shmid) - ipc.CONFIG_INFO_SIZE)
               // ipc.RESULT_STRUCT_SIZE))
        wait_for(lambda: real_path + " was rewritten by user nobody" in setup.agent.output(), 20,
                 "the agent's refusal of the rewritten descriptor\n" + setup.diagnostics())
        self.assertEqual(self.entry_of(setup, setup.pid)["server"], after["server"])
        since = self.restart_agent(setup)
        wait_for(lambda: real_path + " was written by user nobody" in since(), 20,
                 "the restarted agent's refusal of the descriptor\n" + setup.diagnostics())
        names = [entry.get("server", "") for entry in setup.agent.servers_list()]
        self.assertFalse([name for name in names if "41005" in name], names)
        self.assertStopsClean(setup)

    def test_held_buckets(self):
        """A server planted by the servers' user whose 120 buckets name a set of its own left
        at 0: the agent still consumes the real server, answers scrapes, and ends within a
        second of SIGTERM."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        self.launch(setup)
        semids = []

        def hold_every_bucket(shmid):
            semid = _new_semaphore_at_zero()
            semids.append(semid)
            with ipc.Segment(shmid, writable=True) as segment:
                for bucket in range(segment.buckets):
                    segment.set_sem_id(bucket, semid)
        pid, shmid = self.plant_server(setup, gid, b"Listen=127.0.0.1:1\nServer_Type=APACHE\n",
                                       structures=120, prepare=hold_every_bucket)
        with ipc.Segment(shmid) as segment:
            held = segment.sem_ids()[0]
        self.addCleanup(ipc.remove_semaphore, held)
        # Attached by the planter while it lasts: a child that stays keeps it "live".
        keeper = _attach_and_stay(shmid, gid)
        self.addCleanup(_end_child, keeper)
        wait_for(lambda: "buckets stayed busy" in setup.agent.output(), 30,
                 "a consumption of the held server\n" + setup.diagnostics())
        for _ in range(3):
            started = time.monotonic()
            status, _, page = agent_get(setup.agent, "/metrics")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - started, 3, "a scrape waited for the held buckets")
        self.assertServesAndCounts(setup, 1000, "requests beside a held server")
        agent = setup.agent.process
        started = time.monotonic()
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(timeout=5)
        except Exception:  # noqa: B902 -- reported below
            pass
        took = time.monotonic() - started
        log("the agent ended %.2fs after SIGTERM beside 120 held buckets" % took)
        self.assertIsNotNone(agent.poll(), "the agent ignored SIGTERM")
        self.assertLess(took, 1.5, "the agent took %.1fs to end" % took)
        self.assertStopsClean(setup)

    def test_agent_scribbler(self):
        """For 20 s the servers' user plants random and hostile descriptors, companions (its
        own and the real server's), run records and words in segments and extension segments
        of its own, while ab loads the real server and the agent is scraped: no hang, no 5xx,
        every /metrics page taken by promtool, the real server's requests exactly what ab
        sent, and totals the agent reads back after a restart."""
        setup = self.start()
        gid = grp.getgrnam("www-data").gr_gid
        self.group_writable_agent_dir(setup, gid)
        self.launch(setup)
        seconds = float(os.environ.get("E2E_SCRIBBLE_SECONDS", "20"))
        config_dir = os.path.join(setup.agent_dir, "config")
        real_path = os.path.join(config_dir, "havrix.%d" % setup.pid)
        real_shmid = self.shmid
        first_endpoint = "127.0.0.1:80"
        with open(real_path, errors="replace") as f:
            for line in f:
                if line.startswith("Listen="):
                    first_endpoint = line[len("Listen="):].strip().split(",")[0]
        real_endpoint = first_endpoint.encode()
        root = setup.server.root.encode()
        before = self.baseline(setup)

        def scribble():
            rng = random.Random(30)
            me = os.getpid()
            own = []
            for _ in range(3):
                buckets = rng.randint(1, 4)
                shmid = ipc.create_segment(ipc.CONFIG_INFO_SIZE + buckets * ipc.RESULT_STRUCT_SIZE,
                                           0o660)
                ext = ipc.create_segment(EXTENSION_HEADER + buckets * EXTENSION_BUCKET, 0o660)
                with ipc.Segment(ext, writable=True) as segment:
                    for offset, value in ((0, 0x76657874), (4, 1), (8, buckets), (12, 18), (16, 6)):
                        segment._int32(offset).value = value
                own.append((shmid, ext, buckets))
            texts = [b"", b"\xff\xfe", b"\x1b[2J", b"\xc3\x28", b"a" * 5000, real_endpoint,
                     b"127.0.0.1:-1", b"[::1]:99999", b"%s,%s" % (real_endpoint, real_endpoint)]
            words = [0, -1, 1, 2**31 - 1, -2**31, me, setup.pid]
            planted = set()

            def put(path, data):
                try:
                    with open(path + ".w", "wb") as f:
                        f.write(data)
                    os.rename(path + ".w", path)
                    planted.add(path)
                except OSError:
                    pass
            end = time.monotonic() + seconds
            steps = 0
            while time.monotonic() < end:
                shmid, ext, buckets = rng.choice(own)
                what = rng.randrange(6)
                if what == 0:  # a descriptor of its own segment, or of a pid it is not
                    pid = rng.choice((me, me, rng.randint(2, 4000000)))
                    lines = b"Listen=%s\nServer_Type=%s\nShmid=%d\nStructures=%d\n" % (
                        rng.choice(texts), rng.choice((b"APACHE", b"NETSCAPE", rng.choice(texts))),
                        rng.choice((shmid, real_shmid)), rng.choice((buckets, buckets + 1, 4096)))
                    put(os.path.join(config_dir, "havrix.%d" % pid), lines[:rng.randint(10, 400)])
                elif what == 1:  # companions, its own and the real server's
                    base = rng.choice((os.path.join(config_dir, "havrix.%d" % me), real_path))
                    suffix = rng.choice((".tls", ".family", ".ext"))
                    body = rng.choice((
                        b"Shmid=%d\nTls=%s\n" % (rng.choice((shmid, real_shmid)),
                                                  rng.choice((b"plaintext", b"bytes", b"\xff"))),
                        b"Shmid=%d\nFamily=%s\n" % (rng.choice((shmid, real_shmid)),
                                                     rng.choice((b"nginx", b"EVIL", b"\x1b"))),
                        b"Shmid=%d\nExtension=%d\n" % (rng.choice((shmid, real_shmid)),
                                                        rng.choice((ext, shmid, real_shmid))),
                        bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 64)))))
                    if base == real_path and suffix != ".tls":
                        continue  # its own companions the server never writes again
                    put(base + suffix, body)
                elif what == 2:  # a run record claiming the real server's root
                    body = b"Root=%s/\nFamily=%s\nConfig=%s\nState=%s\n" % (
                        root, rng.choice((b"nginx", b"\xff", b"apache2-event")),
                        rng.choice((b"/etc/x.conf", b"\x1b[1m")),
                        rng.choice((b"/tmp", config_dir.encode(), b"/")))
                    put(os.path.join(config_dir, "run.%016x" % rng.getrandbits(64)),
                        body[:rng.randint(5, len(body))])
                elif what == 3:  # extension words, absurd ones among them
                    with ipc.Segment(ext, writable=True) as segment:
                        for _ in range(200):
                            offset = EXTENSION_HEADER + 8 * rng.randrange(
                                buckets * EXTENSION_BUCKET // 8)
                            value = rng.choice((2**40, 2**63 - 1, -1, rng.getrandbits(63), 0))
                            ctypes.c_int64.from_address(segment.address + offset).value = value
                elif what == 4:  # result words of its own segments
                    with ipc.Segment(shmid, writable=True) as segment:
                        for _ in range(200):
                            offset = 4 * rng.randrange((ipc.CONFIG_INFO_SIZE + buckets *
                                                        ipc.RESULT_STRUCT_SIZE) // 4)
                            segment._int32(offset).value = rng.choice(words + [rng.getrandbits(31)])
                else:  # a file taken away again
                    if planted:
                        path = rng.choice(sorted(planted))
                        try:
                            os.unlink(path)
                        except OSError:
                            pass
                        planted.discard(path)
                steps += 1
                time.sleep(0.002)
            for path in planted:
                try:
                    os.unlink(path)
                except OSError:
                    pass
            for shmid, ext, _ in own:
                ipc.remove_segment(shmid)
                ipc.remove_segment(ext)
            return steps

        child = os.fork()
        if child == 0:
            code = 1
            try:
                log("the agent's scribbler took %d steps" % as_attacker(gid, scribble))
                code = 0
            finally:
                os._exit(code)
        sent = 0
        scrapes = 0
        slowest = 0.0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            result = ab(setup.server.http_port, 500, 5)
            self.assertEqual((result.complete, result.failed), (500, 0), result.output)
            sent += 500
            for path in ("/metrics", "/api/v1/servers", "/api/v1/stats", "/api/v1/history"):
                started = time.monotonic()
                status, _, body = agent_get(setup.agent, path)
                slowest = max(slowest, time.monotonic() - started)
                self.assertEqual(status, 200, "%s under the scribbler: %r" % (path, body[:200]))
                if path == "/metrics":
                    self.assertEqual(promtool_problems(body), "", "promtool refuses /metrics")
                else:
                    json.loads(body.decode("utf-8"))
                scrapes += 1
        _, status = os.waitpid(child, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "the scribbler failed")
        log("%d scrapes under the scribbler, the slowest %.2fs" % (scrapes, slowest))
        self.assertLess(slowest, 5, "a scrape waited")
        self.assertIsNone(setup.agent.process.poll(), "the agent died\n" + setup.diagnostics())
        self.assertRequestsArrive(setup, sent, before, "requests under the agent's scribbler")
        # What it saved meanwhile it takes back.
        setup.agent.stop()
        setup.agent.start()

        def after_restart():
            text = setup.agent.output()
            return text[text.rfind("vostrel: stopped"):]
        wait_for(lambda: "found server %d" % setup.pid in after_restart(), 20,
                 "the restarted agent's finding of the server\n" + setup.diagnostics())
        self.assertNotIn("totals refused", after_restart(),
                         "the restarted agent refused its totals\n" + setup.diagnostics())
        self.assertIn("totals continue", after_restart(), setup.diagnostics())
        self.assertStopsClean(setup)

    def test_scribbler(self):
        """Random words over the whole segment (every field, semId included) while ab
        loads the server: no crash, no hang, no failed request, no foreign set touched,
        nothing left after the stop."""
        setup = self.start()
        self.launch(setup)
        foreign = as_attacker(self.group, lambda: ipc.create_semaphore(0o660))
        self.addCleanup(ipc.remove_semaphore, foreign)
        seconds = float(os.environ.get("E2E_SCRIBBLE_SECONDS", "20"))
        workers = set(setup.server.worker_pids())
        shmid = self.shmid
        size = ipc.segment_size(shmid)
        sem_offsets = [ipc.CONFIG_INFO_SIZE + b * ipc.RESULT_STRUCT_SIZE + ipc.SEM_ID_OFFSET
                       for b in range((size - ipc.CONFIG_INFO_SIZE) // ipc.RESULT_STRUCT_SIZE)]

        def scribble():
            rng = random.Random(14)
            end = time.monotonic() + seconds
            words = 0
            with ipc.Segment(shmid, writable=True) as segment:
                while time.monotonic() < end:
                    for _ in range(2000):
                        offset = rng.randrange(0, size // 4) * 4
                        value = rng.choice((rng.getrandbits(32) - 2**31, foreign, -1, 0,
                                            INT32_MAX, os.getpid()))
                        segment._int32(offset).value = value
                        words += 1
                    segment._int32(rng.choice(sem_offsets)).value = foreign
                    time.sleep(0.001)
            return words

        child = os.fork()
        if child == 0:
            code = 1
            try:
                as_attacker(self.group, scribble)
                code = 0
            finally:
                os._exit(code)
        requests = 0
        failed = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            result = ab(setup.server.http_port, 2000, 10)
            requests += 2000
            failed += result.failed + (2000 - result.complete)
        _, status = os.waitpid(child, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, "the scribbler failed")
        log("scribbled for %.0fs under %d requests" % (seconds, requests))
        self.assertEqual(failed, 0, "requests failed under the scribbler")
        self.assertEqual(set(setup.server.worker_pids()) & workers, workers,
                         "a server process died\n" + setup.diagnostics())
        self.assertEqual(ipc.semaphore_otime(foreign), 0, "the foreign set was operated on")
        self.assertStopsClean(setup)
        self.assertTrue(ipc.semaphore_exists(foreign), "the foreign set was removed")


if __name__ == "__main__":
    e2e_case.main()
