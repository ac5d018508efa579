// The daemon's GPIO on both transports the board may offer: the hosted
// controller's socket and the board's character device driven by ioctl(2).
// The device's ioctls stop in the kernel (a seccomp filter the test installs
// in the daemon before exec) and are answered by the same test controller
// that serves the socket, so one table of cases runs on both.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/tav_sim_testutil.h"
#include "gpio/gpio_device_testutil.h"
#include "gpio/gpio_testutil.h"
#include "link/cli_testutil.h"
#include "runtime/log_testutil.h"
#include "runtime/root_testutil.h"
#include "runtime/skip_testutil.h"
#include "runtime/syscfg_testutil.h"

namespace {

using namespace tavtest;

const std::string TAV_SIM = TAV_BIN_DIR "/tav_sim";

enum class Transport { Socket, Device };

// Slot k's lines: power 0x20 + k, reset 0x30 + k, LED 0x10 + k (bank 1).
constexpr uint32_t pwd_pin(int k) { return 0x10000020u + k; }
constexpr uint32_t rst_pin(int k) { return 0x10000030u + k; }
constexpr uint32_t led_pin(int k) { return 0x10000010u + k; }
constexpr uint32_t KEY_UP = 0x201;
constexpr int KEYS = 9;

// A daemon with two slots, its keypad and pin map in the store, on the
// test controller through one transport.
class Board {
 public:
  TempRoot root;
  TestGpioController gpio;  // at <root>/dev/gpio
  UdpSink server;
  std::unique_ptr<PtySlots> ptys;
  std::unique_ptr<TestSyscfgd> store;
  std::unique_ptr<TavSimProcess> daemon;

  // "" once the daemon runs on the transport, otherwise what went wrong.
  std::string start(Transport transport) {
    root.mkdirs("etc");
    root.mkdirs("home");
    if (mkfifo(root.at("etc/ipin").c_str(), 0600) < 0) return "mkfifo";
    if (!gpio.ok()) return "no controller socket";
    ptys = std::make_unique<PtySlots>(root.path(), std::vector<int>{1, 2});
    SyscfgSeed seed = {{"TAV_SVR", "127.0.0.1:" + std::to_string(server.port())}};
    const char *keys[KEYS] = {"KEY_U", "KEY_D", "KEY_L", "KEY_R",    "KEY_1",
                              "KEY_2", "KEY_3", "KEY_4", "KEY_ENTER"};
    for (int i = 0; i < KEYS; i++) seed.push_back({keys[i], std::to_string(KEY_UP + i)});
    for (int k = 1; k <= 2; k++) {
      seed.push_back({"PWD" + std::to_string(k), std::to_string(0x20 + k)});
      seed.push_back({"RST" + std::to_string(k), std::to_string(0x30 + k)});
      seed.push_back({"LED" + std::to_string(k), std::to_string(0x10 + k)});
    }
    store = std::make_unique<TestSyscfgd>(root.path(), seed);
    if (!store->running()) return "store: " + store->log();
    if (transport == Transport::Socket) {
      daemon = std::make_unique<TavSimProcess>(TAV_SIM, root.path(), std::vector<std::string>{});
      return daemon->started() ? "" : "daemon not started";
    }
    if (!gpio.use_device()) return "no device node at " + gpio.path();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) return strerror(errno);
    ExecHook hook = gpio_ioctl_hook(&sv[1]);
    daemon = std::make_unique<TavSimProcess>(TAV_SIM, root.path(), std::vector<std::string>{},
                                             TavSimProcess::Env{}, "tav_sim", -1, &hook);
    close(sv[1]);
    int listener = gpio_ioctl_listener_receive(sv[0], 5000);
    close(sv[0]);
    if (listener < 0) return std::string("no listener: ") + strerror(-listener);
    gpio.serve_ioctls(listener);
    return daemon->started() ? "" : "daemon not started";
  }
  // The keypad has scanned n more times than when asked (its reads are
  // counted as requests whether answered well or failed).
  bool scans(int n) {
    int requests = gpio.requests();
    return eventually([&] { return gpio.requests() - requests >= n * KEYS; });
  }
  std::vector<TestGpioController::Write> writes_of_slot(int k) {
    std::vector<TestGpioController::Write> out;
    for (auto &w : gpio.writes())
      if (w.first == pwd_pin(k) || w.first == rst_pin(k) || w.first == led_pin(k)) out.push_back(w);
    return out;
  }
};

// Each slot's start: LED unmarked, power off with the card held in reset,
// power on 200 ms later (still in reset), the reset released 50 ms after
// that.
void reset_sequence(Board &b) {
  for (int k = 1; k <= 2; k++) {
    std::vector<TestGpioController::Write> want = {{led_pin(k), 0}, {pwd_pin(k), 1},
                                                   {rst_pin(k), 0}, {pwd_pin(k), 0},
                                                   {rst_pin(k), 0}, {rst_pin(k), 1}};
    EXPECT_TRUE(eventually([&] { return b.writes_of_slot(k).size() >= want.size(); }))
        << b.daemon->log();
    EXPECT_EQ(b.writes_of_slot(k), want) << "slot " << k;
  }
}

