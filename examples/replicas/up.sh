#!/usr/bin/env bash
# Brings up one quarvel master, three read-only replicas, the replication feeder and
# HAProxy in front of the replicas, all on this machine:
#
#   qv-net       the bridge qvbr0 (10.78.0.254), from which clients reach everything
#   qv-master    the master (10.78.0.1:389) and quarvel-replicate beside it
#   qv-r1..qv-rN the replicas (10.78.0.11.., port 389)
#   qv-lb        HAProxy (10.78.0.10:389, and 127.0.0.1:389 inside qv-lb)
#
# Every server runs in a network namespace of its own, joined to the bridge by a veth
# pair; the addresses exist only inside these namespaces.
#
#   examples/replicas/up.sh [ROOT]     ROOT: instance folders (default /var/tmp/quarvel-replicas)
#
# Environment: BUILD (default build) for the programs (built there with cmake when
# missing), REPLICAS (default 3), ENTRIES (default 1000: uid=user1.. under
# ou=people,o=bench, from bench/people.py).
# ROOT must not exist yet, or be a folder an earlier up.sh made (it holds the file
# .made-by-up.sh); anything else is refused, never removed.
# examples/replicas/down.sh [ROOT] stops everything and removes the namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
root=${1:-/var/tmp/quarvel-replicas}
build=${BUILD:-$here/build}
nrep=${REPLICAS:-3}
entries=${ENTRIES:-1000}
subnet=10.78.0
feeder_dn="cn=feeder,o=bench"
feeder_pw=${FEEDER_PW:-feeder-secret}
root_pw=${ROOT_PW:-secret}

command -v haproxy >/dev/null || { echo "up.sh: haproxy not installed (apt-get install haproxy)" >&2; exit 1; }
if ip netns list | grep -q '^qv-net\b'; then
  echo "up.sh: already up (examples/replicas/down.sh first)" >&2
  exit 1
fi
if [ -e "$root" ] && [ ! -f "$root/.made-by-up.sh" ]; then
  echo "up.sh: $root exists and was not made by up.sh; not touching it (give another ROOT)" >&2
  exit 1
fi
missing=0
for p in quarvel quarvel-ldif quarvel-replicate; do [ -x "$build/$p" ] || missing=1; done
if [ $missing = 1 ]; then
  echo "up.sh: building the programs in $build"
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-4}" --target quarvel quarvel-ldif quarvel-replicate
fi
rm -rf "$root"
mkdir -p "$root"
root=$(cd "$root" && pwd)
touch "$root/.made-by-up.sh"
# What down.sh may remove: the namespaces made here, one per line.
: >"$root/namespaces"

schema='objectclass top
	requires objectclass
	allows creatorsname, createtimestamp, modifiersname, modifytimestamp
objectclass organization
	requires o
objectclass organizationalunit
	requires ou
objectclass person
	requires cn, sn
	allows uid, mail, telephonenumber, description, userpassword, seealso'

