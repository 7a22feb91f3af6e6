"""server-overhead -- what the shim costs a real server: wrk against Apache prefork,
Apache event and nginx serving a small file over keep-alive, without (A) and with (B)
the shim, interleaved A B A B in one run, with three sites and five categories
published. Prints per server the throughput ratio B/A, the p99 latency ratio B/A (medians of
the rounds) and the resident memory the shim adds per worker process.

Usage: run.py [--seconds N] [--rounds N] [--servers prefork,event,nginx]
(VOSTREL_BIN names the agent program.) Targets: throughput >= 0.98, p99 <= 1.05,
<= 2 MiB per worker.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "e2e"))

import harness  # noqa: E402
from client import Connection  # noqa: E402

CONFIG = {
    "flush_interval": 5,
    "sites": [
        {"name": "www.one.test", "aliases": ["one.test"],
         "categories": [{"name": "pages", "patterns": ["*.html"]},
                        {"name": "images", "patterns": ["/img/*", "*.gif", "*.png"]}]},
        {"name": "www.two.test", "aliases": ["two.test:8080"],
         "categories": [{"name": "docs", "patterns": ["/docs/*"]},
                        {"name": "checkout", "patterns": ["/shop/*/cart*"]}]},
        {"name": "www.three.test",
         "categories": [{"name": "everything", "patterns": ["*"]}]},
    ],
}

ROWS = {"prefork": ("apache_prefork", dict(servers=8)),
        "event": ("apache_event", dict(servers=2, threads=16)),
        "nginx": ("iplanet6", dict(workers=2))}


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pids):
    """User and system time of the processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def wrk(port, seconds, connections, threads, cpus=None):
    pin = ["taskset", "-c", cpus] if cpus else []
    out = subprocess.run(pin + ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
                          "--latency", "-H", "Host: www.one.test",
                          "http://127.0.0.1:%d/index.html" % port],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors", out)
    return rps, p99, out if errors else None


def one_round(name, shim, seconds, connections, threads, cpus):
    row, options = ROWS[name]
    setup = harness.Setup(row, config=CONFIG, **options)
    if cpus:
        setup.server.cpus = cpus[0]
    try:
        setup.start(shim=shim)
        # Warm-up: every worker up and, with the shim, the configuration taken.
        warm = Connection(setup.server.http_port)
        for _ in range(50):
            warm.request("/index.html", host="www.one.test")
        warm.close()
        client = cpus[1] if cpus else None
        wrk(setup.server.http_port, 1, connections, threads, client)
        processes = setup.server.process_tree()
        cpu_before = cpu_seconds(processes)
        rps, p99, trouble = wrk(setup.server.http_port, seconds, connections, threads, client)
        cpu = (cpu_seconds(processes) - cpu_before) / (rps * seconds)
        if trouble:
            print("  (wrk reported errors)\n" + trouble)
        workers = setup.server.worker_pids()
        rss = [r for r in (rss_kib(p) for p in workers) if r]
        return rps, p99, statistics.mean(rss) if rss else 0.0, cpu
    finally:
        setup.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3, help="A B pairs per server")
    parser.add_argument("--servers", default="prefork,event,nginx")
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--no-pin", action="store_true",
                        help="do not pin the server and wrk to separate CPUs")
    args = parser.parse_args()
    # Server and client on CPUs of their own: less of the machine's other work and no
    # migrations between them in the figures.
    cpus = None
    if not args.no_pin and (os.cpu_count() or 1) >= 10:
        cpus = ("2-9", "0-1")
    print("server-overhead: nproc=%d, wrk -t%d -c%d -d%ds per run, %d A/B pairs, %s" %
          (os.cpu_count(), args.threads, args.connections, args.seconds, args.rounds,
           "server on CPUs %s, wrk on %s" % cpus if cpus else "not pinned"))
    results = {}
    for name in args.servers.split(","):
        runs = {False: [], True: []}
        for r in range(args.rounds):
            for shim in (False, True):
                rps, p99, rss, cpu = one_round(name, shim, args.seconds, args.connections,
                                               args.threads, cpus)
                runs[shim].append((rps, p99, rss, cpu))
                print("  %-8s round %d %-5s %9.0f req/s  p99 %7.3f ms  RSS/worker %6.0f KiB"
                      "  CPU/request %6.2f us" % (name, r + 1, "shim" if shim else "bare", rps,
                                                 p99 * 1e3, rss, cpu * 1e6))
        # Medians: a shared machine's other work hits single runs, not whole sides.
        a, b = runs[False], runs[True]
        ratio = statistics.median(x[0] for x in b) / statistics.median(x[0] for x in a)
        p99 = statistics.median(x[1] for x in b) / statistics.median(x[1] for x in a)
        rss = (statistics.median(x[2] for x in b) - statistics.median(x[2] for x in a)) / 1024
        cpu = statistics.median(x[3] for x in b) / statistics.median(x[3] for x in a)
        results[name] = (ratio, p99, rss, cpu)
    print("\n%-8s %12s %10s %18s %14s" % ("server", "throughput", "p99", "RSS added/worker",
                                         "CPU/request"))
    for name, (ratio, p99, rss, cpu) in results.items():
        print("%-8s %8.3f %s %8.3f %s %12.2f MiB %s %10.3f" % (
            name, ratio, "ok" if ratio >= 0.98 else "!!", p99, "ok" if p99 <= 1.05 else "!!",
            rss, "ok" if rss <= 2 else "!!", cpu))
    print("targets: throughput ratio >= 0.98, p99 ratio <= 1.05, <= 2 MiB per worker "
          "(CPU/request: server CPU time per request, with/without; for information)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
