// The event loop: the watch table, the main loop and its dispatch, the
// call-trace stack, and the exit and SIGPIPE hooks. The kernel's ready list
// that does the waiting is in app_epoll.cc.
#include "runtime/app.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "runtime/app_epoll.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/timer.h"

WatchTable watch_table;

namespace {

constexpr int TRACE_SLOTS = 256;
WatchHandler trace_stack[TRACE_SLOTS];
int32_t trace_top = 0;

// Signal hand-over: the note sets the flag and writes one byte to the pipe,
// whose read end is an ordinary watched entry, so a waiting poll wakes.
volatile sig_atomic_t signal_pending = 0;
AppSignalHook signal_hook = nullptr;
int wake_pipe[2] = {-1, -1};

constexpr short FAULT_BITS = POLLERR | POLLHUP | POLLNVAL;
constexpr int64_t FAULT_LOG_MS = 60000;

// A parked entry keeps its descriptor as -2 - fd: negative, so poll skips
// it, and never -1, the mark of a removed entry.
int parked(int fd) { return -2 - fd; }
// The descriptor an entry stands for, parked or not; -1 for a removed one.
int entry_fd(int polled) { return polled >= 0 ? polled : polled == -1 ? -1 : -2 - polled; }

void retry_parked(void *);
// Set up where it is armed: left zero-filled, it takes no room in the
// program file.
Timer retry_timer;

// The entry's "error" line, unless one was written in the last minute.
void log_fault(int i, int fd) {
  int64_t now = clock_now_ms();
  int64_t last = watch_table.handlers[i].fault_logged_ms;
  if (last != 0 && now - last < FAULT_LOG_MS && now >= last) return;
  watch_table.handlers[i].fault_logged_ms = now != 0 ? now : 1;
  log_msg(0, "dispatch_sock_events", __FILE_NAME__, __LINE__, "error: %d", fd);
}

int handler_events(int returned) {
  int events = 0;
  if (returned & (POLLIN | POLLPRI)) events |= EV_READ;
  if (returned & POLLOUT) events |= EV_WRITE;
  if (returned & ~(POLLIN | POLLPRI | POLLOUT)) events |= EV_ERROR;
  return events;
}

void call_handler(WatchEntry watch, int events, int fd) {
  trace_push(watch.handler);
  if (watch.handler) watch.handler(watch.context, events, fd);
  trace_pop(watch.handler);
}

// Whether entry i still stands for the same watch after a handler ran (the
// handler may have unwatched it, or unwatched it and watched another).
bool still_watched(int i, int fd, const WatchEntry &watch) {
  return i < watch_table.count && entry_fd(watch_table.polls[i].fd) == fd &&
         watch_table.handlers[i].context == watch.context &&
         watch_table.handlers[i].handler == watch.handler;
}

// Each parked entry polled on its own: back in the poll set, or its handler
// told once more. Entries watched meanwhile are not parked and are passed
// over.
void retry_parked(void *) {
  bool any = false;
  for (int i = 0; i < watch_table.count; ++i) {
    int polled = watch_table.polls[i].fd;
    if (polled > -2) continue;
    int fd = entry_fd(polled);
    struct pollfd probe = {fd, watch_table.polls[i].events, 0};
    if (poll(&probe, 1, 0) >= 0 && (probe.revents & FAULT_BITS) == 0) {
      watch_table.polls[i].fd = fd;
      watch_table.polls[i].revents = 0;
      continue;
    }
    WatchEntry watch = watch_table.handlers[i];
    call_handler(watch, handler_events(probe.revents) | EV_ERROR, fd);
    if (still_watched(i, fd, watch) && watch_table.polls[i].fd <= -2) {
      log_fault(i, fd);
      any = true;
    }
  }
  if (!any) timer_stop(&retry_timer);
}

int find_entry(int fd, void *context, WatchHandler handler) {
  if (fd < 0) return -1;  // removed entries keep their handler but never match
  for (int i = 0; i < watch_table.count; ++i) {
    if (entry_fd(watch_table.polls[i].fd) == fd && watch_table.handlers[i].context == context &&
        watch_table.handlers[i].handler == handler) {
      return i;
    }
  }
  return -1;
}

// Drops the removed entries; the survivors keep their order.
void compact() {
  int j = 0;
  while (j < watch_table.count && watch_table.polls[j].fd != -1) ++j;
  for (int i = j + 1; i < watch_table.count; ++i) {
    if (watch_table.polls[i].fd == -1) continue;
    watch_table.polls[j] = watch_table.polls[i];
    watch_table.handlers[j] = watch_table.handlers[i];
    ++j;
  }
  if (j < watch_table.count) watch_table.count = j;
  watch_table.removed = 0;
}

void drain_wake_pipe(void *, int, int fd) {
  char sink[64];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

void run_signal_hook() {
  if (!signal_pending) return;
  int signo = signal_pending;
  signal_pending = 0;
  if (signal_hook) signal_hook(signo);
}

// Compaction, one poll, the signal note, the dispatch. poll's result. The
// wait is in microseconds: -1 without limit, 0 none.
int poll_pass(int64_t timeout_us) {
  if (watch_table.removed) compact();
  int n;
  if (ready_list_sync()) {
    n = ready_list_wait(timeout_us);
  } else {
    struct timespec ts = timespec_of_us(timeout_us > 0 ? timeout_us : 0);
    n = ppoll(watch_table.polls, static_cast<nfds_t>(watch_table.count),
              timeout_us < 0 ? nullptr : &ts, nullptr);
  }
  int poll_errno = errno;
  run_signal_hook();
  if (n < 0) {
    errno = poll_errno;
    log_syserr(0, "app_run", __FILE_NAME__, __LINE__);
  } else if (n > 0) {
    dispatch_sock_events(n);
  }
  return n;
}

}  // namespace

int app_watch(int fd, int events, void *context, WatchHandler handler) {
  int found = find_entry(fd, context, handler);
  ready_list_note(fd);
  if (found >= 0) {
    // Watched afresh: a parked entry is polled again.
    watch_table.polls[found].fd = fd;
    watch_table.polls[found].events = static_cast<short>(events);
    return found;
  }
  if (watch_table.count + 1 > watch_table.capacity) {
    int32_t capacity = watch_table.capacity + 16;
    void *polls = realloc(watch_table.polls, sizeof(struct pollfd) * capacity);
    if (!polls) return -1;
    watch_table.polls = static_cast<struct pollfd *>(polls);
    void *handlers = realloc(watch_table.handlers, sizeof(WatchEntry) * capacity);
    if (!handlers) return -1;
    watch_table.handlers = static_cast<WatchEntry *>(handlers);
    watch_table.capacity = capacity;
  }
  int i = watch_table.count;
  watch_table.polls[i].fd = fd;
  watch_table.polls[i].events = static_cast<short>(events);
  watch_table.polls[i].revents = 0;
  watch_table.handlers[i].context = context;
  watch_table.handlers[i].handler = handler;
  watch_table.handlers[i].fault_logged_ms = 0;
  watch_table.count = i + 1;
  return watch_table.count;
}

int app_unwatch(int fd, void *context, WatchHandler handler) {
  int found = find_entry(fd, context, handler);
  if (found < 0) return -1;
  ready_list_note(fd);
  watch_table.polls[found].fd = -1;
  watch_table.polls[found].events = 0;
  watch_table.removed += 1;
  ready_list_unwatch(fd);
  return found;
}

void app_stop(int code) { watch_table.stop = (code & 0xFFFF) | 0xFF0000; }

int app_run() {
  while (watch_table.stop == 0) {
    poll_pass(0);
    timer_run_due();
    // A stop asked for during this pass must not be held up by a wait that
    // nothing may end.
    if (watch_table.stop != 0) break;
    // The wait runs to the earliest deadline, to the microsecond, from a
    // reading taken after the due handlers ran: one wake-up per deadline,
    // neither early (another pass, another wait) nor late by the time the
    // handlers took.
    poll_pass(timer_us_left());
  }
  for (int i = 0; i < 1000; ++i) timer_run_due();
  return watch_table.stop & 0xFFFF;
}

void dispatch_sock_events(int n) {
  for (int i = 0; n != 0 && i < watch_table.count; ++i) {
    struct pollfd *entry = &watch_table.polls[i];
    if (entry->revents == 0 || entry->fd < 0) continue;
    int returned = static_cast<unsigned short>(entry->revents);
    int fd = entry->fd;
    WatchEntry watch = watch_table.handlers[i];
    int events = handler_events(returned);
    call_handler(watch, events, fd);
    // The handler may have grown (moved) the arrays.
    watch_table.polls[i].revents = 0;
    --n;
    // A handler that took the fault (a refused connect, a lost link) has
    // unwatched its descriptor: nothing more to say. One that left it
    // watched would be called again at every pass, for ever.
    if ((returned & FAULT_BITS) && still_watched(i, fd, watch) && watch_table.polls[i].fd == fd) {
      log_fault(i, fd);
      watch_table.polls[i].fd = parked(fd);
      if (!timer_armed(&retry_timer)) {
        timer_init(&retry_timer, 1000, nullptr, retry_parked, "watch_retry");
        timer_start(&retry_timer, -1);
      }
    } else if ((events & EV_ERROR) && !(returned & FAULT_BITS) && still_watched(i, fd, watch)) {
      log_fault(i, fd);
    }
  }
}

bool app_parked(int fd, void *context, WatchHandler handler) {
  int i = find_entry(fd, context, handler);
  return i >= 0 && watch_table.polls[i].fd <= -2;
}
// Beyond the stack's slots the depth still counts, so pops stay paired.
int trace_push(WatchHandler handler) {
  if (trace_top < TRACE_SLOTS) trace_stack[trace_top] = handler;
  return ++trace_top;
}

void trace_pop(WatchHandler handler) {
  if (trace_top > TRACE_SLOTS) {
    --trace_top;
  } else if (trace_top > 0 && trace_stack[trace_top - 1] == handler) {
    --trace_top;
  }
}

int trace_depth() { return trace_top; }

void app_atexit() {
  LOG_MSG("exiting ...");
  log_sync();
  for (int fd = 0; fd <= 255; ++fd) {
    fsync(fd);
    close(fd);
  }
}

void sigio_handler(int signo) {
  (void)signo;
  int saved = errno;
  // When standard error is itself a pipe whose reader has gone, this line's
  // own write raises SIGPIPE again. It is held (blocked) while the handler
  // runs; setting the disposition to ignored discards it, so the handler
  // never runs again for its own line and the failed write is dropped.
  LOG_MSG("SIGPIPE!");
  signal(SIGPIPE, SIG_IGN);
  signal(SIGPIPE, sigio_handler);
  errno = saved;
}

void app_signal_hook(AppSignalHook hook) {
  signal_hook = hook;
  if (!hook) {
    if (wake_pipe[0] >= 0) app_unwatch(wake_pipe[0], nullptr, drain_wake_pipe);
    return;
  }
  if (wake_pipe[0] < 0) {
    int fds[2];
    if (pipe(fds) < 0) {
      LOG_SYSERR();
      return;
    }
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wake_pipe[0] = fds[0];
    wake_pipe[1] = fds[1];
  }
  app_watch(wake_pipe[0], POLLIN, nullptr, drain_wake_pipe);
}

void app_signal_note(int signo) {
  int saved = errno;
  signal_pending = signo;
  if (wake_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

int app_poll_once(int timeout_ms) {
  return poll_pass(timeout_ms < 0 ? -1 : static_cast<int64_t>(timeout_ms) * 1000);
}

void app_reset() {
  timer_stop(&retry_timer);
  // A fresh kernel ready list, made at once so that a test counts it among
  // the descriptors it starts with.
  ready_list_close();
  ready_list_open();
  free(watch_table.polls);
  free(watch_table.handlers);
  watch_table = WatchTable{};
  trace_top = 0;
  signal_hook = nullptr;
  signal_pending = 0;
}
