#!/usr/bin/env bash
# Installs the build tree BUILD into a fresh prefix and uses the install as
# a user would: every installed path lies under the prefix and the
# installed files name only installed paths; systemd accepts the installed
# units; the installed demo runs; the installed start script, with its
# settings in the installed default file, starts the installed daemon on a
# board of the installed tav_board and stops it. Runs in a network namespace
# of its own (the daemon binds its fixed ports).
#
# usage: install_check.sh BUILD
set -u
build=$1
tmp=$(mktemp -d)
prefix=$tmp/prefix
root=$tmp/board
board_pid="" server_pid="" sim_pid=""

fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/skip.sh"
# Whether the process lives (an orphan that ended may wait to be reaped).
alive() { kill -0 "$1" 2>/dev/null && ! grep -q ') Z ' "/proc/$1/stat" 2>/dev/null; }
cleanup() {
  local pid
  pid=$(cat "$prefix/var/run/tav_sim.pid" 2>/dev/null)
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for pid in $sim_pid $server_pid; do kill -KILL "$pid" 2>/dev/null; done
  if [ -n "$board_pid" ]; then kill -TERM "$board_pid" 2>/dev/null; wait "$board_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" > "$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# Every installed path under the prefix, and the files of both components.
while read -r f; do
  case "$f" in "$prefix"/*) ;; *) fail "installed outside the prefix: $f" ;; esac
done < "$build/install_manifest.txt"
for f in sbin/tav_sim sbin/syscfgd bin/tav_board bin/syscfg bin/tav_server bin/tav_demo bin/tav_pcsc \
         etc/init.d/tav_sim etc/default/tav_sim \
         lib/systemd/system/tav_sim.service lib/systemd/system/tav-sim@.service \
         lib/systemd/system/tav-board@.service lib/systemd/system/tav-server.service \
         share/man/man8/tav_sim.8.gz share/man/man8/syscfgd.8.gz share/man/man1/syscfg.1.gz \
         share/man/man1/tav_board.1.gz share/man/man1/tav_server.1.gz share/man/man1/tav_demo.1.gz \
         share/man/man1/tav_pcsc.1.gz; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
  grep -qxF "$prefix/$f" "$build/install_manifest.txt" || fail "not in the install manifest: $f"
done
for f in sbin/tav_sim bin/tav_demo etc/init.d/tav_sim; do
  [ -x "$prefix/$f" ] || fail "not executable: $f"
done
# The configured files name the install's own paths, never another prefix.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for f in etc/init.d/tav_sim etc/default/tav_sim lib/systemd/system/tav_sim.service \
         lib/systemd/system/tav-sim@.service lib/systemd/system/tav-board@.service \
         lib/systemd/system/tav-server.service; do
  grep -q "$prefix/" "$prefix/$f" || fail "$f names no installed path"
  if [ "$configured" != "$prefix" ] && grep -q "$configured/" "$prefix/$f"; then
    fail "$f names the configured prefix $configured: $(grep "$configured/" "$prefix/$f")"
  fi
done
grep -qx "DAEMON=\${TAV_SIM_BIN:-$prefix/sbin/tav_sim}" "$prefix/etc/init.d/tav_sim" || fail "start script's daemon path"
grep -qx "ExecStart=$prefix/sbin/tav_sim \$TAV_SIM_ARGS" "$prefix/lib/systemd/system/tav_sim.service" || fail "unit's daemon path"
grep -qx "EnvironmentFile=-$prefix/etc/default/tav_sim" "$prefix/lib/systemd/system/tav_sim.service" || fail "unit's default file"

units=$prefix/lib/systemd/system
if command -v systemd-analyze > /dev/null; then
  # Instances of the templates, as systemctl start tav-sim@demo would load.
  for u in tav_sim.service tav-board@demo.service tav-sim@demo.service tav-server.service; do
    out=$(MANPATH=$prefix/share/man SYSTEMD_UNIT_PATH=$units: systemd-analyze verify "$units/$u" 2>&1)
    [ $? -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify $u: $out"
  done
  # Least privilege: each unit's exposure as systemd-analyze scores it
  # (0 safe .. 10 unsafe), against its bound.
  for pair in tav_sim.service=6.0 tav-sim@demo.service=6.0 tav-board@demo.service=3.5 \
              tav-server.service=2.5; do
    u=${pair%=*} bound=${pair#*=}
    out=$(SYSTEMD_UNIT_PATH=$units: systemd-analyze security --offline=true "$units/$u" 2>&1)
    score=$(echo "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$score" ] || fail "systemd-analyze security $u: $out"
    echo "$u: exposure $score (at most $bound)"
    awk -v s="$score" -v b="$bound" 'BEGIN { exit !(s <= b) }' ||
      fail "$u: exposure $score above $bound: $(echo "$out" | grep '✗')"
  done
else
  tav_missing_part "systemd-analyze (package systemd): the units are not verified nor scored"
fi

# The units' commands in the order systemd runs them (the test has no
# service manager): tav-server's, tav-board@demo's, then tav-sim@demo's,
# with the instance, the state folder systemd would make (%S: here under
# the prefix), the unit's Environment= and a setting from its optional
# default file. The daemon must run on the unit's board and its slots
# reach the unit's server; each stops by the unit's KillSignal with 0.
units=$prefix/lib/systemd/system
state=$prefix/var/lib
unit_lines() { sed -n "s/^$2=//p" "$units/$1" | sed -e 's/%i/demo/g' -e "s|%S|$state|g" -e 's/\$\$/$/g'; }
unit_env() {
  local e d
  e=$(unit_lines "$1" Environment); [ -z "$e" ] || eval "export $e"
  d=$(unit_lines "$1" StateDirectory)
  if [ -n "$d" ]; then mkdir -p "$state/$d" && export STATE_DIRECTORY=$state/$d; fi
}
run_unit() {  # UNIT KEY: runs each command line of KEY, in the foreground
  local line
  while read -r line; do
    [ -n "$line" ] || continue
    (unit_env "$1"; eval "${line#-}") || return 1
  done < <(unit_lines "$1" "$2")
}
# GET PATH from the server's HTTP API: the body.
http_get() {
  local reply
  exec 5<> /dev/tcp/127.0.0.1/9997 || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:9997\r\n\r\n' "$1" >&5
  reply=$(cat <&5)
  exec 5<&-
  echo "${reply#*$'\r\n\r\n'}"
}
[ "$(unit_lines tav-sim@.service KillSignal)" = SIGQUIT ] || fail "tav-sim@'s KillSignal"
export TAV_SERVER_ARGS=""
(unit_env tav-server.service; eval "exec $(unit_lines tav-server.service ExecStart)") \
  > "$tmp/unit-server.out" 2> "$tmp/unit-server.log" &
server_pid=$!
export TAV_BOARD_ARGS="--slots 2" TAV_SIM_ARGS="-s 127.0.0.1"
(unit_env tav-board@.service; eval "exec $(unit_lines tav-board@.service ExecStart)") \
  > "$tmp/unit-board.out" 2> "$tmp/unit-board.log" &
board_pid=$!
run_unit tav-board@.service ExecStartPost || { cat "$tmp/unit-board.log"; fail "tav-board@demo's ExecStartPost"; }
(unit_env tav-sim@.service; eval "exec $(unit_lines tav-sim@.service ExecStart)") \
  2> "$tmp/unit-sim.log" &
sim_pid=$!
for _ in $(seq 100); do grep -q "server ip: 127.0.0.1:56011" "$tmp/unit-sim.log" && break; sleep 0.05; done
grep -q "Creating cli2 local_port=30002" "$tmp/unit-sim.log" && grep -q "server ip: 127.0.0.1:56011" "$tmp/unit-sim.log" ||
  fail "tav-sim@demo's daemon is not on its board: $(cat "$tmp/unit-sim.log")"
[ -S "$state/tav_sim/demo/tmp/.syscfg-server" ] || fail "tav-board@demo has no store under its state folder"
# The daemon's slots, as the unit's server sees them.
slots=""
for _ in $(seq 100); do
  slots=$(http_get /api/slots 2>/dev/null)
  echo "$slots" | grep -q '"index": *2[,}]' && break
  sleep 0.1
done
echo "$slots" | grep -q '"index": *1[,}]' && echo "$slots" | grep -q '"index": *2[,}]' ||
  fail "tav-server does not list the daemon's slots: $slots $(cat "$tmp/unit-server.log")"
[ -d "$state/tav_server" ] || fail "tav-server has no state folder"
kill -QUIT "$sim_pid"
wait "$sim_pid"
[ $? -eq 0 ] || fail "tav-sim@demo's daemon did not stop with 0 on SIGQUIT"
sim_pid=""
kill -TERM "$board_pid"
wait "$board_pid"
[ $? -eq 0 ] || fail "tav-board@demo's board did not stop with 0 on SIGTERM"
board_pid=""
kill -TERM "$server_pid"
wait "$server_pid"
[ $? -eq 0 ] || fail "tav-server did not stop with 0 on SIGTERM: $(cat "$tmp/unit-server.log")"
server_pid=""
unset TAV_BOARD_ARGS TAV_SIM_ARGS TAV_SERVER_ARGS

# The installed demo, on the installed programs.
"$prefix/bin/tav_demo" --slots 2 --work "$tmp/demo" > "$tmp/demo.out" 2>&1 ||
  { cat "$tmp/demo.out"; fail "installed tav_demo"; }

# A board of the installed tav_board, which finds the installed syscfgd.
"$prefix/bin/tav_board" --root "$root" --slots 2 > "$tmp/board.out" 2> "$tmp/board.log" &
board_pid=$!
for _ in $(seq 100); do grep -q "tav_board ready:" "$tmp/board.out" && break; sleep 0.1; done
grep -q "tav_board ready:" "$tmp/board.out" || { cat "$tmp/board.log"; fail "the installed board did not start"; }

# The settings the start script passes on go into the installed default
# file; nothing in the script's own environment points at the board.
echo "TAV_SIM_ROOT=$root" >> "$prefix/etc/default/tav_sim"
script() { env -u TAV_SIM_ROOT -u TAV_SIM_BIN -u TAV_DEFAULTS -u TAV_PIDFILE "$prefix/etc/init.d/tav_sim" "$@"; }
log=$prefix/var/log/tav_sim.log
# A daemon that ends at once (here: its option without a value) is a failed
# start, not a started daemon.
echo 'TAV_SIM_ARGS="-s"' >> "$prefix/etc/default/tav_sim"
script start > /dev/null 2>&1 && fail "start of a daemon that cannot run succeeded"
[ -e "$prefix/var/run/tav_sim.pid" ] && fail "a failed start left a pid file"
echo 'TAV_SIM_ARGS="-s 127.0.0.1:4321"' >> "$prefix/etc/default/tav_sim"
script start > "$tmp/start.out" || fail "start: $(cat "$tmp/start.out")"
pid=$(cat "$prefix/var/run/tav_sim.pid") || fail "no pid file under the prefix"
for _ in $(seq 100); do grep -q "server ip: 127.0.0.1:4321" "$log" 2>/dev/null && break; sleep 0.05; done
grep -q "server ip: 127.0.0.1:4321" "$log" || fail "the daemon did not get its arguments: $(cat "$log")"
# The board's slots were found: TAV_SIM_ROOT reached the daemon.
grep -q "Creating cli2 local_port=30002" "$log" || fail "the daemon did not run on the board: $(cat "$log")"
script status > /dev/null || fail "status of a running daemon"
# The installed log rotation, on the running daemon's log: the old lines
# go to the first rotated file and the daemon's next line into the log.
rotation=$prefix/etc/logrotate.d/tav_sim
grep -qx "$log {" "$rotation" || fail "the log rotation names another file: $(head -5 "$rotation")"
if command -v logrotate > /dev/null; then
  logrotate -f -s "$tmp/logrotate.state" "$rotation" 2> "$tmp/logrotate.err" ||
    fail "logrotate: $(cat "$tmp/logrotate.err")"
  grep -q "server ip: 127.0.0.1:4321" "$log.1" || fail "the log was not rotated: $(ls "$prefix/var/log")"
  grep -q "server ip" "$log" && fail "the rotated lines stayed in the log"
  "$prefix/bin/tav_board" --root "$root" fifo SOFF1 || fail "fifo SOFF1"
  for _ in $(seq 100); do grep -q "id:1 POWER_OFF" "$log" && break; sleep 0.05; done
  grep -q "id:1 POWER_OFF" "$log" || fail "the daemon's line after the rotation is not in the log"
  tr -d '\000' < "$log" | cmp -s - "$log" || fail "the log holds zero bytes after the rotation"
else
  tav_missing_part "logrotate (package logrotate): the log rotation is not run"
fi
[ "$(tr '\0' ' ' < "/proc/$pid/cmdline")" = "$prefix/sbin/tav_sim -s 127.0.0.1:4321 " ] ||
  fail "command line: $(tr '\0' ' ' < "/proc/$pid/cmdline")"
script reload > /dev/null 2>&1
[ $? -eq 3 ] || fail "reload is not refused with 3"
alive "$pid" || fail "the daemon is gone after reload"

script stop > /dev/null || fail "stop"
alive "$pid" && fail "the daemon still runs after stop"
grep -q "SIGKILL handler" "$log" && grep -q "exiting ..." "$log" || fail "not the orderly stop: $(cat "$log")"
script status > /dev/null
[ $? -eq 3 ] || fail "status of a stopped daemon is not 3"
# The board's own unit, with the installed default file (which now points
# the daemon at the installed board) as systemd reads it.
(set -a; . "$prefix/etc/default/tav_sim"; set +a; eval "exec $(unit_lines tav_sim.service ExecStart)") \
  2> "$tmp/unit-tav_sim.log" &
sim_pid=$!
for _ in $(seq 100); do grep -q "Creating cli2 local_port=30002" "$tmp/unit-tav_sim.log" && break; sleep 0.05; done
grep -q "Creating cli2 local_port=30002" "$tmp/unit-tav_sim.log" && grep -q "server ip: 127.0.0.1:4321" "$tmp/unit-tav_sim.log" ||
  fail "tav_sim.service's daemon is not on the board: $(cat "$tmp/unit-tav_sim.log")"
kill -"$(unit_lines tav_sim.service KillSignal)" "$sim_pid"
wait "$sim_pid"
[ $? -eq 0 ] || fail "tav_sim.service's daemon did not stop with 0 on its KillSignal"
sim_pid=""
echo "install under $prefix: ok"
