// What the harnesses share: a fuzz input read as a sequence of fields, and
// the daemon's surroundings made once per process (a temporary platform
// root, the test GPIO controller on it, the fake clock, the log and the
// traces sent nowhere).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Fields taken from the front of an input; past its end every field reads
// as zero and every run of bytes as empty.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t left() const { return size_ - pos_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  // The next n bytes (fewer at the end); *len says how many.
  const uint8_t *take(size_t n, size_t *len) {
    const uint8_t *p = data_ + pos_;
    *len = n < left() ? n : left();
    pos_ += *len;
    return p;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// Made on the first call: the platform root with /dev/tav<N> for every slot
// (the null device: what the daemon writes to a card goes nowhere), the GPIO
// controller, the fake clock, the log and standard output to the null
// device, children of the reboot command reaped by the kernel.
void daemon_env();

// Every timer of the daemon forgotten, the watch table emptied.
void daemon_reset();

}  // namespace fuzz
