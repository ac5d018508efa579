// The commands of a running board and the words each takes after its name:
// one table for the command line and for the board that answers them, so
// every command refuses a word too many the same way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tav_board {

struct CommandDef {
  const char *name;
  size_t min_words, max_words;  // positional words after the name
  const char *option;           // the one option it takes, or nullptr
  bool option_takes_value;
  const char *usage;  // after "tav_board --root DIR "
};

constexpr size_t ANY_WORDS = 1000;
constexpr CommandDef COMMANDS[] = {
    {"status", 0, 0, nullptr, false, "status [--json]"},
    {"insert", 1, 1, nullptr, false, "insert N [--json]"},
    {"remove", 1, 1, nullptr, false, "remove N [--json]"},
    {"press", 1, 1, "--ms", true, "press KEY [--ms MS] [--json]"},
    {"hold", 1, 1, nullptr, false, "hold KEY [--json]"},
    {"release", 1, 1, nullptr, false, "release KEY [--json]"},
    {"reboots", 0, 0, nullptr, false, "reboots [--json]"},
    {"stop", 0, 0, "--force", false, "stop [--force] [--json]"},
    {"fifo", 1, ANY_WORDS, nullptr, false, "fifo LINE... [--json]"},
    {"wait", 0, 0, "--daemon", false, "wait [--daemon] [--json]"},
};

struct Command {
  std::vector<std::string> words;  // the name, then the positional words
  bool has_option = false;
  std::string option_value;
  std::string problem;  // empty when the words fit the command's entry
};

// Reads a request: the name, positional words and the command's option,
// e.g. "press up --ms 300". A problem reads like
// "status: unexpected word 'x' (usage: tav_board --root DIR status [--json])".
inline Command parse_command(const std::vector<std::string> &words) {
  Command cmd;
  if (words.empty()) {
    cmd.problem = "no command";
    return cmd;
  }
  const CommandDef *def = nullptr;
  for (const CommandDef &c : COMMANDS)
    if (words[0] == c.name) def = &c;
  if (!def) {
    cmd.problem = "unknown command '" + words[0] + "'";
    return cmd;
  }
  std::string usage = std::string(" (usage: tav_board --root DIR ") + def->usage + ")";
  cmd.words.push_back(words[0]);
  for (size_t i = 1; i < words.size(); ++i) {
    if (def->option && words[i] == def->option) {
      cmd.has_option = true;
      if (def->option_takes_value) {
        if (++i == words.size()) {
          cmd.problem = words[0] + ": " + def->option + " needs a value" + usage;
          return cmd;
        }
        cmd.option_value = words[i];
      }
    } else if (cmd.words.size() - 1 == def->max_words) {
      cmd.problem = words[0] + ": unexpected word '" + words[i] + "'" + usage;
      return cmd;
    } else {
      cmd.words.push_back(words[i]);
    }
  }
  if (cmd.words.size() - 1 < def->min_words) cmd.problem = words[0] + ": missing words" + usage;
  return cmd;
}

}  // namespace tav_board
