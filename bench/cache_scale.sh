#!/usr/bin/env bash
# The entry cache at scale: resident memory with every entry of a large directory
# cached, and search rates when the directory does not fit the cache, each rate run
# right after the same run against the loopback ceiling `limit`, beside the rate of a
# small directory that is all cached, in one run.
#
#   bench/cache_scale.sh [memory] [rates]        default: both
#
# Environment:
#   BUILD         build folder (default build; built here, RelWithDebInfo)
#   PROGRAMS      a folder holding quarvel and quarvel-ldif already built, used instead
#                 of BUILD (to measure a build kept aside)
#   N             people of the large directory (default 1000000)
#   SMALL         people of the small directory (default 10000)
#   CACHESIZE     entry cache of the large directory for the rates (default 100000)
#   CONNECTIONS   connection counts of the rate runs (default "16")
#   SECONDS_EACH  measured seconds per run (default 4; 0.5 s warm-up on top)
#   WORKDIR       parent of the instance folders (default /var/tmp; a real disk)
#   INSTANCES     folder of the instances (default $WORKDIR/quarvel-cache-scale); kept
#                 between runs, since importing a million people takes minutes: an
#                 instance whose import finished is used again (with the programs of
#                 this build), remove the folder to import afresh
#   LIMIT_SRC     source of the ceiling (default /work/shared/tools/limit/limit.cpp)
#   CPUS          CPU list every process of the run is pinned to (default: all)
#   SERVER_CPUS   CPU list of quarvel and limit, CLIENT_CPUS that of the load generator
#                 (default: both CPUS), so that the two sides do not take each other's
#                 cores
#   WARM_SECONDS  how long the memory section searches every person in turn (default
#                 N / 40,000 + 2), which must reach each of them once
#
# Everything runs inside a private network namespace (scripts/netns).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARVEL_BENCH_NETNS:-}" ]; then
  if [ -n "${CPUS:-}" ]; then
    exec taskset -c "$CPUS" "$here/scripts/netns" env QUARVEL_BENCH_NETNS=1 "$0" "$@"
  fi
  exec "$here/scripts/netns" env QUARVEL_BENCH_NETNS=1 "$0" "$@"
fi

sections=${*:-memory rates}
build=${BUILD:-$here/build}
big=${N:-1000000}
small=${SMALL:-10000}
cachesize=${CACHESIZE:-100000}
conns=${CONNECTIONS:-16}
secs=${SECONDS_EACH:-4}
limit_src=${LIMIT_SRC:-/work/shared/tools/limit/limit.cpp}
limit_port=11389
instances=${INSTANCES:-${WORKDIR:-/var/tmp}/quarvel-cache-scale}

if [ -n "${PROGRAMS:-}" ]; then
  build=$PROGRAMS
else
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j4 --target quarvel quarvel-ldif >/dev/null
fi
"$here/bench/build.sh" "$here/build-bench/loadgen"
server_cpus=${SERVER_CPUS:-$(taskset -cp $$ | sed 's/.*: //')}
client_cpus=${CLIENT_CPUS:-$(taskset -cp $$ | sed 's/.*: //')}
loadgen() { taskset -c "$client_cpus" "$here/build-bench/loadgen" "$@"; }
mkdir -p "$instances"
g++ -std=c++20 -O2 -pthread -o "$instances/limit" "$limit_src"

