#!/usr/bin/env bash
# sample_bench.sh BUILD_DIR [SAMPLES [ROUNDS]]
# The cost of one EXCEPTION sample end to end (the framework layer's
# "sample", the slot's TakeSample, the bridge's run) on a Java main that does
# nothing, with the trace at ERROR into a file, against (a) the same JNI
# calls in a bare loop (jni_loop) and (b) one java process per sample.
# The agent's cost is the difference of the medians of ROUNDS runs (default
# 5) with SAMPLES samples and with one, taken in turn, so that a load that
# comes and goes does not decide it alone.
set -euo pipefail
usage() { echo "usage: sample_bench.sh BUILD_DIR [SAMPLES [ROUNDS]]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
[ -x "$build/tests/jni_loop" ] || { echo "sample_bench: no $build/tests/jni_loop; build with BUILD_TESTING on" >&2; exit 1; }
samples=${2:-100000}
rounds=${3:-5}
[[ $samples =~ ^[1-9][0-9]{0,8}$ && $rounds =~ ^[1-9][0-9]{0,2}$ ]] || usage
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sh "$top/tools/make-java-home.sh" "$work/javahome"
mkdir -p "$work/src/com/orvane/jwv/vqx" "$work/classes" "$work/logs"
cat >"$work/src/com/orvane/jwv/vqx/NOOP.java" <<'JAVA'
package com.orvane.jwv.vqx;
public class NOOP { public static void main(String[] args) {} }
JAVA
javac -d "$work/classes" "$work/src/com/orvane/jwv/vqx/NOOP.java"
printf 'name NOOP.x\ntabl NOOP\ncolu a\n' >"$work/vqx.atr"
ln -s "$build/bin/vqxagent" "$work/vqx610"

export VQX_PRODUCT=VQX QUORLA_HOME=$work VQX_CLASSPATH=$work/classes
export VQX_JAVA_HOME=$work/javahome ATTRLIB=$work LD_LIBRARY_PATH=${LD_LIBRARY_PATH:-}
export ZVJ_TYK1=${ZVJ_TYK1:-ERROR} ZVJ_TRACE_FILE=${ZVJ_TRACE_FILE:-$work/trace.log}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:handle_segv=0}

now() { date +%s%N; }
# Nanoseconds of one agent run that takes `count` samples after a warm-up.
agent_run() {
  printf 'request r NOOP EXCEPTION\nsample r %d\nsample r %d\n' "$((samples / 10 + 1))" "$1" >"$work/script"
  local start end
  start=$(now)
  QJM_SCRIPT=$work/script "$work/vqx610" console >/dev/null
  end=$(now)
  echo $((end - start))
}
# The median of the numbers on standard input, one a line.
median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
bases=() fulls=()
for _ in $(seq "$rounds"); do
  bases+=("$(agent_run 1)")
  fulls+=("$(agent_run "$samples")")
done
base=$(printf '%s\n' "${bases[@]}" | median)
full=$(printf '%s\n' "${fulls[@]}" | median)
per_sample=0
if [ "$full" -gt "$base" ]; then
  per_sample=$(( (full - base) / samples ))
  echo "agent: $samples samples, $per_sample ns per sample (medians of $rounds rounds)"
else
  echo "agent: $samples samples, no cost per sample measured: the median run with them, $full ns, is not above the one with 1 sample, $base ns ($rounds rounds each); take more samples or rounds"
fi

jni=$("$build/tests/jni_loop" "$work/javahome" "$build/agent/jvm/benchclasses" "$samples" | grep -o '[0-9]* ns' | grep -o '[0-9]*')
echo "(a) bare JNI loop: $jni ns per call"

runs=10
start=$(now)
for _ in $(seq $runs); do
  "$(dirname "$(readlink -f "$(command -v javac)")")/java" -Xshare:auto -cp "$work/classes" com.orvane.jwv.vqx.NOOP takeSample
done
end=$(now)
per_process=$(( (end - start) / runs ))
echo "(b) one java process per sample: $per_process ns"

# Without a cost of at least 1 ns there is nothing to compare.
if [ "$per_sample" -gt 0 ]; then
  awk -v s="$per_sample" -v a="$jni" -v b="$per_process" 'BEGIN {
    printf "agent / (a) = %.2f   (b) / agent = %.0f\n", s / a, b / s }'
fi
