#include "tools/pcsc/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/hex.h"
#include "tools/mono_clock.h"
#include "tools/pcsc/tpdu.h"

namespace tav {
namespace {

// The API's slot requests wait for the card: a reset for its answer-to-reset
// (the daemon's reset sequence takes about a second), an APDU for the card's
// answers paced by the daemon.
constexpr long RESET_TIMEOUT_MS = 10000;
constexpr long APDU_TIMEOUT_MS = 30000;
constexpr int64_t RETRY_MS = 1000;    // a refused reader, a closed event stream
constexpr int64_t REFRESH_MS = 2000;  // the slots' state asked again, beside the events
// The driver asks for the answer-to-reset as soon as a card connects; a
// reader that stays silent is served to somebody else.
constexpr int64_t SILENT_READER_MS = 3000;
// A slot with a card whose answer-to-reset the server does not know (it
// restarted, or came up after the card's reset) is reset for one, at most
// this often.
constexpr int64_t ATR_RESET_MS = 10000;
// The driver sends one request and waits for its answer; power and reset
// requests, which get none, may come just before one. More is a broken
// peer, whose requests are not held.
constexpr size_t MAX_PENDING = 4;
constexpr size_t MAX_OWED = 1;  // requests waiting for an answer, the one being served included
// A card leased to another holder is asked for again this often.
constexpr int64_t LEASE_RETRY_MS = 5000;

// The bytes of a hex text field of the API's answer; none when the field
// is missing or no hex.
std::optional<Bytes> hex_field(const nlohmann::json &j, const char *key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_string()) return std::nullopt;
  return tools::from_hex(j.at(key).get<std::string>());
}

std::string hex(const Bytes &b) { return tools::to_hex(b, tools::HexCase::Upper); }

// Checked reads of the API's answers: a field of another type is taken as
// missing, never as a reason to stop.
std::string text_field(const nlohmann::json &j, const char *key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_string()) return "";
  return j.at(key).get<std::string>();
}
std::optional<bool> bool_field(const nlohmann::json &j, const char *key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_boolean()) return std::nullopt;
  return j.at(key).get<bool>();
}
std::optional<uint32_t> id_field(const nlohmann::json &j, const char *key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_number_unsigned()) return std::nullopt;
  uint64_t v = j.at(key).get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}
// The reason an answer that is no success gives.
std::string why(const HttpResult &res, const nlohmann::json &j) {
  if (!res.ok) return res.error;
  std::string e = text_field(j, "error");
  return e.empty() ? res.body : e;
}

// Status words of answers the card never gave: no precise diagnosis, and
// wrong length for what is no short APDU.
const Bytes SW_NO_DIAGNOSIS = {0x6F, 0x00};
const Bytes SW_WRONG_LENGTH = {0x67, 0x00};

}  // namespace

struct Bridge::Reader {
  size_t k = 0;
  uint32_t id = 0;
  uint32_t slot = 0;  // on its board
  struct sockaddr_in addr {};
  // The slot as the server shows it: its state, and whether that holds a
  // powered card with its answer-to-reset (while a reset is under way the
  // reader stays as it was).
  bool known = false, card_in = false;
  std::string state;
  Bytes atr;
  bool refreshing = false;
  bool unknown_said = false;
  int64_t atr_reset_at = 0;  // when the slot was last reset for an unknown answer-to-reset
  // The connection to the driver's reader.
  tools::Fd fd;
  bool connecting = false;
  int64_t retry_at = 0;
  bool refused_said = false;
  int64_t heard_by = 0;  // connected, the driver not heard from yet: say so after this
  VpcdReader in;
  std::deque<VpcdFrame> pending;
  bool busy = false;   // a request to the server is out
  bool owed = false;   // it is an APDU's: the driver waits for its answer
  bool fresh = false;  // the card is as its answer-to-reset left it
  // Its lease (with --lease): asked for, held, or kept out by another's.
  enum class Lease { None, Held, Locked } lease = Lease::None;
  bool leasing = false;     // a lease request is out
  bool lease_ever = false;  // granted once: released at the end
  int64_t lease_at = 0;     // when to renew it, or ask again
  std::string lease_said;   // the other lease last said (holder, maintenance)
  bool lease_error_said = false;

  bool present() const { return known && card_in && !atr.empty(); }
  std::string where() const {
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, a, sizeof a);
    return std::string(a) + ":" + std::to_string(ntohs(addr.sin_port));
  }
};

