// The start-up options' reader: a configuration file of name=value lines
// against a table with every kind of option (flag, text, number, lists of
// each), then values stored as the command line stores them, then every
// value read back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/app.h"
#include "runtime/app_options.h"

namespace {

const AppOption TABLE[] = {
    {"server", 's', nullptr, OPT_STRING, "server"},
    {"verbose", 'v', nullptr, OPT_FLAG, "verbose"},
    {"count", 'c', nullptr, OPT_INT, "count"},
    {"host", 'h', nullptr, OPT_STRING + OPT_LIST, "hosts"},
    {"port", 'p', nullptr, OPT_INT + OPT_LIST, "ports"},
    {"debug", 'd', nullptr, OPT_FLAG + OPT_LIST, "debug level"},
    {"conf", 'f', nullptr, OPT_CONF, "configuration file"},
    {nullptr, 0, nullptr, OPT_STRING + OPT_LIST, nullptr},  // positional words
};
constexpr int ROWS = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  // The first two bytes: how much of the rest is the file; after it come
  // stored values, each a row byte and a zero-ended text.
  size_t file_len;
  const uint8_t *file = in.take(in.u16(), &file_len);
  app_opt_reset();
  if (file_len > 0) {
    FILE *f = fmemopen(const_cast<uint8_t *>(file), file_len, "r");
    if (f != nullptr) {
      app_read_conf(TABLE, f);
      fclose(f);
    }
  }
  while (!in.empty()) {
    const AppOption *row = &TABLE[in.byte() % (ROWS + 1)];
    size_t n;
    const uint8_t *p = in.take(in.byte(), &n);
    std::string text(reinterpret_cast<const char *>(p), n);
    app_opt_store(row, text.c_str());
  }
  size_t seen = 0;
  for (int r = 0; r <= ROWS; ++r) {
    const char *name = TABLE[r].name;
    if (const char *t = app_opt_get(name, 0, 0); t != nullptr && (TABLE[r].kind & OPT_LIST) == 0)
      seen += strlen(t);
    for (int i = -1; i < 70; ++i) {
      const char *t = app_opt_get(name, 1, i);
      if (t != nullptr) seen += strlen(t);
    }
    if (OptionValue *v = app_opt_find(name); v != nullptr && v->value != nullptr) {
      int kind = v->kind;
      if (kind == OPT_INT || kind == OPT_LIST + OPT_FLAG)
        seen += static_cast<size_t>(*static_cast<int *>(v->value));
      if (kind == OPT_LIST + OPT_INT) {
        int *numbers = static_cast<int *>(v->value);
        for (int i = 1; i <= numbers[0]; ++i) seen += static_cast<size_t>(numbers[i]);
      }
    }
  }
  app_opt_reset();
  return seen == 1 ? 0 : 0;
}
