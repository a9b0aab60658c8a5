#!/usr/bin/env bash
# post_bench.sh BUILD_DIR [URLS]
# qzfsoap posting one request to URLS lines (default 1000) on a local
# qzfwsql, against curl posting the same file to the same URLs in one process.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: post_bench.sh BUILD_DIR [URLS]" >&2; exit 2; }
bin="$(cd "$1" && pwd)/bin"
count=${2:-1000}
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$bin/qzfwsql" 0 2>"$work/server.err" &
server=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/server.err" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.err")
[ -n "$port" ] || { echo "post_bench: the server did not start" >&2; exit 1; }

{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
  for i in $(seq 40); do echo "  <item n=\"$i\">payload text for the benchmark</item>"; done
  echo '</soap:Body></soap:Envelope>'
} >"$work/SOAPREQ"
for _ in $(seq "$count"); do echo "http://127.0.0.1:$port/soap"; done >"$work/URLS"

now() { date +%s%N; }
start=$(now)
(cd "$work" && "$bin/qzfsoap" SOAPREQ URLS >/dev/null)
end=$(now)
tool=$((end - start))

mapfile -t urls <"$work/URLS"
start=$(now)
curl -s -H 'Content-Type: text/xml; charset=utf-8' -H 'SOAPAction: ""' \
  --data-binary @"$work/SOAPREQ" "${urls[@]}" >/dev/null
end=$(now)
reference=$((end - start))

awk -v t="$tool" -v c="$reference" -v n="$count" 'BEGIN {
  printf "%d posts: qzfsoap %.3f s, curl %.3f s, ratio %.2f\n", n, t / 1e9, c / 1e9, t / c }'
