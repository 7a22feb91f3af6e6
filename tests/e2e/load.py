"""load.py -- ApacheBench runs with exact counts, for the load and fault tests."""

import re
import subprocess


class AbResult:
    def __init__(self, output):
        self.output = output

        def number(label):
            m = re.search(r"^%s:\s+(\d+)" % re.escape(label), output, re.M)
            return int(m.group(1)) if m else 0

        self.complete = number("Complete requests")
        # ab also counts as failed a response whose length differs from the first one's,
        # which it reports when a server ends a kept-alive connection; those responses
        # arrived whole (they are in "Complete requests"). Lost or broken exchanges are
        # the connect, receive and exception failures.
        breakdown = re.search(r"\(Connect: (\d+), Receive: (\d+), Length: (\d+), Exceptions: (\d+)\)",
                              output)
        self.failed = sum(int(breakdown.group(i)) for i in (1, 2, 4)) if breakdown else 0
        self.length_differs = int(breakdown.group(3)) if breakdown else 0
        self.non_2xx = number("Non-2xx responses")
        self.transferred = number("Total transferred")
        m = re.search(r"^\s*100%\s+(\d+)", output, re.M)
        self.longest_ms = int(m.group(1)) if m else None


def ab(port, requests=20000, concurrency=50, host="www.alpha.test", path="/index.html",
       keepalive=True, timeout=60, extra=()):
    command = ["ab", "-q", "-n", str(requests), "-c", str(concurrency), "-s", "30",
               "-H", "Host: %s" % host]
    if keepalive:
        command.append("-k")
    command += list(extra)
    command.append("http://127.0.0.1:%d%s" % (port, path))
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return AbResult(result.stdout + result.stderr)


def dummy_requests(access_log):
    """Requests Apache's parent sends itself to wake its children (graceful restart):
    real requests on the server's port, which the measurement counts too."""
    try:
        with open(access_log) as f:
            return sum(1 for line in f if '"OPTIONS * HTTP/1.0"' in line)
    except OSError:
        return 0


def logged_requests(access_log, skip=0):
    """{pid: requests} of the access log's lines after the first `skip`; the second
    word of each line is the serving process's pid (see the server templates)."""
    counts = {}
    try:
        with open(access_log) as f:
            for number, line in enumerate(f):
                if number >= skip:
                    pid = int(line.split()[1])
                    counts[pid] = counts.get(pid, 0) + 1
    except OSError:
        pass
    return counts
