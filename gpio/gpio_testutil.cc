/*
 * One background thread runs serve(), which owns the client and listener descriptors and polls
 * them together with the listening socket and a wake pipe. Socket packets go through handle() and
 * device ioctls through ioctl_answer(), and both meet in answer(), where levels, counters and
 * recorded writes are kept under mu_. Test threads change or read that state through the
 * accessors, most of which call sync() first: it takes a ticket, wakes the thread and waits until
 * sync_clients() has drained what was already sent. mu_ is not recursive, so sync() and answer()
 * are called without holding it.
 */
#include "gpio/gpio_testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "gpio/gpio_device_testutil.h"
#include "gpio/gpio.h"
#include "gpio/gpio_packet.h"
#include "runtime/paths.h"

// Any early return leaves listen_fd_ at -1 and starts no thread; ok(), sync() and the destructor
// all go by that.
TestGpioController::TestGpioController(std::string path) : path_(std::move(path)) {
  if (path_.empty()) path_ = platform_path(PlatformPath::Gpio);
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(path_.substr(0, slash).c_str(), 0755);
  unlink(path_.c_str());

  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // Not blocking: a sync looks for connections still to be accepted.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 64) < 0 ||
      pipe2(wake_, O_CLOEXEC) < 0) {
    close(fd);
    return;
  }
  // Set before the thread starts, since serve() reads it without the lock.
  listen_fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

