#!/usr/bin/env bash
# daemon_soak: the sanitizer soak of the daemon, by hand. daemon_bench of
# the asan build drives tovx_service (asan) with the scripted agent: 1 and
# then 64 requesters, SECONDS each, while this samples the daemon's
# resident memory every 10 s. At thousands of trips a second the daemon's
# log passes its 1,000,000-byte limit and rotates many times a minute.
# Any sanitizer report lands in the work folder and is shown; the exit
# status is 1 then.
#   bench/daemon_soak.sh [BUILD_DIR (asan)] [SECONDS per run]
set -uo pipefail
build=$(cd "${1:-build/asan}" && pwd)
seconds=${2:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/daemon_soak.XXXXXX")
export ASAN_OPTIONS="log_path=$work/asan:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$work/ubsan:print_stacktrace=1"
(cd "$build/bin" && ./daemon_bench "$seconds") &
bench=$!
echo "seconds  daemon RSS (kB)"
t=0
while kill -0 $bench 2>/dev/null; do
  sleep 10
  t=$((t + 10))
  pid=$(pgrep -n -f "$build/bin/tovx_service" || true)
  [ -n "$pid" ] && printf '%7d  %s\n' "$t" "$(awk '/VmRSS/{print $2}' "/proc/$pid/status" 2>/dev/null)"
done
wait $bench
status=0
for f in "$work"/asan* "$work"/ubsan*; do
  [ -e "$f" ] || continue
  echo "== sanitizer report $f"
  cat "$f"
  status=1
done
[ $status -eq 0 ] && echo "no sanitizer report"
rm -rf "$work"
exit $status
