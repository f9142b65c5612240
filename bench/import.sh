#!/bin/sh
# Import benchmark of quarvel-ldif: for each count N (default 10000 and 100000)
# generates N person entries under ou=people,o=bench, imports them into a fresh
# database with equality and substring indexes on cn and uid, and prints the rate
# and the size of the database folder, then checks that the export lists every entry
# of the input in its order (CHECK_EXPORT=0 skips that).
#
#   bench/import.sh [BUILD_DIR [N ...]]     BUILD_DIR defaults to build
#
# PIN (for example "taskset -c 0-7") is put before the tool, so that the run is
# confined to given CPUs. Besides the rate it prints the CPU time the tool used
# (user + system) over the wall-clock time, i.e. the cores it kept busy on average,
# and its peak resident memory.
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

pin=${PIN:-}
printf '%-8s %10s %12s %12s %10s %7s %10s\n' entries seconds entries/s db_size_kb ldif_kb cores peak_rss_mb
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
  # shellcheck disable=SC2086
  /usr/bin/time -f '%U %S %M' -o "$inst/time" $pin "$tool" import "$inst/quarvel.conf" \
    < "$inst/in.ldif" 2> "$inst/import.log" || { cat "$inst/import.log" >&2; exit 1; }
  end=$(date +%s.%N)
  size=$(du -sk "$inst/db" | cut -f1)
  ldif=$(du -sk "$inst/in.ldif" | cut -f1)
  # Wall-clock figures of the whole run (process start, reading, final sync) ...
  read -r user sys rss < "$inst/time"
  awk -v n="$n" -v s="$start" -v e="$end" -v kb="$size" -v l="$ldif" -v u="$user" \
    -v y="$sys" -v m="$rss" 'BEGIN { t = e - s; printf "%-8d %10.2f %12.0f %12d %10d %7.1f %10.0f\n",
      n, t, n / t, kb, l, (u + y) / t, m / 1024 }'
  # ... and the tool's own summary line (checking and storing the entries).
  tail -n 1 "$inst/import.log" | sed 's/^/    /'
  # The database answers the export with every entry, in the input's order.
  if [ "${CHECK_EXPORT:-1}" = 1 ]; then
    "$tool" export "$inst/quarvel.conf" 2> /dev/null | grep '^dn:' > "$inst/out.dns"
    grep '^dn:' "$inst/in.ldif" | cmp -s - "$inst/out.dns" ||
      { echo "import.sh: the export of $n entries differs from the input" >&2; exit 1; }
    echo "    export: the same $(wc -l < "$inst/out.dns") entries in the same order"
  fi
  rm -rf "$inst"
done
