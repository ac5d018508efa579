// tav_server: the reference server for the SIM-slot daemon.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "tools/server/api.h"
#include "tools/server/client.h"
#include "tools/server/job_print.h"
#include "tools/server/registry_feed.h"
#include "tools/server/jobs.h"
#include "tools/options.h"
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
  // Without an API the server is known by where it listens.
  std::string api_url = "udp://" + opt.server.listen + ":" + std::to_string(server.udp_port());
  if (!opt.http.empty()) {
    api = std::make_unique<Api>(loop, server, opt);
    if (!api->start(opt.http, &err)) {
      fprintf(stderr, "tav_server: %s\n", err.c_str());
      return 2;
    }
    std::string host = opt.http.substr(0, opt.http.rfind(':'));
    if (opt.server.verbose >= 0)
      server_log("HTTP API on %s://%s:%u/%s", opt.tls_cert.empty() ? "http" : "https", host.c_str(),
                 api->port(), opt.tokens_file.empty() ? " (loopback only, no tokens)" : "");
    api_url =
        (opt.tls_cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(api->port());
  }
  std::unique_ptr<RegistryFeed> feed;
  if (!opt.no_db) {
    std::unique_ptr<Registry> reg = open_serve_registry(opt.db, api_url, &err);
    if (!reg) {
      fprintf(stderr, "tav_server: registry: %s\n", err.c_str());
      return 2;
    }
    if (opt.server.verbose >= 0)
      server_log("registry: %s (%s), %zu cards known", reg->stats().engine.c_str(),
                 redact_db(opt.db.empty() ? "the state folder's" : opt.db).c_str(),
                 reg->card_count());
    feed = std::make_unique<RegistryFeed>(loop, server, std::move(reg));
    if (api) api->set_registry(feed.get());
    if (api && !api->keep_access(&err)) {
      fprintf(stderr, "tav_server: registry: %s\n", err.c_str());
      return 2;
    }
  }
  int64_t t0 = mono_ms();
  while (!stop_requested() && (opt.serve_ms < 0 || mono_ms() - t0 < opt.serve_ms))
    loop.run_once(200);
  if (api) api->set_registry(nullptr);
  feed.reset();  // its queued writes committed first
  api.reset();
  JobReport rep;
  rep.stats = server.stats();
  rep.wall_ms = mono_ms() - t0;
  print_report(stdout, opt, rep, &server.channels());
  fflush(stdout);
  return 0;
}

// token add: a new token's secret, printed once; only its hash is kept.
int token_add_main(const std::string &file, const std::string &name, const std::string &role) {
  std::string secret, err;
  if (!token_add(file, name, *role_from_name(role), &secret, &err)) {
    fprintf(stderr, "tav_server: %s\n", err.c_str());
    return 2;
  }
  printf("%s\n", secret.c_str());
  fprintf(stderr, "tav_server: token %s (%s) added to %s; its secret is shown this once\n",
          name.c_str(), role.c_str(), file.c_str());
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
    ClientAuth auth;
    if (!client_auth_load(opt.token_file, opt.cacert, &auth, &err)) {
      fprintf(stderr, "tav_server: %s\n", err.c_str());
      return 2;
    }
    client_auth_set(std::move(auth));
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

const char HEAD[] =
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
    "  token add NAME ROLE  add a token to the --tokens file (role read, operate\n"
    "                    or admin) and print its secret, this once\n"
    "\n"
    "Every job but serve runs on a running server when there is one (--server,\n"
    "or one found at http://127.0.0.1:9997), which knows the channels already and\n"
    "answers at once; otherwise on a server of its own, which waits for them.\n"
    "\n";

const char TAIL[] =
    "\n"
    "Exit status: 0 success, 1 the job failed for some channel (or digests did not\n"
    "match), 2 usage or start-up error (a bad card file, a port in use, no server).\n";

// What the command line says beside the job's options.
struct Given {
  int verbose = 0;
  bool verbose_set = false;
  bool listen = false;  // an option for a server of the job's own
};

using Take = std::function<std::string(const std::string &)>;

// A listening option: the job runs on a server of its own.
Take listening(Given &g, Take take) {
  return [&g, take](const std::string &v) {
    g.listen = true;
    return take(v);
  };
}

Take set_server_url(std::string *out) {
  return [out](const std::string &v) {
    if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0)
      return std::string("needs a URL such as http://127.0.0.1:9997");
    *out = v;
    return std::string();
  };
}

Take set_key(std::string *out) {
  return [out](const std::string &v) {
    if (v.size() > 40) return std::string("takes at most 40 characters");
    *out = v;
    return std::string();
  };
}

Take set_slots(std::set<uint32_t> *out) {
  return [out](const std::string &v) {
    std::vector<uint32_t> slots;
    if (!tools::parse_slot_list(v, &slots)) return std::string("needs slots such as 1,3,5-8");
    out->insert(slots.begin(), slots.end());
    return std::string();
  };
}

Take set_rand(std::optional<tav::Bytes> *out) {
  return [out](const std::string &v) {
    auto r = tav::from_hex(v);
    if (!r || r->size() != 16) return std::string("needs 16 hex bytes");
    *out = r;
    return std::string();
  };
}

