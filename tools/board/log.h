// The board's log: one stderr line per event, stamped with the seconds
// since the board started, so the daemon's sequences (power, reset, paced
// writes) can be timed from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/mono_clock.h"

namespace tav_board {

inline uint64_t now_ms() { return static_cast<uint64_t>(tools::mono_ms()); }

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "3b 16 94"
std::string hex_spaced(const uint8_t *p, size_t n);

}  // namespace tav_board
