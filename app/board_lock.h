// One daemon per board: an exclusive lock on /var/run/tav_sim.lock, held for
// the life of the process and released by the kernel when it ends, however
// it ends.
#pragma once

// 0 when this process holds the lock, or when no lock file can be made (that
// is logged and the daemon runs as before). -1 when another process holds
// it: one line naming the holder's pid has been logged.
int board_lock_take();
// Tests: lets the lock go.
void board_lock_release();
