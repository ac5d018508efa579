// Lines a peer can cause at any rate, held to a few a minute: the first
// lines of a minute are written as they stand, the rest are counted and
// told in one summary line when the minute ends ("<label>: N more like this
// in the last minute"), written with the call site's function, file and
// line. While lines keep coming, every further minute gives one summary
// line and nothing else. The record holds its own timer, armed only while
// a count waits for its summary; nothing is allocated.
#pragma once

#include <cstdint>

#include "runtime/log.h"
#include "runtime/timer.h"

constexpr int LOG_LIMIT_WINDOW_MS = 60000;
constexpr int LOG_LIMIT_LABEL = 24;

struct LogLimit {
  Timer timer;         // "log_limit_window": the end of a minute with lines held back
  int64_t window_ms;   // clock_now_ms() at the start of the minute
  int32_t burst;       // lines written as they stand in a minute
  int32_t written;     // in this minute
  int32_t suppressed;  // held back in this minute
  uint8_t quiet;       // the last minute held lines back: this one counts only
  const char *func;    // the limited line's site, for the summary
  const char *file;
  int32_t line;
  char label[LOG_LIMIT_LABEL];  // names the source in the summary
};

// Makes the zero-filled record a limiter of burst lines a minute; label
// (cut to 23 characters) starts its summary.
void log_limit_init(LogLimit *limit, int burst, const char *label);
// Whether the next line of this kind, written at func/file/line, is to be
// written; when not, it is counted for the summary, which names that site.
bool log_limit_pass(LogLimit *limit, const char *func, const char *file, int line);
// Writes what is counted as a summary now and stops the timer (the record
// may then be released).
void log_limit_stop(LogLimit *limit);

// LOG_MSG through a limiter.
#define LOG_LIMITED(limit, ...)                                   \
  do {                                                            \
    if (log_limit_pass(limit, __func__, __FILE_NAME__, __LINE__)) \
      log_msg(0, __func__, __FILE_NAME__, __LINE__, __VA_ARGS__); \
  } while (0)
