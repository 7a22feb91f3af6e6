#!/bin/sh
# run.sh -- runs the project's benchmarks from a build: the Google Benchmark
# programs under BUILD/bench, then the server overhead benchmark and the instructions a
# request of a real server costs under callgrind.
# Usage: bench/run.sh BUILD [server-overhead options...]
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ $# -gt 0 ] && shift

for program in $(find "$BUILD/bench" -type f -perm -u+x -name '*bench*' 2>/dev/null | sort); do
  echo "== $program"
  "$program"
done

vostrel_bin=$(find "$BUILD" -type f -name vostrel -perm -u+x | head -n 1)
if [ -z "$vostrel_bin" ]; then
  echo "run.sh: no vostrel program under $BUILD; server overhead skipped" >&2
  exit 1
fi
echo "== server overhead"
VOSTREL_BIN=$(readlink -f "$vostrel_bin") PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 bench/server-overhead/run.py "$@"
echo "== instructions a request"
VOSTREL_BIN=$(readlink -f "$vostrel_bin") VOSTREL_SHIM_DIR=$(readlink -f "$BUILD/shim") \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 bench/server-overhead/instructions.py --functions 10 \
  --servers prefork,event,nginx,nginx-h2 --phases
echo "== instructions a request adds, HTTP/1 and HTTP/2"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 bench/shim/request_instructions.py \
  "$BUILD/bench/shim/bench_hooks"
