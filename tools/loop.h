// The tools' event loop: descriptors on epoll and one-shot timers, one
// thread, every handler run from run_once. The server, the board and the
// configuration store each run one.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "tools/fd.h"
#include "tools/mono_clock.h"

namespace tools {

class Loop {
 public:
  // revents as poll(2) names them (POLLIN, POLLOUT, POLLERR, POLLHUP).
  using FdHandler = std::function<void(short revents)>;
  using TimerId = uint64_t;

  Loop();
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  // Whether the kernel gave the loop its epoll descriptor.
  bool ok() const { return ep_.ok(); }

  // Watches fd for the poll events (POLLIN, POLLOUT); again for a watched
  // fd, changes its events and handler. Ready descriptors are served by
  // rank, then in the order they were first watched.
  void watch(int fd, short events, FdHandler handler, int rank = 0);
  // At once: no event the kernel reported for fd before reaches its
  // handler, even when a descriptor of the same number is watched anew in
  // the same turn.
  void unwatch(int fd);
  bool watching(int fd) const { return by_fd_.count(fd) != 0; }

  // Runs fn once, ms from now. Ids are never reused.
  TimerId after(int64_t ms, std::function<void()> fn);
  void cancel(TimerId id);

  // Waits for descriptors at most max_wait_ms (less when a timer is due
  // sooner), then runs their handlers and every due timer.
  void run_once(int64_t max_wait_ms);
  // Runs until done() holds (true) or timeout_ms has passed (false);
  // also returns false when stop() was called.
  bool run_until(const std::function<bool()> &done, int64_t timeout_ms);
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  struct Watch {
    int fd;
    int rank;
    short events;
    FdHandler handler;
  };
  void serve_ready(int n);
  void run_due_timers();

  Fd ep_;
  uint64_t next_serial_ = 1;
  std::map<uint64_t, Watch> watches_;  // by serial: the order first watched
  std::unordered_map<int, uint64_t> by_fd_;
  std::vector<struct epoll_event> ready_;
  std::multimap<int64_t, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace tools
