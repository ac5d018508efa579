// tav_board as a real process: its layout, its pseudo-terminals with cards
// behind them, its GPIO controller (also through the daemon's own GPIO
// client), its control commands and a clean stop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpio/gpio.h"
#include "runtime/log_testutil.h"
#include "runtime/process_testutil.h"
#include "runtime/root_testutil.h"
#include "tools/board/cardfile.h"

namespace {

using vsim::Bytes;

const std::string BOARD = TAV_BIN_DIR "/tav_board";

Bytes hex(std::string_view s) {
  auto b = tools::from_hex(s);
  EXPECT_TRUE(b) << s;
  return b.value_or(Bytes{});
}

// Waits up to ms for the condition, checking every 20 ms.
bool eventually(const std::function<bool()> &cond, int ms = 10000) {
  return tavtest::eventually(cond, ms, 20);
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end (at most 20 s); exit status and both outputs.
Outcome run(const std::vector<std::string> &args) {
  tavtest::RunResult r = tavtest::run_to_end(args, tavtest::environment_with({}), 20000);
  int st = r.status;
  return {st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), r.out, r.err};
}

// A board under a fresh root, started in SetUp and stopped by the test or
// at TearDown.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tav_board_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    stop(SIGTERM);
    run({"/bin/rm", "-rf", root_});
  }

  std::vector<std::string> store_args() { return {"--syscfgd", TAV_BIN_DIR "/syscfgd"}; }

  // Starts the board and waits for its ready line.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {BOARD, "--root", root_};
    for (auto &a : store_args()) args.push_back(a);
    for (auto &a : extra) args.push_back(a);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int log = open((root_ + "/board.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool started = board_.start(args, tavtest::environment_with({}), out[1], log);
    if (log >= 0) close(log);
    close(out[1]);
    ASSERT_TRUE(started);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      char buf[512];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(out[0]);
    ASSERT_EQ(line.rfind("tav_board ready:", 0), 0u) << "no ready line: '" << line << "'";
    size_t at = line.find("syscfgd_pid=");
    ASSERT_NE(at, std::string::npos);
    store_pid_ = atoi(line.c_str() + at + 12);
  }

  // Stops the board with sig; its exit status.
  int stop(int sig) {
    if (!board_.running()) return -1;
    board_.signal(sig);
    int st = board_.wait_exit(10000);
    if (st == -1) {
      st = board_.kill();
      ADD_FAILURE() << "the board did not stop";
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  Outcome ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {BOARD, "--root", root_});
    return run(args);
  }

  std::string p(const std::string &rel) const { return root_ + "/" + rel; }
  // What the board wrote on stderr so far.
  std::string log() const { return tavtest::read_file(p("board.log")); }

  std::string root_;
  tavtest::ChildProcess board_;
  int store_pid_ = 0;
};

// One request to the GPIO controller in its packet format; the result and
// the level.
std::pair<int32_t, int> gpio(int fd, uint32_t op, uint32_t id, uint8_t value = 0) {
  uint8_t req[12] = {};
  for (int i = 0; i < 4; ++i) {
    req[i] = uint8_t(op >> (8 * i));
    req[4 + i] = uint8_t(id >> (8 * i));
  }
  req[8] = value;
  if (send(fd, req, sizeof req, 0) != 12) return {-999, -1};
  uint8_t ans[12];
  pollfd pl = {fd, POLLIN, 0};
  if (poll(&pl, 1, 2000) <= 0 || recv(fd, ans, sizeof ans, 0) != 12) return {-998, -1};
  int32_t result = int32_t(uint32_t(ans[0]) | uint32_t(ans[1]) << 8 | uint32_t(ans[2]) << 16 |
                           uint32_t(ans[3]) << 24);
  EXPECT_EQ(memcmp(ans + 4, req + 4, 4), 0) << "the answer names another id";
  return {result, ans[8]};
}

int connect_gpio(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whatever the card sends within ms, read until `want` bytes arrived.
Bytes read_card(int fd, size_t want, int ms = 2000) {
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd pl = {fd, POLLIN, 0};
    if (poll(&pl, 1, 50) <= 0) continue;
    uint8_t buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// One get request to the store, as the daemon makes it; the raw reply.
[[maybe_unused]] std::string store_get(const std::string &server, const std::string &key) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un self = {};
  self.sun_family = AF_UNIX;
  bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t));
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, server.c_str(), sizeof sa.sun_path - 1);
  std::string req = "?" + key;
  sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  char buf[512];
  pollfd pl = {fd, POLLIN, 0};
  ssize_t n = poll(&pl, 1, 2000) > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
  close(fd);
  return n < 0 ? "(no reply)" : std::string(buf, size_t(n));
}

