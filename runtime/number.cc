/*
 * Parses decimal text as long long, then clamps it to int.
 */
#include "runtime/number.h"

#include <climits>
#include <cstdlib>

int atoi_clamped(const char *text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
