// Diagnostics: one line per call, formatted on the stack and handed to the
// kernel with a single write, so a line is never split or lost in a buffer.
#include "runtime/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

int log_fd = 2;
int log_threshold = 0;

namespace {

const char *or_empty(const char *text) { return text ? text : ""; }

// snprintf's result as the length of what is in the buffer (cut lines end
// one short of the buffer, without their newline).
size_t kept(int formatted, size_t size) {
  if (formatted <= 0) return 0;
  return static_cast<size_t>(formatted) >= size ? size - 1 : static_cast<size_t>(formatted);
}

}  // namespace

int log_write(const void *data, size_t len) { return static_cast<int>(write(log_fd, data, len)); }

int log_sync() { return fsync(log_fd); }

int log_msg(int level, const char *func, const char *file, int line, const char *fmt, ...) {
  if (level < log_threshold) return 0;
  int saved = errno;
  char message[255];
  message[0] = '\0';
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt ? fmt : "", ap);
  va_end(ap);
  char text[299];
  size_t len = kept(snprintf(text, sizeof text, "  %s(): %s: %d: %s\n", or_empty(func),
                             or_empty(file), line, message),
                    sizeof text);
  int result = 0;
  if (len > 0) result = log_write(text, len);
  errno = saved;
  return result;
}

int log_syserr(int level, const char *func, const char *file, int line) {
  if (level < log_threshold) return 0;
  int saved = errno;
  char text[255];
  // %m reads errno, which still holds the caller's value here.
  size_t len = kept(snprintf(text, sizeof text, "  SYSERROR: %s(): %s: %d: %m\n", or_empty(func),
                             or_empty(file), line),
                    sizeof text);
  int result = 0;
  if (len > 0) result = log_write(text, len);
  errno = saved;
  return result;
}

int log_failed(int level, const char *func, const char *file, int line) {
  if (level < log_threshold) return 0;
  int saved = errno;
  char text[255];
  size_t len = kept(
      snprintf(text, sizeof text, "  FAILED: %s(): %s: %d\n", or_empty(func), or_empty(file), line),
      sizeof text);
  int result = 0;
  if (len > 0) result = log_write(text, len);
  errno = saved;
  return result;
}
