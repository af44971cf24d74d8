#!/usr/bin/env bash
# The host-agent story, end to end on one machine: the .tar.gz package is
# installed into a temporary prefix and registered, the service is
# registered and started, a requester opens the sample Java agent through
# the daemon and reads its status page, closes it, the agent refuses a
# safe stop while it is busy and stops on a forced one, and everything is
# removed again. Each step prints its command, its output and the
# daemon's new log lines. Exits non-zero at the first step that goes wrong.
# The registry, the service manager's state and the system drive are
# private to the run, so nothing outside its temporary folder is touched.
# Usage: story.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tovx_story.XXXXXX")
export TOVX_REGISTRY=$work/registry TOVX_SCM_RUN=$work/scm SystemDrive=$work
prefix=
logpos=0

cleanup() {
  if [ -n "$prefix" ] && [ -x "$prefix/bin/tovx_svcctl" ]; then
    "$prefix/bin/tovx_svcctl" stop -f >/dev/null 2>&1
    "$prefix/bin/tovx_svcctl" deleteservice >/dev/null 2>&1
  fi
  pkill -f "$work/.*tovxagent.jar" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon's log lines written since the last call.
new_log() {
  local log=$prefix/bin/logs/tovxservice.log
  [ -f "$log" ] || return 0
  local size
  size=$(stat -c %s "$log")
  if [ "$size" -gt "$logpos" ]; then
    tail -c +$((logpos + 1)) "$log" | sed 's/^/  log| /'
    logpos=$size
  fi
}
fail() {
  echo "story: FAILED: $*" >&2
  new_log >&2
  [ -f "$prefix/bin/logs/tovxagent.log" ] && sed 's/^/  agent| /' "$prefix/bin/logs/tovxagent.log" >&2
  exit 1
}
step() { echo; echo "== $*"; }
# Runs a command, shows it and its output; $out and $rc keep them.
show() {
  local cmd="$*"
  echo "\$ ${cmd//$prefix/\$PREFIX}"
  out=$("$@" 2>&1)
  rc=$?
  [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/  /'
  [ $rc -ne 0 ] && echo "  (exit status $rc)"
  return 0
}
expect() { # expect STATUS TEXT...: the last command ended so and said each text
  local want=$1
  shift
  [ "$rc" -eq "$want" ] || fail "exit status $rc, expected $want"
  for t in "$@"; do
    [[ "$out" == *"$t"* ]] || fail "no \"$t\" in the output"
  done
}
# A free loopback port that is none of the ones already taken, below the
# system's ephemeral range (32768-60999): a port from that range may be taken
# by any program's outgoing connection before the daemon binds it.
taken=" "
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12768))
    [[ "$taken" == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
    taken="$taken$p "
    echo "$p"
    return
  done
}
# One control message to a port, as requesters send it: the whole reply.
ask() {
  local port=$1 body=$2
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'POST /service/Control HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s\r\n' $((${#body} + 2)) "$body" >&3
  timeout 90 cat <&3 | tr -d '\r'
  exec 3<&-
}
get() { # get PORT PATH: an HTTP GET on loopback
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3
  timeout 30 cat <&3 | tr -d '\r'
  exec 3<&-
}
# CommonAgent-OPEN as a requester sends it, again while the daemon answers
# FAILED because an idle agent it stopped is still ending.
open_agent() {
  local i
  for i in $(seq 20); do
    reply=$(ask "$agent_port" CommonAgent-OPEN) || return 1
    [[ "$reply" == *"CommonAgent-FAILED"* ]] || return 0
    echo "  CommonAgent-FAILED: the idle agent is still ending; again in a second"
    sleep 1
  done
}
service_state() { "$prefix/bin/tovx_svcctl" status 2>/dev/null | sed -n 's/^ status *://p'; }
wait_state() {
  for _ in $(seq 300); do
    [ "$(service_state)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "the service did not reach \"$1\" (it is \"$(service_state)\")"
}

step "Package: the .tar.gz, unpacked into a temporary prefix"
(cd "$build" && cpack -G TGZ -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
tar -xzf "$work"/pkg/tovx-*.tar.gz -C "$work" || fail "unpacking"
prefix=$(echo "$work"/tovx-*/)
prefix=${prefix%/}
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
agent_port=$(free_port) http_port=$(free_port) local_port=$(free_port)
sed -i -e "s/^server.agent.port=.*/server.agent.port=$agent_port/" \
       -e "s/^server.http.port=.*/server.http.port=$http_port/" \
       -e "s/^server.http.localPort=.*/server.http.localPort=$local_port/" "$prefix/agent/config/server.properties"
echo "ports: daemon $agent_port, agent status $http_port, agent control $local_port"

step "Register the installation"
show "$prefix/bin/tovx_register.sh" install
expect 0 "registered"
show "$prefix/bin/tovx_reg" query 'HKLM\SOFTWARE\ZENTRAK\TovexAgent\1\PathName'
expect 0 "$prefix"

step "Register the service"
show "$prefix/bin/tovx_svcctl" registservice
expect 0

step "A start without a usable Java is refused by the Java check"
mkdir -p "$work/java11/bin"
printf '#!/bin/sh\necho '"'"'openjdk version "11.0.2" 2019-01-15'"'"' >&2\n' >"$work/java11/bin/java"
chmod +x "$work/java11/bin/java"
show env JAVA_HOME="$work/java11" "$prefix/bin/amc_modinfo.sh" -javacheck
expect 3 "Java 11" "Java 17 or later is needed"
show env JAVA_HOME="$work/nojava" "$prefix/bin/tovx_svcctl" start
expect 0 "XVRT62607-E"
new_log
grep -q "XVRT62636-E" "$prefix/bin/logs/tovxservice.log" || fail "no Java check entry in the service log"

step "Start the service (it starts the agent once, and stops it again while nobody holds it)"
show "$prefix/bin/amc_modinfo.sh" -javacheck
expect 0
show "$prefix/bin/tovx_svcctl" start
expect 0
wait_state Running
sleep 0.5
new_log

step "A requester opens the agent: the daemon starts it and answers with its port"
echo "\$ CommonAgent-OPEN to port $agent_port"
open_agent || fail "the daemon is not listening"
printf '%s\n' "$reply" | sed 's/^/  /'
[[ "$reply" == *"CommonAgent-OPENED"* ]] || fail "no CommonAgent-OPENED"
[[ "$reply" == *"CommonAgent-Port: $http_port"* ]] || fail "no CommonAgent-Port: $http_port"
new_log

step "The agent's status page on that port names the installation"
echo "\$ GET / on port $http_port"
page=$(get "$http_port" /) || fail "the agent's status port does not answer"
printf '%s\n' "$page" | sed 's/^/  /'
[[ "$page" == *"installation: $prefix"$'\n'* ]] || fail "the page does not name $prefix"
[[ "$page" == *"from: the registry"* ]] || fail "the installation was not read from the registry"

step "The requester closes it"
echo "\$ CommonAgent-CLOSE to port $agent_port"
reply=$(ask "$agent_port" CommonAgent-CLOSE) || fail "the daemon is not listening"
printf '%s\n' "$reply" | tail -1 | sed 's/^/  /'
[[ "$reply" == *"CommonAgent-CLOSED"* ]] || fail "no CommonAgent-CLOSED"
new_log
show "$prefix/bin/tovx_svcctl" status
expect 0 "status     :Running"

step "A safe stop while the agent is busy is refused"
echo "\$ CommonAgent-OPEN to port $agent_port"
open_agent || fail "the daemon is not listening"
[[ "$reply" == *"CommonAgent-OPENED"* ]] || fail "the second open failed"
new_log
echo "\$ GET /work?seconds=120 on port $http_port"
get "$http_port" "/work?seconds=120" | tail -1 | sed 's/^/  /'
show "$prefix/bin/tovx_svcctl" stop
expect 1 "XVRT62604-E"
new_log
[ "$(service_state)" = Running ] || fail "the service ended after a refused stop"

step "A forced stop through the agent's stop command"
show "$prefix/bin/tovx_svcctl" stop -f
expect 0
wait_state Stop
new_log

step "Remove the service and the registration"
show "$prefix/bin/tovx_svcctl" deleteservice
expect 0
show "$prefix/bin/tovx_register.sh" remove
expect 0 "no longer registered"
left=$(cd "$TOVX_REGISTRY" && find . -name .values | sed 's|/.values$||')
[ -z "$left" ] || fail "still registered: $left"
pgrep -f "$work/.*tovxagent.jar" >/dev/null && fail "the agent still runs"
echo "nothing of the installation is left registered"
echo
echo "story: all steps passed"
