#!/bin/sh
# make-java-home.sh DIR [JDK]
# Makes DIR a Java home of the layout the agent loads its VM from:
#   DIR/lib/sparc/client/libjvm.so -> JDK/lib/server/libjvm.so
#   DIR/lib/sparc/libjvm.so        -> client/libjvm.so
# JDK defaults to the JDK that the javac on the PATH belongs to.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  echo "usage: make-java-home.sh DIR [JDK]" >&2
  exit 2
fi
dir=$1

if [ $# -eq 2 ]; then
  jdk=$2
else
  javac=$(command -v javac) || {
    echo "make-java-home.sh: no javac on the PATH; name the JDK" >&2
    exit 1
  }
  jdk=$(dirname "$(dirname "$(readlink -f "$javac")")")
fi

libjvm=$(readlink -f "$jdk/lib/server/libjvm.so" || true)
if [ -z "$libjvm" ] || [ ! -f "$libjvm" ]; then
  echo "make-java-home.sh: no lib/server/libjvm.so under $jdk" >&2
  exit 1
fi

mkdir -p "$dir/lib/sparc/client"
ln -sfn "$libjvm" "$dir/lib/sparc/client/libjvm.so"
ln -sfn client/libjvm.so "$dir/lib/sparc/libjvm.so"
