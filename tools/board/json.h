// The board's JSON answers, through nlohmann-json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tav_board {

using Json = nlohmann::ordered_json;

// Compact, keys in the order given, one line; bytes that are not UTF-8
// replaced.
inline std::string dump(const Json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tav_board
