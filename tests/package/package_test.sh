#!/bin/sh
# package_test.sh -- builds the Debian package of a build tree with CPack and
# installs it into a clean Debian 12 chroot made by mmdebstrap from the
# host's own Debian mirror, where in_chroot.sh installs, checks and purges it.
# Skips (status 77) with the reason when not root or a tool is missing.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root: it makes a chroot and runs dpkg in it"
for tool in mmdebstrap cpack dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (apt-get install mmdebstrap)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/vostrel_*_*.deb)
symbols=$(ls "$work"/out/vostrel-dbgsym_*_*.ddeb)

# The host's Debian 12 entries (deb822 stanzas or one-line entries naming a
# bookworm suite), so that the chroot comes from the mirror apt uses here.
sources=$work/host.sources
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Suites:([ \t]+[^\n]*)?[ \t]bookworm(-updates|-security)?([ \t\n]|$)/' "$file"
done >"$sources"
list=$work/host.list
cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  grep -E '^deb[ \t]+([^ \t]+[ \t]+)+bookworm(-updates|-security)?[ \t]' >"$list" || true
mirrors=""
[ -s "$sources" ] && mirrors="$sources"
[ -s "$list" ] && mirrors="$mirrors $list"
[ -n "$mirrors" ] || mirrors=http://deb.debian.org/debian

# The chroot shares the host's network: the agent tried there listens on a
# loopback port that is free here.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start=$(date +%s)
# shellcheck disable=SC2086 # one argument per mirror file
mmdebstrap --quiet --variant=apt --mode=root \
  --customize-hook="copy-in '$deb' '$symbols' '$here/in_chroot.sh' /tmp" \
  --customize-hook="chroot \"\$1\" sh /tmp/in_chroot.sh /tmp/$(basename "$deb") /tmp/$(basename "$symbols") $port" \
  bookworm "$work/root" $mirrors
echo "package installed, checked and purged in a fresh chroot in $(($(date +%s) - start)) s"
