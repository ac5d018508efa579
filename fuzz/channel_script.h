// A channel driven by a fuzz input: the daemon's real channel record and
// device record (slot 1), its network side on loopback (a UDP socket and a
// server socket of the harness, or a stream socket pair standing in for the
// TCP connection), and a script of events read from the input:
//
//   byte 0        settings: bit 0 RC4 key, bit 1 device-channel mode,
//                 bit 2 traces on
//   then events, each a byte e and its operands:
//     e % 4 == 0  bytes from the server: a 2-byte length (at most 2047),
//                 then the bytes (UDP: one datagram, sent from a stranger
//                 when bit 2 of e is set; TCP: written to the stream;
//                 Card: card data as dispatch queues it for the writer,
//                 then the device reported writable when bit 2 is set)
//     e % 4 == 1  time passes: e / 4 * 8 ms, timers running every 1 ms
//     e % 4 == 2  bytes from the card: a length byte, then the bytes
//     e % 4 == 3  the slot's reset sequence (as a key or a server asks)
//
// Whatever the daemon sends back is read and thrown away.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Card: a UDP channel whose script puts card data straight into the
// writer's queue, for the device side (PPS rewrite, command-header hold,
// pacing, the card's answers) without the framing in front.
enum class Transport { Udp, Tcp, Card };

void run_channel_script(const uint8_t *data, size_t size, Transport transport);

}  // namespace fuzz
