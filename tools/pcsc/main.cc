// tav_pcsc: the bank's slots as PC/SC readers, through a running tav_server
// and pcscd's virtual reader driver.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/pcsc/bridge.h"
#include "tools/options.h"
#include "tools/slot_list.h"

namespace {

const char HEAD[] =
    "usage: tav_pcsc [options] --slot LIST\n"
    "\n"
    "Makes each chosen slot of a running `tav_server serve` a PC/SC reader: the\n"
    "k-th slot connects to the k-th reader of pcscd's virtual reader driver\n"
    "(Debian packages pcscd and vsmartcard-vpcd), at the base address plus k - 1.\n"
    "A reader holds a card while the slot has a powered card; PC/SC power-on and\n"
    "reset reset the slot; every APDU goes to the card as a T=0 command.\n"
    "\n";

const char TAIL[] =
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 the server or the driver cannot be\n"
    "used, 2 usage error.\n";

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) { stop_signal = sig; }

bool parse_address(const std::string &s, sockaddr_in *out) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::optional<int64_t> port = tools::number(std::string_view(s).substr(colon + 1), 1, 65535);
  if (!port) return false;
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(*port));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// The board id of the slots when none was given: the server's only board.
bool only_board(const std::string &server, unsigned long *board, std::string *error) {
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
  const nlohmann::json &first = j["boards"][0];
  if (!first.is_object() || !first.contains("id") || !first["id"].is_number_unsigned() ||
      first["id"].get<uint64_t>() > 4294966) {
    *error = "the server at " + server + " gave a board without a numeric id";
    return false;
  }
  *board = first["id"].get<unsigned long>();
  return true;
}

using Take = std::function<std::string(const std::string &)>;

tools::CommandLine command_line(tav::BridgeConfig &cfg, std::vector<uint32_t> &slots, int &board) {
  Take set_slots = [&slots](const std::string &v) {
    if (!tools::parse_slot_list(v, &slots)) return "needs a list such as 1,3,5-8, got '" + v + "'";
    return std::string();
  };
  Take set_server = [&cfg](const std::string &v) {
    if (v.empty()) return std::string("needs a URL");
    cfg.server = v;
    while (!cfg.server.empty() && cfg.server.back() == '/') cfg.server.pop_back();
    return std::string();
  };
  Take set_vpcd = [&cfg](const std::string &v) {
    if (!parse_address(v, &cfg.vpcd)) return "needs ADDR:PORT, got '" + v + "'";
    return std::string();
  };
  Take more_verbose = [&cfg](const std::string &) {
    ++cfg.verbose;
    return std::string();
  };
  return {
      "tav_pcsc",
      HEAD,
      {
          {"--slot", "LIST", "the slots, in reader order, e.g. 1,3,5-8", set_slots},
          {"--board", "N", "the board id of the slots (default: the only board the\nserver knows)",
           tools::set_number(&board, 0, 4294966)},
          {"--server", "URL", "the server's API (http://127.0.0.1:9997)", set_server},
          {"--vpcd", "ADDR:PORT",
           "the first reader of the driver (127.0.0.1:35963; the\n"
           "driver's stock reader file has two, on 35963 and 35964)",
           set_vpcd},
          {"-v, --verbose", nullptr, "every APDU and its response on standard error", more_verbose},
      },
      TAIL};
}

}  // namespace

int main(int argc, char **argv) {
  tav::BridgeConfig cfg;
  parse_address("127.0.0.1:35963", &cfg.vpcd);
  std::vector<uint32_t> slots;
  int board = -1;
  std::vector<std::string> words;
  int status = tools::read_command_line(command_line(cfg, slots, board), argc, argv, &words);
  if (status >= 0) return status;
  if (!words.empty()) return tools::usage_error("tav_pcsc", "unexpected word '" + words[0] + "'");
  if (slots.empty()) return tools::usage_error("tav_pcsc", "choose the slots with --slot LIST");
  if (ntohs(cfg.vpcd.sin_port) + slots.size() - 1 > 65535)
    return tools::usage_error("tav_pcsc", "too many slots for the port range");

  // The driver on this machine: say which package is missing rather than
  // retrying a reader that can never come.
  if (ntohl(cfg.vpcd.sin_addr.s_addr) >> 24 == 127) {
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
  if (board < 0 && !only_board(cfg.server, &b, &error)) {
    fprintf(stderr, "tav_pcsc: %s\n", error.c_str());
    return 1;
  }
  if (board >= 0) b = static_cast<unsigned long>(board);
  for (uint32_t s : slots) cfg.slots.push_back(static_cast<uint32_t>(b * 1000 + s));

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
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
