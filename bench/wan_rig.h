// The server, a board and its daemon across a WanPath, and the jobs run on
// them with every answer checked against the board's card file: right,
// failed, or silently wrong (reported as success, yet not what the card
// holds).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/wan_net.h"
#include "tools/proc_util.h"
#include "tools/server/cards.h"

namespace tav {

enum class WanTransport { Udp, Tcp, Rc4 };
const char *wan_transport_name(WanTransport t);

struct WanTally {
  int right = 0, failed = 0, wrong = 0;
  std::vector<int64_t> ms;            // each card's job time
  std::vector<std::string> failures;  // "channel: error", the first few
  std::vector<std::string> wrongs;    // "channel: what differs"
  int total() const { return right + failed + wrong; }
  void add(const WanTally &o);
};

class WanRig {
 public:
  WanRig() = default;
  ~WanRig() { stop(); }
  WanRig(const WanRig &) = delete;
  WanRig &operator=(const WanRig &) = delete;

  // Starts `tav_server serve` here (with serve_extra), the board and its
  // daemon in the path's board namespace, and waits until every slot's
  // channel is known. False with a message.
  bool start(const std::string &bin, const std::string &dir, WanPath &path, WanTransport t,
             int slots, const std::vector<std::string> &serve_extra, std::string *error);
  void stop();

  // One job over every slot, each card tallied (a slot missing from the
  // report is a failure). Inventory with a reset of every card first.
  bool inventory(WanTally *t, bool reset_first = true);
  bool auth(WanTally *t);
  // Polls every slot with a state query until each has answered once or
  // limit_ms passed; the ms each slot took (-1: never).
  std::vector<int64_t> until_all_answer(int64_t limit_ms);

  const std::string &url() const { return url_; }
  const std::string &serve_log() const { return serve_err_; }

 private:
  bool job(const std::string &body, WanTally *t, bool identity);

  std::string url_, serve_err_;
  int slots_ = 0;
  std::map<uint32_t, CardInfo> cards_;
  Proc serve_, board_, daemon_;
};

// Median and 99th percentile of a tally's job times, in ms.
int64_t wan_percentile(std::vector<int64_t> v, double p);

}  // namespace tav
