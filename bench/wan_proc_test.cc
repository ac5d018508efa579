// The server and a board across an impaired path (bench/wan_net): what the
// jobs answer when datagrams are lost, and how soon TCP channels carry
// again after an outage. Each test builds its own namespaces.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "bench/wan_net.h"
#include "bench/wan_rig.h"
#include "tools/proc_util.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;

std::string describe(const WanTally &t) {
  std::string s = std::to_string(t.right) + " right, " + std::to_string(t.failed) + " failed, " +
                  std::to_string(t.wrong) + " silently wrong";
  for (const auto &w : t.wrongs) s += "\n  wrong: " + w;
  for (const auto &f : t.failures) s += "\n  failed: " + f;
  return s;
}

class Wan : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.make("tav_wan")); }
  void TearDown() override {
    rig_.stop();
    path_.down();
    EXPECT_TRUE(tmp_.finish(HasFailure()));
  }
  void start(WanTransport t, int slots) {
    std::string err;
    ASSERT_TRUE(path_.up(tmp_.dir(), &err)) << err;
    ASSERT_TRUE(rig_.start(BIN, tmp_.dir(), path_, t, slots, {}, &err)) << err;
  }

  TestDir tmp_;
  WanPath path_;
  WanRig rig_;
};

// A 30 s outage with an inventory under way: every TCP channel answers
// within 5 s of the path's return, and the jobs after it meet no stale bytes.
TEST_F(Wan, TcpChannelsAnswerAtOnceAfterAnOutage) {
  start(WanTransport::Tcp, 4);
  WanTally during;
  std::thread job([&] { rig_.inventory(&during); });
  usleep(1000000);
  ASSERT_TRUE(path_.set_outage(true));
  usleep(30000000);
  ASSERT_TRUE(path_.set_outage(false));
  const int64_t back = tools::mono_ms();
  job.join();
  const int64_t waited = tools::mono_ms() - back;
  for (int64_t ms : rig_.until_all_answer(20000)) {
    EXPECT_GE(ms, 0) << "a slot did not answer within 20 s";
    EXPECT_LE(waited + ms, 5000) << "answered " << (waited + ms) << " ms after the path returned";
  }
  WanTally after;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig_.inventory(&after));
  ASSERT_TRUE(rig_.auth(&after));
  EXPECT_EQ(after.right, after.total()) << describe(after);
}

}  // namespace
}  // namespace tav
