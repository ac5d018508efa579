#!/usr/bin/env bash
# Captures a real board, daemon and server on loopback and decodes the
# capture with tshark: the SIM commands in the GSMTAP traces of server and
# board through Wireshark's own SIM decoder, and every message type of the
# wire protocol through tav_sim.lua, whose digest check and RC4 are its own.
# Run it in a network namespace of its own (cmake/netns-run): it binds the
# daemon's and the server's fixed ports and captures everything on lo.
#
# usage: tools/wireshark/capture_check.sh BUILD_DIR WORK_DIR
set -u
. "$(dirname "$0")/../../cmake/skip.sh"
command -v tshark > /dev/null || tav_missing "tshark (package tshark)"
command -v dumpcap > /dev/null || tav_missing "dumpcap (package tshark)"
build=${1:?build dir}
work=${2:?work dir}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin"
lua="$here/tav_sim.lua"
# A board id whose channel ids read differently in decimal and hex, and a
# key of the test's own: both enter every digest.
board_id=7
channel=7001
key=capture-key
rc4=capture-rc4
serve_rand=39fa2f4e3d523d8619a73b4f65c3e14d
failures=0

rm -rf "$work"
mkdir -p "$work"

pids=()
stop_all() {
  # Each by its pid, newest first: daemon before board, capture last.
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}
trap stop_all EXIT

