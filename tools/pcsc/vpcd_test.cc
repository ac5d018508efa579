#include "tools/pcsc/vpcd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav {
namespace {

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(VpcdReader, FramesCutAnywhereComeOutWholeAndInOrder) {
  // Power on, get the answer-to-reset, one SELECT, power off, reset.
  const Bytes stream = {0, 1, 1, 0, 1, 4, 0, 7, 0xA0, 0xA4, 0, 0, 2, 0x3F, 0, 0, 1, 0, 0, 1, 2};
  // Both ends are included, so either feed can be empty; 21 bytes make 22 rounds.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    VpcdReader r;
    std::vector<VpcdFrame> got;
    r.feed(stream.data(), cut);
    while (auto f = r.next()) got.push_back(*f);
    r.feed(stream.data() + cut, stream.size() - cut);
    while (auto f = r.next()) got.push_back(*f);
    // An ASSERT, since the lines below index got up to 4.
    ASSERT_EQ(got.size(), 5u) << "cut at " << cut;
    EXPECT_EQ(got[0].request, VpcdRequest::PowerOn);
    EXPECT_EQ(got[1].request, VpcdRequest::GetAtr);
    EXPECT_EQ(got[2].request, VpcdRequest::Apdu);
    EXPECT_EQ(got[2].payload, (Bytes{0xA0, 0xA4, 0, 0, 2, 0x3F, 0}));
    EXPECT_EQ(got[3].request, VpcdRequest::PowerOff);
    EXPECT_EQ(got[4].request, VpcdRequest::Reset);
    EXPECT_EQ(r.held(), 0u);
  }
}

TEST(VpcdReader, UnknownControlBytesAndEmptyFramesAreNoApdu) {
  const Bytes stream = {0, 1, 3, 0, 0};
  VpcdReader r;
  r.feed(stream.data(), stream.size());
  EXPECT_EQ(r.next()->request, VpcdRequest::Unknown);
  EXPECT_EQ(r.next()->request, VpcdRequest::Unknown);
  EXPECT_FALSE(r.next());
}

TEST(VpcdFrame, LengthIsBigEndian) {
  // 258 is 0x0102, so swapped length bytes would show.
  Bytes payload(258, 0x90);
  Bytes f = vpcd_frame(payload);
  ASSERT_EQ(f.size(), 260u);
  EXPECT_EQ(f[0], 0x01);
  EXPECT_EQ(f[1], 0x02);
}

// One entry per two readers, each on its own port, the first on the base.
TEST(VpcdReaderFile, OneEntryPerTwoReadersFromTheBasePort) {
  struct Case {
    int readers;
    std::vector<int> ports;
  } cases[] = {{1, {35963}},
               {2, {35963}},
               {3, {35963, 35965}},
               {16, {35963, 35965, 35967, 35969, 35971, 35973, 35975, 35977}}};
  for (const Case &c : cases) {
    std::string f = vpcd_reader_file(c.readers, 35963);
    std::vector<int> ports;
    for (size_t p = f.find("\nCHANNELID "); p != std::string::npos;
         p = f.find("\nCHANNELID ", p + 1))
      ports.push_back(std::stoi(f.substr(p + 11)));
    EXPECT_EQ(ports, c.ports) << f;
    EXPECT_EQ(count(f, "DEVICENAME /dev/null:"), c.ports.size());
    EXPECT_EQ(count(f, std::string("LIBPATH ") + VPCD_DRIVER + "\n"), c.ports.size());
  }
}

}  // namespace
}  // namespace tav
