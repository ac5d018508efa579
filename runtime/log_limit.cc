#include "runtime/log_limit.h"

#include <cstring>

#include "runtime/clock.h"
#include "runtime/log.h"

namespace {

void summary(LogLimit *limit) {
  if (limit->suppressed == 0) return;
  log_msg(0, limit->func, limit->file, limit->line, "%s: %d more like this in the last minute",
          limit->label, static_cast<int>(limit->suppressed));
}

void arm(LogLimit *limit, int64_t ms) {
  limit->timer.period = static_cast<uint32_t>(ms > 0 ? ms : 0);
  timer_start(&limit->timer, 1);
}

// A minute with lines held back is over: its count is told. While lines
// kept coming the next minute counts only, so a steady flood gives one line
// a minute.
void window_end(void *context) {
  LogLimit *limit = static_cast<LogLimit *>(context);
  summary(limit);
  limit->window_ms = clock_now_ms();
  limit->written = 0;
  limit->quiet = limit->suppressed > 0 ? 1 : 0;
  limit->suppressed = 0;
  if (limit->quiet != 0) arm(limit, LOG_LIMIT_WINDOW_MS);
}

}  // namespace

void log_limit_init(LogLimit *limit, int burst, const char *label) {
  timer_init(&limit->timer, LOG_LIMIT_WINDOW_MS, limit, window_end, "log_limit_window");
  limit->window_ms = 0;
  limit->burst = burst;
  limit->written = limit->suppressed = 0;
  limit->quiet = 0;
  limit->func = limit->file = "";
  limit->line = 0;
  strncpy(limit->label, label, sizeof limit->label - 1);
  limit->label[sizeof limit->label - 1] = '\0';
}

bool log_limit_pass(LogLimit *limit, const char *func, const char *file, int line) {
  limit->func = func;
  limit->file = file;
  limit->line = line;
  int64_t now = clock_now_ms();
  bool counting = timer_armed(&limit->timer);
  if (!counting && (now - limit->window_ms >= LOG_LIMIT_WINDOW_MS || now < limit->window_ms)) {
    limit->window_ms = now;
    limit->written = 0;
    limit->quiet = 0;
  }
  if (limit->quiet == 0 && limit->written < limit->burst) {
    ++limit->written;
    return true;
  }
  ++limit->suppressed;
  if (!counting) arm(limit, limit->window_ms + LOG_LIMIT_WINDOW_MS - now);
  return false;
}

void log_limit_stop(LogLimit *limit) {
  summary(limit);
  limit->written = limit->suppressed = 0;
  limit->quiet = 0;
  timer_stop(&limit->timer);
}
