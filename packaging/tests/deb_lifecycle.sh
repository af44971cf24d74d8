#!/usr/bin/env bash
# The .deb's life on a machine of its own: installed, its service run
# (logs, the settings' copies, the registry), removed (the settings stay),
# purged (nothing stays). Root only: dpkg runs inside new pid, mount and
# network namespaces, where /opt, /run, /tmp, /var/lib and /var/log are
# fresh tmpfs mounts and dpkg's database a copy: nothing of the machine's
# own is touched. Exit 77 (skipped) where that cannot be made.
set -uo pipefail
if [ "${1:-}" != --inside ]; then
  build=$1
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v dpkg >/dev/null || {
    echo "deb_lifecycle: needs root, unshare and dpkg"; exit 77; }
  work=$(mktemp -d /var/tmp/tovx_deb.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  (cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
  unshare --pid --fork --mount --net --propagation private --mount-proc bash "$0" --inside "$work" "$work"/pkg/tovx_*.deb
  exit $?
fi
work=$2 deb=$3
fail() { echo "deb_lifecycle: FAILED: $*"; exit 1; }
ip link set lo up 2>/dev/null
cp -a /var/lib/dpkg "$work/dpkg" || exit 77
mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/dpkg && mount --bind "$work/dpkg" /var/lib/dpkg || exit 77
for d in /opt /run /tmp /var/log; do mount -t tmpfs tmpfs "$d" || exit 77; done
P=/opt/tovx

echo "== install"
dpkg -i "$deb" || fail "dpkg -i"
[ -s $P/etc/amc_iid ] || fail "no installation ID"
$P/bin/tovx_svcctl status | grep -q "manager    :tovx" || fail "the stand-in does not manage the service"

echo "== the service runs once"
$P/bin/tovx_svcctl start || fail "start"
for _ in $(seq 100); do [ -s $P/etc/currentprops/acs_server.properties ] && break; sleep 0.2; done
$P/bin/tovx_svcctl stop
for _ in $(seq 150); do $P/bin/tovx_svcctl status | grep -q "status     :Stop" && break; sleep 0.2; done
[ -s $P/bin/logs/tovxservice.log ] || fail "the service wrote no log"
ls -A $P/etc/currentprops | grep -q . || fail "no current-properties copy"
[ -d /var/lib/tovx/registry ] || fail "no registry"

echo "== remove: the settings and the logs stay, the service and the registration go"
dpkg -r tovx || fail "dpkg -r"
[ -f $P/agent/config/server.properties ] || fail "the settings went with the removal"
[ -s $P/bin/logs/tovxservice.log ] || fail "the logs went with the removal"
[ ! -e $P/bin/tovx_svcctl ] || fail "the programs stayed"
[ ! -e $P/etc/amc_iid ] || fail "the installation ID stayed"
leftover=$(find /var/lib/tovx -path '*ZENTRAK*' 2>/dev/null)
[ -z "$leftover" ] || fail "the registration stayed: $leftover"

echo "== purge: nothing stays"
dpkg --purge tovx || fail "dpkg --purge"
left=$(find $P /var/lib/tovx /run/tovx-scm 2>/dev/null)
[ -z "$left" ] || fail "left after the purge: $left"
dpkg-query -W -f='${Status}' tovx 2>/dev/null | grep -q "not-installed" || \
  [ -z "$(dpkg-query -W tovx 2>/dev/null)" ] || fail "dpkg still knows the package"
pgrep -f "$P" >/dev/null && fail "a process of the package still runs"
echo "deb_lifecycle: OK"
