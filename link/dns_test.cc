#include "link/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Byte by byte: GCC 12's -O3 takes a vector insert of a fresh vector for a
// write out of bounds (-Warray-bounds) on some targets.
void append(Bytes *to, const Bytes &more) {
  for (unsigned char b : more) to->push_back(b);
}

// A reply to "srv.example" (type A): header with the counts, the question,
// then the records given.
Bytes reply(int answers, const Bytes &records) {
  Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(answers), 0, 0, 0, 0};
  const Bytes question = {3, 's', 'r', 'v', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  append(&m, question);
  append(&m, records);
  return m;
}

// One record under the question's name (a pointer to offset 12).
Bytes record(int type, const Bytes &data) {
  Bytes r = {0xC0, 12,   0, static_cast<unsigned char>(type),       0, 1, 0, 0,
             0x0E, 0x10, 0, static_cast<unsigned char>(data.size())};
  append(&r, data);
  return r;
}

std::string first_a(const Bytes &m) {
  struct in_addr a = {};
  if (!dns_first_a(m.data(), static_cast<int>(m.size()), &a)) return "none";
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

TEST(DnsAnswer, FirstAddressRecordPastOtherRecords) {
  const Bytes cname = {3, 'w', 'w', 'w', 0xC0, 12};
  const Bytes v6(16, 0x20);
  struct {
    const char *name;
    Bytes msg;
    const char *addr;
  } cases[] = {
      {"one A", reply(1, record(1, {10, 9, 8, 7})), "10.9.8.7"},
      {"CNAME then A",
       reply(2,
             [&] {
               Bytes r = record(5, cname), a = record(1, {192, 0, 2, 1});
               append(&r, a);
               return r;
             }()),
       "192.0.2.1"},
      {"AAAA only", reply(1, record(28, v6)), "none"},
      {"no answer", reply(0, {}), "none"},
      {"A of 5 bytes", reply(1, record(1, {1, 2, 3, 4, 5})), "none"},
      {"header only", Bytes(12, 0), "none"},
      {"short of a header", Bytes(11, 0), "none"},
  };
  for (const auto &c : cases) EXPECT_EQ(first_a(c.msg), c.addr) << c.name;
}

// A reply cut anywhere before the end of its address gives none, never a
// read past its end (the sanitizer tree would see one).
TEST(DnsAnswer, ReplyCutShortGivesNone) {
  Bytes full = reply(1, record(1, {10, 9, 8, 7}));
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_EQ(first_a(cut), "none") << n;
  }
  // More answers counted than there are: those present still count.
  Bytes more = reply(3, record(1, {10, 9, 8, 7}));
  EXPECT_EQ(first_a(more), "10.9.8.7");
}

}  // namespace
