#!/bin/sh
# Runs the sample management agent in the foreground: the service daemon
# watches this process, so the agent replaces the shell. Arguments are
# the JVM's heap and stack options from server.properties.
# Java: $JAVA_HOME/bin/java when JAVA_HOME is set (agent/config/java.conf
# may set it), else java on PATH.
agent=$(cd "$(dirname "$0")/.." && pwd) || exit 2
[ -f "$agent/config/java.conf" ] && . "$agent/config/java.conf"
exec "${JAVA_HOME:+$JAVA_HOME/bin/}java" "$@" -Djava.library.path="$agent/../bin" \
  -cp "$agent/lib/tovxagent.jar" alet.server.Agent "$agent"
