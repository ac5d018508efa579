// A small poll loop with one-shot timers for the server: one thread, every
// handler runs from run_once.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "tools/mono_clock.h"

namespace tav {

using tools::mono_ms;
using tools::mono_us;

class Loop {
 public:
  using FdHandler = std::function<void(short revents)>;
  using TimerId = uint64_t;

  void watch(int fd, short events, FdHandler handler);
  void unwatch(int fd);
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
    short events;
    FdHandler handler;
  };
  std::vector<Watch> watches_;
  std::multimap<int64_t, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace tav
