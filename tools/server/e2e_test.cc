// The three programs end to end: the simulated board with its cards, the
// daemon under the board's root, and the server (as a process for the
// inventories, in this process where a scenario needs several jobs on one
// server). Every process is stopped by its pid and reaped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/server/api.h"
#include "tools/server/client.h"
#include "tools/server/job_print.h"
#include "tools/server/job_testutil.h"
#include "tools/server/jobs.h"
#include "runtime/process_testutil.h"
#include "tools/proc_util.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;

struct Mode {
  const char *name;
  bool tcp;
  const char *rc4;
};

// Test names and failure messages show the mode by its name.
void PrintTo(const Mode &mode, std::ostream *os) { *os << mode.name; }

// The server's event stream, read beside the test over a socket of its own.
// open() returns once the server has answered: every event from then on
// comes on this stream. wait_for() reads until the text holds what it asks.
class EventStream {
 public:
  ~EventStream() {
    if (fd_ >= 0) close(fd_);
  }
  // url: http://127.0.0.1:PORT.
  bool open(const std::string &url) {
    std::string hostport = url.substr(7);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(hostport.c_str() + hostport.find(':') + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    return wait_for(": events of tav_server", 5000);
  }
  bool wait_for(const std::string &want, int ms) {
    int64_t end = tools::mono_ms() + ms;
    while (text_.find(want) == std::string::npos) {
      int64_t left = end - tools::mono_ms();
      pollfd p = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, size_t(n));
    }
    return true;
  }
  const std::string &text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.make("tav_e2e"));
    dir_ = tmp_.dir();
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    serve_.stop();
    daemon_.stop();
    board_.stop();
    EXPECT_TRUE(tmp_.finish(HasFailure()));
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void start_board(int slots, const Mode &m, std::vector<std::string> extra = {}) {
    std::string cards = path("cards.csv");
    std::string cmd =
        BIN + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + cards;
    ASSERT_EQ(system(cmd.c_str()), 0);
    cards_ = cards;
    std::vector<std::string> args = {BIN + "/tav_board",    "--root",  root_, "--slots",
                                     std::to_string(slots), "--cards", cards};
    if (m.tcp) extra.insert(extra.end(), {"--set", "TAV_MODE=cli", "--set", "TAV_NET_TYPE=1"});
    if (*m.rc4) extra.insert(extra.end(), {"--set", std::string("TAV_RC4_KEY=") + m.rc4});
    extra.insert(extra.end(), {"--set", "TAV_SVR=127.0.0.1:" + std::to_string(server_port(false))});
    args.insert(args.end(), extra.begin(), extra.end());
    board_.spawn(args, {}, path("board.out"), path("board.err"));
    ASSERT_TRUE(board_.wait_output("tav_board ready:", 10000)) << board_.err();
  }
  void start_daemon() {
    daemon_.spawn({BIN + "/tav_sim"}, {"TAV_SIM_ROOT=" + root_}, path("daemon.out"),
                  path("daemon.err"));
  }
  int board_cmd(const std::string &args, std::string *out = nullptr) {
    std::string cmd =
        BIN + "/tav_board --root " + root_ + " " + args + " > " + path("cmd.out") + " 2>&1";
    int rc = system(cmd.c_str());
    if (out) *out = read_file(path("cmd.out"));
    return rc;
  }
  void ipin(const std::string &line) {
    std::ofstream f(root_ + "/etc/ipin");
    f << line << "\n";
  }

  // An in-process server for scenarios of several jobs.
  void start_server(const Mode &m) {
    ServerConfig c;
    c.rc4_key = m.rc4;
    c.udp_port = c.tcp_port = server_port(*m.rc4);
    server_ = std::make_unique<Server>(loop_, c);
    std::string err;
    ASSERT_TRUE(server_->start(&err)) << err;
  }
  bool wait_for(const std::function<bool()> &cond, int64_t ms) { return loop_.run_until(cond, ms); }
  Channel *channel(uint32_t slot) { return server_->find(slot); }
  JobReport job(const std::string &name, int slots, std::set<uint32_t> only = {},
                bool reset = false) {
    return run_test_job(loop_, *server_, {name, slots, std::move(only), reset, cards_, 1500});
  }

  // tav_server serve as a process, its API on a free port; the base URL.
  std::string start_serve(const Mode &m, std::vector<std::string> extra = {}) {
    std::string port = std::to_string(server_port(*m.rc4));
    std::vector<std::string> args = {BIN + "/tav_server", "serve", "--http",     "127.0.0.1:0",
                                     "--udp-port",        port,    "--tcp-port", port};
    if (*m.rc4) args.insert(args.end(), {"--rc4-key", m.rc4});
    args.insert(args.end(), extra.begin(), extra.end());
    serve_.spawn(args, {}, path("serve.out"), path("serve.err"));
    const std::string tag = "HTTP API on http://";
    if (!serve_.wait_output(tag, 5000, true)) return "";
    std::string err = serve_.err();
    std::string url = err.substr(err.find(tag) + tag.size() - 7);
    return url.substr(0, url.find('/', 7));
  }
  // A board of `slots` cards, tav_server serve and the daemon, up to the
  // moment the API lists every slot with its card's answer-to-reset.
  void serve_board(int slots, std::string *url) {
    Mode m{"udp", false, ""};
    ASSERT_NO_FATAL_FAILURE(start_board(slots, m));
    *url = start_serve(m);
    ASSERT_FALSE(url->empty()) << serve_.err();
    start_daemon();
    nlohmann::json j;
    bool all = tavtest::eventually(
        [&] {
          if (call("GET", *url + "/api/slots", &j) != 200 || j["slots"].size() != size_t(slots))
            return false;
          for (const auto &s : j["slots"])
            if (!s["atr"].is_string()) return false;
          return true;
        },
        10000, 50);
    ASSERT_TRUE(all) << j.dump();
  }
  // One API call: the status, the body as JSON.
  long call(const std::string &method, const std::string &url, nlohmann::json *out,
            const std::string &body = "") {
    long status = 0;
    std::string answer, err;
    if (!http_request(url, method, body, 20000, &status, &answer, &err)) {
      ADD_FAILURE() << method << " " << url << ": " << err;
      return 0;
    }
    *out = nlohmann::json::parse(answer, nullptr, false);
    return status;
  }
  // A tav_server job as a process; its exit status, its output in *out.
  int run_tool(std::vector<std::string> args, std::string *out) {
    Proc p;
    args.insert(args.begin(), BIN + "/tav_server");
    p.spawn(args, {}, path("tool.out"), path("tool.err"));
    int st = p.wait_exit(60000);
    *out = p.out() + p.err();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  TestDir tmp_;
  std::string dir_, root_, cards_;
  Proc board_, daemon_, serve_;
  Loop loop_;
  std::unique_ptr<Server> server_;
};

