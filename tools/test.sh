#!/usr/bin/env bash
# Builds the project twice, plainly and with ASan/UBSan, runs the whole test
# suite in both builds, then runs every fuzz target for a bounded time
# (tools/fuzz.sh). Exits non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"

jobs=$(nproc)
status=0
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Adds the counts of ctest's closing line in $log.
count() {
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  [ -n "$line" ] || { failed=$((failed + 1)); return; }
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}
for kind in plain asan; do
  dir="$top/build-$kind"
  flags=()
  [ "$kind" = asan ] && flags+=(-DVQX_SANITIZE=ON)
  echo "=== $kind build in $dir"
  cmake -S "$top" -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 2>&1 | tee "$log" || status=1
  count
done
echo "=== fuzz targets"
"$top/tools/fuzz.sh" 2>&1 | tee "$log" || status=1
passed=$((passed + $(grep -c '^fuzz: .* ok' "$log" || true)))
failed=$((failed + $(grep -c '^fuzz: .*\(FAILED\|no target\)' "$log" || true)))
[ "$failed" -eq 0 ] || status=1
echo "all: $passed passed, $failed failed"
exit $status
