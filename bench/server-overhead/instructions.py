"""instructions.py -- what the shim adds to a real server's request, counted in instructions.
Per server kind (Apache prefork, Apache event, nginx) one server with one serving process
runs under valgrind's callgrind, bare (the baseline: no meter, access log off) and with our
shim (three sites and five categories published, the agent consuming), and answers N1 and
then N2 keep-alive requests on one connection, each count in a server of its own. Only the
function a serving process runs its requests under is counted (nginx's event loop, Apache's
connection processing): start-up, the parent process, event's listener thread and the shim's
monitor thread, whose work follows the clock and not the requests, are left out.
(Ir(N2) - Ir(N1)) / (N2 - N1) is then what one request costs, start-up and a connection's
one-off costs cancelled. Machine timing moves by percents between runs; these counts repeat
within about a tenth of a percent. What still moves is work that follows the clock, which
the longer run does more of: the time formatted once a second, the flushes a prefork child
makes of its own counts. Such work also weighs more per request than it does natively, the
server running tens of times slower under callgrind. Every server runs --repeats times; the
table shows the median, with the range of the ratio. User-space instructions only: neither
the kernel's work nor what a cache miss costs.

With --functions K, the K functions adding most instructions to a request (exclusive): the
shim's own, and the C library's that grew; under them what the shim, the C library and the
rest (the server's own code) add in all.

With --cache-sim, also the first-level instruction cache misses a request adds, in callgrind's
model of this machine's caches: how much code a request runs (see CACHE_SIM).

Every HTTP/1.1 request carries the head a browser sends (--head browser, about 640 bytes: its
Accept, Accept-Language, Accept-Encoding, User-Agent, a Cookie, ...), unless --head minimal.
nginx-h2 is nginx answering the same requests over HTTP/2 on TLS (ALPN h2), sent by h2load on
one connection one stream at a time, with the same fields.

With --phases, the instructions a request adds charged to phases (hook entry and plumbing,
the two head scans, Host and category match, counting, extension, the C library's threaded
paths, ...): see phases.py, which also makes that table from --keep directories of any builds
side by side.

Usage: instructions.py [--requests N1,N2] [--servers prefork,event,nginx,nginx-h2]
                       [--functions K] [--phases] [--head browser|minimal] [--repeats N]
                       [--shim-dir DIR] [--jobs N] [--keep DIR] [--cache-sim]
(VOSTREL_BIN names the agent program, by default build/agent/vostrel; the shim is
--shim-dir, else VOSTREL_SHIM_DIR, else build/shim; both are copied first.) Run as root, as
the other server benchmarks: the servers switch to www-data. Prints figures, judges none.
"""

import argparse
import collections
import concurrent.futures
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "e2e"))
os.environ.setdefault("VOSTREL_BIN", os.path.join(REPO, "build", "agent", "vostrel"))

from client import Connection  # noqa: E402
import phases  # noqa: E402
from variants import HOST, PATH, Variant  # noqa: E402

# The function a serving process runs every request under. nginx's worker runs its event
# loop in ngx_process_events_and_timers. An Apache child (prefork) or worker thread (event)
# processes a connection in ap_run_process_connection; event enters it again for every
# keep-alive request the listener hands back, so the keep-alive reads and the shim's hooks
# on them are inside. Both leave out the shim's monitor thread.
# nginx-h2 is nginx serving HTTP/2 over TLS (ALPN h2), its requests sent by h2load.
TOGGLE = {"nginx": "ngx_process_events_and_timers",
          "prefork": "ap_run_process_connection",
          "event": "ap_run_process_connection",
          "nginx-h2": "ngx_process_events_and_timers"}
