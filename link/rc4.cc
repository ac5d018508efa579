// RC4 as published: the key schedule is built afresh at every call, so each
// message starts at the first keystream byte and the same call enciphers and
// deciphers.
#include <cstring>

#include "link/protocol.h"

void rc4_crypt(uint8_t *buf, size_t len, const char *key) {
  // Without key bytes the schedule would divide by zero: an empty key means
  // no ciphering, as an absent one does.
  size_t key_len = key ? strlen(key) : 0;
  if (key_len == 0) return;
  const uint8_t *k = reinterpret_cast<const uint8_t *>(key);
  uint8_t s[256];
  for (int i = 0; i < 256; i++) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  size_t ki = 0;
  for (int i = 0; i < 256; i++) {
    j = static_cast<uint8_t>(j + s[i] + k[ki]);
    if (++ki == key_len) ki = 0;
    uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  uint8_t i = 0;
  j = 0;
  for (size_t n = 0; n < len; n++) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
    buf[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
}