class Inventory : public EndToEnd, public ::testing::WithParamInterface<Mode> {};

TEST_P(Inventory, EveryCardOf128Slots) {
  const Mode &m = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_board(128, m));
  Proc server;
  std::vector<std::string> args = {
      BIN + "/tav_server", "inventory", "--slots", "128", "--wait", "30",
      "--expect",          cards_,      "--json",  "-v"};
  if (*m.rc4) args.insert(args.end(), {"--rc4-key", m.rc4});
  std::string port = std::to_string(server_port(*m.rc4));
  args.insert(args.end(), {"--udp-port", port, "--tcp-port", port});
  server.spawn(args, {}, path("server.out"), path("server.err"));
  ASSERT_TRUE(server.wait_output("listening on", 5000, true)) << server.err();
  start_daemon();
  int st = server.wait_exit(60000);
  std::string out = server.out();
  ASSERT_TRUE(WIFEXITED(st)) << server.err();
  EXPECT_EQ(WEXITSTATUS(st), 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("\"ok\":true,\"seen\":128"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(count_of(out, "\"match\":{\"all\":true"), 128u);
  EXPECT_NE(out.find("\"bad_digests\":0,"), std::string::npos);
  // The daemon ends on SIGTERM with status 0.
  int dst = daemon_.stop();
  EXPECT_TRUE(WIFEXITED(dst) && WEXITSTATUS(dst) == 0) << dst;
}

INSTANTIATE_TEST_SUITE_P(Modes, Inventory,
                         ::testing::Values(Mode{"udp", false, ""}, Mode{"tcp", true, ""},
                                           Mode{"rc4", false, "tav-rc4"},
                                           Mode{"rc4tcp", true, "tav-rc4"}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(EndToEnd, CardRemovedAndInsertedAgain) {
  Mode m{"udp", false, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(4, m));
  ASSERT_NO_FATAL_FAILURE(start_server(m));
  start_daemon();
  JobReport r = job("inventory", 4);
  ASSERT_EQ(r.exit_status, 0) << r.error;

  ASSERT_EQ(board_cmd("remove 2"), 0);
  r = job("reset", 1, {2});
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_FALSE(r.actions[0].ok);
  EXPECT_EQ(r.actions[0].detail, "no answer-to-reset");

  ASSERT_EQ(board_cmd("insert 2"), 0);
  r = job("inventory", 1, {2}, true);
  ASSERT_EQ(r.cards.size(), 1u);
  EXPECT_TRUE(r.cards[0].ok) << r.cards[0].error;
  EXPECT_TRUE(r.cards[0].matched());
}

class Restart : public EndToEnd, public ::testing::WithParamInterface<Mode> {};

// The server goes away and comes back: UDP channels appear again with their
// next keepalive, TCP channels reconnect about 10 s later.
TEST_P(Restart, ServerRestartedInTheMiddle) {
  const Mode &m = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_board(4, m));
  ASSERT_NO_FATAL_FAILURE(start_server(m));
  start_daemon();
  ASSERT_EQ(job("inventory", 4).exit_status, 0);
  server_.reset();
  usleep(300000);
  int64_t down = mono_ms();
  ASSERT_NO_FATAL_FAILURE(start_server(m));
  EXPECT_TRUE(wait_for([&] { return server_->channels().size() == 4; }, 40000));
  int64_t back = mono_ms() - down;
  if (m.tcp) {
    EXPECT_LT(back, 15000);
  }
  JobReport r = job("inventory", 4);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  for (const auto &c : r.cards) EXPECT_TRUE(c.matched()) << c.id << " " << c.error;
}

INSTANTIATE_TEST_SUITE_P(Modes, Restart,
                         ::testing::Values(Mode{"udp", false, ""}, Mode{"tcp", true, ""}),
                         [](const auto &p) { return std::string(p.param.name); });

// Slots switched by other programs (the control FIFO) and by the front panel
// are reported to the server; in device-channel mode the server switches
// slots itself.
TEST_F(EndToEnd, SlotSwitchesAreReported) {
  Mode m{"udp", false, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(4, m, {"--set", "TAV_DEV_CH_EN=1"}));
  ASSERT_NO_FATAL_FAILURE(start_server(m));
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return server_->channels().size() == 4; }, 10000));

  ipin("SOFF3");
  EXPECT_TRUE(wait_for([&] { return channel(3)->power == Power::Off; }, 3000));
  ipin("SON3");
  EXPECT_TRUE(
      wait_for([&] { return channel(3)->power == Power::On && channel(3)->atr_seen; }, 3000));
  EXPECT_TRUE(channel(3)->dev_on);

  // Up selects slots 1..4; key 1 switches slot 1 off, and on again. The
  // presses last 300 ms: the daemon scans its keys every 20 ms, and a
  // loaded machine may leave it unscheduled longer than a short press.
  ASSERT_EQ(board_cmd("press up --ms 300"), 0);
  usleep(400000);
  ASSERT_EQ(board_cmd("press 1 --ms 300"), 0);
  EXPECT_TRUE(wait_for([&] { return channel(1)->power == Power::Off; }, 3000));
  usleep(400000);
  ASSERT_EQ(board_cmd("press 1 --ms 300"), 0);
  EXPECT_TRUE(
      wait_for([&] { return channel(1)->power == Power::On && channel(1)->atr_seen; }, 3000));

  JobReport r = job("power", 1, {2});
  ASSERT_EQ(r.exit_status, 0) << r.error;
  // The board sees the line once the daemon has set it.
  std::string slot2;
  EXPECT_TRUE(tavtest::eventually(
      [&] {
        std::string status;
        if (board_cmd("status --json", &status) != 0) return false;
        size_t at = status.find("{\"slot\":2,");
        slot2 = at == std::string::npos ? status : status.substr(at, status.find('}', at) - at);
        return slot2.find("\"powered\":false") != std::string::npos;
      },
      3000))
      << slot2;

  r = job("query", 4);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  r = job("netcheck", 4);
  EXPECT_EQ(r.exit_status, 0) << r.error;
  EXPECT_EQ(server_->stats().bad_digests, 0u);
}

