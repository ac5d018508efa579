// A virtual GSM SIM card speaking T=0 as a byte stream.
//
// The card sees exactly what a SIM interface device carries: bytes from the
// terminal side, in any split (a command may come in several writes, several
// commands in one), and answers with the bytes a real card would send: its
// answer-to-reset, the PPS echo, procedure bytes (INS, NULL 0x60 while a slow
// command works), data and status words. Answers come as emissions, each to
// be sent a number of milliseconds after the one before it, so a board can
// let the NULL byte of RUN GSM ALGORITHM stand alone on the line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vsim {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;

enum class Algorithm { Comp128v1, Milenage };

// One card's identity, as a card file line gives it.
struct CardProfile {
  int slot = 0;
  std::string iccid;  // 18..20 decimal digits
  std::string imsi;   // 6..15 decimal digits
  Key ki{};
  Algorithm algorithm = Algorithm::Comp128v1;
  Key opc{};        // Milenage only
  std::string spn;  // at most 16 characters
  Bytes atr;        // empty: the card's built-in answer-to-reset
};

// The built-in answer-to-reset of a 2G SIM: direct convention, TA1 = 94
// (Fi 512, Di 8), T=0 only, six historical bytes.
extern const Bytes DEFAULT_ATR;

// GSM conversion of the card's algorithm: SRES (4) then Kc (8); empty when the
// algorithm library refused.
Bytes run_gsm_algorithm(const CardProfile &profile, std::span<const uint8_t, 16> rand);

struct Emission {
  uint32_t delay_ms;  // after the previous emission (or after the input)
  Bytes bytes;
};

// File identifiers the card knows.
enum : uint16_t {
  FID_MF = 0x3F00,
  FID_DF_TELECOM = 0x7F10,
  FID_DF_GSM = 0x7F20,
  FID_EF_ICCID = 0x2FE2,
  FID_EF_MSISDN = 0x6F40,
  FID_EF_IMSI = 0x6F07,
  FID_EF_KC = 0x6F20,
  FID_EF_SST = 0x6F38,
  FID_EF_SPN = 0x6F46,
  FID_EF_LOCI = 0x6F7E,
  FID_EF_AD = 0x6FAD,
  FID_EF_PHASE = 0x6FAE,
};

// How long RUN GSM ALGORITHM keeps the card busy after its NULL byte.
constexpr uint32_t ALGORITHM_MS = 30;
// CHV1 of every virtual card. It is disabled, so files under CHV1 are open;
// VERIFY CHV still checks it and counts the wrong tries.
constexpr const char *CHV1 = "1234";

class Card {
 public:
  explicit Card(CardProfile profile);

  // Electrical contacts. Power on leaves the card silent until its reset line
  // is released; power off forgets everything volatile (selected file, PPS
  // state, CHV verification, a half-received command). Files keep their
  // contents, as on a real card.
  void power_on();
  void power_off();
  // Reset released while powered: the answer-to-reset; empty when unpowered.
  Bytes reset();
  bool powered() const { return powered_; }
  bool atr_sent() const { return active_; }

  // Bytes from the terminal; the card's answers in order.
  std::vector<Emission> feed(std::span<const uint8_t> in);

  const CardProfile &profile() const { return profile_; }
  // Name of the last command the card received ("SELECT 7F20", "PPS", ...).
  const std::string &last_command() const { return last_command_; }
  uint16_t current_df() const { return df_; }
  uint16_t current_ef() const { return ef_; }

 private:
  struct File {
    uint16_t parent;
    uint8_t type;       // 1 MF, 2 DF, 4 EF
    uint8_t structure;  // EF: 0 transparent, 1 linear fixed
    uint8_t record_len;
    uint8_t access_read, access_update;  // 0 always, 1 CHV1, 4 ADM, F never
    Bytes data;
  };
  enum class State { Idle, Pps, Header, Data };

  void build_files();
  void begin_command(std::vector<Emission> &out);
  void finish_command(std::vector<Emission> &out);
  void sw(std::vector<Emission> &out, uint16_t word, uint32_t delay = 0);
  void respond(std::vector<Emission> &out, const Bytes &data);
  Bytes select_response(uint16_t fid) const;
  bool reachable(uint16_t fid) const;
  bool allowed(uint8_t access) const;
  uint16_t cmd_select();
  uint16_t cmd_update_binary();
  uint16_t cmd_update_record();
  uint16_t cmd_verify();
  uint16_t cmd_run_gsm(std::vector<Emission> &out);
  uint16_t check_read_binary(Bytes &data);
  uint16_t check_read_record(Bytes &data);
  void feed_pps(uint8_t b, std::vector<Emission> &out);

  CardProfile profile_;
  std::map<uint16_t, File> files_;
  bool powered_ = false;
  bool active_ = false;       // answer-to-reset sent
  bool pps_allowed_ = false;  // only as the first exchange after reset
  State state_ = State::Idle;
  Bytes pps_;
  uint8_t hdr_[5] = {};
  size_t hdr_len_ = 0;
  Bytes data_;
  uint16_t df_ = FID_MF;
  uint16_t ef_ = 0;
  Bytes pending_;  // waiting for GET RESPONSE
  int chv1_tries_ = 3;
  std::string last_command_;
};

}  // namespace vsim
