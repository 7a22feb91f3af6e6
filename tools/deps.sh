#!/bin/sh
# deps.sh -- installs the Debian packages the build, the tests and the
# demonstration need, when they are missing. As root it installs them; as any
# other user it prints the one apt-get line to run and fails.
set -eu

PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy \
libgtest-dev libgmock-dev libbenchmark-dev \
libyaml-cpp-dev libcli11-dev libcpp-httplib-dev nlohmann-json3-dev \
apache2 nginx lighttpd apache2-utils prometheus ssl-cert openssl curl procps psmisc \
strace valgrind wrk chromium python3 dpkg-dev file nghttp2-client mmdebstrap \
libnghttp2-dev"
[ -n "${VOSTREL_EXTRA_PACKAGES:-}" ] && PACKAGES="$PACKAGES $VOSTREL_EXTRA_PACKAGES"

missing=""
for package in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# Servers are installed, never started here: the tests start their own.
apt-get install -y -q --no-install-recommends $missing
