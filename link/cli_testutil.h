// Test support of the channel layer and above: a UDP server on loopback
// that collects the channels' message headers, and the test channel: a
// channel record built like cli_create builds one.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "runtime/udp_testutil.h"

struct Cli;
struct Uart;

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

// How a test channel is built; the defaults are a UDP channel in cli_table
// that stays on its socket, with the test pins of its index.
struct TestCliOptions {
  Uart *uart = nullptr;  // the slot's device record, joined to the channel
  int net_type = 0;      // NET_TYPE_TCP: no connection yet (fd -1)
  unsigned configured_id = 0;
  const char *key = "123";
  const struct sockaddr_in *server = nullptr;  // where its messages go
  // local_port says 30000 + index, as creation leaves it (the socket stays
  // on its ephemeral port); otherwise it is the socket's own port.
  bool daemon_port = false;
  // The silence guard and the TCP timers do nothing: they would move the
  // channel to a fixed port or connect it.
  bool stay_put = true;
  // led_pin/pwd_pin/rst_pin are test_led_pin(index) ...; otherwise 0.
  bool test_pins = true;
  bool in_table = true;  // entered into cli_table
};

// The one test channel: a record set up by cli_record_init as creation
// leaves it (timers bound to their handlers, lists, the card ring, the
// sequence at 100), with a UDP socket on an ephemeral loopback port that is
// not watched, contacting no server.
Cli *test_cli_new(int index, const TestCliOptions &options = {});
// Releases such a record (timers, socket, table entry).
void test_cli_free(Cli *cli);
// The slot's device record as uart_create leaves it but without a device
// (fd -1): its writer timer (50 ms) calls writer with context.
Uart *test_uart_new(int index, void (*writer)(void *), void *context);
inline uint32_t test_led_pin(int index) { return 0x1000u + static_cast<uint32_t>(index); }
inline uint32_t test_pwd_pin(int index) { return 0x2000u + static_cast<uint32_t>(index); }
inline uint32_t test_rst_pin(int index) { return 0x3000u + static_cast<uint32_t>(index); }

}  // namespace tavtest
