"""measure.py -- one load run and what it cost: wrk's throughput and p99, the server's
CPU time (summed over every thread of its processes), and its workers' resident memory.
"""

import os
import re
import subprocess
import time

LATENCY_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0}


def cpu_ns(pids):
    """Time on CPU of every thread of `pids`, in nanoseconds. schedstat counts in ns; the
    tick counts of /proc/PID/stat are too coarse to resolve 1 % of a few seconds."""
    total = 0
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


class Run:
    """One wrk run against one server."""

    def __init__(self, rps, p99, cpu_ns, wall, requests, trouble):
        self.rps = rps
        self.p99 = p99
        self.requests = requests
        self.cpu_per_request = cpu_ns / requests if requests else float("inf")  # ns
        self.busy = cpu_ns / (wall * 1e9)  # the server's share of its CPU: ~1 when saturated
        self.trouble = trouble


def _command(port, seconds, connections, threads, host, path):
    return ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
            "-H", "Host: %s" % host, "http://127.0.0.1:%d%s" % (port, path)]


def _parse(out, used, wall):
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * LATENCY_UNITS[m.group(2)]
    trouble = re.search(r"Non-2xx or 3xx responses|Socket errors", out)
    return Run(rps, p99, used, wall, requests, out if trouble else None)


def wrk(port, seconds, connections, threads, host, path, pids):
    """Runs wrk for `seconds` and measures the server processes `pids` around it."""
    before = cpu_ns(pids)
    start = time.monotonic()
    out = subprocess.run(_command(port, seconds, connections, threads, host, path),
                         capture_output=True, text=True, check=True).stdout
    wall = time.monotonic() - start
    return _parse(out, cpu_ns(pids) - before, wall)


def wrk_together(targets, seconds, connections, threads, host, path):
    """Loads every server of `targets` ((port, pids) pairs) at once, one wrk each, for the
    same `seconds`, and measures each one's processes over that same window. Servers that
    share a CPU then see the same moments of a shared machine: a neighbour's burst slows them
    all alike, and the ratio of their CPU per request cancels it."""
    before = [cpu_ns(pids) for _, pids in targets]
    start = time.monotonic()
    loads = [subprocess.Popen(_command(port, seconds, connections, threads, host, path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for port, _ in targets]
    outs = []
    for load in loads:
        out, err = load.communicate()
        if load.returncode != 0:
            raise subprocess.CalledProcessError(load.returncode, load.args, out, err)
        outs.append(out)
    wall = time.monotonic() - start
    used = [cpu_ns(pids) - b for (_, pids), b in zip(targets, before)]
    return [_parse(out, u, wall) for out, u in zip(outs, used)]
