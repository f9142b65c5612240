#!/usr/bin/env bash
# The paged search benchmark: a directory of N people (default 100000), read by one
# version 3 client as one unpaged search and page by page (PAGE entries, default 500),
# in alternate rounds (bench/pagedbench.cc); then the server's resident memory per
# paged search held open (16 connections x 8), unsorted and sorted.
#
#   bench/paged.sh [N]
#
# Environment: BUILD (default build), PAGE (500), ROUNDS (5), WORKDIR (default /var/tmp),
# ATTRS (the one attribute asked for, 1.1 for none; default every attribute), KEEP=1
# keeps the instance. Runs inside a private network namespace (scripts/netns).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARVEL_BENCH_NETNS:-}" ]; then
  exec "$here/scripts/netns" env QUARVEL_BENCH_NETNS=1 "$0" "$@"
fi
n=${1:-100000}
build=${BUILD:-$here/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j4 --target quarvel quarvel-ldif >/dev/null
work=$(mktemp -d "${WORKDIR:-/var/tmp}/quarvel-paged-XXXXXX")
bench=$work/pagedbench
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$bench" "$here/bench/pagedbench.cc"
server_pid=""
. "$here/bench/common.sh"  # stop_started
cleanup() {
  stop_started "$server_pid" INT
  if [ "${KEEP:-0}" = 1 ]; then echo "instance kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work/db"
for prog in quarvel quarvel-ldif; do install -m 0755 "$build/$prog" "$work/"; done
cat >"$work/quarvel.conf" <<CONF
ldapv3 on
schemacheck off
loglevel 0
database ldbm
suffix "o=bench"
directory db
rootdn "cn=manager, o=bench"
rootpw secret
cachesize $((n + 20000))
dbcachesize $((8 * 1024 * 1024 + n * 1024))
index cn,uid eq,sub
CONF
python3 "$here/bench/people.py" "$n" >"$work/people.ldif"
(cd "$work" && ./quarvel-ldif import quarvel.conf <people.ldif 2>import.log) || {
  cat "$work/import.log" >&2; exit 1; }
(cd "$work" && exec ./quarvel -debug 2>server.log) &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/389) 2>/dev/null && break
  sleep 0.1
done
echo "machine: $(nproc) cores, $(awk '{print "load average", $1, $2, $3}' /proc/loadavg), $n entries"
args=(--port 389 --base "ou=people, o=bench" --bind-dn "cn=manager, o=bench"
      --bind-password secret --page "${PAGE:-500}" --rounds "${ROUNDS:-5}" --pid "$server_pid")
[ -n "${ATTRS:-}" ] && args+=(--attrs "$ATTRS")
"$bench" "${args[@]}"
