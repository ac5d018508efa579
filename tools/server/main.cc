// tav_server: the reference server for the SIM-slot daemon.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "tools/server/api.h"
#include "tools/server/client.h"
#include "tools/server/job_print.h"
#include "tools/server/jobs.h"
#include "tools/slot_list.h"

namespace tav {
namespace {

// Starts the server of this process, stopped by SIGINT and SIGTERM; false
// with the reason on standard error when it cannot listen.
bool start_server(Server &server) {
  install_stop_signals();
  std::string err;
  if (server.start(&err)) return true;
  fprintf(stderr, "tav_server: %s\n", err.c_str());
  return false;
}

// serve: the server with its API until a signal or --for.
int serve_main(const JobOptions &opt) {
  Loop loop;
  Server server(loop, opt.server);
  if (!start_server(server)) return 2;
  std::string err;
  std::unique_ptr<Api> api;
  if (!opt.http.empty()) {
    api = std::make_unique<Api>(loop, server, opt);
    if (!api->start(opt.http, &err)) {
      fprintf(stderr, "tav_server: %s\n", err.c_str());
      return 2;
    }
    std::string host = opt.http.substr(0, opt.http.rfind(':'));
    if (opt.server.verbose >= 0) server_log("HTTP API on http://%s:%u/", host.c_str(), api->port());
  }
  int64_t t0 = mono_ms();
  while (!stop_requested() && (opt.serve_ms < 0 || mono_ms() - t0 < opt.serve_ms))
    loop.run_once(200);
  api.reset();
  JobReport rep;
  rep.stats = server.stats();
  rep.wall_ms = mono_ms() - t0;
  print_report(stdout, opt, rep, &server.channels());
  fflush(stdout);
  return 0;
}

// Runs the job on a running server (--server, or one found at the default
// address) or else on a server of its own, and prints; the exit status.
int job_main(const JobOptions &opt) {
  // The card file first: a bad one is reported before any waiting.
  std::map<uint32_t, CardInfo> cards;
  bool have_cards = !opt.expect_file.empty();
  if (have_cards) {
    std::string err;
    if (!load_cards(opt.expect_file, &cards, &err)) {
      fprintf(stderr, "tav_server: %s\n", err.c_str());
      return 2;
    }
  }
  if (opt.job != "serve" && !opt.standalone) {
    JobReport rep;
    std::string err;
    RemoteResult r = run_remote_job(opt, &rep, &err);
    if (r == RemoteResult::Failed) {
      fprintf(stderr, "tav_server: %s\n", err.c_str());
      return 2;
    }
    if (r == RemoteResult::Done) {
      settle_report(opt, have_cards ? &cards : nullptr, &rep);
      print_report(stdout, opt, rep);
      fflush(stdout);
      return rep.exit_status;
    }
  }
  if (opt.job == "serve") return serve_main(opt);
  Loop loop;
  Server server(loop, opt.server);
  if (!start_server(server)) return 2;
  JobOptions local = opt;
  local.expect_file.clear();  // already read
  JobReport rep = run_job(loop, server, local);
  settle_report(opt, have_cards ? &cards : nullptr, &rep);
  print_report(stdout, opt, rep, &server.channels());
  fflush(stdout);
  return rep.exit_status;
}

}  // namespace
}  // namespace tav

