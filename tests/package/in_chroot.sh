#!/bin/sh
# in_chroot.sh -- runs inside a fresh Debian 12 chroot: installs the package
# (first without systemd, then again with it: the two ways postinst
# creates the user and the directories), checks files, user, group, modes,
# the conffile, the unit and the debug symbols, and purges it.
# Usage: in_chroot.sh PACKAGE.deb DBGSYM.ddeb PORT (a free loopback port)
set -eu
deb=$1
symbols=$2
port=$3
export DEBIAN_FRONTEND=noninteractive
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect() { # expect WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
apt_quiet() {
  apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
}

check_installed() { # check_installed HOW
  how=$1
  expect "$how: vostrel user" "vostrel:/var/lib/vostrel:/usr/sbin/nologin" \
    "$(getent passwd vostrel | cut -d: -f1,6,7)"
  uid=$(id -u vostrel)
  [ "$uid" -lt 1000 ] || fail "$how: vostrel is not a system user (uid $uid)"
  expect "$how: vostrel's group" vostrel "$(id -gn vostrel)"
  for entry in "/var/lib/vostrel 755" "/var/lib/vostrel/logs 2771" \
    "/var/lib/vostrel/config 2770" "/var/lib/vostrel/data 2770"; do
    dir=${entry% *}
    expect "$how: $dir" "${entry#* } vostrel vostrel directory" \
      "$(stat -c '%a %U %G %F' "$dir" 2>&1)"
  done
  expect "$how: the conffile" "644 root root" "$(stat -c '%a %U %G' /etc/vostrel/vostrel.yaml)"
  dpkg-query -W -f='${Conffiles}\n' vostrel | grep -q '^ /etc/vostrel/vostrel.yaml ' ||
    fail "$how: /etc/vostrel/vostrel.yaml is not a conffile"
  for file in /usr/bin/vostrel /usr/lib/vostrel/libapache2_vo_hx.so \
    /usr/lib/vostrel/libapache_vo_hx.so /usr/lib/vostrel/libnes_vo_hx.so \
    /usr/lib/vostrel/mod_vo1.so /usr/share/man/man1/vostrel.1.gz \
    /usr/share/doc/vostrel/copyright /usr/share/doc/vostrel/changelog.gz; do
    [ -f "$file" ] || fail "$how: $file is missing"
  done
  version=$(dpkg-query -W -f='${Version}' vostrel)
  expect "$how: vostrel --version" "vostrel $version" "$(vostrel --version)"
  vostrel check /etc/vostrel/vostrel.yaml >/dev/null || fail "$how: the conffile fails its check"
  # The packaged agent directory reaches the servers `vostrel run` starts.
  mkdir -p /tmp/root
  # /usr/bin/env is no server: `vostrel run` execs it in place, unchecked (--wait 0).
  env -u VOSTREL_AGENT_DIR vostrel run --wait 0 --family apache2 --root /tmp/root --mpm prefork \
    -- /usr/bin/env >/tmp/run.out 2>&1 || { cat /tmp/run.out; fail "$how: vostrel run"; }
  grep -qx 'VOSTREL_AGENT_DIR=/var/lib/vostrel' /tmp/run.out ||
    fail "$how: vostrel run gives $(grep VOSTREL_AGENT_DIR /tmp/run.out)"
  # No agent runs here: show says where it asked, and fails.
  if env -u VOSTREL_API vostrel show >/tmp/show.out 2>&1; then fail "$how: show succeeded"; fi
  grep -q 'no agent answers at 127.0.0.1:9787 (listen in /etc/vostrel/vostrel.yaml)' \
    /tmp/show.out || fail "$how: show printed: $(cat /tmp/show.out)"
  # The agent as its own user works in the directory the package made, and
  # the commands find it through VOSTREL_API.
  setpriv --reuid=vostrel --regid=vostrel --clear-groups \
    vostrel agent --config /etc/vostrel/vostrel.yaml --listen "127.0.0.1:$port" \
    >/tmp/agent.log 2>&1 &
  agent=$!
  tries=0
  until VOSTREL_API="127.0.0.1:$port" vostrel servers >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$agent" 2>/dev/null; then
      fail "$how: the agent never answered: $(cat /tmp/agent.log)"
      break
    fi
    sleep 0.1
  done
  kill "$agent" 2>/dev/null || true
  wait "$agent" || true
  grep -q "agent directory /var/lib/vostrel;" /tmp/agent.log ||
    fail "$how: the agent's log: $(cat /tmp/agent.log)"
  if grep -q "warning" /tmp/agent.log; then fail "$how: the agent warned: $(cat /tmp/agent.log)"; fi
}

check_purged() { # check_purged HOW
  how=$1
  dpkg-query -W -f='${Status}' vostrel 2>/dev/null | grep -q 'not-installed' ||
    [ -z "$(dpkg-query -W -f='${Status}' vostrel 2>/dev/null)" ] ||
    fail "$how: still known to dpkg: $(dpkg-query -W -f='${Status}' vostrel)"
  for path in /var/lib/vostrel /etc/vostrel /usr/bin/vostrel /usr/lib/vostrel \
    /etc/systemd/system/multi-user.target.wants/vostrel-agent.service; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$how: $path remains after the purge"; fi
  done
  # Debian leaves system users in place: files elsewhere may belong to them.
  getent passwd vostrel >/dev/null || fail "$how: the system user went with the purge"
}

# 1. Without systemd: adduser creates the user, install(1) the directories.
apt_quiet install "$deb"
if command -v systemd-sysusers >/dev/null; then fail "systemd came with the package"; fi
check_installed "adduser"
echo 'a servers log line' >/var/lib/vostrel/logs/web_log
apt_quiet purge vostrel
check_purged "adduser"
deluser --quiet --system vostrel >/dev/null 2>&1
if getent group vostrel >/dev/null; then delgroup --quiet --system vostrel >/dev/null; fi

# 2. With systemd: sysusers.d and tmpfiles.d, the unit enabled and verified
# (man-db, so that verify finds the manual page the unit names).
apt_quiet install systemd man-db
apt_quiet install "$deb"
check_installed "systemd"
# The debug symbols install beside the package (their build ids are checked
# on the build host), one file per binary; dpkg finds every file as shipped.
dpkg -i "$symbols" >/tmp/dpkg.log 2>&1 || fail "the dbgsym package: $(cat /tmp/dpkg.log)"
expect "debug symbol files" 5 "$(dpkg -L vostrel-dbgsym | grep -c '^/usr/lib/debug/.build-id/.*\.debug$')"
expect "dpkg --verify" "" "$(dpkg --verify vostrel vostrel-dbgsym 2>&1)"
[ -L /etc/systemd/system/multi-user.target.wants/vostrel-agent.service ] ||
  fail "systemd: the unit is not enabled"
systemd-analyze verify /usr/lib/systemd/system/vostrel-agent.service >/tmp/verify.log 2>&1 ||
  fail "systemd-analyze verify: $(cat /tmp/verify.log)"
# An administrator's change to the conffile survives a reinstall and a remove.
echo '# edited by the administrator' >>/etc/vostrel/vostrel.yaml
apt_quiet install --reinstall "$deb"
grep -q 'edited by the administrator' /etc/vostrel/vostrel.yaml ||
  fail "the reinstall replaced the edited conffile"
# enable: a server that is not installed is refused; nginx, installed, gets its
# drop-in, which a removal sets aside (it names a library the removal takes),
# a reinstall brings back and a purge deletes.
dropin=/etc/systemd/system/nginx.service.d/vostrel.conf
if vostrel enable apache2 >/tmp/enable.out 2>&1; then fail "enable apache2 (not installed) succeeded"; fi
grep -q 'apache2 is not installed' /tmp/enable.out || fail "enable apache2 printed: $(cat /tmp/enable.out)"
[ ! -e /etc/systemd/system/apache2.service.d ] || fail "enable apache2 wrote a drop-in"
apt_quiet install nginx-light
vostrel enable nginx >/tmp/enable.out 2>&1 || fail "enable nginx: $(cat /tmp/enable.out)"
grep -q '^Environment=LD_PRELOAD=/usr/lib/vostrel/libnes_vo_hx.so$' "$dropin" ||
  fail "enable nginx wrote: $(cat "$dropin" 2>&1)"
# What systemd would preload into nginx: every drop-in's LD_PRELOAD must exist.
preloads_exist() {
  for conf in /etc/systemd/system/nginx.service.d/*.conf; do
    [ -f "$conf" ] || continue
    for lib in $(sed -n 's/^Environment="\{0,1\}LD_PRELOAD=\([^"]*\)"\{0,1\}$/\1/p' "$conf"); do
      [ -f "$lib" ] || { echo "$conf preloads $lib, which is gone"; return 1; }
    done
  done
}
preloads_exist || fail "after enable: $(preloads_exist)"
echo 'a servers log line' >/var/lib/vostrel/logs/web_log
apt_quiet remove vostrel vostrel-dbgsym
[ -f /var/lib/vostrel/logs/web_log ] || fail "remove (not purge) took the state"
grep -q 'edited by the administrator' /etc/vostrel/vostrel.yaml ||
  fail "remove (not purge) took the conffile"
preloads_exist || fail "after remove: $(preloads_exist)"
[ -f "$dropin.removed" ] || fail "remove lost the drop-in instead of setting it aside"
apt_quiet install "$deb"
[ -f "$dropin" ] || fail "the reinstall did not bring the drop-in back"
preloads_exist || fail "after the reinstall: $(preloads_exist)"
apt_quiet remove vostrel
apt_quiet purge vostrel
check_purged "systemd"
if [ -e "$dropin" ] || [ -e "$dropin.removed" ] || [ -d "${dropin%/*}" ]; then
  fail "the purge left $(ls -A "${dropin%/*}")"
fi

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all checks passed"