Take set_pps(tav::PpsMode *out) {
  return [out](const std::string &v) {
    if (v == "none")
      *out = tav::PpsMode::None;
    else if (v == "default")
      *out = tav::PpsMode::Default;
    else if (v == "rate")
      *out = tav::PpsMode::Rate;
    else
      return std::string("needs none, default or rate");
    return std::string();
  };
}

Take set_verbose(Given &g, bool more) {
  return [&g, more](const std::string &) {
    g.verbose = !more ? -1 : g.verbose_set ? g.verbose + 1 : 1;
    g.verbose_set = true;
    return std::string();
  };
}

// The server's own: where it listens, how it speaks to the daemon, its API.
// A new one is a row here.
std::vector<tools::Option> server_options(tav::JobOptions &o, Given &g) {
  tav::ServerConfig &srv = o.server;
  return {
      {"--http", "ADDR:PORT", "serve: the HTTP API's address (127.0.0.1:9997; port 0: any)",
       tools::set_text(&o.http)},
      {"--no-http", nullptr, "serve: no HTTP API", tools::set_text(&o.http, true)},
      {"--listen", "ADDR", "address to listen on (127.0.0.1)",
       listening(g, tools::set_text(&srv.listen))},
      {"--udp-port", "N", "UDP port (0: any free port)",
       listening(g, tools::set_number(&srv.udp_port, 0, 65535))},
      {"--tcp-port", "N", "TCP port (0: any free port)",
       listening(g, tools::set_number(&srv.tcp_port, 0, 65535))},
      {"--no-udp", nullptr, "do not listen on UDP", listening(g, tools::set_flag(&srv.udp, false))},
      {"--no-tcp", nullptr, "do not listen on TCP", listening(g, tools::set_flag(&srv.tcp, false))},
      {"--rc4-key", "KEY", "encipher every message with RC4 under KEY",
       listening(g, tools::set_text(&srv.rc4_key))},
      {"--key", "KEY", "channel key of the digests (default: the build's)",
       listening(g, set_key(&srv.key))},
      {"--no-repeat", nullptr, "UDP: send each message once (by default twice, 20 ms apart)",
       tools::set_flag(&srv.repeat_downlink, false)},
      {"--repeat", nullptr, "UDP: send each message twice, 20 ms apart (the default)",
       tools::set_flag(&srv.repeat_downlink)},
      {"--gsmtap", "HOST",
       "send every card command with its answer as GSMTAP (SIM) to\n"
       "HOST, UDP port 4729, for a protocol analyser",
       listening(g, tools::set_text(&srv.gsmtap))},
      {"--tokens", "FILE",
       "serve: the API wants a token of this file (NAME ROLE HASH lines,\n"
       "made by token add); without it the API keeps to loopback",
       tools::set_text(&o.tokens_file)},
      {"--tls-cert", "FILE", "serve: HTTPS with this certificate (PEM)",
       tools::set_text(&o.tls_cert)},
      {"--tls-key", "FILE", "serve: and this key (PEM)", tools::set_text(&o.tls_key)},
      {"--db", "PATH|URL",
       "serve: the card registry, a SQLite file or postgresql://...\n"
       "(default: registry.db in $STATE_DIRECTORY, $XDG_STATE_HOME/tav_server\n"
       "or ~/.local/state/tav_server)",
       tools::set_text(&o.db)},
      {"--no-db", nullptr, "serve: no registry (nothing outlives the server)",
       tools::set_flag(&o.no_db)},
  };
}

