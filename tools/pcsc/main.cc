// tav_pcsc: the bank's slots as PC/SC readers, through a running tav_server
// and pcscd's virtual reader driver.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/pcsc/bridge.h"
#include "tools/slot_list.h"

namespace {

// The default addresses quoted here are set elsewhere, --vpcd at the top of main and --server in
// BridgeConfig; a change there must be repeated in this text.
const char USAGE[] =
    "usage: tav_pcsc [options] --slot LIST\n"
    "\n"
    "Makes each chosen slot of a running `tav_server serve` a PC/SC reader: the\n"
    "k-th slot connects to the k-th reader of pcscd's virtual reader driver\n"
    "(Debian packages pcscd and vsmartcard-vpcd), at the base address plus k - 1.\n"
    "A reader holds a card while the slot has a powered card; PC/SC power-on and\n"
    "reset reset the slot; every APDU goes to the card as a T=0 command.\n"
    "\n"
    "options:\n"
    "  --slot LIST     the slots, in reader order, e.g. 1,3,5-8\n"
    "  --board N       the board id of the slots (default: the only board the\n"
    "                  server knows)\n"
    "  --server URL    the server's API (http://127.0.0.1:9997)\n"
    "  --vpcd ADDR:PORT  the first reader of the driver (127.0.0.1:35963; the\n"
    "                  driver's stock reader file has two, on 35963 and 35964)\n"
    "  -v, --verbose   every APDU and its response on standard error\n"
    "  --version       the version\n"
    "  -h, --help      this text\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 the server or the driver cannot be\n"
    "used, 2 usage error.\n";

// The one object shared with the signal handler, of a type a handler may write. Signal numbers are
// not zero, so any stored one ends the main loop.
volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

// fmt must hold exactly one %s for arg; messages with nothing to quote end in %s and pass "". The
// result is the exit status for main to return.
int usage_error(const char *fmt, const char *arg) {
  fprintf(stderr, "tav_pcsc: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n(tav_pcsc --help shows the options)\n");
  return 2;
}

// Takes plain decimal digits only, with no sign or space. At most nine digits are read, so v stays
// within 999999999 and cannot overflow even a 32-bit long. *out is written only on success.
bool parse_number(std::string_view s, unsigned long max, unsigned long *out) {
  if (s.empty() || s.size() > 9) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_address(const std::string &s, sockaddr_in *out) {
  size_t colon = s.rfind(':');
  unsigned long port = 0;
  if (colon == std::string::npos ||
      !parse_number(std::string_view(s).substr(colon + 1), 65535, &port) || port == 0)
    return false;
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// The board id of the slots when none was given: the server's only board.
bool only_board(const std::string &server, unsigned long *board, std::string *error) {
  // A client of its own, used for this one query before the bridge exists. The callback runs
  // inside wait and sets done on failure too, so the 3000 ms limit on the request also ends the
  // loop below.
  tav::HttpAsync http;
  bool done = false;
  tav::HttpResult res;
  http.request(server + "/api/boards", "GET", "", 3000, [&](const tav::HttpResult &r) {
    res = r;
    done = true;
  });
  std::vector<curl_waitfd> none;
  while (!done) http.wait(none, 100);
  if (!res.ok) {
    *error = "no server at " + server + " (" + res.error + "): start `tav_server serve` first";
    return false;
  }
  // With exceptions turned off, a body that is no JSON becomes a discarded value, which the
  // is_object test then turns away.
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  if (res.status != 200 || !j.is_object() || !j.contains("boards") || !j["boards"].is_array()) {
    *error =
        "the server at " + server + " gave no board list (HTTP " + std::to_string(res.status) + ")";
    return false;
  }
  if (j["boards"].size() != 1) {
    *error = j["boards"].empty() ? "no board has spoken to the server yet: choose one with --board"
                                 : "the server knows several boards: choose one with --board";
    return false;
  }
  *board = j["boards"][0].value("id", 0UL);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  tav::BridgeConfig cfg;
  parse_address("127.0.0.1:35963", &cfg.vpcd);
  std::vector<uint32_t> slots;
  // -1 means no --board was given, since 0 is accepted as an id.
  long board = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value from the next word and moves i past it, so the loop does not read
    // it as an option. Gives nullptr when the option is the last word.
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      printf("tav_pcsc %s\n", TAV_VERSION);
      return 0;
    } else if (a == "-v" || a == "--verbose") {
      ++cfg.verbose;
    } else if (a == "--slot") {
      const char *v = value("--slot");
      if (!v || !tools::parse_slot_list(v, &slots))
        return usage_error("--slot needs a list such as 1,3,5-8, got '%s'", v ? v : "");
    } else if (a == "--board") {
      const char *v = value("--board");
      unsigned long b = 0;
      // The limit keeps board * 1000 + slot within 32 bits: 4294966 * 1000 is 4294966000, which
      // leaves room for slots up to 1295.
      if (!v || !parse_number(v, 4294966, &b))
        return usage_error("--board needs a board id, got '%s'", v ? v : "");
      board = static_cast<long>(b);
    } else if (a == "--server") {
      const char *v = value("--server");
      if (!v || !*v) return usage_error("--server needs a URL%s", "");
      cfg.server = v;
      while (!cfg.server.empty() && cfg.server.back() == '/') cfg.server.pop_back();
    } else if (a == "--vpcd") {
      const char *v = value("--vpcd");
      if (!v || !parse_address(v, &cfg.vpcd))
        return usage_error("--vpcd needs ADDR:PORT, got '%s'", v ? v : "");
    } else {
      return usage_error("unknown option or word '%s'", a.c_str());
    }
  }
  if (slots.empty()) return usage_error("choose the slots with --slot LIST%s", "");
  // Each slot takes the next port. From 65534, two slots end at 65535 and pass, while three would
  // need 65536. The list is not empty here, so the - 1 cannot wrap.
  if (ntohs(cfg.vpcd.sin_port) + slots.size() - 1 > 65535)
    return usage_error("too many slots for the port range%s", "");

  // The driver on this machine: say which package is missing rather than
  // retrying a reader that can never come.
  if (ntohl(cfg.vpcd.sin_addr.s_addr) >> 24 == 127) {
    // Either file name is enough. For an address outside 127.x.x.x nothing is checked here, and
    // the bridge reports a reader it cannot reach.
    if (access("/usr/lib/pcsc/drivers/serial/libifdvpcd.so", F_OK) != 0 &&
        access("/usr/lib/pcsc/drivers/serial/libifdvpcd.so.0.8", F_OK) != 0) {
      fprintf(stderr,
              "tav_pcsc: pcscd's virtual reader driver is not installed: Debian package "
              "vsmartcard-vpcd\n");
      return 1;
    }
  }

  std::string error;
  unsigned long b = 0;
  // The server is asked only when no board was given; with --board the program starts even while
  // the server is away.
  if (board < 0 && !only_board(cfg.server, &b, &error)) {
    fprintf(stderr, "tav_pcsc: %s\n", error.c_str());
    return 1;
  }
  if (board >= 0) b = static_cast<unsigned long>(board);
  // Slot 5 of board 2 becomes channel id 2005. The order of the list is kept, as it decides which
  // reader a slot gets.
  for (uint32_t s : slots) cfg.slots.push_back(static_cast<uint32_t>(b * 1000 + s));

  // Set up only after the board query, so until then a signal has its default effect and ends the
  // program at once.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // The HTTP transfers run with CURLOPT_NOSIGNAL, where libcurl leaves SIGPIPE to the program:
  // without this, writing to a connection the server has closed could kill the process.
  signal(SIGPIPE, SIG_IGN);

  char first[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &cfg.vpcd.sin_addr, first, sizeof first);
  fprintf(stderr, "tav_pcsc: %zu reader(s) from %s:%u for board %lu through %s\n", cfg.slots.size(),
          first, ntohs(cfg.vpcd.sin_port), b, cfg.server.c_str());
  tav::Bridge bridge(cfg);
  // Signals end a wait of at most this long: the loop notices them in time.
  while (!stop_signal) bridge.run_once(200);
  return 0;
}
