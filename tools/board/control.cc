// The board's control protocol: one request "json|text WORD..." per
// connection on run/board.sock, one answer whose first byte is '0' for
// success or '1' for refusal, then text or JSON.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "tools/board/commands.h"
#include "tools/board/json.h"
#include "tools/board/log.h"
#include "tools/board/loop.h"
#include "tools/options.h"

namespace tav_board {

namespace {

// A value the board does not have is null.
Json text_or_null(const std::string &s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

// Serves one connection: one packet in, one packet out. The request is cut into words,
// handle_request builds the answer, and the status byte goes in front. The descriptor is not
// closed here, and a client that sends nothing gets no answer.
void Board::on_control_client(int fd) {
  pollfd p = {fd, POLLIN, 0};
  // The wait is bounded, so a client that connects and stays silent holds this call for one second
  // at most.
  if (poll(&p, 1, 1000) <= 0) return;
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  std::vector<std::string> words;
  std::string_view rest(buf, size_t(n));
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    // A space at the very front means a leading or doubled space, so no empty word is stored:
    // "text press  up" gives text, press, up. With no space left, substr takes the whole rest.
    if (sp != 0) words.emplace_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // Any first word other than "json" selects text. It is dropped so that the command name comes
  // first; an empty request stays empty and parse_command refuses it with "no command".
  bool json = !words.empty() && words[0] == "json";
  if (!words.empty()) words.erase(words.begin());
  bool ok;
  std::string answer = handle_request(words, json, ok);
  // The client strips this byte before printing and turns it into its exit status, '0' into 0 and
  // anything else into 1.
  answer.insert(answer.begin(), ok ? '0' : '1');
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

std::string Board::handle_request(const std::vector<std::string> &words, bool json, bool &ok) {
  ok = false;
  auto fail = [&](const std::string &why) {
    return json ? dump(Json{{"ok", false}, {"error", why}}) : "error: " + why + "\n";
  };
  auto done = [&](const std::string &what) {
    ok = true;
    return json ? dump(Json{{"ok", true}}) : what + "\n";
  };
  Command request = parse_command(words);
  if (!request.problem.empty()) return fail(request.problem);
  const std::vector<std::string> &w = request.words;
  const std::string &cmd = w[0];
  if (cmd == "status") {
    ok = true;
    return status(json);
  }
  if (cmd == "reboots") {
    ok = true;
    return reboots(json);
  }
  if (cmd == "stop") {
    bool force = request.has_option;
    std::string held = describe(device_holders(), " still holds", " still hold");
    if (!held.empty() && !force)
      return fail(held + " the board's devices: stop the daemon first, or stop --force");
    stopping_ = true;
    if (held.empty())
      logf("stop requested");
    else
      logf("stop --force requested while %s the board's devices", held.c_str());
    return done("stopping");
  }
  if (cmd == "insert" || cmd == "remove") {
    std::optional<int64_t> n = tools::number(w[1], 1, opt_.slots);
    if (!n) return fail("no slot '" + w[1] + "'");
    Slot &s = slots_[size_t(*n - 1)];
    bool insert = cmd == "insert";
    if (s.present == insert)
      return fail("slot " + w[1] + (insert ? " already holds a card" : " is empty"));
    if (insert)
      slots_.insert(s);
    else
      slots_.remove(s);
    logf("slot %d: card %s", int(*n), insert ? "inserted" : "removed");
    return done("slot " + w[1] + (insert ? ": card inserted" : ": card removed"));
  }
  if (cmd == "press" || cmd == "hold" || cmd == "release") {
    int i = key_index(w[1]);
    if (i < 0) return fail("no key '" + w[1] + "' (up, down, left, right, 1, 2, 3, 4, enter)");
    if (cmd == "release") {
      keys_.release(i);
      return done(std::string("key ") + KEYS[i].name + " released");
    }
    int64_t ms = 0;
    if (cmd == "press") {
      ms = 100;
      if (request.has_option) {
        const std::string &v = request.option_value;
        std::optional<int64_t> given = tools::number(v, 1, 3600000);
        if (!given) return fail("bad duration '" + v + "'");
        ms = *given;
      }
    }
    keys_.press(i, uint64_t(ms), now_ms());
    logf("key %s %s", KEYS[i].name,
         ms ? ("pressed for " + std::to_string(ms) + " ms").c_str() : "held");
    return done(std::string("key ") + KEYS[i].name + (ms ? " pressed" : " held"));
  }
  return fail("unknown command '" + cmd + "'");
}

std::string Board::status(bool json) {
  if (json) {
    Json j;
    j["root"] = opt_.root;
    j["slots"] = opt_.slots;
    j["syscfgd_pid"] = store_.pid() > 0 ? Json(store_.pid()) : Json(nullptr);
    j["store"] = text_or_null(store_.file());
    j["reboot_requests"] = layout_.reboot_lines().size();
    Json &gpio = j["gpio_clients"] = Json::array();  // pids connected to the GPIO controller
    for (pid_t pid : gpio_.peers()) gpio.push_back(pid);
    Json &keys = j["keys"] = Json::array();
    for (int i = 0; i < KEY_COUNT; ++i)
      keys.push_back({{"name", KEYS[i].name},
                      {"config_key", KEYS[i].config_key},
                      {"id", keys_[i].id},
                      {"pressed", keys_[i].pressed}});
    Json &other = j["other_lines"] = Json::array();
    for (auto &[id, v] : lines_.other_lines()) other.push_back({{"id", id}, {"level", v}});
    Json &slots = j["slot"] = Json::array();
    for (const Slot &s : slots_) {
      const vsim::CardProfile &p = s.card->profile();
      slots.push_back(
          {{"slot", s.index},
           {"pts", s.pts},
           {"card", s.present},
           {"iccid", p.iccid},
           {"imsi", p.imsi},
           {"algorithm", p.algorithm == vsim::Algorithm::Milenage ? "milenage" : "comp128v1"},
           {"power_id", s.pwd_id},
           {"reset_id", s.rst_id},
           {"led_id", s.led_id},
           {"power", s.power},
           {"reset", s.reset},
           {"led", s.led},
           {"powered", s.powered()},
           {"atr_sent", s.powered() && s.card->atr_sent()},
           {"atr_count", s.atr_count},
           {"last_command", text_or_null(s.card->last_command())},
           {"to_card", s.to_card},
           {"from_card", s.from_card},
           {"lost", s.lost}});
    }
    return dump(j);
  }
  std::string out;
  char buf[512];
  snprintf(buf, sizeof buf, "board %s: %d slots, syscfgd pid %d, %zu reboot requests\n",
           opt_.root.c_str(), opt_.slots, int(store_.pid()), layout_.reboot_lines().size());
  out = buf;
  out += "keys:";
  for (int i = 0; i < KEY_COUNT; ++i) {
    snprintf(buf, sizeof buf, " %s=0x%x%s", KEYS[i].name, keys_[i].id,
             keys_[i].pressed ? "(pressed)" : "");
    out += buf;
  }
  out += "\n";
  for (auto &[id, v] : lines_.other_lines()) {
    snprintf(buf, sizeof buf, "unknown line 0x%08x = %d\n", id, v);
    out += buf;
  }
  out += "slot pts           card power reset led atr last command           to card from card\n";
  for (const Slot &s : slots_) {
    snprintf(buf, sizeof buf, "%4d %-13s %-4s %-5s %-5s %-3s %3d %-22s %7llu %9llu\n", s.index,
             s.pts.c_str(), s.present ? "yes" : "no", s.power == 0 ? "on" : "off",
             s.reset ? "high" : "low", s.led ? "on" : "off", s.atr_count,
             s.card->last_command().c_str(), (unsigned long long)s.to_card,
             (unsigned long long)s.from_card);
    out += buf;
  }
  return out;
}

// Reads the log anew on each call. With no requests JSON gives an empty array, while text says so
// in a line.
std::string Board::reboots(bool json) {
  std::vector<std::string> lines = layout_.reboot_lines();
  if (json) return dump(Json{{"reboot_requests", lines}});
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  if (lines.empty()) out = "no reboot requests\n";
  return out;
}

}  // namespace tav_board
