#!/usr/bin/env bash
# jvmagent_bench: the JVM agent's heap dumps beside the JVM's own, on a
# heap of about 5.3 million objects (a chain of 2,000,000 Object[2] and a
# HashMap<Integer,Integer> of 1,100,000 entries). Run by hand after a
# native build:   bench/jvmagent_bench.sh [BUILD_DIR] [CHAIN] [MAP]
# For each of three level-1 dumps of a memsnap series: the agent's time
# from request to answer (its own log line), the walk at the safepoint,
# the longest pause the application saw, the dump's size; then the JVM's
# own GC.heap_dump of the same heap (live, then -all); then the JVM's resident memory
# grown over the run (the agent's tags, tables and buffers) per object.
set -euo pipefail
chain=${2:-2000000} entries=${3:-1100000}
. "$(dirname "$0")/benchheap.sh"
via=()
[ -n "${VIA:-}" ] && via=(-via "$VIA")
benchheap_start "${1:-build/native}" jvmagent_bench "${HEAP:-2g}" "$chain" "$entries"
objects=$((chain * 1 + entries * 3))
rss() { awk '/VmRSS/{print $2}' "/proc/$jvm/status"; }
# The longest gap the application printed since the mark.
mark() { wc -l <"$work/jvm.out"; }
gaps() { tail -n +$(($1 + 1)) "$work/jvm.out" | awk '/^gap/{if ($2 > m) m = $2} END {print m + 0}'; }
rss0=$(rss)
echo "heap: $chain Object[2] in a chain and a HashMap of $entries entries (about $objects objects with the map's keys and values)"
printf '%-22s %10s %10s %12s %12s\n' step "answer ms" "walk ms" "longest gap" "dump MB"
for n in 1 2 3; do
  m=$(mark)
  (cd "$work" && TMPDIR="$work" PATH="$bin:$PATH" "$bin/memsnap" -f -lv 1 -n 3 -nodetect "${via[@]}" -p "$jvm" \
     >"$work/memsnap.$n.log" 2>&1) || true
  line=$(grep "heap dump .*heapdump.$n.[a-z]* written" "$work/jvm.err" | tail -1)
  ms=$(echo "$line" | sed -n 's/.* in \([0-9]*\) ms/\1/p')
  walk=$(grep "^tovxjvm: dump $n:" "$work/jvm.err" | sed -n 's/.*walk \([0-9]*\) ms.*/\1/p' | tail -1 || true)
  size=$(stat -c %s "$work"/heapdump.$n.* 2>/dev/null || echo 0)
  printf '%-22s %10s %10s %12s %12s\n' "agent dump $n" "$ms" "${walk:--}" "$(gaps "$m") ms" "$((size / 1048576))"
  grep "Served through" "$work/memsnap.$n.log" | sed 's/^/  /' || true
  [ -n "${KEEP_LOGS:-}" ] && cat "$work/memsnap.$n.log"
  rm -f "$work"/heapdump.$n.*
done
rss1=$(rss)
# The JVM's own, as jcmd asks for it: the live objects (a full collection
# first, as the agent's request has), and all of them.
for what in live all; do
  m=$(mark)
  start=$(date +%s%N)
  opt=(); [ $what = all ] && opt=(-all)
  own=$("$jdk/bin/jcmd" "$jvm" GC.heap_dump "${opt[@]}" "$work/own.hprof" | tail -1)
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '%-22s %10s %10s %12s %12s\n' "JVM's own dump ($what)" "$took" "-" "$(gaps "$m") ms" "$(( $(stat -c %s "$work/own.hprof") / 1048576 ))"
  echo "  jcmd: $own"
  rm -f "$work/own.hprof"
done
echo "resident memory grown over the agent's dumps: $(( (rss1 - rss0) / 1024 )) MB, $(( (rss1 - rss0) * 1024 / objects )) bytes per object"
grep "^tovxjvm: dump" "$work/jvm.err" | sed 's/^/  /' || true
