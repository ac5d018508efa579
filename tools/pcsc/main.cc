// tav_pcsc: the bank's slots as PC/SC readers, through a running tav_server
// and pcscd's virtual reader driver.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/options.h"
#include "tools/pcsc/bridge.h"
#include "tools/pcsc/vpcd.h"
#include "tools/slot_list.h"

namespace {

const char HEAD[] =
    "usage: tav_pcsc [options] --slot LIST\n"
    "       tav_pcsc [--vpcd ADDR:PORT] --reader-file N\n"
    "\n"
    "Makes each chosen slot of a running `tav_server serve` a PC/SC reader: the\n"
    "k-th slot connects to the k-th reader of pcscd's virtual reader driver\n"
    "(Debian packages pcscd and vsmartcard-vpcd), at the base address plus k - 1.\n"
    "A reader holds a card while the slot has a powered card with an\n"
    "answer-to-reset; PC/SC power-on and reset reset the slot; every APDU goes to\n"
    "the card as a T=0 command. It waits for the server, the board and its slots,\n"
    "whatever the order they start in.\n"
    "\n";

const char TAIL[] =
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT (or the reader file written), 1 the\n"
    "driver is missing, the server knows several boards and none was chosen, the\n"
    "token file cannot be read, or the server refuses the token (401, 403), 2\n"
    "usage error.\n";

// Slots of a board: its channel indexes.
constexpr uint32_t SLOT_MAX = 128;

// The one object shared with the signal handler, of a type a handler may write. Signal numbers are
// not zero, so any stored one ends the main loop.
volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

bool parse_address(const std::string &s, sockaddr_in *out) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  auto port = tools::number(std::string_view(s).substr(colon + 1), 1, 65535);
  if (!port) return false;
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(*port));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// Where the server's registry has the card: its board and slot; false with
// why (the server is asked again while it does not answer); *refused on a
// 401 or 403, which asking again does not mend.
bool find_card(const tav::BridgeConfig &cfg, const std::string &iccid, int64_t *board,
               uint32_t *slot, std::string *why, bool *refused) {
  tav::HttpAsync http;
  http.set_auth(cfg.auth);
  tav::HttpResult res = http.fetch(cfg.server + "/api/cards/" + iccid, "GET", "", 5000);
  if (!res.ok) return *why = res.error, false;
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  *refused = res.status == 401 || res.status == 403;
  if (*refused) {
    *why = "the server at " + cfg.server + " refuses us: " + std::to_string(res.status) + " (" +
           (j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : res.body) +
           ")";
    return false;
  }
  if (res.status != 200 || !j.is_object() || !j["at"].is_object() ||
      !j["at"]["board"].is_number_unsigned() || !j["at"]["slot"].is_number_unsigned())
    return *why = res.status == 200 ? "the card is in no slot now" : res.body, false;
  *board = j["at"]["board"].get<int64_t>();
  *slot = j["at"]["slot"].get<uint32_t>();
  return true;
}

// The token: the first line of the file, without blanks; false with why.
bool read_token(const std::string &path, std::string *token, std::string *why) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return *why = "token file " + path + ": " + strerror(errno), false;
  char line[4096] = "";
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  std::string t = got ? line : "";
  size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
  if (b == std::string::npos)
    return *why = "token file " + path + ": no token on its first line", false;
  *token = t.substr(b, e - b + 1);
  return true;
}

struct Options {
  tav::BridgeConfig cfg;
  std::string iccid;
  int64_t board = -1;
  int64_t reader_file = 0;  // 0: run the bridge
  std::string token_file;
};

tools::CommandLine command_line(Options *o) {
  tav::BridgeConfig &cfg = o->cfg;
  return {
      "tav_pcsc",
      HEAD,
      {
          {"--slot", "LIST", "the slots (1 to 128), in reader order, e.g. 1,3,5-8",
           [&cfg](const std::string &v) -> std::string {
             if (!tools::parse_slot_list(v, &cfg.slots))
               return "--slot needs a list such as 1,3,5-8";
             for (uint32_t s : cfg.slots)
               if (s > SLOT_MAX)
                 return std::to_string(s) + ": a board has slots 1 to " + std::to_string(SLOT_MAX);
             return "";
           }},
          {"--iccid", "ICCID",
           "the card with this ICCID, one reader, on the slot the server's\nregistry has it in "
           "when the bridge starts (in place of --slot)",
           tools::set_text(&o->iccid)},
          {"--board", "N",
           "the board id of the slots (default: the only board the server\nknows, once one has "
           "spoken)",
           tools::set_number(&o->board, 0, 4294966)},
          {"--server", "URL", "the server's API, http:// or https:// (http://127.0.0.1:9997)",
           [&cfg](const std::string &v) -> std::string {
             if (v.empty()) return "needs a URL";
             cfg.server = v;
             while (!cfg.server.empty() && cfg.server.back() == '/') cfg.server.pop_back();
             return "";
           }},
          {"--token-file", "FILE",
           "the server's bearer token, the file's first line (default: the\nfile "
           "TAV_SERVER_TOKEN_FILE names; neither: no token)",
           tools::set_text(&o->token_file)},
          {"--cacert", "FILE",
           "the CA certificates that verify an https:// server (default:\nthe system's store)",
           tools::set_text(&cfg.auth.cacert)},
          {"--lease", "[SECONDS]",
           "hold each bridged card with a lease of SECONDS (default 60),\nrenewed every third "
           "of it, released at SIGTERM or SIGINT: the\nslot's channel id, or the card with "
           "--iccid",
           tools::set_number(&cfg.lease_s, 3, 7 * 24 * 3600)},
          {"--vpcd", "ADDR:PORT",
           "the first reader of the driver (127.0.0.1:35963; the driver's\nstock reader file has "
           "two, on 35963 and 35964)",
           [&cfg](const std::string &v) -> std::string {
             return parse_address(v, &cfg.vpcd) ? "" : "needs ADDR:PORT";
           }},
          {"--reader-file", "N",
           "print pcscd's reader file for N readers (1 to 16) from the\n--vpcd port on, and exit",
           tools::set_number(&o->reader_file, 1, tav::PCSCD_MAX_READERS)},
          {"-v, --verbose", nullptr, "every APDU and its response on standard error",
           [&cfg](const std::string &) {
             ++cfg.verbose;
             return std::string();
           }},
      },
      TAIL,
  };
}

