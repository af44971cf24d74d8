#!/usr/bin/env bash
# heapaudit over a real JVM's HPROF series: BenchHeap (a chain of CHAIN
# Object[2], a HashMap of MAP entries and GROW leaked objects a second)
# runs without the agent; jcmd GC.heap_dump takes three dumps two seconds
# apart (each timed: the JVM's own cost of a dump), plain or, with gz as
# the fifth argument, compressed; heapaudit_bench measures heapaudit over
# them. Run by hand after a native build:
#   bench/heapaudit_hprof_jvm.sh [BUILD_DIR] [CHAIN] [MAP] [GROW] [gz]
set -euo pipefail
chain=${2:-1000000} entries=${3:-1000000} grow=${4:-50000} gz=${5:-}
. "$(dirname "$0")/benchheap.sh"
BENCHHEAP_AGENT=no benchheap_start "${1:-build/native}" heapaudit_hprof_jvm 3g "$chain" "$entries" "$grow"
files=()
for n in 1 2 3; do
  f="$work/d$n.hprof${gz:+.gz}"
  t0=$(date +%s.%N)
  "$jdk/bin/jcmd" "$jvm" GC.heap_dump ${gz:+-gz=1} "$f" >/dev/null
  t1=$(date +%s.%N)
  echo "jcmd GC.heap_dump $n: $(awk "BEGIN {print $t1 - $t0}") s, $(stat -c %s "$f") bytes"
  files+=("$f")
  [ $n -lt 3 ] && sleep 2
done
kill $jvm
objects=0
for f in "${files[@]}"; do
  n=$("$bin/heapaudit" -toi "$f" | sed -n 's/^Used heap size: .*(\([0-9]*\) objects)/\1/p')
  objects=$((objects + n))
done
echo "three HPROF dumps of BenchHeap $chain $entries, growing $grow objects a second: $objects objects in all"
"$bin/heapaudit_bench" -hprof-files "$objects" "${files[@]}" | tail -1
