// GPIO lines of the slots and keys, and the pin map of the slots.
//
// Two transports behind the same four operations: the board's character
// device, driven with ioctl(2), and (hosted) a GPIO controller on a
// Unix-domain SOCK_SEQPACKET socket at the same path. Callers cannot tell
// them apart: a failing request logs one SYSERROR line and gives -1 either
// way.

#include "gpio/gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio/gpio_packet.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/syscfg.h"

namespace {

int gpio_fd = -1;
bool gpio_is_socket = false;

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

constexpr int GPIO_PACKET = static_cast<int>(GPIO_PACKET_SIZE);
constexpr int GPIO_REPLY_TIMEOUT_MS = 1000;
constexpr int32_t GPIO_MAX_ERRNO = 4095;
// Posted writes outstanding at most: their answers wait in the socket's
// receive queue meanwhile, far below its limit (a few hundred packets).
constexpr int GPIO_POSTED_MAX = 64;
// Late answers passed over while waiting for one's own: those of the posted
// writes that timed out with the one that gave up, and a few more.
constexpr int GPIO_LATE_ANSWERS_MAX = GPIO_POSTED_MAX + 4;

// The pin map: the lines of each position 1..32, read from the store the
// first time a channel at that position asks. Every bank shares the
// position's keys, and no key is read again after start-up.
struct PinLines {
  bool read;
  uint32_t pwd, rst, led;  // line numbers; the bank is added per channel
  bool has_pwd, has_rst, has_led;
};
PinLines pin_map[33];

void pin_map_forget() { memset(pin_map, 0, sizeof pin_map); }

// The three keys of a position, asked for together.
void pin_take(void *context, int i, const char *v) {
  PinLines &p = *static_cast<PinLines *>(context);
  bool *has[] = {&p.has_pwd, &p.has_rst, &p.has_led};
  uint32_t *line[] = {&p.pwd, &p.rst, &p.led};
  // An empty key marks the line absent.
  *has[i] = v && *v;
  if (*has[i]) *line[i] = static_cast<uint32_t>(strtoul(v, nullptr, 0));
}

void pin_lines_read(PinLines *p, int k) {
  char keys[3][8];
  snprintf(keys[0], sizeof keys[0], "PWD%d", k);
  snprintf(keys[1], sizeof keys[1], "RST%d", k);
  snprintf(keys[2], sizeof keys[2], "LED%d", k);
  const char *const names[] = {keys[0], keys[1], keys[2]};
  syscfg_get_each(names, 3, pin_take, p);
  p->read = true;
}

// Connections made to the controller so far.
unsigned gpio_connections = 0;

// Set when a request gave up waiting: its answer may still come. No posted
// write is outstanding then.
bool answer_may_be_late = false;

// Writes sent by post_gpio whose answers are still to be read, oldest
// first. The controller answers in order, so the next answer is the
// oldest's.
struct Posted {
  uint32_t id;
  uint8_t value;
};
Posted posted[GPIO_POSTED_MAX];
int posted_first = 0;
int posted_count = 0;

void posted_push(uint32_t id, uint8_t value) {
  posted[(posted_first + posted_count) % GPIO_POSTED_MAX] = {id, value};
  posted_count++;
}

Posted posted_pop() {
  Posted p = posted[posted_first];
  posted_first = (posted_first + 1) % GPIO_POSTED_MAX;
  posted_count--;
  return p;
}

// Answers left by requests that gave up waiting are thrown away before the
// next request goes out.
void drop_late_answers() {
  if (!answer_may_be_late) return;
  uint8_t stale[GPIO_PACKET];
  while (recv(gpio_fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
  answer_may_be_late = false;
}

// 0 once the request is sent, or -1 with errno set.
int send_request(unsigned request, uint32_t id, uint8_t value) {
  uint8_t out[GPIO_PACKET];
  gpio_packet_encode({request, id, value}, out);
  ssize_t n = send(gpio_fd, out, sizeof out, MSG_NOSIGNAL);
  if (n < 0) return -1;
  if (n != GPIO_PACKET) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Result of waiting for an answer: ANSWER_CLOSED when the controller closed
// the connection (errno EIO, as for a malformed answer).
constexpr int ANSWER_CLOSED = -2;

// The answer to the request for req->id, waited for from waited_from (real
// time, as the socket's timeout is): 0 with the level read in req->value,
// or -1 / ANSWER_CLOSED with errno set.
int receive_answer(GpioRequest *req, int64_t waited_from) {
  // One receive, bounded by the socket's timeout. An answer that names
  // another line is a late one to an earlier request, come while this one
  // waits: it is passed over, a few at most, and the rest of the wait is
  // waited with poll.
  uint8_t in[GPIO_PACKET + 1];
  GpioPacket answer;
  for (int passed_over = 0;;) {
    if (passed_over > 0) {
      int64_t left = waited_from + GPIO_REPLY_TIMEOUT_MS - clock_monotonic_ms();
      struct pollfd p = {gpio_fd, POLLIN, 0};
      int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) {
        errno = ETIMEDOUT;
        answer_may_be_late = true;
        return -1;
      }
    }
    ssize_t n;
    do {
      n = recv(gpio_fd, in, sizeof in, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        errno = ETIMEDOUT;
        answer_may_be_late = true;
      }
      return -1;
    }
    if (n != GPIO_PACKET) {  // closed connection (0) or a malformed answer
      errno = EIO;
      return n == 0 ? ANSWER_CLOSED : -1;
    }
    answer = gpio_packet_decode(in);
    if (answer.id == req->id) break;
    if (++passed_over > GPIO_LATE_ANSWERS_MAX) {
      errno = EIO;
      return -1;
    }
  }
  int32_t result = static_cast<int32_t>(answer.word);
  // Only a result that names an error number is taken as one; any other
  // negative word is a malformed answer.
  if (result < 0 && result >= -GPIO_MAX_ERRNO) {
    errno = -result;
    return -1;
  }
  if (result != 0) {
    errno = EIO;
    return -1;
  }
  req->value = answer.value;
  return 0;
}

// One request over the controller socket, every posted write's answer read
// first: one send and one receive. 0 with the answer's record in req, or -1
// with errno set.
int socket_request(unsigned request, GpioRequest *req) {
  // The controller answers every request in order, so only a request that
  // timed out can leave an answer behind; it must not be taken for this one's.
  drop_late_answers();
  // Real time, for the rare wait after a late answer (the socket's timeout
  // is real time too).
  int64_t sent_at = clock_monotonic_ms();
  if (send_request(request, req->id, req->value) < 0) return -1;
  return receive_answer(req, sent_at) < 0 ? -1 : 0;
}

// Opens the device or connects to the controller: the descriptor, or -1
// with errno set and nothing logged.
int gpio_open() {
  const char *path = platform_path(PlatformPath::Gpio);
  struct stat st;
  if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    // The wait for an answer is the socket's own receive timeout: real time,
    // whatever clock the timers read. A controller that stopped reading
    // fills its queue with posted writes: a send that cannot go out within
    // the same limit fails rather than holding the loop for good.
    struct timeval limit = {GPIO_REPLY_TIMEOUT_MS / 1000, (GPIO_REPLY_TIMEOUT_MS % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    gpio_fd = fd;
    gpio_is_socket = true;
    gpio_connections++;
    answer_may_be_late = false;
    return gpio_fd;
  }
  gpio_fd = open(path, O_RDWR | O_CLOEXEC);
  return gpio_fd;
}

// A device or controller that is not open is tried again, once a second.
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

bool connection_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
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

// A write that failed, whether it waited for its answer or was posted: the
// same line either way.
void write_failed(int err) {
  errno = err;
  if (fault_worth_logging(err)) log_syserr(0, "write_gpio", __FILE_NAME__, __LINE__);
}

// A read that failed: read_gpio's line, whether it was asked for alone or
// with others.
void read_failed(int err) {
  errno = err;
  if (fault_worth_logging(err)) log_syserr(0, "read_gpio", __FILE_NAME__, __LINE__);
}

// Sends a write without waiting for its answer: 0, or -1 with errno set.
// The device's ioctl is done at once.
int post_write(uint32_t id, uint8_t value) {
  if (!gpio_is_socket) {
    GpioRequest req = {id, value, {}};
    if (ioctl(gpio_fd, GPIO_WRITE, &req) < 0) return -1;
    gpio_fault_errno = 0;
    return 0;
  }
  drop_late_answers();
  if (send_request(GPIO_WRITE, id, value) < 0) return -1;
  posted_push(id, value);
  return 0;
}

// The controller closed the connection with posted writes unanswered: they
// go again, in order, on a new connection, tried at once, as a request that
// meets a closed connection does. Setting a line to its level twice changes
// nothing.
void resend_posted() {
  Posted unanswered[GPIO_POSTED_MAX];
  int n = 0;
  while (posted_count > 0) unanswered[n++] = posted_pop();
  gpio_close();
  bool ready = gpio_ready();
  for (int i = 0; i < n; i++) {
    if (!ready || post_write(unanswered[i].id, unanswered[i].value) < 0) write_failed(errno);
  }
}

// Reads the answers of posted writes until at most keep are outstanding, a
// failure logged as write_gpio logs its own. A controller that stops
// answering is waited for once: the writes behind the one that gave up fail
// with it. One that closes the connection again after the writes went anew
// fails them.
void collect_posted(int keep) {
  bool resent = false;
  while (posted_count > keep) {
    GpioRequest req = {posted[posted_first].id, posted[posted_first].value, {}};
    int r = receive_answer(&req, clock_monotonic_ms());
    bool closed = r == ANSWER_CLOSED || (r < 0 && connection_gone(errno));
    if (closed && !resent) {
      resend_posted();
      resent = true;
      continue;
    }
    posted_pop();
    if (r == 0) {
      gpio_fault_errno = 0;
      continue;
    }
    int err = errno;
    write_failed(err);
    if (err == ETIMEDOUT || closed) {
      while (posted_count > 0) {
        posted_pop();
        write_failed(err);
      }
      if (closed) gpio_close();
    }
  }
}

int gpio_request(unsigned request, GpioRequest *req) {
  // Every posted write is answered first: the answer read next is this one's.
  collect_posted(0);
  if (!gpio_ready()) return -1;
  if (!gpio_is_socket) return ioctl(gpio_fd, request, req);
  GpioRequest asked = *req;
  if (socket_request(request, req) == 0) return 0;
  if (!connection_gone(errno)) return -1;
  // The controller closed the connection (it stopped, or restarted): a new
  // one is tried at once and the request sent again on it.
  gpio_close();
  if (!gpio_ready()) return -1;
  *req = asked;
  return socket_request(request, req);
}

}  // namespace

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
  if (gpio_fd >= 0) close(gpio_fd);
  gpio_fd = -1;
  gpio_is_socket = false;
  gpio_tried_ms = INT64_MIN;
  gpio_fault_errno = 0;
  posted_first = posted_count = 0;
  answer_may_be_late = false;
  pin_map_forget();
}

int read_gpio(uint32_t id) {
  GpioRequest req = {};
  req.id = id;
  req.value = 0xFF;
  if (gpio_request(GPIO_READ, &req) < 0) {
    read_failed(errno);
    return -1;
  }
  gpio_fault_errno = 0;
  return req.value;
}

void read_gpio_each(const uint32_t *ids, int n, int *levels) {
  int done = 0;
  collect_posted(0);
  if (n > 1 && gpio_ready() && gpio_is_socket) {
    drop_late_answers();
    int sent = 0;
    while (sent < n && send_request(GPIO_READ, ids[sent], 0xFF) == 0) sent++;
    int64_t sent_at = clock_monotonic_ms();
    while (done < sent) {
      GpioRequest req = {ids[done], 0xFF, {}};
      int r = receive_answer(&req, sent_at);
      if (r == 0) {
        gpio_fault_errno = 0;
        levels[done++] = req.value;
        continue;
      }
      // The answers of the requests behind it may still come: they are
      // dropped before the next request, and those lines asked for alone.
      if (done + 1 < sent) answer_may_be_late = true;
      // A closed connection is met by read_gpio, which connects again and
      // asks anew; any other failure is this line's, as read_gpio's would be.
      if (r == ANSWER_CLOSED || connection_gone(errno)) break;
      read_failed(errno);
      levels[done++] = -1;
      break;
    }
  }
  for (int i = done; i < n; i++) levels[i] = read_gpio(ids[i]);
}

int write_gpio(uint32_t id, int level) {
  GpioRequest req = {};
  req.id = id;
  req.value = static_cast<uint8_t>(level);
  if (gpio_request(GPIO_WRITE, &req) < 0) {
    write_failed(errno);
    return -1;
  }
  gpio_fault_errno = 0;
  return 0;
}

int post_gpio(uint32_t id, int level) {
  if (posted_count == GPIO_POSTED_MAX) collect_posted(GPIO_POSTED_MAX - 1);
  uint8_t value = static_cast<uint8_t>(level);
  if (gpio_ready() && post_write(id, value) == 0) return 0;
  if (gpio_is_socket && connection_gone(errno)) {
    // The controller closed the connection: the answers it gave before are
    // read (writes it left unanswered go again on a new connection), and
    // this write goes on a new connection too.
    unsigned closed = gpio_connections;
    collect_posted(0);
    if (gpio_connections == closed) gpio_close();
    if (gpio_ready() && post_write(id, value) == 0) return 0;
  }
  write_failed(errno);
  return -1;
}

void gpio_flush() { collect_posted(0); }

SlotPins gpio_slot_pins(int index) {
  uint32_t bank = GPIO_BANK1;
  if (index > 32 && index <= 64) {
    bank = GPIO_BANK2;
  } else if (index > 64 && index <= 96) {
    bank = GPIO_BANK3;
  } else if (index > 96 && index <= 128) {
    bank = GPIO_BANK4;
  }
  int k = index % 32;
  if (k == 0) k = 32;

  PinLines &p = pin_map[k];
  if (!p.read) pin_lines_read(&p, k);
  return {bank + p.pwd, bank + p.rst, bank + p.led, p.has_pwd, p.has_rst, p.has_led};
}
