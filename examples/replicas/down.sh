#!/usr/bin/env bash
# Stops what examples/replicas/up.sh started (HAProxy, the feeder, the servers, each by
# the process id it recorded) and removes its network namespaces.
#
#   examples/replicas/down.sh [ROOT]   ROOT as given to up.sh (default /var/tmp/quarvel-replicas)
#   KEEP=0 also removes the instance folders.
set -uo pipefail
root=${1:-/var/tmp/quarvel-replicas}
stop_pid() {  # PIDFILE SIGNAL
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  if kill -0 "$pid" 2>/dev/null; then
    kill -"$2" "$pid"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  fi
  rm -f "$1"
}
stop_pid "$root/haproxy.pid" USR1   # HAProxy's soft stop
stop_pid "$root/feeder.pid" TERM
for f in "$root"/r*.pid "$root/master.pid"; do stop_pid "$f" INT; done
for ns in $(ip netns list | awk '$1 ~ /^qv-/ {print $1}'); do ip netns del "$ns"; done
[ "${KEEP:-1}" = 0 ] && rm -rf "$root"
echo "down"
