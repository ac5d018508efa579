// The daemon's boundaries as a real process: what lies at the control
// pipe's path, and peers that send as fast as they can. Each case measures
// the daemon's CPU time and log and prints the figures on standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tav_sim_testutil.h"
#include "gpio/gpio_testutil.h"
#include "link/cli_testutil.h"
#include "link/protocol.h"
#include "runtime/clock.h"
#include "runtime/log_testutil.h"
#include "runtime/root_testutil.h"
#include "runtime/syscfg_testutil.h"
#include "runtime/udp_testutil.h"

namespace {

using namespace tavtest;

const std::string TAV_SIM = TAV_BIN_DIR "/tav_sim";

bool eventually(const std::function<bool()> &ok, int timeout_ms = 5000) {
  int64_t end = clock_monotonic_ms() + timeout_ms;
  while (!ok()) {
    if (clock_monotonic_ms() > end) return false;
    usleep(10000);
  }
  return true;
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One header of the server's (slot 1, configured id 0).
std::vector<uint8_t> server_message(uint16_t type, uint32_t seq) {
  std::vector<uint8_t> m(FRAME_HEADER_SIZE);
  frame_sign(m.data(), 1, type, seq, TAV_DEFAULT_KEY);
  return m;
}

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.mkdirs("etc");
    root.mkdirs("home");
    ASSERT_TRUE(gpio.ok());
  }
  void TearDown() override {
    if (daemon) daemon->stop();
  }
  void start(const SyscfgSeed &seed) {
    store = std::make_unique<TestSyscfgd>(root.path(), seed);
    ASSERT_TRUE(store->running()) << store->log();
    int reads = gpio.reads();
    daemon = std::make_unique<TavSimProcess>(TAV_SIM, root.path(), std::vector<std::string>{});
    ASSERT_TRUE(daemon->started());
    // Set up and in its loop once the keypad has been scanned a few times.
    ASSERT_TRUE(eventually([&] { return gpio.reads() - reads >= 27; })) << daemon->log();
  }
  std::string log_path() const { return root.at("tav_sim.err"); }
  // The daemon's CPU ticks and log bytes over ms of its running.
  std::pair<long long, off_t> cost_over(int ms) {
    long long cpu0 = cpu_ticks(daemon->pid());
    off_t log0 = file_size(log_path());
    usleep(static_cast<useconds_t>(ms) * 1000);
    return {cpu_ticks(daemon->pid()) - cpu0, file_size(log_path()) - log0};
  }

  TempRoot root;
  TestGpioController gpio;
  UdpSink server;
  std::unique_ptr<TestSyscfgd> store;
  std::unique_ptr<TavSimProcess> daemon;
};