Bridge::Bridge(BridgeConfig cfg) : cfg_(std::move(cfg)) {
  http_.set_auth(cfg_.auth);
  for (size_t k = 0; k < cfg_.slots.size(); ++k) {
    auto r = std::make_unique<Reader>();
    r->k = k;
    r->slot = cfg_.slots[k];
    r->addr = cfg_.vpcd;
    r->addr.sin_port = htons(static_cast<uint16_t>(ntohs(cfg_.vpcd.sin_port) + k));
    readers_.push_back(std::move(r));
  }
  if (cfg_.board >= 0) set_board(static_cast<uint32_t>(cfg_.board));
}

void Bridge::set_board(uint32_t board) {
  board_known_ = true;
  for (auto &r : readers_) {
    r->id = board * 1000 + r->slot;
    refresh(*r);
  }
}

// Said once for each time the server goes away; the bridge waits for it.
// A refusal (401 no or an unknown token, 403 too small a role) ends the
// bridge: asking again would be refused again.
bool Bridge::server_answered(const HttpResult &res) {
  if (res.ok && (res.status == 401 || res.status == 403)) {
    if (fatal_.empty()) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      std::string e = text_field(j, "error");
      fatal_ = "the server at " + cfg_.server + " refuses us: " + std::to_string(res.status) +
               (e.empty() ? "" : " (" + e + ")") +
               (res.status == 401 ? ": give a token with --token-file FILE or TAV_SERVER_TOKEN_FILE"
                                  : ": bridging a card needs a token of the operate role");
    }
    return false;
  }
  if (res.ok) {
    if (server_down_said_)
      fprintf(stderr, "tav_pcsc: the server at %s answers\n", cfg_.server.c_str());
    server_down_said_ = false;
    return true;
  }
  if (!server_down_said_ && res.untrusted)
    fprintf(stderr,
            "tav_pcsc: the server at %s is not trusted (%s): give the CA that signed its "
            "certificate with --cacert; asking again every second\n",
            cfg_.server.c_str(), res.error.c_str());
  else if (!server_down_said_)
    fprintf(stderr, "tav_pcsc: no server at %s (%s): waiting for `tav_server serve`\n",
            cfg_.server.c_str(), res.error.c_str());
  server_down_said_ = true;
  return false;
}

// Without --board: the only board the server knows, once one has spoken.
void Bridge::find_board() {
  if (board_known_ || asking_boards_ || tools::mono_ms() < boards_retry_) return;
  asking_boards_ = true;
  http_.request(cfg_.server + "/api/boards", "GET", "", 5000, [this](const HttpResult &res) {
    asking_boards_ = false;
    boards_retry_ = tools::mono_ms() + RETRY_MS;
    if (!server_answered(res) || res.status != 200) return;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    std::vector<uint32_t> boards;
    if (j.is_object() && j.contains("boards") && j["boards"].is_array())
      for (const auto &b : j["boards"])
        if (auto id = id_field(b, "id")) boards.push_back(*id);
    if (boards.size() == 1) return set_board(boards[0]);
    if (boards.size() > 1) {
      std::string ids;
      for (uint32_t b : boards) ids += (ids.empty() ? "" : ", ") + std::to_string(b);
      fatal_ = "the server knows several boards (" + ids + "): choose one with --board";
      return;
    }
    if (!no_board_said_)
      fprintf(stderr, "tav_pcsc: no board has spoken to the server yet: waiting for one\n");
    no_board_said_ = true;
  });
}

Bridge::~Bridge() = default;

bool Bridge::inserted(size_t k) const {
  return k < readers_.size() && readers_[k]->fd && !readers_[k]->connecting;
}

Bridge::Reader *Bridge::find(uint32_t id) {
  for (auto &r : readers_)
    if (r->id == id && id != 0) return r.get();
  return nullptr;
}

std::string Bridge::slot_url(const Reader &r, const char *action) const {
  std::string u = cfg_.server + "/api/slots/" + std::to_string(r.id);
  if (*action) u += std::string("/") + action;
  return u;
}

