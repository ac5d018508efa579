// Command exchanges of a T=0 card, put together from the two byte streams
// of its line: what the terminal side sends to the card and what the card
// answers. Each exchange comes out whole: the header, the data to the card,
// the card's response data and its status word. A command answered with
// 9F xx or 61 xx is held for the GET RESPONSE that fetches its data and
// comes out with that data and the final status word, so that a RUN GSM
// ALGORITHM shows RAND, SRES, Kc and 90 00 together.
//
// The streams may be cut anywhere; both sides of the daemon's relay see
// them in their own order (the server sends a command's data with its
// header, the card receives it after its acknowledgement), and both are
// read the same way. PPS requests, answers-to-reset and stray bytes are
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tav_trace {

using Bytes = std::vector<uint8_t>;

struct SimExchange {
  uint8_t header[5] = {};  // CLA INS P1 P2 P3
  Bytes command;           // data to the card
  Bytes response;          // data from the card
  uint8_t sw1 = 0, sw2 = 0;

  // Header, command data, response data, SW1 SW2: one message as a
  // protocol analyser's SIM decoder reads it.
  Bytes apdu() const;
};

class T0Trace {
 public:
  using Sink = std::function<void(const SimExchange &)>;
  explicit T0Trace(Sink sink) : sink_(std::move(sink)) {}

  void to_card(const uint8_t *data, size_t len);
  void from_card(const uint8_t *data, size_t len);
  // Gives out a command held for its GET RESPONSE as it stands.
  void flush();

 private:
  enum class State { Idle, Pps, Header, Procedure, Sw2 };
  enum class Ack { None, All, One };

  void to_card(uint8_t b);
  void from_card(uint8_t b);
  void header_done();
  void exchange_done(uint8_t sw2);
  size_t expected_response() const { return cur_.header[4] ? cur_.header[4] : 256; }

  Sink sink_;
  State state_ = State::Idle;
  Bytes pps_;
  size_t header_len_ = 0;
  Ack ack_ = Ack::None;
  SimExchange cur_;
  SimExchange held_;  // answered 9F xx / 61 xx, waiting for GET RESPONSE
  bool holding_ = false;
  bool merging_ = false;  // cur_ is the GET RESPONSE of held_
};

}  // namespace tav_trace
