#include "tools/server/audit.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

TEST(Audit, KeepsABoundedListAndFeedsTheSink) {
  AuditTrail trail(3);
  std::vector<std::string> sunk;
  trail.set_sink([&](const AuditEntry &e) { sunk.push_back(e.who + " " + e.action); });
  for (int i = 0; i < 5; i++)
    trail.record({0, 1000 + i, "alice", "reset " + std::to_string(i), "1/2", 200, ""});
  EXPECT_EQ(sunk.size(), 5u) << "the sink sees every entry";
  EXPECT_EQ(trail.size(), 3u);
  auto all = trail.list(0, 100);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], 3);
  EXPECT_EQ(all[0]["action"], "reset 2");
  EXPECT_EQ(all[2]["id"], 5);
  auto after = trail.list(3, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], 4);
  EXPECT_GT(trail.list(0, 10)[0]["time_ms"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace tav
