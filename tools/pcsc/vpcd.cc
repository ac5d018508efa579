#include "tools/pcsc/vpcd.h"

namespace tav {

std::optional<VpcdFrame> VpcdReader::next() {
  if (buf_.size() < 2) return std::nullopt;
  size_t len = static_cast<size_t>(buf_[0]) << 8 | buf_[1];
  // Nothing is consumed until the whole frame is there, so the call can be repeated after the next
  // feed(); a length of 00 07 waits for nine bytes.
  if (buf_.size() < 2 + len) return std::nullopt;
  VpcdFrame f;
  f.payload.assign(buf_.begin() + 2, buf_.begin() + 2 + static_cast<ptrdiff_t>(len));
  buf_.erase(buf_.begin(), buf_.begin() + 2 + static_cast<ptrdiff_t>(len));
  if (len == 1) {
    switch (f.payload[0]) {
      case 0:
        f.request = VpcdRequest::PowerOff;
        break;
      case 1:
        f.request = VpcdRequest::PowerOn;
        break;
      case 2:
        f.request = VpcdRequest::Reset;
        break;
      case 4:
        f.request = VpcdRequest::GetAtr;
        break;
      default:
        f.request = VpcdRequest::Unknown;
        break;
    }
  } else {
    f.request = len == 0 ? VpcdRequest::Unknown : VpcdRequest::Apdu;
  }
  return f;
}

Bytes vpcd_frame(const Bytes &payload) {
  Bytes out;
  out.reserve(payload.size() + 2);
  // High byte first: 258 bytes give 01 02.
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string vpcd_reader_file(int n, uint16_t base) {
  std::string out =
      "# pcscd's virtual reader driver: " + std::to_string(n) + " reader(s) for tav_pcsc, " +
      "written by tav_pcsc --reader-file.\n# Each entry gives two readers, on its port and the " +
      "next; pcscd serves " + std::to_string(PCSCD_MAX_READERS) + " at most.\n";
  for (int k = 0; k < n; k += VPCD_READERS_PER_ENTRY) {
    std::string port = std::to_string(base + k);
    out += "\nFRIENDLYNAME \"TAV slot\"\nDEVICENAME /dev/null:" + port + "\nLIBPATH " +
           VPCD_DRIVER + "\nCHANNELID " + port + "\n";
  }
  return out;
}

}  // namespace tav
