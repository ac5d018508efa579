// The command line's reader: the input split at NUL bytes into at most 64
// words after the program's name, read against the daemon's own options or
// a table with every kind. What must hold afterwards: the error is one the
// reader promises (an option of the table that takes a value and stands
// as given, or a value that cannot be stored), every warning is one it
// promises, every stored value came from the words (a text is a word or what
// follows "=", a list item a comma-free piece of one, a number the text's
// own value), the words are left as they were, and a second reading gives
// the same values; and when the reading succeeded, words after an unknown
// option change nothing.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/app_options.h"

namespace {

constexpr size_t MAX_WORDS = 64;

// The daemon's options first (as app/main.cc has them), then one of each
// kind more; the last row is the positional one, chosen per input.
const AppOption TABLE[] = {
    {"server", 's', nullptr, OPT_STRING, "server"},
    {"help", 'h', nullptr, OPT_FLAG + OPT_ARGV_ONLY, "print this help and exit"},
    {"version", 0, nullptr, OPT_FLAG + OPT_ARGV_ONLY, "print the version and exit"},
    {"count", 'c', nullptr, OPT_INT, "count"},
    {"host", 'H', nullptr, OPT_STRING + OPT_LIST, "hosts"},
    {"port", 'p', nullptr, OPT_INT + OPT_LIST, "ports"},
    {"verbose", 'v', nullptr, OPT_FLAG + OPT_LIST, "verbose level"},
    {"conf", 'f', nullptr, OPT_CONF, "configuration file"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};
constexpr int ROWS = 8;
constexpr int DAEMON_ROWS = 3;

void check(bool ok) {
  if (!ok) abort();
}

bool takes_value(int kind) { return (kind & ~(OPT_LIST | OPT_ARGV_ONLY)) != OPT_FLAG; }

// strtol base 0 over all of text, within int range.
bool parse_int(const std::string &text, int *out) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
    return false;
  *out = static_cast<int>(n);
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

struct Words {
  std::vector<std::string> words;  // argv[1..]

  // A whole word, or what follows the first '=' of a long option.
  bool holds_text(const char *text) const {
    for (const std::string &w : words) {
      if (w == text) return true;
      size_t eq = w.find('=');
      if (w.rfind("--", 0) == 0 && eq != std::string::npos &&
          w.compare(eq + 1, std::string::npos, text) == 0)
        return true;
    }
    return false;
  }
  bool holds_piece(const char *item) const {
    if (strchr(item, ',') != nullptr) return false;
    for (const std::string &w : words) {
      if (w.find(item) != std::string::npos) return true;
    }
    return false;
  }
  size_t letters() const {
    size_t n = 0;
    for (const std::string &w : words) n += w.size();
    return n;
  }
};

struct Reading {
  int rc;
  CommandLineError error;
  std::string warnings;
  std::string values;  // every stored value, written out
};

std::string items_of(const OptionValue *v) {
  std::string out;
  char **items = static_cast<char **>(v->text);
  for (size_t i = 0; items && items[i]; ++i) out += std::string(items[i]) + '\x1f';
  return out;
}

// The stored values written out, each checked against the words.
std::string stored_values(const Words &w, const AppOption *rows, int count, bool read_whole) {
  std::string out;
  for (int r = 0; r <= count; ++r) {
    const AppOption &row = rows[r];
    OptionValue *v = app_opt_find(row.name);
    if (v == nullptr) continue;
    int kind = row.kind & ~OPT_ARGV_ONLY;
    check(v->kind == kind);
    out += std::to_string(r) + ':';
    const char *text = static_cast<const char *>(v->text);
    if (kind == OPT_FLAG) {
      check(text != nullptr && *text == '\0' && v->value == nullptr);
    } else if (kind == OPT_LIST + OPT_FLAG) {
      int n = *static_cast<int *>(v->value);
      check(n >= 1 && static_cast<size_t>(n) <= w.letters());
      out += std::to_string(n);
    } else if (kind == OPT_INT) {
      // A number that failed leaves its node without a value; the reading
      // then stopped with an error.
      if (text == nullptr) {
        check(!read_whole && v->value == nullptr);
        continue;
      }
      int n;
      check(w.holds_text(text) && parse_int(text, &n) && n == *static_cast<int *>(v->value));
      out += text;
    } else if (kind == OPT_LIST + OPT_STRING) {
      check(v->value == v->text);
      char **items = static_cast<char **>(v->text);
      for (size_t i = 0; items && items[i]; ++i) check(w.holds_piece(items[i]));
      out += items_of(v);
    } else if (kind == OPT_LIST + OPT_INT) {
      char **items = static_cast<char **>(v->text);
      const int *numbers = static_cast<const int *>(v->value);
      size_t n_items = 0;
      while (items && items[n_items]) ++n_items;
      size_t n_numbers = numbers ? static_cast<size_t>(numbers[0]) : 0;
      // The item that failed is kept as text without its number.
      check(n_numbers == n_items || (!read_whole && n_numbers + 1 == n_items));
      for (size_t i = 0; i < n_items; ++i) {
        check(w.holds_piece(items[i]));
        int n;
        if (i < n_numbers) check(parse_int(trimmed(items[i]), &n) && n == numbers[i + 1]);
      }
      out += items_of(v);
    } else {
      check(text != nullptr && w.holds_text(text));
      out += text;
    }
    out += '\n';
  }
  return out;
}

Reading read(const Words &w, const std::vector<const char *> &argv_in, const AppOption *rows,
             int count) {
  std::vector<const char *> argv = argv_in;
  argv.push_back(nullptr);
  Reading r{};
  memset(&r.error, 0x5a, sizeof r.error);  // whatever the caller had there
  char *text = nullptr;
  size_t len = 0;
  FILE *warnings = open_memstream(&text, &len);
  check(warnings != nullptr);
  app_opt_reset();
  r.rc = app_read_command_line(static_cast<int>(argv.size() - 1), const_cast<char **>(argv.data()),
                               rows, warnings, &r.error);
  fclose(warnings);
  r.warnings.assign(text, len);
  free(text);
  r.values = stored_values(w, rows, count, r.rc == 0);
  return r;
}

// The error is one of those promised: a missing value names an option of
// the table that takes one, as it stands among the words.
void check_error(const Reading &r, const Words &w, const AppOption *rows, int count) {
  const CommandLineError &e = r.error;
  check(memchr(e.message, '\0', sizeof e.message) != nullptr);
  if (r.rc == 0) {
    check(e.status == 0 && e.message[0] == '\0');
    return;
  }
  check(r.rc == -1 && e.status == 255);
  if (e.message[0] == '\0') {
    // Only a number can fail to be stored (memory aside).
    bool numbers = false;
    for (int i = 0; i < count; ++i) numbers |= (rows[i].kind & ~OPT_LIST) == OPT_INT;
    check(numbers);
    return;
  }
  std::string m = e.message;
  const std::string head = "option \"", tail = "\" require an argument\n";
  check(m.size() > head.size() + tail.size() && m.rfind(head, 0) == 0 &&
        m.compare(m.size() - tail.size(), tail.size(), tail) == 0);
  std::string option = m.substr(head.size(), m.size() - head.size() - tail.size());
  bool named = false;
  for (int i = 0; i < count; ++i) {
    if (!takes_value(rows[i].kind)) continue;
    if (option == std::string("--") + rows[i].name) {
      for (const std::string &word : w.words) named |= word == option;
    } else if (option.size() == 2 && option[0] == '-' && rows[i].letter == option[1]) {
      for (const std::string &word : w.words)
        named |= word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
                 word.find(option[1]) != std::string::npos;
    }
  }
  check(named);
}

void check_warnings(const std::string &text, const AppOption *rows, int count) {
  const AppOption &positional = rows[count];
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    check(nl != std::string::npos);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line == "Warning: no argument needed!") {
      check(positional.kind == OPT_FLAG);
      continue;
    }
    bool known = false;
    for (int i = 0; i < count; ++i) {
      known |= !takes_value(rows[i].kind) && line == std::string("Warning: option \"--") +
                                                         rows[i].name +
                                                         "\" should not have an argument";
    }
    check(known);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  // The first byte: the table (the daemon's or all kinds) and what the
  // positional words are (a flag: warned about; a list of texts).
  uint8_t shape = in.byte();
  int count = (shape & 1) ? ROWS : DAEMON_ROWS;
  AppOption rows[ROWS + 1];
  memcpy(rows, TABLE, sizeof rows);
  rows[count] = TABLE[ROWS];
  rows[count].kind = (shape & 2) ? OPT_STRING + OPT_LIST : OPT_FLAG;

  Words w;
  size_t n;
  const char *rest = reinterpret_cast<const char *>(in.take(in.left(), &n));
  for (size_t at = 0; at < n && w.words.size() < MAX_WORDS;) {
    const char *nul = static_cast<const char *>(memchr(rest + at, '\0', n - at));
    size_t len = nul ? static_cast<size_t>(nul - (rest + at)) : n - at;
    w.words.emplace_back(rest + at, len);
    at += len + 1;
  }
  std::vector<const char *> argv = {"tav_sim"};
  for (const std::string &word : w.words) argv.push_back(word.c_str());
  const Words before = w;

  Reading first = read(w, argv, rows, count);
  check_error(first, w, rows, count);
  check_warnings(first.warnings, rows, count);
  for (size_t i = 0; i < w.words.size(); ++i) check(w.words[i] == before.words[i]);

  Reading again = read(w, argv, rows, count);
  check(again.rc == first.rc && again.error.status == first.error.status &&
        strcmp(again.error.message, first.error.message) == 0 && again.warnings == first.warnings &&
        again.values == first.values);

  // Nothing after an option the table does not know is read (a "--" at
  // the end would take it as a positional word).
  if (first.rc == 0 && (w.words.empty() || w.words.back() != "--")) {
    std::vector<const char *> longer = argv;
    longer.push_back("--no-such-option");
    for (size_t i = 1; i < argv.size(); ++i) longer.push_back(argv[i]);
    longer.push_back("-s");
    Reading cut = read(w, longer, rows, count);
    check(cut.rc == 0 && cut.values == first.values && cut.warnings == first.warnings);
  }
  app_opt_reset();
  return 0;
}
