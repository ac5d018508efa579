// The virtual smart-card reader driver's side of a reader: pcscd's vpcd
// driver listens on a TCP port per reader, and a card is "inserted" while a
// peer is connected to it. Each way a frame is a 2-byte big-endian length
// and its payload. From the driver, a one-byte payload is a control request
// (power off, power on, reset, get the answer-to-reset); anything longer is
// a command APDU. The peer answers the answer-to-reset request and every
// APDU with one frame; power and reset requests get no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tav {

using Bytes = std::vector<uint8_t>;

enum class VpcdRequest { PowerOff, PowerOn, Reset, GetAtr, Apdu, Unknown };

struct VpcdFrame {
  VpcdRequest request = VpcdRequest::Unknown;
  Bytes payload;  // the APDU, or the control byte
};

// Cuts the driver's byte stream into frames, across reads.
class VpcdReader {
 public:
  void feed(const uint8_t *data, size_t len) { buf_.insert(buf_.end(), data, data + len); }
  std::optional<VpcdFrame> next();
  size_t held() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// The driver's library, as the reader file names it.
constexpr const char *VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// pcscd serves this many readers at most; each entry of the driver's reader
// file gives two, on its port and the next.
constexpr int PCSCD_MAX_READERS = 16;
constexpr int VPCD_READERS_PER_ENTRY = 2;

// pcscd's reader file for n readers on the ports from base on: one entry
// per two readers.
std::string vpcd_reader_file(int n, uint16_t base);

// One frame for the driver: length and payload. Payloads longer than 65535
// bytes cannot be framed; the longest short APDU response is 258.
Bytes vpcd_frame(const Bytes &payload);

}  // namespace tav
