#!/usr/bin/env bash
# The server benchmark: read and update scenarios against quarvel, each measured right
# after the same run against the loopback ceiling `limit`, printed as tables of ratios.
#
#   bench/run-all.sh [read] [update]        default: both
#
# Environment:
#   BUILD         build folder (default build; configured RelWithDebInfo and built here)
#   COUNTS        directory sizes of the read scenarios (default "10000 100000")
#   CACHESIZE     entry cache of the read instances in entries (default N + 20,000: the
#                 whole directory); smaller, the reads keep missing and evicting
#   UPDATE_COUNT  directory size of the update scenarios (default 10000)
#   SECONDS_EACH  measured seconds per run (default 4; 0.5 s warm-up on top)
#   WORKDIR       parent of the instance folders (default /var/tmp); it must be a real
#                 disk, since updates are synced before they are answered
#   LIMIT_SRC     source of the ceiling (default /work/shared/tools/limit/limit.cpp);
#                 it is compiled into the instance folder, outside this tree
#   KEEP          1 keeps the instance folders (server logs, raw loadgen lines)
#   SERVER_CPUS   CPU list the server is pinned to (taskset -c), e.g. 0-7; default none
#   LOADGEN_CPUS  CPU list the load generator and the ceiling are pinned to; default none
#
# Everything runs inside a private network namespace (scripts/netns): the servers on
# their ports and the load generator share it, and nothing touches the host's network.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARVEL_BENCH_NETNS:-}" ]; then
  exec "$here/scripts/netns" env QUARVEL_BENCH_NETNS=1 "$0" "$@"
fi

sections=${*:-read update}
build=${BUILD:-$here/build}
counts=${COUNTS:-10000 100000}
update_count=${UPDATE_COUNT:-10000}
secs=${SECONDS_EACH:-4}
limit_src=${LIMIT_SRC:-/work/shared/tools/limit/limit.cpp}
limit_port=11389
workroot=${WORKDIR:-/var/tmp}

# ------------------------------------------------------------------ build
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target quarvel quarvel-ldif quarvel-passwd >/dev/null
loadgen=$here/build-bench/loadgen
"$here/bench/build.sh" "$loadgen"

fstype=$(findmnt -n -o FSTYPE -T "$workroot")
case "$fstype" in
  tmpfs | ramfs) echo "run-all.sh: $workroot is on $fstype; give WORKDIR a disk folder" >&2; exit 1 ;;
