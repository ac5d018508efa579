// A name server's reply, as res_query hands it over, read for the server's
// IPv4 address.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's length, so that a read past it is seen.
  std::vector<unsigned char> msg(data, data + size);
  struct in_addr addr;
  dns_first_a(msg.data(), static_cast<int>(msg.size()), &addr);
  return 0;
}
