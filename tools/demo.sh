#!/usr/bin/env bash
# The demo: a simulated board with its cards, the daemon serving it, and the
# reference server reading every card. Prints the inventory with whether each
# card's ICCID, IMSI, SRES and Kc match the board's card file; exits 0 only
# when every slot matched. Everything runs and stays in demo-work/ (or the
# folder given with --work).
#
# usage: tools/demo.sh --build-dir DIR [--slots N] [--tcp] [--rc4-key KEY] [--work DIR]
#        tav_demo [--slots N] [--tcp] [--rc4-key KEY] [--work DIR]   (installed)
#        tools/demo.sh [--build-dir DIR] --help | --version
set -u

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}

repo=$(cd "$(dirname "$0")/.." && pwd)
build=""
slots=8
tcp=0
rc4=""
work=""
version=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=${2:-}; shift 2 || break ;;
    --slots) slots=${2:-}; shift 2 || break ;;
    --tcp) tcp=1; shift ;;
    --rc4-key) rc4=${2:-}; shift 2 || break ;;
    --work) work=${2:-}; shift 2 || break ;;
    -h|--help) usage; exit 0 ;;
    --version) version=1; shift ;;
    *) echo "demo.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$slots" in
  ''|*[!0-9]*) echo "demo.sh: --slots needs a number from 1 to 128" >&2; exit 2 ;;
esac
if [ "$slots" -lt 1 ] || [ "$slots" -gt 128 ]; then
  echo "demo.sh: --slots needs a number from 1 to 128" >&2; exit 2
fi
if [ -n "$build" ]; then
  case "$build" in /*) ;; *) build="$repo/$build" ;; esac
  bin="$build/bin"
  sbin="$bin"
  [ -n "$work" ] || work="$repo/demo-work"
else
  # Installed: the programs beside this script, the daemons in ../sbin.
  bin=$(cd "$(dirname "$0")" && pwd)
  sbin="$repo/sbin"
  [ -n "$work" ] || work="$PWD/demo-work"
fi
for p in "$bin/tav_board" "$sbin/tav_sim" "$bin/tav_server" "$sbin/syscfgd"; do
  if [ ! -x "$p" ]; then echo "demo.sh: $p is missing: build first, or give --build-dir DIR" >&2; exit 2; fi
done
# The programs it runs are of one version: the board's is the demo's.
if [ "$version" = 1 ]; then "$bin/tav_board" --version | sed 's/^tav_board/demo.sh/'; exit 0; fi

# The daemon binds 30000 + slot for every slot, so a daemon already running
# in this network namespace (another board's) leaves the demo's none.
held=$(ss -Hantup 'sport = :30001' 2>/dev/null)
if [ -n "$held" ]; then
  who=$(echo "$held" | grep -o 'users:(("[^"]*",pid=[0-9]*' |
        sed -E 's/users:\(\("([^"]*)",pid=([0-9]+)/\1 (pid \2)/' | sort -u | paste -sd, -)
  echo "demo.sh: port 30001 (the first slot's) is already bound here by ${who:-a process this user cannot see}:" \
       "the demo's daemon could not bind its slots' ports. Stop that daemon, or run the demo in a network" \
       "namespace of its own (see \"Two boards on one machine\" in the README)" >&2
  exit 1
fi

case "$work" in /*) ;; *) work="$PWD/$work" ;; esac
rm -rf "$work"
mkdir -p "$work"
root="$work/root"
cards="$work/cards.csv"

board_pid=""
daemon_pid=""
server_pid=""
stop() {
  # Each by its pid: the daemon first, so that it does not talk to a board
  # that is gone; the board stops its store server itself.
  for pid in $daemon_pid $server_pid $board_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  daemon_pid=""; server_pid=""; board_pid=""
}
trap stop EXIT
trap 'exit 130' INT TERM

# Waits until FILE holds TEXT, or the process PID has ended, or SECONDS passed.
wait_for() {
  local file=$1 text=$2 pid=$3 secs=$4 i
  for i in $(seq $((secs * 20))); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

"$bin/tav_board" --print-cards --slots "$slots" > "$cards" || { echo "demo.sh: cannot get the card file" >&2; exit 1; }

board_args=(--root "$root" --slots "$slots" --cards "$cards")
server_args=(inventory --slots "$slots" --wait 30 --expect "$cards")
mode="UDP"
if [ "$tcp" = 1 ]; then board_args+=(--set TAV_MODE=cli --set TAV_NET_TYPE=1); mode="TCP"; fi
if [ -n "$rc4" ]; then board_args+=(--set "TAV_RC4_KEY=$rc4"); server_args+=(--rc4-key "$rc4"); mode="$mode with RC4"; fi

echo "demo: board with $slots cards, daemon over $mode, work folder $work"
"$bin/tav_board" "${board_args[@]}" --syscfgd "$sbin/syscfgd" > "$work/board.out" 2> "$work/board.log" &
board_pid=$!
if ! wait_for "$work/board.out" "tav_board ready:" "$board_pid" 10; then
  echo "demo.sh: the board did not start:" >&2; cat "$work/board.log" >&2; exit 1
fi

"$bin/tav_server" "${server_args[@]}" > "$work/inventory.txt" 2> "$work/server.log" &
server_pid=$!
if ! wait_for "$work/server.log" "listening on" "$server_pid" 5; then
  echo "demo.sh: the server did not start:" >&2; cat "$work/server.log" >&2; exit 1
fi

TAV_SIM_ROOT="$root" "$sbin/tav_sim" > "$work/daemon.out" 2> "$work/daemon.log" &
daemon_pid=$!

status=1
for _ in $(seq 600); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
  echo "demo.sh: the inventory did not finish within a minute" >&2
else
  wait "$server_pid"
  status=$?
  server_pid=""
fi
cat "$work/inventory.txt"
stop
trap - EXIT
if [ "$status" = 0 ]; then
  echo "demo: every slot matched the card file"
else
  echo "demo: FAILED (logs in $work)" >&2
fi
exit "$status"
