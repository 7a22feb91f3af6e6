"""server-overhead -- what metering costs a real server, ours beside what a user would run
instead. Per server kind (Apache prefork, Apache event, nginx) five servers run pinned to
one CPU: the baseline (no meter, access log off), a second identical baseline, ours (the
shim, three sites and five categories published, the agent consuming), the status page
scraped every second (Apache ExtendedStatus, nginx stub_status) and an access log tailed
with tail -F. In each round every variant is loaded together with the baseline, a pair at a
time: one wrk each, on other CPUs, saturates both over keep-alive, and each server's CPU time
per request is read over that same window. Sharing the CPU at the same moments, the two
share a shared machine's drift too (a neighbour's burst, a slower host): it cancels in their
ratio, where one server at a time would carry it into the ratio. A pair, not all five at
once: each server's caches are also the other's to evict, and more servers would inflate
what cache misses cost. The table shows the median over the rounds with its range; the
second baseline's ratio is what the method resolves.

Usage: run.py [--quick] [--seconds N] [--rounds N] [--servers prefork,event,nginx]
              [--connections N] [--threads N] [--server-cpu N] [--client-cpus LIST]
              [--no-pin] [--one-at-a-time] [--seed N]
(VOSTREL_BIN names the agent program.) Targets: CPU per request <= 1.02 of the baseline,
no worse than an alternative, <= 2 MiB RSS added per worker.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "e2e"))

import measure  # noqa: E402
import table  # noqa: E402
from variants import HOST, METERS, PATH, Variant  # noqa: E402
from client import Connection  # noqa: E402


WARM_REQUESTS = 50


def pick_cpus(args):
    """The server's CPU and wrk's: the highest allowed CPU for the server, the ones below
    for wrk and for everything else of ours (agent, readers, this script)."""
    allowed = sorted(os.sched_getaffinity(0))
    if args.no_pin:
        return None, None
    if args.server_cpu is not None:
        server = args.server_cpu
        clients = (parse_list(args.client_cpus) if args.client_cpus else
                   [c for c in allowed if c != server][-4:])
    elif len(allowed) >= 3:
        server, clients = allowed[-1], allowed[-5:-1]
    else:
        return None, None
    return server, clients


def parse_list(text):
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def warm(variant, seconds, args):
    """Every worker started, caches filled, and with the shim the configuration taken.
    Answers the requests sent."""
    connection = Connection(variant.server.http_port)
    for _ in range(WARM_REQUESTS):
        connection.request(PATH, host=HOST)
    connection.close()
    if not seconds:
        return WARM_REQUESTS
    return WARM_REQUESTS + measure.wrk(variant.server.http_port, seconds, args.connections,
                                       args.threads, HOST, PATH, []).requests


def run_kind(kind, args, cpu, rng, results):
    variants = []
    try:
        for meter, *_ in METERS:
            variants.append(Variant(kind, meter, args.connections,
                                    str(cpu) if cpu is not None else None))
            variants[-1].start()
        sent = {v.label: warm(v, args.warmup, args) for v in variants}
        pids = {v.label: v.server.process_tree() for v in variants}
        runs = {v.label: [] for v in variants}
        paired = {v.label: [] for v in variants}  # the baseline's run beside each of a variant's
        baseline, others = variants[0], variants[1:]

        def record(variant, run, base):
            variant.after_run()
            runs[variant.label].append(run)
            paired[variant.label].append(base)
            sent[variant.label] += run.requests
            if run.trouble:
                print("  (wrk reported errors against %s %s)\n%s" % (kind, variant.label,
                                                                    run.trouble))

        for r in range(args.rounds):
            order = list(others)
            rng.shuffle(order)
            if args.one_at_a_time:
                base = measure.wrk(baseline.server.http_port, args.seconds, args.connections,
                                   args.threads, HOST, PATH, pids[baseline.label])
                record(baseline, base, base)
                for variant in order:
                    record(variant, measure.wrk(variant.server.http_port, args.seconds,
                                                args.connections, args.threads, HOST, PATH,
                                                pids[variant.label]), base)
            else:
                for variant in order:
                    base, run = measure.wrk_together(
                        [(v.server.http_port, pids[v.label]) for v in (baseline, variant)],
                        args.seconds, args.connections, args.threads, HOST, PATH)
                    record(baseline, base, base)
                    record(variant, run, base)
            print("  %-8s round %d: %s" % (kind, r + 1, "  ".join(
                "%s %.1fus %.3f" % (v.label, runs[v.label][-1].cpu_per_request / 1e3,
                                    runs[v.label][-1].cpu_per_request /
                                    paired[v.label][-1].cpu_per_request)
                for v in others)), flush=True)
        rss = {}
        for variant in variants:
            sizes = [s for s in (measure.rss_kib(p) for p in variant.server.worker_pids()) if s]
            rss[variant.label] = statistics.mean(sizes) if sizes else None
        notes = []
        for variant in variants:
            if variant.shim:
                # A smoke run does not wait for the agent's last consumption.
                want = 1 if args.quick else sent[variant.label]
                notes.append("the agent counted %d of %d requests" % (
                    variant.requests_counted(want), sent[variant.label]))
            if variant.status:
                notes.append("%d scrapes, %d failed%s" % (
                    variant.scrapes, len(variant.scrape_errors),
                    (": " + variant.scrape_errors[0]) if variant.scrape_errors else ""))
            if variant.log:
                notes.append("%.0f MiB logged" % (variant.logged / 2**20))
        results.append(table.summarize(kind, [v.label for v in variants], runs, paired, rss,
                                       notes))
    finally:
        # Every variant is closed, also when one of them fails to; the first failure is
        # raised after.
        failure = None
        for variant in variants:
            try:
                leftovers = variant.close()
            except Exception as error:  # noqa: BLE001
                failure = failure or error
                continue
            if leftovers:
                print("== removed System V objects the server left: %s" % leftovers)
        if failure:
            raise failure


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: 2 rounds of 1 s, no warm-up load")
    parser.add_argument("--seconds", type=int, default=5, help="length of one wrk run")
    parser.add_argument("--rounds", type=int, default=7, help="runs of every variant")
    parser.add_argument("--warmup", type=int, default=2, help="seconds of load before round 1")
    parser.add_argument("--servers", default="prefork,event,nginx")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--threads", type=int, default=3, help="wrk threads")
    parser.add_argument("--server-cpu", type=int)
    parser.add_argument("--client-cpus", help="CPU list for wrk and the rest, e.g. 10-13")
    parser.add_argument("--no-pin", action="store_true", help="leave the scheduler be")
    parser.add_argument("--one-at-a-time", action="store_true",
                        help="load one server at a time (the shared machine's drift between "
                             "runs then lands in the ratios)")
    parser.add_argument("--seed", type=int, default=1, help="of the shuffled orders")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        print("server-overhead: wrk is missing (apt-get install wrk, or tools/deps.sh)")
        return 1
    if args.quick:
        args.seconds, args.rounds, args.warmup = 1, 2, 0
    # A stop by a signal still runs every clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    server_cpu, client_cpus = pick_cpus(args)
    if server_cpu is not None:
        os.sched_setaffinity(0, client_cpus)  # inherited by wrk, the agent and the readers
    print("server-overhead: nproc=%d, wrk -t%d -c%d, %d rounds of %d s, %s" % (
        os.cpu_count(), args.threads, args.connections, args.rounds, args.seconds,
        "server on CPU %d, wrk and readers on %s" % (server_cpu, ",".join(map(str, client_cpus)))
        if server_cpu is not None else "not pinned"), flush=True)
    results = []
    rng = random.Random(args.seed)
    for kind in args.servers.split(","):
        run_kind(kind, args, server_cpu, rng, results)
    table.show(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
