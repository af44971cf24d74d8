#!/usr/bin/env bash
# heapaudit over a real JVM's series: BenchHeap (a chain of CHAIN Object[2],
# a HashMap of MAP entries and GROW leaked objects a second) runs with the
# JVM agent; memsnap takes three full dumps two seconds apart, and
# heapaudit_bench measures heapaudit over them (reading and summaries, up
# to TOTAL, the whole -detectk auto -detail run).
# Run by hand after a native build:
#   bench/heapaudit_jvm.sh [BUILD_DIR] [CHAIN] [MAP] [GROW]
# VS_BENCH=path/to/another/heapaudit_bench measures that build's heapaudit
# over the same dumps too; KEEP=DIR keeps the three dumps there (for
# bench/heapaudit_compare.sh).
set -euo pipefail
chain=${2:-1000000} entries=${3:-1000000} grow=${4:-50000}
. "$(dirname "$0")/benchheap.sh"
benchheap_start "${1:-build/native}" heapaudit_jvm 3g "$chain" "$entries" "$grow"
for n in 1 2 3; do
  (cd "$work" && TMPDIR="$work" PATH="$bin:$PATH" "$bin/memsnap" -f -lv 1 -n 3 -nodetect -p "$jvm" >/dev/null 2>&1) || true
  [ $n -lt 3 ] && sleep 2
done
kill $jvm
[ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp "$work"/heapdump.[123].bin "$KEEP/"
objects=$(sed -n 's/^tovxjvm: dump [0-9]*: .*(\([0-9]*\) objects.*/\1/p' "$work/jvm.err" | awk '{s += $1} END {print s}')
echo "three dumps of BenchHeap $chain $entries, growing $grow objects a second: $objects objects in all"
ls -l "$work"/heapdump.*.bin | awk '{print "  " $5 " bytes " $9}'
for b in "$bin/heapaudit_bench" ${VS_BENCH:+"$VS_BENCH"}; do
  echo "$b:"
  "$b" -files "$objects" "$work/heapdump.1.bin" "$work/heapdump.2.bin" "$work/heapdump.3.bin" | tail -1
done
