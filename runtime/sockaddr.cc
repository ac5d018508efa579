// IPv4 socket addresses from dotted-quad text.
#include "runtime/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"

namespace {

// One decimal number in the manner of strtol base 10, within 0..max;
// *end is left after it. false when no digit was taken or it is out of range.
bool read_number(const char *text, long max, long *out, const char **end) {
  char *stop = nullptr;
  long value = strtol(text, &stop, 10);
  if (stop == text) return false;
  if (value < 0 || value > max) return false;
  *out = value;
  *end = stop;
  return true;
}

}  // namespace

int is_valid_addr(const struct sockaddr *addr, socklen_t len) {
  if (!addr || addr->sa_family != AF_INET) return 0;
  if (len == 0 || len >= 16) return 1;
  LOG_FAILED();
  return 0;
}

int parse_addr(const char *text, struct sockaddr *dest, const socklen_t *len) {
  if (!text || !dest || !len) return -1;
  const char *at = text;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    long part;
    if (!read_number(at, 255, &part, &at)) return -1;
    bytes[i] = static_cast<uint8_t>(part);
    if (i < 3) {
      if (*at != '.') return -1;
      ++at;
    }
  }
  long port = 0;
  if (*at == ':') {
    if (!read_number(at + 1, 65535, &port, &at)) return -1;
  }
  if (*len < 16) return -1;
  struct sockaddr_in out;
  memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&out.sin_addr.s_addr, bytes, 4);
  memcpy(dest, &out, sizeof out);
  return 0;
}
