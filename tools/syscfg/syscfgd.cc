// syscfgd: the board's configuration store (tools/syscfg/server.h), on the
// board's socket and store file unless told others.
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/paths.h"
#include "tools/syscfg/server.h"

namespace syscfg {
namespace {

// Goes to stdout when help was asked for and to stderr after an error. The text is a printf
// format, so each "%%" prints as one '%'.
void usage(FILE *out) {
  fprintf(out,
          "usage: syscfgd [--socket PATH] [--store FILE] [--defaults FILE] [--help] [--version]\n"
          "\n"
          "The board's configuration store. Answers \"?KEY\", \"KEY=VALUE\", \"%%unset KEY\"\n"
          "and \"%%list\" requests on a Unix-domain datagram socket and keeps the values in\n"
          "a KEY=VALUE text file.\n"
          "\n"
          "  --socket PATH    socket to serve (default %s)\n"
          "  --store FILE     store file (default %s)\n"
          "  --defaults FILE  KEY=VALUE file seeding keys the store does not hold yet\n"
          "  --help           this text\n"
          "  --version        the version\n"
          "\n"
          "Both defaults are taken under $TAV_SIM_ROOT when that is set and not empty\n",
          platform_board_path(PlatformPath::SyscfgServer),
          platform_board_path(PlatformPath::SyscfgStore));
  // Finishes the sentence left open above. platform_root() is an empty string when no root is in
  // force; otherwise the paths actually used are shown next to the board's own.
  if (*platform_root())
    fprintf(out, "(now %s: %s and %s).\n", platform_root(),
            platform_path(PlatformPath::SyscfgServer), platform_path(PlatformPath::SyscfgStore));
  else
    fprintf(out, "(unset now).\n");
  fprintf(out,
          "Stops on SIGTERM or SIGINT. Exit status: 0 stopped, 1 could not start, 2 usage\n"
          "error.\n");
}

}  // namespace
}  // namespace syscfg

int main(int argc, char **argv) {
  using namespace syscfg;
  ServerOptions opt;
  // Set before the arguments are read, so an option simply overwrites its default and the last of
  // a repeated option wins.
  opt.socket_path = platform_path(PlatformPath::SyscfgServer);
  opt.store_path = platform_path(PlatformPath::SyscfgStore);
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    std::string *target = nullptr;
    // Without '=' find() gives npos and the name is the whole argument. "--store=/a=b" splits at
    // the first '=' into "--store" and "/a=b".
    std::string_view name = arg.substr(0, arg.find('='));
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--version") {
      printf("syscfgd %s\n", TAV_VERSION);
      return 0;
    } else if (name == "--socket") {
      target = &opt.socket_path;
    } else if (name == "--store") {
      target = &opt.store_path;
    } else if (name == "--defaults") {
      target = &opt.defaults_path;
    } else {
      fprintf(stderr, "syscfgd: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
    // A shorter name means the argument had an '='. Otherwise the next argument is taken as the
    // value whatever it looks like, even if it starts with "--".
    if (name.size() < arg.size()) {
      *target = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      *target = argv[++i];
    } else {
      fprintf(stderr, "syscfgd: %s needs a value\n", argv[i]);
      return 2;
    }
    // Catches both "--store=" and an empty separate argument. The message uses name because
    // argv[i] may by now be the value, and gives its length because a view into "--store=" has no
    // terminator of its own.
    if (target->empty()) {
      fprintf(stderr, "syscfgd: %.*s needs a non-empty value\n", static_cast<int>(name.size()),
              name.data());
      return 2;
    }
  }
  Server server(std::move(opt));
  // The arguments were valid by this point, so failing to start gives 1, not the usage status 2.
  if (!server.start()) return 1;
  return server.run();
}
