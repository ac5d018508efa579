#include "runtime/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Restores TAV_SIM_ROOT as the test found it.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *root = getenv("TAV_SIM_ROOT");
    had_root_ = root != nullptr;
    if (root) saved_ = root;
  }
  void TearDown() override {
    if (had_root_) {
      setenv("TAV_SIM_ROOT", saved_.c_str(), 1);
    } else {
      unsetenv("TAV_SIM_ROOT");
    }
  }
  bool had_root_ = false;
  std::string saved_;
};

void expect_board_paths(const std::string &root) {
  EXPECT_EQ(platform_root(), root);
  EXPECT_EQ(platform_path(PlatformPath::Gpio), root + "/dev/gpio");
  EXPECT_EQ(platform_path(PlatformPath::SyscfgServer), root + "/tmp/.syscfg-server");
  EXPECT_EQ(platform_path(PlatformPath::Ipin), root + "/etc/ipin");
  EXPECT_EQ(platform_path(PlatformPath::Reboot), root + "/sbin/reboot");
  EXPECT_EQ(platform_path(PlatformPath::Hosts), root + "/etc/hosts");
  EXPECT_EQ(platform_path(PlatformPath::Conf), root + "/etc/tav_sim.conf");
  EXPECT_EQ(platform_path(PlatformPath::SyscfgStore), root + "/var/lib/syscfg/store");
  char buf[64];
  EXPECT_EQ(platform_dev_tav(128, buf, sizeof buf), static_cast<int>(root.size() + 11));
  EXPECT_EQ(std::string(buf), root + "/dev/tav128");
  EXPECT_EQ(platform_etc_conf("tav_sim", buf, sizeof buf), static_cast<int>(root.size() + 17));
  EXPECT_EQ(std::string(buf), root + "/etc/tav_sim.conf");
}

TEST_F(PathsTest, UnsetRootGivesTheBoardPaths) {
  unsetenv("TAV_SIM_ROOT");
  expect_board_paths("");
}

TEST_F(PathsTest, EmptyRootGivesTheBoardPaths) {
  setenv("TAV_SIM_ROOT", "", 1);
  expect_board_paths("");
}

TEST_F(PathsTest, RootIsReadAtEveryCall) {
  setenv("TAV_SIM_ROOT", "/tmp/board", 1);
  expect_board_paths("/tmp/board");
  setenv("TAV_SIM_ROOT", "/r2", 1);
  expect_board_paths("/r2");
  EXPECT_STREQ(platform_board_path(PlatformPath::SyscfgServer), "/tmp/.syscfg-server");
}

TEST_F(PathsTest, TooSmallBufferGivesMinusOne) {
  unsetenv("TAV_SIM_ROOT");
  char buf[10];
  EXPECT_EQ(platform_dev_tav(1, buf, sizeof buf), 9);  // "/dev/tav1" fits exactly
  EXPECT_EQ(platform_dev_tav(12, buf, sizeof buf), -1);
  EXPECT_EQ(platform_etc_conf("tav_sim", buf, sizeof buf), -1);
  EXPECT_EQ(platform_dev_tav(1, nullptr, 0), -1);
}

}  // namespace