void Bridge::refresh(Reader &r) {
  if (r.refreshing || r.id == 0) return;
  r.refreshing = true;
  http_.request(slot_url(r, ""), "GET", "", 5000, [this, &r](const HttpResult &res) {
    r.refreshing = false;
    if (!server_answered(res)) return;  // the server is away: keep what is known
    if (res.status == 404) {
      if (!r.unknown_said)
        fprintf(stderr,
                "tav_pcsc: reader %zu: the server does not know slot %u of board %u (yet): "
                "waiting for it\n",
                r.k + 1, r.slot, r.id / 1000);
      r.unknown_said = true;
      r.known = false;
    } else if (res.status == 200) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return;
      take_slot(r, j);
    }
    update(r);
  });
}

// What the server's slot says: card in while its state is "card" with an
// answer-to-reset, out when no card, off, lost or silent, as it was while a
// reset is under way.
void Bridge::take_slot(Reader &r, const nlohmann::json &j) {
  if (r.unknown_said) fprintf(stderr, "tav_pcsc: reader %zu: slot %u is known\n", r.k + 1, r.slot);
  r.unknown_said = false;
  r.known = true;
  r.state = text_field(j, "state");
  auto atr = hex_field(j, "atr");
  r.atr = atr ? *atr : Bytes();
  if (r.state == "card") {
    r.card_in = true;
  } else if (r.state == "resetting") {
    // as it was
  } else if (!r.state.empty()) {
    r.card_in = false;
  } else {
    // A server without slot states: a card that is not switched off.
    r.card_in = bool_field(j, "card").value_or(false) && bool_field(j, "power").value_or(true);
  }
  // Another's lease on the slot that ours did not hear of (a maintenance
  // lease while the event stream was away): asked again at once.
  if (cfg_.lease_s > 0 && cfg_.lease_card.empty() && r.lease == Reader::Lease::Held &&
      j.contains("lease") && j["lease"].is_object() && text_field(j["lease"], "holder") != holder_)
    r.lease_at = 0;
  int64_t now = tools::mono_ms();
  if (r.card_in && r.atr.empty() && !r.busy && now >= r.atr_reset_at) {
    r.atr_reset_at = now + ATR_RESET_MS;
    if (cfg_.verbose)
      fprintf(stderr,
              "tav_pcsc: reader %zu: slot %u has a card of unknown answer-to-reset: reset\n",
              r.k + 1, r.slot);
    reset_card(r);
  }
}

void Bridge::update(Reader &r) {
  // With --lease the reader holds the card only while the lease is ours.
  bool ours = cfg_.lease_s == 0 || r.lease == Reader::Lease::Held;
  bool in = r.present() && ours;
  if (in && !r.fd && tools::mono_ms() >= r.retry_at) connect(r, tools::mono_ms());
  if (!in && r.fd && !r.busy) disconnect(r, r.present() ? "leased to another" : "no card");
}

// Takes or renews the reader's lease; another holder's is said once (each
// time it changes) and asked for again at a modest pace.
void Bridge::take_lease(Reader &r) {
  if (cfg_.lease_s == 0 || r.id == 0 || r.leasing) return;
  r.leasing = true;
  std::string card = cfg_.lease_card.empty() ? std::to_string(r.id) : cfg_.lease_card;
  std::string name = (cfg_.lease_card.empty() ? "slot " : "card ") + card;
  nlohmann::json body = {{"seconds", cfg_.lease_s}};
  http_.request(
      cfg_.server + "/api/cards/" + card + "/lease", "POST", body.dump(), 5000,
      [this, &r, name](const HttpResult &res) {
        r.leasing = false;
        int64_t now = tools::mono_ms();
        r.lease_at = now + LEASE_RETRY_MS;
        if (!server_answered(res)) return;
        auto j = nlohmann::json::parse(res.body, nullptr, false);
        if (res.status == 200) {
          if (r.lease != Reader::Lease::Held && r.lease_ever)
            fprintf(stderr, "tav_pcsc: reader %zu: %s is %s's again\n", r.k + 1, name.c_str(),
                    text_field(j, "holder").c_str());
          else if (r.lease != Reader::Lease::Held)
            fprintf(stderr,
                    "tav_pcsc: reader %zu: %s leased to %s for %lld s, renewed every "
                    "%lld s\n",
                    r.k + 1, name.c_str(), text_field(j, "holder").c_str(),
                    static_cast<long long>(cfg_.lease_s),
                    static_cast<long long>(std::max<int64_t>(1, cfg_.lease_s / 3)));
          r.lease = Reader::Lease::Held;
          r.lease_ever = true;
          r.lease_said.clear();
          r.lease_error_said = false;
          holder_ = text_field(j, "holder");
          r.lease_at = now + cfg_.lease_s * 1000 / 3;  // well before it ends
        } else if (res.status == 423) {
          const nlohmann::json &l = j.is_object() && j.contains("lease") ? j["lease"] : j;
          bool maintenance = bool_field(l, "maintenance").value_or(false);
          std::string holder = text_field(l, "holder");
          std::string said = holder + (maintenance ? " (maintenance)" : "");
          if (said != r.lease_said) {
            int64_t left =
                l.is_object() && l.contains("expires_in_s") && l["expires_in_s"].is_number_integer()
                    ? l["expires_in_s"].get<int64_t>()
                    : -1;
            if (maintenance && r.lease == Reader::Lease::Held)
              fprintf(stderr,
                      "tav_pcsc: reader %zu: %s taken for maintenance by %s (%lld s more): "
                      "out of the reader until it comes back\n",
                      r.k + 1, name.c_str(), holder.c_str(), static_cast<long long>(left));
            else
              fprintf(stderr,
                      "tav_pcsc: reader %zu: %s is leased to %s%s for %lld s more: asking "
                      "again every %lld s\n",
                      r.k + 1, name.c_str(), holder.c_str(), maintenance ? " for maintenance" : "",
                      static_cast<long long>(left), static_cast<long long>(LEASE_RETRY_MS / 1000));
          }
          r.lease_said = said;
          r.lease = Reader::Lease::Locked;
        } else if (res.status == 404 && !r.known) {
          // the slot is not known yet: said by its refresh
        } else if (!r.lease_error_said) {
          fprintf(stderr, "tav_pcsc: reader %zu: lease of %s: %ld (%s)\n", r.k + 1, name.c_str(),
                  res.status, why(res, j).c_str());
          r.lease_error_said = true;
        }
        update(r);
      });
}

