// tav_board: the simulated board, and the commands that control a running one.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/board/board.h"
#include "tools/board/cardfile.h"
#include "tools/board/client.h"
#include "tools/board/commands.h"
#include "tools/options.h"

namespace {

// Resolves the running program through /proc, not argv[0], so the result does not depend on the
// current directory or PATH. For /opt/x/bin/tav_board, "syscfgd" gives /opt/x/bin/syscfgd. If the
// link cannot be read, the bare name comes back.
std::string next_to_self(const char *name) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  // readlink does not terminate what it writes; the buffer size passed above leaves room for this
  // zero.
  self[n] = 0;
  std::string dir(self);
  dir.erase(dir.rfind('/') + 1);
  return dir + name;
}

// Only prefixes the current directory and does not tidy the path: "../b" in /a gives /a/../b. An
// empty path stays empty, so an empty --root still meets the "required" check in main.
std::string absolute(const std::string &p) {
  if (p.empty() || p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

const char HEAD[] =
    "usage: tav_board --root DIR [--slots N] [options]     serve a board under DIR\n"
    "       tav_board --print-cards [--slots N]            print the default cards as a card "
    "file\n"
    "       tav_board --root DIR COMMAND [--json]          control the board under DIR\n"
    "\n"
    "Serving lays out DIR as the daemon's TAV_SIM_ROOT: dev/tav<N> (pseudo-terminals with a\n"
    "virtual SIM behind each), dev/gpio (the GPIO controller), tmp/.syscfg-server (the\n"
    "configuration store, a syscfgd child), etc/ipin, etc/hosts and sbin/reboot. It prints one\n"
    "line starting with \"tav_board ready:\" on stdout when the board can be used, and stops\n"
    "on SIGTERM, or on SIGINT (Ctrl-C; twice while a daemon still holds the devices).\n"
    "The daemon's slots bind the fixed ports 30001 up: one board with a daemon per network\n"
    "namespace.\n"
    "\n";

const char TAIL[] =
    "\n"
    "commands (sent to the running board over DIR/run/board.sock):\n"
    "  status            slots (card, power, reset, LED, answers-to-reset, last command,\n"
    "                    bytes each way), keys and unknown lines written\n"
    "  insert N          put the slot's card in\n"
    "  remove N          take the slot's card out\n"
    "  press KEY [--ms MS]  press a key for MS milliseconds (default 100)\n"
    "  hold KEY          press a key until released\n"
    "  release KEY       release a key\n"
    "  reboots           reboot requests made through DIR/sbin/reboot\n"
    "  stop [--force]    stop the board; refused while a daemon still holds its devices\n"
    "                    (stop the daemon first), unless --force\n"
    "  wait [--daemon]   wait until the board under DIR answers, and with --daemon until a\n"
    "                    daemon reads its etc/ipin (at most 20 s)\n"
    "  fifo LINE...      write each LINE into DIR/etc/ipin (SOFF3, SON3, DEBUG 5) without\n"
    "                    waiting: fails with \"no daemon reads etc/ipin\" when none does\n"
    "  KEY is up, down, left, right, 1, 2, 3, 4 or enter (or KEY_U ... KEY_ENTER).\n"
    "\n"
    "exit status: 0 done, 1 refused or failed, 2 bad usage or no board running.\n";

// What the command line says beside the board's options.
struct Given {
  std::string cards_file;
  bool print_cards = false, json = false, force = false, daemon = false;
  std::string ms;
};

using Take = std::function<std::string(const std::string &)>;

Take set_path(std::string *out) {
  return [out](const std::string &v) {
    if (v.empty()) return std::string("must not be empty");
    *out = absolute(v);
    return std::string();
  };
}

// KEY=VALUE: the value may hold '=' of its own.
Take add_setting(std::vector<std::pair<std::string, std::string>> *out) {
  return [out](const std::string &kv) {
    size_t eq = kv.find('=');
    if (eq == 0 || eq == std::string::npos) return "needs KEY=VALUE, got '" + kv + "'";
    out->emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    return std::string();
  };
}

tools::CommandLine command_line(tav_board::BoardOptions &o, Given &g) {
  using namespace tools;
  return {
      "tav_board",
      HEAD,
      {
          {"--root", "DIR", "the board's root directory", set_path(&o.root)},
          {"--slots", "N", "slots 1..N, N up to 128 (default 128)",
           set_number(&o.slots, 1, tav_board::MAX_SLOTS)},
          {"--cards", "FILE",
           "card file (slot,iccid,imsi,ki,algorithm,opc,spn,atr); slots it does\n"
           "not name start empty. Default: a card with the default identity in\n"
           "every slot",
           set_text(&g.cards_file)},
          {"--store", "FILE",
           "store file to use and keep; an existing one is not re-seeded.\n"
           "Default: DIR/var/lib/syscfg/store, fresh at every start",
           set_path(&o.store)},
          {"--set", "KEY=VALUE", "put KEY into the store after seeding (repeatable)",
           add_setting(&o.overrides)},
          {"--syscfgd", "PATH",
           "store server (default: syscfgd next to this program, else in ../sbin)",
           set_text(&o.syscfgd)},
          {"--no-store", nullptr, "run without a configuration store", set_flag(&o.no_store)},
          {"-v, --verbose", nullptr, "show every GPIO write and every byte to and from the cards",
           set_flag(&o.verbose)},
          {"--gsmtap", "HOST",
           "send every command a card gets, with its answer, as GSMTAP (SIM)\n"
           "to HOST, UDP port 4729, for a protocol analyser",
           set_text(&o.gsmtap)},
          {"--print-cards", nullptr, "print the default cards of the slots as a card file",
           set_flag(&g.print_cards)},
          {"--json", nullptr, "a command answers in JSON", set_flag(&g.json)},
          {"--ms", "MS", "press: how long (default 100)", set_text(&g.ms)},
          {"--force", nullptr, "stop: even while a daemon holds the devices", set_flag(&g.force)},
          {"--daemon", nullptr, "wait: until a daemon reads etc/ipin too", set_flag(&g.daemon)},
      },
      TAIL};
}

// A command to the running board under opt.root; its exit status.
int run_command(const tav_board::BoardOptions &opt, const Given &g,
                std::vector<std::string> command) {
  using namespace tav_board;
  if (!g.ms.empty() && command[0] != "press")
    return refuse(g.json, 2, command[0] + ": --ms is only for press");
  if (g.force && command[0] != "stop")
    return refuse(g.json, 2, command[0] + ": --force is only for stop");
  if (g.daemon && command[0] != "wait")
    return refuse(g.json, 2, command[0] + ": --daemon is only for wait");
  if (!g.ms.empty()) command.insert(command.end(), {"--ms", g.ms});
  if (g.force) command.push_back("--force");
  if (g.daemon) command.push_back("--daemon");
  if (std::string why = parse_command(command).problem; !why.empty()) return refuse(g.json, 2, why);
  if (command[0] == "wait") return wait_ready(opt.root, g.daemon, g.json);
  if (command[0] == "fifo")
    return write_fifo(opt.root, {command.begin() + 1, command.end()}, g.json);
  return control(opt.root, command, g.json);
}

// The cards of the slots: the card file's, or the default card in each; false with the reason
// printed.
bool load_cards(const std::string &file, tav_board::BoardOptions *opt) {
  if (file.empty()) {
    for (int s = 1; s <= opt->slots; ++s) opt->cards.push_back(vsim::default_card(s));
    return true;
  }
  FILE *f = fopen(file.c_str(), "r");
  if (!f) {
    fprintf(stderr, "tav_board: cannot read %s: %s\n", file.c_str(), strerror(errno));
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  vsim::CardFile cf = vsim::parse_card_file(text);
  if (!cf.error.empty()) {
    fprintf(stderr, "tav_board: %s: %s\n", file.c_str(), cf.error.c_str());
    return false;
  }
  for (const auto &c : cf.cards) {
    if (c.slot > opt->slots) {
      fprintf(stderr, "tav_board: %s: slot %d is beyond --slots %d\n", file.c_str(), c.slot,
              opt->slots);
      return false;
    }
  }
  opt->cards = std::move(cf.cards);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace tav_board;
  BoardOptions opt;
  opt.slots = MAX_SLOTS;
  Given given;
  std::vector<std::string> command;
  int status = tools::read_command_line(command_line(opt, given), argc, argv, &command);
  if (status >= 0) return status;
  if (given.print_cards) {
    std::vector<vsim::CardProfile> cards;
    for (int s = 1; s <= opt.slots; ++s) cards.push_back(vsim::default_card(s));
    fputs(vsim::format_card_file(cards).c_str(), stdout);
    return 0;
  }
  if (opt.root.empty()) return tools::usage_error("tav_board", "--root DIR is required");
  if (!command.empty()) return run_command(opt, given, command);
  if (!load_cards(given.cards_file, &opt)) return 1;
  if (opt.syscfgd.empty()) {
    // Beside the board in a build tree; installed, in sbin beside bin.
    opt.syscfgd = next_to_self("syscfgd");
    if (access(opt.syscfgd.c_str(), X_OK) != 0) opt.syscfgd = next_to_self("../sbin/syscfgd");
  }
  return serve(opt);
}