TEST_F(EndToEnd, RebootRequestAndDaemonStoppedOverTcp) {
  Mode m{"tcp", true, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(2, m));
  ASSERT_NO_FATAL_FAILURE(start_server(m));
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return server_->channels().size() == 2; }, 10000));
  ASSERT_EQ(job("reboot", 2).exit_status, 0);
  std::string status;
  bool rebooted = false;
  for (int i = 0; i < 50 && !rebooted; ++i) {
    wait_for([] { return false; }, 100);
    board_cmd("status --json", &status);
    rebooted = status.find("\"reboot_requests\":1,") != std::string::npos;
  }
  EXPECT_TRUE(rebooted) << status.substr(0, 300);

  kill(daemon_.pid(), SIGTERM);
  int st = daemon_.wait_exit(5000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // Its connections are closed.
  EXPECT_TRUE(wait_for([&] { return channel(1)->conn < 0 && channel(2)->conn < 0; }, 2000));
}

// The running server's API over real processes: the channels are known as
// soon as they speak, one APDU, a reset and a query answer directly, and the
// event stream carries what happened.
TEST_F(EndToEnd, ServeApiListsAndDrivesSlots) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(serve_board(4, &url));
  nlohmann::json j;
  ASSERT_EQ(call("GET", url + "/api/slots", &j), 200);
  EXPECT_EQ(j["slots"][2]["id"], 3);
  EXPECT_EQ(j["slots"][2]["state"], "card");
  EXPECT_EQ(j["slots"][2]["card"], true);
  ASSERT_EQ(call("GET", url + "/api/boards", &j), 200);
  EXPECT_EQ(j["boards"][0]["slots"], nlohmann::json({1, 2, 3, 4}));

  // Events from here on, read beside the test.
  EventStream events;
  ASSERT_TRUE(events.open(url)) << events.text();

  // SELECT MF: the card announces its response; with GET RESPONSE the data and 9000.
  EXPECT_EQ(call("POST", url + "/api/slots/1/apdu", &j, R"({"apdu":"a0a40000023f00"})"), 200)
      << j.dump();
  ASSERT_TRUE(j["response"].is_string());
  EXPECT_EQ(j["response"].get<std::string>().substr(0, 2), "9F");
  EXPECT_EQ(call("POST", url + "/api/slots/1/apdu", &j,
                 R"({"apdu":"A0A40000023F00","auto_get_response":true})"),
            200);
  std::string resp = j["response"];
  EXPECT_GT(resp.size(), 4u);
  EXPECT_EQ(resp.substr(resp.size() - 4), "9000");
  EXPECT_EQ(j["sw"], "9000");

  struct Bad {
    const char *path, *body;
    long status;
  } bad[] = {
      {"/api/slots/1/apdu", R"({"apdu":"A0A4"})", 400},
      {"/api/slots/1/apdu", R"({"apdu":"A0A40000033F00"})", 400},
      {"/api/slots/1/apdu", "not json", 400},
      {"/api/slots/77/apdu", R"({"apdu":"A0A40000023F00"})", 404},
      {"/api/slots/1/power", R"({"on":"yes"})", 400},
      {"/api/slots/1/fly", "{}", 404},
      {"/api/boards/9/reboot", "{}", 404},
  };
  for (const Bad &b : bad) {
    EXPECT_EQ(call("POST", url + b.path, &j, b.body), b.status) << b.path << " " << b.body;
    EXPECT_TRUE(j["error"].is_string()) << b.path;
  }

  // A request another web page makes through the browser, or one for another
  // name rebound to this address, is refused.
  for (const char *header : {"Origin: http://example.net", "Host: attacker.example:80"}) {
    long st = 0;
    std::string answer, err;
    ASSERT_TRUE(
        http_request(url + "/api/slots/2/reset", "POST", "", 5000, &st, &answer, &err, {header}))
        << err;
    EXPECT_EQ(st, 403) << header;
  }
  ASSERT_EQ(call("POST", url + "/api/slots/2/reset", &j), 200) << j.dump();
  EXPECT_EQ(j["atr"].get<std::string>().substr(0, 2), "3B");
  ASSERT_EQ(call("POST", url + "/api/slots/3/query", &j), 200) << j.dump();
  EXPECT_TRUE(j["rtt_ms"].is_number());
  // Without device-channel mode the daemon ignores the switch and says nothing.
  ASSERT_EQ(call("POST", url + "/api/slots/4/power", &j, R"({"on":false})"), 200);
  EXPECT_EQ(j["confirmed"], false);

  for (const char *want :
       {"event: apdu\ndata: {\"apdu\":\"A0A40000023F00\"", "event: atr\ndata: {\"atr\":\"3B",
        "\"dir\":\"down\"", "event: state_reply"})
    EXPECT_TRUE(events.wait_for(want, 5000)) << want;
  std::ofstream(path("events.txt")) << events.text();  // kept with the logs when the test fails
}

