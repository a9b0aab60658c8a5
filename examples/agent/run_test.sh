#!/usr/bin/env bash
# run_test.sh BUILD_DIR
# Runs the example in a temporary work folder and checks that the agent
# started, registered the three tables and printed each table's sample.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out=$("$here/run.sh" "$1" "$work" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL: run.sh ended with $status"; exit 1; }
for pattern in \
    '^vqx610 : [0-9/]* [0-9:]* [AP]M: Started, will check for work' \
    '^qjm: registered appl=(VQX) table=(VQXLOAD) rc=0$' \
    '^qjm: registered appl=(VQX) table=(VQXDISK) rc=0$' \
    '^qjm: registered appl=(VQX) table=(VQXUPTM) rc=0$' \
    '^LoadAverage: .* tasks running' \
    '^FreeSpace: .* free .* in ' \
    '^Uptime: host up .* server example-server$'; do
  grep -q -e "$pattern" <<<"$out" || { echo "FAIL: no line matching $pattern"; exit 1; }
done
grep -q 'Successfully instantiated the JVM' "$work/trace.log" ||
  { echo "FAIL: the trace does not show the JVM"; exit 1; }
echo "PASS"
