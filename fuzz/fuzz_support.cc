#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "runtime/root_testutil.h"
#include "gpio/gpio.h"
#include "gpio/gpio_testutil.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/clock_testutil.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "runtime/timer.h"

namespace fuzz {

namespace {
TestGpioController *controller = nullptr;
}  // namespace

void daemon_env() {
  static bool made = false;
  if (made) return;
  made = true;
  // Destroyed at exit in the reverse order: the controller before its root.
  static tavtest::TempRoot root;
  root.mkdirs("dev");
  for (int i = 1; i <= CLI_MAX; ++i) {
    std::string node = root.at("dev/tav" + std::to_string(i));
    (void)!symlink("/dev/null", node.c_str());
  }
  static TestGpioController gpio;
  controller = &gpio;
  gpio_init();
  fake_clock_install();
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  log_fd = null_fd;
  dup2(null_fd, 1);
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // No store runs: its client gives up at once and falls back to the
  // environment.
  syscfg_reply_timeout_ms = 1;
}

void daemon_reset() {
  timer_queue_reset();
  app_reset();
  // The controller records every write it is sent: a long run would keep
  // them all.
  if (controller != nullptr) controller->clear_writes();
}

}  // namespace fuzz
