/*
 * Emulates the card end of a T=0 line. Bytes enter through feed(), whose state machine collects
 * either a PPS request or a five-byte header; begin_command() then answers at once or echoes INS
 * and waits for P3 data bytes, which finish_command() passes to a cmd_ method. Answers are
 * gathered as emissions in a vector handed down through the calls. SELECT and RUN GSM ALGORITHM
 * leave their result in pending_ and announce its length as 9Fxx, and GET RESPONSE fetches it.
 * power_on() and then reset() must come before feed(), which otherwise ignores its input.
 */
#include "tools/board/vsim.h"

// The algorithm library has C headers without C++ guards.
extern "C" {
#include <osmocom/crypt/auth.h>
}

#include <bit>
#include <cstring>

namespace vsim {

// The second byte has the 0x10 bit set, by which feed_pps finds the rate byte 0x94 behind it and
// accepts that value in a PPS.
const Bytes DEFAULT_ATR = {0x3B, 0x16, 0x94, 0x71, 0x01, 0x01, 0x05, 0x02, 0x00};

namespace {

// Status words of GSM 11.11.
enum : uint16_t {
  SW_OK = 0x9000,
  SW_NO_EF = 0x9400,
  SW_OUT_OF_RANGE = 0x9402,
  SW_NOT_FOUND = 0x9404,
  SW_INCONSISTENT = 0x9408,
  SW_SECURITY = 0x9804,
  SW_CHV_BLOCKED = 0x9840,
  SW_WRONG_LENGTH = 0x6700,
  SW_WRONG_P1P2 = 0x6B00,
  SW_UNKNOWN_INS = 0x6D00,
  SW_WRONG_CLASS = 0x6E00,
  SW_TECHNICAL = 0x6F00,
};

enum : uint8_t {
  // For an accepted command this same value goes back to the terminal as the procedure byte,
  // before data flows in either direction.
  INS_SELECT = 0xA4,
  INS_STATUS = 0xF2,
  INS_GET_RESPONSE = 0xC0,
  INS_READ_BINARY = 0xB0,
  INS_UPDATE_BINARY = 0xD6,
  INS_READ_RECORD = 0xB2,
  INS_UPDATE_RECORD = 0xDC,
  INS_VERIFY_CHV = 0x20,
  INS_RUN_GSM = 0x88,
};

// Each level fits in four bits, since select_response packs the read and update levels into one
// byte.
constexpr uint8_t AC_ALW = 0x0, AC_CHV1 = 0x1, AC_ADM = 0x4;
constexpr uint8_t MSISDN_RECORD_LEN = 28, MSISDN_RECORDS = 2;

// Bytes without a delay join the last emission, even if that one is itself delayed; a nonzero
// delay opens a new one. Empty input adds nothing, and its delay is lost too.
void emit(std::vector<Emission> &out, const Bytes &bytes, uint32_t delay = 0) {
  if (bytes.empty()) return;
  if (delay == 0 && !out.empty()) {
    out.back().bytes.insert(out.back().bytes.end(), bytes.begin(), bytes.end());
    return;
  }
  out.push_back({delay, bytes});
}

// Decimal digits as swapped BCD, padded with F.
Bytes swapped_bcd(std::string_view digits, size_t len) {
  // The first digit of a pair takes the low nibble: "123" in two bytes gives 21 F3. Unused nibbles
  // keep their F, and digits beyond 2 * len are dropped.
  Bytes out(len, 0xFF);
  for (size_t i = 0; i < digits.size() && i / 2 < len; ++i) {
    uint8_t d = uint8_t(digits[i] - '0');
    uint8_t &b = out[i / 2];
    b = (i % 2 == 0) ? uint8_t((b & 0xF0) | d) : uint8_t((b & 0x0F) | (d << 4));
  }
  return out;
}

// For the 15 digits 001010000000001 the nibbles are 9001010000000001, so the file is 08 09 10 10
// 00 00 00 00 10. Six digits make seven nibbles and a length byte of 4; the rest stays FF.
Bytes imsi_file(std::string_view imsi) {
  // Length byte, then the parity nibble (9 for odd, 1 for even) in front of
  // the digits, the whole swapped.
  std::string nibbles(1, char('0' + ((imsi.size() % 2) ? 9 : 1)));
  nibbles += imsi;
  Bytes out(9, 0xFF);
  out[0] = uint8_t((nibbles.size() + 1) / 2);
  Bytes bcd = swapped_bcd(nibbles, 8);
  std::memcpy(out.data() + 1, bcd.data(), 8);
  return out;
}

// MCC and MNC in the three-byte form of a location area identity.
Bytes plmn_bytes(std::string_view imsi, size_t mnc_len) {
  // For an IMSI starting 00101 and a two-digit MNC the result is 00 F1 10, the F standing where a
  // third MNC digit would go. Digits missing from a short IMSI also read as F.
  auto d = [&](size_t i) -> uint8_t { return i < imsi.size() ? uint8_t(imsi[i] - '0') : 0xF; };
  uint8_t mnc3 = mnc_len == 3 ? d(5) : 0xF;
  return {uint8_t(d(1) << 4 | d(0)), uint8_t(mnc3 << 4 | d(2)), uint8_t(d(4) << 4 | d(3))};
}

std::string hex4(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

}  // namespace

// Fills the library's key structure for the card's algorithm and asks for one vector. Only sres
// and kc are taken from it, so a Milenage card gives the same 12-byte 2G answer as a COMP128 card.
Bytes run_gsm_algorithm(const CardProfile &profile, std::span<const uint8_t, 16> rand) {
  osmo_sub_auth_data aud;
  std::memset(&aud, 0, sizeof aud);
  if (profile.algorithm == Algorithm::Milenage) {
    aud.type = OSMO_AUTH_TYPE_UMTS;
    aud.algo = OSMO_AUTH_ALG_MILENAGE;
    std::memcpy(aud.u.umts.k, profile.ki.data(), 16);
    std::memcpy(aud.u.umts.opc, profile.opc.data(), 16);
    // The profile holds OPc itself, so the library must not derive it from an operator key.
    aud.u.umts.opc_is_op = 0;
  } else {
    aud.type = OSMO_AUTH_TYPE_GSM;
    aud.algo = OSMO_AUTH_ALG_COMP128v1;
    std::memcpy(aud.u.gsm.ki, profile.ki.data(), 16);
  }
  osmo_auth_vector vec;
  std::memset(&vec, 0, sizeof vec);
  if (osmo_auth_gen_vec(&vec, &aud, rand.data()) != 0) return {};
  Bytes out(vec.sres, vec.sres + 4);
  out.insert(out.end(), vec.kc, vec.kc + 8);
  return out;
}

Card::Card(CardProfile profile) : profile_(std::move(profile)) { build_files(); }

// Runs once, from the constructor. Later updates change files_ in place, so they outlast
// power_off() and reset().
void Card::build_files() {
  auto ef = [&](uint16_t fid, uint16_t parent, uint8_t rd, uint8_t upd, Bytes data) {
    // Plain elementary files: type 4, transparent, no record length. The record file below is
    // built without this helper because it needs both of the other fields.
    files_[fid] = File{parent, 4, 0, 0, rd, upd, std::move(data)};
  };
  // The master file is its own parent. That keeps the parent lookup in reachable() valid at the
  // top, and select_response has to skip it when counting children.
  files_[FID_MF] = File{FID_MF, 1, 0, 0, AC_ALW, AC_ADM, {}};
  files_[FID_DF_TELECOM] = File{FID_MF, 2, 0, 0, AC_ALW, AC_ADM, {}};
  files_[FID_DF_GSM] = File{FID_MF, 2, 0, 0, AC_ALW, AC_ADM, {}};

  // Ten bytes hold 20 digits; an 18-digit number leaves the last byte FF.
  ef(FID_EF_ICCID, FID_MF, AC_ALW, AC_ADM, swapped_bcd(profile_.iccid, 10));
  ef(FID_EF_IMSI, FID_DF_GSM, AC_CHV1, AC_ADM, imsi_file(profile_.imsi));
  // Kc unknown, key sequence number 7 (no key).
  Bytes kc(8, 0xFF);
  kc.push_back(0x07);
  ef(FID_EF_KC, FID_DF_GSM, AC_CHV1, AC_CHV1, kc);
  // Services 1 (CHV1 disable), 2 (ADN), 4 (SMS), 9 (MSISDN), 17 (SPN).
  ef(FID_EF_SST, FID_DF_GSM, AC_CHV1, AC_ADM, {0xCF, 0x00, 0x03, 0x00, 0x03, 0x00});
  Bytes spn(17, 0xFF);
  spn[0] = 0x00;
  // The name follows one leading byte, and the limit of 16 keeps a longer one inside the 17-byte
  // file. A shorter name is followed by FF.
  std::memcpy(spn.data() + 1, profile_.spn.data(), std::min<size_t>(16, profile_.spn.size()));
  ef(FID_EF_SPN, FID_DF_GSM, AC_ALW, AC_ADM, spn);
  // TMSI none, LAI of the home network with LAC FFFE (deleted), not updated.
  Bytes loci = {0xFF, 0xFF, 0xFF, 0xFF};
  // The MNC is taken as two digits here, whatever the card's network.
  Bytes plmn = plmn_bytes(profile_.imsi, 2);
  loci.insert(loci.end(), plmn.begin(), plmn.end());
  loci.insert(loci.end(), {0xFF, 0xFE, 0xFF, 0x01});
  ef(FID_EF_LOCI, FID_DF_GSM, AC_CHV1, AC_CHV1, loci);
  ef(FID_EF_AD, FID_DF_GSM, AC_ALW, AC_ADM, {0x00, 0x00, 0x00, 0x02});
  ef(FID_EF_PHASE, FID_DF_GSM, AC_ALW, AC_ADM, {0x03});

  // Two MSISDN records: the first holds a national number made of the IMSI's
  // subscriber digits, the second is empty.
  Bytes msisdn(MSISDN_RECORD_LEN * MSISDN_RECORDS, 0xFF);
  std::string number = profile_.imsi.size() > 5 ? profile_.imsi.substr(5) : profile_.imsi;
  uint8_t *rec = msisdn.data();
  // The last 14 bytes of a record are the number part, so a 28-byte record starts with 14 bytes of
  // name, left FF here.
  size_t alpha = MSISDN_RECORD_LEN - 14;
  // Counts the type byte and the BCD bytes after it: a 15-digit IMSI leaves 10 digits, giving 1 +
  // 5 = 6.
  rec[alpha] = uint8_t(1 + (number.size() + 1) / 2);
  rec[alpha + 1] = 0x81;
  Bytes bcd = swapped_bcd(number, 10);
  std::memcpy(rec + alpha + 2, bcd.data(), 10);
  files_[FID_EF_MSISDN] =
      File{FID_DF_TELECOM, 4, 1, MSISDN_RECORD_LEN, AC_CHV1, AC_CHV1, std::move(msisdn)};
}

void Card::power_on() { powered_ = true; }

// Also the common clean-up for reset(). The files, the count of CHV1 tries and last_command_ are
// not touched, so wrong tries add up across resets.
void Card::power_off() {
  powered_ = false;
  active_ = false;
  pps_allowed_ = false;
  state_ = State::Idle;
  hdr_len_ = 0;
  data_.clear();
  pps_.clear();
  pending_.clear();
  df_ = FID_MF;
  ef_ = 0;
}

Bytes Card::reset() {
  if (!powered_) return {};
  // Clears the volatile state by way of power_off(), so a reset in the middle of a command starts
  // as fresh as a cold one; the power flag must then be set again.
  power_off();
  powered_ = true;
  active_ = true;
  pps_allowed_ = true;
  last_command_ = "ATR";
  return profile_.atr.empty() ? DEFAULT_ATR : profile_.atr;
}

// Progress is kept in members, not locals, so a command may be split over calls at any byte.
// Example: A0 A4 00 00 02 yields A4, then 7F 20 yields 9F 16.
std::vector<Emission> Card::feed(std::span<const uint8_t> in) {
  std::vector<Emission> out;
  if (!powered_ || !active_) return out;
  for (uint8_t b : in) {
    switch (state_) {
      case State::Idle:
        // FF opens a PPS only as the first byte after a reset. At any other time it is taken as a
        // class byte, and begin_command refuses it once the header is complete.
        if (pps_allowed_ && b == 0xFF) {
          state_ = State::Pps;
          pps_.assign(1, b);
          break;
        }
        pps_allowed_ = false;
        state_ = State::Header;
        hdr_[0] = b;
        hdr_len_ = 1;
        break;
      case State::Pps:
        feed_pps(b, out);
        break;
      case State::Header:
        hdr_[hdr_len_++] = b;
        if (hdr_len_ == 5) begin_command(out);
        break;
      case State::Data:
        data_.push_back(b);
        // Compared after the push, so the count starts at 1 and a P3 of 0 would not match;
        // begin_command lets no such header reach this state.
        if (data_.size() == hdr_[4]) finish_command(out);
        break;
    }
  }
  return out;
}

void Card::feed_pps(uint8_t b, std::vector<Emission> &out) {
  pps_.push_back(b);
  if (pps_.size() < 2) return;
  uint8_t pps0 = pps_[1];
  // Start byte, PPS0 and check byte make three, plus one for each optional byte that bits 4 to 6
  // of PPS0 announce. FF 10 94 7B has one of them and is complete at four.
  size_t want = 3 + size_t(std::popcount(unsigned(pps0 & 0x70)));
  if (pps_.size() < want) return;
  // Set before the verdict, so that after a refusal too the next byte begins a command header.
  state_ = State::Idle;
  pps_allowed_ = false;
  last_command_ = "PPS";
  // The check byte makes the XOR of the whole request zero: FF ^ 10 ^ 94 ^ 7B = 0. The low nibble
  // of PPS0 names the protocol, and only T=0 passes.
  uint8_t check = 0;
  for (uint8_t v : pps_) check ^= v;
  bool ok = check == 0 && (pps0 & 0x0F) == 0;
  if (ok && (pps0 & 0x10)) {
    // The card takes the default rate and the rate its TA1 offers.
    const Bytes &atr = profile_.atr.empty() ? DEFAULT_ATR : profile_.atr;
    // An answer-to-reset too short to hold TA1, or without its presence bit, counts as offering
    // the default 0x11.
    uint8_t ta1 = (atr.size() > 2 && (atr[1] & 0x10)) ? atr[2] : 0x11;
    uint8_t pps1 = pps_[2];
    ok = pps1 == 0x11 || pps1 == 0x01 || pps1 == ta1;
  }
  // A card that refuses a PPS request stays silent; the terminal resets it.
  if (ok) emit(out, pps_);
  pps_.clear();
}

void Card::sw(std::vector<Emission> &out, uint16_t word, uint32_t delay) {
  emit(out, {uint8_t(word >> 8), uint8_t(word)}, delay);
}

// Forms the complete answer of a reading command in one emission: reading the one-byte phase file
// gives B0 03 90 00.
void Card::respond(std::vector<Emission> &out, const Bytes &data) {
  Bytes b = {hdr_[1]};
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(0x90);
  b.push_back(0x00);
  emit(out, b);
}

void Card::begin_command(std::vector<Emission> &out) {
  // Idle is the state unless a branch below asks for data, so an error status leaves the card
  // ready for the next header.
  state_ = State::Idle;
  data_.clear();
  const uint8_t cla = hdr_[0], ins = hdr_[1], p1 = hdr_[2], p2 = hdr_[3], p3 = hdr_[4];
  // Response data lives only until the next command other than GET RESPONSE.
  Bytes pending;
  pending.swap(pending_);
  if (cla != 0xA0) {
    last_command_ = "CLASS " + hex4(cla).substr(2);
    return sw(out, SW_WRONG_CLASS);
  }
  // For commands with one fixed data length. The cmd_ methods index data_ without checking it
  // again, so this test is what guarantees them their 2, 8 or 16 bytes.
  auto need_data = [&](uint8_t len) {
    if (p3 != len) return sw(out, SW_WRONG_LENGTH);
    state_ = State::Data;
    emit(out, {ins});
  };
  switch (ins) {
    case INS_SELECT:
      last_command_ = "SELECT";
      if (p1 != 0 || p2 != 0) return sw(out, SW_WRONG_P1P2);
      return need_data(2);
    case INS_VERIFY_CHV:
      last_command_ = "VERIFY CHV";
      if (p1 != 0 || p2 != 1) return sw(out, SW_WRONG_P1P2);
      return need_data(8);
    case INS_RUN_GSM:
      last_command_ = "RUN GSM ALGORITHM";
      if (p1 != 0 || p2 != 0) return sw(out, SW_WRONG_P1P2);
      return need_data(16);
    case INS_UPDATE_BINARY:
      last_command_ = "UPDATE BINARY";
      if (p1 & 0x80) return sw(out, SW_WRONG_P1P2);
      // A P3 of 0 means 256 only for outgoing data; here it would leave the Data state waiting
      // without an end.
      if (p3 == 0) return sw(out, SW_WRONG_LENGTH);
      state_ = State::Data;
      return emit(out, {ins});
    case INS_UPDATE_RECORD:
      last_command_ = "UPDATE RECORD";
      if (p2 != 0x04 || p1 == 0) return sw(out, SW_WRONG_P1P2);
      if (p3 == 0) return sw(out, SW_WRONG_LENGTH);
      state_ = State::Data;
      return emit(out, {ins});
    case INS_GET_RESPONSE: {
      last_command_ = "GET RESPONSE";
      if (p1 != 0 || p2 != 0) return sw(out, SW_WRONG_P1P2);
      if (pending.empty()) return sw(out, SW_TECHNICAL);
      size_t len = p3 ? p3 : 256;
      // With 22 bytes pending, a P3 of 0x16 fetches them all, while 0 asks for 256 and gets 6700.
      // A smaller P3 is served from the front and the remainder is dropped.
      if (len > pending.size()) {
        pending_.swap(pending);  // a corrected GET RESPONSE may follow
        return sw(out, SW_WRONG_LENGTH);
      }
      pending.resize(len);
      return respond(out, pending);
    }
    case INS_STATUS: {
      last_command_ = "STATUS";
      if (p1 != 0 || p2 != 0) return sw(out, SW_WRONG_P1P2);
      // Describes the current directory even while an elementary file is selected, and leaves
      // pending_ empty.
      Bytes r = select_response(df_);
      size_t len = p3 ? p3 : 256;
      if (len > r.size()) return sw(out, SW_WRONG_LENGTH);
      r.resize(len);
      return respond(out, r);
    }
    case INS_READ_BINARY: {
      last_command_ = "READ BINARY";
      Bytes data;
      uint16_t w = check_read_binary(data);
      if (w != SW_OK) return sw(out, w);
      return respond(out, data);
    }
    case INS_READ_RECORD: {
      last_command_ = "READ RECORD";
      Bytes data;
      uint16_t w = check_read_record(data);
      if (w != SW_OK) return sw(out, w);
      return respond(out, data);
    }
    default:
      last_command_ = "INS " + hex4(ins).substr(2);
      return sw(out, SW_UNKNOWN_INS);
  }
}

void Card::finish_command(std::vector<Emission> &out) {
  state_ = State::Idle;
  // Stays in force if the instruction matches no case below.
  uint16_t w = SW_TECHNICAL;
  switch (hdr_[1]) {
    case INS_SELECT:
      w = cmd_select();
      break;
    case INS_VERIFY_CHV:
      w = cmd_verify();
      break;
    case INS_RUN_GSM:
      w = cmd_run_gsm(out);
      // Zero is no status word: it says that cmd_run_gsm has already emitted its own answer, with
      // a delay.
      if (w == 0) return;
      break;
    case INS_UPDATE_BINARY:
      w = cmd_update_binary();
      break;
    case INS_UPDATE_RECORD:
      w = cmd_update_record();
      break;
  }
  sw(out, w);
}

bool Card::reachable(uint16_t fid) const {
  if (fid == FID_MF) return true;
  auto it = files_.find(fid);
  if (it == files_.end()) return false;
  const File &f = it->second;
  // An elementary file must lie directly in the current directory. A directory may be the current
  // one, its parent, a child or a sibling: from 7F20, 7F10 can be selected, but 6F40 only after
  // that.
  if (f.type == 4) return f.parent == df_;
  uint16_t df_parent = files_.at(df_).parent;
  return fid == df_ || fid == df_parent || f.parent == df_ || f.parent == df_parent;
}

bool Card::allowed(uint8_t access) const {
  // CHV1 is disabled on these cards, so CHV1 files are open; CHV2 and the
  // administrative levels stay closed.
  return access == AC_ALW || access == AC_CHV1;
}

// Builds 22 bytes for a directory and 15 for an elementary file; SELECT announces that size. The
// id must exist, as at() throws otherwise: callers pass df_ or an id that reachable() accepted.
Bytes Card::select_response(uint16_t fid) const {
  const File &f = files_.at(fid);
  if (f.type != 4) {
    int dfs = 0, efs = 0;
    for (const auto &[id, c] : files_) {
      // Counts direct children only. For the master file that gives two directories and one
      // elementary file.
      if (id == fid || c.parent != fid) continue;
      (c.type == 4 ? efs : dfs)++;
    }
    Bytes r(22, 0x00);
    r[2] = 0x10;  // free memory
    r[4] = uint8_t(fid >> 8);
    r[5] = uint8_t(fid);
    r[6] = f.type;
    r[12] = 9;     // bytes 14 to 22 follow
    r[13] = 0x81;  // CHV1 disabled, clock stop allowed
    r[14] = uint8_t(dfs);
    r[15] = uint8_t(efs);
    r[16] = 4;  // CHV1, CHV2 and their unblocking codes
    // The low bits carry the tries left: 0x83 at first, 0x82 after one wrong code.
    r[18] = uint8_t(0x80 | chv1_tries_);
    r[19] = 0x8A;
    r[20] = 0x83;
    r[21] = 0x8A;
    return r;
  }
  Bytes r(15, 0x00);
  r[2] = uint8_t(f.data.size() >> 8);
  r[3] = uint8_t(f.data.size());
  r[4] = uint8_t(fid >> 8);
  r[5] = uint8_t(fid);
  r[6] = 0x04;
  // Read level in the high nibble, update level in the low one: the IMSI file, CHV1 to read and
  // ADM to update, gives 0x14.
  r[8] = uint8_t(f.access_read << 4 | f.access_update);
  r[9] = 0x4F;
  r[10] = 0x44;
  r[11] = 0x01;  // not invalidated
  r[12] = 2;
  r[13] = f.structure;
  r[14] = f.record_len;
  return r;
}

uint16_t Card::cmd_select() {
  uint16_t fid = uint16_t(data_[0] << 8 | data_[1]);
  last_command_ = "SELECT " + hex4(fid);
  // Returns before df_ or ef_ change, so a failed SELECT keeps the earlier selection.
  if (!reachable(fid)) return SW_NOT_FOUND;
  const File &f = files_.at(fid);
  if (f.type == 4) {
    ef_ = fid;
  } else {
    df_ = fid;
    // Zero means no elementary file is selected. Without this, a read after a change of directory
    // would still reach the old file.
    ef_ = 0;
  }
  pending_ = select_response(fid);
  // The low byte is the length to ask for with GET RESPONSE: 9F16 for a directory, 9F0F for an
  // elementary file.
  return uint16_t(0x9F00 | pending_.size());
}

uint16_t Card::check_read_binary(Bytes &data) {
  const uint8_t p1 = hdr_[2], p2 = hdr_[3], p3 = hdr_[4];
  if (ef_ == 0) return SW_NO_EF;
  const File &f = files_.at(ef_);
  if (f.structure != 0) return SW_INCONSISTENT;
  if (!allowed(f.access_read)) return SW_SECURITY;
  if (p1 & 0x80) return SW_WRONG_P1P2;
  // P1 is the high byte of the offset: 01 02 means 258. In the nine-byte IMSI file, offset 9 gives
  // 6B00, while offset 8 with length 2 runs past the end and gives 6700.
  size_t offset = size_t(p1) << 8 | p2, len = p3 ? p3 : 256;
  if (offset >= f.data.size()) return SW_WRONG_P1P2;
  if (offset + len > f.data.size()) return SW_WRONG_LENGTH;
  data.assign(f.data.begin() + long(offset), f.data.begin() + long(offset + len));
  return SW_OK;
}

uint16_t Card::check_read_record(Bytes &data) {
  const uint8_t p1 = hdr_[2], p2 = hdr_[3], p3 = hdr_[4];
  if (ef_ == 0) return SW_NO_EF;
  const File &f = files_.at(ef_);
  // Must precede the division below, since transparent files have a record length of 0.
  if (f.structure != 1) return SW_INCONSISTENT;
  if (!allowed(f.access_read)) return SW_SECURITY;
  if (p2 != 0x04 || p1 == 0) return SW_WRONG_P1P2;
  if (p3 != f.record_len) return SW_WRONG_LENGTH;
  size_t records = f.data.size() / f.record_len;
  if (p1 > records) return SW_OUT_OF_RANGE;
  // Records count from 1: record 2 of the MSISDN file starts at byte 28. The test for P1 = 0 above
  // keeps this from going negative.
  auto begin = f.data.begin() + long((p1 - 1) * f.record_len);
  data.assign(begin, begin + f.record_len);
  return SW_OK;
}

// hdr_ still holds this command's header, as the data bytes are collected apart from it.
// begin_command has already refused a set top bit in P1 and an empty update.
uint16_t Card::cmd_update_binary() {
  const uint8_t p1 = hdr_[2], p2 = hdr_[3];
  if (ef_ == 0) return SW_NO_EF;
  File &f = files_.at(ef_);
  if (f.structure != 0) return SW_INCONSISTENT;
  if (!allowed(f.access_update)) return SW_SECURITY;
  size_t offset = size_t(p1) << 8 | p2;
  if (offset >= f.data.size()) return SW_WRONG_P1P2;
  // A write must fit within the present contents; updates do not make a file grow.
  if (offset + data_.size() > f.data.size()) return SW_WRONG_LENGTH;
  std::copy(data_.begin(), data_.end(), f.data.begin() + long(offset));
  return SW_OK;
}

uint16_t Card::cmd_update_record() {
  const uint8_t p1 = hdr_[2];
  if (ef_ == 0) return SW_NO_EF;
  File &f = files_.at(ef_);
  if (f.structure != 1) return SW_INCONSISTENT;
  if (!allowed(f.access_update)) return SW_SECURITY;
  if (data_.size() != f.record_len) return SW_WRONG_LENGTH;
  // P1 is at least 1 here because begin_command refuses 0, so the subtraction below stays in
  // range.
  if (p1 > f.data.size() / f.record_len) return SW_OUT_OF_RANGE;
  std::copy(data_.begin(), data_.end(), f.data.begin() + long((p1 - 1) * f.record_len));
  return SW_OK;
}

uint16_t Card::cmd_verify() {
  if (chv1_tries_ == 0) return SW_CHV_BLOCKED;
  // The code is compared as eight bytes, its four ASCII digits followed by FF: 31 32 33 34 FF FF
  // FF FF.
  Bytes want(8, 0xFF);
  std::memcpy(want.data(), CHV1, std::strlen(CHV1));
  if (data_ == want) {
    chv1_tries_ = 3;
    return SW_OK;
  }
  // Starting from 3, the first two wrong codes give 9804 and the third 9840. After that even the
  // right code gets 9840. File access does not depend on the count.
  return --chv1_tries_ == 0 ? SW_CHV_BLOCKED : SW_SECURITY;
}

uint16_t Card::cmd_run_gsm(std::vector<Emission> &out) {
  if (df_ != FID_DF_GSM) return SW_INCONSISTENT;
  // The fixed-size span needs exactly 16 bytes, which need_data(16) has ensured.
  Bytes r = run_gsm_algorithm(profile_, std::span<const uint8_t, 16>(data_.data(), 16));
  if (r.empty()) return SW_TECHNICAL;
  // The algorithm takes its time: a NULL byte keeps the terminal waiting.
  emit(out, {0x60});
  pending_ = r;
  // The delay makes this a second emission: 60 goes out first, joined to the INS echo if header
  // and data came in one feed, and 9F 0C follows 30 ms later.
  sw(out, uint16_t(0x9F00 | r.size()), ALGORITHM_MS);
  return 0;
}

}  // namespace vsim