// The jobs of the command line on a running server: they answer at once
// (no waiting for keepalives) and keep their tables, card-file comparison
// and exit statuses.
TEST_F(EndToEnd, JobsOnARunningServer) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(serve_board(4, &url));
  std::string out;
  EXPECT_EQ(run_tool({"query", "--server", url}, &out), 0) << out;
  EXPECT_EQ(count_of(out, "1/1 answered"), 4u) << out;
  // The card file with its columns in another order: the board's reader takes it.
  std::istringstream in(read_file(cards_));
  std::ofstream moved(path("moved.csv"));
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
    moved << line.substr(b + 1, c - b - 1) << ',' << line.substr(0, b) << line.substr(c) << "\n";
  }
  moved.close();
  EXPECT_EQ(read_file(path("moved.csv")).substr(0, 20), "imsi,slot,iccid,ki,a");
  EXPECT_EQ(run_tool({"inventory", "--server", url, "--expect", path("moved.csv")}, &out), 0)
      << out;
  EXPECT_NE(out.find("4 channels, 4 read, 4 matched the card file"), std::string::npos) << out;
  EXPECT_EQ(run_tool({"auth", "--server", url, "--slot", "2", "--json"}, &out), 0) << out;
  EXPECT_NE(out.find("\"sres\":\""), std::string::npos) << out;
  // Resets one after the other: the second waits out the daemon's reset
  // window of the first instead of being ignored.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_tool({"reset", "--server", url, "--slot", "3"}, &out), 0) << out;
    EXPECT_NE(out.find("3b16"), std::string::npos) << out;
  }
  EXPECT_EQ(run_tool({"power", "off", "--server", url, "--slot", "1", "--confirm"}, &out), 1)
      << out;
  EXPECT_NE(out.find("sent, not confirmed"), std::string::npos) << out;
  EXPECT_EQ(run_tool({"query", "--server", "http://127.0.0.1:1"}, &out), 2) << out;
  // No channel the server knows matches: said at once, not after the wait.
  EXPECT_EQ(run_tool({"query", "--server", url, "--slot", "99", "--wait", "600"}, &out), 1) << out;
  EXPECT_NE(out.find("no channel the server knows matches"), std::string::npos) << out;
}

