// syscfg: reads and writes the board's configuration store from the shell.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"
#include <nlohmann/json.hpp>

#include "tools/fd.h"
#include "tools/syscfg/store.h"

namespace syscfg {

using tools::Fd;
namespace {

enum Exit { kDone = 0, kNotFound = 1, kFailed = 2 };

void usage(FILE *out) {
  fprintf(out,
          "usage: syscfg [--socket PATH] [--timeout MS] COMMAND\n"
          "\n"
          "  get KEY          print the value of KEY\n"
          "  set KEY VALUE    store VALUE under KEY (also: set KEY=VALUE)\n"
          "  unset KEY        remove KEY\n"
          "  list [--json]    print every KEY=VALUE (or one JSON object)\n"
          "  --help           this text\n"
          "  --version        the version\n"
          "\n"
          "The store's socket is %s, taken under $TAV_SIM_ROOT when that is\n"
          "set and not empty ",
          platform_board_path(PlatformPath::SyscfgServer));
  if (*platform_root())
    fprintf(out, "(now %s: %s)", platform_root(), platform_path(PlatformPath::SyscfgServer));
  else
    fprintf(out, "(unset now)");
  fprintf(out,
          ", unless --socket names another.\n"
          "Exit status: 0 done, 1 key not found, 2 store unreachable, request refused or\n"
          "usage error.\n");
}

class Client {
 public:
  Client(std::string path, int timeout_ms) : path_(std::move(path)), timeout_ms_(timeout_ms) {}

  // An error text, or empty when the request went out.
  std::string send(std::string_view request) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return "socket path too long";
    memcpy(addr.sun_path, path_.data(), path_.size());
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) return std::string("socket: ") + strerror(errno);
    // An address of the family alone asks the kernel for a unique abstract
    // name, so the store has somewhere to answer.
    sa_family_t family = AF_UNIX;
    if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&family), sizeof family) != 0)
      return std::string("bind: ") + strerror(errno);
    if (sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&addr),
               sizeof addr) < 0)
      return strerror(errno);
    deadline_ = now_ms() + timeout_ms_;
    return {};
  }

  // One reply datagram from the store itself (anything else is ignored), or
  // false when none came in time.
  bool receive(std::string *reply) {
    std::vector<char> buf(65536);
    for (;;) {
      int64_t left = deadline_ - now_ms();
      if (left <= 0) return false;
      pollfd p = {fd_.get(), POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sockaddr_un from = {};
      socklen_t from_len = sizeof from;
      ssize_t got = recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
      if (got < 0) return false;
      size_t path_len = from_len > offsetof(sockaddr_un, sun_path)
                            ? strnlen(from.sun_path, from_len - offsetof(sockaddr_un, sun_path))
                            : 0;
      if (std::string_view(from.sun_path, path_len) != path_) continue;
      reply->assign(buf.data(), static_cast<size_t>(got));
      return true;
    }
  }

 private:
  static int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  std::string path_;
  int timeout_ms_;
  int64_t deadline_ = 0;
  Fd fd_;
};

int unreachable(const std::string &path, const std::string &why) {
  fprintf(stderr, "syscfg: store unreachable at %s: %s\n", path.c_str(), why.c_str());
  return kFailed;
}

// The commands and the words each takes after its name.
struct Command {
  const char *name;
  size_t min_words, max_words;
  const char *usage;
};
constexpr Command kCommands[] = {
    {"get", 1, 1, "get KEY"},
    {"set", 1, 2, "set KEY VALUE, or set KEY=VALUE"},
    {"unset", 1, 1, "unset KEY"},
    {"list", 0, 1, "list [--json]"},
};

// One reply to one request; empty with the failure reported when none came.
bool exchange(Client &client, const std::string &path, std::string_view request, std::string *reply,
              int *status) {
  if (std::string err = client.send(request); !err.empty()) {
    *status = unreachable(path, err);
    return false;
  }
  if (!client.receive(reply)) {
    *status = unreachable(path, "no reply");
    return false;
  }
  return true;
}

bool key_ok(std::string_view key) {
  std::string_view why = key_problem(key);
  if (why.empty()) return true;
  fprintf(stderr, "syscfg: %.*s: %.*s\n", static_cast<int>(key.size()), key.data(),
          static_cast<int>(why.size()), why.data());
  return false;
}