SERVER = {"nginx-h2": "nginx"}  # the e2e server each kind runs, where it is not the kind
# A browser's request head (Chromium on Linux following a link within a site), about 640 bytes
# with the request line and Host: the fields a request scan walks in real traffic, the long
# Accept and User-Agent and a Cookie among them. "minimal" sends the request line and Host.
BROWSER_HEAD = (
    ("Connection", "keep-alive"),
    ("Upgrade-Insecure-Requests", "1"),
    ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/120.0.0.0 Safari/537.36"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
               "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"),
    ("Sec-Fetch-Site", "same-origin"),
    ("Sec-Fetch-Mode", "navigate"),
    ("Sec-Fetch-Dest", "document"),
    ("Referer", "http://www.one.test/docs/"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Accept-Language", "en-US,en;q=0.9,de;q=0.8"),
    ("Cookie", "_ga=GA1.1.1473829561.1703275200; theme=dark; "
               "session=4f1c2a9e7b3d48e0a6c5f2b19d8e7a30"),
)
HEADS = {"browser": BROWSER_HEAD, "minimal": ()}
HEAD = BROWSER_HEAD  # --head
# Fields HTTP/2 has no place for (its connection is the stream's).
CONNECTION_FIELDS = {"connection"}


def head_bytes(head):
    """The HTTP/1.1 request head's length, as Connection.request sends it."""
    lines = ["GET %s HTTP/1.1" % PATH, "Host: %s" % HOST] + ["%s: %s" % h for h in head]
    return len("\r\n".join(lines)) + 4
METERS = ("baseline", "vostrel")
SHIM_OBJECT = re.compile(r"lib\w+_vo_hx\.so$")
LIBC_OBJECT = re.compile(r"libc\.so")
# Each request is sent that long after the previous answer, when the server has gone back to
# waiting for it, as from a client across a network. Sent at once, the server's read would
# find it there or not (a read that would block, then a poll) as the moment falls, which
# moves a request's count by a few tenths of a percent.
PAUSE = 0.001
# The server's end of the closed connection done in every run alike before it is stopped
# (a stop racing it would count it in one run and not in the other).
SETTLE = 1.0


class Profile:
    """One server's run: the requests it answered and the instructions counted, per
    function (exclusive) too."""

    def __init__(self, requests, total, functions, misses=0, places=None):
        self.requests = requests
        self.total = total
        self.functions = functions  # (function, object file name) -> Ir
        # The shim's instructions by (function, source file): the file of the code inlined
        # into a function is its own, which is how a phase's inlined work is found.
        self.places = places or {}
        self.misses = misses  # first-level instruction cache misses (with --cache-sim)


# With --cache-sim: callgrind's model of this machine's caches, for the first-level
# instruction cache misses a request adds. The server's and the shim's code of one request
# do not fit that cache together, so every line of code the shim runs once a request tends to
# be fetched again each time: the misses tell how much code a request runs, not only how many
# instructions. The model leaves the kernel out, which evicts more.
CACHE_SIM = False


def callgrind(out_dir, kind):
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/cg.%%p" % out_dir,
            "--collect-atstart=no", "--toggle-collect=" + TOGGLE[kind],
            # Each instruction's address, for the phases (phases.py); no count changes.
            "--dump-instr=yes"] + (
                ["--cache-sim=yes"] if CACHE_SIM else [])


class PortTaken(Exception):
    """A port the harness picked was bound by another program before the server or the
    agent bound it: the run talked to whatever answered there."""


# What a server and the agent say when their port is taken.
PORT_TAKEN = ("Address already in use", "cannot listen on")
ATTEMPTS = 3


def serve(kind, meter, requests, out_dir):
    """Runs one server under callgrind for `requests` keep-alive requests; answers its
    Profile once every process of it has ended and written its counts. A run whose port
    was taken is run again, on other ports."""
    for attempt in range(1, ATTEMPTS + 1):
        try:
            return serve_once(kind, meter, requests, out_dir)
        except PortTaken:
            print("  (%s %s, %d requests: a port was taken before it was bound; attempt %d "
                  "of %d)" % (kind, meter, requests, attempt, ATTEMPTS), flush=True)
            shutil.rmtree(out_dir, ignore_errors=True)
    raise RuntimeError("%s %s, %d requests: a port taken %d times" % (kind, meter, requests,
                                                                      ATTEMPTS))


