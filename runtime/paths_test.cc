/*
 * Checks how board paths are formed under the root variable and how a path is reduced to one
 * canonical spelling. The fixture saves and restores the environment variable around each of its
 * tests, because the path functions read it at every call. The canonical test instead builds a
 * real folder and a symbolic link to it under /tmp, and changes the working directory while it
 * runs. It goes back and removes what it made at the end.
 */
#include "runtime/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>

namespace {

// Restores TAV_SIM_ROOT as the test found it.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *root = getenv("TAV_SIM_ROOT");
    had_root_ = root != nullptr;
    // Copied, because the pointer from getenv may no longer be valid once a test calls setenv.
    if (root) saved_ = root;
  }
  void TearDown() override {
    if (had_root_) {
      setenv("TAV_SIM_ROOT", saved_.c_str(), 1);
    } else {
      // Unset and empty are separate cases in these tests, so a variable that was missing is
      // removed again, not set to an empty string.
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
  EXPECT_EQ(platform_path(PlatformPath::Lock), root + "/var/run/tav_sim.lock");
  char buf[64];
  // "/dev/tav128" has 11 characters and "/etc/tav_sim.conf" below has 17; the returned length
  // leaves out the terminating null.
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
  // Roots around the lengths where a path no longer fits a short slot, and
  // a long one: every path whole, each still valid beside the others.
  const PlatformPath all[] = {PlatformPath::Gpio,        PlatformPath::SyscfgServer,
                              PlatformPath::Ipin,        PlatformPath::Reboot,
                              PlatformPath::Hosts,       PlatformPath::Conf,
                              PlatformPath::SyscfgStore, PlatformPath::Lock};
  // A 192-byte slot holds 191 characters. The two 21-character paths fit up to a root of 170, the
  // 19-character server path up to 172 and the 9-character ones up to 182, so each neighbouring
  // length crosses one of these limits.
  for (size_t len : {170, 171, 172, 173, 182, 183, 3000}) {
    const std::string root = "/" + std::string(len - 1, 'r');
    setenv("TAV_SIM_ROOT", root.c_str(), 1);
    const char *got[std::size(all)];
    // All pointers are collected before any is compared, so a buffer shared by two paths would
    // show as a wrong string.
    for (size_t i = 0; i < std::size(all); ++i) got[i] = platform_path(all[i]);
    for (size_t i = 0; i < std::size(all); ++i)
      EXPECT_EQ(got[i], root + platform_board_path(all[i])) << len << " " << i;
  }
  EXPECT_STREQ(platform_board_path(PlatformPath::SyscfgServer), "/tmp/.syscfg-server");
}

TEST_F(PathsTest, TooSmallBufferGivesMinusOne) {
  unsetenv("TAV_SIM_ROOT");
  char buf[10];
  // Nine characters and the terminating null fill the ten bytes; index 12 needs one more and is
  // refused.
  EXPECT_EQ(platform_dev_tav(1, buf, sizeof buf), 9);  // "/dev/tav1" fits exactly
  EXPECT_EQ(platform_dev_tav(12, buf, sizeof buf), -1);
  EXPECT_EQ(platform_etc_conf("tav_sim", buf, sizeof buf), -1);
  EXPECT_EQ(platform_dev_tav(1, nullptr, 0), -1);
}

}  // namespace

namespace {

// One spelling whatever the root's: trailing and doubled slashes, a
// relative root, "." and "..", a folder reached through a symbolic link.
TEST(PlatformCanonical, OneSpellingOfAPath) {
  char templ[] = "/tmp/paths_test.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  char real[PATH_MAX];
  // The expected strings start from the resolved folder, since /tmp may itself be a symbolic link
  // and platform_canonical resolves it.
  ASSERT_NE(realpath(templ, real), nullptr);
  std::string dir = real;
  ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0700), 0);
  std::string link = dir + "-link";
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative cases are resolved against the working directory, so it has to be the test folder
  // while they run.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const std::string want = dir + "/tmp/.syscfg-server";
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir + "/tmp/.syscfg-server", want},
      {dir + "//tmp/.syscfg-server", want},
      {dir + "/./tmp//.syscfg-server", want},
      {dir + "/tmp/../tmp/.syscfg-server", want},
      {link + "/tmp/.syscfg-server", want},
      {"tmp/.syscfg-server", want},
      {"./tmp/.syscfg-server", want},
      {"../" + dir.substr(dir.rfind('/') + 1) + "/tmp/.syscfg-server", want},
      {dir + "/missing//x/", dir + "/missing/x"},  // not there: only spelled out
  };
  // In the last case realpath fails because the folder "missing" does not exist, so only the text
  // is tidied: the doubled and trailing slashes go and the name x stays.
  for (const Case &c : cases) {
    char out[PATH_MAX];
    int n = platform_canonical(c.path.c_str(), out, sizeof out);
    EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.path;
    EXPECT_EQ(std::string(out), c.want) << c.path;
  }
  char small[8];
  EXPECT_EQ(platform_canonical(want.c_str(), small, sizeof small), -1);
  EXPECT_EQ(platform_canonical("", small, sizeof small), -1);
  // Leaves the test folder before it is removed, and gives later tests the directory they started
  // in.
  ASSERT_EQ(chdir(cwd), 0);
  unlink(link.c_str());
  // The inner folder goes first, because rmdir removes only empty ones.
  rmdir((dir + "/tmp").c_str());
  rmdir(dir.c_str());
}

}  // namespace
