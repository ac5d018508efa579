"""The PC/SC bridge end to end (run by pcsc_check.sh inside its namespaces).

Board (2 slots) -> daemon -> server with its API -> tav_pcsc -> pcscd's
virtual reader driver -> pcsc_scan, pyscard and scriptor. The cards'
answers are checked against the board's card file, SRES and Kc as
libosmocore computes them.
"""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

from smartcard.System import readers
from smartcard.Exceptions import CardConnectionException, NoCardException

BUILD, WORK = sys.argv[1], sys.argv[2]
BENCH = sys.argv[3:] == ["--bench"]
BIN = os.path.join(BUILD, "bin")
API = "http://127.0.0.1:9997"
RAND = "00112233445566778899AABBCCDDEEFF"
procs = []


def fail(msg):
    print("pcsc_check: FAIL: " + msg, flush=True)
    for name in ("pcscd", "tav_pcsc", "tav_server", "tav_sim", "tav_board"):
        path = os.path.join(WORK, name + ".log")
        if os.path.exists(path):
            print("---- " + name + " (last lines)")
            with open(path, errors="replace") as f:
                print("".join(f.readlines()[-25:]))
    sys.exit(1)


def start(name, args, env=None, stdout=None):
    log = open(os.path.join(WORK, name + ".log"), "w")
    # A server's registry in the test's folder, never in the user's own.
    env = env or dict(os.environ, STATE_DIRECTORY=WORK)
    p = subprocess.Popen(args, stdout=stdout or log, stderr=log, env=env)
    procs.append(p)
    return p


