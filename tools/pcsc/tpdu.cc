/*
 * Sorts a command APDU by its length, and by its fifth byte once more than five are there, into a
 * T=0 header and data, or refuses it with a reason.
 */
#include "tools/pcsc/tpdu.h"

#include <cstring>

namespace tav {

std::optional<T0Command> t0_command(const uint8_t *apdu, size_t len, std::string *error) {
  T0Command c;
  if (len < 4) {
    *error = "shorter than a command header";
    return std::nullopt;
  }
  std::memcpy(c.header, apdu, 4);
  if (len == 4) {  // case 1: no data either way
    c.apdu_case = 1;
    return c;
  }
  uint8_t b5 = apdu[4];
  if (len == 5) {  // case 2: Le (0 means 256)
    c.apdu_case = 2;
    c.header[4] = b5;
    return c;
  }
  if (b5 == 0) {
    *error = "extended length APDUs are not supported over T=0";
    return std::nullopt;
  }
  size_t lc = b5;
  // With Lc 2, seven bytes are case 3 and eight are case 4.
  if (len == 5 + lc || len == 6 + lc) {  // case 3, or case 4 with its Le
    c.apdu_case = len == 5 + lc ? 3 : 4;
    c.header[4] = b5;
    c.data.assign(apdu + 5, apdu + 5 + lc);
    return c;
  }
  *error = "Lc does not match the command's length";
  return std::nullopt;
}

}  // namespace tav
