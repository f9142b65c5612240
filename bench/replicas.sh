#!/usr/bin/env bash
# The replica benchmark: read scale-out through HAProxy on equal per-replica CPU
# budgets, and replication lag at 80 % of the master's sustained modify rate, on the
# layout of examples/replicas (one master, three replicas, the feeder, HAProxy; every
# server in a network namespace of its own).
#
#   bench/replicas.sh [ROOT]        ROOT: instance folders (default /var/tmp/quarvel-replicas-bench)
#
# Every process is pinned (taskset, all its threads) to CPUs of its own:
#   replica i          REPLICA_CPUS (default 1) CPUs each, from CPU 0 on: r1 0, r2 1, r3 2
#   HAProxy            the next LB_CPUS (default 7): it needs about 1.6 cores per replica's
#                      core at these rates, so with fewer it is the bound of the three-replica
#                      run (at 2 CPUs a replica and 4 for HAProxy, HAProxy used 3.8 of its 4
#                      and each replica 1.1 of its 2)
#   loadgen, replag    the next CLIENT_CPUS (default 3)
#   master and feeder  the next MASTER_CPUS (default 2)
# (15 CPUs in all with the defaults.)
# 1. Searches through HAProxy at 48 client connections (bench/loadgen in HAProxy's
#    namespace, to its 127.0.0.1:389): base and subtree equality, first with one replica
#    in service (the other two disabled on HAProxy's admin socket), then with three, one
#    right after the other: the same budget per replica, so three should give three
#    times the reads. Ops/s and the cores each process used (CPU time from
#    /proc/<pid>/stat over the run, divided by its length).
# 2. The master's sustained modify rate (loadgen modify, 16 connections, straight to the
#    master), then replication lag (bench/replag.py) at 80 % of it.
# The machine's load average is printed beside each figure: other work on the machine
# shares the CPUs the processes are pinned to.
#
# Environment: BUILD (default build), ENTRIES (default 10000), SECONDS_EACH (default 5),
# LAG_SECONDS (default 10), LAG_FRACTION (default 0.8). Everything is stopped again at
# the end (examples/replicas/down.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/var/tmp/quarvel-replicas-bench}
export ENTRIES=${ENTRIES:-10000}
secs=${SECONDS_EACH:-5}
lag_secs=${LAG_SECONDS:-10}
lag_fraction=${LAG_FRACTION:-0.8}
per_replica=${REPLICA_CPUS:-1}
lb_n=${LB_CPUS:-7}
client_n=${CLIENT_CPUS:-3}
master_n=${MASTER_CPUS:-2}
loadgen=$root/loadgen

span() { echo "$1-$(($1 + $2 - 1))"; }  # FIRST COUNT -> "first-last"
r_cpus=()
for i in 1 2 3; do r_cpus[$i]=$(span $(((i - 1) * per_replica)) "$per_replica"); done
next=$((3 * per_replica))
lb_cpus=$(span $next "$lb_n"); next=$((next + lb_n))
client_cpus=$(span $next "$client_n"); next=$((next + client_n))
master_cpus=$(span $next "$master_n"); next=$((next + master_n))
if [ "$next" -gt "$(nproc)" ]; then
  echo "replicas.sh: the layout needs $next CPUs, the machine has $(nproc)" >&2
  exit 1
fi

"$here/examples/replicas/down.sh" "$root" >/dev/null 2>&1 || true
"$here/examples/replicas/up.sh" "$root" >/dev/null
trap '"$here/examples/replicas/down.sh" "$root" >/dev/null' EXIT
"$here/bench/build.sh" "$loadgen"

pin() { taskset -a -p -c "$2" "$1" >/dev/null; }  # PID CPUS (every thread)
pin "$(cat "$root/master.pid")" "$master_cpus"
pin "$(cat "$root/feeder.pid")" "$master_cpus"
pin "$(cat "$root/haproxy.pid")" "$lb_cpus"
for i in 1 2 3; do pin "$(cat "$root/r$i.pid")" "${r_cpus[$i]}"; done