server_pid=""
limit_pid=""
. "$here/bench/common.sh"  # field, wait_port, stop_started
cleanup() {
  stop_started "$server_pid" INT
  stop_started "$limit_pid"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, $(awk '{print "load average", $1, $2, $3}' /proc/loadavg)," \
  "server and limit on CPUs $server_cpus, load generator on $client_cpus, instances in $instances"

# instance N: the folder of an instance of N people (the configuration of
# bench/run-all.sh: schema, access rules, replication log, indexes on cn and uid),
# imported once. Prints the folder.
instance() {
  local n=$1 dir=$instances/n$1
  if [ ! -f "$dir/imported" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/db"
    sed -e 's/o=example/o=bench/g' \
      -e "s/^dbcachesize .*/dbcachesize $((8 * 1024 * 1024 + n * 1024))/" \
      -e '/^index /d' \
      "$here/examples/instance/quarvel.conf" >"$dir/quarvel.conf"
    sed -i 's/^dbcachesize .*/&\nindex cn,uid eq,sub/' "$dir/quarvel.conf"
    python3 "$here/bench/people.py" "$n" --real-hashes >"$dir/people.ldif"
    install -m 0755 "$build/quarvel-ldif" "$dir/"
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$dir" && ./quarvel-ldif import quarvel.conf <people.ldif 2>import.log) || {
      cat "$dir/import.log" >&2; exit 1; }
    t1=$(date +%s.%N)
    rm -f "$dir/people.ldif"
    awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%d people imported in %.1f s\n", n, b - a }' \
      >"$dir/imported"
  fi
  install -m 0755 "$build/quarvel" "$dir/"
  echo "$dir"
}

# start DIR CACHESIZE: the server of the instance with that entry cache.
start() {
  sed -i "s/^cachesize .*/cachesize $2/" "$1/quarvel.conf"
  (cd "$1" && exec taskset -c "$server_cpus" ./quarvel -debug 2>server.log) &
  server_pid=$!
  wait_port 389
}

stop() {
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status"; }

# warm N [SECONDS]: base searches in turn over every person, 16 connections (by
# default for N / 40,000 + 2 seconds). Sets warmed to the searches made.
warmed=0
warm() {
  local n=$1 s=${2:-$(($1 / 40000 + 2))} out
  out=$(loadgen --port 389 --workload search-base --connections 16 --sequential 1 \
    --entries "$n" --first 1 --dn-template 'uid=user%d, ou=people, o=bench' \
    --warmup 0 --seconds "$s" --pid "$server_pid")
  warmed=$(field "$out" ops)
  echo "  warm-up: $warmed base searches in $s s"
}

memory_section() {
  echo
  echo "== memory: $big people, all cached (cachesize $((big + 1000)))"
  local dir
  dir=$(instance "$big")
  cat "$dir/imported"
  start "$dir" $((big + 1000))
  local before
  before=$(rss_kb)
  # Until every person has been searched once (a slow build takes longer).
  warm "$big" "${WARM_SECONDS:-$((big / 40000 + 2))}"
  local after
  after=$(rss_kb)
  local anon
  anon=$(awk '/^RssAnon/ { print $2 }' "/proc/$server_pid/status")
  awk -v b="$before" -v a="$after" -v an="$anon" -v n="$big" -v w="$warmed" 'BEGIN {
    c = w < n ? w : n
    printf "  resident memory: %d kB at the start, %d kB with %d entries cached (%d kB anonymous)\n", b, a, c, an
    printf "  per cached entry: %.0f bytes over the start; bound 20 MB + 1.2 KB x %d = %d kB: %s\n",
      (a - b) * 1024 / c, n, 20480 + 1.2 * n, c < n ? "not every entry cached (raise WARM_SECONDS)" : a <= 20480 + 1.2 * n ? "met" : "MISSED" }'
  stop
}

pair() {
  local label=$1
  shift
  local l q
  l=$(loadgen --port "$limit_port" --seconds "$secs" "$@")
  q=$(loadgen --port 389 --seconds "$secs" --pid "$server_pid" "$@")
  printf '%-14s %5s %10s %10s %7s %7s %7s %6s\n' "$label" "$(field "$q" connections)" \
    "$(field "$l" ops_per_sec)" "$(field "$q" ops_per_sec)" "$(field "$q" p50_us)" \
    "$(field "$q" p99_us)" \
    "$(awk -v a="$(field "$q" ops_per_sec)" -v b="$(field "$l" ops_per_sec)" \
      'BEGIN { printf "%.1f%%", (b > 0 ? 100 * a / b : 0) }')" "$(field "$q" errors)"
}

searches() {
  local n=$1
  printf '%-14s %5s %10s %10s %7s %7s %7s %6s\n' workload conns limit/s quarvel/s p50_us p99_us \
    ratio errors
  local common=(--entries "$n" --first 1 --base 'ou=people, o=bench')
  for c in $conns; do
    pair search-base --workload search-base --connections "$c" "${common[@]}" \
      --dn-template 'uid=user%d, ou=people, o=bench'
    pair search-sub-eq --workload search-sub-eq --connections "$c" "${common[@]}" \
      --filter-template '(uid=user%d)'
  done
}

rates_section() {
  taskset -c "$server_cpus" "$instances/limit" --port "$limit_port" --lifetime 7200 &
  limit_pid=$!
  wait_port "$limit_port"
  local dir
  echo
  echo "== rates: $small people, all cached (cachesize $((small + 1000)))"
  dir=$(instance "$small")
  start "$dir" $((small + 1000))
  warm "$small"
  searches "$small"
  stop
  echo
  echo "== rates: $big people, cachesize $cachesize (the working set does not fit)"
  dir=$(instance "$big")
  cat "$dir/imported"
  start "$dir" "$cachesize"
  warm "$big"
  searches "$big"
  echo "  resident memory after the runs: $(rss_kb) kB"
  stop
}

for s in $sections; do
  case "$s" in
    memory) memory_section ;;
    rates) rates_section ;;
    *) echo "cache_scale.sh: unknown section $s" >&2; exit 2 ;;
  esac
done
