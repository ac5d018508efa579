#include "tools/loop.h"

#include <algorithm>

namespace tools {

namespace {

// poll's event bits and epoll's have the same values for these.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP && POLLPRI == EPOLLPRI);

}  // namespace

Loop::Loop() : ep_(epoll_create1(EPOLL_CLOEXEC)), ready_(64) {}

void Loop::watch(int fd, short events, FdHandler handler, int rank) {
  epoll_event ev = {};
  ev.events = static_cast<uint32_t>(static_cast<unsigned short>(events));
  if (auto it = by_fd_.find(fd); it != by_fd_.end()) {
    Watch &w = watches_.at(it->second);
    w.events = events;
    w.rank = rank;
    w.handler = std::move(handler);
    ev.data.u64 = it->second;
    // A descriptor closed without unwatch left the kernel's set by itself.
    if (epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &ev) != 0)
      epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
    return;
  }
  const uint64_t serial = next_serial_++;
  watches_.emplace(serial, Watch{fd, rank, events, std::move(handler)});
  by_fd_.emplace(fd, serial);
  ev.data.u64 = serial;
  epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
  if (ready_.size() < watches_.size()) ready_.resize(watches_.size());
}

void Loop::unwatch(int fd) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return;
  epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(it->second);
  by_fd_.erase(it);
}

Loop::TimerId Loop::after(int64_t ms, std::function<void()> fn) {
  TimerId id = next_id_++;
  timers_.emplace(mono_ms() + ms, std::make_pair(id, std::move(fn)));
  return id;
}

void Loop::cancel(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void Loop::run_once(int64_t max_wait_ms) {
  int64_t wait = max_wait_ms;
  if (!timers_.empty()) {
    int64_t due = timers_.begin()->first - mono_ms();
    if (due < wait) wait = std::max<int64_t>(due, 0);
  }
  int n =
      epoll_wait(ep_.get(), ready_.data(), static_cast<int>(ready_.size()), static_cast<int>(wait));
  if (n > 0) serve_ready(n);
  run_due_timers();
}

void Loop::serve_ready(int n) {
  struct Ready {
    int rank;
    uint64_t serial;
    short revents;
  };
  std::vector<Ready> order;
  order.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const epoll_event &ev = ready_[static_cast<size_t>(i)];
    auto it = watches_.find(ev.data.u64);
    if (it == watches_.end()) continue;
    order.push_back({it->second.rank, ev.data.u64, static_cast<short>(ev.events)});
  }
  std::sort(order.begin(), order.end(), [](const Ready &a, const Ready &b) {
    return a.rank != b.rank ? a.rank < b.rank : a.serial < b.serial;
  });
  // A handler may unwatch any descriptor (its own too) or watch new ones:
  // each is looked up again by its serial, which is never reused.
  for (const Ready &r : order) {
    auto it = watches_.find(r.serial);
    if (it == watches_.end()) continue;
    FdHandler h = it->second.handler;
    h(r.revents);
  }
}

void Loop::run_due_timers() {
  const int64_t now = mono_ms();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto fn = std::move(timers_.begin()->second.second);
    timers_.erase(timers_.begin());
    fn();
  }
}

bool Loop::run_until(const std::function<bool()> &done, int64_t timeout_ms) {
  int64_t end = mono_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (stopped_) return false;
    int64_t left = end - mono_ms();
    if (left <= 0) return done();
    run_once(left < 100 ? left : 100);
  }
}

}  // namespace tools
