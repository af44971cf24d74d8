#!/usr/bin/env bash
# The .tar.gz as a user who is not root, with nothing exported: the tree
# unpacked and registered, the service registered, started and stopped,
# the registration removed; the state in the user's own folders. Then the
# heap tools of the tree with a bare PATH: a JVM with the tree's agent,
# and a memsnap series whose report heapaudit (beside memsnap) makes.
# Runs as the user nobody in new pid, mount and network namespaces with
# a fresh /tmp, so nothing reaches the machine. Root only: exit 77
# (skipped) where that cannot be made.
# Usage: tgz_nonroot.sh BUILD_DIR JAVA CLASSES
set -uo pipefail
if [ "${1:-}" = --inside ]; then
  work=$2 java=$3
  mount -t tmpfs tmpfs /tmp || exit 77
  ip link set lo up 2>/dev/null
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$work/home" bash "$0" --user "$work" "$java"
fi
if [ "${1:-}" = --user ]; then
  work=$2 java=$3
  fail() {
    echo "tgz_nonroot: FAILED: $*"
    cat "$prefix"/bin/logs/*.log 2>/dev/null | tail -20
    exit 1
  }
  prefix=$(echo "$work"/tovx-*/)
  prefix=${prefix%/}
  cd "$prefix" || exit 1
  echo "== as $(id -un), nothing exported: $(env | grep -c '^TOVX_') TOVX_ variables"
  bin/tovx_register.sh install || fail "register"
  [ -d "$HOME/.local/state/tovx/registry" ] || fail "the registry is not in the user's state folder"
  bin/tovx_svcctl registservice || fail "registservice"
  bin/tovx_svcctl start || fail "start"
  for _ in $(seq 150); do bin/tovx_svcctl status | grep -q "status     :Running" && break; sleep 0.2; done
  bin/tovx_svcctl status | grep -q "status     :Running" || fail "not running: $(bin/tovx_svcctl status)"
  bin/tovx_svcctl stop -f || fail "stop"
  for _ in $(seq 150); do bin/tovx_svcctl status | grep -q "status     :Stop" && break; sleep 0.2; done
  bin/tovx_svcctl status | grep -q "status     :Stop" || fail "not stopped"
  bin/tovx_register.sh remove || fail "remove"

  echo "== the heap tools of the tree with a bare PATH"
  "$java" -Xmx128m -agentpath:"$prefix/bin/libtovxjvm.so=quiet" -cp "$work/classes" LeakShapes registry "$work/ready" 60 \
    >"$work/jvm.log" 2>&1 &
  for _ in $(seq 300); do [ -s "$work/ready" ] && break; sleep 0.1; done
  pid=$(cat "$work/ready") || fail "the JVM did not start: $(cat "$work/jvm.log")"
  mkdir "$work/series" && cd "$work/series" || exit 1
  sleep 1
  env -i PATH=/nonexistent "$prefix/bin/memsnap" -f -n 2 -lv 1 -p "$pid" 2>memsnap.log || fail "memsnap: $(cat memsnap.log)"
  sleep 1
  env -i PATH=/nonexistent "$prefix/bin/memsnap" -f -stop -p "$pid" 2>>memsnap.log || fail "memsnap -stop: $(cat memsnap.log)"
  grep -q "REGISTRY (type:static)" heapdump.leak.txt || fail "no report: $(cat memsnap.log)"
  kill "$pid"
  echo "tgz_nonroot: OK"
  exit 0
fi

build=$1 java=$2 classes=$3
[ "$(id -u)" -eq 0 ] || { echo "tgz_nonroot: skipped: needs root"; exit 77; }
for p in unshare setpriv; do command -v $p >/dev/null || { echo "tgz_nonroot: skipped: needs $p"; exit 77; }; done
id nobody >/dev/null 2>&1 || { echo "tgz_nonroot: skipped: needs the user nobody"; exit 77; }
work=$(mktemp -d /var/tmp/tovx_tgz.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G TGZ -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
tar -xzf "$work"/pkg/tovx-*.tar.gz -C "$work" && rm -rf "$work/pkg" && cp -r "$classes" "$work/classes" || exit 1
mkdir "$work/home"
chown -R nobody:nogroup "$work"
chmod 755 "$work"
unshare --pid --fork --mount --net --propagation private --mount-proc bash "$0" --inside "$work" "$java"
