// Test support of the channel layer and above: a UDP server on loopback
// that collects the channels' message headers, and a channel record built
// like cli_create builds one.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "runtime/udp_testutil.h"

struct Cli;

namespace tavtest {

// The UDP peer playing the server, read as the headers of the messages the
// channels send.
class UdpSink : public UdpPeer {
 public:
  struct Message {
    uint32_t id;
    uint16_t type;
  };
  // The headers of every message that has arrived so far (waits up to
  // wait_ms for a first one when none is there yet), in arrival order;
  // consumed.
  std::vector<Message> take(int wait_ms = 0);
};

// A channel record built like cli_create builds one, but on an ephemeral
// loopback UDP socket (no fixed port), not watched, its messages going to
// server, and entered into cli_table. led_pin/pwd_pin/rst_pin are
// 0x1000 + index, 0x2000 + index and 0x3000 + index.
Cli *test_cli_new(int index, unsigned configured_id, const struct sockaddr_in &server);
// Releases such a record (timers, socket, table entry).
void test_cli_free(Cli *cli);
inline uint32_t test_led_pin(int index) { return 0x1000u + static_cast<uint32_t>(index); }
inline uint32_t test_pwd_pin(int index) { return 0x2000u + static_cast<uint32_t>(index); }
inline uint32_t test_rst_pin(int index) { return 0x3000u + static_cast<uint32_t>(index); }

}  // namespace tavtest
