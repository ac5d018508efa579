// The orderly end of the process on a stop signal.
#pragma once

// Installed for SIGQUIT and SIGTERM: records the signal for the loop.
void handle_kill_signal(int signo);
// Run by the loop for a recorded signal: for SIGQUIT and SIGTERM logs
// "SIGKILL handler", unwatches and closes the TCP links in ascending index
// order and exits with status 0. Never returns for those two.
void handle_kill(int signo);
// Tests: handle_kill's work without the exit.
void channels_close_links();
