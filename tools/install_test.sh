#!/usr/bin/env bash
# install_test.sh BUILD_DIR [BINDIR LIBDIR]
# Installs a built tree into a scratch prefix, moves the prefix elsewhere and
# runs the four programs from there with LD_LIBRARY_PATH unset, so that each
# finds our libraries only through its relative run path. Checks that the
# prefix holds the programs in BINDIR and the libraries in LIBDIR (default
# bin and lib) and nothing else.
set -euo pipefail
[ $# -eq 1 ] || [ $# -eq 3 ] || { echo "usage: install_test.sh BUILD_DIR [BINDIR LIBDIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
bindir=${2:-bin}
libdir=${3:-lib}
work=$(mktemp -d)
server=
cleanup() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix=$work/moved
bin=$prefix/$bindir
unset LD_LIBRARY_PATH

programs="jqzinst qzfsoap qzfwsql vqxagent"
libraries="libqjm.so libqzf.so libqzfsrvr.so libwjq.so libzvj.so"
expected=$( { for p in $programs; do echo "$bindir/$p"; done
              for l in $libraries; do echo "$libdir/$l"; done; } | sort)
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] ||
  fail "installed files differ from the programs and libraries:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"

# The run path is relative: nothing of the build tree is left in it.
for f in $installed; do
  runpath=$(readelf -d "$prefix/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $runpath in
    '$ORIGIN'*) ;;
    *) fail "$f: run path '$runpath' is not relative to \$ORIGIN" ;;
  esac
done

out=$("$bin/jqzinst" -V 2>&1) || fail "jqzinst -V ended with $?: $out"
[[ $out =~ ^[0-9]+$ ]] || fail "jqzinst -V printed: $out"

# The agent checks its six-character name, then stops for want of a product.
out=$(cd "$work" && exec -a vqx610 "$bin/vqxagent" console 2>&1) ||
  fail "vqxagent ended with $?: $out"
grep -q '^vqx610 : .*Started' <<<"$out" || fail "vqxagent did not start: $out"

# qzfsoap posts one request to qzfwsql, which ends after that one.
"$bin/qzfwsql" 0 1 2>"$work/server.err" &
server=$!
# Port 0: the server takes a free port and says which. Waits until it has
# said so or ended; the test's own time limit bounds one that does neither.
until grep -q '^qzfstart: listening on 127.0.0.1:[0-9]*$' "$work/server.err"; do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.err")
[ -n "$port" ] || fail "qzfwsql did not start: $(cat "$work/server.err")"
echo '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><ping/></soap:Body></soap:Envelope>' >"$work/SOAPREQ"
echo "http://127.0.0.1:$port/soap" >"$work/URLS"
out=$(cd "$work" && "$bin/qzfsoap" 2>&1) || fail "qzfsoap ended with $?: $out"
grep -q 'EchoResponse' <<<"$out" || fail "qzfsoap got no echo: $out"
status=0
wait "$server" || status=$?
server=
[ "$status" -eq 0 ] || fail "qzfwsql ended with $status"
echo "PASS: installed programs run from a moved prefix"