// Another's lease taken, ended or resumed on one of our cards: asked again
// at once. Our own grants and renewals change nothing.
void Bridge::lease_event(const nlohmann::json &j) {
  std::string card = text_field(j, "card"), outcome = text_field(j, "outcome");
  if (text_field(j, "holder") == holder_ && !holder_.empty() &&
      (outcome == "granted" || outcome == "renewed"))
    return;
  for (auto &r : readers_) {
    bool mine =
        cfg_.lease_card.empty() ? card == "slot:" + std::to_string(r->id) : card == cfg_.lease_card;
    if (mine && r->id != 0) r->lease_at = 0;
  }
}

void Bridge::release_leases(int timeout_ms) {
  auto out = std::make_shared<size_t>(0);
  for (auto &r : readers_) {
    if (!r->lease_ever) continue;
    std::string card = cfg_.lease_card.empty() ? std::to_string(r->id) : cfg_.lease_card;
    std::string name = (cfg_.lease_card.empty() ? "slot " : "card ") + card;
    ++*out;
    http_.request(cfg_.server + "/api/cards/" + card + "/release", "POST", "{}", timeout_ms,
                  [out, name](const HttpResult &res) {
                    --*out;
                    if (res.ok && res.status == 200)
                      fprintf(stderr, "tav_pcsc: %s released\n", name.c_str());
                    else
                      fprintf(stderr, "tav_pcsc: %s not released: %s\n", name.c_str(),
                              res.ok ? res.body.c_str() : res.error.c_str());
                  });
    if (!cfg_.lease_card.empty()) break;  // one card
  }
  int64_t end = tools::mono_ms() + timeout_ms;
  std::vector<curl_waitfd> none;
  while (*out > 0 && tools::mono_ms() < end) http_.wait(none, 100);
}

void Bridge::connect(Reader &r, int64_t now) {
  tools::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return;
  int rc = ::connect(s.get(), reinterpret_cast<const sockaddr *>(&r.addr), sizeof r.addr);
  if (rc < 0 && errno != EINPROGRESS) return refused(r, errno, now);
  r.fd = std::move(s);
  r.connecting = rc < 0;
  if (!r.connecting) connected(r);
}

void Bridge::connected(Reader &r) {
  r.refused_said = false;
  r.fresh = true;
  r.heard_by = tools::mono_ms() + SILENT_READER_MS;
  fprintf(stderr, "tav_pcsc: reader %zu: card of slot %u inserted\n", r.k + 1, r.id);
}

