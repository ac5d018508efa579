// The three programs end to end: the simulated board with its cards, the
// daemon under the board's root, and the server (as a process for the
// inventories, in this process where a scenario needs several jobs on one
// server). Every process is stopped by its pid and reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/server/jobs.h"
#include "tools/server/proc_util.h"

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

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tav_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    daemon_.stop();
    board_.stop();
    if (!HasFailure()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    } else {
      fprintf(stderr, "logs kept in %s\n", dir_.c_str());
    }
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  void start_board(int slots, const Mode &m, std::vector<std::string> extra = {}) {
    std::string cards = path("cards.csv");
    std::string cmd = BIN + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + cards;
    ASSERT_EQ(system(cmd.c_str()), 0);
    cards_ = cards;
    std::vector<std::string> args = {BIN + "/tav_board", "--root", root_, "--slots", std::to_string(slots),
                                     "--cards", cards};
    if (m.tcp) extra.insert(extra.end(), {"--set", "TAV_MODE=cli", "--set", "TAV_NET_TYPE=1"});
    if (*m.rc4) extra.insert(extra.end(), {"--set", std::string("TAV_RC4_KEY=") + m.rc4});
    extra.insert(extra.end(), {"--set", "TAV_SVR=127.0.0.1:" + std::to_string(server_port(false))});
    args.insert(args.end(), extra.begin(), extra.end());
    board_.spawn(args, {}, path("board.out"), path("board.err"));
    ASSERT_TRUE(board_.wait_output("tav_board ready:", 10000)) << board_.err();
  }
  void start_daemon() {
    daemon_.spawn({BIN + "/tav_sim"}, {"TAV_SIM_ROOT=" + root_}, path("daemon.out"), path("daemon.err"));
  }
  int board_cmd(const std::string &args, std::string *out = nullptr) {
    std::string cmd = BIN + "/tav_board --root " + root_ + " " + args + " > " + path("cmd.out") + " 2>&1";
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
  JobReport job(const std::string &name, int slots, std::set<uint32_t> only = {}, bool reset = false) {
    JobOptions o;
    o.server = server_->config();
    o.job = name;
    o.slots = slots;
    o.slot_filter = std::move(only);
    o.wait_ms = 40000;
    o.reset_first = reset;
    o.atr_timeout_ms = 1500;
    o.expect_file = name == "inventory" ? cards_ : "";
    o.progress = 0;
    JobReport r = run_job(loop_, *server_, o);
    // What went wrong, for the failure message.
    for (const auto &c : r.cards)
      if (!c.ok || (!o.expect_file.empty() && !c.matched()))
        fprintf(stderr, "%s: channel %u: %s\n", name.c_str(), c.id, c.ok ? "differs from the card file" : c.error.c_str());
    for (const auto &a : r.actions)
      if (!a.ok) fprintf(stderr, "%s: channel %u: %s\n", name.c_str(), a.id, a.detail.c_str());
    return r;
  }

  std::string dir_, root_, cards_;
  Proc board_, daemon_;
  Loop loop_;
  std::unique_ptr<Server> server_;
};

class Inventory : public EndToEnd, public ::testing::WithParamInterface<Mode> {};

TEST_P(Inventory, EveryCardOf128Slots) {
  const Mode &m = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_board(128, m));
  Proc server;
  std::vector<std::string> args = {BIN + "/tav_server", "inventory", "--slots", "128", "--wait", "30",
                                   "--expect", cards_, "--json", "-v"};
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
                         ::testing::Values(Mode{"udp", false, ""}, Mode{"tcp", true, ""}, Mode{"rc4", false, "tav-rc4"},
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

INSTANTIATE_TEST_SUITE_P(Modes, Restart, ::testing::Values(Mode{"udp", false, ""}, Mode{"tcp", true, ""}),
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
  EXPECT_TRUE(wait_for([&] { return channel(3)->power == Power::On && channel(3)->atr_seen; }, 3000));
  EXPECT_TRUE(channel(3)->dev_on);

  // Up selects slots 1..4; key 1 switches slot 1 off, and on again.
  ASSERT_EQ(board_cmd("press up"), 0);
  usleep(200000);
  ASSERT_EQ(board_cmd("press 1"), 0);
  EXPECT_TRUE(wait_for([&] { return channel(1)->power == Power::Off; }, 3000));
  usleep(200000);
  ASSERT_EQ(board_cmd("press 1"), 0);
  EXPECT_TRUE(wait_for([&] { return channel(1)->power == Power::On && channel(1)->atr_seen; }, 3000));

  JobReport r = job("power", 1, {2});
  ASSERT_EQ(r.exit_status, 0) << r.error;
  std::string status;
  wait_for([] { return false; }, 300);
  ASSERT_EQ(board_cmd("status --json", &status), 0);
  EXPECT_NE(status.find("{\"slot\":2,"), std::string::npos);
  std::string slot2 = status.substr(status.find("{\"slot\":2,"));
  slot2 = slot2.substr(0, slot2.find('}'));
  EXPECT_NE(slot2.find("\"powered\":false"), std::string::npos) << slot2;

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

}  // namespace
}  // namespace tav
