// Hex text of bytes and back, as the tools write and read it in card files,
// logs and their JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

enum class HexCase { Lower, Upper };

inline std::string to_hex(const uint8_t *data, size_t len, HexCase letters = HexCase::Lower) {
  const char *digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

inline std::string to_hex(const std::vector<uint8_t> &bytes, HexCase letters = HexCase::Lower) {
  return to_hex(bytes.data(), bytes.size(), letters);
}

// Digits of either case; the characters in `skip` may stand between digits
// (typed input); anything else, or an odd digit count, fails.
inline std::optional<std::vector<uint8_t>> from_hex(std::string_view text,
                                                    std::string_view skip = {}) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  int hi = -1;
  for (char c : text) {
    if (skip.find(c) != std::string_view::npos) continue;
    int v = nibble(c);
    if (v < 0) return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) return std::nullopt;
  return out;
}

}  // namespace tools