fail() { echo "capture_check: FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "capture_check: ok: $*"; }
die() { echo "capture_check: $*" >&2; for f in "$dir"/*.log; do echo "== $f"; tail -20 "$f"; done >&2; exit 1; }

# Waits until FILE holds TEXT, up to SECONDS.
wait_for() {
  local file=$1 text=$2 secs=$3
  for _ in $(seq $((secs * 20))); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A server job; the FIFO line (if any) goes to the daemon once the server
# listens, so that the channels show up at once instead of at the next
# keepalive.
job() {
  local name=$1 kick=$2
  shift 2
  "$bin/tav_server" "$@" --key "$key" --slots 1 --wait 15 --gsmtap 127.0.0.1 > "$dir/$name.txt" 2> "$dir/$name.log" &
  local spid=$!
  wait_for "$dir/$name.log" "listening on" 5 || die "server $name did not start"
  [ -n "$kick" ] && printf '%s\n' "$kick" > "$root/etc/ipin"
  wait "$spid"
  local status=$?
  [ "$status" = 0 ] || fail "tav_server $name exited with $status: $(tail -3 "$dir/$name.txt")"
}

# One capture: board, daemon and the given server jobs.
# usage: capture NAME "BOARD ARGS" then job lines through run_jobs_NAME.
capture() {
  local name=$1
  shift
  dir="$work/$name"
  root="$dir/root"
  mkdir -p "$dir"
  dumpcap -q -i lo -w "$dir/cap.pcapng" > "$dir/dumpcap.log" 2>&1 &
  pids+=($!)
  # dumpcap has no ready line with -q: wait for its file, then a little.
  for _ in $(seq 100); do [ -s "$dir/cap.pcapng" ] && break; sleep 0.05; done
  sleep 0.3
  "$bin/tav_board" --root "$root" --slots 1 --gsmtap 127.0.0.1 --set "TAV_ID=$board_id" --set "TAV_KEY=$key" "$@" > "$dir/board.out" 2> "$dir/board.log" &
  pids+=($!)
  wait_for "$dir/board.out" "tav_board ready:" 10 || die "the board did not start"
}

start_daemon() {
  TAV_SIM_ROOT="$root" "$bin/tav_sim" > "$dir/daemon.out" 2> "$dir/daemon.log" &
  pids+=($!)
}

finish_capture() {
  sleep 0.5
  stop_all
}

tshark_lua() { tshark -X "lua_script:$lua" "$@" 2>/dev/null; }

# --- UDP, no RC4: every message type ---
capture udp --set TAV_DEV_CH_EN=1
"$bin/tav_server" inventory --reset --key "$key" --slots 1 --wait 15 --gsmtap 127.0.0.1 > "$dir/inventory.txt" 2> "$dir/inventory.log" &
spid=$!
wait_for "$dir/inventory.log" "listening on" 5 || die "server inventory did not start"
start_daemon
wait "$spid" || fail "inventory: $(cat "$dir/inventory.txt")"
job netcheck "SON1" netcheck
job query "SON1" query
job power-off "SON1" power off
job power-on "SON1" power on
printf 'SOFF1\n' > "$root/etc/ipin"
sleep 0.3
job reboot "SON1" reboot
# A running server traces what its HTTP API has the card do.
STATE_DIRECTORY="$dir" "$bin/tav_server" serve --key "$key" --gsmtap 127.0.0.1 --http 127.0.0.1:9997 > "$dir/serve.txt" 2> "$dir/serve.log" &
pids+=($!)
wait_for "$dir/serve.log" "listening on" 5 || die "serve did not start"
printf 'SON1\n' > "$root/etc/ipin"
wait_for "$dir/serve.log" "answer-to-reset" 10 || fail "serve saw no answer-to-reset"
"$bin/tav_server" auth --slot 1 --rand "$serve_rand" --server http://127.0.0.1:9997 > "$dir/serve-auth.txt" 2>&1 ||
  fail "auth on the running server: $(cat "$dir/serve-auth.txt")"
finish_capture
udp=$dir

# --- TCP with RC4 ---
capture tcp --set TAV_MODE=cli --set TAV_NET_TYPE=1 --set "TAV_RC4_KEY=$rc4"
"$bin/tav_server" inventory --key "$key" --slots 1 --wait 15 --rc4-key "$rc4" > "$dir/inventory.txt" 2> "$dir/inventory.log" &
spid=$!
wait_for "$dir/inventory.log" "listening on" 5 || die "server inventory did not start"
start_daemon
wait "$spid" || fail "tcp inventory: $(cat "$dir/inventory.txt")"
finish_capture
tcp=$dir

# --- GSMTAP through Wireshark's SIM decoder ---
# One line per decoded command, tab-separated (fields may be empty): sender
# port, INS, file, RAND, SRES, Kc, SW, data.
tshark -r "$udp/cap.pcapng" -Y 'gsm_sim && !icmp' -T fields -E occurrence=f \
  -e udp.srcport -e gsm_sim.apdu.ins -e gsm_sim.file_id -e gsm_sim.auth_rand -e gsm_sim.auth_sres \
  -e gsm_sim.auth_kc -e gsm_sim.apdu.sw -e gsm_sim.apdu.data > "$udp/gsm_sim.txt" 2>/dev/null
senders=$(awk -F'\t' '{print $1}' "$udp/gsm_sim.txt" | sort -u | wc -l)
# The inventory's server, the board and the running server.
[ "$senders" = 3 ] && ok "GSMTAP from two servers and the board" || fail "GSMTAP from $senders senders, not 3"
for fid in 0x3f00 0x7f20 0x6f07; do
  n=$(awk -F'\t' -v f="$fid" '$2 == "0xa4" && $3 == f' "$udp/gsm_sim.txt" | awk '{print $1}' | sort -u | wc -l)
  [ "$n" -ge 2 ] && ok "SELECT $fid from both sides" || fail "SELECT $fid seen from $n senders"
done
# READ BINARY of EF_IMSI: the read after SELECT 6F07, its digits those the
# inventory printed.
# The table: CHANNEL SLOT ICCID IMSI SPN (may hold blanks) PPS SRES KC STATUS.
imsi=$(awk -v c=$channel '$1 == c {print $4}' "$udp/inventory.txt")
imsi_reads=$(awk -F'\t' '{ if (sel[$1] && $2 == "0xb0") print $1, $NF; sel[$1] = ($2 == "0xa4" && $3 == "0x6f07") }' \
  "$udp/gsm_sim.txt")
n=0
while read -r port data; do
  # Swapped BCD after the length byte; the first nibble is the parity.
  digits=$(echo "$data" | sed 's/^..//; s/\(.\)\(.\)/\2\1/g; s/^.//; s/f*$//')
  [ "$digits" = "$imsi" ] && n=$((n + 1))
done <<< "$imsi_reads"
[ -n "$imsi" ] && [ "$n" = 2 ] && ok "READ BINARY of EF_IMSI gives $imsi on both sides" ||
  fail "READ BINARY of EF_IMSI: $n of 2 give the inventory's IMSI '$imsi' ($imsi_reads)"
sres=$(awk -v c=$channel '$1 == c {print $(NF - 2)}' "$udp/inventory.txt")
kc=$(awk -v c=$channel '$1 == c {print $(NF - 1)}' "$udp/inventory.txt")
n=$(awk -F'\t' -v s="$sres" -v k="$kc" '$2 == "0x88" && length($4) == 32 && $5 == s && $6 == k && $7 == "0x9000"' \
  "$udp/gsm_sim.txt" | wc -l)
[ -n "$sres" ] && [ "$n" = 2 ] && ok "RUN GSM ALGORITHM with RAND, SRES $sres and Kc $kc on both sides" ||
  fail "RUN GSM ALGORITHM with SRES '$sres' Kc '$kc': $n of 2"
n=$(awk -F'\t' -v r="$serve_rand" '$2 == "0x88" && $4 == r && $7 == "0x9000"' "$udp/gsm_sim.txt" | awk '{print $1}' |
  sort -u | wc -l)
[ "$n" = 2 ] && ok "RUN GSM ALGORITHM of the running server's API from server and board" ||
  fail "RUN GSM ALGORITHM of the running server's API from $n senders, not 2"
n=$(tshark -r "$udp/cap.pcapng" -Y 'gsm_sim && _ws.malformed' 2>/dev/null | wc -l)
[ "$n" = 0 ] && ok "no malformed SIM message" || fail "$n malformed SIM messages"

# --- The wire protocol through tav_sim.lua ---
crypto=$(tshark -X "lua_script:$lua" -X "lua_script:$here/crypto_check.lua" -r "$udp/cap.pcapng" -c 1 2>&1 |
  grep '^crypto_check')
echo "$crypto" | grep -qx 'crypto_check done, 0 failed' && ok "MD5 and RC4 of the dissector meet the published vectors" ||
  fail "dissector crypto: $crypto"

# Direction, type and digest status of every message, with the right key
# and with a wrong one.
tshark_lua -o "tav_sim.key:$key" -r "$udp/cap.pcapng" -Y tav_sim -T fields -E separator=' ' \
  -e tav_sim.direction -e tav_sim.type -e tav_sim.digest.status > "$udp/right.txt"
tshark_lua -o "tav_sim.key:x$key" -r "$udp/cap.pcapng" -Y tav_sim -T fields -E separator=' ' \
  -e tav_sim.type -e tav_sim.digest.status > "$udp/wrong.txt"
for t in 0:server 0:daemon 1:server 1:daemon 10:server 11:server 93:server 100:server 100:daemon \
  201:server 50:daemon 60:daemon 92:daemon 200:daemon; do
  n=$(grep -c "to the ${t#*:} ${t%%:*} " "$udp/right.txt")
  [ "$n" -gt 0 ] && ok "type ${t%%:*} to the ${t#*:}: $n" || fail "no message of type ${t%%:*} to the ${t#*:}"
done
total=$(wc -l < "$udp/right.txt")
good=$(grep -c ' 1$' "$udp/right.txt")
[ "$total" -gt 0 ] && [ "$good" = "$total" ] && ok "all $total digests good with the key" ||
  fail "$good of $total digests good with the key"
bad=$(grep -c ' 2$' "$udp/wrong.txt")
[ "$bad" = "$total" ] && ok "all $total digests bad with a wrong key" || fail "$bad of $total digests bad with a wrong key"

tshark_lua -o "tav_sim.key:$key" -o "tav_sim.rc4_key:$rc4" -r "$tcp/cap.pcapng" -Y 'tav_sim && tcp.len > 0' \
  -T fields -E separator=' ' -e tav_sim.rc4 -e tav_sim.type -e tav_sim.digest.status -e tav_sim.sim_data \
  > "$tcp/rc4.txt"
total=$(wc -l < "$tcp/rc4.txt")
good=$(grep -Ec '^1(,1)* [0-9,]+ 1(,1)*( |$)' "$tcp/rc4.txt")
kinds=$(awk '$1 ~ /^1(,1)*$/' "$tcp/rc4.txt" | awk '{print $2}' | tr ',' '\n' | sort -u | tr '\n' ' ')
[ "$total" -gt 0 ] && [ "$good" = "$total" ] && ok "TCP with RC4: $total segments deciphered, digests good (types $kinds)" ||
  fail "TCP with RC4: $good of $total segments deciphered with good digests"
grep -q 'a0a40000027f20' "$tcp/rc4.txt" && ok "TCP with RC4: SELECT 7F20 in the deciphered card data" ||
  fail "TCP with RC4: no SELECT 7F20 in the deciphered card data"
# The whole tree of every message, good digests and bad, plain and
# enciphered: the dissector itself must not fail anywhere.
n=$( (tshark_lua -o "tav_sim.key:x$key" -V -r "$udp/cap.pcapng" -Y tav_sim
  tshark_lua -o "tav_sim.key:x$key" -o "tav_sim.rc4_key:$rc4" -V -r "$tcp/cap.pcapng" -Y tav_sim) |
  grep -c 'Lua Error')
[ "$n" = 0 ] && ok "no Lua error in any message's tree" || fail "$n Lua errors in the trees"
n=$(tshark_lua -r "$tcp/cap.pcapng" -Y 'tav_sim.type' | wc -l)
[ "$n" = 0 ] && ok "TCP with RC4: no header without the RC4 key" || fail "TCP with RC4: $n headers read without the key"

# TCP cutting on a fixture: messages across segment ends, a POWER_CTRL
# behind card data, card data that runs on into the next segment; plain and
# with RC4.
for v in plain rc4; do
  text2pcap -q -T 56012,30201 "$here/tcp_cuts_$v.txt" "$work/tcp_cuts_$v.pcap" > /dev/null 2>&1
  with_rc4=()
  [ "$v" = rc4 ] && with_rc4=(-o "tav_sim.rc4_key:$rc4")
  got=$(tshark_lua -o "tav_sim.key:$key" "${with_rc4[@]}" -r "$work/tcp_cuts_$v.pcap" -T fields \
    -E separator=';' -e tav_sim.type -e tav_sim.digest.status -e tav_sim.sim_data -e tav_sim.continued | tr '\n' ' ')
  want="1,0;1,1;a0a40000023f00; 92,100,0;1,1,1;a0b0; 200;1;000009;34 "
  [ "$got" = "$want" ] && ok "TCP cuts ($v): $got" || fail "TCP cuts ($v): '$got', not '$want'"
done

echo "capture_check: $failures failed"
[ "$failures" = 0 ]