// Slot ids of the default pin map: the line number plus the bank bit.
uint32_t pwd_id(int slot) {
  return (0x10000000u << ((slot - 1) / 32)) + 0x100 + uint32_t((slot - 1) % 32 + 1);
}
uint32_t rst_id(int slot) {
  return (0x10000000u << ((slot - 1) / 32)) + 0x200 + uint32_t((slot - 1) % 32 + 1);
}
uint32_t led_id(int slot) {
  return (0x10000000u << ((slot - 1) / 32)) + 0x300 + uint32_t((slot - 1) % 32 + 1);
}
constexpr uint32_t KEY_UP_ID = 0x401, KEY_ENTER_ID = 0x409;

TEST_F(Board, Serves128SlotsAndStopsLeavingNothingBehind) {
  start({"--slots", "128", "--set", "TAV_SVR=127.0.0.1:7000"});
  std::vector<std::pair<std::string, timespec>> pts;  // and when each was made
  for (int i = 1; i <= 128; ++i) {
    std::string link = p("dev/tav" + std::to_string(i));
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << link;
    target[n] = 0;
    ASSERT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    struct stat made;
    ASSERT_EQ(stat(target, &made), 0) << target;
    pts.push_back({target, made.st_ctim});
  }
  EXPECT_EQ(access(p("dev/tav129").c_str(), F_OK), -1);
  struct stat st;
  ASSERT_EQ(stat(p("etc/ipin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(stat(p("dev/gpio").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(access(p("sbin/reboot").c_str(), X_OK), 0);
  EXPECT_EQ(access(p("etc/hosts").c_str(), R_OK), 0);

  // The store holds the board's defaults and the override.
  ASSERT_GT(store_pid_, 0);
  EXPECT_EQ(kill(store_pid_, 0), 0);
  for (auto [key, want] : {std::pair{"TAV_MODE", "cli"},
                           {"TAV_SVR", "127.0.0.1:7000"},
                           {"PWD1", "0x101"},
                           {"RST32", "0x220"},
                           {"LED7", "0x307"},
                           {"KEY_ENTER", "0x409"}}) {
    EXPECT_EQ(store_get(p("tmp/.syscfg-server"), key), std::string(">") + want) << key;
  }

  // The reboot command records its request where the board shows it.
  ASSERT_EQ(run({p("sbin/reboot")}).status, 0);
  Outcome reboots = ctl({"reboots", "--json"});
  EXPECT_EQ(reboots.status, 0);
  EXPECT_NE(reboots.out.find("reboot"), std::string::npos) << reboots.out;

  EXPECT_EQ(stop(SIGTERM), 0);
  for (const char *gone :
       {"dev/gpio", "run/board.sock", "etc/ipin", "tmp/.syscfg-server", "dev/tav1", "dev/tav128"})
    EXPECT_EQ(access(p(gone).c_str(), F_OK), -1) << gone << " left behind";
  if (store_pid_ > 0) {
    EXPECT_EQ(kill(store_pid_, 0), -1) << "syscfgd left running";
  }
  // Closing both ends of a pseudo-terminal removes its /dev/pts entry.
  int left = 0;
  // Another process may take a number again at once: that is a new entry.
  for (const auto &[t, made] : pts) {
    struct stat now;
    left += stat(t.c_str(), &now) == 0 && now.st_ctim.tv_sec == made.tv_sec &&
            now.st_ctim.tv_nsec == made.tv_nsec;
  }
  EXPECT_EQ(left, 0) << "pseudo-terminals left open";
  // What stays: the files a developer looks at afterwards.
  EXPECT_EQ(access(p("var/log/reboot-requests").c_str(), F_OK), 0);
  EXPECT_EQ(ctl({"status"}).status, 2) << "a stopped board answered";
  Outcome none = ctl({"status", "--json"});
  EXPECT_EQ(none.status, 2);
  nlohmann::json j = nlohmann::json::parse(none.out, nullptr, false);
  EXPECT_EQ(j.value("ok", true), false) << none.out;
  EXPECT_NE(j.value("error", "").find("no board runs under " + root_), std::string::npos)
      << none.out;
}

TEST_F(Board, CardAnswersOverItsPseudoTerminalAsTheGpioLinesSay) {
  // Slot 33 holds a card with the published COMP128v1 test key, so the
  // answer to RUN GSM ALGORITHM is checked against the published result.
  vsim::CardProfile card = vsim::default_card(33);
  Bytes ki = hex("EB215756028D60E3275E613320AEC880");
  std::copy(ki.begin(), ki.end(), card.ki.begin());
  card.algorithm = vsim::Algorithm::Comp128v1;
  std::string cards = p("cards.csv");
  FILE *f = fopen(cards.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(vsim::format_card_file({card}).c_str(), f);
  fclose(f);
  start({"--slots", "40", "--cards", cards});
  int g = connect_gpio(p("dev/gpio"));
  ASSERT_GE(g, 0);
  const int slot = 33;  // second bank
  int tty = open(p("dev/tav33").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);

  // Reset rising while unpowered: silence. Power on (level 0), reset low and
  // high again: the answer-to-reset.
  EXPECT_EQ(gpio(g, 1, rst_id(slot), 1).first, 0);
  EXPECT_TRUE(read_card(tty, 1, 200).empty());
  EXPECT_EQ(gpio(g, 1, pwd_id(slot), 0).first, 0);
  EXPECT_EQ(gpio(g, 1, rst_id(slot), 0).first, 0);
  EXPECT_EQ(gpio(g, 1, rst_id(slot), 1).first, 0);
  EXPECT_EQ(read_card(tty, 9), hex("3b1694710101050200"));
  EXPECT_EQ(gpio(g, 0, rst_id(slot)), (std::pair<int32_t, int>{0, 1}));
  EXPECT_EQ(gpio(g, 0, pwd_id(slot)), (std::pair<int32_t, int>{0, 0}));

  // PPS, then SELECT in the daemon's paced chunks: header, then data.
  ASSERT_EQ(write(tty, "\xff\x10\x11\xfe", 4), 4);
  EXPECT_EQ(read_card(tty, 4), hex("ff1011fe"));
  ASSERT_EQ(write(tty, "\xa0\xa4\x00\x00\x02", 5), 5);
  EXPECT_EQ(read_card(tty, 1), hex("a4"));
  ASSERT_EQ(write(tty, "\x7f\x20", 2), 2);
  EXPECT_EQ(read_card(tty, 2), hex("9f16"));

  // The daemon restarts: its end of the line closes and opens again, and the
  // card is still there.
  close(tty);
  tty = open(p("dev/tav33").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  // RUN GSM ALGORITHM: the NULL byte comes first, on its own.
  const Bytes run_gsm =
      hex("a088000010"
          "39fa2f4e3d523d8619a73b4f65c3e14d");
  ASSERT_EQ(write(tty, run_gsm.data(), run_gsm.size()), ssize_t(run_gsm.size()));
  EXPECT_EQ(read_card(tty, 2), hex("8860"));
  EXPECT_EQ(read_card(tty, 2), hex("9f0c"));
  ASSERT_EQ(write(tty, "\xa0\xc0\x00\x00\x0c", 5), 5);
  Bytes answer = read_card(tty, 15);
  ASSERT_EQ(answer.size(), 15u);
  // COMP128v1 test vector (osmo-auc-gen): SRES, then Kc.
  EXPECT_EQ(Bytes(answer.begin() + 1, answer.end() - 2), hex("429d5b27241a5b16aeb8e400"));

  // An answer nobody reads, then power off: the card goes quiet, bytes to
  // it are unanswered, and the old answer is gone from the line, so the next
  // answer-to-reset starts the next read.
  ASSERT_EQ(write(tty, "\xa0\xf2\x00\x00\x16", 5), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gpio(g, 1, pwd_id(slot), 1).first, 0);
  ASSERT_EQ(write(tty, "\xa0\xf2\x00\x00\x16", 5), 5);
  EXPECT_TRUE(read_card(tty, 1, 200).empty());
  EXPECT_EQ(gpio(g, 1, pwd_id(slot), 0).first, 0);
  EXPECT_EQ(gpio(g, 1, rst_id(slot), 0).first, 0);
  EXPECT_EQ(gpio(g, 1, rst_id(slot), 1).first, 0);
  EXPECT_EQ(read_card(tty, 9), hex("3b1694710101050200"));
  EXPECT_EQ(gpio(g, 1, pwd_id(slot), 1).first, 0);

  // LED, keys and lines the board does not have.
  EXPECT_EQ(gpio(g, 1, led_id(slot), 1).first, 0);
  EXPECT_EQ(gpio(g, 0, led_id(slot)).second, 1);
  EXPECT_EQ(gpio(g, 0, KEY_UP_ID), (std::pair<int32_t, int>{0, 1}));
  EXPECT_EQ(gpio(g, 0, 0x0BADBEEF), (std::pair<int32_t, int>{0, 0xFF}));
  EXPECT_EQ(gpio(g, 1, 0x0BADBEEF, 7).first, 0);
  EXPECT_EQ(gpio(g, 0, 0x0BADBEEF).second, 7);
  EXPECT_EQ(gpio(g, 9, 1).first, -EINVAL);
  EXPECT_EQ(send(g, "short", 5, 0), 5);
  uint8_t ans[12];
  ASSERT_EQ(recv(g, ans, sizeof ans, 0), 12);
  EXPECT_EQ(int32_t(ans[0] | ans[1] << 8 | ans[2] << 16 | uint32_t(ans[3]) << 24), -EINVAL);

  Outcome status = ctl({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"id\":195935983,\"level\":7"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("{\"slot\":33,"), std::string::npos);
  close(tty);
  close(g);
}

TEST_F(Board, ControlCommandsInsertRemoveAndKeys) {
  start({"--slots", "2"});
  int g = connect_gpio(p("dev/gpio"));
  int tty = open(p("dev/tav1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  gpio(g, 1, pwd_id(1), 0);

  EXPECT_EQ(ctl({"remove", "1"}).status, 0);
  gpio(g, 1, rst_id(1), 1);
  EXPECT_TRUE(read_card(tty, 1, 200).empty()) << "an empty slot answered";
  Outcome again = ctl({"remove", "1", "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "{\"ok\":false,\"error\":\"slot 1 is empty\"}\n");
  EXPECT_EQ(ctl({"insert", "1"}).status, 0);
  gpio(g, 1, rst_id(1), 0);
  gpio(g, 1, rst_id(1), 1);
  EXPECT_EQ(read_card(tty, 9), hex("3b1694710101050200"));

  Outcome status = ctl({"status", "--json"});
  EXPECT_NE(status.out.find("\"slot\":1,\"pts\""), std::string::npos);
  EXPECT_NE(status.out.find("\"powered\":true,\"atr_sent\":true,\"atr_count\":1"),
            std::string::npos)
      << status.out;

  // A press reads 0 for its time, then 1 again; hold lasts until release.
  EXPECT_EQ(ctl({"press", "up", "--ms", "300"}).status, 0);
  EXPECT_EQ(gpio(g, 0, KEY_UP_ID).second, 0);
  EXPECT_TRUE(eventually([&] { return gpio(g, 0, KEY_UP_ID).second == 1; }))
      << "the press was never released";
  EXPECT_EQ(ctl({"hold", "KEY_ENTER"}).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gpio(g, 0, KEY_ENTER_ID).second, 0);
  EXPECT_EQ(ctl({"release", "enter"}).status, 0);
  EXPECT_EQ(gpio(g, 0, KEY_ENTER_ID).second, 1);

  struct {
    std::vector<std::string> args;
    int status;
  } refused[] = {
      {{"insert", "3"}, 1},
      {{"insert", "x"}, 1},
      {{"press", "menu"}, 1},
      {{"press", "up", "--ms", "0"}, 1},
      {{"dance"}, 2},
      {{"--bogus"}, 2},
      {{"insert"}, 2},
      {{"hold", "up", "--ms", "5"}, 2},
      {{"status", "--force"}, 2},
  };
  for (auto &r : refused) EXPECT_EQ(ctl(r.args).status, r.status) << r.args[0];

  // A word too many is refused the same way by every command, in JSON too.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"insert", "1"},
                                             {"remove", "1"},
                                             {"press", "up", "--ms", "5"},
                                             {"hold", "up"},
                                             {"release", "up"},
                                             {"reboots"},
                                             {"stop", "--force"}}) {
    args.push_back("extra");
    Outcome r = ctl(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err.rfind("tav_board: " + args[0] +
                              ": unexpected word 'extra' (usage: tav_board --root DIR " + args[0],
                          0),
              0u)
        << r.err;
    args.push_back("--json");
    r = ctl(args);
    EXPECT_EQ(r.status, 2);
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(j.value("ok", true), false) << r.out;
    EXPECT_NE(j.value("error", "").find("unexpected word 'extra'"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ctl({"status"}).status, 0) << "a refused stop stopped the board";
  close(tty);
  close(g);
  EXPECT_EQ(stop(SIGINT), 0);
}

TEST_F(Board, RefusesBadCardFilesAndASecondBoard) {
  std::string cards = p("cards.csv");
  FILE *f = fopen(cards.c_str(), "w");
  fputs(
      "slot,iccid,imsi,ki,algorithm,opc,spn,atr\n"
      "1,898800101000000001,001010000000001,000102030405060708090a0b0c0d0e0f,comp128v1,,,\n"
      "2,898800101000000002,001010000000002,0001,comp128v1,,,\n",
      f);
  fclose(f);
  std::vector<std::string> args = {BOARD, "--root", root_, "--cards", cards};
  for (auto &a : store_args()) args.push_back(a);
  Outcome bad = run(args);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("line 3: ki must be 32 hex digits"), std::string::npos) << bad.err;
  fclose(fopen(cards.c_str(), "w"));
  bad = run(args);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cards.csv: empty file, no header row"), std::string::npos) << bad.err;
  Outcome version = run({BOARD, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tav_board ", 0), 0u) << version.out;

  start({"--slots", "1"});
  Outcome second = run({BOARD, "--root", root_, "--slots", "1", "--no-store"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already runs"), std::string::npos) << second.err;
  // The refused board took nothing away from the running one.
  EXPECT_EQ(ctl({"status"}).status, 0);
  EXPECT_EQ(access(p("dev/tav1").c_str(), F_OK), 0);
}

TEST_F(Board, CardFileSlotsHoldTheirCardsAndTheRestStartEmpty) {
  std::string cards = p("cards.csv");
  FILE *f = fopen(cards.c_str(), "w");
  fputs(
      "slot,iccid,imsi,ki,algorithm,opc,spn,atr\n"
      "2,898800101000000002,001010000000002,000102030405060708090a0b0c0d0e0f,comp128v1,,,"
      "3b021450\n",
      f);
  fclose(f);
  start({"--slots", "2", "--cards", cards});
  int g = connect_gpio(p("dev/gpio"));
  int t1 = open(p("dev/tav1").c_str(), O_RDWR | O_NOCTTY);
  int t2 = open(p("dev/tav2").c_str(), O_RDWR | O_NOCTTY);
  for (int s : {1, 2}) {
    gpio(g, 1, pwd_id(s), 0);
    gpio(g, 1, rst_id(s), 1);
  }
  EXPECT_EQ(read_card(t2, 4), hex("3b021450"));
  EXPECT_TRUE(read_card(t1, 1, 200).empty());
  close(t1);
  close(t2);
  close(g);
}

// The control pipe without a reader is refused at once; with one, each
// word is one line.
TEST_F(Board, FifoCommandNeverWaitsForAReader) {
  start({"--slots", "1"});
  EXPECT_EQ(ctl({"wait"}).status, 0);
  Outcome none = ctl({"fifo", "SOFF1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no daemon reads etc/ipin"), std::string::npos) << none.err;
  EXPECT_EQ(ctl({"fifo"}).status, 2);

  int reader = open(p("etc/ipin").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Outcome sent = ctl({"fifo", "SOFF1", "DEBUG 5", "--json"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"ok\":true}\n");
  char buf[64] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf - 1), 14);
  EXPECT_STREQ(buf, "SOFF1\nDEBUG 5\n");
  close(reader);
}

// What a daemon started on this board would miss is said at start: the
// first slot's port already taken here, and no store.
TEST_F(Board, WarnsAtStartOfATakenPortAndAMissingStore) {
  int busy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(30001);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  start({"--slots", "1", "--no-store"});
  std::string log_text = log();
  EXPECT_NE(log_text.find("port 30001 (the first slot's) is already bound here by "),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("--no-store: without a store a daemon on this board reads every setting "
                          "from its own environment"),
            std::string::npos)
      << log_text;
  close(busy);

  // A value the board does not have is null in JSON.
  nlohmann::json st = nlohmann::json::parse(ctl({"status", "--json"}).out, nullptr, false);
  ASSERT_TRUE(st.is_object());
  EXPECT_TRUE(st["syscfgd_pid"].is_null());
  EXPECT_TRUE(st["store"].is_null());
  EXPECT_TRUE(st["slot"][0]["last_command"].is_null());
  EXPECT_EQ(st["slot"][0]["iccid"], vsim::default_card(1).iccid);
}

// The daemon's own GPIO client against the board's controller.
TEST_F(Board, DaemonGpioClientDrivesTheBoard) {
  start({"--slots", "97"});
  setenv("TAV_SIM_ROOT", root_.c_str(), 1);
  ASSERT_GE(gpio_init(), 0);
  int tty = open(p("dev/tav97").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  EXPECT_EQ(write_gpio(pwd_id(97), 0), 0);
  EXPECT_EQ(write_gpio(rst_id(97), 0), 0);
  EXPECT_EQ(write_gpio(rst_id(97), 1), 0);
  EXPECT_EQ(read_card(tty, 9), hex("3b1694710101050200"));
  EXPECT_EQ(read_gpio(rst_id(97)), 1);
  EXPECT_EQ(read_gpio(pwd_id(97)), 0);
  EXPECT_EQ(read_gpio(KEY_UP_ID), 1);
  EXPECT_EQ(ctl({"hold", "up"}).status, 0);
  EXPECT_EQ(read_gpio(KEY_UP_ID), 0);
  EXPECT_EQ(write_gpio(0, 1), 0) << "a line the board lacks is answered";
  EXPECT_EQ(read_gpio(0x0CAFE000), 255);
  gpio_close();
  unsetenv("TAV_SIM_ROOT");
  close(tty);
}

// A field of one slot in the board's JSON status; -1 when absent.
int slot_field(const std::string &json, int slot, const std::string &field) {
  size_t at = json.find("{\"slot\":" + std::to_string(slot) + ",");
  if (at == std::string::npos) return -1;
  at = json.find("\"" + field + "\":", at);
  if (at == std::string::npos) return -1;
  std::string v = json.substr(at + field.size() + 3, 5);
  if (v.rfind("true", 0) == 0) return 1;
  if (v.rfind("false", 0) == 0) return 0;
  return atoi(v.c_str());
}

// The daemon itself on the board: it finds its cards, reports them in the
// store, and obeys the keypad and the control FIFO.
TEST_F(Board, DaemonRunsOnTheBoard) {
  start({"--slots", "5"});
  tavtest::ChildProcess sim;
  {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(sim.start({TAV_BIN_DIR "/tav_sim", "-s", "127.0.0.1"},
                          tavtest::environment_with({"TAV_SIM_ROOT=" + root_}), null, null));
    close(null);
  }
  const std::string store = p("tmp/.syscfg-server");
  EXPECT_EQ(ctl({"wait", "--daemon"}).status, 0);
  EXPECT_TRUE(eventually([&] { return store_get(store, "S5_OL") == ">1"; })) << "card 5 not seen";
  std::string status = ctl({"status", "--json"}).out;
  for (int s = 1; s <= 5; ++s) {
    EXPECT_EQ(slot_field(status, s, "powered"), 1) << s;
    EXPECT_EQ(slot_field(status, s, "atr_count"), 1) << s;
  }

  // Up selects slots 1..4 and marks their LEDs; key 2 then powers slot 2 off.
  EXPECT_EQ(ctl({"press", "up", "--ms", "200"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    std::string st = ctl({"status", "--json"}).out;
    return slot_field(st, 1, "led") == 1 && slot_field(st, 4, "led") == 1;
  }));
  EXPECT_EQ(slot_field(ctl({"status", "--json"}).out, 5, "led"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ctl({"press", "2", "--ms", "200"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return slot_field(ctl({"status", "--json"}).out, 2, "power") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return store_get(store, "S2_P") == ">0"; }));

  // The control FIFO powers slot 5 off.
  Outcome fifo = ctl({"fifo", "SOFF5"});
  ASSERT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_TRUE(eventually([&] {
    return slot_field(ctl({"status", "--json"}).out, 5, "power") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return store_get(store, "S5_OL") == ">0"; }));

  // The board is not stopped under the daemon: neither by its command nor
  // by one Ctrl-C.
  Outcome refused = ctl({"stop"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("tav_sim (pid " + std::to_string(sim.pid()) +
                             ") still holds the board's devices"),
            std::string::npos)
      << refused.out;
  board_.signal(SIGINT);
  EXPECT_TRUE(eventually([&] { return log().find("Ctrl-C again within") != std::string::npos; }))
      << log();
  EXPECT_EQ(ctl({"status"}).status, 0) << "one Ctrl-C stopped the board under its daemon";

  sim.signal(SIGQUIT);
  bool reaped = sim.wait_exit(10000) != -1;
  if (!reaped) sim.kill();
  EXPECT_TRUE(reaped) << "tav_sim did not stop on SIGQUIT";
  EXPECT_EQ(access(p("var/run/tav_sim.lock").c_str(), F_OK), 0) << "the daemon took no lock";
  Outcome stopped = ctl({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_EQ(access(p("var/run/tav_sim.lock").c_str(), F_OK), -1)
      << "the daemon's lock file left behind";
}

size_t line_count(const std::string &text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

// The board goes away under a running daemon: its SIM devices hang up and
// its GPIO controller and store are gone. The daemon stays idle and quiet
// (one line per descriptor, not one per pass of the loop) and, once the
// board is back, opens the new devices and drives the new controller.
TEST_F(Board, BoardGoneAndBackUnderARunningDaemon) {
  start({"--slots", "4"});
  const std::string err = p("tav_sim.err");
  tavtest::ChildProcess sim;
  {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_TRUE(sim.start({TAV_BIN_DIR "/tav_sim", "-s", "127.0.0.1"},
                          tavtest::environment_with({"TAV_SIM_ROOT=" + root_}), null, log));
    close(null);
    close(log);
  }
  const std::string store = p("tmp/.syscfg-server");
  EXPECT_TRUE(eventually([&] { return store_get(store, "S4_OL") == ">1"; })) << "card 4 not seen";

  EXPECT_EQ(stop(SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t lines_before = line_count(tavtest::read_file(err));
  long ticks_before = tavtest::cpu_ticks(sim.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long ticks = tavtest::cpu_ticks(sim.pid()) - ticks_before;
  std::string log = tavtest::read_file(err);
  size_t grown = line_count(log) - lines_before;
  long hz = sysconf(_SC_CLK_TCK);
  RecordProperty("cpu_ticks_in_3s", int(ticks));
  RecordProperty("log_lines_in_3s", int(grown));
  // Idle is a few ticks (the keypad scan); a spinning loop is all 3 s.
  EXPECT_LT(ticks, hz / 2) << "CPU ticks in 3 s";
  // At most a line or two per descriptor, once, not one per pass.
  EXPECT_LT(grown, 10u) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_LT(line_count(log), 400u);

  // The board comes back: new terminals behind the same paths, a new GPIO
  // controller and store. The keypad switches slot 2 off and on again: the
  // keys are read and the lines driven through the new controller, the new
  // card's answer-to-reset is read from the new terminal, and the new store
  // hears of both.
  start({"--slots", "4"});
  EXPECT_TRUE(eventually([&] { return count_of(tavtest::read_file(err), "uart_reopen") == 4; }))
      << tavtest::read_file(err);
  // The daemon reopens its terminals and its GPIO controller each on a
  // retry of its own (once a second): a key pressed before the controller
  // is back is never seen.
  EXPECT_TRUE(eventually([&] {
    auto j = nlohmann::json::parse(ctl({"status", "--json"}).out, nullptr, false);
    if (!j.is_object()) return false;
    for (const auto &pid : j["gpio_clients"])
      if (pid == sim.pid()) return true;
    return false;
  })) << "the daemon never connected to the new GPIO controller";
  EXPECT_EQ(ctl({"press", "up", "--ms", "200"}).status, 0);
  EXPECT_TRUE(eventually([&] { return slot_field(ctl({"status", "--json"}).out, 1, "led") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ctl({"press", "2", "--ms", "200"}).status, 0);
  EXPECT_TRUE(eventually([&] { return store_get(store, "S2_OL") == ">0"; }))
      << tavtest::read_file(err);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ctl({"press", "2", "--ms", "200"}).status, 0);
  EXPECT_TRUE(eventually([&] { return store_get(store, "S2_OL") == ">1"; }))
      << tavtest::read_file(err);
  EXPECT_GE(slot_field(ctl({"status", "--json"}).out, 2, "atr_count"), 1);

  sim.signal(SIGTERM);
  int st = sim.wait_exit(10000);
  bool reaped = st != -1;
  if (!reaped) sim.kill();
  EXPECT_TRUE(reaped && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
