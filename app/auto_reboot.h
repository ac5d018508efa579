// The scheduled reboot (daily at a local time, or once after an interval)
// and the reboot on demand.
#pragma once

void auto_reboot_init();
void auto_reboot_check(void *context);
void machine_reboot();
