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

// Writes the line snprintf formatted into text, a buffer of size bytes (a
// cut line ends one short of the buffer, without its newline), and gives the
// caller's errno back.
int put_line(const char *text, int formatted, size_t size, int saved) {
  size_t len = formatted <= 0                           ? 0
               : static_cast<size_t>(formatted) >= size ? size - 1
                                                        : static_cast<size_t>(formatted);
  int result = len > 0 ? log_write(text, len) : 0;
  errno = saved;
  return result;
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
  if (fmt != nullptr) vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  char text[299];
  return put_line(text,
                  snprintf(text, sizeof text, "  %s(): %s: %d: %s\n", or_empty(func),
                           or_empty(file), line, message),
                  sizeof text, saved);
}

int log_syserr(int level, const char *func, const char *file, int line) {
  if (level < log_threshold) return 0;
  int saved = errno;
  char text[255];
  // %m reads errno, which still holds the caller's value here.
  return put_line(text,
                  snprintf(text, sizeof text, "  SYSERROR: %s(): %s: %d: %m\n", or_empty(func),
                           or_empty(file), line),
                  sizeof text, saved);
}

int log_failed(int level, const char *func, const char *file, int line) {
  if (level < log_threshold) return 0;
  int saved = errno;
  char text[255];
  return put_line(
      text,
      snprintf(text, sizeof text, "  FAILED: %s(): %s: %d\n", or_empty(func), or_empty(file), line),
      sizeof text, saved);
}
