#!/usr/bin/env bash
# Compares two heapaudit builds' outputs byte for byte: the text report,
# standard output and error, and the HTML page (its phase times left
# out), over the three synthetic shapes (random references, references to
# neighbours, a growing chain), a synthetic HPROF series and, when given,
# a real JVM's series. Run it before and after a change to the analyzer:
#   bench/heapaudit_compare.sh OLD_HEAPAUDIT NEW_HEAPAUDIT [BUILD_DIR] [REAL_DIR]
# BUILD_DIR (default build/native) has the dump writers; REAL_DIR holds
# heapdump.1.bin to heapdump.3.bin of a real JVM (bench/heapaudit_jvm.sh
# with KEEP=DIR keeps them). Exit 0 when every output is the same.
set -uo pipefail
old=$(realpath "$1") new=$(realpath "$2")
build=$(cd "${3:-build/native}" && pwd)
real=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/heapaudit_compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$build/bin
n=${COMPARE_OBJECTS:-100000}

for d in 1 2 3; do
  "$bin/heapdump_write" -synthetic "$n" $d "$work/random.$d" >/dev/null || exit 2
  "$bin/heapdump_write" -synthetic "$n" $d "$work/local.$d" 64 >/dev/null || exit 2
  "$bin/heapdump_write" -chain $((n / 20)) $d "$work/chain.$d" >/dev/null || exit 2
  "$bin/hprof_write" "$work/hprof.$d" "$n" $((d - 1)) >/dev/null || exit 2
done
mkdir "$work/bin.old" "$work/bin.new"
ln -s "$old" "$work/bin.old/heapaudit"
ln -s "$new" "$work/bin.new/heapaudit"
series=(random local chain hprof)
if [ -n "$real" ]; then
  for d in 1 2 3; do ln -s "$(cd "$real" && pwd)/heapdump.$d.bin" "$work/real.$d"; done
  series+=(real)
fi

# One run of both builds: NAME ARGS... (FILES stands for the series' three
# dumps, FIRST for its first).
differ=0 runs=0
run() {
  local name=$1 s=$2
  shift 2
  local args=()
  for a in "$@"; do
    case $a in
      FILES) args+=("$work/$s.1" "$work/$s.2" "$work/$s.3") ;;
      FIRST) args+=("$work/$s.1") ;;
      *) args+=("$a") ;;
    esac
  done
  for side in old new; do
    local dir=$work/$side/$s.$name
    mkdir -p "$dir"
    # Both run as "heapaudit", the name the page shows.
    (cd "$dir" && PATH="$work/bin.$side:$PATH" heapaudit -o report.txt -html page.html "${args[@]}" >stdout.txt \
      2>stderr.txt; echo "$?" >status.txt)
    # The phase times change from run to run.
    [ -f "$dir/page.html" ] && sed -i '/<table id="phases">/,/<\/table>/d' "$dir/page.html"
  done
  runs=$((runs + 1))
  if diff -r "$work/old/$s.$name" "$work/new/$s.$name" >"$work/diff.txt"; then
    echo "same: $s $name"
  else
    differ=$((differ + 1))
    echo "DIFFERENT: $s $name"
    head -20 "$work/diff.txt"
  fi
}

for s in "${series[@]}"; do
  run auto "$s" -detectk auto -detail -datanum 3 FILES
  run total "$s" -detectk total -datanum 3 FILES
  run class "$s" -detectk class -datanum 3 FILES
  run toi "$s" -toi -ct -datanum 1 FIRST
  run one "$s" -detectk total -datanum 1 FIRST
done
echo "$runs runs, $differ different"
[ "$differ" -eq 0 ]
