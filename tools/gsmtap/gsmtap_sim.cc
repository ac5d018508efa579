#include "tools/gsmtap/gsmtap_sim.h"

#include <cerrno>

extern "C" {
#include <osmocom/core/gsmtap.h>
#include <osmocom/core/gsmtap_util.h>
}

namespace tav_trace {

GsmtapSim::~GsmtapSim() {
  for (auto &[channel, t] : traces_) t.flush();
  if (gti_) gsmtap_source_free(gti_);
}

bool GsmtapSim::open(const std::string &host, std::string *error, uint16_t port) {
  // Plain sends, no write queue: the tools do not run the library's select loop.
  gti_ = gsmtap_source_init(host.c_str(), port, 0);
  if (!gti_) {
    *error = "gsmtap: cannot send to " + host + ":" + std::to_string(port);
    return false;
  }
  return true;
}

int GsmtapSim::socket_fd() const { return gti_ ? gsmtap_inst_fd(gti_) : -1; }

T0Trace &GsmtapSim::trace(uint32_t channel) {
  auto it = traces_.find(channel);
  if (it == traces_.end())
    it = traces_.try_emplace(channel, [this, channel](const SimExchange &ex) { send(channel, ex); })
             .first;
  return it->second;
}

void GsmtapSim::to_card(uint32_t channel, const uint8_t *data, size_t len) {
  if (gti_) trace(channel).to_card(data, len);
}

void GsmtapSim::from_card(uint32_t channel, const uint8_t *data, size_t len) {
  if (gti_) trace(channel).from_card(data, len);
}

void GsmtapSim::send(uint32_t channel, const SimExchange &ex) {
  Bytes apdu = ex.apdu();
  uint32_t slot = channel % 1000;
  auto send_once = [&] {
    return gsmtap_send_ex(gti_, GSMTAP_TYPE_SIM, 0, static_cast<uint8_t>(slot > 255 ? 255 : slot),
                          GSMTAP_SIM_APDU, 0, channel, 0, 0, apdu.data(),
                          static_cast<unsigned>(apdu.size()));
  };
  // The socket is connected: when nobody listened to an earlier message,
  // the refusal comes back on this send, which then sends nothing. A capture
  // on the interface still wants every message, so send it again.
  int rc = send_once();
  if (rc < 0 && errno == ECONNREFUSED) rc = send_once();
  if (rc >= 0) ++sent_;
}

}  // namespace tav_trace
