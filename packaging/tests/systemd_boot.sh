#!/usr/bin/env bash
# The .deb where systemd runs the machine: systemd booted as PID 1 in new
# pid, mount and network namespaces, its root an overlay of the machine's
# root whose writes go to a tmpfs (nothing it creates, cleans or deletes
# reaches the machine; its /run and /tmp are fresh tmpfs mounts). In it:
# the package installed (its unit written and enabled), the service
# started, its daemon killed and started again by systemd, a safe stop,
# the purge, and nothing left. systemd is ended by its pid; the control
# groups it made are removed. Root only: exit 77 (skipped) where the
# namespaces or the overlay cannot be made.
set -uo pipefail
if [ "${1:-}" = --boot ]; then
  ns=$2/ns
  mount -t tmpfs tmpfs "$ns" || exit 77
  mkdir "$ns"/upper "$ns"/work "$ns"/root
  mount -t overlay overlay -o lowerdir=/,upperdir="$ns"/upper,workdir="$ns"/work "$ns"/root || exit 77
  r=$ns/root
  mount -t proc proc "$r"/proc && mount --rbind /sys "$r"/sys && mount --rbind /dev "$r"/dev &&
    mount -t tmpfs tmpfs "$r"/run && mount -t tmpfs tmpfs "$r"/tmp || exit 77
  # The base system only: no logins on the machine's consoles, none of its
  # servers.
  exec chroot "$r" /lib/systemd/systemd --system --unit=basic.target
fi

build=$1
skip() { echo "systemd_boot: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
for p in unshare nsenter chroot dpkg; do command -v $p >/dev/null || skip "needs $p"; done
[ -x /lib/systemd/systemd ] || skip "needs systemd"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlay file system"

work=$(mktemp -d /var/tmp/tovx_sd.XXXXXX)
mkdir "$work/ns"
marker=$(mktemp /tmp/tovx_sd_marker.XXXXXX)
find /sys/fs/cgroup -mindepth 2 -type d 2>/dev/null | sort >"$work/cgroups.before"
sd=""
finish() {
  [ -n "$sd" ] && kill -9 "$sd" 2>/dev/null
  for _ in $(seq 100); do [ -n "$sd" ] && kill -0 "$sd" 2>/dev/null || break; sleep 0.1; done
  # The control groups systemd made, deepest first (empty once it is gone).
  find /sys/fs/cgroup -mindepth 2 -type d 2>/dev/null | sort >"$work/cgroups.after"
  comm -13 "$work/cgroups.before" "$work/cgroups.after" | sort -r | while read -r d; do rmdir "$d" 2>/dev/null; done
  rmdir "$work/ns" 2>/dev/null
  rm -rf "$work"
  [ -e "$marker" ] || echo "systemd_boot: the machine's /tmp lost a file"
  rm -f "$marker"
}
trap finish EXIT
fail() { echo "systemd_boot: FAILED: $*"; [ -n "$sd" ] && inside journalctl --no-pager -n 60 -u tovx.service; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/pkg/tovx_*.deb)

unshare --pid --fork --mount --net --propagation private bash "$0" --boot "$work" >"$work/boot.log" 2>&1 &
booter=$!
for _ in $(seq 100); do sd=$(pgrep -P "$booter" | head -1); [ -n "$sd" ] && break; sleep 0.1; done
[ -n "$sd" ] || { cat "$work/boot.log"; skip "no namespaces here"; }
inside() { nsenter -t "$sd" -m -p -n -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
# systemd itself is the process once the overlay is its root.
for _ in $(seq 100); do [ "$(readlink /proc/$sd/exe)" = /usr/lib/systemd/systemd ] && break; sleep 0.1; done
state=$(timeout 60 nsenter -t "$sd" -m -p -n -r -w systemctl is-system-running --wait 2>&1)
case $state in running|degraded) ;; *) cat "$work/boot.log"; skip "systemd did not come up here ($state)" ;; esac
echo "== systemd is up ($state)"
show() { inside systemctl show -p "$1" --value tovx.service; }

echo "== install: the unit written and enabled"
inside dpkg -i "$deb" || fail "dpkg -i"
inside test -f /etc/systemd/system/tovx.service || fail "no unit"
[ "$(inside systemctl is-enabled tovx.service)" = enabled ] || fail "the unit is not enabled"
inside /opt/tovx/bin/tovx_svcctl status | grep -q "manager    :systemd (tovx.service: inactive)" ||
  fail "status does not name systemd: $(inside /opt/tovx/bin/tovx_svcctl status)"

echo "== start: the daemon is the unit's main process"
inside /opt/tovx/bin/tovx_svcctl start || fail "start"
[ "$(show ActiveState)" = active ] || fail "not active after the start: $(show ActiveState)"
first=$(show MainPID)
[ "$first" -gt 0 ] || fail "no main process"
[ "$(inside cat /proc/"$first"/comm)" = tovx_service ] || fail "the main process is not the daemon"
inside /opt/tovx/bin/tovx_svcctl status | grep -q "status     :Running" || fail "status does not say Running"

echo "== kill -9: systemd starts the daemon again"
inside kill -9 "$first"
again=0
for _ in $(seq 300); do
  pid=$(show MainPID)
  if [ "$(show ActiveState)" = active ] && [ "$pid" -gt 0 ] && [ "$pid" != "$first" ]; then again=$pid; break; fi
  sleep 0.1
done
[ "$again" -gt 0 ] || fail "not started again (NRestarts $(show NRestarts))"
[ "$(show NRestarts)" -ge 1 ] || fail "no restart counted"

echo "== a safe stop: the agent is asked, the daemon ends cleanly, no restart"
inside /opt/tovx/bin/tovx_svcctl stop || fail "stop"
for _ in $(seq 300); do [ "$(show ActiveState)" = inactive ] && break; sleep 0.1; done
[ "$(show ActiveState)" = inactive ] || fail "still $(show ActiveState) after the stop"
[ "$(show Result)" = success ] || fail "the stop ended as $(show Result)"
inside grep -q "XVRT62006-I" /opt/tovx/bin/logs/tovxservice.log || fail "the daemon did not log its stop"

echo "== purge: nothing stays"
inside dpkg --purge tovx || fail "dpkg --purge"
left=$(inside find /opt/tovx /var/lib/tovx /run/tovx-scm /etc/systemd/system/tovx.service \
  /etc/systemd/system/multi-user.target.wants/tovx.service /run/systemd/system/tovx.service.d 2>/dev/null)
[ -z "$left" ] || fail "left after the purge: $left"
[ "$(show LoadState)" = not-found ] || fail "systemd still has the unit: $(show LoadState)"
inside find /var/lib/systemd/deb-systemd-helper-enabled -name 'tovx*' | grep -q . && fail "the helper's state stayed"
echo "systemd_boot: OK"
