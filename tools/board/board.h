// The simulated board: lays out a root directory with the platform's
// interfaces and serves them until it is stopped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/board/vsim.h"

namespace tav_board {

constexpr int MAX_SLOTS = 128;

struct BoardOptions {
  std::string root;
  int slots = 0;
  std::vector<vsim::CardProfile> cards;  // the slots that hold a card
  std::string store;                     // store file; empty: the board's own, fresh
  bool no_store = false;                 // run without a configuration store
  std::string syscfgd;                   // store server executable
  std::vector<std::pair<std::string, std::string>> overrides;  // --set
  bool verbose = false;
  std::string gsmtap;  // host for GSMTAP traces of the cards' commands; empty: none
};

// Serves the board; the process exit status.
int serve(const BoardOptions &opt);

}  // namespace tav_board
