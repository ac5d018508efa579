// Bank slots as PC/SC readers: for each chosen slot one connection to a
// reader of pcscd's virtual reader driver, open while the slot has a
// powered card, so PC/SC programs see the card inserted and removed. The
// answer-to-reset is the one the server saw; power-on and reset requests
// reset the slot through the running server; each APDU goes to the slot as
// a T=0 command through the server's API and its response comes back.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fd.h"
#include "tools/pcsc/http_async.h"
#include "tools/pcsc/vpcd.h"

namespace tav {

struct BridgeConfig {
  std::string server = "http://127.0.0.1:9997";  // the running tav_server's API
  struct sockaddr_in vpcd {};   // the first reader's address; the k-th is port + k - 1
  std::vector<uint32_t> slots;  // slots of the board (1..128), one reader each, in order
  int64_t board = -1;           // the board's id; -1: the only board, once one has spoken
  int verbose = 0;
  HttpAuth auth;  // the token and CA of every request
  // Hold the bridged cards with a lease of this many seconds, renewed at a
  // third of it; 0: no lease.
  int64_t lease_s = 0;
  std::string lease_card;  // the card's ICCID to lease; empty: each slot's channel id
};

class Bridge {
 public:
  explicit Bridge(BridgeConfig cfg);
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // One pass: waits at most timeout_ms for the readers and the server.
  void run_once(int timeout_ms);
  // Whether the k-th reader (from 0) holds its connection to the driver.
  bool inserted(size_t k) const;
  // Why the bridge cannot go on (the server knows several boards and none
  // was chosen); empty while it can.
  const std::string &fatal() const { return fatal_; }
  // Releases the leases held (or suspended), waiting at most timeout_ms.
  void release_leases(int timeout_ms);

 private:
  struct Reader;

  void find_board();
  void set_board(uint32_t board);
  bool server_answered(const HttpResult &res);
  void refresh(Reader &r);
  void take_slot(Reader &r, const nlohmann::json &j);
  void update(Reader &r);
  void connect(Reader &r, int64_t now);
  void connected(Reader &r);
  void refused(Reader &r, int err, int64_t now);
  void disconnect(Reader &r, const char *why);
  void on_readable(Reader &r);
  void next_request(Reader &r);
  void reset_card(Reader &r);
  void send_apdu(Reader &r, const Bytes &apdu);
  void answer(Reader &r, const Bytes &payload);
  void open_events();
  void take_lease(Reader &r);
  void lease_event(const nlohmann::json &j);
  Reader *find(uint32_t id);
  std::string slot_url(const Reader &r, const char *action) const;

  BridgeConfig cfg_;
  HttpAsync http_;
  std::vector<std::unique_ptr<Reader>> readers_;
  bool board_known_ = false;
  bool asking_boards_ = false;
  int64_t boards_retry_ = 0;
  bool server_down_said_ = false;
  bool no_board_said_ = false;
  std::string fatal_;
  bool events_open_ = false;
  int64_t events_retry_ = 0;
  int64_t next_refresh_ = 0;
  std::string holder_;  // our token's name, as the server's lease answers give it
};

}  // namespace tav
