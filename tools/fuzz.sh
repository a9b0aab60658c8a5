#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) on a scratch copy of its seed corpus. Exits
# non-zero when a target finds a crash.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
seconds=${FUZZ_SECONDS:-30}
dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DVQX_FUZZ=ON >/dev/null
cmake --build "$dir" --target fuzzers -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for seeds in "$top"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [ -x "$dir/bin/$name" ] || { echo "fuzz: no target $name"; status=1; continue; }
  mkdir -p "$scratch/$name"
  if (cd "$scratch" && ASAN_OPTIONS=detect_leaks=1 "$dir/bin/$name" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        "$scratch/$name" "$seeds" >"$scratch/$name.log" 2>&1); then
    runs=$(grep -o 'Done [0-9]* runs' "$scratch/$name.log" | tail -1)
    echo "fuzz: $name ok ($runs in ${seconds}s)"
  else
    echo "fuzz: $name FAILED"; tail -40 "$scratch/$name.log"; status=1
  fi
done
exit $status