def wait_for(what, cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def api(path, body=None):
    req = urllib.request.Request(API + path, method="POST" if body is not None else "GET",
                                 data=None if body is None else json.dumps(body).encode())
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return json.loads(r.read())
    except Exception:
        return None


def slots_with_cards():
    j = api("/api/slots")
    return j and sum(1 for s in j["slots"] if s["card"] and s["atr"]) == 2


def log_of(name):
    with open(os.path.join(WORK, name + ".log"), errors="replace") as f:
        return f.read()


def reader_list():
    """The readers, or none while pcscd is still coming up."""
    try:
        return readers()
    except Exception:
        return []


def transmit(conn, apdu):
    data, sw1, sw2 = conn.transmit(list(bytes.fromhex(apdu)))
    return bytes(data), sw1 << 8 | sw2


def run():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    root = os.path.join(WORK, "board")
    cards = os.path.join(WORK, "cards.csv")
    with open(cards, "w") as f:
        subprocess.run([os.path.join(BIN, "tav_board"), "--print-cards", "--slots", "2"], stdout=f, check=True)
    board = start("tav_board", [os.path.join(BIN, "tav_board"), "--root", root, "--slots", "2", "--cards", cards],
                  stdout=subprocess.PIPE)
    if "tav_board ready:" not in board.stdout.readline().decode():
        fail("the board did not come up")
    start("tav_sim", [os.path.join(BIN, "tav_sim")], env=dict(os.environ, TAV_SIM_ROOT=root))

    # The reader file for two readers as tav_pcsc writes it (one entry on
    # the driver's stock port 35963, readers on 35963 and 35964).
    conf = os.path.join(WORK, "reader.conf.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "vpcd"), "w") as f:
        subprocess.run([os.path.join(BIN, "tav_pcsc"), "--reader-file", "2"], stdout=f, check=True)
    start("pcscd", ["pcscd", "--foreground", "--config", conf])
    # The bridge first, before the server it serves: it waits for the
    # server, then for the board to speak to it.
    pcsc = start("tav_pcsc", [os.path.join(BIN, "tav_pcsc"), "--slot", "1,2", "-v"])
    wait_for("tav_pcsc waiting for the server", lambda: "no server at" in log_of("tav_pcsc"), 10)
    server = start("tav_server", [os.path.join(BIN, "tav_server"), "serve"])
    wait_for("both cards at the server", slots_with_cards, 60)
    names = wait_for("two readers", lambda: len(reader_list()) == 2 and [str(r) for r in reader_list()], 20)
    if pcsc.poll() is not None:
        fail("tav_pcsc ended")

    # pcsc_scan sees both readers and the cards' answers-to-reset.
    atrs = {s["index"]: s["atr"] for s in api("/api/slots")["slots"]}

    def scan_shows_atrs():
        out = subprocess.run(["pcsc_scan", "-c"], capture_output=True, text=True, timeout=30).stdout
        blocks = out.split(" Reader ")[1:]
        ok = len(blocks) == 2 and all(
            "Card inserted" in b and atrs[k + 1] in b.replace(" ", "").upper() for k, b in enumerate(blocks))
        return ok and out
    out = wait_for("pcsc_scan listing both cards with their ATRs", scan_shows_atrs, 20)
    print("pcsc_scan -c:\n" + out, flush=True)
    if BENCH:
        return bench()

    # pyscard: the GSM files and the authentication of each card.
    with open(cards) as f:
        rows = [line.strip().split(",") for line in f if line[0].isdigit()]
    for k, row in enumerate(rows):
        slot, imsi = int(row[0]), row[2]
        conn = readers()[k].createConnection()
        conn.connect()
        if bytes(conn.getATR()).hex().upper() != atrs[slot]:
            fail("reader %d: ATR %s, the server saw %s" % (k, bytes(conn.getATR()).hex(), atrs[slot]))
        for fid in ("3F00", "7F20", "6F07"):
            data, sw = transmit(conn, "A0A4000002" + fid)
            if sw != 0x9000 or not data:
                fail("reader %d: SELECT %s answered %04X" % (k, fid, sw))
        data, sw = transmit(conn, "A0B0000009")
        digits = "".join("%x%x" % (b & 15, b >> 4) for b in data[1:])
        if sw != 0x9000 or digits[1:].rstrip("f") != imsi:
            fail("reader %d: READ BINARY gave %s (%04X), the card file says IMSI %s" % (k, data.hex(), sw, imsi))
        data, sw = transmit(conn, "A088000010" + RAND)
        want = subprocess.run([os.path.join(BIN, "pcsc_expect_auth"), cards, str(slot), RAND],
                              capture_output=True, text=True, check=True).stdout.split()
        if sw != 0x9000 or data.hex().upper() != want[0] + want[1]:
            fail("reader %d: RUN GSM ALGORITHM gave %s (%04X), libosmocore says SRES %s Kc %s"
                 % (k, data.hex(), sw, want[0], want[1]))
        print("reader %d (slot %d): IMSI %s, SRES %s, Kc %s" % (k, slot, imsi, want[0], want[1]), flush=True)
        # A one-byte command is no short APDU: answered 67 00, and the
        # reader goes on serving.
        data, sw = transmit(conn, "A0")
        if sw != 0x6700:
            fail("reader %d: the one-byte command A0 answered %04X" % (k, sw))
        data, sw = transmit(conn, "A0A40000023F00")
        if sw >> 8 not in (0x90, 0x9F):
            fail("reader %d: SELECT after the one-byte command answered %04X" % (k, sw))
        conn.disconnect()

    # scriptor sends a scripted list of APDUs to the first reader.
    script = os.path.join(WORK, "select.script")
    with open(script, "w") as f:
        f.write("A0 A4 00 00 02 3F 00\nA0 A4 00 00 02 7F 20\nA0 F2 00 00 16\n")
    out = subprocess.run(["scriptor", "-r", names[0], script], capture_output=True, text=True, timeout=60).stdout
    if out.count("< ") < 3 or ": Normal processing" not in out and "90 00" not in out:
        fail("scriptor's answers:\n" + out)
    print("scriptor:\n" + out, flush=True)

    broken_driver()
    slots_named_nothing()
    fields_of_other_types()

    # The server restarted: it knows the cards from their keepalives but not
    # their answers-to-reset; the bridge resets them and the readers come back.
    server.terminate()
    server.wait(timeout=10)
    procs.remove(server)
    server_restarted = start("tav_server", [os.path.join(BIN, "tav_server"), "serve"])

    def card_back():
        try:
            conn = readers()[0].createConnection()
            conn.connect()
            data, sw = transmit(conn, "A0A40000023F00")
            conn.disconnect()
            return sw >> 8 in (0x90, 0x9F)
        except Exception:
            return False
    wait_for("the first reader's card back after the server's restart", card_back, 60)

    # The second card taken out of the board, and the slot reset: no card.
    subprocess.run([os.path.join(BIN, "tav_board"), "--root", root, "remove", "2"], check=True,
                   stdout=subprocess.DEVNULL)
    api("/api/slots/2/reset", {})

    def no_card():
        try:
            readers()[1].createConnection().connect()
            return False
        except (NoCardException, CardConnectionException):
            return True
    wait_for("the second reader to report no card", no_card, 30)

    tokens_tls_and_leases(pcsc, server_restarted, card_back)
    print("pcsc_check: OK", flush=True)


def tokens_tls_and_leases(pcsc, server, card_back):
    """A server that wants tokens and speaks HTTPS with a certificate made
    here: tav_pcsc without a token says 401 once and exits (status 1); with
    a wrong CA it waits for a server it can trust; with alice's token, the
    CA and --lease it bridges the first card and holds it: bob's commands
    get 423, a maintenance lease takes the card out of the reader until it
    ends, a second bridge of bob's says alice's lease once and gets the card
    when alice's bridge exits, which releases it (bob's command: 200)."""
    for p in (pcsc, server):
        p.terminate()
        p.wait(timeout=10)
        procs.remove(p)
    tls = os.path.join(WORK, "tls")
    os.makedirs(tls)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for args in (["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tav-test-ca"],
                 ["req", "-x509"] + ec + ["-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=other"],
                 ["req"] + ec + ["-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=tav-server"],
                 ["x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "srv.pem", "-days", "2", "-extfile", "srv.ext"]):
        with open(os.path.join(tls, "srv.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        subprocess.run(["openssl"] + args, cwd=tls, check=True, capture_output=True)
    tokens = os.path.join(tls, "tokens")
    for name, role in (("alice", "operate"), ("bob", "operate"), ("ops", "admin")):
        with open(os.path.join(tls, name), "w") as f:
            subprocess.run([os.path.join(BIN, "tav_server"), "--tokens", tokens, "token", "add", name, role],
                           stdout=f, stderr=subprocess.DEVNULL, check=True)
    https = "https://127.0.0.1:9443"
    start("tav_server_tls", [os.path.join(BIN, "tav_server"), "serve", "--http", "127.0.0.1:9443",
                             "--tokens", tokens, "--tls-cert", os.path.join(tls, "srv.pem"),
                             "--tls-key", os.path.join(tls, "srv.key")])
    wait_for("the server on HTTPS", lambda: "HTTP API on https" in log_of("tav_server_tls"), 10)
    ca = ssl.create_default_context(cafile=os.path.join(tls, "ca.pem"))

    def api_as(who, path, body=None):
        with open(os.path.join(tls, who)) as f:
            token = f.readline().strip()
        req = urllib.request.Request(https + path, method="POST" if body is not None else "GET",
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + token,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=15, context=ca) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    pcsc_cmd = [os.path.join(BIN, "tav_pcsc"), "--slot", "1", "--server", https]
    env = {k: v for k, v in os.environ.items() if k != "TAV_SERVER_TOKEN_FILE"}
    r = subprocess.run(pcsc_cmd + ["--cacert", os.path.join(tls, "ca.pem"), "--vpcd", "127.0.0.1:36900"],
                       env=env, capture_output=True, text=True, timeout=30)
    if r.returncode != 1 or r.stderr.count("refuses us: 401") != 1 or https not in r.stderr:
        fail("tav_pcsc without a token: status %d, %s" % (r.returncode, r.stderr))
    p = start("tav_pcsc_wrong_ca", pcsc_cmd + ["--cacert", os.path.join(tls, "other.pem"), "--vpcd", "127.0.0.1:36900"],
              env=dict(env, TAV_SERVER_TOKEN_FILE=os.path.join(tls, "alice")))
    wait_for("tav_pcsc refusing a server its CA did not sign",
             lambda: "the server at %s is not trusted" % https in log_of("tav_pcsc_wrong_ca"), 10)
    p.terminate()
    p.wait(timeout=10)
    procs.remove(p)

    alice = start("tav_pcsc_alice", pcsc_cmd + ["--cacert", os.path.join(tls, "ca.pem"), "--lease", "6"],
                  env=dict(env, TAV_SERVER_TOKEN_FILE=os.path.join(tls, "alice")))
    wait_for("the first card through HTTPS with alice's token", card_back, 60)
    status, j = api_as("bob", "/api/slots/1/query", {})
    if status != 423 or j.get("lease", {}).get("holder") != "alice":
        fail("bob's query while alice's bridge holds the card: %d %s" % (status, j))
    # Renewed well before it ends (every 2 s of the 6).
    first = api_as("bob", "/api/leases")[1]["leases"][0]["expires_ms"]
    wait_for("alice's lease renewed", lambda: api_as("bob", "/api/leases")[1]["leases"][0]["expires_ms"] > first, 10)
    # Maintenance takes the card out of the reader; it comes back after.
    if api_as("ops", "/api/cards/1/lease", {"seconds": 60, "maintenance": True})[0] != 200:
        fail("the maintenance lease was refused")

    def card_out():
        try:
            readers()[0].createConnection().connect()
            return False
        except (NoCardException, CardConnectionException):
            return True
    wait_for("the card out of the reader under maintenance", card_out, 15)
    bob = start("tav_pcsc_bob", pcsc_cmd + ["--cacert", os.path.join(tls, "ca.pem"), "--lease",
                                            "--vpcd", "127.0.0.1:36900"],
                env=dict(env, TAV_SERVER_TOKEN_FILE=os.path.join(tls, "bob")))
    wait_for("bob's bridge told of the maintenance", lambda: "slot 1 is leased to ops for maintenance" in log_of("tav_pcsc_bob"), 15)
    if api_as("ops", "/api/cards/1/release", {})[0] != 200:
        fail("the maintenance lease was not released")
    wait_for("the card back in alice's reader", card_back, 20)
    wait_for("bob's bridge told of alice's lease", lambda: "slot 1 is leased to alice for" in log_of("tav_pcsc_bob"), 15)
    alice.terminate()
    if alice.wait(timeout=10) != 0 or "slot 1 released" not in log_of("tav_pcsc_alice"):
        fail("alice's bridge did not end with its lease released:\n" + log_of("tav_pcsc_alice"))
    procs.remove(alice)
    status, j = api_as("bob", "/api/slots/1/query", {})
    if status != 200:
        fail("bob's query after alice's bridge ended: %d %s" % (status, j))
    wait_for("bob's bridge holding the card", lambda: "slot 1 leased to bob" in log_of("tav_pcsc_bob"), 15)
    if log_of("tav_pcsc_bob").count("is leased to alice") != 1:
        fail("alice's lease was said more than once:\n" + log_of("tav_pcsc_bob"))
    for who in ("alice", "bob"):
        with open(os.path.join(tls, who)) as f:
            secret = f.readline().strip()
        for name in ("tav_pcsc_alice", "tav_pcsc_bob", "tav_server_tls"):
            if secret in log_of(name):
                fail("%s's token is in %s's log" % (who, name))
    bob.terminate()
    bob.wait(timeout=10)
    procs.remove(bob)
    print("tokens, TLS and leases: 401 said once; alice's bridge held, lost to maintenance and got back "
          "card 1, released it at its end; bob's bridge took it", flush=True)


def broken_driver():
    """A driver that sends frames without waiting for the answers (128 MiB
    of APDUs): the bridge drops the connection at once, with one line, and
    holds none of it."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 36500))
    listener.listen(1)
    listener.settimeout(20)
    p = start("tav_pcsc_flood", [os.path.join(BIN, "tav_pcsc"), "--slot", "1", "--board", "0",
                                 "--vpcd", "127.0.0.1:36500"])
    conn, _ = listener.accept()
    frame = bytes([0, 7]) + bytes.fromhex("A0A40000023F00")
    chunk = frame * ((1 << 20) // len(frame))
    sent, t = 0, time.monotonic()
    try:
        while sent < 128 << 20:
            conn.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    took = time.monotonic() - t
    with open("/proc/%d/status" % p.pid) as f:
        rss = [int(line.split()[1]) for line in f if line.startswith("VmRSS:")][0]
    conn.close()
    listener.close()
    p.terminate()
    p.wait(timeout=10)
    procs.remove(p)
    lines = log_of("tav_pcsc_flood").count("without waiting for the answers")
    print("broken driver: dropped after %d whole MiB, in %.2f s; tav_pcsc RSS %d kB, %d line(s)"
          % (sent >> 20, took, rss, lines), flush=True)
    if sent >= 128 << 20 or lines != 1 or rss > 64 * 1024:
        fail("the broken driver's frames were held: %d bytes sent, RSS %d kB, %d lines" % (sent, rss, lines))


def slots_named_nothing():
    """A slot beyond a board is refused; a board the server does not know
    is said once, and waited for."""
    r = subprocess.run([os.path.join(BIN, "tav_pcsc"), "--slot", "999"], capture_output=True, text=True)
    if r.returncode != 2 or "a board has slots 1 to 128" not in r.stderr:
        fail("--slot 999: status %d, %s" % (r.returncode, r.stderr))
    p = start("tav_pcsc_board7", [os.path.join(BIN, "tav_pcsc"), "--slot", "1", "--board", "7",
                                  "--vpcd", "127.0.0.1:36600"])
    wait_for("board 7 said", lambda: "does not know slot 1 of board 7" in log_of("tav_pcsc_board7"), 10)
    time.sleep(3)  # several refreshes: still said once
    p.terminate()
    p.wait(timeout=10)
    procs.remove(p)
    if log_of("tav_pcsc_board7").count("does not know slot 1 of board 7") != 1:
        fail("board 7 said more than once:\n" + log_of("tav_pcsc_board7"))


def fields_of_other_types():
    """A server whose JSON has fields of other types than the API's (a board
    id as text, a slot state as a number): the bridge takes them as missing
    and goes on."""
    class Odd(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = {"/api/boards": {"boards": [{"id": "7"}]},
                    "/api/slots/1": {"state": 5, "card": "yes", "power": [], "atr": 7}}.get(self.path)
            data = json.dumps(body if body is not None else {"error": "no"}).encode()
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
    odd = http.server.ThreadingHTTPServer(("127.0.0.1", 39997), Odd)
    threading.Thread(target=odd.serve_forever, daemon=True).start()
    for name, args in (("tav_pcsc_odd_boards", []), ("tav_pcsc_odd_slot", ["--board", "0"])):
        p = start(name, [os.path.join(BIN, "tav_pcsc"), "--slot", "1", "--server", "http://127.0.0.1:39997",
                         "--vpcd", "127.0.0.1:36700"] + args)
        time.sleep(3)  # several rounds of asking
        if p.poll() is not None:
            fail("%s ended (status %s) on fields of other types:\n%s" % (name, p.returncode, log_of(name)))
        p.terminate()
        p.wait(timeout=10)
        procs.remove(p)
    if "no board has spoken" not in log_of("tav_pcsc_odd_boards"):
        fail("a board id as text was taken for a board:\n" + log_of("tav_pcsc_odd_boards"))
    odd.shutdown()


def bench():
    """Round trips of SELECT (with its GET RESPONSE) and READ BINARY through
    PC/SC and the whole chain, beside the same commands sent straight to the
    server's API, and the daemon's fixed pacing in them: a command's header
    reaches the card 50 ms after it arrives, its data as soon as the card
    acknowledges, and the card's answer goes up 100 ms after its last
    byte."""
    conn = reader_list()[0].createConnection()
    conn.connect()
    transmit(conn, "A0A40000023F00")
    transmit(conn, "A0A40000027F20")
    rounds = 20
    # SELECT: header 50, answer (9F xx) 100; its GET RESPONSE 50 + 100.
    # READ BINARY: 50 + 100.
    fixed = {"SELECT 6F07": 300, "READ BINARY 9": 150}
    times = {"SELECT 6F07": [], "READ BINARY 9": []}
    direct = {"SELECT 6F07": [], "READ BINARY 9": []}
    for _ in range(rounds):
        for name, apdu in (("SELECT 6F07", "A0A40000026F07"), ("READ BINARY 9", "A0B0000009")):
            t = time.monotonic()
            transmit(conn, apdu)
            times[name].append((time.monotonic() - t) * 1000)
            t = time.monotonic()
            api("/api/slots/1/apdu", {"apdu": apdu, "auto_get_response": True})
            direct[name].append((time.monotonic() - t) * 1000)
    print("round trip over %d rounds, ms (median / max):" % rounds)
    for name in times:
        pc, d = sorted(times[name]), sorted(direct[name])
        print("  %-14s PC/SC %6.1f / %6.1f   server API %6.1f / %6.1f   daemon's fixed pacing %d"
              % (name, pc[rounds // 2], pc[-1], d[rounds // 2], d[-1], fixed[name]))
    conn.disconnect()


try:
    run()
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in reversed(procs):
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
