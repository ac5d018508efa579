// syscfgd: the board's configuration store (tools/syscfg/server.h), on the
// board's socket and store file unless told others.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"
#include "tools/options.h"
#include "tools/syscfg/server.h"

namespace syscfg {
namespace {

const char HEAD[] =
    "usage: syscfgd [--socket PATH] [--store FILE] [--defaults FILE] [--help] [--version]\n"
    "\n"
    "The board's configuration store. Answers \"?KEY\", \"KEY=VALUE\", \"%unset KEY\"\n"
    "and \"%list\" requests on a Unix-domain datagram socket and keeps the values in\n"
    "a KEY=VALUE text file.\n"
    "\n";

// Where the defaults are now, under $TAV_SIM_ROOT when that is set.
std::string tail_text() {
  // Built at run time because it shows the paths in force now, whereas the option help names the
  // board's fixed paths.
  std::string tail =
      std::string("\nBoth defaults are taken under $TAV_SIM_ROOT when that is set and not empty\n");
  // An empty root means TAV_SIM_ROOT is not in use, so there are no shifted paths to show.
  if (*platform_root())
    tail += std::string("(now ") + platform_root() + ": " +
            platform_path(PlatformPath::SyscfgServer) + " and " +
            platform_path(PlatformPath::SyscfgStore) + ").\n";
  else
    tail += "(unset now).\n";
  tail +=
      "Stops on SIGTERM or SIGINT. Exit status: 0 stopped, 1 could not start, 2 usage\n"
      "error.\n";
  return tail;
}

// The options write straight into o, so o must outlive the returned CommandLine and its reading.
tools::CommandLine command_line(ServerOptions &o) {
  // Static because the option table keeps only c_str() pointers; local strings would be gone once
  // this returns.
  static const std::string socket_help = std::string("socket to serve (default ") +
                                         platform_board_path(PlatformPath::SyscfgServer) + ")";
  static const std::string store_help =
      std::string("store file (default ") + platform_board_path(PlatformPath::SyscfgStore) + ")";
  return {"syscfgd",
          HEAD,
          {
              {"--socket", "PATH", socket_help.c_str(), tools::set_text(&o.socket_path)},
              {"--store", "FILE", store_help.c_str(), tools::set_text(&o.store_path)},
              {"--defaults", "FILE", "KEY=VALUE file seeding keys the store does not hold yet",
               tools::set_text(&o.defaults_path)},
          },
          tail_text()};
}

}  // namespace
}  // namespace syscfg

int main(int argc, char **argv) {
  using namespace syscfg;
  ServerOptions opt;
  // Filled in before the command line is read, so that --socket and --store replace them and an
  // option not given leaves the platform path.
  opt.socket_path = platform_path(PlatformPath::SyscfgServer);
  opt.store_path = platform_path(PlatformPath::SyscfgStore);
  std::vector<std::string> words;
  int status = tools::read_command_line(command_line(opt), argc, argv, &words);
  // A status of zero or more means the run is already settled, as after --help or a usage error,
  // and is the exit status. A negative one means go on.
  if (status >= 0) return status;
  if (!words.empty()) return tools::usage_error("syscfgd", "unexpected word '" + words[0] + "'");
  // opt is moved from here, so the command line must be fully read by now.
  Server server(std::move(opt));
  if (!server.start()) return 1;
  return server.run();
}
