// The hosted GPIO transport: a GPIO controller on a Unix-domain
// SOCK_SEQPACKET socket at the device's path, one 12-byte request and one
// 12-byte answer each (gpio/gpio_packet.h). Posted writes go out without
// waiting; their answers are read before the next request's, in order. A
// controller that closed the connection (it restarted) is connected to again
// at once and gets the unanswered requests anew.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "gpio/gpio_packet.h"
#include "gpio/gpio_transport.h"
#include "runtime/clock.h"

namespace {

int sock_fd = -1;

constexpr int GPIO_PACKET = static_cast<int>(GPIO_PACKET_SIZE);
constexpr int GPIO_REPLY_TIMEOUT_MS = 1000;
constexpr int32_t GPIO_MAX_ERRNO = 4095;
// Late answers passed over while waiting for one's own: those of the posted
// writes that timed out with the one that gave up, and a few more.
constexpr int GPIO_LATE_ANSWERS_MAX = GPIO_POSTED_MAX + 4;

// Connections made to the controller so far.
unsigned connections = 0;

// Set when a request gave up waiting: its answer may still come. No posted
// write is outstanding then.
bool answer_may_be_late = false;

// Writes sent by post whose answers are still to be read, oldest first. The
// controller answers in order, so the next answer is the oldest's.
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

bool connection_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
}

// Answers left by requests that gave up waiting are thrown away before the
// next request goes out.
void drop_late_answers() {
  if (!answer_may_be_late) return;
  uint8_t stale[GPIO_PACKET];
  while (recv(sock_fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
  answer_may_be_late = false;
}

// 0 once the request is sent, or -1 with errno set.
int send_request(unsigned request, uint32_t id, uint8_t value) {
  uint8_t out[GPIO_PACKET];
  gpio_packet_encode({request, id, value}, out);
  ssize_t n = send(sock_fd, out, sizeof out, MSG_NOSIGNAL);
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

// The answer's result word: 0, or -1 with errno set. Only a result that
// names an error number is taken as one; any other negative word is a
// malformed answer.
int answer_result(uint32_t word) {
  int32_t result = static_cast<int32_t>(word);
  if (result == 0) return 0;
  errno = result < 0 && result >= -GPIO_MAX_ERRNO ? -result : EIO;
  return -1;
}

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
      struct pollfd p = {sock_fd, POLLIN, 0};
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
      n = recv(sock_fd, in, sizeof in, 0);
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
  if (answer_result(answer.word) < 0) return -1;
  req->value = answer.value;
  return 0;
}

// One request and its answer: 0 with the answer's record in req, or -1
// with errno set.
int exchange(unsigned request, GpioRequest *req) {
  // The controller answers every request in order, so only a request that
  // timed out can leave an answer behind; it must not be taken for this one's.
  drop_late_answers();
  // Real time, for the rare wait after a late answer (the socket's timeout
  // is real time too).
  int64_t sent_at = clock_monotonic_ms();
  if (send_request(request, req->id, req->value) < 0) return -1;
  return receive_answer(req, sent_at) < 0 ? -1 : 0;
}

// Sends a write without waiting for its answer: 0, or -1 with errno set.
int send_posted(uint32_t id, uint8_t value) {
  if (sock_fd < 0) {
    errno = ENOTCONN;
    return -1;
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
  bool ready = gpio_reopen();
  for (int i = 0; i < n; i++) {
    if (!ready || send_posted(unanswered[i].id, unanswered[i].value) < 0) gpio_write_failed(errno);
  }
}

int socket_open(const char *path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The wait for an answer is the socket's own receive timeout: real time,
  // whatever clock the timers read. A controller that stopped reading
  // fills its queue with posted writes: a send that cannot go out within
  // the same limit fails rather than holding the loop for good.
  struct timeval limit = {GPIO_REPLY_TIMEOUT_MS / 1000, (GPIO_REPLY_TIMEOUT_MS % 1000) * 1000};
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  sock_fd = fd;
  connections++;
  answer_may_be_late = false;
  return sock_fd;
}

void socket_close() {
  if (sock_fd >= 0) close(sock_fd);
  sock_fd = -1;
  posted_first = posted_count = 0;
  answer_may_be_late = false;
}

int socket_request(unsigned request, GpioRequest *req) {
  GpioRequest asked = *req;
  if (exchange(request, req) == 0) return 0;
  if (!connection_gone(errno)) return -1;
  // The controller closed the connection (it stopped, or restarted): a new
  // one is tried at once and the request sent again on it.
  if (!gpio_reopen()) return -1;
  *req = asked;
  return exchange(request, req);
}

// Fails every posted write still outstanding with err.
void fail_posted(int err) {
  while (posted_count > 0) {
    posted_pop();
    gpio_write_failed(err);
  }
}

// Reads the answers of posted writes until at most keep are outstanding, a
// failure logged as write_gpio logs its own. A controller that stops
// answering is waited for once: the writes behind the one that gave up fail
// with it. One that closes the connection again after the writes went anew
// fails them.
void socket_collect(int keep) {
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
      gpio_answered();
      continue;
    }
    int err = errno;
    gpio_write_failed(err);
    if (err == ETIMEDOUT || closed) {
      fail_posted(err);
      if (closed) gpio_lost();
    }
  }
}

int socket_post(uint32_t id, uint8_t value) {
  if (send_posted(id, value) == 0) return 0;
  if (!connection_gone(errno)) return -1;
  // The controller closed the connection: the answers it gave before are
  // read (writes it left unanswered go again on a new connection), and this
  // write goes on a new connection too.
  unsigned closed = connections;
  socket_collect(0);
  if (connections == closed) gpio_lost();
  if (!gpio_ready()) return -1;
  return send_posted(id, value);
}

// Every request goes out before the first answer is waited for, so the
// lines cost one wait, not n.
int socket_read_each(const uint32_t *ids, int n, int *levels) {
  drop_late_answers();
  int sent = 0;
  while (sent < n && send_request(GPIO_READ, ids[sent], 0xFF) == 0) sent++;
  int64_t sent_at = clock_monotonic_ms();
  int done = 0;
  while (done < sent) {
    GpioRequest req = {ids[done], 0xFF, {}};
    int r = receive_answer(&req, sent_at);
    if (r == 0) {
      gpio_answered();
      levels[done++] = req.value;
      continue;
    }
    // The answers of the requests behind it may still come: they are
    // dropped before the next request, and those lines asked for alone.
    if (done + 1 < sent) answer_may_be_late = true;
    // A closed connection is met by read_gpio, which connects again and
    // asks anew; any other failure is this line's, as read_gpio's would be.
    if (r == ANSWER_CLOSED || connection_gone(errno)) break;
    gpio_read_failed(errno);
    levels[done++] = -1;
    break;
  }
  return done;
}

}  // namespace

const GpioTransport GPIO_SOCKET = {socket_open,    socket_close,     socket_request, socket_post,
                                   socket_collect, socket_read_each, false};