TestGpioController::~TestGpioController() {
  if (listen_fd_ >= 0) {
    char c = 'q';
    (void)!write(wake_[1], &c, 1);
    // The thread polls the listening socket and the pipe, so it has to end before either is
    // closed.
    thread_.join();
    close(listen_fd_);
    unlink(path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void TestGpioController::serve() {
  std::vector<int> clients;
  std::vector<int> &listeners = listeners_;
  for (;;) {
    take_listeners(listeners);
    std::vector<struct pollfd> p;
    p.push_back({wake_[0], POLLIN, 0});
    p.push_back({listen_fd_, POLLIN, 0});
    // The order in p is fixed: wake pipe, listening socket, listeners, clients. With two listeners
    // the first client is p[4].
    for (int l : listeners) p.push_back({l, POLLIN, 0});
    for (int c : clients) p.push_back({c, POLLIN, 0});
    // A short period so drop_clients() takes effect without a wake-up.
    int r = poll(p.data(), p.size(), 20);
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents) {
      char c[16];
      ssize_t n = read(wake_[0], c, sizeof c);
      // One read may take several wake bytes at once. A 'q' anywhere among them ends the thread;
      // any others share one sync_clients() pass, which is enough because it covers every ticket
      // taken so far.
      if (n <= 0 || memchr(c, 'q', static_cast<size_t>(n))) break;
      sync_clients(clients);
      // The pass may have accepted or closed descriptors, so the poll results are out of date and
      // a new set is built.
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (drop_) {
        for (int c : clients) close(c);
        clients.clear();
        drop_ = false;
        // The entries in p still name the descriptors just closed, so none of them may be handled
        // in this round.
        continue;
      }
    }
    if (r <= 0) continue;
    // A client accepted here is not in p yet; its packets wait for the next round.
    if (p[1].revents & POLLIN) accept_client(clients);
    std::vector<int> gone;
    size_t first_client = 2 + listeners.size();
    for (size_t i = 2; i < first_client; i++) {
      // A listener whose process has ended hangs up.
      bool answered = (p[i].revents & POLLIN) && answer_ioctl(p[i].fd);
      if (!answered && (p[i].revents & (POLLHUP | POLLERR))) gone.push_back(p[i].fd);
    }
    for (size_t i = first_client; i < p.size(); i++) {
      if (p[i].revents && handle(p[i].fd) == Served::Gone) gone.push_back(p[i].fd);
    }
    for (int g : gone) {
      close(g);
      std::erase(clients, g);
      std::erase(listeners, g);
    }
  }
  for (int c : clients) close(c);
  for (int l : listeners) close(l);
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;  // a sync has nobody to wait for now
  synced_.notify_all();
}

void TestGpioController::accept_client(std::vector<int> &clients) {
  int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // The listening socket does not block, so an empty queue ends up here with clients unchanged,
  // which is how sync_clients() knows it has accepted them all.
  if (c < 0) return;
  clients.push_back(c);
  std::lock_guard<std::mutex> lock(mu_);
  accepted_++;
}

// Serves every request already sent, by clients connected or still waiting
// to be accepted: a send returns once its packet is queued here, so after
// this a client's requests so far are all handled, in its order.
void TestGpioController::sync_clients(std::vector<int> &clients) {
  uint64_t asked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read before the draining starts: a ticket taken meanwhile must not count as done. If 4 is
    // read here and ticket 5 comes during the pass, sync_done_ becomes 4 and the wake byte of 5
    // brings another pass.
    asked = sync_asked_;
  }
  for (;;) {
    size_t before = clients.size();
    accept_client(clients);
    if (clients.size() == before) break;
  }
  // An ioctl is answered before it returns: only one the controller has
  // not yet received can be outstanding.
  take_listeners(listeners_);
  // Each call answers one request, so the listeners are gone round until a whole pass answers
  // none.
  for (bool again = true; again;) {
    again = false;
    for (int l : listeners_) {
      struct pollfd p = {l, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) again = answer_ioctl(l) || again;
    }
  }
  std::vector<int> gone;
  for (int c : clients) {
    Served s;
    // Malformed and unanswered packets also give One, so they do not stop the draining; only an
    // empty queue or a closed connection does.
    while ((s = handle(c)) == Served::One) {
    }
    if (s == Served::Gone) gone.push_back(c);
  }
  for (int g : gone) {
    close(g);
    std::erase(clients, g);
  }
  std::lock_guard<std::mutex> lock(mu_);
  sync_done_ = asked;
  synced_.notify_all();
}

void TestGpioController::sync() const {
  // The serving thread would wait for itself here, and without a thread nobody would answer the
  // ticket.
  if (listen_fd_ < 0 || std::this_thread::get_id() == thread_.get_id()) return;
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t ticket = ++sync_asked_;
  lock.unlock();
  char c = 's';
  (void)!write(wake_[1], &c, 1);
  lock.lock();
  synced_.wait(lock, [&] { return sync_done_ >= ticket || !serving_; });
}

// Serves one packet of client fd.
TestGpioController::Served TestGpioController::handle(int fd) {
  // Larger than a request on purpose: recv cuts a packet to the buffer's size, so with an exact
  // buffer an overlong packet would pass the length check below.
  uint8_t in[64];
  ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT);
  if (n == 0) return Served::Gone;
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Served::None : Served::Gone;
  if (n != static_cast<ssize_t>(GPIO_PACKET_SIZE)) return Served::One;  // not a request: no answer

  GpioPacket req = gpio_packet_decode(in);
  uint32_t id = req.id;
  uint8_t value = req.value;
  int delay_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ms = delay_ms_;
    // A silent request is counted but never reaches answer(), so it is neither recorded as a write
    // nor counted as a read.
    if (silent_) {
      requests_++;
      return Served::One;
    }
  }
  int32_t result = answer(req.word, id, &value);
  uint8_t out[GPIO_PACKET_SIZE];
  gpio_packet_encode({static_cast<uint32_t>(result), id, value}, out);
  // Slept without mu_ held, but on the serving thread, so other clients and any sync() wait as
  // well.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  send(fd, out, sizeof out, MSG_NOSIGNAL);
  return Served::One;
}

int32_t TestGpioController::answer(uint32_t request, uint32_t id, uint8_t *value) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_++;
  // Comes after the request count but before the rest, so a failed write is not recorded. Unsigned
  // arithmetic keeps INT32_MIN defined: 1 gives 0xFFFFFFFF, that is -1, and INT32_MIN gives
  // itself.
  if (fail_err_) return static_cast<int32_t>(0u - static_cast<uint32_t>(fail_err_));
  if (request == GPIO_WRITE) {
    writes_.emplace_back(id, *value);
  } else if (request == GPIO_READ) {
    reads_++;
    auto it = levels_.find(id);
    int level = it == levels_.end() ? 1 : it->second;
    // For UNSTORED the request's own byte stays in place, so a read sent with 0xFF is answered
    // 255.
    if (level != UNSTORED) *value = static_cast<uint8_t>(level);
  } else {
    return -EINVAL;
  }
  return 0;
}

