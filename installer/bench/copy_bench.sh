#!/usr/bin/env bash
# copy_bench.sh BUILD_DIR [FILES]
# The installer's time for an image of FILES small files (default 1000, in
# its lib tree) and one ZVJENV setting against a shell loop that runs
# "cp -f" once for each of the same files, the limit its one-copy-per-file
# design allows.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: copy_bench.sh BUILD_DIR [FILES]" >&2; exit 2; }
prog="$(cd "$1" && pwd)/bin/jqzinst"
files=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

image=$work/image/QORB
mkdir -p "$image/sparc32/lib"
for i in $(seq "$files"); do echo "file $i" >"$image/sparc32/lib/f$i.so"; done

server=$work/server
mkdir -p "$server/config/.ConfigData" "$server/logs" "$server/tables/HUB01" "$server/sparc32/ms/lib"
printf 'FIELDSEP=|\nHUB01|BINARCH|sparc32|\nHUB01|NETWORKPROTOCOL|ip.pipe|\nHUB01|PORTNUMBER|1920|\n' \
  >"$server/config/.ConfigData/vjxenv"
echo "VZQ_RUN=core" >"$server/tables/HUB01/ZVJENV"

now() { date +%s%N; }
start=$(now)
ZVJ_TRACE_FILE=$work/trace.log "$prog" -e -c BENCH=1 -h "$server" "$work/image" >/dev/null
end=$(now)
installer=$((end - start))

mkdir -p "$work/loop"
start=$(now)
for f in "$image"/sparc32/lib/*; do cp -f "$f" "$work/loop/"; done
end=$(now)
loop=$((end - start))

[ "$(ls "$server/sparc32/ms/lib" | wc -l)" -eq "$files" ] || { echo "copy_bench: files missing" >&2; exit 1; }
grep -qx "BENCH=1" "$server/tables/HUB01/ZVJENV" || { echo "copy_bench: ZVJENV not updated" >&2; exit 1; }
awk -v i="$installer" -v l="$loop" -v n="$files" 'BEGIN {
  printf "%d files: jqzinst %.2f s, cp -f loop %.2f s, ratio %.2f\n", n, i / 1e9, l / 1e9, i / l }'
