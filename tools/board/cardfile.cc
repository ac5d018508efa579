#include "tools/board/cardfile.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>

#include "tools/options.h"

namespace vsim {

namespace {

// Header names must match these exactly, case included. format_card_file spells out the same list,
// so a renamed column has to change in both.
constexpr const char *COLUMNS[] = {"slot", "iccid", "imsi", "ki", "algorithm", "opc", "spn", "atr"};
// The refusal text in parse_row also has 128 written out, so the two change together.
constexpr int MAX_SLOT = 128;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is dropped only at the end, which is what lets CRLF lines parse after the
  // cut at '\n'.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Cuts at every comma with no quoting, so a field can't contain one. Empty fields are kept:
// "a,,b," gives four. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = line.find(',');
    out.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length an answer-to-reset must have, from its format and interface
// bytes; 0 when the bytes run out first.
size_t atr_length(const Bytes &atr) {
  if (atr.size() < 2) return 0;
  size_t i = 1;
  uint8_t y = atr[1] >> 4;
  size_t historical = atr[1] & 0x0F;
  bool tck = false;
  for (;;) {
    // Each set bit of y announces one interface byte, so td indexes the last byte of the group; if
    // bit 0x8 is set, that byte's high nibble describes the next group. For 3B 80 01 81, td is 2,
    // byte 01 sets tck and leaves y at 0, and the length is 2 + 1 + 0 + 1 = 4.
    size_t td = i + size_t(std::popcount(unsigned(y)));
    if (!(y & 0x8)) {
      i = td;
      break;
    }
    if (td >= atr.size()) return 0;
    // Any protocol other than T=0 adds a check byte at the end.
    if ((atr[td] & 0x0F) != 0) tck = true;
    y = atr[td] >> 4;
    i = td;
  }
  return i + 1 + historical + (tck ? 1 : 0);
}

std::string line_error(size_t line, const std::string &why) {
  return "line " + std::to_string(line) + ": " + why;
}

std::string check_key(std::string_view text, const char *name, Key &out) {
  auto b = tools::from_hex(text);
  if (text.size() != 32 || !b) return std::string(name) + " must be 32 hex digits";
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

// One data row into a profile; the reason when it is refused.
std::string parse_row(const std::map<std::string, size_t> &col,
                      const std::vector<std::string_view> &f, CardProfile &card) {
  auto get = [&](const char *name) -> std::string_view {
    auto it = col.find(name);
    return it == col.end() ? std::string_view() : f[it->second];
  };
  std::string_view slot = get("slot");
  std::optional<int64_t> number = tools::number(slot, 1, MAX_SLOT);
  if (!number) return "slot must be a number from 1 to 128, got '" + std::string(slot) + "'";
  card.slot = static_cast<int>(*number);

  std::string_view iccid = get("iccid");
  if (!all_digits(iccid) || iccid.size() < 18 || iccid.size() > 20)
    return "iccid must be 18 to 20 decimal digits";
  card.iccid = iccid;
  std::string_view imsi = get("imsi");
  if (!all_digits(imsi) || imsi.size() < 6 || imsi.size() > 15)
    return "imsi must be 6 to 15 decimal digits";
  card.imsi = imsi;
  if (std::string e = check_key(get("ki"), "ki", card.ki); !e.empty()) return e;

  std::string algo(get("algorithm"));
  std::transform(algo.begin(), algo.end(), algo.begin(),
                 [](char c) { return char(std::tolower(c)); });
  if (algo == "comp128v1") {
    card.algorithm = Algorithm::Comp128v1;
    if (!get("opc").empty()) return "opc is only for milenage";
  } else if (algo == "milenage") {
    card.algorithm = Algorithm::Milenage;
    if (std::string e = check_key(get("opc"), "opc", card.opc); !e.empty()) return e;
  } else {
    return "algorithm must be comp128v1 or milenage, got '" + algo + "'";
  }

  std::string_view spn = get("spn");
  if (spn.size() > 16) return "spn is longer than 16 characters";
  if (!std::all_of(spn.begin(), spn.end(),
                   [](char c) { return c >= 0x20 && c < 0x7F && c != '"'; }))
    return "spn must be printable ASCII without quotes";
  card.spn = spn;

  std::string_view atr = get("atr");
  card.atr.clear();
  if (!atr.empty()) {
    auto b = tools::from_hex(atr);
    if (!b) return "atr must be hex digits without spaces";
    card.atr = std::move(*b);
    if (card.atr.size() < 2 || card.atr.size() > 33) return "atr must be 2 to 33 bytes";
    if (card.atr[0] != 0x3B) return "atr must begin with 3B (direct convention)";
    if (atr_length(card.atr) != card.atr.size())
      return "atr length does not match its format byte and interface bytes";
  }
  return {};
}

}  // namespace

CardFile parse_card_file(std::string_view text) {
  CardFile result;
  std::map<std::string, size_t> col;
  size_t ncols = 0;
  std::map<int, size_t> slot_line;
  size_t lineno = 0;
  bool blank = true;  // nothing but empty lines so far
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineno;
    std::string_view t = trim(line);
    if (!t.empty()) blank = false;
    if (t.empty() || t.front() == '#') continue;
    std::vector<std::string_view> fields = split(t);
    // col doubles as the sign that the header has been read: this branch either fills it or
    // returns with an error.
    if (col.empty()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        std::string name(fields[i]);
        if (std::find(std::begin(COLUMNS), std::end(COLUMNS), name) == std::end(COLUMNS)) {
          result.error = line_error(lineno, "unknown column '" + name + "' in the header");
          return result;
        }
        if (!col.emplace(name, i).second) {
          result.error = line_error(lineno, "column '" + name + "' appears twice in the header");
          return result;
        }
      }
      for (const char *need : {"slot", "iccid", "imsi", "ki", "algorithm"}) {
        if (!col.count(need)) {
          result.error = line_error(lineno, std::string("the header has no column '") + need + "'");
          return result;
        }
      }
      ncols = fields.size();
      continue;
    }
    if (fields.size() != ncols) {
      result.error = line_error(lineno, std::to_string(fields.size()) + " fields, the header has " +
                                            std::to_string(ncols));
      return result;
    }
    CardProfile card;
    if (std::string why = parse_row(col, fields, card); !why.empty()) {
      result.error = line_error(lineno, why);
      return result;
    }
    // Slots are compared as numbers, so "1" and "01" clash. emplace keeps the existing entry, so
    // it->second is the line that first used the slot.
    if (auto [it, fresh] = slot_line.emplace(card.slot, lineno); !fresh) {
      result.error =
          line_error(lineno, "slot " + std::to_string(card.slot) + " is already given on line " +
                                 std::to_string(it->second));
      return result;
    }
    result.cards.push_back(std::move(card));
  }
  if (col.empty())
    result.error = blank ? "empty file, no header row" : line_error(lineno, "no header row");
  return result;
}

