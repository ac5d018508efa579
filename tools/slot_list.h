// Slot lists as the tools' --slot options take them: "1,3,5-8", slots 1 to
// 999, in the order given, each slot once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tools {

// Appends the slots of the list that `out` does not hold yet (an option
// given twice adds to the first); false on anything but such a list.
inline bool parse_slot_list(std::string_view s, std::vector<uint32_t> *out) {
  auto number = [](std::string_view t, uint32_t *v) {
    if (t.empty() || t.size() > 3) return false;
    *v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + static_cast<uint32_t>(c - '0');
    }
    return *v >= 1;
  };
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t dash = item.find('-');
    uint32_t a = 0, b = 0;
    if (!number(item.substr(0, dash), &a)) return false;
    b = a;
    if (dash != std::string_view::npos && !number(item.substr(dash + 1), &b)) return false;
    if (b < a) return false;
    for (uint32_t v = a; v <= b; ++v)
      if (std::find(out->begin(), out->end(), v) == out->end()) out->push_back(v);
  }
  return !out->empty();
}

}  // namespace tools
