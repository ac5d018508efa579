#!/usr/bin/env bash
# The API off loopback as an operator runs it: a board with two slots, its
# daemon, and `serve` on every address with a token file and a certificate,
# asked with curl from this network namespace and from a second one behind
# a veth pair. Tokens and roles, HTTPS with the right and a wrong CA, the
# job client with a token, leases (held, refused to another token, a
# maintenance lease and the holder's return, expiry), the audit trail, and
# no secret in the log. Run it in a network namespace of its own
# (cmake/netns-run): the daemon binds its fixed ports.
#
# usage: tools/server/access_check.sh BUILD_DIR WORK_DIR
set -u
bin=$(cd "${1:?build dir}" && pwd)/bin
work=${2:?work dir}
port=9443
fail() {
  echo "access_check: $*" >&2
  for f in serve.log board.log daemon.log; do echo "== $f" >&2; tail -20 "$work/$f" >&2; done
  exit 1
}
for tool in curl openssl nsenter sqlite3; do
  command -v "$tool" > /dev/null || fail "$tool is missing (make deps-test installs it)"
done

rm -rf "$work"
mkdir -p "$work"
pids=""
server=""
stop() {
  for p in $server $pids; do kill -TERM "$p" 2>/dev/null; done
  for p in $server $pids; do wait "$p" 2>/dev/null; done
}
trap stop EXIT

