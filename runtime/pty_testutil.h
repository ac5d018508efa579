// Test support: pseudo-terminals standing in for the cards' device nodes.
// The test plays the card on the master side; the node is a symlink to the
// slave, which is in raw mode and kept open by the test so that the mode
// stays for whoever opens the node.
#pragma once

#include <string>
#include <vector>

// One pseudo-terminal behind the symlink node (an old node is replaced):
// its master (close-on-exec), or -1 when it cannot be made; *slave is the
// test's own slave descriptor (-1 then).
int pty_card(const std::string &node, int *slave);

// SIM devices: <root>/dev/tav<N> as pty_card nodes. The masters (and
// slaves) stay open here for the life of the object.
class PtySlots {
 public:
  PtySlots(const std::string &root, const std::vector<int> &indexes);
  ~PtySlots();
  PtySlots(const PtySlots &) = delete;
  PtySlots &operator=(const PtySlots &) = delete;
  bool ok() const { return ok_; }
  // The master of a slot, or -1.
  int master(int index) const;

 private:
  struct Slot {
    int index, master, slave;
  };
  std::vector<Slot> slots_;
  bool ok_ = true;
};
