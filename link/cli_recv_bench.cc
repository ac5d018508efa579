// CPU cost of one downlink MSG_SIM_DATA from the channel's socket to the
// card ring: receive, decipher (RC4 mode), magic and type checks, the
// duplicate check with its 2000 ms record, the ring and the writer's timer.
// Each iteration also lets the record's window run out, so the duplicate
// list stays as short as in service. The server's sendto is measured alone
// as BM_ServerSendtoOnly, to be taken off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "link/cli.h"
#include "link/cli_testutil.h"
#include "link/protocol.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace {

struct Setup {
  Cli *cli = nullptr;
  int server = -1;
  struct sockaddr_in to = {};
  char root[32] = "/tmp/tavbench.XXXXXX";

  explicit Setup(const char *key) {
    if (mkdtemp(root) != nullptr) setenv("TAV_SIM_ROOT", root, 1);
    log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fake_clock_install();
    app_reset();
    timer_queue_reset();
    cli_table_init();
    rc4_key = key != nullptr ? strdup(key) : nullptr;
    struct sockaddr_in server_addr = {};
    server = tavtest::loopback_socket(SOCK_DGRAM, &server_addr);
    Uart *uart = tavtest::test_uart_new(
        9, [](void *) {}, nullptr);
    int port = ntohs(server_addr.sin_port) - (key != nullptr ? 200 : 0);
    char text[32];
    snprintf(text, sizeof text, "127.0.0.1:%d", port);
    cli = cli_create(uart, 9, text, 0, "123", 0);
    // Off the fixed port, so that nothing else on the machine interferes.
    app_unwatch(cli->fd, cli, cli_callback);
    close(cli->fd);
    cli->fd = tavtest::loopback_socket(SOCK_DGRAM, &to);
    fake_time_passes(3000, 50);  // the creation's reset sequence
  }
  ~Setup() {
    close(cli->fd);
    close(server);
    app_reset();
    timer_queue_reset();
    free(rc4_key);
    rc4_key = nullptr;
    fake_clock_uninstall();
    close(log_fd);
    log_fd = 2;
    rmdir(root);
  }
};

std::vector<uint8_t> sim_data(uint32_t seq, const char *key) {
  std::vector<uint8_t> m(32 + 22);
  frame_sign(m.data(), 9, MSG_SIM_DATA, seq, "srv");
  for (size_t i = 32; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  if (key != nullptr) rc4_crypt(m.data(), m.size(), key);
  return m;
}

void recv_to_ring(benchmark::State &state, const char *key) {
  Setup s(key);
  // Messages made ahead, as the server's side is not what is measured.
  std::vector<std::vector<uint8_t>> msgs;
  for (uint32_t i = 0; i < 64; ++i) msgs.push_back(sim_data(i, key));
  size_t k = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> &m = msgs[k++ & 63];
    sendto(s.server, m.data(), m.size(), 0, reinterpret_cast<struct sockaddr *>(&s.to),
           sizeof s.to);
    cli_callback(s.cli, EV_READ, s.cli->fd);
    ring_clear(&s.cli->sim_ring);
    fake_clock_advance_ms(2001);
    timer_run_due();
  }
  if (s.cli->msg_list->count > 1) state.SkipWithError("the duplicate list grew");
  state.SetItemsProcessed(state.iterations());
}

void BM_UdpSimDataToRing(benchmark::State &state) { recv_to_ring(state, nullptr); }
void BM_Rc4UdpSimDataToRing(benchmark::State &state) { recv_to_ring(state, "s3cret-key"); }

void BM_ServerSendtoOnly(benchmark::State &state) {
  int server = tavtest::loopback_socket(SOCK_DGRAM);
  struct sockaddr_in to = {};
  int sink = tavtest::loopback_socket(SOCK_DGRAM, &to);
  std::vector<uint8_t> m = sim_data(1, nullptr);
  uint8_t buf[512];
  for (auto _ : state) {
    sendto(server, m.data(), m.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    benchmark::DoNotOptimize(recv(sink, buf, sizeof buf, MSG_DONTWAIT));
  }
  close(server);
  close(sink);
}

// The same message handed to the dispatch directly: no system calls.
void BM_DispatchSimDataToRing(benchmark::State &state) {
  Setup s(nullptr);
  std::vector<uint8_t> m = sim_data(1, nullptr);
  uint32_t seq = 0;
  for (auto _ : state) {
    put_le32(m.data() + 12, ++seq);
    cli_dispatch(s.cli, m.data(), static_cast<int>(m.size()));
    ring_clear(&s.cli->sim_ring);
    fake_clock_advance_ms(2001);
    timer_run_due();
  }
  state.SetItemsProcessed(state.iterations());
}

// The dispatch at a steady rate of distinct sequence numbers (the range's
// argument, messages a second): the duplicate check then holds 2 s of them.
void BM_DispatchAtRate(benchmark::State &state) {
  Setup s(nullptr);
  std::vector<uint8_t> m = sim_data(1, nullptr);
  const int64_t gap_us = 1000000 / state.range(0);
  uint32_t seq = 0;
  auto one = [&] {
    put_le32(m.data() + 12, ++seq);
    cli_dispatch(s.cli, m.data(), static_cast<int>(m.size()));
    ring_clear(&s.cli->sim_ring);
    fake_clock_advance_us(gap_us);
    timer_run_due();
  };
  for (int64_t t = 0; t < 2100000; t += gap_us) one();  // the window filled
  for (auto _ : state) one();
  state.SetItemsProcessed(state.iterations());
  state.counters["remembered"] = static_cast<double>(s.cli->msg_list->count);
}

}  // namespace

BENCHMARK(BM_UdpSimDataToRing);
BENCHMARK(BM_Rc4UdpSimDataToRing);
BENCHMARK(BM_ServerSendtoOnly);
BENCHMARK(BM_DispatchSimDataToRing);
// Last: it leaves the pools and the timer queue grown.
BENCHMARK(BM_DispatchAtRate)->Arg(2000)->Arg(10000);