// Every 20 ms the nine keys are read; a pressed key (level 0) acts once.
void keypad_scan(Board &b) {
  ASSERT_TRUE(b.scans(3)) << b.daemon->log();
  b.gpio.set_level(KEY_UP, 0);
  ASSERT_TRUE(b.daemon->wait_log("key up, row=0 col=0")) << b.daemon->log();
  b.gpio.set_level(KEY_UP, 1);
  ASSERT_TRUE(b.scans(4));
  for (int k = 1; k <= 2; k++) {
    auto w = b.gpio.writes_of(led_pin(k));
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), 1) << "LED of slot " << k;
  }
  EXPECT_EQ(count_of(b.daemon->log(), "key up"), 1u) << b.daemon->log();
}

// The daemon posts its writes: each is one request (one packet, one
// ioctl), none waited for with a read of its own.
void posted_writes(Board &b) {
  ASSERT_TRUE(eventually([&] { return b.gpio.writes_of(rst_pin(2)).size() >= 2; }));
  ASSERT_TRUE(fifo_send(b.root.path(), "SOFF1\n"));
  ASSERT_TRUE(b.daemon->wait_log("id:1 POWER_OFF")) << b.daemon->log();
  ASSERT_TRUE(eventually([&] { return b.gpio.writes_of(pwd_pin(1)).back() == 1; }));
  ASSERT_TRUE(b.scans(2));
  // A read, then the requests counted in one look.
  for (int tries = 0; tries < 100; tries++) {
    int requests = b.gpio.requests(), reads = b.gpio.reads();
    int writes = static_cast<int>(b.gpio.writes().size());
    if (b.gpio.requests() != requests) continue;  // a scan came between
    EXPECT_EQ(requests, reads + writes);
    EXPECT_GE(writes, 11);  // two start-ups and the switch-off
    return;
  }
  ADD_FAILURE() << "the requests never stood still";
}

// A controller that fails every request with EIO: one line for it (the
// keypad's reads and the switch-off's writes fail alike; whichever comes
// first is logged), the daemon runs on, and once the controller answers
// again its lines work.
void failing_request(Board &b) {
  ASSERT_TRUE(eventually([&] { return b.gpio.writes_of(rst_pin(2)).size() >= 2; }));
  b.gpio.fail_with(EIO);
  ASSERT_TRUE(fifo_send(b.root.path(), "SOFF2\n"));
  ASSERT_TRUE(b.daemon->wait_log("id:2 POWER_OFF")) << b.daemon->log();
  ASSERT_TRUE(b.daemon->wait_log("_gpio(): gpio.cc: ")) << b.daemon->log();
  ASSERT_TRUE(b.scans(5));
  std::string log = b.daemon->log();
  EXPECT_EQ(count_of(log, "_gpio(): gpio.cc: "), 1u) << log;
  size_t line = log.find("_gpio(): gpio.cc: ");
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(strerror(EIO)), std::string::npos)
      << log;
  b.gpio.fail_with(0);
  b.gpio.clear_writes();
  ASSERT_TRUE(fifo_send(b.root.path(), "SON2\n"));
  ASSERT_TRUE(b.daemon->wait_log("id:2 POWER_ON")) << b.daemon->log();
  EXPECT_TRUE(eventually([&] { return !b.gpio.writes_of(pwd_pin(2)).empty(); }));
  EXPECT_TRUE(b.scans(2));
}

struct Case {
  const char *name;
  void (*run)(Board &);
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }
void PrintTo(Transport t, std::ostream *out) {
  *out << (t == Transport::Socket ? "socket" : "device");
}
const Case CASES[] = {
    {"ResetSequence", reset_sequence},
    {"KeypadScan", keypad_scan},
    {"PostedWritesOneRequestEach", posted_writes},
    {"FailingRequestIsLogged", failing_request},
};

class GpioTransportTest : public ::testing::TestWithParam<std::tuple<Transport, Case>> {};

TEST_P(GpioTransportTest, Daemon) {
  auto [transport, c] = GetParam();
  if (transport == Transport::Device) {
    std::string why = gpio_ioctl_unavailable();
    if (!why.empty()) TAV_SKIP(why);
  }
  Board b;
  std::string failed = b.start(transport);
  ASSERT_EQ(failed, "");
  c.run(b);
  // On the device every request was an ioctl: nothing came by the socket.
  if (transport == Transport::Device) {
    EXPECT_EQ(b.gpio.accepted(), 0);
  }
  EXPECT_GT(b.gpio.requests(), 0);
  EXPECT_TRUE(b.daemon->signal(SIGTERM));
  EXPECT_EQ(b.daemon->wait_exit(), 0) << b.daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Both, GpioTransportTest,
                         ::testing::Combine(::testing::Values(Transport::Socket, Transport::Device),
                                            ::testing::ValuesIn(CASES)),
                         [](const ::testing::TestParamInfo<GpioTransportTest::ParamType> &param) {
                           return std::string(std::get<0>(param.param) == Transport::Socket
                                                  ? "Socket"
                                                  : "Device") +
                                  std::get<1>(param.param).name;
                         });

}  // namespace
