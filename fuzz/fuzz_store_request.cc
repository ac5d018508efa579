// The store server's side: request datagrams from anyone on the board
// (get, set, %unset, %list, anything else) applied to the values as the server
// applies them, and the store file read back. What holds afterwards: every
// stored key and value passes the store's checks, a get reply of any value
// fits the daemon's receive, a %list reply is whole lines within its size,
// and the file text of the values reads back as the same values.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/syscfg/store.h"

using namespace syscfg;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  Values values;
  // A store file first, then requests, each with a 2-byte length.
  size_t n;
  const uint8_t *p = in.take(in.u16() & 4095, &n);
  int skipped = 0;
  parse_values(std::string_view(reinterpret_cast<const char *>(p), n), &values, in.byte() & 1,
               &skipped);
  while (!in.empty()) {
    p = in.take(in.u16() % (MAX_REQUEST + 1), &n);
    Request r = parse_request(std::string_view(reinterpret_cast<const char *>(p), n));
    switch (r.kind) {
      case Request::Get:
        check(key_problem(r.key).empty());
        break;
      case Request::Set:
        check(key_problem(r.key).empty() && value_problem(r.value).empty());
        values[std::string(r.key)] = std::string(r.value);
        break;
      case Request::Unset:
        check(key_problem(r.key).empty());
        values.erase(std::string(r.key));
        break;
      case Request::List:
        send_list(values, [](const std::string &chunk) {
          check(!chunk.empty() && chunk.back() == '\n');
          check(chunk.size() <= LIST_CHUNK || chunk.find('\n') == chunk.size() - 1);
          return true;
        });
        break;
      case Request::Bad:
        check(!r.error.empty());
        break;
    }
  }
  for (const auto &[key, value] : values) {
    check(key_problem(key).empty() && value_problem(value).empty());
    check(1 + value.size() <= 511);
  }
  Values again;
  int bad = 0;
  parse_values(format_values(values), &again, false, &bad);
  check(bad == 0 && again == values);
  return 0;
}
