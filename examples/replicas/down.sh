#!/usr/bin/env bash
# Stops what examples/replicas/up.sh started (HAProxy, the feeder, the servers, each by
# the process id it recorded) and removes the network namespaces it made (listed in
# ROOT/namespaces); nothing else on the machine.
#
#   examples/replicas/down.sh [ROOT]   ROOT as given to up.sh (default /var/tmp/quarvel-replicas)
#   KEEP=0 also removes the instance folders (only a ROOT that up.sh made).
set -uo pipefail
root=${1:-/var/tmp/quarvel-replicas}
if [ ! -f "$root/.made-by-up.sh" ]; then
  echo "down.sh: $root was not made by up.sh; nothing to do" >&2
  exit 1
fi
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
if [ -f "$root/namespaces" ]; then
  while read -r ns; do
    [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
  done <"$root/namespaces"
  : >"$root/namespaces"
fi
[ "${KEEP:-1}" = 0 ] && rm -rf "$root"
echo "down"
