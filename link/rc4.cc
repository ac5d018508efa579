// RC4 as published. Each message starts at the first keystream byte and the
// same call enciphers and deciphers. Every message under one key therefore
// uses the same keystream: the key schedule and the keystream of a whole
// message are made once per key and kept, so a message costs an XOR.
#include <cstring>

#include "link/protocol.h"

namespace {

constexpr size_t CACHED_KEY = 64;      // longer keys are scheduled at every call
constexpr size_t CACHED_STREAM = 512;  // every message the daemon builds fits

struct Rc4State {
  uint8_t s[256];
  uint8_t i, j;
};

void schedule(Rc4State *st, const uint8_t *k, size_t key_len) {
  uint8_t *s = st->s;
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
  st->i = 0;
  st->j = 0;
}

// XORs the next len keystream bytes into buf.
void apply(Rc4State *st, uint8_t *buf, size_t len) {
  uint8_t *s = st->s;
  uint8_t i = st->i, j = st->j;
  for (size_t n = 0; n < len; n++) {
    i = static_cast<uint8_t>(i + 1);
    uint8_t si = s[i];
    j = static_cast<uint8_t>(j + si);
    uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    buf[n] ^= s[static_cast<uint8_t>(si + sj)];
  }
  st->i = i;
  st->j = j;
}

// The last key's first keystream bytes and the state after them. Per thread,
// for the hosted tools that cipher from more than one.
struct Rc4Cache {
  size_t key_len;  // 0: nothing kept
  char key[CACHED_KEY];
  uint8_t stream[CACHED_STREAM];
  Rc4State after;
};
thread_local Rc4Cache cache;

}  // namespace

void rc4_crypt(uint8_t *buf, size_t len, const char *key) {
  // Without key bytes the schedule would divide by zero: an empty key means
  // no ciphering, as an absent one does.
  size_t key_len = key ? strlen(key) : 0;
  if (key_len == 0) return;
  const uint8_t *k = reinterpret_cast<const uint8_t *>(key);
  if (key_len > CACHED_KEY) {
    Rc4State st;
    schedule(&st, k, key_len);
    apply(&st, buf, len);
    return;
  }
  Rc4Cache &c = cache;
  if (c.key_len != key_len || memcmp(c.key, key, key_len) != 0) {
    c.key_len = 0;
    schedule(&c.after, k, key_len);
    memset(c.stream, 0, sizeof c.stream);
    apply(&c.after, c.stream, sizeof c.stream);
    memcpy(c.key, key, key_len);
    c.key_len = key_len;
  }
  size_t head = len < CACHED_STREAM ? len : CACHED_STREAM;
  for (size_t n = 0; n < head; n++) buf[n] ^= c.stream[n];
  if (len > head) {
    Rc4State st = c.after;
    apply(&st, buf + head, len - head);
  }
}
