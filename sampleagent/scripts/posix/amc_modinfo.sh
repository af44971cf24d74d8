#!/bin/sh
# amc_modinfo -javacheck: ends with 0 when a Java of version 17 or later
# runs here ($JAVA_HOME/bin/java when JAVA_HOME is set, agent/config/java.conf
# may set it, else java on PATH); otherwise says what is wrong and ends
# with 2 (no Java) or 3 (too old).
conf=$(dirname "$0")/../agent/config/java.conf
[ -f "$conf" ] && . "$conf"
if [ "$1" != "-javacheck" ]; then
  echo "usage: amc_modinfo -javacheck" >&2
  exit 1
fi
java=${JAVA_HOME:+$JAVA_HOME/bin/}java
if ! command -v "$java" >/dev/null 2>&1; then
  echo "amc_modinfo: no Java found (${JAVA_HOME:+JAVA_HOME=$JAVA_HOME, }PATH=$PATH); Java 17 or later is needed" >&2
  exit 2
fi
# The first line names the version: 'openjdk version "17.0.9" ...' or, before 9, "1.8.0_392".
version=$("$java" -version 2>&1 | sed -n '1s/^[^"]*"\([0-9][0-9.]*\).*/\1/p')
major=${version%%.*}
if [ "$major" = 1 ]; then
  major=$(printf '%s' "$version" | cut -d. -f2)
fi
case $major in
  ''|*[!0-9]*)
    echo "amc_modinfo: $java does not say its version; Java 17 or later is needed" >&2
    exit 2 ;;
esac
if [ "$major" -lt 17 ]; then
  echo "amc_modinfo: $java is Java $major; Java 17 or later is needed" >&2
  exit 3
fi
exit 0
