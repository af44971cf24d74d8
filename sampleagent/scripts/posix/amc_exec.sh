#!/bin/sh
# amc_exec PACKAGE:CLASS [ARGUMENT...]: runs one of the agent's commands
# (alet.server:StopCLI, the stop command) in a JVM and ends with its exit
# code. A missing Java ends with 5.
if [ $# -lt 1 ]; then
  echo "usage: amc_exec PACKAGE:CLASS [ARGUMENT...]" >&2
  exit 4
fi
agent=$(cd "$(dirname "$0")/.." && pwd) || exit 5
[ -f "$agent/config/java.conf" ] && . "$agent/config/java.conf"
class=$(printf '%s' "$1" | tr ':' '.')
shift
java=${JAVA_HOME:+$JAVA_HOME/bin/}java
if ! command -v "$java" >/dev/null 2>&1; then
  echo "amc_exec: no Java found (${JAVA_HOME:+JAVA_HOME=$JAVA_HOME, }PATH=$PATH)" >&2
  exit 5
fi
exec "$java" -Dtovx.agent.dir="$agent" -cp "$agent/lib/tovxagent.jar" "$class" "$@"
