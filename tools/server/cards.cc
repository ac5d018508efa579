/*
 * Turns the text of a card file into CardInfo records keyed by slot, and computes through
 * libosmogsm the SRES and Kc one such record must give for a RAND. Keys travel between the two
 * steps as hex text: parse_cards encodes the reader's bytes, and expected_auth decodes them and
 * insists on 16 bytes. A failure returns false with its message in *error.
 */
#include "tools/server/cards.h"

#include "tools/board/cardfile.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef TAV_HAVE_OSMOGSM
extern "C" {
#include <osmocom/crypt/auth.h>
}
#endif

namespace tav {

bool parse_cards(std::string_view text, std::map<uint32_t, CardInfo> *out, std::string *error) {
  // The board's own reader: the same columns, checks and messages.
  vsim::CardFile file = vsim::parse_card_file(text);
  // Checked before the loop, so a rejected file leaves *out as it was.
  if (!file.error.empty()) {
    *error = file.error;
    return false;
  }
  // Adds to *out: entries already there stay, unless a card of the same slot replaces them.
  for (const vsim::CardProfile &p : file.cards) {
    CardInfo c;
    c.slot = static_cast<uint32_t>(p.slot);
    c.iccid = p.iccid;
    c.imsi = p.imsi;
    c.ki = vsim::to_hex(vsim::Bytes(p.ki.begin(), p.ki.end()));
    c.algorithm = p.algorithm == vsim::Algorithm::Milenage ? "milenage" : "comp128v1";
    // For comp128v1 opc stays empty; expected_auth reads it only for Milenage.
    if (p.algorithm == vsim::Algorithm::Milenage)
      c.opc = vsim::to_hex(vsim::Bytes(p.opc.begin(), p.opc.end()));
    c.spn = p.spn;
    c.atr = vsim::to_hex(p.atr);
    (*out)[c.slot] = std::move(c);
  }
  return true;
}

bool load_cards(const std::string &path, std::map<uint32_t, CardInfo> *out, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (!parse_cards(ss.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool expected_auth(const CardInfo &card, const uint8_t rand[16], Bytes *sres, Bytes *kc,
                   std::string *error) {
#ifdef TAV_HAVE_OSMOGSM
  auto ki = from_hex(card.ki);
  if (!ki || ki->size() != 16) {
    *error = "slot " + std::to_string(card.slot) + ": Ki is not 16 hex bytes";
    return false;
  }
  std::string alg = card.algorithm;
  enum osmo_auth_algo algo = osmo_auth_alg_parse(alg.c_str());
  // A name can parse and still have no implementation in the library, hence the second test.
  if (algo == OSMO_AUTH_ALG_NONE || !osmo_auth_supported(algo)) {
    *error = "slot " + std::to_string(card.slot) + ": unknown algorithm " + alg;
    return false;
  }
  struct osmo_sub_auth_data aud;
  // SQN and AMF stay zero. They enter only AUTN, which is not read here, so SRES and Kc do not
  // depend on them.
  memset(&aud, 0, sizeof aud);
  aud.algo = algo;
  if (algo == OSMO_AUTH_ALG_MILENAGE) {
    auto opc = from_hex(card.opc);
    if (!opc || opc->size() != 16) {
      *error = "slot " + std::to_string(card.slot) + ": OPc is not 16 hex bytes";
      return false;
    }
    aud.type = OSMO_AUTH_TYPE_UMTS;
    memcpy(aud.u.umts.k, ki->data(), 16);
    memcpy(aud.u.umts.opc, opc->data(), 16);
    // The value is already OPc; a nonzero flag would make the library derive it once more.
    aud.u.umts.opc_is_op = 0;
  } else {
    aud.type = OSMO_AUTH_TYPE_GSM;
    memcpy(aud.u.gsm.ki, ki->data(), 16);
  }
  struct osmo_auth_vector vec;
  memset(&vec, 0, sizeof vec);
  if (osmo_auth_gen_vec(&vec, &aud, rand) < 0) {
    *error = "slot " + std::to_string(card.slot) + ": cannot compute the authentication vector";
    return false;
  }
  // Written only on success; every earlier return leaves both untouched.
  sres->assign(vec.sres, vec.sres + 4);
  kc->assign(vec.kc, vec.kc + 8);
  return true;
#else
  (void)card;
  (void)rand;
  (void)sres;
  (void)kc;
  *error = "built without libosmogsm: expected values cannot be computed";
  return false;
#endif
}

}  // namespace tav
