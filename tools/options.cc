#include "tools/options.h"

#include <cstring>

namespace tools {

namespace {

// Names and value take this many columns after the indent; the text follows.
constexpr size_t NAME_COLUMNS = 18;

const Option HELP_ROW = {"-h, --help", nullptr, "this text", nullptr};
const Option VERSION_ROW = {"--version", nullptr, "the version", nullptr};

// Whether `word` is one of the row's forms ("-v, --verbose").
bool row_named(const Option &o, std::string_view word) {
  std::string_view names = o.names;
  while (!names.empty()) {
    size_t end = names.find(", ");
    if (names.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 2);
  }
  return false;
}

void append_row(std::string *out, const Option &o) {
  std::string left = std::string("  ") + o.names;
  if (o.value) left += std::string(" ") + o.value;
  if (left.size() < NAME_COLUMNS + 2)
    left.resize(NAME_COLUMNS + 2, ' ');
  else
    left += "  ";
  std::string_view help = o.help;
  *out += left;
  for (;;) {
    size_t nl = help.find('\n');
    *out += help.substr(0, nl);
    *out += '\n';
    if (nl == std::string_view::npos) break;
    help.remove_prefix(nl + 1);
    *out += std::string(NAME_COLUMNS + 2, ' ');
  }
}

}  // namespace

std::optional<int64_t> number(std::string_view text, int64_t min, int64_t max) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::function<std::string(const std::string &)> set_flag(bool *out, bool to) {
  return [out, to](const std::string &) {
    *out = to;
    return std::string();
  };
}

std::function<std::string(const std::string &)> set_text(std::string *out, bool may_be_empty) {
  return [out, may_be_empty](const std::string &v) {
    if (v.empty() && !may_be_empty) return std::string("must not be empty");
    *out = v;
    return std::string();
  };
}

std::function<std::string(const std::string &)> set_number(int64_t *out, int64_t min, int64_t max,
                                                           int64_t scale) {
  return [=](const std::string &v) {
    auto n = number(v, min, max);
    if (!n) return "needs a number from " + std::to_string(min) + " to " + std::to_string(max);
    *out = *n * scale;
    return std::string();
  };
}

std::function<std::string(const std::string &)> set_number(int *out, int64_t min, int64_t max) {
  return [=](const std::string &v) {
    auto n = number(v, min, max);
    if (!n) return "needs a number from " + std::to_string(min) + " to " + std::to_string(max);
    *out = static_cast<int>(*n);
    return std::string();
  };
}

std::string help_text(const CommandLine &cl) {
  std::string out = cl.head;
  out += "options:\n";
  for (const Option &o : cl.options) append_row(&out, o);
  append_row(&out, HELP_ROW);
  append_row(&out, VERSION_ROW);
  out += cl.tail;
  return out;
}

int usage_error(const char *program, const std::string &why) {
  fprintf(stderr, "%s: %s (see %s --help)\n", program, why.c_str(), program);
  return 2;
}

int read_command_line(const CommandLine &cl, int argc, char **argv,
                      std::vector<std::string> *words) {
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options_end || a.size() < 2 || a[0] != '-') {
      words->emplace_back(a);
      options_end = options_end || cl.options_first;
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string> inline_value;
    std::string_view name = a;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      inline_value = std::string(a.substr(eq + 1));
      name = a.substr(0, eq);
    }
    if (row_named(HELP_ROW, name)) {
      fputs(help_text(cl).c_str(), stdout);
      return 0;
    }
    if (row_named(VERSION_ROW, name)) {
      printf("%s %s\n", cl.program, TAV_VERSION);
      return 0;
    }
    const Option *row = nullptr;
    for (const Option &o : cl.options)
      if (row_named(o, name)) row = &o;
    const std::string n(name);
    if (!row) return usage_error(cl.program, "unknown option " + n);
    std::string value;
    if (row->value) {
      if (inline_value)
        value = *inline_value;
      else if (i + 1 < argc)
        value = argv[++i];
      else
        return usage_error(cl.program, n + " needs " + row->value);
    } else if (inline_value) {
      return usage_error(cl.program, n + " takes no value");
    }
    if (std::string why = row->take(value); !why.empty())
      return usage_error(cl.program, n + " " + why);
  }
  return -1;
}

}  // namespace tools