def h2load(port, requests):
    """`requests` HTTP/2 requests on one TLS connection, one stream at a time (the next sent
    when the previous one is answered), the head as a browser sends it. h2load cannot pause
    between them as the HTTP/1 client does: a request's count moves a little more."""
    command = ["h2load", "-n", str(requests), "-c", "1", "-t", "1", "-m", "1",
               "-H", ":authority: %s" % HOST]
    for name, value in HEAD:
        if name.lower() not in CONNECTION_FIELDS:
            command += ["-H", "%s: %s" % (name.lower(), value)]
    command.append("https://127.0.0.1:%d%s" % (port, PATH))
    result = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    m = re.search(r"status codes: (\d+) 2xx", result.stdout)
    if result.returncode != 0 or not m or int(m.group(1)) != requests:
        raise RuntimeError("h2load did not have %d requests answered 2xx:\n%s%s" % (
            requests, result.stdout[-2000:], result.stderr[-2000:]))


def port_taken(variant):
    texts = []
    # A server that could not bind says so in its launcher's output, before it has a log.
    for path in (variant.server.recipe.error_log, variant.server.output):
        try:
            with open(path, errors="replace") as f:
                texts.append(f.read())
        except OSError:
            pass
    if variant.setup.agent:
        texts.append(variant.setup.agent.output())
    return any(mark in text for text in texts for mark in PORT_TAKEN)


def serve_once(kind, meter, requests, out_dir):
    os.makedirs(out_dir)
    os.chmod(out_dir, 0o777)  # Apache's children and nginx's worker write as www-data
    http2 = kind == "nginx-h2"
    variant = Variant(SERVER.get(kind, kind), meter, 1, None,
                      **({"tls_http2": True} if http2 else {}))
    try:
        own = variant.server.recipe.command
        variant.server.recipe.command = lambda: callgrind(out_dir, kind) + own()
        variant.start()
        if http2:
            h2load(variant.server.ssl_port, requests)
        else:
            connection = Connection(variant.server.http_port)
            for i in range(requests):
                time.sleep(PAUSE)
                response = connection.request(PATH, host=HOST, headers=HEAD)
                if response.status != 200:
                    raise RuntimeError("request %d answered %d" % (i + 1, response.status))
            connection.close()
        time.sleep(SETTLE)
        if variant.shim:
            # The shim that measured nothing would add next to nothing: that must not pass
            # for a cheap shim.
            counted = variant.requests_counted(requests)
            if counted != requests:
                raise RuntimeError("the agent counted %d of %d requests" % (counted, requests))
        if port_taken(variant):
            raise PortTaken()
    except PortTaken:
        raise
    except Exception as error:
        if port_taken(variant):
            raise PortTaken() from error
        # What the server and the agent said, read before close removes their files.
        raise RuntimeError("%s %s, %d requests: %s: %s\n%s" % (
            kind, meter, requests, type(error).__name__, error,
            variant.setup.diagnostics())) from error
    finally:
        leftovers = variant.close()
        if leftovers:
            print("== removed System V objects the server left: %s" % leftovers)
    total, (functions, places), misses = read_profile(out_dir, kind, meter)
    return Profile(requests, total, functions, misses, places)


def read_profile(out_dir, kind, meter):
    """The one process that ran the counted function: its total and its functions."""
    counted = []
    for path in glob.glob(os.path.join(out_dir, "cg.*")):
        total = misses = 0
        events = []
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("events:"):
                    events = line.split()[1:]
                elif line.startswith(("totals:", "summary:")):
                    values = [int(v) for v in line.split()[1:]]
                    total = values[0]
                    if "I1mr" in events and events.index("I1mr") < len(values):
                        misses = values[events.index("I1mr")]
        if total:
            counted.append((path, total, misses))
    if len(counted) != 1:
        raise RuntimeError("%s %s: %d processes ran %s (one should have): %s" % (
            kind, meter, len(counted), TOGGLE[kind], os.listdir(out_dir)))
    path, total, misses = counted[0]
    return total, functions_of(path, total), misses


