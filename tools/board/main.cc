// tav_board: the simulated board, and the commands that control a running one.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/board/board.h"
#include "tools/board/cardfile.h"
#include "tools/board/client.h"
#include "tools/board/commands.h"

namespace {

// The figures in the text are plain literals: a change to MAX_SLOTS, or to FIRST_SLOT_PORT in
// loop.cc, has to be repeated here by hand.
void usage(FILE *to) {
  fputs(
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
      "\n"
      "options:\n"
      "  --slots N         slots 1..N, N up to 128 (default 128)\n"
      "  --cards FILE      card file (slot,iccid,imsi,ki,algorithm,opc,spn,atr); slots it does\n"
      "                    not name start empty. Default: a card with the default identity in\n"
      "                    every slot\n"
      "  --store FILE      store file to use and keep; an existing one is not re-seeded.\n"
      "                    Default: DIR/var/lib/syscfg/store, fresh at every start\n"
      "  --set KEY=VALUE   put KEY into the store after seeding (repeatable)\n"
      "  --syscfgd PATH    store server (default: syscfgd next to this program, else in ../sbin)\n"
      "  --no-store        run without a configuration store\n"
      "  --verbose         show every GPIO write and every byte to and from the cards\n"
      "  --gsmtap HOST     send every command a card gets, with its answer, as GSMTAP (SIM)\n"
      "                    to HOST, UDP port 4729, for a protocol analyser\n"
      "  --help            this text\n"
      "  --version         the version\n"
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
      "  --json            answer in JSON\n"
      "\n"
      "exit status: 0 done, 1 refused or failed, 2 bad usage or no board running.\n",
      to);
}

// Returns the exit status for bad usage, so that main can report and leave in one statement.
int bad(const std::string &why) {
  fprintf(stderr, "tav_board: %s (see --help)\n", why.c_str());
  return 2;
}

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

}  // namespace

