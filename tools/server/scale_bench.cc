// Many boards on one running server: N simulated boards of S slots (8 x 128
// by default), each board with its daemon in a network namespace of its own,
// linked to the server's namespace by a veth pair (10.13.B.2 -> 10.13.B.1).
// `tav_server serve` runs as a process; the jobs run against it as the
// command line runs them. Prints the inventory time of every card, the
// server's CPU time per relayed command, and how long jobs on the running
// server take from process start to exit, first and repeated. A benchmark, not a test: it prints
// figures and fails only when the work itself fails.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/server/client.h"
#include "tools/proc_util.h"

using namespace tav;

namespace {

const std::string BIN = TAV_BIN_DIR;

bool sh(const std::string &cmd) {
  int rc = system(cmd.c_str());
  if (rc != 0) fprintf(stderr, "scale_bench: failed (%d): %s\n", rc, cmd.c_str());
  return rc == 0;
}

std::string net_ns(pid_t pid) {
  char buf[64] = "";
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct Board {
  int id = 0;
  Proc holder, board, daemon;  // holder: keeps the namespace, as `sleep` under `unshare --net`
  std::string root;
};

// A job of the command line as a process; wall time in ms, output in *out.
double timed_job(std::vector<std::string> args, const std::string &dir, std::string *out,
                 int *status, const std::string &program = BIN + "/tav_server") {
  Proc p;
  args.insert(args.begin(), program);
  int64_t t0 = mono_us();
  p.spawn(args, {}, dir + "/job.out", dir + "/job.err");
  int st = p.wait_exit(600000, 1);
  double ms = (mono_us() - t0) / 1000.0;
  *out = p.out();
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (*status != 0)
    fprintf(stderr, "job %s: status %d: %s\n", args[1].c_str(), *status, p.err().c_str());
  return ms;
}

// The process a user starts to send one APDU to a running server: this
// program again, with --post URL BODY; status 0 when the server answered 200.
int post_main(const std::string &url, const std::string &body) {
  long st = 0;
  std::string answer, err;
  if (!http_request(url, "POST", body, 20000, &st, &answer, &err)) {
    fprintf(stderr, "%s: %s\n", url.c_str(), err.c_str());
    return 1;
  }
  printf("%s\n", answer.c_str());
  return st == 200 ? 0 : 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--post") return post_main(argv[2], argv[3]);
  int boards = 8, slots = 128, runs = 1;
  bool keep = false;
  std::string db;  // "": a SQLite file in the run's folder; "none": no registry
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--boards" && i + 1 < argc)
      boards = atoi(argv[++i]);
    else if (a == "--slots" && i + 1 < argc)
      slots = atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = atoi(argv[++i]);
    else if (a == "--keep")
      keep = true;
    else if (a == "--db" && i + 1 < argc)
      db = argv[++i];
    else {
      fprintf(stderr,
              "usage: tav_server_scale_bench [--boards N] [--slots N] [--runs N] [--keep]\n"
              "       [--db FILE|postgresql://...|none]   the server's registry (default: a\n"
              "       SQLite file in the run's folder)\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (boards < 1 || boards > 200 || slots < 1 || slots > 128 || runs < 1) {
    fprintf(stderr, "scale_bench: 1..200 boards of 1..128 slots\n");
    return 2;
  }
  // The server's namespace: one of our own, so the links and ports meet nobody.
  if (!getenv("TAV_BENCH_NETNS")) {
    rerun_in_own_netns(TAV_NETNS_RUN, argc, argv);
    fprintf(stderr, "scale_bench: no network namespace (%s)\n", strerror(errno));
    return 1;
  }
  char tmpl[] = "/tmp/tav_scale_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, cards = dir + "/cards.csv";
  if (!sh(BIN + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + cards))
    return 1;
  const std::string port = std::to_string(server_port(false));

  Proc serve;
  std::vector<std::string> serve_args = {
      BIN + "/tav_server", "serve",      "--listen", "0.0.0.0",    "--http",
      "127.0.0.1:0",       "--udp-port", port,       "--tcp-port", port};
  if (db == "none")
    serve_args.push_back("--no-db");
  else
    serve_args.insert(serve_args.end(), {"--db", db.empty() ? dir + "/registry.db" : db});
  serve.spawn(serve_args, {}, dir + "/serve.out", dir + "/serve.err");
  const std::string tag = "HTTP API on http://";
  if (!serve.wait_output(tag, 5000, true)) {
    fprintf(stderr, "serve did not start: %s\n", serve.err().c_str());
    return 1;
  }
  std::string err = serve.err();
  std::string url = err.substr(err.find(tag) + tag.size() - 7);
  url = url.substr(0, url.find('/', 7));

  const std::string self_ns = net_ns(getpid());
  std::vector<std::unique_ptr<Board>> bs;
  int status = 0;
  for (int b = 1; b <= boards && status == 0; ++b) {
    auto bd = std::make_unique<Board>();
    bd->id = b;
    bd->root = dir + "/board" + std::to_string(b);
    bd->holder.spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "100000"}, {}, "/dev/null",
                     "/dev/null");
    pid_t pid = bd->holder.pid();
    for (int i = 0; i < 200 && (net_ns(pid).empty() || net_ns(pid) == self_ns); ++i) usleep(10000);
    const std::string B = std::to_string(b), P = std::to_string(pid), veth = "tvb" + B;
    const std::string in_ns = "/usr/bin/nsenter -t " + P + " -n -- ";
    if (!sh("ip link add " + veth + " type veth peer name eth0 netns " + P) ||
        !sh("ip addr add 10.13." + B + ".1/24 dev " + veth + " && ip link set " + veth + " up") ||
        !sh(in_ns + "sh -c 'ip link set lo up && ip addr add 10.13." + B +
            ".2/24 dev eth0 && ip link set eth0 up'")) {
      status = 1;
      break;
    }
    bd->board.spawn(
        {"/usr/bin/nsenter", "-t", P, "-n", "--", BIN + "/tav_board", "--root", bd->root, "--slots",
         std::to_string(slots), "--cards", cards, "--set", "TAV_SVR=10.13." + B + ".1:" + port,
         "--set", "TAV_ID=" + B, "--set", "SCHE_TAV_ID=" + B},
        {}, bd->root + ".out", bd->root + ".err");
    if (!bd->board.wait_output("tav_board ready:", 20000)) {
      fprintf(stderr, "board %d did not start: %s\n", b, bd->board.err().c_str());
      status = 1;
    }
    bs.push_back(std::move(bd));
  }
  const int total = boards * slots;
  printf(
      "%d boards x %d slots = %d cards, each board and its daemon in a network namespace of its "
      "own, "
      "veth to the server's\n",
      boards, slots, total);
  int64_t started = mono_ms();
  for (auto &bd : bs)
    if (status == 0)
      bd->daemon.spawn({"/usr/bin/nsenter", "-t", std::to_string(bd->holder.pid()), "-n", "--",
                        BIN + "/tav_sim"},
                       {"TAV_SIM_ROOT=" + bd->root}, bd->root + ".daemon.out",
                       bd->root + ".daemon.err");
  // Every channel known with its card's answer-to-reset.
  int with_atr = 0;
  while (status == 0 && mono_ms() - started < 60000) {
    long st = 0;
    std::string answer, e;
    if (http_request(url + "/api/slots", "GET", "", 10000, &st, &answer, &e) && st == 200) {
      auto j = nlohmann::json::parse(answer, nullptr, false);
      with_atr = 0;
      for (const auto &s : j["slots"]) with_atr += s["atr"].is_string();
      if (with_atr == total) break;
    }
    usleep(200000);
  }
  if (status == 0) {
    printf(
        "channels known to the server with an answer-to-reset: %d of %d, %.1f s after the daemons "
        "started\n",
        with_atr, total, (mono_ms() - started) / 1000.0);
    if (with_atr < total) status = 1;
  }

  // With a registry, every card's identity read in the background first, so
  // that the inventory's figures are the inventory's alone.
  int identified = 0;
  int64_t id_started = mono_ms();
  while (status == 0 && db != "none" && mono_ms() - id_started < 120000) {
    long st = 0;
    std::string answer, e;
    if (http_request(url + "/api/slots", "GET", "", 10000, &st, &answer, &e) && st == 200) {
      auto j = nlohmann::json::parse(answer, nullptr, false);
      identified = 0;
      for (const auto &s : j["slots"]) identified += s["iccid"].is_string();
      if (identified == total) break;
    }
    usleep(200000);
  }
  if (status == 0 && db != "none")
    printf("cards identified in the background (ICCID, IMSI): %d of %d, %.1f s later\n", identified,
           total, (mono_ms() - id_started) / 1000.0);
  auto registry_figures = [&] {
    long st = 0;
    std::string answer, e;
    if (db == "none" || !http_request(url + "/api/stats", "GET", "", 10000, &st, &answer, &e))
      return;
    auto r = nlohmann::json::parse(answer, nullptr, false)["registry"];
    if (!r.is_object()) return;
    printf(
        "  registry (%s): %s writes committed in %s transactions, backlog %s; event to commit "
        "%.0f us on average, %s us at most\n",
        r["engine"].get<std::string>().c_str(), r["committed"].dump().c_str(),
        r["transactions"].dump().c_str(), r["backlog"].dump().c_str(),
        r["event_to_commit_us"]["avg"].get<double>(),
        r["event_to_commit_us"]["max"].dump().c_str());
  };
  // And their writes committed: what the inventory writes is its own.
  for (int64_t t = mono_ms(); status == 0 && db != "none" && mono_ms() - t < 120000;) {
    long st = 0;
    std::string answer, e;
    if (http_request(url + "/api/stats", "GET", "", 10000, &st, &answer, &e) && st == 200 &&
        nlohmann::json::parse(answer, nullptr, false)["registry"]["backlog"] == 0)
      break;
    usleep(200000);
  }
  registry_figures();
  const long hz = sysconf(_SC_CLK_TCK);
  std::string out;
  // The registry's writer is a process of its own: its CPU apart.
  auto writer_pid = [&]() -> pid_t {
    long st = 0;
    std::string answer, e;
    if (db == "none" || !http_request(url + "/api/stats", "GET", "", 10000, &st, &answer, &e))
      return -1;
    auto w = nlohmann::json::parse(answer, nullptr, false)["registry"]["writer_pid"];
    return w.is_number() ? w.get<pid_t>() : -1;
  };
  for (int run = 0; run < runs && status == 0; ++run) {
    const pid_t writer = writer_pid();
    long long w0 = writer > 0 ? cpu_ticks(writer) : 0;
    long long c0 = cpu_ticks(serve.pid());
    int st = 0;
    std::vector<std::string> args = {"inventory",           "--server", url,   "--slots",
                                     std::to_string(total), "--expect", cards, "--json"};
    if (run > 0) args.push_back("--reset");
    double ms = timed_job(args, dir, &out, &st);
    long long ticks = cpu_ticks(serve.pid()) - c0;
    auto j = nlohmann::json::parse(out, nullptr, false);
    size_t commands = 0, matched = 0, read = 0;
    if (j.is_object())
      for (const auto &c : j["channels"]) {
        commands +=
            c["cmd_ms"].size() +
            (c["pps_sent"].is_string() && !c["pps_sent"].get<std::string>().empty() ? 1 : 0);
        matched += c["match"]["all"] == true;
        read += c["ok"] == true;
      }
    printf("inventory run %d: %zu of %d cards read, %zu matched the card file, %.2f s wall\n",
           run + 1, read, total, matched, ms / 1000.0);
    printf("  server CPU %.2f s for %zu relayed commands: %.1f us per command\n",
           static_cast<double>(ticks) / hz, commands,
           commands ? 1e6 * static_cast<double>(ticks) / hz / static_cast<double>(commands) : 0.0);
    if (writer > 0 && writer_pid() == writer)
      printf("  registry writer CPU %.2f s (process %d, apart from the server's)\n",
             static_cast<double>(cpu_ticks(writer) - w0) / hz, static_cast<int>(writer));
    registry_figures();
    if (st != 0 || matched != static_cast<size_t>(total)) status = 1;
  }

  // Jobs on the running server: from the process's start to its end, the
  // first call on a slot and the calls repeated on it. Every slot's card was
  // last used by the inventory, which leaves it waiting in DF_GSM: auth and
  // inventory go on with it (no reset, no PPS). The daemon paces each card
  // exchange at 150 ms (50 ms write timer, 100 ms batching of the answer),
  // RUN GSM ALGORITHM at about 330 ms: auth on a known card is that and its
  // GET RESPONSE; an inventory is 12 exchanges.
  auto board_of = [&](int k) { return std::to_string(1 + (k - 1) % boards); };
  auto slot_of = [&](int k) { return std::to_string(1 + (k - 1) % slots); };
  auto id_of = [&](int k) {
    return std::to_string(std::stoi(board_of(k)) * 1000 + std::stoi(slot_of(k)));
  };
  char exe[4096] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string me = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  const std::string rand = "00112233445566778899aabbccddeeff";
  const std::string run_gsm = R"({"apdu":"A088000010)" + rand + R"(","auto_get_response":true})";
  auto one = [&](int k) -> std::vector<std::string> {
    return {"--server", url, "--board", board_of(k), "--slot", slot_of(k)};
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Probe {
    const char *what;
    std::vector<std::string> args;  // of tav_server, or of --post for an APDU
    bool post = false;
    std::vector<std::string>
        before;  // an APDU sent untimed before each call (the card's state then unknown)
  } probes[] = {
      {"query, every channel", {"query", "--server", url}},
      {"query, one slot", with({"query"}, one(5))},
      {"netcheck, one slot", with({"netcheck"}, one(7))},
      {"reset, one slot", with({"reset"}, one(9))},
      {"apdu (RUN GSM + GET RESPONSE)", {url + "/api/slots/" + id_of(13) + "/apdu", run_gsm}, true},
      {"inventory, one slot", with({"inventory", "--json"}, one(15))},
      {"auth, one slot", with({"auth", "--json"}, one(11))},
      {"auth after an apdu (reset)",
       with({"auth", "--json"}, one(17)),
       false,
       {url + "/api/slots/" + id_of(17) + "/apdu", run_gsm}},
  };
  if (status == 0)
    printf(
        "jobs on the running server, from process start to exit (first call on the slot; median "
        "and max of 5 "
        "more):\n");
  for (const Probe &p : probes) {
    if (status != 0) break;
    std::vector<double> t;
    int kept = 0;
    for (int i = 0; i < 6; ++i) {
      int st = 0;
      if (!p.before.empty()) timed_job({"--post", p.before[0], p.before[1]}, dir, &out, &st, me);
      t.push_back(p.post ? timed_job({"--post", p.args[0], p.args[1]}, dir, &out, &st, me)
                         : timed_job(p.args, dir, &out, &st));
      if (st != 0) status = 1;
      kept += out.find("\"kept\":true") != std::string::npos;
    }
    std::vector<double> rest(t.begin() + 1, t.end());
    printf("  %-30s first %7.1f ms, then %7.1f ms (max %.1f ms)", p.what, t[0], median(rest),
           *std::max_element(rest.begin(), rest.end()));
    if (p.args[0] == "auth" || p.args[0] == "inventory") printf(", card kept %d of 6", kept);
    printf("\n");
  }

  for (auto &bd : bs) bd->daemon.stop();
  for (auto &bd : bs) bd->board.stop();
  for (auto &bd : bs) bd->holder.stop();  // its namespace, and the veth pair with it, goes
  serve.stop();
  if (!keep && status == 0)
    sh("rm -rf '" + dir + "'");
  else
    fprintf(stderr, "files kept in %s\n", dir.c_str());
  return status;
}
