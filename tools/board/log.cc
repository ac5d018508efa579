/*
 * Formats log messages with a time stamp, and bytes as hex text.
 */
#include "tools/board/log.h"

#include <cstdarg>
#include <cstdio>

namespace tav_board {

namespace {
const uint64_t start_ms = now_ms();
}  // namespace

void logf(const char *fmt, ...) {
  // vsnprintf cuts a longer message to 1023 characters.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // At 12345 ms after the start the stamp reads 12.345, padded on the left.
  uint64_t t = now_ms() - start_ms;
  fprintf(stderr, "tav_board: [%5llu.%03llu] %s\n", (unsigned long long)(t / 1000),
          (unsigned long long)(t % 1000), buf);
}

std::string hex_spaced(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace tav_board
