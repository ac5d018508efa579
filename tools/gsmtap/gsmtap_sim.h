// SIM traffic as GSMTAP: every command exchange of every channel goes as one
// GSMTAP message of type SIM (sub-type APDU) to HOST, UDP port 4729, where a
// protocol analyser decodes it. The slot index is the message's timeslot
// and the channel (the channel id on the server, the slot index on the
// board) its frame number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tools/gsmtap/t0_trace.h"

struct gsmtap_inst;

namespace tav_trace {

constexpr uint16_t GSMTAP_PORT = 4729;

class GsmtapSim {
 public:
  GsmtapSim() = default;
  ~GsmtapSim();
  GsmtapSim(const GsmtapSim &) = delete;
  GsmtapSim &operator=(const GsmtapSim &) = delete;

  // False with a message when the host cannot be resolved or no socket made.
  bool open(const std::string &host, std::string *error, uint16_t port = GSMTAP_PORT);

  // The line of one channel, in both directions.
  void to_card(uint32_t channel, const uint8_t *data, size_t len);
  void from_card(uint32_t channel, const uint8_t *data, size_t len);

  uint64_t sent() const { return sent_; }
  // The connected sending socket, -1 before open: a test waits on it for
  // the refusal of a message nobody received.
  int socket_fd() const;

 private:
  T0Trace &trace(uint32_t channel);
  void send(uint32_t channel, const SimExchange &ex);

  struct gsmtap_inst *gti_ = nullptr;
  std::map<uint32_t, T0Trace> traces_;
  uint64_t sent_ = 0;
};

}  // namespace tav_trace
