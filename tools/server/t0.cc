/*
 * Runs the terminal's side of a T=0 exchange with a SIM card one byte at a time, and encodes or
 * decodes the bytes around it. start() fills the bytes to send, then feed() takes each card byte
 * and its Step tells the caller to wait, send a follow-up command or stop; tick() ends an exchange
 * whose deadline has passed. The terminal does no I/O and reads no clock, so the caller passes the
 * time in. The remaining functions keep no state between calls.
 */
#include "tools/server/t0.h"

#include <algorithm>
#include <cstdio>

namespace tav {

Apdu Apdu::make(uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, Bytes data) {
  Apdu a;
  a.header[0] = 0xA0;
  a.header[1] = ins;
  a.header[2] = p1;
  a.header[3] = p2;
  a.header[4] = p3;
  a.data = std::move(data);
  return a;
}

Bytes Apdu::wire() const {
  Bytes b(header, header + 5);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Apdu apdu_select(uint16_t file) {
  return Apdu::make(0xA4, 0, 0, 2, {static_cast<uint8_t>(file >> 8), static_cast<uint8_t>(file)});
}
Apdu apdu_read_binary(uint8_t length) { return Apdu::make(0xB0, 0, 0, length); }
Apdu apdu_get_response(uint8_t length) { return Apdu::make(0xC0, 0, 0, length); }
Apdu apdu_run_gsm(const uint8_t rand[16]) {
  return Apdu::make(0x88, 0, 0, 16, Bytes(rand, rand + 16));
}

void T0Terminal::start(const Apdu &apdu, int64_t now_ms, int64_t timeout_ms, Bytes *out,
                       bool get_response) {
  result_ = ApduResult{};
  get_response_ = get_response;
  in_get_response_ = false;
  resent_ = false;
  timeout_ms_ = timeout_ms;
  begin(apdu, now_ms, out);
}

// Shared by start(), the GET RESPONSE follow-up and the 6C resend: it clears only the data, so
// first_sw outlives a follow-up.
T0Terminal::Step T0Terminal::begin(const Apdu &apdu, int64_t now_ms, Bytes *out) {
  cmd_ = apdu;
  *out = apdu.wire();
  result_.data.clear();
  // With no data to send, P3 = 0 asks for 256 bytes; a command that carries data expects none
  // back.
  want_ = apdu.data.empty() ? (apdu.header[4] ? apdu.header[4] : 256) : 0;
  single_ = false;
  state_ = State::Procedure;
  deadline_ = now_ms + timeout_ms_;
  return Step::Send;
}

T0Terminal::Step T0Terminal::finish(const char *error) {
  state_ = State::Idle;
  if (error) {
    result_.ok = false;
    result_.error = error;
  } else {
    result_.ok = true;
  }
  return Step::Done;
}

T0Terminal::Step T0Terminal::feed(uint8_t b, int64_t now_ms, Bytes *out) {
  const uint8_t ins = cmd_.header[1];
  const bool to_card = !cmd_.data.empty();
  switch (state_) {
    case State::Idle:
      ++stray_;
      return Step::Waiting;
    case State::Procedure:
      // Must come before the status test below, whose 6x mask would also match 60.
      if (b == 0x60) {
        // NULL: the card needs more time; the waiting time starts again.
        deadline_ = now_ms + timeout_ms_;
        return Step::Waiting;
      }
      if (b == ins || b == (ins ^ 0xFF)) {
        // The card asks for the data (already sent with the header) or
        // offers its response bytes: all of them, or one for INS' complement.
        if (!to_card && want_ > 0) {
          // For INS B0, a B0 releases all remaining bytes, while 4F releases one and then another
          // procedure byte is due.
          single_ = b != ins;
          state_ = State::Data;
        }
        return Step::Waiting;
      }
      if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
        sw1_ = b;
        state_ = State::Sw2;
        return Step::Waiting;
      }
      snprintf(error_, sizeof error_, "unexpected procedure byte %02x", b);
      return finish(error_);
    case State::Data:
      result_.data.push_back(b);
      --want_;
      if (single_ || want_ == 0) state_ = State::Procedure;
      return Step::Waiting;
    case State::Sw2: {
      uint16_t sw = static_cast<uint16_t>(sw1_ << 8 | b);
      if (!in_get_response_) result_.first_sw = sw;
      // 9F 0F sends A0 C0 00 00 0F; sw then comes from GET RESPONSE, and first_sw stays 9F0F.
      if (!in_get_response_ && get_response_ && (sw1_ == 0x9F || sw1_ == 0x61)) {
        in_get_response_ = true;
        return begin(apdu_get_response(b), now_ms, out);
      }
      if (!in_get_response_ && sw1_ == 0x6C && cmd_.data.empty() && !resent_) {
        // Wrong length: the card tells the right one; ask again once.
        resent_ = true;
        Apdu again = cmd_;
        again.header[4] = b;
        return begin(again, now_ms, out);
      }
      result_.sw = sw;
      // ok means the exchange completed, whatever the status word: 6D00 also ends here.
      return finish(nullptr);
    }
  }
  return Step::Waiting;
}

// Only a new command or a NULL byte moves the deadline; data bytes do not.
T0Terminal::Step T0Terminal::tick(int64_t now_ms) {
  if (state_ == State::Idle || now_ms < deadline_) return Step::Waiting;
  return finish("timeout");
}

// Returns the full length once it has all arrived, 0 while more bytes are needed, -1 if this
// cannot be an answer-to-reset. 3B 02 14 50 has no interface bytes and two historical ones: 4.
int atr_length(const uint8_t *atr, size_t len) {
  if (len < 1) return 0;
  if (atr[0] != 0x3B && atr[0] != 0x3F) return -1;
  if (len < 2) return 0;
  size_t pos;
  uint8_t y = atr[1] >> 4;
  const size_t historical = atr[1] & 0x0F;
  bool tck = false;
  pos = 2;
  for (;;) {
    size_t n = __builtin_popcount(y);
    bool td = y & 0x8;
    if (pos + n > len) return 0;
    if (!td) {
      pos += n;
      break;
    }
    uint8_t tdi = atr[pos + n - 1];
    // A check byte follows the historical bytes once any protocol other than T=0 is named.
    if ((tdi & 0x0F) != 0) tck = true;
    y = tdi >> 4;
    pos += n;
    if (pos > 32) return -1;
  }
  size_t total = pos + historical + (tck ? 1 : 0);
  if (total > 33) return -1;
  return len >= total ? static_cast<int>(total) : 0;
}

uint8_t atr_ta1(const Bytes &atr) {
  if (atr.size() >= 3 && (atr[1] & 0x10)) return atr[2];
  return 0x11;
}

Bytes pps_request(std::optional<uint8_t> pps1) {
  if (!pps1) return {0xFF, 0x00, 0xFF};
  return {0xFF, 0x10, *pps1, static_cast<uint8_t>(0xFF ^ 0x10 ^ *pps1)};
}

// Returns 0 until the response is complete; a complete but wrong one still gives its length, with
// valid false. FF 10 11 FE has one optional byte, so 4, and XORs to 0.
size_t pps_response_length(const uint8_t *p, size_t len, bool *valid) {
  *valid = false;
  if (len < 2) return 0;
  size_t total = 3 + __builtin_popcount(p[1] & 0x70);
  if (len < total) return 0;
  uint8_t x = 0;
  for (size_t i = 0; i < total; ++i) x ^= p[i];
  *valid = p[0] == 0xFF && x == 0;
  return total;
}

static void push_digit(std::string &s, uint8_t nibble) {
  if (nibble <= 9) s.push_back(static_cast<char>('0' + nibble));
}

// Digits are stored low nibble first, 98 94 giving 8949, and an F nibble ends the number.
std::string decode_iccid(const Bytes &ef) {
  std::string s;
  for (uint8_t b : ef) {
    if ((b & 0x0F) == 0x0F) break;
    push_digit(s, b & 0x0F);
    if ((b >> 4) == 0x0F) break;
    push_digit(s, b >> 4);
  }
  return s;
}

std::string decode_imsi(const Bytes &ef) {
  std::string s;
  if (ef.size() < 2) return s;
  size_t n = std::min<size_t>(ef[0], ef.size() - 1);
  if (n == 0) return s;
  // The low nibble of this byte is no digit: 08 29 26 40 starts 26204.
  if ((ef[1] >> 4) != 0x0F) push_digit(s, ef[1] >> 4);
  for (size_t i = 2; i <= n; ++i) {
    if ((ef[i] & 0x0F) == 0x0F) break;
    push_digit(s, ef[i] & 0x0F);
    if ((ef[i] >> 4) == 0x0F) break;
    push_digit(s, ef[i] >> 4);
  }
  return s;
}

std::string decode_spn(const Bytes &ef) {
  std::string s;
  for (size_t i = 1; i < ef.size() && ef[i] != 0xFF; ++i) s.push_back(static_cast<char>(ef[i]));
  return s;
}

// Gives 0 for anything but an elementary file, or a response too short to tell.
size_t ef_size(const Bytes &r) {
  if (r.size() < 7 || r[6] != 0x04) return 0;
  return static_cast<size_t>(r[2]) << 8 | r[3];
}

}  // namespace tav
