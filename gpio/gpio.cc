// GPIO lines of the slots and keys: the four operations over whichever
// transport the GPIO path offers (gpio_transport.h). Callers cannot tell the
// transports apart: a failing request logs one SYSERROR line and gives -1
// either way.

#include "gpio/gpio.h"

#include <errno.h>
#include <sys/stat.h>

#include "gpio/gpio_pins.h"
#include "gpio/gpio_transport.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace {

int gpio_fd = -1;
const GpioTransport *transport = nullptr;

// A controller that went away is connected to again, at most once a second
// (the keypad alone asks nine times every 20 ms); the requests in between
// fail with the last attempt's error.
constexpr int64_t GPIO_RETRY_MS = 1000;
int64_t gpio_tried_ms = INT64_MIN;
int gpio_open_errno = 0;
// A failure like the last one is logged once a minute, not at every
// request: a controller that is gone would otherwise flood the log.
constexpr int64_t GPIO_FAULT_LOG_MS = 60000;
int gpio_fault_errno = 0;
int64_t gpio_fault_logged_ms = 0;

// Opens the device or connects to the controller, whichever the path is:
// the descriptor, or -1 with errno set and nothing logged.
int gpio_open() {
  const char *path = platform_path(PlatformPath::Gpio);
  struct stat st;
  transport = stat(path, &st) == 0 && S_ISSOCK(st.st_mode) ? &GPIO_SOCKET : &GPIO_DEVICE;
  gpio_fd = transport->open(path);
  return gpio_fd;
}

// Whether a failed request is worth a line: not when it failed as the last
// one did less than a minute ago.
bool fault_worth_logging(int err) {
  int64_t now = clock_now_ms();
  if (err == gpio_fault_errno && now - gpio_fault_logged_ms < GPIO_FAULT_LOG_MS &&
      now >= gpio_fault_logged_ms)
    return false;
  gpio_fault_errno = err;
  gpio_fault_logged_ms = now;
  return true;
}

int gpio_request(unsigned request, GpioRequest *req) {
  // Every posted write is answered first: the answer read next is this one's.
  if (transport) transport->collect(0);
  if (!gpio_ready()) return -1;
  return transport->request(request, req);
}

}  // namespace

bool gpio_ready() {
  if (gpio_fd >= 0) return true;
  int64_t now = clock_now_ms();
  if (gpio_tried_ms != INT64_MIN && now - gpio_tried_ms < GPIO_RETRY_MS && now >= gpio_tried_ms) {
    errno = gpio_open_errno;
    return false;
  }
  gpio_tried_ms = now;
  if (gpio_open() >= 0) return true;
  gpio_open_errno = errno;
  return false;
}

void gpio_lost() {
  if (transport) transport->close();
  gpio_fd = -1;
  gpio_tried_ms = INT64_MIN;
  gpio_fault_errno = 0;
}

bool gpio_reopen() {
  gpio_lost();
  return gpio_ready();
}

// A write that failed, whether it waited for its answer or was posted: the
// same line either way.
void gpio_write_failed(int err) {
  errno = err;
  if (fault_worth_logging(err)) log_syserr(0, "write_gpio", __FILE_NAME__, __LINE__);
}

// A read that failed: read_gpio's line, whether it was asked for alone or
// with others.
void gpio_read_failed(int err) {
  errno = err;
  if (fault_worth_logging(err)) log_syserr(0, "read_gpio", __FILE_NAME__, __LINE__);
}

void gpio_answered() { gpio_fault_errno = 0; }

int gpio_init() {
  gpio_close();  // also forgets the pin map
  gpio_tried_ms = clock_now_ms();
  if (gpio_open() < 0) {
    gpio_open_errno = errno;
    LOG_SYSERR();
    return -1;
  }
  return gpio_fd;
}

void gpio_close() {
  gpio_lost();
  transport = nullptr;
  gpio_pins_forget();
}

int read_gpio(uint32_t id) {
  GpioRequest req = {id, 0xFF, {}};
  if (gpio_request(GPIO_READ, &req) < 0) {
    gpio_read_failed(errno);
    return -1;
  }
  gpio_answered();
  return req.value;
}

void read_gpio_each(const uint32_t *ids, int n, int *levels) {
  int done = 0;
  if (transport) transport->collect(0);
  if (n > 1 && gpio_ready()) done = transport->read_each(ids, n, levels);
  for (int i = done; i < n; i++) levels[i] = read_gpio(ids[i]);
}

int write_gpio(uint32_t id, int level) {
  GpioRequest req = {id, static_cast<uint8_t>(level), {}};
  if (gpio_request(GPIO_WRITE, &req) < 0) {
    gpio_write_failed(errno);
    return -1;
  }
  gpio_answered();
  return 0;
}

int post_gpio(uint32_t id, int level) {
  if (transport) transport->collect(GPIO_POSTED_MAX - 1);
  if (gpio_ready() && transport->post(id, static_cast<uint8_t>(level)) == 0) {
    if (transport->posted_done) gpio_answered();
    return 0;
  }
  gpio_write_failed(errno);
  return -1;
}

void gpio_flush() {
  if (transport) transport->collect(0);
}
