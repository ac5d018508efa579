// The serving board: its parts (layout, store, slots, keys, lines, GPIO
// controller), the control socket, and the one loop (tools::Loop) that
// drives them until a stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/board/board.h"
#include "tools/board/gpio_server.h"
#include "tools/board/holders.h"
#include "tools/board/keys.h"
#include "tools/board/layout.h"
#include "tools/board/lines.h"
#include "tools/board/slots.h"
#include "tools/board/store_child.h"
#include "tools/fd.h"
#include "tools/loop.h"
#include "tools/gsmtap/gsmtap_sim.h"

namespace tav_board {

class Board {
 public:
  explicit Board(const BoardOptions &opt);
  int run();

 private:
  bool setup();
  void teardown();
  void loop();
  void watch_clients(tools::Loop &ev, std::vector<int> *watched, int rank);
  void on_signal(int signo);
  void reap();
  // Other processes holding the slots' lines, the GPIO controller or the
  // control pipe: a daemon, as a rule.
  std::vector<Holder> device_holders() const;
  void warn_port_taken() const;

  // The control protocol (control.cc): one request, one answer.
  void on_control_client(int fd);
  std::string handle_request(const std::vector<std::string> &words, bool json, bool &ok);
  std::string status(bool json);
  std::string reboots(bool json);

  const BoardOptions &opt_;
  tav_trace::GsmtapSim gsmtap_;  // sends nothing unless opened
  Layout layout_;
  StoreChild store_;
  Slots slots_;
  Keys keys_;
  Lines lines_;
  GpioServer gpio_;
  tools::Fd sig_, control_;
  bool stopping_ = false;
  uint64_t interrupted_at_ = 0;  // the last Ctrl-C refused
};

}  // namespace tav_board
