// The control FIFO /etc/ipin: one text command per line (DEBUG, SON, SOFF).
#pragma once

int ipin_callback_init();
void ipin_info_callback(void *context, int events, int fd);
void process_ipin_info(const char *line);
// Tests: unwatches and closes both descriptors of the pipe.
void ipin_callback_close();
