#!/usr/bin/env bash
# Runs the benchmark matrix with the load generator against one server and prints one
# key=value line per run: every workload in $WORKLOADS at every count in $CONNECTIONS.
#   bench/matrix.sh PORT [PID] [-- EXTRA LOADGEN OPTIONS]
# Environment: WORKLOADS (default "search-base search-sub-eq bind"), CONNECTIONS
# (default "1 4 16"), SECONDS_EACH (default 4), LOADGEN (default build-bench/loadgen,
# built when missing).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
port="${1:?usage: bench/matrix.sh PORT [PID] [-- OPTIONS]}"; shift
pid=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then pid="$1"; shift; fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi
loadgen="${LOADGEN:-$here/../build-bench/loadgen}"
[ -x "$loadgen" ] || "$here/build.sh" "$loadgen"
for w in ${WORKLOADS:-search-base search-sub-eq bind}; do
  for c in ${CONNECTIONS:-1 4 16}; do
    "$loadgen" --port "$port" --workload "$w" --connections "$c" \
      --seconds "${SECONDS_EACH:-4}" ${pid:+--pid "$pid"} "$@"
  done
done