// Jobs one after the other on a running server: a card the job before left
// waiting between commands is taken as it is (no reset, no PPS) and gives
// the same answer; a card left in the middle of a command, by a client gone
// while its APDU was on the way or by a job cut by its time limit, is reset
// by the next job, which still gives the right answer.
TEST_F(EndToEnd, KnownCardIsNotResetAgain) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(serve_board(2, &url));
  nlohmann::json j;
  const std::string rand = "00112233445566778899aabbccddeeff";
  auto resets = [&] {
    nlohmann::json s;
    EXPECT_EQ(call("GET", url + "/api/slots/1", &s), 200);
    return s["counters"]["resets"].get<int>();
  };
  // One authentication: exit status, whether it kept the card, its SRES.
  auto auth = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"auth",   "--server", url,        "--slot", "1",
                                     "--rand", rand,       "--expect", cards_,   "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    int st = run_tool(args, &out);
    nlohmann::json r = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
    nlohmann::json c = r.is_object() ? r["channels"][0] : nlohmann::json::object();
    EXPECT_TRUE(c.is_object()) << out;
    std::string sres = c["sres"].is_string() ? c["sres"].get<std::string>() : "";
    return std::make_tuple(st, c["kept"] == true, sres, out);
  };

  // On the answer-to-reset of the daemon's start, or on the card as the
  // background identity read left it: no reset either way.
  int before = resets();
  auto [st, kept, sres, out] = auth();
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(resets(), before);
  std::tie(st, kept, std::ignore, out) = auth();
  EXPECT_EQ(st, 0) << out;  // and the card file's SRES and Kc
  EXPECT_TRUE(kept) << out;
  EXPECT_NE(out.find("\"pps_sent\":null"), std::string::npos) << out;
  EXPECT_EQ(resets(), before);

  // A client killed while its RUN GSM ALGORITHM is with the card.
  pid_t client = fork();
  if (client == 0) {
    long status;
    std::string answer, err;
    http_request(url + "/api/slots/1/apdu", "POST", R"({"apdu":"A088000010)" + rand + R"("})", 5000,
                 &status, &answer, &err);
    _exit(0);
  }
  for (int i = 0; i < 100 && !(call("GET", url + "/api/slots/1", &j) == 200 && j["busy"] == true);
       ++i)
    usleep(10000);
  EXPECT_EQ(j["busy"], true) << "the APDU never reached the card";
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  std::string the_sres;
  std::tie(st, kept, the_sres, out) = auth();
  EXPECT_EQ(st, 0) << out;
  EXPECT_FALSE(kept) << out;
  EXPECT_EQ(the_sres, sres);
  EXPECT_EQ(resets(), before + 1);

  // A job whose commands outlast its time limit leaves the card in the middle of one.
  ASSERT_TRUE(std::get<1>(auth()));
  std::tie(st, kept, std::ignore, out) = auth({"--timeout", "40"});
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("timeout"), std::string::npos) << out;
  call("GET", url + "/api/slots/1", &j);
  EXPECT_EQ(j["card_known"], false) << j.dump();
  before = resets();
  std::tie(st, kept, the_sres, out) = auth();
  EXPECT_EQ(st, 0) << out;
  EXPECT_FALSE(kept) << out;
  EXPECT_EQ(the_sres, sres);
  EXPECT_EQ(resets(), before + 1);
}

