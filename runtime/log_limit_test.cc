#include "runtime/log_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/clock_testutil.h"
#include "runtime/log_testutil.h"
#include "runtime/timer.h"

namespace {

class LogLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock_install();
    timer_queue_reset();
    log_limit_init(&limit, 3, "cli7");
  }
  void TearDown() override {
    timer_queue_reset();
    fake_clock_uninstall();
  }
  // n lines of one kind, one every gap_ms.
  void lines(int n, int gap_ms = 1) {
    for (int i = 0; i < n; ++i) {
      LOG_LIMITED(&limit, "cli7 sim resetting");
      fake_time_passes(gap_ms, gap_ms);
    }
  }

  LogCapture log;
  LogLimit limit = {};
};

// The numbers the summaries of text tell, added up.
int summed(const std::string &text) {
  int sum = 0;
  const std::string tag = "cli7: ";
  for (size_t p = text.find(tag); p != std::string::npos; p = text.find(tag, p + 1))
    sum += atoi(text.c_str() + p + tag.size());
  return sum;
}

TEST_F(LogLimitTest, FirstLinesAsTheyStandThenOneSummaryAMinuteWhileTheFloodLasts) {
  lines(20000, 14);  // 280 s of a reset every 14 ms
  std::string t = log.text();
  EXPECT_EQ(count_of(t, "cli7 sim resetting\n"), 3u) << t;
  // The first minute's rest, then one line for each further minute.
  EXPECT_EQ(count_of(t, "more like this in the last minute\n"), 4u) << t;
  // The summary names the limited line's site.
  EXPECT_NE(t.find("  lines(): log_limit_test.cc: 28: cli7: 4283 more like"), std::string::npos)
      << t;
  fake_time_passes(2 * LOG_LIMIT_WINDOW_MS, 1000);
  // The rest of the flood is told; then a quiet minute ends the count.
  t = log.text();
  EXPECT_EQ(count_of(t, "more like this"), 5u) << t;
  EXPECT_EQ(summed(t), 20000 - 3) << t;
  EXPECT_FALSE(timer_armed(&limit.timer));
  log.clear();
  lines(5);
  EXPECT_EQ(count_of(log.text(), "cli7 sim resetting\n"), 3u) << log.text();
}

TEST_F(LogLimitTest, SparseLinesAreAllWrittenAndArmNothing) {
  lines(10, 21000);  // one every 21 s: never more than 3 in a minute
  EXPECT_EQ(log.count("cli7 sim resetting\n"), 10);
  EXPECT_EQ(log.count("more like this"), 0);
  EXPECT_FALSE(timer_armed(&limit.timer));
}

TEST_F(LogLimitTest, StopTellsWhatWasHeldBack) {
  lines(5);
  log_limit_stop(&limit);
  EXPECT_EQ(log.count("cli7: 2 more like this in the last minute"), 1);
  EXPECT_FALSE(timer_armed(&limit.timer));
}

}  // namespace
