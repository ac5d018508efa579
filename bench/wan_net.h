// A wide-area path between the server and a board: three network
// namespaces, the server's (the caller's own), the board's and one in the
// middle, joined by veth pairs. The middle one bridges the two links, through
// vde wirefilter when it is installed (delay, jitter, reordering), directly
// otherwise. Loss, outages and drops by content are nftables rules in the
// input hook of each receiving end. Every process it starts (namespace
// holders, vde switches, wirefilter) is stopped by its pid.
#pragma once

#include <string>
#include <vector>

#include "tools/fd.h"
#include "tools/proc_util.h"

namespace tav {

class WanPath {
 public:
  static constexpr const char *SERVER_IP = "10.27.0.1";
  static constexpr const char *BOARD_IP = "10.27.0.2";

  WanPath() = default;
  ~WanPath() { down(); }
  WanPath(const WanPath &) = delete;
  WanPath &operator=(const WanPath &) = delete;

  // Builds the namespaces and links, its files under dir; false with a
  // message. Needs root (or a user namespace with CAP_NET_ADMIN).
  bool up(const std::string &dir, std::string *error);
  void down();

  // Whether delay and jitter can be set (vde wirefilter was found).
  bool can_delay() const { return !wirefilter_.empty(); }
  // Delay of each direction in ms, each packet drawn within +- jitter_ms,
  // packets free to overtake each other; 0 for none. False without wirefilter.
  bool set_delay(int delay_ms, int jitter_ms);
  // Drops this share of the packets arriving at each end (per thousand).
  bool set_loss(int permille);
  // Drops everything arriving at either end while on.
  bool set_outage(bool on);
  // Drops up to `count` UDP datagrams arriving at the board for `port`
  // whose payload holds `hex` at byte `offset` (each `size` bytes long,
  // IP header included). Replaces the rule before.
  bool drop_matching(int port, size_t offset, const std::string &hex, int count, int size);
  // Packets dropped so far by drop_matching's rule.
  long dropped_matching();

  // The command prefix that runs a program in the board's namespace.
  std::vector<std::string> in_board(std::vector<std::string> args) const;

 private:
  bool nft(bool board, const std::string &script);
  bool start_wirefilter();
  bool wirefilter_command(const std::string &cmd);

  std::string dir_, wirefilter_;
  Proc middle_, board_;           // sleepers holding the namespaces
  std::vector<int> daemon_pids_;  // the vde switches and wirefilter, daemons of their own
  bool built_ = false;
};

}  // namespace tav
