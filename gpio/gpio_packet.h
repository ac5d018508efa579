// The packet of the hosted GPIO controller: every request and every answer
// on its SOCK_SEQPACKET socket is one 12-byte packet, little-endian:
//   request: u32 request number (GPIO_READ 0, GPIO_WRITE 1), u32 id, u8 value, 3 zero bytes
//   answer:  i32 result (0 or -errno), u32 id, u8 value (the level read), 3 zero bytes
// The daemon's client, the test controller and tav_board's server all code
// it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/le.h"

constexpr size_t GPIO_PACKET_SIZE = 12;

struct GpioPacket {
  uint32_t word;  // request: the request number; answer: the result, 0 or -errno
  uint32_t id;
  uint8_t value;
};

inline void gpio_packet_encode(const GpioPacket &packet, uint8_t *out) {
  memset(out, 0, GPIO_PACKET_SIZE);
  put_le32(out, packet.word);
  put_le32(out + 4, packet.id);
  out[8] = packet.value;
}

inline GpioPacket gpio_packet_decode(const uint8_t *in) {
  return {get_le32(in), get_le32(in + 4), in[8]};
}