# Waits until FILE holds TEXT, or PID ended, or SECS passed.
wait_for() {
  local file=$1 text=$2 pid=$3 secs=$4 i
  for i in $(seq $((secs * 20))); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# A CA, a server certificate it signed for both addresses, and a stranger CA.
cd "$work" || exit 1
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=tav-test-ca 2>/dev/null &&
  openssl req -x509 $ec -keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null &&
  openssl req $ec -keyout srv.key -out srv.csr -subj /CN=tav-server 2>/dev/null &&
  printf 'subjectAltName=IP:127.0.0.1,IP:10.77.0.1\n' > srv.ext &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
    -extfile srv.ext 2>/dev/null || fail "cannot make the certificates"

for t in "alice operate" "bob operate" "reader read" "ops admin"; do
  set -- $t
  "$bin/tav_server" --tokens tokens token add "$1" "$2" > "$1" 2>> tokens.log || fail "token add $1"
done
echo "tav_$(printf '0%.0s' $(seq 64))" > wrong
[ "$(stat -c %a tokens)" = 600 ] || fail "the token file is not 0600"

# Without tokens the API stays on loopback: any other address is refused.
"$bin/tav_server" serve --http 0.0.0.0:$port --for 5 --no-db > refused.out 2> refused.log
status=$?
[ "$status" = 2 ] || fail "serve on 0.0.0.0 without --tokens: status $status, not 2"
grep -q "give --tokens FILE" refused.log || fail "no clear line for the refusal: $(cat refused.log)"

# The second host: a namespace of its own behind a veth pair.
unshare -n sleep 600 &
peer=$!
pids="$pids $peer"
for _ in $(seq 100); do [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.02; done
ip link add tavh0 type veth peer name tavh1 netns "$peer" &&
  ip addr add 10.77.0.1/24 dev tavh0 && ip link set tavh0 up &&
  nsenter -t "$peer" -n sh -c 'ip addr add 10.77.0.2/24 dev tavh1 && ip link set tavh1 up && ip link set lo up' ||
  fail "cannot make the second namespace's link"

"$bin/tav_board" --root "$work/root" --slots 2 --syscfgd "$bin/syscfgd" > board.out 2> board.log &
board=$!
wait_for board.out "tav_board ready:" "$board" 10 || fail "the board did not start"
# serve with its registry here: the leases outlive it.
start_server() {
  "$bin/tav_server" serve --http 0.0.0.0:$port --tokens tokens --tls-cert srv.pem --tls-key srv.key \
    --db "$work/registry.db" >> serve.out 2>> serve.log &
  server=$!
  wait_for serve.log "HTTP API on https" "$server" 10 || fail "serve did not start"
}
start_server
TAV_SIM_ROOT="$work/root" "$bin/tav_sim" > daemon.out 2> daemon.log &
daemon=$!
pids="$daemon $board $pids"

# req WHERE WHO METHOD PATH [BODY]: the status of one request, its body in ./body.
req() {
  local where=$1 who=$2 method=$3 path=$4 body=${5:-} run="" host=127.0.0.1
  local args=(-s -o body -w '%{http_code}' --cacert ca.pem -X "$method")
  [ "$who" = none ] || args+=(-H "Authorization: Bearer $(cat "$who")")
  [ "$method" = POST ] && args+=(-H 'Content-Type: application/json' -d "${body:-{\}}")
  if [ "$where" = remote ]; then run="nsenter -t $peer -n"; host=10.77.0.1; fi
  $run curl "${args[@]}" "https://$host:$port$path"
}
expect() {
  local want=$1 got
  shift
  got=$(req "$@")
  [ "$got" = "$want" ] || fail "$* answered $got, not $want: $(cat body)"
}

slot=""
for _ in $(seq 200); do
  [ "$(req local reader GET /api/slots)" = 200 ] &&
    slot=$(grep -o '"id":[0-9]*,\("imsi":[^,]*,\)\?"index":1,' body | head -1 | grep -o '[0-9][0-9]*' | head -1) &&
    grep -q '"state":"card"' body && [ -n "$slot" ] && break
  slot=""
  sleep 0.1
done
[ -n "$slot" ] || fail "slot 1 did not come with its card: $(cat body)"

# Who may do what, from here and from the other host.
while read -r where who method path status; do
  expect "$status" "$where" "$who" "$method" "$path"
done <<CASES
local none GET /api/slots 401
local wrong GET /api/slots 401
local reader GET /api/slots 200
local reader POST /api/slots/$slot/query 403
local alice POST /api/slots/$slot/query 200
local alice GET /api/audit 403
local none GET / 200
remote none GET /api/slots 401
remote wrong POST /api/slots/$slot/query 401
remote reader GET /api/slots/$slot 200
remote reader POST /api/slots/$slot/query 403
remote alice POST /api/slots/$slot/query 200
remote ops GET /api/audit 200
local alice GET /api/tokens 403
local ops GET /api/tokens 200
local alice POST /api/slots/$slot/clear-quarantine 403
CASES

# HTTPS: a client that trusts another CA does not talk to this server.
curl -s -o /dev/null --cacert other.pem -H "Authorization: Bearer $(cat reader)" \
  "https://127.0.0.1:$port/api/slots"
status=$?
[ "$status" = 60 ] || fail "curl with a wrong CA exited $status, not 60 (certificate not verified)"

# The job client: its token from TAV_SERVER_TOKEN_FILE or --token-file, the CA given.
TAV_SERVER_TOKEN_FILE=alice "$bin/tav_server" query --server "https://10.77.0.1:$port" --cacert ca.pem \
  --slot 1 > job.out 2> job.err || fail "query with alice's token: $(cat job.err)"
"$bin/tav_server" query --server "https://10.77.0.1:$port" --cacert ca.pem --token-file reader \
  --slot 1 > job.out 2> job.err && fail "a query with a read token was let through"
grep -q 403 job.err || fail "the read token's query does not say 403: $(cat job.err)"
"$bin/tav_server" query --server "https://10.77.0.1:$port" --cacert other.pem --token-file alice \
  --slot 1 > job.out 2> job.err && fail "the job client trusted a server its CA did not sign"

# Leases: alice holds the card; bob is kept out, also from a job on every slot.
expect 200 local alice POST /api/cards/$slot/lease '{"seconds":60}'
expect 423 local bob POST /api/slots/$slot/query
grep -q '"holder":"alice"' body || fail "the 423 does not name the holder: $(cat body)"
expect 423 remote bob POST /api/jobs '{"job":"query"}'
expect 200 local alice POST /api/slots/$slot/query
expect 403 local alice POST /api/cards/$slot/lease '{"seconds":60,"maintenance":true}'
# Maintenance takes the card from alice and gives it back.
expect 200 local ops POST /api/cards/$slot/lease '{"seconds":60,"maintenance":true}'
expect 423 local alice POST /api/slots/$slot/query
grep -q '"maintenance":true' body || fail "alice is not told of the maintenance: $(cat body)"
expect 200 local ops POST /api/cards/$slot/release
expect 200 local alice POST /api/slots/$slot/query
expect 423 local bob POST /api/slots/$slot/query
# A lease ends at its time.
expect 200 local alice POST /api/cards/$slot/lease '{"seconds":1}'
for _ in $(seq 100); do [ "$(req local bob POST /api/slots/$slot/query)" = 200 ] && break; sleep 0.05; done
[ "$(req local bob POST /api/slots/$slot/query)" = 200 ] || fail "alice's lease did not expire: $(cat body)"
# A command may ask to wait for the card: it runs when the lease ends, or is
# answered 423 at its own deadline.
expect 200 local alice POST /api/cards/$slot/lease '{"seconds":2}'
expect 423 local bob POST /api/slots/$slot/query '{"wait_lease_s":1}'
expect 200 local bob POST /api/slots/$slot/query '{"wait_lease_s":10}'
expect 200 local reader GET /api/leases
grep -q '"leases":\[\]' body || fail "a lease is left: $(cat body)"

# A restart keeps the leases the registry has: stopped, or killed.
expect 200 local alice POST /api/cards/$slot/lease '{"seconds":600}'
expect 200 local ops POST /api/cards/$slot/lease '{"seconds":600,"maintenance":true}'
for how in TERM KILL; do
  kill -$how "$server"
  wait "$server" 2>/dev/null
  cat serve.log >> serve.before.log
  : > serve.log
  start_server
  wait_for serve.log "leases kept by the registry hold again" "$server" 5 ||
    fail "after SIG$how the leases were not read back"
  expect 200 local reader GET /api/leases
  grep -q '"holder":"ops","maintenance":true' body && grep -q '"suspended":{[^}]*"holder":"alice"' body ||
    fail "after SIG$how the leases are not those held: $(cat body)"
done
# The slot is back when the daemon next speaks (its keepalive, within 30 s).
for _ in $(seq 450); do [ "$(req local reader GET /api/slots/$slot)" = 200 ] && break; sleep 0.1; done
expect 423 local bob POST /api/slots/$slot/query
grep -q '"holder":"ops"' body || fail "after the restarts the maintenance lease does not hold: $(cat body)"
expect 200 local ops POST /api/cards/$slot/release
expect 200 local alice POST /api/slots/$slot/query
expect 423 local bob POST /api/slots/$slot/query
grep -q '"holder":"alice"' body || fail "alice's suspended lease did not come back: $(cat body)"
expect 200 local alice POST /api/cards/$slot/release
# The audit trail is in the registry too.
sqlite3 "$work/registry.db" "SELECT count(*) FROM audit WHERE who = 'bob' AND status = 423" > audit.n
[ "$(cat audit.n)" -gt 0 ] || fail "the registry has no audit entry of bob's refusals"

# The audit trail names who did what; no secret reaches the log.
expect 200 local ops GET /api/audit
for who in alice bob ops; do grep -q "\"who\":\"$who\"" body || fail "the audit trail lacks $who"; done
grep -q '"status":423' body || fail "the audit trail lacks the refusals"
for who in alice bob reader ops; do
  secret=$(cat "$who")
  grep -q "${secret#tav_}" serve.log serve.before.log tokens.log tokens registry.db &&
    fail "$who's secret is written down"
done
grep -q "audit: bob POST /api/slots/$slot/query card $slot -> 423" serve.before.log ||
  fail "the log lacks bob's refusal"
echo "1 passed, 0 failed"
