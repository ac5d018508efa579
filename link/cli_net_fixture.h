// Fixture of the channel link and inbound tests: a temporary platform root
// with its own etc/hosts, the test GPIO controller, the fake clock, the log
// captured, and channels made by cli_create towards servers played by the
// test on 127.0.0.1 (a UDP socket, or a TCP listener whose accepted end the
// test writes to). No configuration store runs: status keys land in the
// environment.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;
using tavtest::loopback_socket;

inline uint16_t port_of(int fd) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

inline struct sockaddr_in loopback(uint16_t port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One message as a server sends it: signed header, value, body; enciphered
// on its own when key is given.
inline Bytes frame(uint8_t type, uint32_t seq, const Bytes &body = {}, uint16_t value = 1,
                   const char *key = nullptr) {
  Bytes m(FRAME_HEADER_SIZE + body.size());
  frame_sign(m.data(), 9000, type, seq, "srv");
  put_le16(m.data() + 10, value);
  if (!body.empty()) memcpy(m.data() + FRAME_HEADER_SIZE, body.data(), body.size());
  if (key != nullptr) rc4_crypt(m.data(), m.size(), key);
  return m;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes ring_bytes(Cli *cli) {
  Bytes out;
  while (ring_count(&cli->sim_ring) > 0)
    out.push_back(static_cast<uint8_t>(ring_get(&cli->sim_ring)));
  return out;
}

// Every datagram or stream chunk waiting on fd now.
inline std::vector<Bytes> drain(int fd) {
  std::vector<Bytes> out;
  for (;;) {
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_install();
    app_reset();
    timer_queue_reset();
    cli_table_init();
    rc4_key = nullptr;
    dev_ch_en = 0;
    trace_level = 0;
    root_.write_file("etc/hosts",
                     "127.0.0.1 localhost\n"
                     "10.9.8.7 primary secondary\n"
                     "::1 v6only\n");
    gpio_ = new TestGpioController();
    ASSERT_TRUE(gpio_->ok());
    ASSERT_GE(gpio_init(), 0);
  }

  void TearDown() override {
    for (Cli *cli : made_) {
      if (cli->fd >= 0) {
        app_unwatch(cli->fd, cli, cli_callback);
        app_unwatch(cli->fd, cli, cli_tcp_callback);
        close(cli->fd);
        cli->fd = -1;
      }
      if (cli->connecting != 0) close(cli->connect_fd);
      cli->connecting = 0;
    }
    made_.clear();
    for (int fd : fds_) close(fd);
    fds_.clear();
    server_ = listener_ = peer_ = -1;
    app_reset();
    timer_queue_reset();
    cli_table_init();
    gpio_close();
    delete gpio_;
    gpio_ = nullptr;
    fake_clock_uninstall();
    free(rc4_key);
    rc4_key = nullptr;
    dev_ch_en = 0;
    trace_level = 0;
  }

  // The slot's device record, as uart_create leaves it, without a device.
  Uart *make_uart(int index) {
    Uart *u = tavtest::test_uart_new(
        index, [](void *) {}, nullptr);
    kept_uarts().push_back(u);
    return u;
  }

  Cli *create(int index, const std::string &server, int net_type) {
    Cli *cli = cli_create(make_uart(index), index, server.c_str(), 0, "k3y", net_type);
    if (cli != nullptr) {
      made_.push_back(cli);
      kept_clis().push_back(cli);
    }
    return cli;
  }

  // A UDP channel towards the test's server socket. Test binaries run side
  // by side, so the channel's socket is moved from 30000 + index to an
  // ephemeral port; what is received does not depend on the port.
  Cli *udp_channel(int index) {
    server_ = keep(loopback_socket(SOCK_DGRAM));
    Cli *cli = create(index, "127.0.0.1:" + std::to_string(server_port(port_of(server_))), 0);
    if (cli == nullptr) return nullptr;
    app_unwatch(cli->fd, cli, cli_callback);
    close(cli->fd);
    cli->fd = loopback_socket(SOCK_DGRAM);
    app_watch(cli->fd, POLLIN, cli, cli_callback);
    channel_addr_ = loopback(port_of(cli->fd));
    return cli;
  }

  // A TCP channel connected to the test's listener; peer_ is the accepted end.
  Cli *tcp_channel(int index) {
    listener_ = keep(loopback_socket(SOCK_STREAM));
    listen(listener_, 4);
    Cli *cli = create(index, "127.0.0.1:" + std::to_string(server_port(port_of(listener_))), 1);
    if (cli == nullptr) return nullptr;
    for (int i = 0; i < 50 && cli->fd < 0; ++i) app_poll_once(100);
    struct pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) peer_ = keep(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    return cli;
  }

  // The port text that makes fixed_server arrive at port (RC4 adds 200).
  int server_port(int port) const { return rc4_key != nullptr ? port - 200 : port; }

  void use_rc4(const char *key) {
    free(rc4_key);
    rc4_key = strdup(key);
  }

  // Server to channel; then the loop runs until nothing more is ready.
  void udp_send(const Bytes &b) {
    sendto(server_, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&channel_addr_),
           sizeof channel_addr_);
    pump();
  }
  void tcp_send(const Bytes &b) {
    ASSERT_EQ(send(peer_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    pump();
  }
  void pump() {
    if (app_poll_once(100) > 0) {
      while (app_poll_once(0) > 0) {
      }
    }
  }

  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }

  // Records stay reachable for the life of the test binary, as channels live
  // as long as the daemon.
  // (Never destroyed, so that they stay reachable at exit too.)
  static std::vector<Cli *> &kept_clis() {
    static auto *v = new std::vector<Cli *>;
    return *v;
  }
  static std::vector<Uart *> &kept_uarts() {
    static auto *v = new std::vector<Uart *>;
    return *v;
  }

  tavtest::TempRoot root_;
  LogCapture log_;
  TestGpioController *gpio_ = nullptr;
  std::vector<Cli *> made_;
  std::vector<int> fds_;
  int server_ = -1;    // UDP server socket
  int listener_ = -1;  // TCP listener
  int peer_ = -1;      // accepted TCP end
  struct sockaddr_in channel_addr_ = {};
};

}  // namespace linktest