// The options no other test or script uses, each doing what its help says:
// the PPS a job sends first, probes per channel, a server of the job's own,
// a serve that stops by itself, and one transport left out.
TEST_F(EndToEnd, SeldomUsedOptionsDoWhatTheySay) {
  std::string url;
  ASSERT_NO_FATAL_FAILURE(serve_board(2, &url));
  std::string out;
  struct Pps {
    const char *mode, *sent;  // the PPS request as sent, "" for none
  } pps[] = {{"none", ""}, {"default", "ff00ff"}, {"rate", "ff10"}};
  for (const Pps &p : pps) {
    ASSERT_EQ(
        run_tool({"auth", "--server", url, "--slot", "1", "--reset", "--pps", p.mode, "--json"},
                 &out),
        0)
        << out;
    nlohmann::json r = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
    nlohmann::json sent = r.is_object() ? r["channels"][0]["pps_sent"] : nlohmann::json();
    if (*p.sent)
      EXPECT_TRUE(sent.is_string() && sent.get<std::string>().rfind(p.sent, 0) == 0)
          << p.mode << ": " << out;
    else
      EXPECT_TRUE(sent.is_null()) << p.mode << ": " << out;
  }
  EXPECT_EQ(run_tool({"query", "--server", url, "--count", "3"}, &out), 0) << out;
  EXPECT_EQ(count_of(out, "3/3 answered"), 2u) << out;

  // A job of its own server: it listens itself, and no daemon talks to it.
  const std::vector<std::string> own = {"--udp-port", "0", "--tcp-port", "0", "--wait", "1"};
  std::vector<std::string> args = {"query", "--standalone"};
  args.insert(args.end(), own.begin(), own.end());
  EXPECT_EQ(run_tool(args, &out), 1) << out;
  EXPECT_NE(out.find("listening on"), std::string::npos) << out;
  EXPECT_EQ(run_tool({"query", "--standalone", "--server", url}, &out), 2) << out;
  EXPECT_NE(out.find("--standalone and --server exclude each other"), std::string::npos) << out;

  // serve --for stops by itself; --no-tcp and --no-udp each leave one port.
  for (const char *without : {"--no-tcp", "--no-udp"}) {
    EXPECT_EQ(run_tool({"serve", "--for", "1", without, "--http", "127.0.0.1:0", "--udp-port", "0",
                        "--tcp-port", "0"},
                       &out),
              0)
        << out;
    bool udp_only = std::string(without) == "--no-tcp";
    EXPECT_NE(out.find(udp_only ? " tcp 0\n" : " udp 0 tcp "), std::string::npos) << out;
  }
  EXPECT_EQ(run_tool({"query", "--no-udp", "--no-tcp"}, &out), 2) << out;
  EXPECT_NE(out.find("leave nothing to listen on"), std::string::npos) << out;
}

