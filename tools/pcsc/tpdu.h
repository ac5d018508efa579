// A command APDU as a PC/SC program sends it (ISO/IEC 7816-4 short form,
// cases 1 to 4) turned into what a T=0 card takes: five header bytes and,
// for a command with data, those bytes. T=0 has no Le for a command that
// also carries data (case 4): the card answers 61 xx or 9F xx and the
// response is fetched with GET RESPONSE, which the server does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tav {

struct T0Command {
  uint8_t header[5] = {};
  std::vector<uint8_t> data;
  int apdu_case = 0;  // 1..4
};

// Nothing, with a reason, for what is no short APDU (too short, a length
// that does not match, the extended form).
std::optional<T0Command> t0_command(const uint8_t *apdu, size_t len, std::string *error);

}  // namespace tav