int run(const std::string &path, int timeout_ms, const std::vector<std::string_view> &args) {
  const std::string_view cmd = args[0];
  const Command *command = nullptr;
  for (const Command &c : kCommands)
    if (cmd == c.name) command = &c;
  if (!command) {
    fprintf(stderr, "syscfg: unknown command '%.*s'\n", static_cast<int>(cmd.size()), cmd.data());
    usage(stderr);
    return kFailed;
  }
  const size_t words = args.size() - 1;
  bool json = cmd == "list" && words == 1 && args[1] == "--json";
  // "set KEY=VALUE" is one word, "set KEY VALUE" two.
  bool set_joined = cmd == "set" && words == 1;
  if (words > command->max_words || (cmd == "list" && words == 1 && !json)) {
    std::string_view extra = args[cmd == "list" ? 1 : command->max_words + 1];
    fprintf(stderr, "syscfg: %s: unexpected word '%.*s' (usage: syscfg %s)\n", command->name,
            static_cast<int>(extra.size()), extra.data(), command->usage);
    return kFailed;
  }
  if (words < command->min_words || (set_joined && args[1].find('=') == std::string_view::npos)) {
    fprintf(stderr, "syscfg: %s: missing words (usage: syscfg %s)\n", command->name, command->usage);
    return kFailed;
  }

  Client client(path, timeout_ms);
  std::string reply;
  int status = kFailed;
  if (cmd == "get") {
    std::string key(args[1]);
    if (!key_ok(key)) return kFailed;
    if (!exchange(client, path, "?" + key, &reply, &status)) return status;
    if (!reply.empty() && reply[0] == '>') {
      printf("%s\n", reply.c_str() + 1);
      return kDone;
    }
    if (reply == kReplyNoKey) {
      fprintf(stderr, "syscfg: no such key: %s\n", key.c_str());
      return kNotFound;
    }
    fprintf(stderr, "syscfg: get %s refused: %s\n", key.c_str(), reply.c_str());
    return kFailed;
  }
  if (cmd == "set" || cmd == "unset") {
    std::string_view key = args[1], value;
    if (set_joined) {
      size_t eq = key.find('=');
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else if (cmd == "set") {
      value = args[2];
    }
    // On the wire a '=' in the key would move into the value: refused here.
    if (!key_ok(key)) return kFailed;
    std::string request = cmd == "set" ? std::string(key) + "=" + std::string(value)
                                       : std::string(kUnsetRequest) + std::string(key);
    if (!exchange(client, path, request, &reply, &status)) return status;
    if (reply.compare(0, kReplyOk.size(), kReplyOk) == 0) return kDone;
    if (cmd == "unset" && reply == kReplyNoKey) {
      fprintf(stderr, "syscfg: no such key: %.*s\n", static_cast<int>(key.size()), key.data());
      return kNotFound;
    }
    fprintf(stderr, "syscfg: %s %.*s refused: %s\n", command->name, static_cast<int>(key.size()),
            key.data(), reply.c_str());
    return kFailed;
  }
  // list
  if (std::string err = client.send(kListRequest); !err.empty()) return unreachable(path, err);
  Values values;
  std::string text;
  for (;;) {
    if (!client.receive(&reply)) return unreachable(path, "list ended early");
    if (reply.compare(0, kListEnd.size() + 1, std::string(kListEnd) + " ") == 0) {
      int skipped = 0;
      parse_values(text, &values, false, &skipped);
      size_t count = strtoul(reply.c_str() + kListEnd.size() + 1, nullptr, 10);
      if (skipped || count != values.size()) {
        fprintf(stderr, "syscfg: list incomplete: %zu of %zu keys\n", values.size(), count);
        return kFailed;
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
      out += sep + quoted(k) + ": " + quoted(v);
      sep = ", ";
    }
    printf("%s}\n", out.c_str());
  } else {
    fputs(format_values(values).c_str(), stdout);
  }
  return kDone;
}

}  // namespace
}  // namespace syscfg

int main(int argc, char **argv) {
  using namespace syscfg;
  std::string path = platform_path(PlatformPath::SyscfgServer);
  int timeout_ms = 2000;
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (args.empty() && (arg == "--help" || arg == "-h")) {
      usage(stdout);
      return kDone;
    } else if (args.empty() && arg == "--version") {
      printf("syscfg %s\n", TAV_VERSION);
      return kDone;
    } else if (args.empty() && arg == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (args.empty() && arg == "--timeout" && i + 1 < argc) {
      char *end;
      long ms = strtol(argv[++i], &end, 10);
      if (*end || ms <= 0 || ms > 600000) {
        fprintf(stderr, "syscfg: --timeout needs a number of milliseconds\n");
        return kFailed;
      }
      timeout_ms = static_cast<int>(ms);
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) {
    usage(stderr);
    return kFailed;
  }
  return run(path, timeout_ms, args);
}
