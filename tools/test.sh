#!/usr/bin/env bash
# Builds the project twice, plainly and with ASan/UBSan, and runs the whole
# test suite in both builds. Exits non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"

jobs=$(nproc)
status=0
for kind in plain asan; do
  dir="$top/build-$kind"
  flags=()
  [ "$kind" = asan ] && flags+=(-DVQX_SANITIZE=ON)
  echo "=== $kind build in $dir"
  cmake -S "$top" -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 || status=1
done
exit $status