# A callgrind file's name lines: "ob=(3) /usr/lib/.../libc.so.6" defines a compressed name,
# "ob=(3)" uses it again. Objects, files and functions are numbered apart.
NAME_SPACE = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
              "cfl": "fl", "fn": "fn", "cfn": "fn"}
COMPRESSED = re.compile(r"\((\d+)\)\s*(.*)$")


def functions_of(path, total):
    """Exclusive Ir per (function, object file name), read from the callgrind file itself
    (callgrind_annotate drops the object of code inlined from another file). A cost line
    right after "calls=" is the call's inclusive cost, the callee's and not the caller's."""
    names = {space: {} for space in set(NAME_SPACE.values())}
    functions = collections.Counter()
    # The shim's: (function, source file, address, line) -> Ir.
    places = collections.Counter()
    obj = function = source = own_source = "?"
    call = False
    count = 1  # position fields before the events: "line", or "instr line"
    at = [0, 0]
    with open(path, errors="replace") as f:
        for line in f:
            first = line[:1]
            if first.isdigit() or (first and first in "+-*"):
                fields = line.split()
                # Positions are relative to the previous cost line's, a call's too.
                for i, text in enumerate(fields[:count]):
                    if text != "*":
                        at[i] = at[i] + int(text, 0) if text[0] in "+-" else int(text, 0)
                if call:
                    call = False
                    continue
                if len(fields) > count:
                    functions[(function, obj)] += int(fields[count])
                    if SHIM_OBJECT.match(obj):
                        places[(function, source, at[0], at[count - 1])] += int(fields[count])
                continue
            key, sep, value = line.rstrip("\n").partition("=")
            if not sep:
                if key.startswith("events:") and key.split()[1:2] != ["Ir"]:
                    raise RuntimeError("%s: Ir is not the first event" % path)
                if key.startswith("positions:"):
                    count = len(key.split()) - 1
                    at = [0] * count
                continue
            if key == "calls":
                call = True
            elif key in NAME_SPACE:
                table = names[NAME_SPACE[key]]
                m = COMPRESSED.match(value)
                if m and m.group(2):
                    table[m.group(1)] = m.group(2)
                name = table[m.group(1)] if m else value
                if key == "ob":
                    obj = os.path.basename(name)
                elif key == "fn":
                    function = name
                    source = own_source
                elif key == "fl":
                    source = own_source = name
                elif key in ("fi", "fe"):
                    source = name
    # Every instruction counted is some function's: else this reading is wrong.
    if sum(functions.values()) != total:
        raise RuntimeError("%s: functions sum to %d of %d instructions" % (
            path, sum(functions.values()), total))
    return functions, places


def per_request(short, long):
    return (long.total - short.total) / (long.requests - short.requests)


def misses_per_request(short, long):
    return (long.misses - short.misses) / (long.requests - short.requests)


def functions_per_request(short, long):
    span = long.requests - short.requests
    return {k: (long.functions.get(k, 0) - short.functions.get(k, 0)) / span
            for k in set(short.functions) | set(long.functions)}


def short_name(function):
    """Without its argument list, for the table (the key keeps overloads apart)."""
    name = function.replace("(anonymous namespace)", "{anon}")
    clone = re.search(r" \[clone [^\]]*\]$", name)
    name = name[:clone.start()] if clone else name
    return re.sub(r"\(.*\)( const)?$", "", name)


def check(kind, profiles):
    """The baseline ran no shim code; ours ran it inside the counted function."""
    for meter in METERS:
        for pair in profiles[meter]:
            for profile in pair:
                shim = sum(v for (_, obj), v in profile.functions.items()
                           if SHIM_OBJECT.match(obj))
                if meter == "baseline" and shim:
                    raise RuntimeError("%s baseline: %d instructions in the shim" % (kind, shim))
                if meter == "vostrel" and not shim:
                    raise RuntimeError("%s vostrel: no instruction of the shim inside %s" % (
                        kind, TOGGLE[kind]))