esac
work=$(mktemp -d "$workroot/quarvel-bench-XXXXXX")
server_pid=""
limit_pid=""
. "$here/bench/common.sh"  # field, wait_port, stop_started
cleanup() {
  stop_started "$server_pid" INT
  stop_started "$limit_pid"
  if [ "${KEEP:-0}" = 1 ]; then echo "instances kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
g++ -std=c++20 -O2 -pthread -o "$work/limit" "$limit_src"
raw=$work/raw.txt

echo "machine: $(nproc) cores, $(awk '{print "load average", $1, $2, $3}' /proc/loadavg)," \
  "instances in $work ($fstype)"

# ------------------------------------------------------------------ helpers


# Runs a command pinned to the CPU list, or as it is when the list is empty.
pinned() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

start_limit() {
  # Started directly (not through a shell function, whose subshell $! would name), so
  # that the cleanup stops the ceiling itself.
  if [ -n "${LOADGEN_CPUS:-}" ]; then
    taskset -c "$LOADGEN_CPUS" "$work/limit" --port "$limit_port" --lifetime 7200 &
  else
    "$work/limit" --port "$limit_port" --lifetime 7200 &
  fi
  limit_pid=$!
  wait_port "$limit_port"
}

# make_instance DIR N: programs, an example-like configuration for o=bench (schema,
# access rules, replication log of the example; indexes on cn and uid; caches that
# hold the whole directory) and N imported people.
make_instance() {
  local dir=$1 n=$2 cache=${3:-$(($2 + 20000))}
  mkdir -p "$dir/db"
  for prog in quarvel quarvel-ldif quarvel-passwd; do install -m 0755 "$build/$prog" "$dir/"; done
  sed -e 's/o=example/o=bench/g' \
    -e "s/^cachesize .*/cachesize $cache/" \
    -e "s/^dbcachesize .*/dbcachesize $((8 * 1024 * 1024 + n * 1024))/" \
    -e '/^index /d' \
    "$here/examples/instance/quarvel.conf" >"$dir/quarvel.conf"
  sed -i 's/^dbcachesize .*/&\nindex cn,uid eq,sub/' "$dir/quarvel.conf"
  python3 "$here/bench/people.py" "$n" --real-hashes >"$dir/people.ldif"
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$dir" && ./quarvel-ldif import quarvel.conf <people.ldif 2>import.log) || {
    cat "$dir/import.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v n="$n" -v a="$t0" -v b="$t1" -v kb="$(du -sk "$dir/db" | cut -f1)" \
    'BEGIN { printf "instance: %d people imported in %.2f s, database %.1f MB\n", n, b - a, kb / 1024 }'
}

start_server() {
  (cd "$1" && exec taskset -c "${SERVER_CPUS:-0-$(($(nproc) - 1))}" ./quarvel -debug 2>>server.log) &
  server_pid=$!
  wait_port 389
}

stop_server() {
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# pair LABEL PORT-INDEPENDENT-OPTIONS...: one run against limit, then the same against
# quarvel; prints one table row and keeps both raw lines.
pair() {
  local label=$1
  shift
  local l q
  l=$(pinned "${LOADGEN_CPUS:-}" "$loadgen" --port "$limit_port" --seconds "$secs" "$@")
  q=$(pinned "${LOADGEN_CPUS:-}" "$loadgen" --port 389 --seconds "$secs" --pid "$server_pid" "$@")
  printf 'limit   %s\nquarvel %s\n' "$l" "$q" >>"$raw"
  local lr qr
  lr=$(field "$l" ops_per_sec)
  qr=$(field "$q" ops_per_sec)
  printf '%-22s %5s %10s %7s %10s %7s %7s %7s %8s %6s %9s\n' "$label" \
    "$(field "$q" connections)" "$lr" "$(field "$l" p50_us)" "$qr" "$(field "$q" p50_us)" \
    "$(field "$q" p99_us)" \
    "$(awk -v a="$qr" -v b="$lr" 'BEGIN { printf "%.1f%%", (b > 0 ? 100 * a / b : 0) }')" \
    "$(($(field "$q" p50_us) - $(field "$l" p50_us)))" "$(field "$q" errors)" \
    "$(field "$q" rss_peak_kb)"
}

header() {
  printf '%-22s %5s %10s %7s %10s %7s %7s %7s %8s %6s %9s\n' workload conns limit/s l_p50 \
    quarvel/s q_p50 q_p99 ratio p50+us errors rss_kb
}

# ------------------------------------------------------------------ read scenarios
read_section() {
  local n=$1 dir=$work/read$1
  echo
  echo "== read, $n entries, cachesize ${CACHESIZE:-$((n + 20000))}"
  make_instance "$dir" "$n" "${CACHESIZE:-$((n + 20000))}"
  start_server "$dir"
  # Bring every entry into the entry cache once: base searches in turn over all of them.
  local warm
  warm=$("$loadgen" --port 389 --workload search-base --connections 16 --sequential 1 \
    --entries "$n" --first 1 --dn-template 'uid=user%d, ou=people, o=bench' \
    --warmup 0 --seconds $((n / 20000 + 2)) --pid "$server_pid")
  echo "cache warm-up: $(field "$warm" ops) base searches, rss $(field "$warm" rss_kb) kB"
  header
  local common=(--entries "$n" --first 1 --base 'ou=people, o=bench')
  for c in 1 4 16; do
    pair search-base --workload search-base --connections "$c" "${common[@]}" \
      --dn-template 'uid=user%d, ou=people, o=bench'
  done
  for c in 1 4 16; do
    pair search-sub-eq --workload search-sub-eq --connections "$c" "${common[@]}" \
      --filter-template '(uid=user%d)'
  done
  for c in 1 4 16; do
    pair bind-ssha512 --workload bind --connections "$c" "${common[@]}" \
      --dn-template 'uid=user%d, ou=people, o=bench' --password 'secret%d'
  done
  local rss
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status")
  awk -v r="$rss" -v n="$n" 'BEGIN { printf "resident memory after the runs: %d kB; bound 20 MB + 2 KB x %d entries = %d kB (%s)\n", r, n, 20480 + 2 * n, r <= 20480 + 2 * n ? "met" : "MISSED" }'
  stop_server
}

# ------------------------------------------------------------------ update scenarios
# update_pair DIR LABEL OPTIONS...: a pair run on a server started for it alone, then the
# commits per log flush of that run (the server's closing statistics line: every update
# it committed, and the flushes of its log they shared).
update_pair() {
  local dir=$1
  shift
  start_server "$dir"
  pair "$@"
  stop_server
  grep "updates committed" "$dir/server.log" | tail -n 1 | awk '/updates committed/ {
    c = $(NF - 5); f = $(NF - 2)
    printf "    %d commits, %d log flushes: %.2f commits per flush\n", c, f, (f > 0 ? c / f : 0) }'
}

update_section() {
  local n=$update_count dir=$work/update
  echo
  echo "== updates, $n entries to start with, every update committed to disk before its answer"
  make_instance "$dir" "$n"
  header
  local root=(--bind-dn 'cn=manager, o=bench' --bind-password secret)
  local c first=1000000
  for c in 1 4 16; do
    # Fresh numbers for every run: the adds of one run never collide with another's.
    update_pair "$dir" add --workload add --connections "$c" --first "$first" --entries 0 \
      "${root[@]}" --dn-template 'uid=user%d, ou=people, o=bench'
    first=$((first + 1000000))
  done
  for c in 1 4 16; do
    update_pair "$dir" modify --workload modify --connections "$c" --first 1 --entries "$n" \
      "${root[@]}" --dn-template 'uid=user%d, ou=people, o=bench' --mod-attr description
  done
  start_server "$dir"
  pair bind-ssha512 --workload bind --connections 16 --first 1 --entries "$n" \
    --dn-template 'uid=user%d, ou=people, o=bench' --password 'secret%d'
  stop_server
}

start_limit
for s in $sections; do
  case "$s" in
    read) for n in $counts; do read_section "$n"; done ;;
    update) update_section ;;
    *) echo "run-all.sh: unknown section $s" >&2; exit 2 ;;
  esac
done
echo
echo "raw loadgen lines: $raw$([ "${KEEP:-0}" = 1 ] || echo ' (removed; KEEP=1 keeps them)')"
