"""table.py -- the benchmark's figures: per server kind and variant the ratios to the
baseline of the same round (median over the rounds, with their range), the server's busy
share of its CPU, and the resident memory added per worker; our targets marked.
"""

import statistics

TARGET_CPU, TARGET_RSS_MIB = 1.02, 2.0
CONTROL = "baseline2"  # identical to the baseline: what its ratio spreads is the resolution


class Row:
    def __init__(self, label, throughput, cpu, p99, busy, rss_added):
        self.label = label
        self.throughput = throughput  # (median, low, high) of the per-round ratios
        self.cpu = cpu
        self.p99 = p99
        self.busy = busy
        self.rss_added = rss_added  # MiB, or None


def _spread(values):
    return statistics.median(values), min(values), max(values)


def summarize(kind, labels, runs, paired, rss, notes):
    """`paired[label]` holds the baseline's run measured beside each of `runs[label]`."""
    base = runs["baseline"]
    rows = []
    for label in labels[1:]:
        pairs = list(zip(runs[label], paired[label]))
        mine = runs[label]
        rows.append(Row(label,
                        _spread([m.rps / b.rps for m, b in pairs]),
                        _spread([m.cpu_per_request / b.cpu_per_request for m, b in pairs]),
                        statistics.median(m.p99 / b.p99 for m, b in pairs),
                        statistics.median(m.busy for m in mine),
                        (rss[label] - rss["baseline"]) / 1024
                        if rss[label] and rss["baseline"] else None))
    baseline = dict(rps=statistics.median(r.rps for r in base),
                    cpu=statistics.median(r.cpu_per_request for r in base),
                    p99=statistics.median(r.p99 for r in base),
                    busy=statistics.median(r.busy for r in base),
                    rss=rss["baseline"])
    return kind, baseline, rows, notes


def _ratio(spread, good):
    return "%6.3f (%5.3f-%5.3f) %s" % (spread + ("ok" if good else "!!",))


def show(results):
    print("\n%-8s %-22s %-24s %-24s %6s %5s %s" % ("server", "variant", "throughput ratio",
                                                 "CPU/request ratio", "p99", "busy",
                                                 "RSS added/worker"))
    for kind, base, rows, notes in results:
        rss = "%.1f MiB a worker" % (base["rss"] / 1024) if base["rss"] else "-"
        print("%-8s %-22s %-24s %-24s %6s %5.2f %s" % (
            kind, "baseline", "%.0f req/s" % base["rps"], "%.2f us/request" % (base["cpu"] / 1e3),
            "%.2fms" % (base["p99"] * 1e3), base["busy"], rss))
        for row in rows:
            ours = row.label == "vostrel"
            rss = "-"
            if row.rss_added is not None:
                good = row.rss_added <= TARGET_RSS_MIB
                rss = "%+.2f MiB%s" % (row.rss_added, (" ok" if good else " !!") if ours else "")
            print("%-8s %-22s %-24s %-24s %6.3f %5.2f %s" % (
                kind, row.label,
                _ratio(row.throughput, True),
                _ratio(row.cpu, not ours or row.cpu[0] <= TARGET_CPU),
                row.p99, row.busy, rss))
        ours = next(r for r in rows if r.label == "vostrel")
        control = next((r for r in rows if r.label == CONTROL), None)
        cheapest = min((r for r in rows if r.label not in ("vostrel", CONTROL)),
                       key=lambda r: r.cpu[0])
        print("%-8s vostrel CPU/request %.3f against the cheapest alternative's %.3f (%s)%s%s" % (
            "", ours.cpu[0], cheapest.cpu[0], cheapest.label,
            "; resolution: the second baseline reads %.3f (%.3f-%.3f)" % control.cpu
            if control else "", "; " + "; ".join(notes) if notes else ""))
    print("ratios: the variant against the baseline (no meter, access log off) loaded beside it,"
          " median (range) over the rounds;\nbusy: the server's share of its CPU (saturated: a half"
          " in pairs, 1 alone); targets for vostrel: CPU/request <= %.2f, <= %.0f MiB a worker"
          % (TARGET_CPU, TARGET_RSS_MIB))