def show(results, functions, requests, repeats):
    print("\n%-8s %-30s %15s %15s %9s %-24s" % ("server", "counted under", "baseline Ir/req",
                                                "vostrel Ir/req", "added", "ratio (range)"))
    for kind, profiles in results:
        base = [per_request(*pair) for pair in profiles["baseline"]]
        ours = [per_request(*pair) for pair in profiles["vostrel"]]
        ratios = [o / b for o, b in zip(ours, base)]
        print("%-8s %-30s %15.1f %15.1f %+9.1f %.4f (%.4f-%.4f)" % (
            kind, TOGGLE[kind], statistics.median(base), statistics.median(ours),
            statistics.median(o - b for o, b in zip(ours, base)), statistics.median(ratios),
            min(ratios), max(ratios)))
        if CACHE_SIM:
            base_misses = [misses_per_request(*pair) for pair in profiles["baseline"]]
            our_misses = [misses_per_request(*pair) for pair in profiles["vostrel"]]
            print("%-8s %-30s %15.1f %15.1f %+9.1f  (first-level instruction cache misses)" % (
                "", "", statistics.median(base_misses), statistics.median(our_misses),
                statistics.median(o - b for o, b in zip(our_misses, base_misses))))
    print("Ir/req: user-space instructions a request of the serving process, (Ir(%d) - Ir(%d)) "
          "/ %d;\nmedian over %d runs of each (the range: the ratios of the runs); the agent "
          "counted every request of ours" % (requests[1], requests[0],
                                             requests[1] - requests[0], repeats))
    if not functions:
        return
    for kind, profiles in results:
        added = collections.Counter()
        for meter, sign in (("vostrel", 1), ("baseline", -1)):
            for pair in profiles[meter]:
                for key, value in functions_per_request(*pair).items():
                    added[key] += sign * value / len(profiles[meter])
        shim = {k: v for k, v in added.items() if SHIM_OBJECT.match(k[1])}
        libc = {k: v for k, v in added.items() if LIBC_OBJECT.match(k[1]) and v > 0}
        print("\n%s: the functions adding most to a request (exclusive Ir/req, mean of the "
              "runs)" % kind)
        for (function, obj), value in sorted({**shim, **libc}.items(),
                                             key=lambda item: -item[1])[:functions]:
            print("  %+9.1f  %-70s %s" % (value, short_name(function)[:70], obj))
        libc_net = sum(v for k, v in added.items() if LIBC_OBJECT.match(k[1]))
        print("  shim %+.1f, C library %+.1f (its functions that grew %+.1f), the rest "
              "(the server's own code, other libraries) %+.1f" % (
                  sum(shim.values()), libc_net, sum(libc.values()),
                  sum(added.values()) - sum(shim.values()) - libc_net))


