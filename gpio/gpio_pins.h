// The pin map: the GPIO lines of each slot, from the configuration store.
#pragma once

#include <cstdint>

// The lines of the slot at channel index 1..128: its bank plus the line
// numbers of PWD<k>, RST<k> and LED<k> (k its position 1..32 in the bank);
// a line whose key is empty is marked absent. Each position's keys are read
// once, for the first slot there, until gpio_init, gpio_close or
// gpio_pins_forget.
struct SlotPins {
  uint32_t pwd, rst, led;
  bool has_pwd, has_rst, has_led;
};
SlotPins gpio_slot_pins(int index);
// Forgets every position's lines: the next slot there reads its keys anew.
void gpio_pins_forget();
