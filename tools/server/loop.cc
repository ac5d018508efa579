/*
 * Keeps a list of watched descriptors and a table of timers sorted by due time, and serves both in
 * one pass: run_once sleeps in poll until a descriptor is ready, the nearest timer is due or the
 * wait ends, then calls descriptor handlers before due timers. run_until repeats such passes.
 * Handlers may change both tables while they run, so no entry is used after its function was
 * called.
 */
#include "tools/server/loop.h"

#include <cerrno>
#include <ctime>

namespace tav {

void Loop::watch(int fd, short events, FdHandler handler) {
  for (auto &w : watches_) {
    if (w.fd == fd) {
      w.events = events;
      w.handler = std::move(handler);
      return;
    }
  }
  watches_.push_back({fd, events, std::move(handler)});
}

void Loop::unwatch(int fd) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->fd == fd) {
      watches_.erase(it);
      return;
    }
  }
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
  int64_t now = mono_ms();
  int64_t wait = max_wait_ms;
  if (!timers_.empty()) {
    int64_t due = timers_.begin()->first - now;
    // A timer due in 30 ms cuts a wait of 100 to 30; an overdue one gives 0, since a negative
    // timeout would make poll block without limit.
    if (due < wait) wait = due < 0 ? 0 : due;
  }
  std::vector<struct pollfd> fds;
  fds.reserve(watches_.size());
  for (const auto &w : watches_) fds.push_back({w.fd, w.events, 0});
  int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
  if (n > 0) {
    // A handler may add or remove watches: look each one up again by its
    // descriptor before calling it.
    for (const auto &p : fds) {
      if (p.revents == 0) continue;
      for (auto &w : watches_) {
        if (w.fd == p.fd) {
          // The copy keeps the function alive when a handler unwatches its own descriptor.
          FdHandler h = w.handler;
          h(p.revents);
          break;
        }
      }
    }
  }
  now = mono_ms();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Taken out before the call, so that fn can add or cancel timers freely.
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

}  // namespace tav