TEST_F(BoundaryTest, ControlPipePathHoldingNoPipeIsRefusedAndTriedAgainOnceASecond) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
  } cases[] = {
      {"regular file",
       [](const std::string &p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"directory", [](const std::string &p) { mkdir(p.c_str(), 0700); }},
      {"symbolic link to /dev/zero", [](const std::string &p) { symlink("/dev/zero", p.c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PtySlots ptys(root.path(), {1});
    ASSERT_TRUE(ptys.ok());
    std::string ipin = root.at("etc/ipin");
    c.make(ipin);
    start({{"TAV_SVR", "127.0.0.1:" + std::to_string(server.port())}});
    auto [cpu, log_bytes] = cost_over(5000);
    fprintf(stderr, "etc/ipin a %s: %lld CPU ticks and %lld log bytes in 5 s\n", c.what, cpu,
            static_cast<long long>(log_bytes));
    EXPECT_LT(cpu, 50) << "the loop spins";  // 0.5 s of 5 s
    EXPECT_LT(log_bytes, 2000) << daemon->log().substr(0, 2000);

    // A pipe put in its place is taken up within a second or two.
    unlink(ipin.c_str());
    rmdir(ipin.c_str());
    ASSERT_EQ(mkfifo(ipin.c_str(), 0600), 0);
    EXPECT_TRUE(fifo_send(root.path(), "SOFF1\n"));
    EXPECT_TRUE(daemon->wait_log("id:1 POWER_OFF")) << daemon->log();
    daemon->stop();
    daemon.reset();
    store.reset();
    unlink(ipin.c_str());
  }
}

TEST_F(BoundaryTest, ResetsFromTheServersAddressLogAFewLinesAMinute) {
  PtySlots ptys(root.path(), {1});
  ASSERT_TRUE(ptys.ok());
  ASSERT_EQ(mkfifo(root.at("etc/ipin").c_str(), 0600), 0);
  start({{"TAV_SVR", "127.0.0.1:" + std::to_string(server.port())}});
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(30001);
  off_t log0 = file_size(log_path());
  constexpr int RESETS = 20000;
  for (int i = 0; i < RESETS; ++i) {
    std::vector<uint8_t> m = server_message(MSG_SIM_RESET, static_cast<uint32_t>(i));
    sendto(server.fd(), m.data(), m.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    if (i % 50 == 49) usleep(1000);  // the daemon's socket buffer keeps up
  }
  // Everything before the query has been handled when its answer comes.
  std::vector<uint8_t> q = server_message(MSG_STATE_QUERY, 1);
  sendto(server.fd(), q.data(), q.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
  EXPECT_TRUE(eventually([&] {
    for (auto &m : server.take(100))
      if (m.type == MSG_STATE_REPLY) return true;
    return false;
  }));
  off_t bytes = file_size(log_path()) - log0;
  size_t lines = count_of(daemon->log(), "sim resetting");
  fprintf(stderr, "%d resets from the server's address: %lld log bytes, %zu reset lines\n", RESETS,
          static_cast<long long>(bytes), lines);
  EXPECT_LE(lines, 10u) << daemon->log().substr(0, 3000);
  EXPECT_LT(bytes, 4000) << daemon->log().substr(0, 3000);
  EXPECT_GE(lines, 1u);
}

TEST_F(BoundaryTest, BackToBackTcpKeepalivesLogAFewLinesAMinute) {
  PtySlots ptys(root.path(), {1});
  ASSERT_TRUE(ptys.ok());
  ASSERT_EQ(mkfifo(root.at("etc/ipin").c_str(), 0600), 0);
  TcpServer tcp;
  start({{"TAV_SVR", "127.0.0.1:" + std::to_string(tcp.port())},
         {"TAV_MODE", "cli"},
         {"TAV_NET_TYPE", "1"}});
  ASSERT_EQ(tcp.accept_until(1, 5000), 1) << daemon->log();
  int conn = tcp.conns()[0].fd;
  constexpr int KEEPALIVES = 20000;
  std::vector<uint8_t> stream;
  for (int i = 0; i < KEEPALIVES; ++i) {
    std::vector<uint8_t> m = server_message(MSG_KEEPALIVE, static_cast<uint32_t>(i));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  std::vector<uint8_t> q = server_message(MSG_STATE_QUERY, 1);
  stream.insert(stream.end(), q.begin(), q.end());
  off_t log0 = file_size(log_path());
  for (size_t sent = 0; sent < stream.size();) {
    ssize_t n = send(conn, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  // The state reply (magic, then type 201 at byte 8) ends the test.
  std::vector<uint8_t> got;
  auto replied = [&] {
    uint8_t buf[4096];
    ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    for (size_t p = 0; p + 9 <= got.size(); ++p)
      if (frame_magic_ok(got.data() + p, 4) && got[p + 8] == MSG_STATE_REPLY) return true;
    return false;
  };
  EXPECT_TRUE(eventually(replied, 10000)) << daemon->log().substr(0, 2000);
  off_t bytes = file_size(log_path()) - log0;
  fprintf(stderr, "%zu bytes of back-to-back keepalives: %lld log bytes (%.3f per byte)\n",
          stream.size(), static_cast<long long>(bytes),
          static_cast<double>(bytes) / static_cast<double>(stream.size()));
  EXPECT_LE(count_of(daemon->log(), "more tcp packets!"), 10u);
  EXPECT_LT(bytes, 4000) << daemon->log().substr(0, 3000);
}

}  // namespace
