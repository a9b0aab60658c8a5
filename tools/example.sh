#!/usr/bin/env bash
# Builds the project and runs the agent on the example product: the start
# banner, the framework's lines and each table's sample output appear here;
# the trace goes to scratch/example/trace.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
dir="$top/build-plain"
cmake -S "$top" -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target vqxagent
exec "$top/examples/agent/run.sh" "$dir" "$top/scratch/example"
