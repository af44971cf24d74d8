#!/usr/bin/env bash
# heapaudit over a real JVM's series: BenchHeap (a chain of CHAIN Object[2],
# a HashMap of MAP entries and GROW leaked objects a second) runs with the
# JVM agent; memsnap takes three full dumps two seconds apart, and
# heapaudit_bench measures heapaudit over them (reading and summaries, up
# to TOTAL, the whole -detectk auto -detail run).
# Run by hand after a native build:
#   bench/heapaudit_jvm.sh [BUILD_DIR] [CHAIN] [MAP] [GROW]
# VS_BENCH=path/to/another/heapaudit_bench measures that build's heapaudit
# over the same dumps too.
set -euo pipefail
build=$(cd "${1:-build/native}" && pwd)
chain=${2:-1000000} entries=${3:-1000000} grow=${4:-50000}
bin=$build/bin
jdk=$(sed -n 's/^TOVX_JDK_HOME:[A-Z]*=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/heapaudit_jvm.XXXXXX")
trap 'kill $jvm 2>/dev/null || true; rm -rf "$work"' EXIT
"$jdk/bin/javac" -d "$work" "$(dirname "$0")/java/BenchHeap.java"
"$jdk/bin/java" -Xms3g -Xmx3g -agentpath:"$bin/libtovxjvm.so=verbose" -cp "$work" \
  BenchHeap "$chain" "$entries" "$work/ready" "$grow" >"$work/jvm.out" 2>"$work/jvm.err" &
jvm=$!
for _ in $(seq 1200); do [ -e "$work/ready" ] && break; sleep 0.1; done
for n in 1 2 3; do
  (cd "$work" && TMPDIR="$work" PATH="$bin:$PATH" "$bin/memsnap" -f -lv 1 -n 3 -nodetect -p "$jvm" >/dev/null 2>&1) || true
  [ $n -lt 3 ] && sleep 2
done
kill $jvm
objects=$(sed -n 's/^tovxjvm: dump [0-9]*: .*(\([0-9]*\) objects.*/\1/p' "$work/jvm.err" | awk '{s += $1} END {print s}')
echo "three dumps of BenchHeap $chain $entries, growing $grow objects a second: $objects objects in all"
ls -l "$work"/heapdump.*.bin | awk '{print "  " $5 " bytes " $9}'
for b in "$bin/heapaudit_bench" ${VS_BENCH:+"$VS_BENCH"}; do
  echo "$b:"
  "$b" -files "$objects" "$work/heapdump.1.bin" "$work/heapdump.2.bin" "$work/heapdump.3.bin" | tail -1
done
