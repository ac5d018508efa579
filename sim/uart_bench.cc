// CPU cost of carrying one READ BINARY answer from the card to the server:
// the read from the device (a pseudo-terminal here) through uart_input into
// the uplink batch, then the batch's MSG_SIM_DATA sent by cli_net_write over
// UDP on loopback. The card's write and the server's receive are outside the
// timed part.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "link/cli.h"
#include "link/cli_testutil.h"
#include "runtime/pty_testutil.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/utils.h"
#include "sim/uart.h"

namespace {

void noop(void *) {}

// One slot on a pseudo-terminal, with a UDP channel to a peer on loopback.
struct Slot {
  std::string root;
  int master = -1;
  int slave = -1;
  int peer = -1;
  Uart *uart = nullptr;
  Cli *cli = nullptr;

  bool open() {
    char templ[] = "/tmp/uart_bench.XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    root = templ;
    setenv("TAV_SIM_ROOT", root.c_str(), 1);
    mkdir((root + "/dev").c_str(), 0700);
    master = pty_card(root + "/dev/tav1", &slave);
    if (master < 0) return false;
    uart = uart_create(1);
    if (uart == nullptr) return false;

    struct sockaddr_in addr = {};
    peer = tavtest::loopback_socket(SOCK_DGRAM | SOCK_NONBLOCK, &addr);
    if (peer < 0) return false;
    cli = tavtest::test_cli_new(1, {.uart = uart,
                                    .configured_id = 1,
                                    .key = TAV_DEFAULT_KEY,
                                    .server = &addr,
                                    .test_pins = false,
                                    .in_table = false});
    return cli->fd >= 0;
  }

  void close_all() {
    if (uart != nullptr) {
      app_unwatch(uart->fd, uart, uart_callback);
      close(uart->fd);
    }
    tavtest::test_cli_free(cli);
    for (int fd : {master, slave, peer})
      if (fd >= 0) close(fd);
    unlink((root + "/dev/tav1").c_str());
    rmdir((root + "/dev").c_str());
    rmdir(root.c_str());
  }

  int drain_peer() {
    uint8_t buf[1024];
    int count = 0;
    while (recv(peer, buf, sizeof buf, 0) > 0) count++;
    return count;
  }
};

// The card's answer: two NULL bytes while it fetches the file, the procedure
// byte B0, 256 bytes of the file, 90 00.
void read_binary_answer(uint8_t (&answer)[261]) {
  answer[0] = 0x60;
  answer[1] = 0x60;
  answer[2] = 0xB0;
  for (int i = 0; i < 256; i++) answer[3 + i] = static_cast<uint8_t>(i * 7);
  answer[259] = 0x90;
  answer[260] = 0x00;
}

void BM_ReadBinaryAnswerToUplink(benchmark::State &state) {
  fake_clock_install();
  timer_queue_reset();
  app_reset();
  rc4_key = state.range(0) != 0 ? const_cast<char *>("bench-rc4-key") : nullptr;
  int saved_log = log_fd;
  log_fd = open("/dev/null", O_WRONLY);

  Slot slot;
  if (!slot.open()) {
    state.SkipWithError("no pseudo-terminal or loopback socket");
    slot.close_all();
    return;
  }
  uint8_t answer[261];
  read_binary_answer(answer);

  int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (write(slot.master, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
      state.SkipWithError("write to the terminal failed");
      break;
    }
    struct pollfd p = {slot.uart->fd, POLLIN, 0};
    poll(&p, 1, 1000);
    state.ResumeTiming();

    while (slot.cli->net_len < static_cast<int>(sizeof answer) && app_poll_once(0) > 0) {
    }
    cli_net_write(slot.cli);

    state.PauseTiming();
    // The repeat 20 ms later, and the server's receive, are not counted.
    fake_clock_advance_ms(20);
    timer_run_due();
    sent += slot.drain_peer();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof answer));
  state.counters["datagrams_per_answer"] =
      benchmark::Counter(static_cast<double>(sent) / static_cast<double>(state.iterations()));
  state.SetLabel(state.range(0) != 0 ? "261-byte answer, RC4" : "261-byte answer");

  slot.close_all();
  close(log_fd);
  log_fd = saved_log;
  rc4_key = nullptr;
  timer_queue_reset();
  app_reset();
  fake_clock_uninstall();
}

BENCHMARK(BM_ReadBinaryAnswerToUplink)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The relay's own share: uart_input of the same answer into the batch (one
// re-arm of the 100 ms timer per byte), without the read and the send.
void BM_ReadBinaryAnswerIntoBatch(benchmark::State &state) {
  fake_clock_install();
  timer_queue_reset();
  Uart uart = {};
  Cli *cli = tavtest::test_cli_new(1, {.uart = &uart, .configured_id = 1, .in_table = false});
  uart.pps_timer = timer_new(500, &uart, noop, "pps_no_response");
  uart.last_ins = 0xB0;
  uint8_t answer[261];
  read_binary_answer(answer);
  for (auto _ : state) {
    uart_input(&uart, answer, sizeof answer);
    benchmark::DoNotOptimize(cli->net_buf[0]);
    cli->net_len = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof answer));
  state.SetLabel("261-byte answer, no syscalls");
  tavtest::test_cli_free(cli);
  timer_free(uart.pps_timer);
  timer_queue_reset();
  fake_clock_uninstall();
}

BENCHMARK(BM_ReadBinaryAnswerIntoBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
