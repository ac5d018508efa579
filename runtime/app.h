// The event loop: watch table, main loop, dispatch, exit and SIGPIPE hooks.
// The options, configuration files and environment read at start-up are
// runtime/app_options.h.
#pragma once

#include <poll.h>

#include <cstdint>

enum : int { EV_READ = 1, EV_WRITE = 4, EV_ERROR = 8 };

// Called as handler(context, events, fd); events is a set of EV_* bits.
using WatchHandler = void (*)(void *context, int events, int fd);

struct WatchEntry {
  void *context;
  WatchHandler handler;
  // Clock ms of the last "error" line written for this entry (0: none), so
  // a lasting fault is logged once a minute, not at every pass.
  int64_t fault_logged_ms;
};

struct WatchTable {
  struct pollfd *polls;  // handed to poll(2) as it is
  WatchEntry *handlers;  // entry i belongs to polls[i]
  int32_t count;
  int32_t removed;   // entries marked removed since the last compaction
  int32_t capacity;  // grows by 16, never shrinks
  int32_t stop;      // 0 while running
};

extern WatchTable watch_table;

// Watches fd for the poll request bits in events. The same (fd, context,
// handler) again only replaces the requested events and returns its index;
// a new triple is appended and the new count returned. -1 when the arrays
// cannot grow.
int app_watch(int fd, int events, void *context, WatchHandler handler);
// Marks the first entry with that triple removed (fd -1) and returns its
// index; -1 when there is none. The caller closes the descriptor.
int app_unwatch(int fd, void *context, WatchHandler handler);
// Runs passes (poll without waiting, due timers, poll until the next
// deadline) until app_stop; then 1000 more timer passes. Returns the stop
// code's low 16 bits. A stop asked for during a pass skips that pass's
// waiting poll.
int app_run();
void app_stop(int code);
// Dispatches the first n ready entries' events to their handlers. An entry
// that reports hang-up or an error (POLLHUP, POLLERR, POLLNVAL) and that its
// handler leaves watched is logged ("error: %d") and parked: taken out of
// the poll set, its descriptor kept as -2 - fd. Once a second each parked
// entry is polled on its own: back in the poll set when the fault has gone,
// otherwise its handler is called with EV_ERROR again so that its owner may
// replace the descriptor. A lasting fault writes one line a minute.
void dispatch_sock_events(int n);
// Tests: whether the entry of that triple is parked.
bool app_parked(int fd, void *context, WatchHandler handler);
// Call-trace stack around every descriptor-handler call (diagnostics).
int trace_push(WatchHandler handler);
void trace_pop(WatchHandler handler);
int trace_depth();
// Exit hook: logs "exiting ...", syncs the log, fsyncs and closes fds 0..255.
void app_atexit();
// SIGPIPE hook: re-installs itself and logs "SIGPIPE!".
void sigio_handler(int signo);

// Work a signal handler may not do itself is handed to the loop:
// app_signal_note (async-signal-safe) records the signal and wakes poll; the
// hook runs right after poll returns, before anything is dispatched.
// app_signal_hook makes a non-blocking self-pipe once and watches its read
// end as an ordinary entry (context nullptr); the note writes one byte to it.
// A null hook unwatches the pipe. app_reset forgets the hook and the note.
using AppSignalHook = void (*)(int signo);
void app_signal_hook(AppSignalHook hook);
void app_signal_note(int signo);

// Tests: one compaction + poll (timeout_ms) + dispatch, as a pass does;
// returns poll's result.
int app_poll_once(int timeout_ms);
// Tests: empties the watch table, the stop word and the trace stack.
void app_reset();
