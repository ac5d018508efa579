#include "tools/server/cards.h"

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

static std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_cards(std::string_view text, std::map<uint32_t, CardInfo> *out, std::string *error) {
  size_t lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    if (lineno == 1 && line.substr(0, 4) == "slot") continue;
    std::vector<std::string_view> f;
    for (;;) {
      size_t c = line.find(',');
      f.push_back(trim(line.substr(0, c)));
      if (c == std::string_view::npos) break;
      line.remove_prefix(c + 1);
    }
    if (f.size() < 5) {
      *error = "line " + std::to_string(lineno) + ": expected slot,iccid,imsi,ki,algorithm[,opc,spn,atr]";
      return false;
    }
    CardInfo c;
    uint32_t slot = 0;
    for (char ch : f[0]) {
      if (ch < '0' || ch > '9' || slot > 100000) {
        *error = "line " + std::to_string(lineno) + ": bad slot number";
        return false;
      }
      slot = slot * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (f[0].empty()) {
      *error = "line " + std::to_string(lineno) + ": bad slot number";
      return false;
    }
    c.slot = slot;
    c.iccid = f[1];
    c.imsi = f[2];
    c.ki = f[3];
    c.algorithm = f[4];
    if (f.size() > 5) c.opc = f[5];
    if (f.size() > 6) c.spn = f[6];
    if (f.size() > 7) c.atr = f[7];
    (*out)[slot] = std::move(c);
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
  if (algo == OSMO_AUTH_ALG_NONE || !osmo_auth_supported(algo)) {
    *error = "slot " + std::to_string(card.slot) + ": unknown algorithm " + alg;
    return false;
  }
  struct osmo_sub_auth_data aud;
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
