// syscfg: reads and writes the board's configuration store from the shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/paths.h"
#include "tools/options.h"
#include "tools/syscfg/client.h"
#include "tools/syscfg/store.h"

namespace syscfg {

namespace {

// Turns one command line into one request datagram to the store and its reply into printed text
// and an exit status. main settles the socket path and the time limit, then hands the remaining
// words to run, which checks them against COMMANDS before anything is sent. get, set and unset go
// through exchange, one reply each; list calls the client's send and receive itself, because its
// answer spans several datagrams. Results go to standard output, the failures reported here to
// standard error, so a script can capture a value and still tell a missing key (1) from a failure
// (2).
enum Exit { EXIT_DONE = 0, EXIT_NOT_FOUND = 1, EXIT_FAILED = 2 };

const char HEAD[] =
    "usage: syscfg [--socket PATH] [--timeout MS] COMMAND\n"
    "\n"
    "  get KEY          print the value of KEY\n"
    "  set KEY VALUE    store VALUE under KEY (also: set KEY=VALUE)\n"
    "  unset KEY        remove KEY\n"
    "  list [--json]    print every KEY=VALUE (or one JSON object)\n"
    "\n";

// Where the socket is now, under $TAV_SIM_ROOT when that is set.
std::string tail_text() {
  std::string tail = std::string("\nThe store's socket is ") +
                     platform_board_path(PlatformPath::SyscfgServer) +
                     ", taken under $TAV_SIM_ROOT when that is\nset and not empty ";
  // The root is tested by its first character, so an empty one counts as unset, as the help text
  // says.
  if (*platform_root())
    tail += std::string("(now ") + platform_root() + ": " +
            platform_path(PlatformPath::SyscfgServer) + ")";
  else
    tail += "(unset now)";
  tail +=
      ", unless --socket names another.\n"
      "Exit status: 0 done, 1 key not found, 2 store unreachable, request refused or\n"
      "usage error.\n";
  return tail;
}

// Returns the exit status along with the message, so that callers can report and leave in one
// statement.
int unreachable(const std::string &path, const std::string &why) {
  fprintf(stderr, "syscfg: store unreachable at %s: %s\n", path.c_str(), why.c_str());
  return EXIT_FAILED;
}

// The commands and the words each takes after its name.
struct Command {
  const char *name;
  size_t min_words, max_words;
  const char *usage;
};
// The word counts are a first filter only: set takes one word for its joined form and list one for
// --json, and run checks what that single word holds.
constexpr Command COMMANDS[] = {
    {"get", 1, 1, "get KEY"},
    {"set", 1, 2, "set KEY VALUE, or set KEY=VALUE"},
    {"unset", 1, 1, "unset KEY"},
    {"list", 0, 1, "list [--json]"},
};

// One reply to one request; empty with the failure reported when none came.
bool exchange(Client &client, const std::string &path, std::string_view request, std::string *reply,
              int *status) {
  std::string why;
  std::optional<std::string> r = client.request(request, &why);
  if (!r) {
    *status = unreachable(path, why);
    return false;
  }
  *reply = std::move(*r);
  return true;
}

// Checks the key by the store's own rule before anything is sent. The views carry no terminating
// NUL, hence the %.*s with explicit lengths.
bool key_ok(std::string_view key) {
  std::string_view why = key_problem(key);
  if (why.empty()) return true;
  fprintf(stderr, "syscfg: %.*s: %.*s\n", static_cast<int>(key.size()), key.data(),
          static_cast<int>(why.size()), why.data());
  return false;
}

// args[0] must exist; main turns an empty command line away before the call. Returns the process's
// exit status.
int run(const std::string &path, int timeout_ms, const std::vector<std::string_view> &args) {
  const std::string_view cmd = args[0];
  const Command *command = nullptr;
  for (const Command &c : COMMANDS)
    if (cmd == c.name) command = &c;
  if (!command) return tools::usage_error("syscfg", "unknown command '" + std::string(cmd) + "'");
  const size_t words = args.size() - 1;
  bool json = cmd == "list" && words == 1 && args[1] == "--json";
  // "set KEY=VALUE" is one word, "set KEY VALUE" two.
  bool set_joined = cmd == "set" && words == 1;
  if (words > command->max_words || (cmd == "list" && words == 1 && !json)) {
    // For get, set and unset this is the first word too many: "get A B" has two words where one is
    // allowed, so args[2], "B", is named.
    std::string_view extra = args[cmd == "list" ? 1 : command->max_words + 1];
    fprintf(stderr, "syscfg: %s: unexpected word '%.*s' (usage: syscfg %s)\n", command->name,
            static_cast<int>(extra.size()), extra.data(), command->usage);
    return EXIT_FAILED;
  }
  // A lone word after set must contain '=', which the split further down relies on: find there
  // cannot come back empty-handed.
  if (words < command->min_words || (set_joined && args[1].find('=') == std::string_view::npos)) {
    fprintf(stderr, "syscfg: %s: missing words (usage: syscfg %s)\n", command->name,
            command->usage);
    return EXIT_FAILED;
  }

  Client client(path, timeout_ms);
  std::string reply;
  int status = EXIT_FAILED;
  if (cmd == "get") {
    std::string key(args[1]);
    if (!key_ok(key)) return EXIT_FAILED;
    if (!exchange(client, path, "?" + key, &reply, &status)) return status;
    // The '>' marks a value and is cut off before printing; a key stored with an empty value
    // answers ">" alone and prints an empty line, with status 0.
    if (!reply.empty() && reply[0] == '>') {
      printf("%s\n", reply.c_str() + 1);
      return EXIT_DONE;
    }
    if (reply == REPLY_NO_KEY) {
      fprintf(stderr, "syscfg: no such key: %s\n", key.c_str());
      return EXIT_NOT_FOUND;
    }
    fprintf(stderr, "syscfg: get %s refused: %s\n", key.c_str(), reply.c_str());
    return EXIT_FAILED;
  }
  if (cmd == "set" || cmd == "unset") {
    std::string_view key = args[1], value;
    if (set_joined) {
      // The first '=' splits, so "set A=B=C" stores "B=C" under A. "set A=" stores an empty value,
      // and "set =B" leaves an empty key, which key_ok refuses.
      size_t eq = key.find('=');
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else if (cmd == "set") {
      value = args[2];
    }
    // On the wire a '=' in the key would move into the value: refused here.
    if (!key_ok(key)) return EXIT_FAILED;
    std::string request = cmd == "set" ? std::string(key) + "=" + std::string(value)
                                       : std::string(UNSET_REQUEST) + std::string(key);
    if (!exchange(client, path, request, &reply, &status)) return status;
    if (reply.compare(0, REPLY_OK.size(), REPLY_OK) == 0) return EXIT_DONE;
    if (cmd == "unset" && reply == REPLY_NO_KEY) {
      fprintf(stderr, "syscfg: no such key: %.*s\n", static_cast<int>(key.size()), key.data());
      return EXIT_NOT_FOUND;
    }
    // Refusals that only the store can decide, such as its bound on keys, arrive here and are
    // shown in its own words.
    fprintf(stderr, "syscfg: %s %.*s refused: %s\n", command->name, static_cast<int>(key.size()),
            key.data(), reply.c_str());
    return EXIT_FAILED;
  }
  // list
  if (std::string err = client.send(LIST_REQUEST); !err.empty()) return unreachable(path, err);
  Values values;
  std::string text;
  for (;;) {
    if (!client.receive(&reply)) return unreachable(path, "list ended early");
    // No line of the listing can pass for the end mark, since a stored key never starts with '%'.
    // For "%end 12\n" the number is read from offset 5, giving 12.
    if (reply.compare(0, LIST_END.size() + 1, std::string(LIST_END) + " ") == 0) {
      int skipped = 0;
      parse_values(text, &values, false, &skipped);
      size_t count = strtoul(reply.c_str() + LIST_END.size() + 1, nullptr, 10);
      // The count in the end mark shows whether a datagram was lost: with 40 keys announced and 38
      // parsed, nothing is printed to standard output and the status is 2. An empty store
      // announces 0 and passes.
      if (skipped || count != values.size()) {
        fprintf(stderr, "syscfg: list incomplete: %zu of %zu keys\n", values.size(), count);
        return EXIT_FAILED;
      }
      break;
    }
    text += reply;
  }
  if (json) {
    // Store values are bytes: what is not UTF-8 is replaced, not refused.
    auto quoted = [](const std::string &s) {
      return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out = "{";
    const char *sep = "";
    for (const auto &[k, v] : values) {
      // Each value becomes a JSON string, even a number: a=1 and b=2 give {"a": "1", "b": "2"}.
      // The separator is empty before the first pair only.
      out += sep + quoted(k) + ": " + quoted(v);
      sep = ", ";
    }
    printf("%s}\n", out.c_str());
  } else {
    fputs(format_values(values).c_str(), stdout);
  }
  return EXIT_DONE;
}

}  // namespace
}  // namespace syscfg

int main(int argc, char **argv) {
  using namespace syscfg;
  // Set before the options are read, so that --socket replaces it and the platform's path stands
  // otherwise.
  std::string path = platform_path(PlatformPath::SyscfgServer);
  int timeout_ms = 2000;
  tools::CommandLine cl = {"syscfg",
                           HEAD,
                           {
                               {"--socket", "PATH", "the store's socket", tools::set_text(&path)},
                               {"--timeout", "MS", "how long to wait for an answer (2000)",
                                tools::set_number(&timeout_ms, 1, 600000)},
                           },
                           tail_text(),
                           true};
  std::vector<std::string> words;
  int status = tools::read_command_line(cl, argc, argv, &words);
  // Zero or more is a finished run's exit status; a negative value means carry on with the
  // command.
  if (status >= 0) return status;
  if (words.empty()) return tools::usage_error("syscfg", "no command given");
  // These views point into words, which must stay alive and unchanged until run returns.
  std::vector<std::string_view> args(words.begin(), words.end());
  return run(path, timeout_ms, args);
}
