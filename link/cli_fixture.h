// Test fixture of the channel code: a channel record set up as creation
// leaves it (timers bound, lists and ring ready) but without contacting a
// server, a UDP peer on loopback that plays the server, the test GPIO
// controller under a temporary platform root, the fake clock and the log
// captured in a file. No configuration store runs, so status keys land in
// the environment.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/root_testutil.h"
#include "gpio/gpio.h"
#include "gpio/gpio_testutil.h"
#include "link/cli.h"
#include "link/cli_testutil.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/log_testutil.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"
#include "runtime/udp_testutil.h"
#include "runtime/utils.h"

namespace clitest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PWD_PIN = GPIO_BANK1 | 5;
constexpr uint32_t RST_PIN = GPIO_BANK1 | 6;

// The server's side of a UDP channel.
using tavtest::UdpPeer;

// A channel record as creation leaves it: index, ports, id, key, the timers
// bound to their handlers, empty lists, the card ring, a Uart whose writer
// timer drains the ring into written (the card's side, as the device writer
// would), and a socket: UDP on an ephemeral port (local_port still says
// 30000 + index), or no TCP connection.
struct Channel {
  Cli *cli = nullptr;
  Uart *uart = nullptr;
  Bytes *written = nullptr;  // bytes the writer timer took for the card

  explicit Channel(int index, int net_type = 0, unsigned configured_id = 0,
                   const char *key = "123") {
    // Channels live as long as the process, as in the daemon: the records
    // stay reachable from here.
    static auto *kept = new std::deque<Channel>;  // never destroyed; references stay valid
    written = new Bytes;
    kept->push_back(Channel(nullptr, nullptr, written));
    Channel &self = kept->back();
    // The card's side: the writer takes everything queued for the card.
    uart = tavtest::test_uart_new(
        index,
        [](void *c) {
          Channel *ch = static_cast<Channel *>(c);
          timer_stop(ch->uart->write_timer);
          while (ring_count(&ch->cli->sim_ring) > 0)
            ch->written->push_back(static_cast<uint8_t>(ring_get(&ch->cli->sim_ring)));
        },
        &self);
    cli = tavtest::test_cli_new(index, {.uart = uart,
                                        .net_type = net_type,
                                        .configured_id = configured_id,
                                        .key = key,
                                        .daemon_port = true,
                                        .stay_put = false,
                                        .test_pins = false,
                                        .in_table = false});
    cli->rst_pin = RST_PIN;
    cli->pwd_pin = PWD_PIN;
    self.cli = cli;
    self.uart = uart;
  }
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
  Channel(Channel &&o) noexcept : cli(o.cli), uart(o.uart), written(o.written), owner(false) {}
  ~Channel() {
    // The records stay; the descriptor goes with the test.
    if (owner && cli->fd >= 0) {
      app_unwatch(cli->fd, cli, cli_callback);
      close(cli->fd);
      cli->fd = -1;
    }
  }

  void serve_to(const UdpPeer &peer) {
    cli->server_addr = peer.addr();
    cli->server_addr_len = sizeof peer.addr();
  }
  // A card present and powered: keepalives go out.
  void card_in() {
    cli->sim_insert = 1;
    cli->sim_pw = 1;
  }

 private:
  Channel(Cli *c, Uart *u, Bytes *w) : cli(c), uart(u), written(w), owner(false) {}
  bool owner = true;
};

// The base of the channel tests: platform root, GPIO controller, fake clock,
// empty timer queue and watch table, log capture, default settings.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<tavtest::TempRoot>();
    syscfg_close();
    timer_queue_reset();
    app_reset();
    fake_clock_install();
    gpio_ = std::make_unique<TestGpioController>();
    ASSERT_TRUE(gpio_->ok());
    ASSERT_GE(gpio_init(), 0);
    log_ = std::make_unique<LogCapture>();
    rc4_key = nullptr;
    dev_ch_en = 0;
    trace_level = 0;
  }
  void TearDown() override {
    log_.reset();
    gpio_close();
    gpio_.reset();
    timer_queue_reset();
    app_reset();
    fake_clock_uninstall();
    rc4_key = nullptr;
    dev_ch_en = 0;
    trace_level = 0;
    root_.reset();
  }

  // A status key as other programs on the board read it (no store runs: the
  // environment holds it).
  static std::string key(const char *fmt, int index) {
    char name[32];
    snprintf(name, sizeof name, fmt, index);
    const char *v = getenv(name);
    return v != nullptr ? v : "(unset)";
  }
  static void clear_key(const char *fmt, int index) {
    char name[32];
    snprintf(name, sizeof name, fmt, index);
    unsetenv(name);
  }

  std::unique_ptr<tavtest::TempRoot> root_;
  std::unique_ptr<TestGpioController> gpio_;
  std::unique_ptr<LogCapture> log_;
};

// Header fields of an uplink message (deciphered first when key is given).
struct Sent {
  uint32_t magic, id;
  uint16_t type, value;
  uint32_t seq;
  Bytes body;
};

inline Sent parse_sent(Bytes msg, const char *key = nullptr) {
  if (key != nullptr) rc4_crypt(msg.data(), msg.size(), key);
  Sent s = {};
  if (msg.size() < FRAME_HEADER_SIZE) return s;
  s.magic = get_le32(&msg[0]);
  s.id = get_le32(&msg[4]);
  s.type = get_le16(&msg[8]);
  s.value = get_le16(&msg[10]);
  s.seq = get_le32(&msg[12]);
  s.body.assign(msg.begin() + FRAME_HEADER_SIZE, msg.end());
  return s;
}

inline std::vector<int> types_of(const std::vector<Bytes> &msgs) {
  std::vector<int> out;
  for (const Bytes &m : msgs) out.push_back(parse_sent(m).type);
  return out;
}

}  // namespace clitest
