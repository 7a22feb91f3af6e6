"""smoke.py -- runs the benchmark's quick mode and checks that its table is whole: a baseline
line and a ratio line for every variant of every server kind, and the agent's count of our
requests above zero. The figures themselves are not judged (a shared machine's noise).
"""

import os
import re
import subprocess
import sys

KINDS = {"prefork": ["baseline2", "vostrel", "ExtendedStatus+scrape", "log+tail"],
         "event": ["baseline2", "vostrel", "ExtendedStatus+scrape", "log+tail"],
         "nginx": ["baseline2", "vostrel", "stub_status+scrape", "log+tail"]}
RATIO = r"\d+\.\d{3} \(\d+\.\d{3}-\d+\.\d{3}\) (?:ok|!!)"
ROW = re.compile(r"^(\S+) +(\S+) +%s +%s +\d+\.\d{3} +\d+\.\d{2} [+-]\d+\.\d{2} MiB"
                 % (RATIO, RATIO), re.M)
BASELINE = re.compile(r"^(\S+) +baseline +\d+ req/s +\d+\.\d+ us/request +\d+\.\d+ms", re.M)
COUNTED = re.compile(r"^ +vostrel CPU/request .*the agent counted (\d+) of \d+ requests", re.M)


def problems(output):
    found = {(m.group(1), m.group(2)) for m in ROW.finditer(output)}
    missing = ["%s %s" % (kind, label) for kind, labels in KINDS.items() for label in labels
               if (kind, label) not in found]
    baselines = {m.group(1) for m in BASELINE.finditer(output)}
    missing += ["%s baseline" % kind for kind in KINDS if kind not in baselines]
    counted = [int(n) for n in COUNTED.findall(output)]
    if len(counted) != len(KINDS) or not all(counted):
        missing.append("a count of our requests above zero for every kind (got %s)" % counted)
    return missing


def main():
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
    result = subprocess.run([sys.executable, run, "--quick"] + sys.argv[1:],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(result.stdout)
    missing = problems(result.stdout)
    if result.returncode != 0 or missing:
        print("server-overhead smoke: exit status %d; missing: %s" % (result.returncode,
                                                                    "; ".join(missing) or "-"))
        return 1
    print("server-overhead smoke: every variant of every server has its ratios")
    return 0


if __name__ == "__main__":
    sys.exit(main())