// What the job does and prints.
std::vector<tools::Option> job_options(tav::JobOptions &o, Given &g) {
  constexpr int64_t YEAR_S = 86400 * 365;
  return {
      {"--server", "URL", "run the job on the server at URL (http[s]://ADDR:PORT)",
       set_server_url(&o.server_url)},
      {"--token-file", "FILE",
       "the token to show that server (its first line; default: the file\n"
       "TAV_SERVER_TOKEN_FILE names)",
       tools::set_text(&o.token_file)},
      {"--cacert", "FILE", "the CA that verifies that server's HTTPS (default: the system's)",
       tools::set_text(&o.cacert)},
      {"--standalone", nullptr, "never on a running server (implied by the listening options)",
       tools::set_flag(&o.standalone)},
      {"--slots", "N", "channels expected; the job starts its end when all came",
       tools::set_number(&o.slots, 1, 100000)},
      {"--wait", "SEC", "how long to wait for the channels (35)",
       tools::set_number(&o.wait_ms, 0, YEAR_S, 1000)},
      {"--slot", "LIST", "only these slots, e.g. 1,3,5-8", set_slots(&o.slot_filter)},
      {"--iccid", "ICCID", "only the card with this ICCID, wherever it is (on a running server)",
       tools::set_text(&o.iccid)},
      {"--board", "N", "only the channels of this board id",
       tools::set_number(&o.board, 0, 4294966)},
      {"--rand", "HEX", "the 16-byte RAND of RUN GSM ALGORITHM (default random)",
       set_rand(&o.rand)},
      {"--pps", "MODE", "none, default (FF 00 FF) or rate (FF 10 TA1 PCK; default)",
       set_pps(&o.pps)},
      {"--reset", nullptr,
       "reset every card first, even after a fresh answer-to-reset\n"
       "or when the running server knows it waits between commands",
       tools::set_flag(&o.reset_first)},
      {"--timeout", "MS", "time limit of one card command (5000)",
       tools::set_number(&o.cmd_timeout_ms, 1, 600000)},
      {"--atr-timeout", "MS", "time limit for an answer-to-reset after a reset (4000)",
       tools::set_number(&o.atr_timeout_ms, 1, 600000)},
      {"--expect", "FILE", "compare with the board's card file; exit 1 on a difference",
       tools::set_text(&o.expect_file, true)},
      {"--count", "N", "netcheck, query: probes per channel (1)",
       tools::set_number(&o.count, 1, 100000)},
      {"--for", "SEC", "serve: stop after SEC seconds",
       tools::set_number(&o.serve_ms, 0, YEAR_S, 1000)},
      {"--confirm", nullptr, "power: a switch the slot does not confirm is a failure",
       tools::set_flag(&o.confirm)},
      {"--json", nullptr, "JSON output instead of a table (null for what is not known)",
       tools::set_flag(&o.json)},
      {"--wide", nullptr,
       "inventory, auth: every column (SPN, PPS, each field's match);\n"
       "the default table fits 100 columns",
       tools::set_flag(&o.wide)},
      {"--progress", nullptr, "progress line on standard error (default: on a terminal)",
       tools::set_to(&o.progress, 1)},
      {"--no-progress", nullptr, "no progress line", tools::set_to(&o.progress, 0)},
      {"-v, --verbose", nullptr,
       "more log lines (twice: every message), and the inventory's\n"
       "answers-to-reset",
       set_verbose(g, true)},
      {"-q, --quiet", nullptr, "fewer log lines", set_verbose(g, false)},
  };
}

tools::CommandLine command_line(tav::JobOptions &o, Given &g) {
  std::vector<tools::Option> options = job_options(o, g);
  std::vector<tools::Option> own = server_options(o, g);
  // --server and --standalone first, then the server's own, then the job's.
  options.insert(options.begin() + 2, own.begin(), own.end());
  return {"tav_server", HEAD, std::move(options), TAIL};
}

// The job and its words, and what the options say together; why not, or "".
std::string check_job(const std::vector<std::string> &words, const Given &g, tav::JobOptions *opt) {
  if (words.empty()) return "no job given";
  opt->job = words[0];
  if (opt->job == "token") {
    if (words.size() != 4 || words[1] != "add" || !tav::role_from_name(words[3]))
      return "usage: tav_server --tokens FILE token add NAME read|operate|admin";
    if (opt->tokens_file.empty()) return "token add needs --tokens FILE";
    return "";
  }
  static const char *jobs[] = {"serve", "inventory", "auth",     "reset",
                               "power", "reboot",    "netcheck", "query"};
  bool known = false;
  for (const char *j : jobs) known = known || opt->job == j;
  if (!known) return "unknown job " + opt->job;
  // A word more than the job takes is refused the same way by every job.
  const size_t takes = opt->job == "power" ? 2 : 1;
  const std::string usage =
      " (usage: tav_server [options] " + opt->job + (opt->job == "power" ? " off|on)" : ")");
  if (words.size() > takes) return opt->job + ": unexpected word '" + words[takes] + "'" + usage;
  if (opt->job == "power") {
    if (words.size() != 2 || (words[1] != "off" && words[1] != "on"))
      return "power needs off or on" + usage;
    opt->power_off = words[1] == "off";
  }
  if (opt->job == "auth" && opt->slot_filter.empty() && opt->iccid.empty())
    return "auth needs --slot or --iccid";
  if (!opt->server.udp && !opt->server.tcp)
    return "--no-udp and --no-tcp leave nothing to listen on";
  // Listening options are for a server of the job's own.
  if (g.listen && opt->server_url.empty()) opt->standalone = true;
  if (opt->job == "serve" && !opt->server_url.empty())
    return "serve is the server: --server does not go with it";
  if (opt->standalone && !opt->server_url.empty())
    return "--standalone and --server exclude each other";
  if (!opt->iccid.empty() && (opt->standalone || opt->job == "serve"))
    return "--iccid is for a job on a running server (its registry knows the cards)";
  opt->server.verbose = g.verbose_set ? g.verbose : (opt->job == "serve" ? 1 : 0);
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  tav::JobOptions opt;
  Given given;
  std::vector<std::string> words;
  int status = tools::read_command_line(command_line(opt, given), argc, argv, &words);
  if (status >= 0) return status;
  if (std::string why = check_job(words, given, &opt); !why.empty())
    return tools::usage_error("tav_server", why);
  if (opt.job == "token") return tav::token_add_main(opt.tokens_file, words[2], words[3]);
  return tav::job_main(opt);
}
