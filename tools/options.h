// The tools' command lines: one table of options that is read and that
// --help is printed from, so the manual pages are checked against one source.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// A whole decimal word (a leading '-' for a negative one) within [min, max];
// nothing for anything else (a '+', blanks, a trailing character, a number
// out of range, more than 18 digits).
std::optional<int64_t> number(std::string_view text, int64_t min, int64_t max);

// One option and its lines in --help.
struct Option {
  const char *names;  // "--slots", or its forms "-v, --verbose"
  const char *value;  // what follows it in --help ("N", "FILE"); nullptr: it takes none
  const char *help;   // its text; '\n' begins another line under it
  // Takes the value ("" for an option that takes none); returns why it
  // will not, or "".
  std::function<std::string(const std::string &value)> take;
};

struct CommandLine {
  const char *program;  // "tav_server"
  std::string head;     // usage lines and text above the options
  std::vector<Option> options;
  std::string tail;  // text below them (commands, exit status)
  // The first word ends the options: what follows is the command's, even
  // a word that begins with '-' (a value such as -1).
  bool options_first = false;
};

// What each kind of option does with its value, for the tables.
std::function<std::string(const std::string &)> set_flag(bool *out, bool to = true);
template <class T>
std::function<std::string(const std::string &)> set_to(T *out, T to) {
  return [out, to](const std::string &) {
    *out = to;
    return std::string();
  };
}
std::function<std::string(const std::string &)> set_text(std::string *out,
                                                         bool may_be_empty = false);
// A number in [min, max] times `scale` (1000 for seconds given in ms).
std::function<std::string(const std::string &)> set_number(int64_t *out, int64_t min, int64_t max,
                                                           int64_t scale = 1);
std::function<std::string(const std::string &)> set_number(int *out, int64_t min, int64_t max);

// The whole --help text: head, "options:", one row per option (with
// -h, --help and --version at the end), then tail.
std::string help_text(const CommandLine &cl);

// Reads argv[1..]: "--name VALUE", "--name=VALUE", "-x VALUE", flags, and
// words (everything else, and all after "--") into *words in order. On
// --help or --version prints it on standard output and returns 0; on a bad
// option writes "PROGRAM: why (see PROGRAM --help)" on standard error and
// returns 2; returns -1 when the program is to go on.
int read_command_line(const CommandLine &cl, int argc, char **argv,
                      std::vector<std::string> *words);

// Writes "PROGRAM: why (see PROGRAM --help)" on standard error; returns 2,
// the exit status of a usage error.
int usage_error(const char *program, const std::string &why);

}  // namespace tools
