#!/usr/bin/env bash
# run.sh BUILD_DIR WORK_DIR
# Runs the agent of a built tree on the example product VQX: makes a Java
# home and compiles the table classes in WORK_DIR, then starts the agent as
# vqx610 in console mode with the example's request script. The banner, the
# framework's lines and each table's sample output appear on standard
# output; the trace goes to WORK_DIR/trace.log.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: run.sh BUILD_DIR WORK_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)

agent=$build/bin/vqxagent
if [ ! -x "$agent" ]; then
  echo "run.sh: $agent is missing; build the target vqxagent first" >&2
  exit 1
fi

# The agent loads its JVM from a Java home of its own layout.
sh "$top/tools/make-java-home.sh" "$work/javahome"
mkdir -p "$work/classes" "$work/logs"
javac -nowarn -d "$work/classes" "$here"/com/orvane/jwv/vqx/*.java

export VQX_PRODUCT=VQX
export QUORLA_HOME=$work
export VQX_CLASSPATH=$work/classes
export VQX_JAVA_HOME=$work/javahome
export ATTRLIB=$here
export VQX_ALLOWDEMANDTYPE=true
export LD_LIBRARY_PATH=${LD_LIBRARY_PATH:-}
export ZVJ_TYK1="ERROR (UNIT:VQX DETAIL)"
export ZVJ_TRACE_FILE=$work/trace.log
export QJM_SCRIPT=$here/requests.txt
export QJM_HVNNAME=example-server
# Only used by a sanitizer build: the JVM handles SIGSEGV itself.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:handle_segv=0}
: >"$ZVJ_TRACE_FILE"

cd "$work"
status=0
(exec -a vqx610 "$agent" console) || status=$?
echo
echo "Agent ended with status $status; trace in $ZVJ_TRACE_FILE"
exit $status
