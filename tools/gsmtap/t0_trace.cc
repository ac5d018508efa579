#include "tools/gsmtap/t0_trace.h"

namespace tav_trace {

namespace {
constexpr uint8_t NULL_BYTE = 0x60;
constexpr uint8_t GET_RESPONSE = 0xC0;
}  // namespace

Bytes SimExchange::apdu() const {
  Bytes b(header, header + 5);
  b.insert(b.end(), command.begin(), command.end());
  b.insert(b.end(), response.begin(), response.end());
  b.push_back(sw1);
  b.push_back(sw2);
  return b;
}

void T0Trace::to_card(const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; ++i) to_card(data[i]);
}

void T0Trace::from_card(const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; ++i) from_card(data[i]);
}

void T0Trace::flush() {
  if (!holding_) return;
  holding_ = false;
  sink_(held_);
}

void T0Trace::to_card(uint8_t b) {
  switch (state_) {
    case State::Idle:
      if (b == 0xFF) {
        pps_.assign(1, b);
        state_ = State::Pps;
      } else {
        cur_ = SimExchange{};
        cur_.header[0] = b;
        header_len_ = 1;
        state_ = State::Header;
      }
      break;
    case State::Pps:
      // PPSS PPS0, then PPS1..3 as PPS0 announces them, then PCK.
      pps_.push_back(b);
      if (pps_.size() >= 2 &&
          pps_.size() == 3 + static_cast<size_t>(__builtin_popcount(pps_[1] & 0x70)))
        state_ = State::Idle;
      break;
    case State::Header:
      cur_.header[header_len_++] = b;
      if (header_len_ == 5) header_done();
      break;
    case State::Procedure:
    case State::Sw2:
      if (cur_.command.size() < cur_.header[4]) cur_.command.push_back(b);
      break;
  }
}

void T0Trace::header_done() {
  state_ = State::Procedure;
  ack_ = Ack::None;
  merging_ = holding_ && cur_.header[1] == GET_RESPONSE;
  if (holding_ && !merging_) flush();
}

void T0Trace::from_card(uint8_t b) {
  switch (state_) {
    case State::Idle:
      // An answer-to-reset, a PPS echo or a stray byte: no GET RESPONSE
      // is coming for a held command any more.
      flush();
      return;
    case State::Pps:
    case State::Header:
      // The card does not speak while the terminal sends a request: it
      // was reset, and what follows is its answer-to-reset.
      state_ = State::Idle;
      flush();
      return;
    case State::Procedure:
      break;
    case State::Sw2:
      exchange_done(b);
      return;
  }
  const uint8_t ins = cur_.header[1];
  // After an acknowledgement of a command that carries no data to the card,
  // the card's bytes are its response data.
  if (ack_ != Ack::None && cur_.command.empty() && cur_.response.size() < expected_response()) {
    cur_.response.push_back(b);
    if (ack_ == Ack::One) ack_ = Ack::None;
    return;
  }
  if (b == NULL_BYTE) return;
  if (b == ins) {
    ack_ = Ack::All;
  } else if (b == (ins ^ 0xFF)) {
    ack_ = Ack::One;
  } else if ((b & 0xF0) == 0x60 || (b & 0xF0) == 0x90) {
    cur_.sw1 = b;
    state_ = State::Sw2;
  } else {
    // No procedure byte: the card was reset in the middle of the command.
    state_ = State::Idle;
    merging_ = false;
    flush();
  }
}

void T0Trace::exchange_done(uint8_t sw2) {
  state_ = State::Idle;
  cur_.sw2 = sw2;
  if (merging_) {
    merging_ = false;
    holding_ = false;
    held_.response = cur_.response;
    held_.sw1 = cur_.sw1;
    held_.sw2 = cur_.sw2;
    sink_(held_);
    return;
  }
  if ((cur_.sw1 == 0x9F || cur_.sw1 == 0x61) && cur_.response.empty()) {
    held_ = cur_;
    holding_ = true;
    return;
  }
  sink_(cur_);
}

}  // namespace tav_trace
