"""request_instructions.py -- the instructions the hooks add to one keep-alive request, HTTP/1
and HTTP/2 side by side, counted under valgrind's callgrind.

bench_hooks --requests PROTOCOL MODE N makes N requests on one measured connection through
the hooks (hooked) or straight to the same stand-in real calls (direct); only the function that
loops over them is counted (--toggle-collect), once with N1 and once with N2 requests, so that
(Ir(N2) - Ir(N1)) / (N2 - N1) is one request's, the connection's opening cancelled. HTTP/1 is
the typical GET of bench_hooks with its 120-byte answer, "browser" the same with the head a
browser sends (about 640 bytes: Host first, long Accept, Referer and Cookie lines); HTTP/2 the
typical request as a browser sends it on an h2c connection (its fields indexed in the dynamic
table after the first stream) and the same answer as HEADERS and DATA frames. The hooked count less the direct one is what
metering adds. User-space instructions, repeatable to the instruction; judges nothing.

Usage: request_instructions.py BENCH_HOOKS [--requests N1,N2]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

FUNCTIONS = {"http1": "*runHttp1Requests*", "browser": "*runHttp1Requests*",
             "http2": "*runHttp2Requests*"}


def instructions(program, protocol, mode, requests):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             "--toggle-collect=" + FUNCTIONS[protocol], program, "--requests", protocol, mode,
             str(requests)], capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            sys.exit("%s %s %d failed:\n%s%s" % (protocol, mode, requests, result.stdout,
                                                  result.stderr[-2000:]))
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    return int(m.group(1))
    sys.exit("no instruction total in callgrind's output")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--requests", default="2000,6000")
    args = parser.parse_args()
    n1, n2 = (int(n) for n in args.requests.split(","))
    print("instructions a keep-alive request costs (callgrind, %d and %d requests):" % (n1, n2))
    print("  %-8s %12s %12s %12s" % ("", "direct", "hooked", "added"))
    names = {"http1": "HTTP/1", "browser": "browser", "http2": "HTTP/2"}
    for protocol in ("http1", "browser", "http2"):
        per = {}
        for mode in ("direct", "hooked"):
            low = instructions(args.program, protocol, mode, n1)
            high = instructions(args.program, protocol, mode, n2)
            per[mode] = (high - low) / (n2 - n1)
        print("  %-8s %12.1f %12.1f %12.1f" % (names[protocol],
                                              per["direct"], per["hooked"],
                                              per["hooked"] - per["direct"]))


if __name__ == "__main__":
    main()
