/*
 * Turns request datagrams and the store's file text into keys and values, and values back into
 * file text. parse_request and parse_values both go through key_problem and value_problem, so a
 * pair the one accepts can be read back by the other. The functions keep no state between calls.
 */
#include "tools/syscfg/store.h"

namespace syscfg {

std::string_view key_problem(std::string_view key) {
  if (key.empty()) return "empty key";
  if (key.size() > MAX_KEY) return "key too long";
  // The length is given because the set holds a NUL, at which a plain literal would end.
  if (key.find_first_of(std::string_view("=\n\0", 3)) != std::string_view::npos)
    return "key holds '=', newline or NUL";
  if (key[0] == '#' || key[0] == '%') return "key starts with '#' or '%'";
  return {};
}

std::string_view value_problem(std::string_view value) {
  if (value.size() > MAX_VALUE) return "value too long";
  if (value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
    return "value holds newline or NUL";
  return {};
}

// The views in the result point into d, so its buffer must outlive the Request. The kind stays Bad
// until the last check has passed.
Request parse_request(std::string_view d) {
  Request r{Request::Bad, {}, {}, {}};
  if (d.empty()) {
    r.error = "empty request";
  } else if (d == LIST_REQUEST) {
    r.kind = Request::List;
  } else if (d.substr(0, UNSET_REQUEST.size()) == UNSET_REQUEST) {
    r.key = d.substr(UNSET_REQUEST.size());
    r.error = key_problem(r.key);
    if (r.error.empty()) r.kind = Request::Unset;
  } else if (d[0] == '?') {
    r.key = d.substr(1);
    r.error = key_problem(r.key);
    if (r.error.empty()) r.kind = Request::Get;
  } else if (size_t eq = d.find('='); eq != std::string_view::npos) {
    r.key = d.substr(0, eq);
    r.value = d.substr(eq + 1);
    r.error = key_problem(r.key);
    if (r.error.empty()) r.error = value_problem(r.value);
    if (r.error.empty()) r.kind = Request::Set;
  } else {
    r.error = "malformed request";
  }
  return r;
}

void parse_values(std::string_view text, Values *values, bool keep_existing, int *skipped) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (eq == std::string_view::npos || !key_problem(key).empty() ||
        !value_problem(value).empty()) {
      // The caller may pass null when it does not want the count.
      if (skipped) ++*skipped;
      continue;
    }
    auto it = values->find(key);
    if (it == values->end())
      values->emplace(std::string(key), std::string(value));
    else if (!keep_existing)
      it->second = value;
  }
}

std::string format_values(const Values &values) {
  std::string out;
  for (const auto &[key, value] : values) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

// With page 4096, a file of 4090 bytes and an 8-byte line, room is 6: six newlines go in and the
// line starts at 4096. At an exact multiple room is a whole page and nothing is added. A line
// longer than a page must cross one anyway and gets no padding. parse_values skips the empty
// lines.
std::string append_text(std::string_view key, std::string_view value, size_t file_size,
                        bool line_open, size_t page) {
  std::string data;
  if (line_open) {
    data += '\n';
    ++file_size;
  }
  // The 2 counts the '=' and the newline.
  size_t line = key.size() + value.size() + 2;
  size_t room = page - file_size % page;
  if (line > room && line <= page) data.append(room, '\n');
  data.append(key);
  data += '=';
  data.append(value);
  data += '\n';
  return data;
}

}  // namespace syscfg
