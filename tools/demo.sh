#!/bin/sh
# demo.sh -- `make demo`: installs what is missing, builds, and runs the live
# demonstration (agent + Debian's Apache, event MPM, under the shim on loopback), which ends
# by serving its dashboard until Ctrl-C (or demo.py's --seconds bound: make demo DEMO_ARGS="--seconds 60").
# Usage: tools/demo.sh [BUILD]. Leaves no process, IPC object or directory behind.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ $# -gt 0 ] && shift

tools/deps.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: the servers start as root and hand their workers to www-data; run as root" >&2
  exit 1
fi
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"

vostrel_bin=$(find "$BUILD" -type f -name vostrel -perm -u+x | head -n 1)
if [ -z "$vostrel_bin" ]; then
  echo "demo.sh: no vostrel program under $BUILD" >&2
  exit 1
fi

# The demonstration runs in its own process group; whatever way this script
# ends, the group is stopped (demo.py removes its own directories and IPC).
demo_pid=""
finish() {
  status=$?
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

VOSTREL_BIN=$(readlink -f "$vostrel_bin") PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 tools/e2e/demo.py "$@" &
demo_pid=$!
wait "$demo_pid"
