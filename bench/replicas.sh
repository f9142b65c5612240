#!/usr/bin/env bash
# The replica benchmark: read scale-out through HAProxy and replication lag, on the
# layout of examples/replicas (one master, three replicas, the feeder, HAProxy; every
# server in a network namespace of its own).
#
#   bench/replicas.sh [ROOT]        ROOT: instance folders (default /var/tmp/quarvel-replicas-bench)
#
# 1. Searches through HAProxy at 48 client connections (bench/loadgen in HAProxy's
#    namespace, to its 127.0.0.1:389): base and subtree equality, first with one replica
#    in service (the other two disabled on HAProxy's admin socket), then with three, one
#    right after the other; ops/s and the CPU seconds each process used.
# 2. Replication lag (bench/replag.py) at 500 and 2,000 updates/s.
#
# Environment: BUILD (default build), ENTRIES (default 10000), SECONDS_EACH (default 5),
# LAG_SECONDS (default 10). Everything is stopped again at the end (examples/replicas/down.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/var/tmp/quarvel-replicas-bench}
export ENTRIES=${ENTRIES:-10000}
secs=${SECONDS_EACH:-5}
lag_secs=${LAG_SECONDS:-10}
loadgen=$root/loadgen

"$here/examples/replicas/down.sh" "$root" >/dev/null 2>&1 || true
"$here/examples/replicas/up.sh" "$root" >/dev/null
trap '"$here/examples/replicas/down.sh" "$root" >/dev/null' EXIT
"$here/bench/build.sh" "$loadgen"

admin() { python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(s.recv(65536).decode(), end="")' "$root/haproxy.sock" "$1"; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system clock ticks
tick=$(getconf CLK_TCK)
pids="master:$(cat "$root/master.pid") r1:$(cat "$root/r1.pid") r2:$(cat "$root/r2.pid") r3:$(cat "$root/r3.pid") haproxy:$(cat "$root/haproxy.pid") feeder:$(cat "$root/feeder.pid")"
# Every replica reads each entry once (base and subtree searches, in each namespace
# on its own loopback), so that every measured run finds warm caches.
for i in 1 2 3; do
  for w in search-base search-sub-eq; do
    ip netns exec qv-r$i "$loadgen" --host 127.0.0.1 --port 389 --connections 4 --seconds 3 \
      --workload "$w" --sequential 1 --entries "$ENTRIES" --first 1 --base ou=people,o=bench \
      --dn-template 'uid=user%d,ou=people,o=bench' --filter-template '(uid=user%d)' >/dev/null
  done
done
sleep 1  # the health checks see every replica up

run() {  # WORKLOAD REPLICAS
  local before=() p name out
  for p in $pids; do before+=("$(cpu "${p#*:}")"); done
  local t0 t1
  t0=$(date +%s.%N)
  local args=(--host 127.0.0.1 --port 389 --connections 48 --seconds "$secs" --entries "$ENTRIES"
              --base ou=people,o=bench)
  if [ "$1" = search-base ]; then
    args+=(--workload search-base --dn-template 'uid=user%d,ou=people,o=bench' --first 1)
  else
    args+=(--workload search-sub-eq --filter-template '(uid=user%d)' --first 1)
  fi
  out=$(ip netns exec qv-lb /usr/bin/time -f 'loadgen_cpu=%U+%S' "$loadgen" "${args[@]}" 2>&1 | tr '\n' ' ')
  t1=$(date +%s.%N)
  local i=0 cpus=""
  for p in $pids; do
    name=${p%%:*}
    cpus+=$(awk -v a="${before[$i]}" -v b="$(cpu "${p#*:}")" -v t="$tick" -v s="$(echo "$t1 - $t0" | bc)" \
      -v n="$name" 'BEGIN { printf "%s=%.0f%% ", n, 100 * (b - a) / t / s }')
    i=$((i + 1))
  done
  local ops
  ops=$(grep -o 'ops_per_sec=[0-9.]*' <<<"$out" | cut -d= -f2)
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$ops" "$(grep -o 'errors=[0-9]*\|failed_connections=[0-9]*' <<<"$out" | tr '\n' ' ')" "$cpus$(grep -o 'loadgen_cpu=[0-9.+]*' <<<"$out")"
}

echo "## Searches through HAProxy, 48 connections, $ENTRIES entries, ${secs}s each"
echo
echo "| workload | replicas | ops/s | errors | CPU per process (% of one core; loadgen: CPU seconds) |"
echo "|---|---|---|---|---|"
for w in search-base search-sub-eq; do
  admin "disable server ldap/r2" >/dev/null
  admin "disable server ldap/r3" >/dev/null
  sleep 1
  run "$w" 1
  admin "enable server ldap/r2" >/dev/null
  admin "enable server ldap/r3" >/dev/null
  sleep 3
  run "$w" 3
done
echo
echo "## Replication lag (master's answer to visible on all three replicas), ${lag_secs}s each"
echo
for rate in 500 2000; do
  ip netns exec qv-net python3 "$here/bench/replag.py" 10.78.0.1 10.78.0.11,10.78.0.12,10.78.0.13 "$rate" "$lag_secs"
done
