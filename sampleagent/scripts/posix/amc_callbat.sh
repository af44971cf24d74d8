#!/bin/sh
# amc_callbat PROGRAM [ARGUMENT...]: runs PROGRAM with the arguments and
# ends with its exit code. PROGRAM is a path, or the name of a program in
# this folder; a name without ".sh" also finds the ".sh" script.
if [ $# -lt 1 ]; then
  echo "usage: amc_callbat PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
p=$1
shift
here=$(dirname "$0")
for c in "$p" "$p.sh" "$here/$p" "$here/$p.sh"; do
  if [ -f "$c" ]; then
    case $c in */*) ;; *) c=./$c ;; esac
    exec "$c" "$@"
  fi
done
echo "amc_callbat: $p: not found" >&2
exit 127
