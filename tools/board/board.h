// The simulated board: lays out a root directory with the platform's
// interfaces and serves them until SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/board/vsim.h"

namespace tav_board {

constexpr int kMaxSlots = 128;

// Pin map the board seeds into the store: line numbers of slot position k
// (1..32); the daemon adds the bank bit of the slot's group of 32.
constexpr uint32_t kPwdBase = 0x100, kRstBase = 0x200, kLedBase = 0x300;
constexpr uint32_t kBankBits[4] = {0x10000000, 0x20000000, 0x40000000, 0x80000000};

struct KeyDef {
  const char *name;        // as the control commands take it
  const char *config_key;  // store key holding its GPIO id
  uint32_t default_id;     // used whole, no bank bit
};
// Up, down, left, right, 1..4, ENTER: the keypad's order.
extern const KeyDef kKeys[9];
// The key's index, or -1; takes "up", "U", "KEY_U" in any case.
int key_index(std::string name);

inline uint32_t bank_bit(int slot) { return kBankBits[(slot - 1) / 32]; }
inline int position(int slot) { return (slot - 1) % 32 + 1; }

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

// The store keys the board seeds: pin map, keys, mode, server and the rest.
std::vector<std::pair<std::string, std::string>> board_defaults(int slots);

// Serves the board; the process exit status.
int serve(const BoardOptions &opt);

// Sends one control request to the board under root; prints the answer.
// The process exit status.
int control(const std::string &root, const std::vector<std::string> &request, bool json);

// Waits until the board under root answers (a board starting there) and,
// with daemon, until a daemon reads its control pipe; the process exit
// status.
int wait_ready(const std::string &root, bool daemon, bool json);

// A failure of a command on the command line: with json one JSON object
// {"ok":false,"error":why} on stdout, else a line on stderr. Returns status.
int refuse(bool json, int status, const std::string &why);

// Paths under the root.
std::string control_socket_path(const std::string &root);

}  // namespace tav_board