def snapshot(shim_dir, top):
    """Every run takes the shim and the agent from one copy of the build: a rebuild while
    this runs would otherwise compare two builds, or replace a library under a server."""
    build = os.path.join(top, "build")
    os.makedirs(os.path.join(build, "shim"))
    for path in [build, os.path.join(build, "shim")]:
        os.chmod(path, 0o755)
    for library in glob.glob(os.path.join(shim_dir, "lib*_vo_hx.so")):
        shutil.copy2(library, os.path.join(build, "shim"))
    agent = shutil.which(os.environ["VOSTREL_BIN"])
    if not agent:
        raise RuntimeError("no agent program %s (VOSTREL_BIN)" % os.environ["VOSTREL_BIN"])
    shutil.copy2(agent, os.path.join(build, "vostrel"))
    os.environ["VOSTREL_SHIM_DIR"] = os.path.join(build, "shim")
    os.environ["VOSTREL_BIN"] = os.path.join(build, "vostrel")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", default="1000,3000",
                        help="N1,N2: the keep-alive requests of the short and the long run")
    parser.add_argument("--servers", default="prefork,event,nginx")
    parser.add_argument("--functions", type=int, default=0, metavar="K",
                        help="the K functions adding most to a request, per server")
    parser.add_argument("--shim-dir", default=os.environ.get("VOSTREL_SHIM_DIR") or
                        os.path.join(REPO, "build", "shim"))
    parser.add_argument("--repeats", type=int, default=3,
                        help="runs of every server at every count (their median is shown)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="servers run at once (each its own processes and ports)")
    parser.add_argument("--phases", action="store_true",
                        help="the instructions added a request by phase (see phases.py)")
    parser.add_argument("--head", choices=sorted(HEADS), default="browser",
                        help="the request head: as a browser sends it (about 640 bytes), or "
                             "the request line and Host alone")
    parser.add_argument("--cache-sim", action="store_true",
                        help="also the first-level instruction cache misses a request adds "
                             "(callgrind's cache model; slower)")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep the callgrind files below DIR (new) to read them after")
    args = parser.parse_args()
    global CACHE_SIM, HEAD  # noqa: PLW0603 -- read by every run
    CACHE_SIM = args.cache_sim
    HEAD = HEADS[args.head]
    requests = [int(n) for n in args.requests.split(",")]
    if len(requests) != 2 or not 0 < requests[0] < requests[1]:
        parser.error("--requests wants N1,N2 with 0 < N1 < N2")
    if args.repeats < 1:
        parser.error("--repeats wants 1 or more")
    kinds = args.servers.split(",")
    for kind in kinds:
        if kind not in TOGGLE:
            parser.error("no server kind %r (%s)" % (kind, ",".join(TOGGLE)))
    if not shutil.which("valgrind"):
        print("instructions: valgrind is missing (apt-get install valgrind)")
        return 1
    for library in ("libapache2_vo_hx.so", "libnes_vo_hx.so"):
        if not os.path.exists(os.path.join(args.shim_dir, library)):
            print("instructions: no %s in %s (build it, or give --shim-dir)" % (library,
                                                                                args.shim_dir))
            return 1
    # A stop by a signal still runs every clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.keep:
        os.makedirs(args.keep)
        top = args.keep
    else:
        top = tempfile.mkdtemp(prefix="vostrel-callgrind-")
    os.chmod(top, 0o755)  # www-data reaches the run directories below
    try:
        snapshot(args.shim_dir, top)
        print("instructions: callgrind, %d and %d keep-alive requests on one connection, one "
              "serving process; the shim of %s; a %d-byte request head (%s)" % (
                  requests[0], requests[1], args.shim_dir, head_bytes(HEAD), args.head),
              flush=True)
        runs = [(kind, meter, n, r) for r in range(args.repeats) for kind in kinds
                for meter in METERS for n in requests]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = {run: pool.submit(serve, *run[:3],
                                        os.path.join(top, "%s-%s-%d-%d" % run))
                       for run in runs}
            try:
                concurrent.futures.wait(futures.values(),
                                        return_when=concurrent.futures.FIRST_EXCEPTION)
            finally:
                # After a failure or a stop no server starts; those running end (and close
                # their servers) before the first failure is raised.
                for future in futures.values():
                    future.cancel()
                concurrent.futures.wait(futures.values())
            failures = [future.exception() for future in futures.values()
                        if not future.cancelled() and future.exception()]
            if failures:
                raise failures[0]
            done = {run: future.result() for run, future in futures.items()}
        results = []
        for kind in kinds:
            profiles = {meter: [[done[(kind, meter, n, r)] for n in requests]
                                for r in range(args.repeats)] for meter in METERS}
            check(kind, profiles)
            results.append((kind, profiles))
        show(results, args.functions, requests, args.repeats)
        if args.phases:
            phases.show([(kind,) + phases.per_request(profiles, SHIM_OBJECT, LIBC_OBJECT)
                         for kind, profiles in results], unplaced_rows=5)
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
