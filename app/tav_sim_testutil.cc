#include "app/tav_sim_testutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/clock.h"
#include "runtime/log_testutil.h"
#include "runtime/root_testutil.h"
#include "runtime/udp_testutil.h"

TavSimProcess::TavSimProcess(const std::string &bin, const std::string &root,
                             const std::vector<std::string> &args, const Env &extra,
                             const std::string &name, int err_fd_given,
                             const tavtest::ExecHook *hook)
    : root_(root), name_(name) {
  std::vector<std::string> env = tavtest::environment_without({"TAV_", "HOME="});
  if (const char *bin_dir = getenv("TAV_BIN_DIR"))
    env.push_back(std::string("TAV_BIN_DIR=") + bin_dir);
  env.push_back("TAV_SIM_ROOT=" + root);
  env.push_back("HOME=" + root + "/home");
  for (auto &[k, v] : extra) env.push_back(k + "=" + v);
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());

  std::string err = root + "/" + name + ".err", out = root + "/" + name + ".out";
  int err_fd = err_fd_given >= 0
                   ? fcntl(err_fd_given, F_DUPFD_CLOEXEC, 3)
                   : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  child_.start(argv, env, out_fd, err_fd, {}, hook);
  close(err_fd);
  close(out_fd);
}

TavSimProcess::~TavSimProcess() = default;

std::string TavSimProcess::log() const { return tavtest::read_file(root_ + "/" + name_ + ".err"); }

bool TavSimProcess::wait_log(const std::string &needle, int timeout_ms, int count) {
  int64_t end = clock_monotonic_ms() + timeout_ms;
  for (;;) {
    if (static_cast<int>(count_of(log(), needle)) >= count) return true;
    if (clock_monotonic_ms() > end) return false;
    // The process may have logged the text and ended after the check above, so the log is read
    // once more before giving up.
    if (!child_.running() || child_.reaped())
      return static_cast<int>(count_of(log(), needle)) >= count;
    usleep(5000);
  }
}

bool fifo_send(const std::string &root, const std::string &text, int timeout_ms) {
  std::string path = root + "/etc/ipin";
  int64_t end = clock_monotonic_ms() + timeout_ms;
  int fd;
  // Without a reader a non-blocking open for writing fails with ENXIO.
  while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (clock_monotonic_ms() > end) return false;
    usleep(5000);
  }
  // The text goes out in a single write, and a short write counts as failure.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

TcpServer::TcpServer() {
  struct sockaddr_in a = {};
  fd_ = tavtest::loopback_socket(SOCK_STREAM, &a);
  if (fd_ >= 0 && listen(fd_, 256) < 0) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) return;
  port_ = ntohs(a.sin_port);
}

TcpServer::~TcpServer() {
  for (Conn &c : conns_) close(c.fd);
  if (fd_ >= 0) close(fd_);
}

int TcpServer::accept_until(int n, int timeout_ms) {
  int64_t end = clock_monotonic_ms() + timeout_ms;
  // Connections add up over several calls, so n is the total held and not the number of new ones.
  while (static_cast<int>(conns_.size()) < n) {
    int left = static_cast<int>(end - clock_monotonic_ms());
    if (left <= 0) break;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int c = accept4(fd_, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back({c, ntohs(peer.sin_port)});
  }
  return static_cast<int>(conns_.size());
}

int TcpServer::wait_all_closed(int timeout_ms) {
  int64_t end = clock_monotonic_ms() + timeout_ms;
  std::vector<bool> ended(conns_.size(), false);
  int n = 0;
  while (n < static_cast<int>(conns_.size())) {
    int left = static_cast<int>(end - clock_monotonic_ms());
    if (left <= 0) break;
    // poll ignores entries with a negative descriptor. An ended connection would otherwise stay
    // readable and turn this wait into a busy loop.
    std::vector<struct pollfd> p;
    for (size_t i = 0; i < conns_.size(); i++)
      p.push_back({ended[i] ? -1 : conns_[i].fd, POLLIN, 0});
    if (poll(p.data(), p.size(), left) <= 0) continue;
    for (size_t i = 0; i < conns_.size(); i++) {
      if (ended[i] || !p[i].revents) continue;
      char buf[2048];
      ssize_t r = recv(conns_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      // Received data is thrown away and the wait goes on; only the end of the stream or a lasting
      // error counts as ended, not EAGAIN or EINTR.
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        ended[i] = true;
        n++;
      }
    }
  }
  return n;
}
