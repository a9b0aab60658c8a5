#!/usr/bin/env bash
# Installs the example image into a scratch monitoring-server tree with the
# installer and shows what changed.
#   run.sh BUILD_DIR WORK_DIR
# BUILD_DIR holds bin/jqzinst; WORK_DIR is made afresh (server tree, stand-in
# seeding tool) and left behind for a look.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
prog="$(cd "$1" && pwd)/bin/jqzinst"
[ -x "$prog" ] || { echo "no $prog: build the jqzinst target first" >&2; exit 2; }
mkdir -p "$2"
work=$(cd "$2" && pwd)
server="$work/server"
tools="$work/tools"
rm -rf "$server" "$tools"

# The monitoring server: its configuration, environment file, the
# destination folders and its logs folder.
mkdir -p "$server/config/.ConfigData" "$server/logs" "$server/sparc32/ms/lib" \
  "$server/sparc32/ms/bin"
for d in ATTRLIB RVZQCATL ZEVLIB; do
  mkdir -p "$server/tables/HUB01/$d" "$server/tables/mirdaksu/$d"
done
mkdir -p "$server/tables/mirdaksu/SQLLIB"
cat > "$server/config/.ConfigData/vjxenv" <<'CFG'
# server configuration
FIELDSEP=|
default|BINARCH|unused|
HUB01|BINARCH|sparc32|
HUB01|NETWORKPROTOCOL|ip.pipe|
HUB01|PORTNUMBER|1920|
HUB01|IPPIPEPORTNUMBER|1918|
HUB01|HOSTNAME|configured-host|
CFG
cat > "$server/tables/HUB01/ZVJENV" <<'ENV'
VZQ_RUN=core;hub
KEX_LEVEL=1
ENV
# Files the server already has: the preserve trees must leave them alone.
echo "the server's own settings" > "$server/tables/HUB01/kex.prf"
echo "the server's own text" > "$server/tables/HUB01/kex_local.txt"

# Stand-in for the server's seeding tool: it reads the response file on its
# standard input and reports what it was given.
mkdir -p "$tools"
cat > "$tools/vzqtsns" <<'TOOL'
#!/bin/sh
answers=$(cat)
echo "vzqtsns stand-in: answers:"
printf '%s\n' "$answers" | sed 's/^/  /'
echo "  SQLLIB=$SQLLIB"
echo "  XQV_FAMILIES=$XQV_FAMILIES"
echo "  ZVJ_TYK1=$ZVJ_TYK1"
exit 0
TOOL
chmod +x "$tools/vzqtsns"

listing() { (cd "$server" && find . -type f ! -name jqzinst.log | sort | xargs md5sum); }
before=$(listing)

echo "=== jqzinst -c KEX_LEVEL=2 -c KEX_MODE=batch -m kexagent -h <server> <image>"
status=0
PATH="$tools:$PATH" ZVJ_TRACE_FILE="$work/trace.log" \
  "$prog" -c KEX_LEVEL=2 -c KEX_MODE=batch -m kexagent -h "$server" "$here/image" || status=$?
echo "=== exit status: $status"

echo "=== files added or changed under the server tree"
diff <(echo "$before") <(listing) | sed -n 's/^> [0-9a-f]*  /  /p' || true
echo "=== ZVJENV now (backup in tables/HUB01/.archive)"
cat "$server/tables/HUB01/ZVJENV"
ls "$server/tables/HUB01/.archive"
echo "=== installed files that still hold carriage returns (TABLE, lib, bin are copied as shipped)"
(cd "$server" && grep -rl $'\r' tables sparc32 | sort | sed 's/^/  /') || echo "  none"
echo "=== logs/jqzinst.log"
cat "$server/logs/jqzinst.log"
for f in "$server"/logs/*.sql.log; do
  echo "=== logs/$(basename "$f")"
  cat "$f"
done
echo "=== trace: $work/trace.log"
exit "$status"
