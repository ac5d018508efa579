// The configuration store's values and its request language, shared by the
// store server and the command-line client. Nothing here touches a socket.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace syscfg {

// The daemon cuts its keys to 32 characters; a request datagram is at most
// 511 bytes, and a get reply (">" + value) must fit the daemon's 511-byte
// receive, so a value the store accepts can always be read back whole.
constexpr size_t MAX_KEY = 32;
constexpr size_t MAX_VALUE = 510;
constexpr size_t MAX_REQUEST = 1024;
// What the store holds at most: a few hundred keys serve a board, and every
// rewrite of the file writes them all.
constexpr size_t MAX_KEYS = 4096;
constexpr size_t MAX_BYTES = 1 << 20;  // keys and values together
// The store's socket: its user and group may ask and set, nobody else.
constexpr unsigned SOCKET_MODE = 0660;
// A %list reply datagram carries whole "KEY=VALUE\n" lines up to this size.
constexpr size_t LIST_CHUNK = 2048;

constexpr std::string_view LIST_REQUEST = "%list";
constexpr std::string_view UNSET_REQUEST = "%unset ";  // followed by the key
constexpr std::string_view LIST_END = "%end";
constexpr std::string_view REPLY_OK = "!OK";
constexpr std::string_view REPLY_NO_KEY = "!ERR no such key";

using Values = std::map<std::string, std::string, std::less<>>;

// Empty when the key can be stored, else why not. A key is 1..32 bytes,
// without '=', newline or NUL, and does not start with '#' (comment lines
// of the file) or '%' (requests of the store).
std::string_view key_problem(std::string_view key);
// Empty when the value can be stored: at most 510 bytes, no newline or NUL.
std::string_view value_problem(std::string_view value);

struct Request {
  enum Kind { Get, Set, Unset, List, Bad } kind;
  std::string_view key;
  std::string_view value;
  std::string_view error;  // Bad: the reply text after "!ERR "
};
Request parse_request(std::string_view datagram);

// Reads KEY=VALUE lines (empty lines and '#' comments skipped) into values,
// replacing keys already there unless keep_existing. Lines that cannot be
// stored are skipped and counted in *skipped. The text of the file.
void parse_values(std::string_view text, Values *values, bool keep_existing, int *skipped);
// The file text of values: one "KEY=VALUE\n" line per key, in key order.
std::string format_values(const Values &values);
// What appends the change KEY=VALUE to a file of file_size bytes: the line,
// after as many empty lines as keep it from crossing a multiple of page
// bytes (a write is copied page by page, and a kill may come between two);
// first a newline when the file's last line is open (a file edited by hand
// or cut short), which would otherwise take the line in.
std::string append_text(std::string_view key, std::string_view value, size_t file_size,
                        bool line_open, size_t page = 4096);

// The reply datagrams of %list: whole lines, each datagram at most
// LIST_CHUNK bytes, then a last datagram "%end N\n" with the key count.
template <typename Send>
bool send_list(const Values &values, Send send) {
  std::string chunk;
  for (const auto &[key, value] : values) {
    std::string line = key + "=" + value + "\n";
    if (!chunk.empty() && chunk.size() + line.size() > LIST_CHUNK) {
      if (!send(chunk)) return false;
      chunk.clear();
    }
    chunk += line;
  }
  if (!chunk.empty() && !send(chunk)) return false;
  return send(std::string(LIST_END) + " " + std::to_string(values.size()) + "\n");
}

}  // namespace syscfg
