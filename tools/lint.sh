#!/bin/sh
# lint.sh -- clang-format (as a check) and clang-tidy over the project's sources.
set -eu
BUILD=${1:-build}
cd "$(dirname "$0")/.."
FILES=$(git ls-files '*.cc' '*.h' | grep -v '^third_party/' || true)
clang-format --dry-run -Werror $FILES
SOURCES=$(git ls-files 'common/*.cc' 'shim/*.cc' 'module/*.cc' 'agent/*.cc' 'tools/*.cc')
# The compile database is GCC's: its GCC-only options (the tests' -Wno-restrict,
# the shim's -ffat-lto-objects) are no finding.
printf '%s\n' $SOURCES | xargs -P "$(nproc)" -n 4 clang-tidy -p "$BUILD" --quiet \
  --extra-arg=-Wno-unknown-warning-option \
  --extra-arg=-Wno-ignored-optimization-argument 2>/dev/null