// Said once until the reader is reached: pcscd may come up later.
void Bridge::refused(Reader &r, int err, int64_t now) {
  if (!r.refused_said)
    fprintf(
        stderr,
        "tav_pcsc: reader %zu (slot %u): no virtual reader at %s (%s): is pcscd running with the "
        "virtual reader driver? Debian packages pcscd and vsmartcard-vpcd\n",
        r.k + 1, r.id, r.where().c_str(), strerror(err));
  r.refused_said = true;
  r.retry_at = now + RETRY_MS;
}

void Bridge::disconnect(Reader &r, const char *why) {
  if (!r.fd) return;
  if (!r.connecting)
    fprintf(stderr, "tav_pcsc: reader %zu: card of slot %u removed (%s)\n", r.k + 1, r.id, why);
  r.fd.reset();
  r.connecting = false;
  r.in = VpcdReader();
  r.pending.clear();
  r.retry_at = tools::mono_ms() + RETRY_MS;
}

void Bridge::on_readable(Reader &r) {
  uint8_t buf[1024];
  ssize_t n = read(r.fd.get(), buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    disconnect(r, "the driver closed the reader");
    return;
  }
  if (n < 0) return;
  r.heard_by = 0;
  // The driver writes a frame's length and its payload apart; acknowledging
  // at once lets the payload follow without waiting out the peer's Nagle
  // delay for our delayed acknowledgement (40 ms a command).
  int one = 1;
  setsockopt(r.fd.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  r.in.feed(buf, static_cast<size_t>(n));
  while (auto f = r.in.next()) r.pending.push_back(std::move(*f));
  size_t owed = r.busy && r.owed ? 1 : 0;
  for (const VpcdFrame &f : r.pending)
    if (f.request != VpcdRequest::PowerOff && f.request != VpcdRequest::PowerOn &&
        f.request != VpcdRequest::Reset)
      ++owed;
  if (owed > MAX_OWED || r.pending.size() > MAX_PENDING) {
    fprintf(stderr,
            "tav_pcsc: reader %zu: the driver sent %zu requests without waiting for the answers: "
            "connection dropped\n",
            r.k + 1, owed);
    disconnect(r, "a broken driver");
    return;
  }
  next_request(r);
}

void Bridge::next_request(Reader &r) {
  while (!r.busy && r.fd && !r.pending.empty()) {
    VpcdFrame f = std::move(r.pending.front());
    r.pending.pop_front();
    switch (f.request) {
      case VpcdRequest::GetAtr:
        answer(r, r.atr);
        break;
      case VpcdRequest::PowerOff:
        r.fresh = false;
        break;
      // A card powered up by pcscd starts from its answer-to-reset: unless
      // it is still there from the last one, the slot is reset for it.
      case VpcdRequest::PowerOn:
        if (!r.fresh) reset_card(r);
        break;
      case VpcdRequest::Reset:
        reset_card(r);
        break;
      case VpcdRequest::Apdu:
        send_apdu(r, f.payload);
        break;
      case VpcdRequest::Unknown:
        // A one-byte command (a bare CLA) or nothing: no short APDU, and
        // the program waits for an answer as for any other.
        if (cfg_.verbose)
          fprintf(stderr, "tav_pcsc: reader %zu: %s: no short APDU\n", r.k + 1,
                  hex(f.payload).c_str());
        answer(r, SW_WRONG_LENGTH);
        break;
    }
  }
  if (!r.busy) update(r);
}

void Bridge::reset_card(Reader &r) {
  r.busy = true;
  http_.request(
      slot_url(r, "reset"), "POST", "{}", RESET_TIMEOUT_MS, [this, &r](const HttpResult &res) {
        r.busy = false;
        if (res.ok && !server_answered(res)) return;
        auto j = res.ok ? nlohmann::json::parse(res.body, nullptr, false) : nlohmann::json();
        auto atr = hex_field(j, "atr");
        if (res.ok && res.status == 200 && atr && !atr->empty()) {
          r.atr = *atr;
          r.card_in = true;
          r.fresh = true;
        } else {
          fprintf(stderr, "tav_pcsc: reader %zu: slot %u answered no reset (%s)\n", r.k + 1, r.id,
                  why(res, j).c_str());
          // No card answered (or the server does not know the slot): out
          // until the server's slot state says a card is there again.
          r.card_in = false;
          if (res.status == 423) r.lease_at = 0;
          refresh(r);
        }
        next_request(r);
      });
}

void Bridge::send_apdu(Reader &r, const Bytes &apdu) {
  std::string error;
  auto cmd = t0_command(apdu.data(), apdu.size(), &error);
  if (!cmd) {
    if (cfg_.verbose)
      fprintf(stderr, "tav_pcsc: reader %zu: %s: %s\n", r.k + 1, hex(apdu).c_str(), error.c_str());
    answer(r, SW_WRONG_LENGTH);
    return;
  }
  Bytes tpdu(cmd->header, cmd->header + 5);
  tpdu.insert(tpdu.end(), cmd->data.begin(), cmd->data.end());
  nlohmann::json body = {{"apdu", hex(tpdu)}, {"auto_get_response", true}};
  r.busy = true;
  r.owed = true;
  r.fresh = false;
  http_.request(slot_url(r, "apdu"), "POST", body.dump(), APDU_TIMEOUT_MS,
                [this, &r, apdu](const HttpResult &res) {
                  r.busy = false;
                  r.owed = false;
                  if (res.ok && !server_answered(res)) return;
                  auto j =
                      res.ok ? nlohmann::json::parse(res.body, nullptr, false) : nlohmann::json();
                  auto resp = hex_field(j, "response");
                  if (res.ok && res.status == 200 && resp && resp->size() >= 2) {
                    if (cfg_.verbose)
                      fprintf(stderr, "tav_pcsc: reader %zu: %s -> %s\n", r.k + 1,
                              hex(apdu).c_str(), hex(*resp).c_str());
                    answer(r, *resp);
                  } else {
                    fprintf(stderr, "tav_pcsc: reader %zu: %s: no answer from slot %u (%s)\n",
                            r.k + 1, hex(apdu).c_str(), r.id, why(res, j).c_str());
                    answer(r, SW_NO_DIAGNOSIS);
                    if (res.status == 423) r.lease_at = 0;  // another's lease: ask for ours
                    refresh(r);
                  }
                  next_request(r);
                });
}

void Bridge::answer(Reader &r, const Bytes &payload) {
  if (!r.fd) return;
  Bytes f = vpcd_frame(payload);
  // Frames are a few hundred bytes at most: the socket takes them whole.
  if (send(r.fd.get(), f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
    disconnect(r, "the driver stopped reading");
}

void Bridge::open_events() {
  events_open_ = true;
  http_.stream(
      cfg_.server + "/api/events",
      [this](const std::string &name, const std::string &data) {
        if (name == "data" || name == "apdu") return;  // traffic: nothing about the card's presence
        auto j = nlohmann::json::parse(data, nullptr, false);
        if (name == "lease") return lease_event(j);
        auto id = id_field(j, "id");
        Reader *r = id ? find(*id) : nullptr;
        if (r) refresh(*r);
      },
      [this](const HttpResult &res) {
        server_answered(res);
        events_open_ = false;
        events_retry_ = tools::mono_ms() + RETRY_MS;
      });
}

void Bridge::run_once(int timeout_ms) {
  int64_t now = tools::mono_ms();
  find_board();
  if (!events_open_ && now >= events_retry_) open_events();
  if (now >= next_refresh_) {
    next_refresh_ = now + REFRESH_MS;
    for (auto &r : readers_) refresh(*r);
  }
  for (auto &r : readers_) {
    if (cfg_.lease_s > 0 && now >= r->lease_at) take_lease(*r);
    update(*r);
    if (r->heard_by && now > r->heard_by) {
      fprintf(stderr,
              "tav_pcsc: reader %zu: %s took the connection but asks nothing: is another program "
              "(a second tav_pcsc?) holding that reader?\n",
              r->k + 1, r->where().c_str());
      r->heard_by = 0;
    }
  }

  std::vector<curl_waitfd> fds;
  std::vector<Reader *> owners;
  for (auto &r : readers_) {
    if (!r->fd) continue;
    fds.push_back(
        {r->fd.get(), static_cast<short>(r->connecting ? CURL_WAIT_POLLOUT : CURL_WAIT_POLLIN), 0});
    owners.push_back(r.get());
  }
  http_.wait(fds, timeout_ms);
  for (size_t i = 0; i < fds.size(); ++i) {
    Reader &r = *owners[i];
    if (!fds[i].revents || !r.fd || r.fd.get() != fds[i].fd) continue;
    if (r.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(r.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      r.connecting = false;
      if (err) {
        r.fd.reset();
        refused(r, err, tools::mono_ms());
      } else {
        connected(r);
      }
      continue;
    }
    on_readable(r);
  }
}

}  // namespace tav
