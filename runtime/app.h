// The event loop (watch table, main loop, dispatch, exit and SIGPIPE hooks)
// and the start-up step that reads options, configuration files and the
// environment.
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstdio>

// ---- Event loop ----------------------------------------------------------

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
  int32_t removed;  // entries marked removed since the last compaction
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

// ---- Options and configuration files --------------------------------------

enum : int {
  OPT_FLAG = 0,
  OPT_STRING = 1,
  OPT_INT = 2,
  OPT_CONF = 127,
  OPT_LIST = 128,
  // Added to a kind: the option is read from the command line only (a
  // configuration file line naming it is an invalid line, the environment
  // is not consulted).
  OPT_ARGV_ONLY = 256,
};

struct AppOption {
  const char *name;  // long option and configuration key; nullptr ends the table
  int letter;        // short option letter, 0 for none
  const char *env;   // environment variable consulted last, or nullptr
  int kind;          // OPT_* (OPT_LIST may be added to a base kind)
  const char *description;
};

struct OptionValue {
  char *name;  // nullptr for the positional row
  int kind;
  void *text;   // char* for plain kinds; char** (null-ended) for list kinds
  void *value;  // int* (OPT_INT, 128), int[] with count first (130), text (129)
  OptionValue *next;
};

// Command line, then the configuration file(s), then the environment; then
// installs sigio_handler for SIGPIPE and registers app_atexit. Exits with
// status 255 on a command-line error. Returns 0.
int app_init(int argc, char **argv, const AppOption *table, const char *program);
// The option's text (flags bit 0 clear; for list kinds the char** array,
// cast) or its index-th item (bit 0 set; a non-list option has index 0 only);
// nullptr when it has none.
const char *app_opt_get(const char *name, int flags, int index);
OptionValue *app_opt_find(const char *name);
// Stores one occurrence of a value for the row; 0, or -1 when it cannot be
// stored (bad integer, memory).
int app_opt_store(const AppOption *row, const char *text);
// Reads one configuration file of name=value lines, 1022 characters at a
// time (the rest of a longer line counts as the next line). Unknown names
// print "invalid line %d\n" (the first line is 1) on standard error. A bare
// name sets a flag; for an option that takes a value it sets nothing.
void app_read_conf(const AppOption *table, FILE *file);
// Tests: forgets every stored option value.
void app_opt_reset();