bool TestGpioController::use_device() {
  unlink(path_.c_str());
  int fd = -1;
  if (mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);  // fails on a nodev mount
    if (fd < 0) unlink(path_.c_str());
  }
  // Reached without a descriptor when the node could not be made or opened; the link is the
  // fallback.
  if (fd < 0 && symlink("/dev/null", path_.c_str()) < 0) return false;
  if (fd >= 0) close(fd);
  struct stat st;
  // stat follows the link, so the numbers kept below are those of the device itself, not of the
  // link.
  if (stat(path_.c_str(), &st) < 0 || !S_ISCHR(st.st_mode)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  device_ = true;
  device_dev_ = st.st_dev;
  device_ino_ = st.st_ino;
  return true;
}

void TestGpioController::serve_ioctls(int listener) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    new_listeners_.push_back(listener);
  }
  // Wakes the poll so that the listener is taken up now, not when the 20 ms period ends.
  char c = 'l';
  (void)!write(wake_[1], &c, 1);
}

void TestGpioController::take_listeners(std::vector<int> &listeners) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners.insert(listeners.end(), new_listeners_.begin(), new_listeners_.end());
  new_listeners_.clear();
}

int TestGpioController::ioctl_answer(void *self, GpioIoctl *call) {
  auto *c = static_cast<TestGpioController *>(self);
  int delay_ms;
  {
    std::lock_guard<std::mutex> lock(c->mu_);
    delay_ms = c->delay_ms_;
  }
  // answer() locks mu_ itself, so the lock above is held only to copy the delay.
  int32_t result = c->answer(static_cast<uint32_t>(call->request), call->id, &call->value);
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return result;
}

bool TestGpioController::answer_ioctl(int listener) {
  dev_t dev;
  ino_t ino;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dev = device_dev_;
    ino = device_ino_;
  }
  // Called with mu_ released, because ioctl_answer() takes it.
  return gpio_ioctl_answer_one(listener, dev, ino, ioctl_answer, this);
}

std::vector<TestGpioController::Write> TestGpioController::writes() const {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

std::vector<int> TestGpioController::writes_of(uint32_t id) const {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  for (const Write &w : writes_)
    if (w.first == id) out.push_back(w.second);
  return out;
}

void TestGpioController::clear_writes() {
  // Writes already posted are recorded first and then cleared, so they cannot turn up in a later
  // writes().
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  writes_.clear();
}

void TestGpioController::set_level(uint32_t id, int level) {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  levels_[id] = level;
}

// Needs no sync(): only set_level() changes levels_, and a write request is recorded without
// altering what a read answers.
int TestGpioController::level(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = levels_.find(id);
  return it == levels_.end() ? 1 : it->second;
}

void TestGpioController::fail_with(int err) {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  fail_err_ = err;
}

void TestGpioController::set_silent(bool silent) {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

void TestGpioController::set_answer_delay_ms(int ms) {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  delay_ms_ = ms;
}

void TestGpioController::drop_clients() {
  // Packets sent before the drop are still served before their connection closes.
  sync();
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop_ = true;
  }
  // Wait until the server thread has done it, so the caller sees the
  // connections closed on return.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!drop_) return;
    }
    // 500 rounds of 2 ms limit the wait to about a second; the server's poll wakes at least every
    // 20 ms.
    usleep(2000);
  }
}

int TestGpioController::requests() const {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TestGpioController::reads() const {
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

int TestGpioController::accepted() const {
  // Also accepts connections still queued, so a client whose connect has returned is counted.
  sync();
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int gpio_connect_client(const std::string &path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int gpio_client_request(int fd, unsigned request, uint32_t id, uint8_t value) {
  uint8_t out[GPIO_PACKET_SIZE];
  gpio_packet_encode({request, id, value}, out);
  if (send(fd, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(GPIO_PACKET_SIZE)) return -1;
  struct pollfd p = {fd, POLLIN, 0};
  // A controller that does not answer within a second counts as a failure.
  if (poll(&p, 1, 1000) != 1) return -1;
  uint8_t in[GPIO_PACKET_SIZE];
  if (recv(fd, in, sizeof in, 0) != static_cast<ssize_t>(GPIO_PACKET_SIZE)) return -1;
  GpioPacket answer = gpio_packet_decode(in);
  int32_t result = static_cast<int32_t>(answer.word);
  // The level is an unsigned byte, so it cannot be mistaken for a negative result.
  return result < 0 ? result : answer.value;
}
