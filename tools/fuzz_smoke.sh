#!/bin/sh
# fuzz_smoke.sh BUILD SECONDS -- runs every fuzz target for a bounded time.
set -eu
BUILD=$1
SECONDS_EACH=${2:-30}
cd "$(dirname "$0")/.."
for target in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${SECONDS_EACH}s"
  "$target" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$work"
  rm -rf "$work"
done