// Results that say what was seen: wrong digests fail the job; a bad card
// file is refused before any waiting.
// One server per HTTP address: a second one is refused as its UDP port
// would be, instead of sharing the port and answering half the requests.
TEST_F(EndToEnd, SecondServeOnTheSameHttpAddressIsRefused) {
  Mode m{"udp", false, ""};
  std::string url = start_serve(m);
  ASSERT_FALSE(url.empty()) << serve_.err();
  std::string address = url.substr(7);  // http://
  std::string out;
  EXPECT_EQ(run_tool({"serve", "--http", address, "--udp-port", "0", "--tcp-port", "0"}, &out), 2)
      << out;
  EXPECT_NE(out.find("HTTP port " + address + " in use"), std::string::npos) << out;
}

// Cards of the file that no channel answered for are differences too.
TEST_F(EndToEnd, InventoryCountsCardsOfTheFileNeverSeen) {
  Mode m{"udp", false, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(4, m));
  ASSERT_NO_FATAL_FAILURE(start_server(m));
  start_daemon();
  std::string cards8 = path("cards8.csv");
  ASSERT_EQ(system((BIN + "/tav_board --print-cards --slots 8 > " + cards8).c_str()), 0);
  JobReport r = run_test_job(loop_, *server_, {"inventory", 4, {}, false, cards8, 1500});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.unseen, (std::vector<uint32_t>{5, 6, 7, 8}));
  JobOptions o;
  o.job = "inventory";
  o.expect_file = cards8;
  std::string text = printed(o, r);
  EXPECT_NE(text.find("4 channels, 4 read, 4 matched the card file, 4 of its cards never seen "
                      "(slots 5,6,7,8)"),
            std::string::npos)
      << text;
}

// A daemon without TAV_DEV_CH_EN ignores the server's power requests, which
// its power-on reports show (no MSG_DEV_ON): the API says so.
TEST_F(EndToEnd, PowerRequestTheDaemonIgnoresSaysSo) {
  Mode m{"udp", false, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(2, m));
  std::string url = start_serve(m);
  ASSERT_FALSE(url.empty()) << serve_.err();
  start_daemon();
  ASSERT_EQ(board_cmd("wait --daemon"), 0);
  nlohmann::json j;
  auto state = [&](const char *want, nlohmann::json dev_ch_en) {
    for (int i = 0; i < 100; ++i) {
      if (call("GET", url + "/api/slots/2", &j) == 200 && j["state"] == want &&
          j["dev_ch_en"] == dev_ch_en)
        return true;
      usleep(50000);
    }
    return false;
  };
  ASSERT_TRUE(state("card", nullptr)) << "not known before a power-on report: " << j.dump();
  ASSERT_EQ(board_cmd("fifo SOFF2 SON2"), 0);
  ASSERT_TRUE(state("card", false)) << j.dump();
  EXPECT_EQ(call("POST", url + "/api/slots/2/power", &j, R"({"on":false})"), 409) << j.dump();
  EXPECT_EQ(j["ignored"], true);
  EXPECT_NE(j.value("detail", "").find("TAV_DEV_CH_EN is 0"), std::string::npos) << j.dump();
  EXPECT_TRUE(state("card", false)) << "the slot stays on: " << j.dump();
}

