#!/usr/bin/env bash
# The demo's script on a small board, as a test: it exits 0 only with every
# slot matched in its table, keeps to its work folder, and leaves no process
# behind.
#
# usage: tools/demo_check.sh BUILD_DIR WORK_DIR
set -u
build=${1:?build dir}
work=${2:?work dir}
slots=4
fail() { echo "demo_check: $*" >&2; exit 1; }

out=$("$(dirname "$0")/demo.sh" --build-dir "$build" --slots "$slots" --work "$work" 2>&1)
status=$?
echo "$out"
[ "$status" = 0 ] || fail "demo.sh exited with status $status"
echo "$out" | grep -qx "demo: every slot matched the card file" || fail "no success line"
matched=$(echo "$out" | grep -cE '^[0-9]+ +[0-9]+ .* yes +yes +yes +yes +ok$')
[ "$matched" = "$slots" ] || fail "$matched of $slots slots matched in the table"
for p in /proc/[0-9]*; do
  [ "${p#/proc/}" = "$$" ] && continue
  cmd=$( (tr '\0' ' ' < "$p/cmdline") 2>/dev/null) || continue
  case "$cmd" in *demo_check.sh*) ;; *"$work"*) fail "left running: ${p#/proc/} $cmd" ;; esac
done
echo "1 passed, 0 failed"