// The driver on this machine: say which package is missing rather than
// retrying a reader that can never come.
bool driver_installed() {
  return access(tav::VPCD_DRIVER, F_OK) == 0 ||
         access("/usr/lib/pcsc/drivers/serial/libifdvpcd.so.0.8", F_OK) == 0;
}

// "--lease" without a number after it: the default duration.
std::vector<char *> lease_default(int argc, char **argv) {
  static char deflt[] = "--lease=60";
  std::vector<char *> out;
  for (int i = 0; i < argc; ++i) {
    bool bare = std::string_view(argv[i]) == "--lease" &&
                (i + 1 >= argc || !tools::number(argv[i + 1], INT64_MIN / 2, INT64_MAX / 2));
    out.push_back(bare ? deflt : argv[i]);
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  parse_address("127.0.0.1:35963", &o.cfg.vpcd);
  std::vector<std::string> words;
  std::vector<char *> args = lease_default(argc, argv);
  int status = tools::read_command_line(command_line(&o), argc, args.data(), &words);
  if (status >= 0) return status;
  if (!words.empty()) return tools::usage_error("tav_pcsc", "unknown word '" + words[0] + "'");
  uint16_t base = ntohs(o.cfg.vpcd.sin_port);
  if (o.reader_file > 0) {
    if (base + o.reader_file - 1 > 65535)
      return tools::usage_error("tav_pcsc", "too many readers for the port range");
    fputs(tav::vpcd_reader_file(static_cast<int>(o.reader_file), base).c_str(), stdout);
    return 0;
  }
  if (!o.iccid.empty() && !o.cfg.slots.empty())
    return tools::usage_error("tav_pcsc", "--iccid and --slot exclude each other");
  if (o.token_file.empty() && getenv("TAV_SERVER_TOKEN_FILE"))
    o.token_file = getenv("TAV_SERVER_TOKEN_FILE");
  if (std::string why;
      !o.token_file.empty() && !read_token(o.token_file, &o.cfg.auth.token, &why)) {
    fprintf(stderr, "tav_pcsc: %s\n", why.c_str());
    return 1;
  }
  for (std::string why; !o.iccid.empty() && o.cfg.slots.empty();) {
    uint32_t slot = 0;
    bool refused = false;
    if (find_card(o.cfg, o.iccid, &o.board, &slot, &why, &refused)) {
      o.cfg.slots = {slot};
      fprintf(stderr, "tav_pcsc: card %s is in board %lld slot %u\n", o.iccid.c_str(),
              static_cast<long long>(o.board), slot);
    } else if (refused) {
      fprintf(stderr, "tav_pcsc: card %s: %s\n", o.iccid.c_str(), why.c_str());
      return 1;
    } else {
      fprintf(stderr, "tav_pcsc: card %s: %s; asking again\n", o.iccid.c_str(), why.c_str());
      sleep(2);
      if (stop_signal) return 0;
    }
  }
  if (o.cfg.slots.empty())
    return tools::usage_error("tav_pcsc", "choose the slots with --slot LIST or --iccid");
  if (base + o.cfg.slots.size() - 1 > 65535)
    return tools::usage_error("tav_pcsc", "too many slots for the port range");
  if (ntohl(o.cfg.vpcd.sin_addr.s_addr) >> 24 == 127 && !driver_installed()) {
    fprintf(stderr,
            "tav_pcsc: pcscd's virtual reader driver is not installed: Debian package "
            "vsmartcard-vpcd\n");
    return 1;
  }
  o.cfg.board = o.board;
  if (o.cfg.lease_s > 0 && !o.iccid.empty()) o.cfg.lease_card = o.iccid;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char first[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &o.cfg.vpcd.sin_addr, first, sizeof first);
  std::string board = o.board >= 0 ? "board " + std::to_string(o.board) : "the only board";
  fprintf(stderr, "tav_pcsc: %zu reader(s) from %s:%u for %s through %s\n", o.cfg.slots.size(),
          first, base, board.c_str(), o.cfg.server.c_str());
  tav::Bridge bridge(o.cfg);
  // Signals end a wait of at most this long: the loop notices them in time.
  while (!stop_signal) {
    bridge.run_once(200);
    if (!bridge.fatal().empty()) {
      fprintf(stderr, "tav_pcsc: %s\n", bridge.fatal().c_str());
      return 1;
    }
  }
  bridge.release_leases(3000);
  return 0;
}
