#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one built for a bounded
# time (FUZZ_SECONDS, default 30) on a scratch corpus that starts from its seed
# folder fuzz/corpus/<name>/ when it has one. An input that crashes, leaks or
# times out is kept in build-fuzz/artifacts/<name>/ and named in the output.
# Exits non-zero when a target fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
seconds=${FUZZ_SECONDS:-30}
dir="$top/build-fuzz"
if ! CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DVQX_FUZZ=ON >/dev/null ||
   ! cmake --build "$dir" --target fuzzers -j"$(nproc)"; then
  echo "fuzz: build FAILED"
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
declare -A built=()
# CMake writes the list at configure time, so a target that was removed but
# whose executable is still in fuzz/ is not run.
while IFS= read -r exe; do
  [ -n "$exe" ] || continue
  name=$(basename "$exe")
  built[$name]=1
  corpora=("$scratch/$name")
  [ -d "$top/fuzz/corpus/$name" ] && corpora+=("$top/fuzz/corpus/$name")
  artifacts="$dir/artifacts/$name/"
  log="$scratch/$name.log"
  mkdir -p "$scratch/$name" "$artifacts"
  if (cd "$scratch" && ASAN_OPTIONS=detect_leaks=1 "$exe" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$artifacts" "${corpora[@]}" </dev/null >"$log" 2>&1); then
    runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1 || true)
    echo "fuzz: $name ok ($runs in ${seconds}s)"
  else
    kept=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    echo "fuzz: $name FAILED, input kept in ${kept:-(no input written)}"
    tail -40 "$log"
    status=1
  fi
done <"$dir/fuzzers.txt"
[ ${#built[@]} -gt 0 ] || { echo "fuzz: FAILED, no fuzz target was built"; status=1; }

# A seed folder no target reads means a target was renamed or dropped.
for seeds in "$top"/fuzz/corpus/*/; do
  [ -d "$seeds" ] || continue
  name=$(basename "$seeds")
  [ -n "${built[$name]:-}" ] || { echo "fuzz: no target $name"; status=1; }
done
exit $status