// A job's fields as the API documents them: the CLI's spelling taken,
// anything else refused naming it, a failed job answered as a failure with
// its report; the description served names every route.
TEST_F(EndToEnd, JobsAreStrictAndDescribed) {
  Mode m{"udp", false, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(2, m));
  std::string url = start_serve(m);
  ASSERT_FALSE(url.empty()) << serve_.err();
  start_daemon();
  nlohmann::json j;
  for (int i = 0; i < 100 && !(call("GET", url + "/api/slots", &j) == 200 &&
                               j["slots"].size() == 2 && j["slots"][1]["state"] == "card");
       ++i)
    usleep(50000);
  ASSERT_EQ(call("POST", url + "/api/jobs", &j, R"({"job":"reset","slot":[2]})"), 200) << j.dump();
  ASSERT_EQ(j["channels"].size(), 1u) << "only the slot asked for: " << j.dump();
  EXPECT_EQ(j["channels"][0]["id"], 2);
  EXPECT_EQ(call("POST", url + "/api/jobs", &j, R"({"job":"reset","slot_filter":"2"})"), 200)
      << j.dump();
  EXPECT_EQ(j["channels"].size(), 1u);
  EXPECT_EQ(call("POST", url + "/api/jobs", &j, R"({"job":"reset","slot":[2],"colour":"red"})"),
            400);
  EXPECT_NE(j.value("error", "").find("unknown fields for the reset job: colour"),
            std::string::npos)
      << j.dump();
  EXPECT_EQ(call("POST", url + "/api/jobs", &j, R"({"job":"reset","slot_filter":{"a":1}})"), 400);
  EXPECT_EQ(j.value("error", "").rfind("slot_filter: a slot number", 0), 0u) << j.dump();
  // A failed job: a failure status, the report as its body.
  EXPECT_EQ(call("POST", url + "/api/jobs", &j, R"({"job":"query","slot":[99]})"), 404) << j.dump();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "no channel the server knows matches");
  EXPECT_TRUE(j["channels"].is_array());
  std::string out;
  EXPECT_EQ(run_tool({"query", "--server", url, "--slot", "99"}, &out), 1) << out;
  EXPECT_NE(out.find("no channel the server knows matches"), std::string::npos) << out;

  ASSERT_EQ(call("GET", url + "/api/openapi.json", &j), 200);
  EXPECT_EQ(j["openapi"], "3.1.0");
  for (const auto &[method, path] : Api::routes())
    EXPECT_TRUE(j["paths"].contains(path) &&
                j["paths"][path].contains(method == "GET" ? "get" : "post"))
        << method << " " << path;
}

TEST_F(EndToEnd, HonestExitStatuses) {
  Mode m{"udp", false, ""};
  ASSERT_NO_FATAL_FAILURE(start_board(2, m));
  std::string out;
  std::string port = std::to_string(server_port(false));
  const std::string head = "slot,iccid,imsi,ki,algorithm\n";
  const std::string card1 =
      "1,8988001010000000014,001010000000001,6b88a5c2dffc193653708daac7e4011e,comp128v1\n";
  const std::string bad[] = {
      head + "1,8988001010000000014,001010000000001,zz88a5c2dffc193653708daac7e4011e,comp128v1\n",
      head + card1 + card1,  // the same slot twice
  };
  // Refused at once, before listening (the wait would outlast the test's limit).
  for (const std::string &text : bad) {
    std::ofstream(path("bad.csv")) << text;
    EXPECT_EQ(
        run_tool({"inventory", "--expect", path("bad.csv"), "--wait", "600", "--udp-port", port},
                 &out),
        2)
        << text;
    EXPECT_NE(out.find("line "), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  }
  EXPECT_EQ(
      run_tool({"inventory", "--expect", path("missing.csv"), "--wait", "600", "--udp-port", port},
               &out),
      2)
      << out;
  EXPECT_NE(out.find("missing.csv"), std::string::npos) << out;
  // A word more than the job takes, the same way for every job.
  for (std::vector<std::string> words :
       std::vector<std::vector<std::string>>{{"inventory"}, {"power", "on"}, {"query"}}) {
    words.push_back("extra");
    EXPECT_EQ(run_tool(words, &out), 2) << words[0];
    EXPECT_NE(
        out.find(words[0] + ": unexpected word 'extra' (usage: tav_server [options] " + words[0]),
        std::string::npos)
        << out;
  }
  EXPECT_EQ(run_tool({"--version"}, &out), 0);
  EXPECT_EQ(out.rfind("tav_server ", 0), 0u) << out;

  Proc job;
  job.spawn({BIN + "/tav_server", "query", "--slots", "2", "--key", "999", "--udp-port", port,
             "--tcp-port", port},
            {}, path("q.out"), path("q.err"));
  ASSERT_TRUE(job.wait_output("listening on", 5000, true)) << job.err();
  start_daemon();
  int st = job.wait_exit(40000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << job.out();
  EXPECT_NE(job.out().find("digest mismatches"), std::string::npos) << job.out();
}

}  // namespace
}  // namespace tav