# --- namespaces, the bridge, one veth pair per namespace
ip netns add qv-net
ip -n qv-net link set lo up
ip -n qv-net link add qvbr0 type bridge
ip -n qv-net addr add $subnet.254/24 dev qvbr0
ip -n qv-net link set qvbr0 up
echo qv-net >>"$root/namespaces"
attach() {  # NAMESPACE ADDRESS
  local ns=$1 addr=$2 port=v${1#qv-}
  ip netns add "$ns"
  echo "$ns" >>"$root/namespaces"
  ip -n "$ns" link set lo up
  ip -n qv-net link add "$port" type veth peer name eth0 netns "$ns"
  ip -n qv-net link set "$port" master qvbr0 up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}
attach qv-master $subnet.1
attach qv-lb $subnet.10
for i in $(seq 1 "$nrep"); do attach qv-r$i $subnet.$((10 + i)); done

# --- instance folders: program, configuration, data
db_lines() {
  printf 'database ldbm\nsuffix "o=bench"\ndirectory %s/db\ncachesize 20000\ndbcachesize 4000000\nindex uid,cn eq\n' "$1"
}
make_instance() {  # NAME CONF
  local dir=$root/$1
  mkdir -p "$dir/db" "$dir/log"
  ln -f "$build/quarvel" "$dir/quarvel" 2>/dev/null || cp "$build/quarvel" "$dir/quarvel"
  printf '%s\n' "$2" >"$dir/quarvel.conf"
  # The manager is also an entry (password hashed by the import), the same on every
  # instance: a client holding the master's credentials binds on a replica too, reads
  # there, and gets the referral to the master for its updates.
  { python3 "$here/bench/people.py" "$entries"
    printf '\ndn: cn=manager,o=bench\nobjectclass: person\ncn: manager\nsn: manager\nuserpassword: %s\n' "$root_pw"
  } | "$build/quarvel-ldif" import "$dir/quarvel.conf" >/dev/null
}
replica_lines=""
for i in $(seq 1 "$nrep"); do
  replica_lines+="replica host=$subnet.$((10 + i)) binddn=\"$feeder_dn\" credentials=$feeder_pw"$'\n'
done
make_instance master "$schema
lastmod on
$(db_lines "$root/master")
rootdn \"cn=manager,o=bench\"
rootpw $root_pw
replogfile $root/master/replog
$replica_lines"
for i in $(seq 1 "$nrep"); do
  make_instance r$i "$schema
referral ldap://$subnet.1/
$(db_lines "$root/r$i")
rootdn \"$feeder_dn\"
rootpw $feeder_pw
updatedn \"$feeder_dn\""
done

# --- processes (each in its namespace; pid files in ROOT)
start_in() {  # NAMESPACE PIDFILE LOG COMMAND...
  local ns=$1 pidfile=$2 log=$3
  shift 3
  ip netns exec "$ns" setsid "$@" </dev/null >"$log" 2>&1 &
  echo $! >"$pidfile"
}
wait_listen() {  # NAMESPACE ADDRESS
  for _ in $(seq 1 100); do
    ip netns exec qv-net bash -c "exec 3<>/dev/tcp/$2/389" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "up.sh: nothing listens on $2:389" >&2
  return 1
}
start_in qv-master "$root/master.pid" "$root/master/console.txt" "$root/master/quarvel" -debug
wait_listen qv-master $subnet.1
for i in $(seq 1 "$nrep"); do
  start_in qv-r$i "$root/r$i.pid" "$root/r$i/console.txt" "$root/r$i/quarvel" -debug
  wait_listen qv-r$i $subnet.$((10 + i))
done
start_in qv-master "$root/feeder.pid" "$root/master/feeder.txt" \
  "$build/quarvel-replicate" "$root/master/quarvel.conf"

# --- HAProxy: TCP, leastconn, at most 14 connections per replica (a server gives one
# address at most 16 of its slots, and every connection from HAProxy, its health checks
# too, comes from the address of qv-lb: two stay free for the checks). A replica serves reads
# only while the feeder says it has every change (within a few seconds) and it answers
# an LDAP bind: check-replica, every half second; a replica taken out loses its open
# connections too. When no replica may serve, the master does (backup).
cat >"$root/check-replica.sh" <<CHECK
#!/bin/sh
exec python3 "$here/examples/replicas/check-replica" --replog "$root/master/replog" "\$@"
CHECK
chmod +x "$root/check-replica.sh"
{
  cat <<CFG
global
    maxconn 256
    pidfile $root/haproxy.pid
    stats socket $root/haproxy.sock mode 600 level admin
    external-check
    insecure-fork-wanted

defaults
    mode tcp
    timeout connect 5s
    timeout client 10m
    timeout server 10m
    timeout queue 60s
    timeout check 5s

listen ldap
    bind $subnet.10:389
    bind 127.0.0.1:389
    balance leastconn
    option external-check
    external-check path "/usr/bin:/bin"
    external-check command $root/check-replica.sh
CFG
  for i in $(seq 1 "$nrep"); do
    echo "    server r$i $subnet.$((10 + i)):389 check inter 500ms fall 1 rise 1 maxconn 14 on-marked-down shutdown-sessions"
  done
  echo "    server master $subnet.1:389 backup maxconn 14"
} >"$root/haproxy.cfg"
ip netns exec qv-lb haproxy -D -f "$root/haproxy.cfg"
wait_listen qv-lb $subnet.10

echo "up: master $subnet.1, replicas $(seq -s ' ' -f "$subnet.1%g" 1 "$nrep"), HAProxy $subnet.10:389"
echo "    folders in $root; clients: ip netns exec qv-net <client> ldap://$subnet.10/"
