# Sourced by the JVM benchmarks: BenchHeap with the JVM agent (without it
# when BENCHHEAP_AGENT=no).
# benchheap_start BUILD_DIR NAME HEAP CHAIN MAP [GROW] sets bin, jdk,
# work (a temporary folder; it and the JVM go at exit) and jvm (the JVM's
# process id), and returns once the heap is built.
benchheap_start() {
  local heap=$3 chain=$4 entries=$5 grow=${6:-}
  build=$(cd "$1" && pwd)
  bin=$build/bin
  jdk=${BENCH_JDK:-$(sed -n 's/^TOVX_JDK_HOME:[A-Z]*=//p' "$build/CMakeCache.txt")}
  work=$(mktemp -d "${TMPDIR:-/tmp}/$2.XXXXXX")
  jvm=
  trap 'kill $jvm 2>/dev/null || true; rm -rf "$work"' EXIT
  "$jdk/bin/javac" -d "$work" "$(dirname "${BASH_SOURCE[0]}")/java/BenchHeap.java"
  local agent=-agentpath:"$bin/libtovxjvm.so=verbose"
  [ "${BENCHHEAP_AGENT:-}" = no ] && agent=-Dbenchheap.agent=none
  "$jdk/bin/java" -Xms"$heap" -Xmx"$heap" "$agent" -cp "$work" \
    BenchHeap "$chain" "$entries" "$work/ready" $grow >"$work/jvm.out" 2>"$work/jvm.err" &
  jvm=$!
  for _ in $(seq 1200); do [ -e "$work/ready" ] && break; sleep 0.1; done
}
