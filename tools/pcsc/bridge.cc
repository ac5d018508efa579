#include "tools/pcsc/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The bytes of a hex text field of the API's answer; none when the field
// is missing or no hex.
std::optional<Bytes> hex_field(const nlohmann::json &j, const char *key) {
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_string()) return std::nullopt;
  return tools::from_hex(j.at(key).get<std::string>());
}

std::string hex(const Bytes &b) { return tools::to_hex(b, tools::HexCase::Upper); }

// Status words of answers the card never gave: no precise diagnosis, and
// wrong length for what is no short APDU.
const Bytes SW_NO_DIAGNOSIS = {0x6F, 0x00};
const Bytes SW_WRONG_LENGTH = {0x67, 0x00};

}  // namespace

struct Bridge::Reader {
  size_t k = 0;
  uint32_t id = 0;
  struct sockaddr_in addr {};
  // The slot as the server shows it.
  bool known = false, card = false, power = true;
  Bytes atr;
  bool absent = false;  // a reset found no card: none until the next answer-to-reset
  bool refreshing = false;
  // The connection to the driver's reader.
  tools::Fd fd;
  bool connecting = false;
  int64_t retry_at = 0;
  bool refused_said = false;
  int64_t heard_by = 0;  // connected, the driver not heard from yet: say so after this
  VpcdReader in;
  std::deque<VpcdFrame> pending;
  bool busy = false;   // a request to the server is out
  bool fresh = false;  // the card is as its answer-to-reset left it

  bool present() const { return known && card && power && !atr.empty() && !absent; }
  std::string where() const {
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, a, sizeof a);
    return std::string(a) + ":" + std::to_string(ntohs(addr.sin_port));
  }
};

Bridge::Bridge(BridgeConfig cfg) : cfg_(std::move(cfg)) {
  for (size_t k = 0; k < cfg_.slots.size(); ++k) {
    auto r = std::make_unique<Reader>();
    r->k = k;
    r->id = cfg_.slots[k];
    r->addr = cfg_.vpcd;
    r->addr.sin_port = htons(static_cast<uint16_t>(ntohs(cfg_.vpcd.sin_port) + k));
    readers_.push_back(std::move(r));
  }
  for (auto &r : readers_) refresh(*r);
}

Bridge::~Bridge() = default;

bool Bridge::inserted(size_t k) const {
  return k < readers_.size() && readers_[k]->fd && !readers_[k]->connecting;
}

Bridge::Reader *Bridge::find(uint32_t id) {
  for (auto &r : readers_)
    if (r->id == id) return r.get();
  return nullptr;
}

std::string Bridge::slot_url(const Reader &r, const char *action) const {
  std::string u = cfg_.server + "/api/slots/" + std::to_string(r.id);
  if (*action) u += std::string("/") + action;
  return u;
}

void Bridge::refresh(Reader &r) {
  if (r.refreshing) return;
  r.refreshing = true;
  http_.request(slot_url(r, ""), "GET", "", 5000, [this, &r](const HttpResult &res) {
    r.refreshing = false;
    if (!res.ok) return;  // the server is away: keep what is known
    if (res.status == 404) {
      r.known = false;
    } else if (res.status == 200) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return;
      r.known = j.value("state", "") != "lost";
      r.card = j.value("card", false);
      // Power unknown (no report since the server started) counts as on.
      r.power = !(j.contains("power") && j["power"].is_boolean() && !j["power"].get<bool>());
      auto atr = hex_field(j, "atr");
      if (atr && *atr != r.atr) {
        r.atr = *atr;
        r.absent = false;
      }
    }
    update(r);
  });
}

void Bridge::update(Reader &r) {
  if (r.present() && !r.fd && tools::mono_ms() >= r.retry_at) connect(r, tools::mono_ms());
  if (!r.present() && r.fd && !r.busy) disconnect(r, "no card");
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
        if (cfg_.verbose)
          fprintf(stderr, "tav_pcsc: reader %zu: unknown request %s\n", r.k + 1,
                  hex(f.payload).c_str());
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
        auto j = res.ok ? nlohmann::json::parse(res.body, nullptr, false) : nlohmann::json();
        auto atr = hex_field(j, "atr");
        if (res.ok && res.status == 200 && atr && !atr->empty()) {
          r.atr = *atr;
          r.fresh = true;
        } else {
          fprintf(stderr, "tav_pcsc: reader %zu: slot %u answered no reset (%s)\n", r.k + 1, r.id,
                  res.ok ? (j.is_object() ? j.value("error", res.body).c_str() : res.body.c_str())
                         : res.error.c_str());
          r.absent = true;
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
  r.fresh = false;
  http_.request(
      slot_url(r, "apdu"), "POST", body.dump(), APDU_TIMEOUT_MS,
      [this, &r, apdu](const HttpResult &res) {
        r.busy = false;
        auto j = res.ok ? nlohmann::json::parse(res.body, nullptr, false) : nlohmann::json();
        auto resp = hex_field(j, "response");
        if (res.ok && res.status == 200 && resp && resp->size() >= 2) {
          if (cfg_.verbose)
            fprintf(stderr, "tav_pcsc: reader %zu: %s -> %s\n", r.k + 1, hex(apdu).c_str(),
                    hex(*resp).c_str());
          answer(r, *resp);
        } else {
          fprintf(stderr, "tav_pcsc: reader %zu: %s: no answer from slot %u (%s)\n", r.k + 1,
                  hex(apdu).c_str(), r.id,
                  res.ok ? (j.is_object() ? j.value("error", res.body).c_str() : res.body.c_str())
                         : res.error.c_str());
          answer(r, SW_NO_DIAGNOSIS);
          if (res.ok && res.status == 409) r.absent = true;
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
        auto j = nlohmann::json::parse(data, nullptr, false);
        if (!j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned()) return;
        Reader *r = find(j["id"].get<uint32_t>());
        if (!r) return;
        if (name == "atr") r->absent = false;
        if (name == "data" || name == "apdu") return;  // traffic: nothing about the card's presence
        refresh(*r);
      },
      [this](const HttpResult &) {
        events_open_ = false;
        events_retry_ = tools::mono_ms() + RETRY_MS;
      });
}

void Bridge::run_once(int timeout_ms) {
  int64_t now = tools::mono_ms();
  if (!events_open_ && now >= events_retry_) open_events();
  if (now >= next_refresh_) {
    next_refresh_ = now + REFRESH_MS;
    for (auto &r : readers_) refresh(*r);
  }
  for (auto &r : readers_) {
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
