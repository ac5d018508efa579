#include "link/dns.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>

namespace {

constexpr int REPLY_HEADER = 12;  // id, flags, four counts of 16 bits

int get16(const unsigned char *p) { return p[0] << 8 | p[1]; }

}  // namespace

bool dns_first_a(const unsigned char *msg, int len, struct in_addr *addr) {
  if (len < REPLY_HEADER) return false;
  const unsigned char *end = msg + len;
  const unsigned char *p = msg + REPLY_HEADER;
  int questions = get16(msg + 4), answers = get16(msg + 6);
  // A question: its name, then type and class.
  for (int i = 0; i < questions; ++i) {
    int name = dn_skipname(p, end);
    if (name < 0 || end - p < name + 4) return false;
    p += name + 4;
  }
  // An answer record: its name, type, class, time to live, data length, data.
  for (int i = 0; i < answers; ++i) {
    int name = dn_skipname(p, end);
    if (name < 0 || end - p < name + 10) return false;
    p += name;
    int type = get16(p), klass = get16(p + 2), size = get16(p + 8);
    p += 10;
    if (end - p < size) return false;
    if (type == ns_t_a && klass == ns_c_in && size == 4) {
      memcpy(addr, p, 4);
      return true;
    }
    p += size;
  }
  return false;
}