CardProfile default_card(int slot) {
  CardProfile c;
  c.slot = slot;
  char buf[32];
  snprintf(buf, sizeof buf, "00101%010d", slot);
  c.imsi = buf;
  // 18 digits and the Luhn check digit.
  snprintf(buf, sizeof buf, "898800101%09d", slot);
  std::string iccid = buf;
  int sum = 0;
  for (size_t i = 0; i < iccid.size(); ++i) {
    int d = iccid[iccid.size() - 1 - i] - '0';
    // Doubling starts at the rightmost digit because the check digit will be appended after it.
    // For slot 2 the sum is 38, so the check digit is 2.
    if (i % 2 == 0) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  // The outer % 10 turns 10 into 0 when the sum is a multiple of ten.
  c.iccid = iccid + char('0' + (10 - sum % 10) % 10);
  for (int i = 0; i < 16; ++i) {
    // Values wrap to one byte. The odd factor 17 still gives slots 1 to 128 different first bytes.
    c.ki[size_t(i)] = uint8_t(slot * 17 + i * 29 + 0x5A);
    c.opc[size_t(i)] = uint8_t(slot * 13 + i * 7 + 0xA5);
  }
  c.algorithm = slot % 2 ? Algorithm::Comp128v1 : Algorithm::Milenage;
  // format_card_file leaves opc empty for COMP128v1, so a value kept here would be lost on a round
  // trip.
  if (c.algorithm == Algorithm::Comp128v1) c.opc = {};
  c.spn = "Tav Test";
  return c;
}

// Fields go out unchecked and unescaped, so the text parses back only if they already keep
// parse_row's rules. An empty list gives just the header, which parses as no cards and no error.
std::string format_card_file(const std::vector<CardProfile> &cards) {
  std::string out = "slot,iccid,imsi,ki,algorithm,opc,spn,atr\n";
  for (const CardProfile &c : cards) {
    bool mil = c.algorithm == Algorithm::Milenage;
    out += std::to_string(c.slot) + "," + c.iccid + "," + c.imsi + "," +
           to_hex(Bytes(c.ki.begin(), c.ki.end())) + "," + (mil ? "milenage" : "comp128v1") + "," +
           (mil ? to_hex(Bytes(c.opc.begin(), c.opc.end())) : "") + "," + c.spn + "," +
           to_hex(c.atr) + "\n";
  }
  return out;
}

}  // namespace vsim