admin() { python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(s.recv(65536).decode(), end="")' "$root/haproxy.sock" "$1"; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system clock ticks
load() { cut -d' ' -f1 /proc/loadavg; }
tick=$(getconf CLK_TCK)
pids="master:$(cat "$root/master.pid") r1:$(cat "$root/r1.pid") r2:$(cat "$root/r2.pid") r3:$(cat "$root/r3.pid") haproxy:$(cat "$root/haproxy.pid") feeder:$(cat "$root/feeder.pid")"
# Every replica reads each entry once (base and subtree searches, in each namespace
# on its own loopback), so that every measured run finds warm caches.
for i in 1 2 3; do
  for w in search-base search-sub-eq; do
    ip netns exec qv-r$i taskset -c "$client_cpus" "$loadgen" --host 127.0.0.1 --port 389 \
      --connections 4 --seconds 3 --workload "$w" --sequential 1 --entries "$ENTRIES" --first 1 \
      --base ou=people,o=bench --dn-template 'uid=user%d,ou=people,o=bench' \
      --filter-template '(uid=user%d)' >/dev/null
  done
done
sleep 1  # the health checks see every replica up

# Runs loadgen in namespace NS with ARGS..., printing one table row: ops/s, errors, the
# cores each server process used over the run, loadgen's own, and the load average.
run() {  # LABEL NS ARGS...
  local label=$1 ns=$2
  shift 2
  local before=() p name out t0 t1 load0
  for p in $pids; do before+=("$(cpu "${p#*:}")"); done
  load0=$(load)
  t0=$(date +%s.%N)
  out=$(ip netns exec "$ns" /usr/bin/time -f 'loadgen_cpu=%U %S' taskset -c "$client_cpus" \
        "$loadgen" "$@" 2>&1 | tr '\n' ' ') || true
  t1=$(date +%s.%N)
  local i=0 cores="" s
  s=$(echo "$t1 - $t0" | bc)
  for p in $pids; do
    name=${p%%:*}
    cores+=$(awk -v a="${before[$i]}" -v b="$(cpu "${p#*:}")" -v t="$tick" -v s="$s" -v n="$name" \
      'BEGIN { c = (b - a) / t / s; if (c >= 0.05) printf "%s %.2f, ", n, c }')
    i=$((i + 1))
  done
  cores+=$(grep -o 'loadgen_cpu=[0-9.]* [0-9.]*' <<<"$out" | cut -d= -f2 |
           awk -v s="$s" '{ printf "loadgen %.2f", ($1 + $2) / s }') || true
  RUN_OPS=$(grep -o 'ops_per_sec=[0-9.]*' <<<"$out" | cut -d= -f2) || RUN_OPS=0
  grep -o 'loadgen: [^:]*' <<<"$out" | sort | uniq -c >&2 || true
  printf '| %s | %s | %s | %s | %s / %s |\n' "$label" "$RUN_OPS" \
    "$(grep -o 'errors=[0-9]*\|failed_connections=[0-9]*\|p99_us=[0-9]*' <<<"$out" | tr '\n' ' ')" \
    "$cores" "$load0" "$(load)"
}

search_args() {  # WORKLOAD
  local args=(--host 127.0.0.1 --port 389 --connections 48 --seconds "$secs" --entries "$ENTRIES"
              --base ou=people,o=bench --first 1 --workload "$1")
  if [ "$1" = search-base ]; then
    args+=(--dn-template 'uid=user%d,ou=people,o=bench')
  else
    args+=(--filter-template '(uid=user%d)')
  fi
  echo "${args[@]}"
}

echo "## Searches through HAProxy, 48 connections, $ENTRIES entries, ${secs}s each"
echo
echo "Pinned: r1 ${r_cpus[1]}, r2 ${r_cpus[2]}, r3 ${r_cpus[3]}, HAProxy $lb_cpus, loadgen $client_cpus, master and feeder $master_cpus."
echo
echo "| workload, replicas | ops/s | errors, p99 | cores used | load average before / after |"
echo "|---|---|---|---|---|"
for w in search-base search-sub-eq; do
  # shellcheck disable=SC2046
  for round in 1 2; do  # two rounds: the spread says how much the machine's load moves a figure
    admin "disable server ldap/r2" >/dev/null
    admin "disable server ldap/r3" >/dev/null
    sleep 1
    run "$w, 1" qv-lb $(search_args "$w")
    one=$RUN_OPS
    admin "enable server ldap/r2" >/dev/null
    admin "enable server ldap/r3" >/dev/null
    sleep 3
    run "$w, 3" qv-lb $(search_args "$w")
    echo "| $w: 3 against 1 (round $round) | $(echo "scale=2; $RUN_OPS / $one" | bc)× | | | |"
  done
done
echo
echo "## The master's sustained modify rate (16 connections, in the master's namespace, ${secs}s)"
echo
echo "| workload | ops/s | errors, p99 | cores used | load average before / after |"
echo "|---|---|---|---|---|"
run "modify" qv-master --host 127.0.0.1 --port 389 --connections 16 --seconds "$secs" \
  --entries "$ENTRIES" --first 1 --workload modify --dn-template 'uid=user%d,ou=people,o=bench' \
  --bind-dn cn=manager,o=bench --bind-password "${ROOT_PW:-secret}"
master_rate=${RUN_OPS%.*}
# The replicas take the burst of changes first: wait until each is back in the pool.
for _ in $(seq 1 600); do
  ready=0
  for f in "$root"/master/replog.*.status; do grep -q '^ready' "$f" && ready=$((ready + 1)); done
  [ "$ready" -ge 3 ] && break
  sleep 0.5
done
echo
rate=$(echo "$master_rate * $lag_fraction / 1" | bc)
echo "## Replication lag at $lag_fraction of $master_rate modifies/s (master's answer to visible on all three replicas), ${lag_secs}s"
echo
echo "load average before: $(load)"
ip netns exec qv-net taskset -c "$client_cpus" python3 "$here/bench/replag.py" 10.78.0.1 \
  10.78.0.11,10.78.0.12,10.78.0.13 "$rate" "$lag_secs"
echo "load average after: $(load)"
