// A T=0 terminal for one card, driven by the card's byte stream: it builds
// each command as one message (header and data together, which the daemon
// holds after the header until the card acknowledges), follows the card's
// procedure bytes and status words, and fetches response data announced with
// 9F xx. Time is passed in, so tests step it by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/server/wire.h"

namespace tav {

// A command: CLA INS P1 P2 P3 and, for a command that carries data to the
// card, those P3 bytes. Without data, P3 is the number of bytes the card is
// to send back (0 means 256).
struct Apdu {
  uint8_t header[5] = {};
  Bytes data;

  static Apdu make(uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, Bytes data = {});
  Bytes wire() const;  // header followed by data
};

// GSM 11.11 commands (class A0).
Apdu apdu_select(uint16_t file);
Apdu apdu_read_binary(uint8_t length);
Apdu apdu_get_response(uint8_t length);
Apdu apdu_run_gsm(const uint8_t rand[16]);

struct ApduResult {
  bool ok = false;        // a status word arrived
  std::string error;      // otherwise why not ("timeout", ...)
  uint16_t sw = 0;        // SW1 SW2 of the last command (after GET RESPONSE)
  uint16_t first_sw = 0;  // SW1 SW2 of the command itself (9F xx, ...)
  Bytes data;             // response data (of the GET RESPONSE when one was made)
};

class T0Terminal {
 public:
  enum class Step { Waiting, Send, Done };

  // Starts a command; out gets the bytes to send as one message. Bytes still
  // in the stream from before are discarded.
  void start(const Apdu &apdu, int64_t now_ms, int64_t timeout_ms, Bytes *out,
             bool get_response = true);
  // One card byte. Send: out holds the next command (GET RESPONSE, or the
  // command again with a corrected length); Done: result() is final.
  Step feed(uint8_t byte, int64_t now_ms, Bytes *out);
  // Done with a timeout when the deadline has passed.
  Step tick(int64_t now_ms);
  bool busy() const { return state_ != State::Idle; }
  int64_t deadline() const { return deadline_; }
  const ApduResult &result() const { return result_; }
  // Card bytes that arrived while no command was running.
  size_t stray_bytes() const { return stray_; }

 private:
  enum class State { Idle, Procedure, Data, Sw2 };
  Step begin(const Apdu &apdu, int64_t now_ms, Bytes *out);
  Step finish(const char *error);

  State state_ = State::Idle;
  Apdu cmd_;
  bool get_response_ = true;
  bool in_get_response_ = false;
  int64_t timeout_ms_ = 0;
  int64_t deadline_ = 0;
  size_t want_ = 0;      // response bytes still due
  bool single_ = false;  // one response byte, then a procedure byte again
  bool resent_ = false;  // the command was sent again with the card's length
  char error_[48] = {};
  uint8_t sw1_ = 0;
  ApduResult result_;
  size_t stray_ = 0;
};

// Answer-to-reset: its full length when the bytes hold a complete one, 0 when
// more are needed, -1 when it is not an answer-to-reset.
int atr_length(const uint8_t *atr, size_t len);
// TA1 of an answer-to-reset (0x11 when absent).
uint8_t atr_ta1(const Bytes &atr);

// PPS request: FF 00 FF when pps1 is nothing, else FF 10 PPS1 PCK.
Bytes pps_request(std::optional<uint8_t> pps1);
// Length of the PPS response at the start of the bytes (0 when more are
// needed); valid tells whether its check byte is right.
size_t pps_response_length(const uint8_t *p, size_t len, bool *valid);

// EF contents. ICCID and IMSI are swapped BCD with F filler; IMSI starts
// with its length and the parity nibble. SPN: display condition, then the
// name padded with FF.
std::string decode_iccid(const Bytes &ef);
std::string decode_imsi(const Bytes &ef);
std::string decode_spn(const Bytes &ef);
// File size from the response to SELECT of an EF (bytes 2 and 3), 0 if none.
size_t ef_size(const Bytes &select_response);

}  // namespace tav
