#!/bin/sh
# Import benchmark of quarvel-ldif: for each count N (default 10000 and 100000)
# generates N person entries under ou=people,o=bench, imports them into a fresh
# database with equality and substring indexes on cn and uid, and prints the rate
# and the size of the database folder.
#
#   bench/import.sh [BUILD_DIR [N ...]]     BUILD_DIR defaults to build
#
# Build the tool first, optimised:
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j8
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
counts=${*:-10000 100000}
tool=$build/quarvel-ldif
[ -x "$tool" ] || { echo "import.sh: $tool not found (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/quarvel-import-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Writes N entries: the organisation, the unit, then the people (bench/people.py).
generate() {
  python3 "$here/bench/people.py" "$1"
}

printf '%-8s %10s %12s %12s %10s\n' entries seconds entries/s db_size_kb ldif_kb
for n in $counts; do
  inst=$work/n$n
  mkdir -p "$inst"
  cat > "$inst/quarvel.conf" <<CONF
schemacheck off
database ldbm
suffix "o=bench"
directory db
index cn,uid eq,sub
CONF
  generate "$n" > "$inst/in.ldif"
  start=$(date +%s.%N)
  "$tool" import "$inst/quarvel.conf" < "$inst/in.ldif" 2> "$inst/import.log" || {
    cat "$inst/import.log" >&2; exit 1; }
  end=$(date +%s.%N)
  size=$(du -sk "$inst/db" | cut -f1)
  ldif=$(du -sk "$inst/in.ldif" | cut -f1)
  # Wall-clock figures of the whole run (process start, reading, final sync) ...
  awk -v n="$n" -v s="$start" -v e="$end" -v kb="$size" -v l="$ldif" \
    'BEGIN { t = e - s; printf "%-8d %10.2f %12.0f %12d %10d\n", n, t, n / t, kb, l }'
  # ... and the tool's own summary line (checking and storing the entries).
  tail -n 1 "$inst/import.log" | sed 's/^/    /'
  rm -rf "$inst"
done
