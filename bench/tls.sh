#!/usr/bin/env bash
# TLS figures: base searches over established connections (plain, LDAPS, StartTLS) at 16
# connections, and new connections per second (TCP, the handshake, an anonymous bind,
# an unbind) at 1 and 16 clients, plain and LDAPS, with a P-256 ECDSA and an RSA-2048
# certificate. Printed as loadgen lines and the ratios the targets name.
#
#   bench/tls.sh        (BUILD, COUNT (default 10000), SECONDS_EACH (default 4), WORKDIR)
#
# Runs inside a private network namespace (scripts/netns), like run-all.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARVEL_BENCH_NETNS:-}" ]; then
  exec "$here/scripts/netns" env QUARVEL_BENCH_NETNS=1 "$0" "$@"
fi
build=${BUILD:-$here/build}
count=${COUNT:-10000}
secs=${SECONDS_EACH:-4}
workroot=${WORKDIR:-/var/tmp}
cmake --build "$build" -j4 --target quarvel quarvel-ldif quarvel-passwd >/dev/null
loadgen=$here/build-bench/loadgen
"$here/bench/build.sh" "$loadgen"
work=$(mktemp -d "$workroot/quarvel-tls-bench-XXXXXX")
server_pid=""
. "$here/bench/common.sh"  # field, wait_port, stop_started
cleanup() {
  stop_started "$server_pid" INT
  rm -rf "$work"
}
trap cleanup EXIT
echo "machine: $(nproc) cores, $(awk '{print "load average", $1, $2, $3}' /proc/loadavg)"


dir=$work/instance
mkdir -p "$dir/db"
for prog in quarvel quarvel-ldif quarvel-passwd; do install -m 0755 "$build/$prog" "$dir/"; done
sed -e 's/o=example/o=bench/g' -e "s/^cachesize .*/cachesize $((count + 20000))/" \
  "$here/examples/instance/quarvel.conf" >"$dir/quarvel.conf"
python3 "$here/bench/people.py" "$count" >"$dir/people.ldif"
(cd "$dir" && ./quarvel-ldif import quarvel.conf <people.ldif 2>import.log)
base_conf=$(cat "$dir/quarvel.conf")

run() { "$loadgen" --seconds "$secs" --entries "$count" --first 1 --base o=bench \
  --dn-template "uid=user%d,ou=people,o=bench" "$@"; }

for kind in ec rsa; do
  if [ "$kind" = ec ]; then keyopt=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); label="ECDSA P-256"
  else keyopt=(-newkey rsa:2048); label="RSA 2048"; fi
  (umask 077 && openssl req -x509 "${keyopt[@]}" -nodes -keyout "$dir/server.key" \
    -out "$dir/server.pem" -days 2 -subj /CN=localhost 2>/dev/null)
  printf '%s\ntlscertificate server.pem\ntlskey server.key\nldapsport 636\n' "$base_conf" \
    >"$dir/quarvel.conf"
  (cd "$dir" && exec ./quarvel -debug 2>server.log) &
  server_pid=$!
  wait_port 389
  wait_port 636
  echo "== certificate: $label"
  plain=$(run --workload search-base --connections 16); echo "$plain"
  ldaps=$(run --workload search-base --connections 16 --tls ldaps --port 636); echo "$ldaps"
  stls=$(run --workload search-base --connections 16 --tls starttls); echo "$stls"
  awk -v p="$(field "$plain" ops_per_sec)" -v l="$(field "$ldaps" ops_per_sec)" \
    -v s="$(field "$stls" ops_per_sec)" \
    'BEGIN { printf "search-base at 16: LDAPS/plain %.2f, StartTLS/plain %.2f (target >= 0.6)\n", l / p, s / p }'
  for c in 1 16; do
    run --workload connect --connections "$c"
    run --workload connect --connections "$c" --tls ldaps --port 636
  done
  kill -INT "$server_pid"; wait "$server_pid" || true; server_pid=""
done