int main(int argc, char **argv) {
  using namespace tav_board;
  BoardOptions opt;
  // Set before the arguments are read, so that --slots replaces it.
  opt.slots = MAX_SLOTS;
  std::string cards_file;
  bool print_cards = false, json = false, force = false, daemon = false;
  std::vector<std::string> command;
  std::string ms;

  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the value from either "--slots=8" or "--slots 8". The first form splits at the first
    // '=', so "--root=/a=b" gives "/a=b"; the second advances i past the value, so the loop does
    // not see it again as an argument. The next argument is taken as it is, even if it starts with
    // '-'.
    auto value = [&](std::string &out) {
      size_t eq = a.find('=');
      if (a.rfind("--", 0) == 0 && eq != std::string_view::npos) {
        out = std::string(a.substr(eq + 1));
        a = a.substr(0, eq);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    // The option without its "=value" part. Flags are compared with the whole argument instead, so
    // "--json=1" ends as an unknown option. The view points into argv, so it stays valid when
    // value() shortens a.
    std::string_view name = a.substr(0, a.find('='));
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--print-cards") {
      print_cards = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--daemon") {
      daemon = true;
    } else if (a == "--version") {
      printf("tav_board %s\n", TAV_VERSION);
      return 0;
    } else if (a == "--no-store") {
      opt.no_store = true;
    } else if (a == "--verbose" || a == "-v") {
      opt.verbose = true;
    } else if (name == "--root" || name == "--slots" || name == "--cards" || name == "--store" ||
               name == "--syscfgd" || name == "--ms" || name == "--gsmtap") {
      if (!value(v)) return bad(std::string(name) + " needs a value");
      if (name == "--root") opt.root = absolute(v);
      if (name == "--cards") cards_file = v;
      if (name == "--store") opt.store = absolute(v);
      if (name == "--syscfgd") opt.syscfgd = v;
      if (name == "--ms") ms = v;
      if (name == "--gsmtap") opt.gsmtap = v;
      if (name == "--slots") {
        char *end;
        long n = strtol(v.c_str(), &end, 10);
        // *end rejects trailing text such as "12x". The range test runs on the long, before the
        // cast to int, so a huge number is refused and cannot wrap into range.
        if (v.empty() || *end || n < 1 || n > MAX_SLOTS) return bad("--slots must be 1 to 128");
        opt.slots = int(n);
      }
    } else if (a == "--set" || a.rfind("--set=", 0) == 0) {
      // KEY=VALUE: the value may hold '=' of its own.
      std::string kv;
      if (a == "--set") {
        if (i + 1 >= argc) return bad("--set needs KEY=VALUE");
        kv = argv[++i];
      } else {
        kv = std::string(a.substr(6));
      }
      size_t eq = kv.find('=');
      // An empty key is refused, but an empty value is accepted: "A=" stores A with no text, while
      // "=x" is an error.
      if (eq == 0 || eq == std::string::npos) return bad("--set needs KEY=VALUE, got '" + kv + "'");
      opt.overrides.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (!a.empty() && a[0] == '-') {
      return bad("unknown option '" + std::string(a) + "'");
    } else {
      // Words without a leading '-' make up the command wherever they stand, so options may come
      // before, between or after them.
      command.emplace_back(a);
    }
  }

  // Handled after the whole command line is read, so a --slots that follows --print-cards still
  // counts, and before the root check, because printing needs no board directory.
  if (print_cards) {
    std::vector<vsim::CardProfile> cards;
    for (int s = 1; s <= opt.slots; ++s) cards.push_back(vsim::default_card(s));
    fputs(vsim::format_card_file(cards).c_str(), stdout);
    return 0;
  }
  if (opt.root.empty()) return bad("--root DIR is required");

  if (!command.empty()) {
    // The parser accepts --ms, --force and --daemon anywhere, so whether each fits the command can
    // only be checked here, once the command word is known.
    if (!ms.empty() && command[0] != "press")
      return refuse(json, 2, command[0] + ": --ms is only for press");
    if (force && command[0] != "stop")
      return refuse(json, 2, command[0] + ": --force is only for stop");
    if (daemon && command[0] != "wait")
      return refuse(json, 2, command[0] + ": --daemon is only for wait");
    // Puts the options back as words behind the command, the form parse_command and control
    // receive. For example, "press --ms 50 up" becomes press, up, --ms, 50.
    if (!ms.empty()) command.insert(command.end(), {"--ms", ms});
    if (force) command.push_back("--force");
    if (daemon) command.push_back("--daemon");
    // A malformed command is refused here with status 2, before the board is contacted.
    if (std::string why = parse_command(command).problem; !why.empty()) return refuse(json, 2, why);
    // wait and fifo have functions of their own; the remaining commands go to control().
    if (command[0] == "wait") return wait_ready(opt.root, daemon, json);
    if (command[0] == "fifo")
      return write_fifo(opt.root, {command.begin() + 1, command.end()}, json);
    return control(opt.root, command, json);
  }

  if (cards_file.empty()) {
    // Built only now because the number of cards depends on the final --slots value.
    for (int s = 1; s <= opt.slots; ++s) opt.cards.push_back(vsim::default_card(s));
  } else {
    FILE *f = fopen(cards_file.c_str(), "r");
    if (!f) {
      fprintf(stderr, "tav_board: cannot read %s: %s\n", cards_file.c_str(), strerror(errno));
      // From here on a failure concerns the file and not the usage, so the status is 1 and not 2.
      return 1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    vsim::CardFile cf = vsim::parse_card_file(text);
    if (!cf.error.empty()) {
      fprintf(stderr, "tav_board: %s: %s\n", cards_file.c_str(), cf.error.c_str());
      return 1;
    }
    for (const auto &c : cf.cards) {
      // Slots::create looks up cards for slots 1 to N only, so a card beyond N would vanish
      // without a word. With --slots 4, a card for slot 6 stops the start here.
      if (c.slot > opt.slots) {
        fprintf(stderr, "tav_board: %s: slot %d is beyond --slots %d\n", cards_file.c_str(), c.slot,
                opt.slots);
        return 1;
      }
    }
    opt.cards = std::move(cf.cards);
  }
  // A path given with --syscfgd is used unchecked here; the search is only for the default. If
  // neither place has an executable, the sbin path remains.
  if (opt.syscfgd.empty()) {
    // Beside the board in a build tree; installed, in sbin beside bin.
    opt.syscfgd = next_to_self("syscfgd");
    if (access(opt.syscfgd.c_str(), X_OK) != 0) opt.syscfgd = next_to_self("../sbin/syscfgd");
  }
  // Board keeps a reference to opt, not a copy. opt must therefore outlive it, which holds because
  // serve returns only after the board has stopped.
  return serve(opt);
}
