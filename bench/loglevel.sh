#!/usr/bin/env bash
# What the statistics log costs: base-object searches at 16 connections against one
# instance run at the default "loglevel 256" (a SRCH and a RESULT line per search) and at
# "loglevel 0", each pair right after the same run against the loopback ceiling `limit`,
# repeated ROUNDS times in alternation so that drifting load on the machine hits both.
#
#   bench/loglevel.sh
#
# Environment:
#   BUILD         build folder (default build; quarvel and quarvel-ldif built here)
#   OLD_QUARVEL   a second quarvel binary measured the same way at loglevel 256 (e.g. one
#                 built before a change to the log), printed as "old-256"
#   COUNT         entries (default 10000), all of them in the entry cache
#   CONNECTIONS   (default 16)
#   SECONDS_EACH  measured seconds per run (default 4; 0.5 s warm-up on top)
#   ROUNDS        (default 3)
#   SERVER_CPUS   CPUs the server is pinned to (default 0-5), LOADGEN_CPUS the load
#                 generator and the ceiling (default 6-11)
#   WORKDIR       parent of the instance folder (default /var/tmp)
#
# Prints one row per run: ops/s, p50/p99, the ratio to the ceiling of the same round, the
# server's CPU seconds per operation (from /proc/PID/stat), and per round the rate at 256
# as a share of the rate at 0. Runs inside a private network namespace (scripts/netns).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARVEL_BENCH_NETNS:-}" ]; then
  exec "$here/scripts/netns" env QUARVEL_BENCH_NETNS=1 "$0" "$@"
fi

build=${BUILD:-$here/build}
count=${COUNT:-10000}
conns=${CONNECTIONS:-16}
secs=${SECONDS_EACH:-4}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-0-5}
loadgen_cpus=${LOADGEN_CPUS:-6-11}
limit_src=${LIMIT_SRC:-/work/shared/tools/limit/limit.cpp}
limit_port=11389
workroot=${WORKDIR:-/var/tmp}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target quarvel quarvel-ldif >/dev/null
loadgen=$here/build-bench/loadgen
"$here/bench/build.sh" "$loadgen"
. "$here/bench/common.sh"  # field, wait_port, stop_started

work=$(mktemp -d "$workroot/quarvel-loglevel-XXXXXX")
server_pid=""
limit_pid=""
cleanup() {
  stop_started "$server_pid" INT
  stop_started "$limit_pid"
  rm -rf "$work"
}
trap cleanup EXIT
g++ -std=c++20 -O2 -pthread -o "$work/limit" "$limit_src"

echo "machine: $(nproc) cores, $(awk '{print "load average", $1, $2, $3}' /proc/loadavg);" \
  "server on CPUs $server_cpus, load generator and ceiling on $loadgen_cpus"

dir=$work/instance
mkdir -p "$dir/db" "$dir/log"
install -m 0755 "$build/quarvel" "$build/quarvel-ldif" "$dir/"
[ -n "${OLD_QUARVEL:-}" ] && install -m 0755 "$OLD_QUARVEL" "$dir/quarvel-old"
sed -e 's/o=example/o=bench/g' -e "s/^cachesize .*/cachesize $((count + 20000))/" \
  -e "s/^dbcachesize .*/dbcachesize $((8 * 1024 * 1024 + count * 1024))/" \
  "$here/examples/instance/quarvel.conf" >"$dir/quarvel.conf"
python3 "$here/bench/people.py" "$count" >"$dir/people.ldif"
(cd "$dir" && ./quarvel-ldif import quarvel.conf <people.ldif 2>import.log) || {
  cat "$dir/import.log" >&2; exit 1; }

taskset -c "$loadgen_cpus" "$work/limit" --port "$limit_port" --lifetime 7200 &
limit_pid=$!
wait_port "$limit_port"

opts=(--workload search-base --connections "$conns" --entries "$count"
  --first 1 --dn-template 'uid=user%d, ou=people, o=bench')

# run LEVEL BINARY: one measured run of the instance at that log level; prints the row and
# leaves ops/s in $rate.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run() {
  local level=$1 bin=$2 label=$3
  sed -i "s/^loglevel .*/loglevel $level/" "$dir/quarvel.conf"
  (cd "$dir" && exec taskset -c "$server_cpus" "./$bin" -debug >/dev/null 2>server.log) &
  server_pid=$!
  wait_port 389
  # The first pass brings every entry into the cache.
  taskset -c "$loadgen_cpus" "$loadgen" --port 389 --seconds 1 --sequential 1 "${opts[@]}" >/dev/null
  local t0 q t1
  t0=$(cpu_ticks "$server_pid")
  q=$(taskset -c "$loadgen_cpus" "$loadgen" --port 389 --seconds "$secs" "${opts[@]}")
  t1=$(cpu_ticks "$server_pid")
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  rate=$(field "$q" ops_per_sec)
  local ops
  ops=$(field "$q" ops)
  printf '%-8s %2s %10s %7s %7s %7s %9s %8s\n' "$label" "$round" "$rate" "$(field "$q" p50_us)" \
    "$(field "$q" p99_us)" \
    "$(awk -v a="$rate" -v b="$limit_rate" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')" \
    "$(awk -v t="$((t1 - t0))" -v n="$ops" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.1f", (n > 0 ? 1e6 * t / hz / n : 0) }')" \
    "$(field "$q" errors)"
}

printf '%-8s %2s %10s %7s %7s %7s %9s %8s\n' run round ops/s p50_us p99_us ratio cpu_us/op errors
for round in $(seq "$rounds"); do
  l=$(taskset -c "$loadgen_cpus" "$loadgen" --port "$limit_port" --seconds "$secs" "${opts[@]}")
  limit_rate=$(field "$l" ops_per_sec)
  printf '%-8s %2s %10s %7s %7s\n' limit "$round" "$limit_rate" "$(field "$l" p50_us)" \
    "$(field "$l" p99_us)"
  run 256 quarvel 256
  r256=$rate
  run 0 quarvel 0
  r0=$rate
  if [ -n "${OLD_QUARVEL:-}" ]; then run 256 quarvel-old old-256; fi
  awk -v a="$r256" -v b="$r0" -v r="$round" \
    'BEGIN { printf "round %s: loglevel 256 at %.1f%% of loglevel 0\n", r, (b > 0 ? 100 * a / b : 0) }'
done
