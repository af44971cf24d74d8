#!/usr/bin/env bash
# The demo: a Java program with a leak runs with the JVM agent; collectnow
# has it collect garbage, objtally has it write a heap profile, and a
# memsnap series of two heap dumps ends in heapaudit's report, which names
# the static field that holds the growing list.
# Usage: demo.sh BUILD_DIR JAVA
set -euo pipefail
build=$1 java=$2
bin=$build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/tovx_demo.XXXXXX")
trap 'kill $jvm 2>/dev/null || true; rm -rf "$work"' EXIT

# The program keeps adding objects to a list held by a static field.
"$java" -agentpath:"$bin/libtovxjvm.so" -cp "$build/jvmagent/tests/classes" \
  AgentTarget 1000 list "$work/ready" 120 2>"$work/jvm.err" &
jvm=$!
for _ in $(seq 200); do [ -e "$work/ready" ] && break; sleep 0.05; done
echo "A leaking Java program runs as process $jvm, with the agent:"
echo "  java -agentpath:$bin/libtovxjvm.so ... AgentTarget"
tool() {
  echo
  echo "\$ $*"
  (cd "$work" && TMPDIR="$work" PATH="$bin:$PATH" "$@") 2>&1 | sed 's/^/  /'
  return "${PIPESTATUS[0]}"
}

tool collectnow -f -v -p "$jvm"
echo "The JVM says:"
grep 'GC:' "$work/jvm.err" | sed 's/^/  /'

tool objtally -f -p "$jvm"
profile=$(ls "$work"/objtally_*.txt)
echo "The JVM wrote $(basename "$profile"); its largest classes:"
sed -n '1,12p' "$profile" | sed 's/^/  | /'

tool memsnap -f -start -p "$jvm"
sleep 2
set +e
# The analyzer memsnap starts also writes the report as a page.
page=$build/heapdump.leak.html
rm -f "$page"
export MEMLEAK_HTML=$page
tool memsnap -f -stop -p "$jvm"
status=$?
unset MEMLEAK_HTML
set -e
echo
echo "memsnap ended with exit status $status; from the leak report (heapdump.leak.txt):"
awk '/Difference among all dumpdata/{p=1} p&&/^$/{exit} p' "$work/heapdump.leak.txt" | sed 's/^/  | /'
echo "  | ..."
awk '/kind: DIFF/{p=1} p&&/^\[    1\]/{one=1} p&&one&&/^$/{exit} p' "$work/heapdump.leak.txt" | sed 's/^/  | /'
if [ -f "$page" ]; then
  echo "The same report as a page, with growth charts: $page"
fi
exit $status