namespace {

const char USAGE[] =
    "usage: tav_server [options] JOB\n"
    "\n"
    "Listens for the daemon's channels (UDP 56011 and TCP 56012, +200 each with\n"
    "an RC4 key), answers keepalives and runs one job on the channels:\n"
    "  serve             keep running: track channels, log their events and\n"
    "                    offer the HTTP API and live page (--http) until stopped\n"
    "  inventory         answer-to-reset, ICCID, IMSI, SPN and one RUN GSM\n"
    "                    ALGORITHM of every card\n"
    "  auth              one RUN GSM ALGORITHM (use --slot and --rand)\n"
    "  reset             reset the slots (MSG_SIM_RESET), wait for the cards\n"
    "  power off|on      switch the slots (MSG_POWER_CTRL; the daemon acts on it\n"
    "                    only with TAV_DEV_CH_EN=1 and reports nothing: \"sent,\n"
    "                    not confirmed\" unless the slot reports its new state)\n"
    "  reboot            reboot the board (MSG_REBOOT)\n"
    "  netcheck          round trip of MSG_NET_CHECK\n"
    "  query             MSG_STATE_QUERY, wait for MSG_STATE_REPLY\n"
    "\n"
    "Every job but serve runs on a running server when there is one (--server,\n"
    "or one found at http://127.0.0.1:9997), which knows the channels already and\n"
    "answers at once; otherwise on a server of its own, which waits for them.\n"
    "\n"
    "options:\n"
    "  --server URL      run the job on the server at URL (http://ADDR:PORT)\n"
    "  --standalone      never on a running server (implied by the listening options)\n"
    "  --http ADDR:PORT  serve: the HTTP API's address (127.0.0.1:9997; port 0: any)\n"
    "  --no-http         serve: no HTTP API\n"
    "  --listen ADDR     address to listen on (127.0.0.1)\n"
    "  --udp-port N      UDP port (0: any free port)\n"
    "  --tcp-port N      TCP port (0: any free port)\n"
    "  --no-udp, --no-tcp  do not listen on that transport\n"
    "  --rc4-key KEY     encipher every message with RC4 under KEY\n"
    "  --key KEY         channel key of the digests (default: the build's)\n"
    "  --slots N         channels expected; the job starts its end when all came\n"
    "  --wait SEC        how long to wait for the channels (35)\n"
    "  --slot LIST       only these slots, e.g. 1,3,5-8\n"
    "  --board N         only the channels of this board id\n"
    "  --rand HEX        the 16-byte RAND of RUN GSM ALGORITHM (default random)\n"
    "  --pps MODE        none, default (FF 00 FF) or rate (FF 10 TA1 PCK; default)\n"
    "  --reset           reset every card first, even after a fresh answer-to-reset\n"
    "                    or when the running server knows it waits between commands\n"
    "  --timeout MS      time limit of one card command (5000)\n"
    "  --atr-timeout MS  time limit for an answer-to-reset after a reset (4000)\n"
    "  --expect FILE     compare with the board's card file; exit 1 on a difference\n"
    "  --count N         netcheck, query: probes per channel (1)\n"
    "  --for SEC         serve: stop after SEC seconds\n"
    "  --confirm         power: a switch the slot does not confirm is a failure\n"
    "  --repeat          send card data twice, 20 ms apart, as the daemon does\n"
    "  --gsmtap HOST     send every card command with its answer as GSMTAP (SIM) to\n"
    "                    HOST, UDP port 4729, for a protocol analyser\n"
    "  --json            JSON output instead of a table (null for what is not known)\n"
    "  --wide            inventory, auth: every column (SPN, PPS, each field's match);\n"
    "                    the default table fits 100 columns\n"
    "  --progress, --no-progress  progress line on standard error (default: on a terminal)\n"
    "  -v, --verbose     more log lines (twice: every message), and the inventory's\n"
    "                    answers-to-reset; -q, --quiet: fewer\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "Exit status: 0 success, 1 the job failed for some channel (or digests did not\n"
    "match), 2 usage or start-up error (a bad card file, a port in use, no server).\n";

bool parse_int(std::string_view s, long min, long max, long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  std::string t(s);
  long v = strtol(t.c_str(), &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_slots(std::string_view s, std::set<uint32_t> *out) {
  std::vector<uint32_t> slots;
  if (!tools::parse_slot_list(s, &slots)) return false;
  out->insert(slots.begin(), slots.end());
  return true;
}

int usage_error(const std::string &msg) {
  fprintf(stderr, "tav_server: %s\n(see tav_server --help)\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  tav::JobOptions opt;
  int verbose = -100;
  bool verbose_set = false;
  bool listen_given = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    long n;
    if (a == "-h" || a == "--help") {
      fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      printf("tav_server %s\n", TAV_VERSION);
      return 0;
    } else if (a == "--wide") {
      opt.wide = true;
    } else if (a == "--server") {
      if (!value(&opt.server_url) || opt.server_url.rfind("http://", 0) != 0)
        return usage_error("--server needs a URL such as http://127.0.0.1:9997");
    } else if (a == "--standalone") {
      opt.standalone = true;
    } else if (a == "--http") {
      if (!value(&opt.http) || opt.http.empty()) return usage_error("--http needs ADDR:PORT");
    } else if (a == "--no-http") {
      opt.http.clear();
    } else if (a == "--confirm") {
      opt.confirm = true;
    } else if (a == "--listen") {
      listen_given = true;
      if (!value(&opt.server.listen)) return usage_error("--listen needs an address");
    } else if (a == "--udp-port" || a == "--tcp-port") {
      listen_given = true;
      if (!value(&v) || !parse_int(v, 0, 65535, &n))
        return usage_error(std::string(a) + " needs a port number");
      (a == "--udp-port" ? opt.server.udp_port : opt.server.tcp_port) = static_cast<int>(n);
    } else if (a == "--no-udp") {
      listen_given = true;
      opt.server.udp = false;
    } else if (a == "--no-tcp") {
      listen_given = true;
      opt.server.tcp = false;
    } else if (a == "--rc4-key") {
      listen_given = true;
      if (!value(&opt.server.rc4_key) || opt.server.rc4_key.empty())
        return usage_error("--rc4-key needs a key");
    } else if (a == "--key") {
      listen_given = true;
      if (!value(&opt.server.key)) return usage_error("--key needs a key");
      if (opt.server.key.size() > 40) return usage_error("--key: at most 40 characters");
    } else if (a == "--slots") {
      if (!value(&v) || !parse_int(v, 1, 100000, &n)) return usage_error("--slots needs a count");
      opt.slots = static_cast<int>(n);
    } else if (a == "--wait" || a == "--for") {
      if (!value(&v) || !parse_int(v, 0, 86400 * 365, &n))
        return usage_error(std::string(a) + " needs seconds");
      (a == "--wait" ? opt.wait_ms : opt.serve_ms) = n * 1000;
    } else if (a == "--slot") {
      if (!value(&v) || !parse_slots(v, &opt.slot_filter))
        return usage_error("--slot needs slots such as 1,3,5-8");
    } else if (a == "--board") {
      if (!value(&v) || !parse_int(v, 0, 4294966, &n))
        return usage_error("--board needs a board id");
      opt.board = static_cast<int>(n);
    } else if (a == "--rand") {
      std::optional<tav::Bytes> r;
      if (!value(&v) || !(r = tav::from_hex(v)) || r->size() != 16)
        return usage_error("--rand needs 16 hex bytes");
      opt.rand = r;
    } else if (a == "--pps") {
      if (!value(&v)) return usage_error("--pps needs none, default or rate");
      if (v == "none")
        opt.pps = tav::PpsMode::None;
      else if (v == "default")
        opt.pps = tav::PpsMode::Default;
      else if (v == "rate")
        opt.pps = tav::PpsMode::Rate;
      else
        return usage_error("--pps needs none, default or rate");
    } else if (a == "--reset") {
      opt.reset_first = true;
    } else if (a == "--timeout" || a == "--atr-timeout") {
      if (!value(&v) || !parse_int(v, 1, 600000, &n))
        return usage_error(std::string(a) + " needs milliseconds");
      (a == "--timeout" ? opt.cmd_timeout_ms : opt.atr_timeout_ms) = n;
    } else if (a == "--expect") {
      if (!value(&opt.expect_file)) return usage_error("--expect needs a card file");
    } else if (a == "--count") {
      if (!value(&v) || !parse_int(v, 1, 100000, &n)) return usage_error("--count needs a number");
      opt.count = static_cast<int>(n);
    } else if (a == "--gsmtap") {
      listen_given = true;
      if (!value(&opt.server.gsmtap) || opt.server.gsmtap.empty())
        return usage_error("--gsmtap needs a host");
    } else if (a == "--repeat") {
      opt.server.repeat_downlink = true;
    } else if (a == "--json") {
      opt.json = true;
    } else if (a == "--progress") {
      opt.progress = 1;
    } else if (a == "--no-progress") {
      opt.progress = 0;
    } else if (a == "-v" || a == "--verbose") {
      verbose = verbose_set ? verbose + 1 : 1;
      verbose_set = true;
    } else if (a == "-q" || a == "--quiet") {
      verbose = -1;
      verbose_set = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + std::string(a));
    } else {
      words.emplace_back(a);
    }
  }
  if (words.empty()) return usage_error("no job given");
  opt.job = words[0];
  static const char *jobs[] = {"serve", "inventory", "auth",     "reset",
                               "power", "reboot",    "netcheck", "query"};
  bool known = false;
  for (const char *j : jobs) known = known || opt.job == j;
  if (!known) return usage_error("unknown job " + opt.job);
  // A word more than the job takes is refused the same way by every job.
  const size_t takes = opt.job == "power" ? 2 : 1;
  const std::string usage =
      " (usage: tav_server [options] " + opt.job + (opt.job == "power" ? " off|on)" : ")");
  if (words.size() > takes)
    return usage_error(opt.job + ": unexpected word '" + words[takes] + "'" + usage);
  if (opt.job == "power") {
    if (words.size() != 2 || (words[1] != "off" && words[1] != "on"))
      return usage_error("power needs off or on" + usage);
    opt.power_off = words[1] == "off";
  }
  if (opt.job == "auth" && opt.slot_filter.empty()) return usage_error("auth needs --slot");
  if (!opt.server.udp && !opt.server.tcp)
    return usage_error("--no-udp and --no-tcp leave nothing to listen on");
  // Listening options are for a server of the job's own.
  if (listen_given && opt.server_url.empty()) opt.standalone = true;
  if (opt.job == "serve" && !opt.server_url.empty())
    return usage_error("serve is the server: --server does not go with it");
  if (opt.standalone && !opt.server_url.empty())
    return usage_error("--standalone and --server exclude each other");
  opt.server.verbose = verbose_set ? verbose : (opt.job == "serve" ? 1 : 0);
  return tav::job_main(opt);
}
