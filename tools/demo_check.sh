#!/usr/bin/env bash
# The demo's script on a small board, as a test: it exits 0 only with every
# slot matched in its table, keeps to its work folder, and leaves no process
# behind; beside another board's daemon it refuses and names it.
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
matched=$(echo "$out" | grep -cE '^[0-9]+ +[0-9]+ .* yes +ok$')
[ "$matched" = "$slots" ] || fail "$matched of $slots slots matched in the table"
for p in /proc/[0-9]*; do
  [ "${p#/proc/}" = "$$" ] && continue
  cmd=$( (tr '\0' ' ' < "$p/cmdline") 2>/dev/null) || continue
  case "$cmd" in *demo_check.sh*) ;; *"$work"*) fail "left running: ${p#/proc/} $cmd" ;; esac
done

# A daemon of another board already in this namespace: the demo refuses at
# once and names it, instead of running a daemon that cannot bind.
bin="$build/bin"
busy="$work-busy"
rm -rf "$busy"
"$bin/tav_board" --root "$busy" --slots 1 > /dev/null 2> "$busy.board.log" &
board=$!
"$bin/tav_board" --root "$busy" wait || fail "the busy board did not start"
TAV_SIM_ROOT="$busy" "$bin/tav_sim" 2> "$busy.daemon.log" &
daemon=$!
"$bin/tav_board" --root "$busy" wait --daemon || fail "the busy board's daemon did not start"
refused=$("$(dirname "$0")/demo.sh" --build-dir "$build" --slots 1 --work "$work" 2>&1)
status=$?
kill "$daemon"; wait "$daemon"
"$bin/tav_board" --root "$busy" stop > /dev/null; wait "$board"
rm -rf "$busy" "$busy.board.log" "$busy.daemon.log"
[ "$status" = 1 ] || fail "demo.sh beside another daemon exited with status $status: $refused"
case "$refused" in
  *"port 30001 (the first slot's) is already bound here by tav_sim (pid $daemon)"*) ;;
  *) fail "demo.sh did not name the port's holder: $refused" ;;
esac
echo "2 passed, 0 failed"
