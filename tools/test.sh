#!/usr/bin/env bash
# Builds the project twice, plainly and with ASan/UBSan, runs the whole test
# suite in both builds, then runs every fuzz target for a bounded time
# (tools/fuzz.sh). A step that fails counts as a failure and the later steps
# still run; exits non-zero when anything failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"

jobs=$(nproc)
status=0
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Adds the counts of ctest's closing line in $log; a run without one (no test
# found, ctest itself died) counts as one failure.
count() {
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  [ -n "$line" ] || { echo "=== no test summary: counted as one failure"; failed=$((failed + 1)); return; }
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
  # A build that fails is not tested: what its tests would run is left from
  # an earlier build.
  if ! cmake -S "$top" -B "$dir" "${flags[@]}" >/dev/null; then
    echo "=== $kind build: configure FAILED"; failed=$((failed + 1)); continue
  fi
  if ! cmake --build "$dir" -j"$jobs"; then
    echo "=== $kind build FAILED"; failed=$((failed + 1)); continue
  fi
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 2>&1 | tee "$log" || status=1
  count
done
echo "=== fuzz targets"
fuzz_status=0
"$top/tools/fuzz.sh" 2>&1 | tee "$log" || fuzz_status=1
fuzz_ok=$(grep -c '^fuzz: .* ok' "$log" || true)
fuzz_bad=$(grep -c '^fuzz: .*\(FAILED\|no target\)' "$log" || true)
# fuzz.sh ending badly without naming a failure still counts as one.
[ "$fuzz_status" -eq 0 ] || [ "$fuzz_bad" -gt 0 ] || fuzz_bad=1
passed=$((passed + fuzz_ok))
failed=$((failed + fuzz_bad))
[ "$failed" -eq 0 ] || status=1
echo "all: $passed passed, $failed failed"
exit $status
