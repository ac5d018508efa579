// The control FIFO: whatever other programs write into it, read and cut
// into lines by the daemon (DEBUG, SON, SOFF with any argument), with three
// channels in the table for SON and SOFF to find, and time for the power
// sequences those start.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/root_testutil.h"
#include "link/cli_testutil.h"
#include "panel/callback.h"
#include "fuzz/fuzz_support.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::daemon_env();
  fuzz::daemon_reset();
  static tavtest::UdpSink *server = new tavtest::UdpSink;  // lives as long as the process
  cli_table_init();
  Cli *clis[] = {tavtest::test_cli_new(1, {.server = &server->addr()}),
                 tavtest::test_cli_new(2, {.server = &server->addr()}),
                 tavtest::test_cli_new(CLI_MAX, {.server = &server->addr()})};
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) abort();
  // A pipe holds 64 KiB: more than any input the fuzzer makes by default.
  size_t n = size < 65536 ? size : 65536;
  if (n > 0 && write(p[1], data, n) != static_cast<ssize_t>(n)) abort();
  // Read as the daemon reads it: up to 1024 bytes a time, lines cut anew in each.
  for (;;) {
    int pending = 0;
    if (ioctl(p[0], FIONREAD, &pending) != 0 || pending == 0) break;
    ipin_info_callback(nullptr, EV_READ, p[0]);
  }
  fake_time_passes(3000, 10);
  server->take();
  close(p[0]);
  close(p[1]);
  for (Cli *c : clis) tavtest::test_cli_free(c);
  trace_level = 0;
  fuzz::daemon_reset();
  return 0;
}
