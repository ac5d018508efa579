// Test support: the command lines that leave an option without its value,
// each with the one line written before the exit with status 255. The
// reader, app_init and the daemon itself are checked against this one table.
#pragma once

#include <vector>

namespace tavtest {

struct MissingValue {
  std::vector<const char *> words;
  const char *message;
};

inline const MissingValue MISSING_VALUES[] = {
    {{"-s"}, "option \"-s\" require an argument\n"},
    {{"-sx", "127.0.0.1"}, "option \"-s\" require an argument\n"},
    {{"--server"}, "option \"--server\" require an argument\n"},
    {{"--server", "-x"}, "option \"--server\" require an argument\n"},
    {{"-s", "h", "--server"}, "option \"--server\" require an argument\n"},
};

}  // namespace tavtest
