// Just enough JSON writing for the board's answers.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tav_board {

inline std::string json_str(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

inline const char *json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace tav_board
