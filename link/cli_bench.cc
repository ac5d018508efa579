// CPU cost of one uplink batch: the net_write timer fires, the batch is
// signed (and enciphered), sent, and repeated 20 ms later from the resend
// queue. The server is a loopback socket that nobody reads; the kernel drops
// what overflows it, so sendto never fails.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "link/cli.h"
#include "link/cli_testutil.h"
#include "link/protocol.h"
#include "runtime/clock_testutil.h"
#include "runtime/timer.h"
#include "runtime/utils.h"

namespace {

void BM_UplinkBatch(benchmark::State &state) {
  const bool rc4 = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  fake_clock_install();
  timer_queue_reset();
  static char key[] = "bench-rc4-key";
  rc4_key = rc4 ? key : nullptr;
  trace_level = 0;

  struct sockaddr_in addr = {};
  int server = tavtest::loopback_socket(SOCK_DGRAM, &addr);
  Cli *cli = tavtest::test_cli_new(1, {.configured_id = 1, .server = &addr, .in_table = false});

  uint8_t batch[NET_BATCH_MAX];
  for (int i = 0; i < NET_BATCH_MAX; i++) batch[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    memcpy(cli->net_buf, batch, static_cast<size_t>(n));
    cli->net_len = n;
    timer_start(cli->net_write_timer, -1);
    fake_clock_advance_ms(100);
    timer_run_due();  // the batch goes up
    fake_clock_advance_ms(20);
    timer_run_due();  // and its repeat
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * n);

  tavtest::test_cli_free(cli);
  close(server);
  rc4_key = nullptr;
  timer_queue_reset();
  fake_clock_uninstall();
}

BENCHMARK(BM_UplinkBatch)
    ->ArgNames({"rc4", "bytes"})
    ->Args({0, 480})
    ->Args({1, 480})
    ->Args({0, 20})
    ->Args({1, 20});

}  // namespace
