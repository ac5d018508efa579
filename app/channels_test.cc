/*
 * Checks how channels_settle turns the server option and the configuration keys into
 * ChannelSettings and the globals rc4_key and dev_ch_en. Each table row starts from a cleared
 * state, sets its variables and option, settles once and compares every result. No channel or
 * device is opened. A separate test pins the form of the default key.
 */
#include "app/channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/root_testutil.h"
#include "link/cli_testutil.h"
#include "link/cli.h"
#include "runtime/app.h"
#include "runtime/app_options.h"

namespace {

using namespace tavtest;

// Every key channels_settle can ask for. A key it reads but that is absent here would carry over
// from one row to the next, or from the environment the tests were started in.
const char *const KEYS[] = {"TAV_SVR",      "TAV_MODE",    "TAV_ID",
                            "TAV_KEY",      "SCHE_TAV_ID", "SCHE_TAV_KEY",
                            "TAV_NET_TYPE", "TAV_RC4_KEY", "TAV_DEV_CH_EN"};

class ChannelSettleTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // channels_settle assigns rc4_key and dev_ch_en only when their keys have text, so values from
  // an earlier row would otherwise survive. rc4_key is a heap copy; setting it to nullptr after
  // the free lets clear run again without freeing it twice.
  void clear() {
    for (const char *k : KEYS) unsetenv(k);
    app_opt_reset();
    free(rc4_key);
    rc4_key = nullptr;
    dev_ch_en = 0;
  }
  TempRoot root;  // no store there: the environment answers
};

TEST_F(ChannelSettleTest, SettingsFromTheConfiguration) {
  using Env = std::vector<std::pair<const char *, const char *>>;
  // One case a row, as written.
  // clang-format off
  struct Case {
    const char *name;
    const char *option;  // the server option, nullptr: not given
    Env env;
    // An option given as "" stays "", whereas an absent or empty TAV_SVR becomes 127.0.0.1.
    const char *server;
    // Parsed with base 0, so the prefix picks the radix: "0x10" is 16 and "010" is 8.
    unsigned id;
    // An empty key falls back to the default, not to the other mode's key: in svr mode an empty
    // SCHE_TAV_KEY does not bring in TAV_KEY. Modes other than exactly "svr" use the TAV_ID and
    // TAV_KEY pair.
    const char *key;
    // 1 needs both mode "cli" and a number equal to 1, so "01" counts and "2" does not. 4294967297
    // is clamped to INT_MAX and gives 0; wrapping would have made it 1.
    int net_type;
    const char *rc4;  // nullptr: none
    // The low byte of the clamped number: 256 gives 0, 257 gives 1, and 4294967296 stops at
    // INT_MAX, whose low byte is 255.
    int dev_ch_en;
  } cases[] = {
      {"defaults", nullptr, {}, "127.0.0.1", 0, TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"store server", nullptr, {{"TAV_SVR", "10.0.0.2:6000"}}, "10.0.0.2:6000", 0,
       TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"option wins", "127.0.0.1:56011", {{"TAV_SVR", "10.0.0.2"}}, "127.0.0.1:56011", 0,
       TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"empty option wins too", "", {{"TAV_SVR", "10.0.0.2"}}, "", 0, TAV_DEFAULT_KEY, 0, nullptr,
       0},
      {"svr mode",
       nullptr,
       {{"TAV_MODE", "svr"}, {"SCHE_TAV_ID", "321"}, {"SCHE_TAV_KEY", "sk"}, {"TAV_ID", "9"},
        {"TAV_KEY", "tk"}},
       "127.0.0.1", 321, "sk", 0, nullptr, 0},
      {"svr mode, empty key",
       nullptr,
       {{"TAV_MODE", "svr"}, {"SCHE_TAV_KEY", ""}, {"TAV_KEY", "tk"}},
       "127.0.0.1", 0, TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"svr mode ignores net type",
       nullptr,
       {{"TAV_MODE", "svr"}, {"TAV_NET_TYPE", "1"}},
       "127.0.0.1", 0, TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"other mode",
       nullptr,
       {{"TAV_MODE", "sche_local"}, {"TAV_ID", "0x10"}, {"TAV_KEY", "tk"}, {"SCHE_TAV_ID", "5"},
        {"TAV_NET_TYPE", "1"}},
       "127.0.0.1", 16, "tk", 0, nullptr, 0},
      {"octal id", nullptr, {{"TAV_ID", "010"}}, "127.0.0.1", 8, TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"cli tcp", nullptr, {{"TAV_MODE", "cli"}, {"TAV_NET_TYPE", "1"}}, "127.0.0.1", 0,
       TAV_DEFAULT_KEY, 1, nullptr, 0},
      {"cli tcp 01", nullptr, {{"TAV_MODE", "cli"}, {"TAV_NET_TYPE", "01"}}, "127.0.0.1", 0,
       TAV_DEFAULT_KEY, 1, nullptr, 0},
      {"cli udp 2", nullptr, {{"TAV_MODE", "cli"}, {"TAV_NET_TYPE", "2"}}, "127.0.0.1", 0,
       TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"cli udp empty", nullptr, {{"TAV_MODE", "cli"}, {"TAV_NET_TYPE", ""}}, "127.0.0.1", 0,
       TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"rc4 and device channel", nullptr, {{"TAV_RC4_KEY", "secret"}, {"TAV_DEV_CH_EN", "1"}},
       "127.0.0.1", 0, TAV_DEFAULT_KEY, 0, "secret", 1},
      {"dev_ch_en low byte", nullptr, {{"TAV_DEV_CH_EN", "256"}, {"TAV_RC4_KEY", ""}}, "127.0.0.1",
       0, TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"dev_ch_en 257", nullptr, {{"TAV_DEV_CH_EN", "257"}}, "127.0.0.1", 0, TAV_DEFAULT_KEY, 0,
       nullptr, 1},
      // Numbers beyond int stop at its end (low byte 0xFF), as on the board.
      {"net type beyond int", nullptr, {{"TAV_MODE", "cli"}, {"TAV_NET_TYPE", "4294967297"}},
       "127.0.0.1", 0, TAV_DEFAULT_KEY, 0, nullptr, 0},
      {"dev_ch_en beyond int", nullptr, {{"TAV_DEV_CH_EN", "4294967296"}}, "127.0.0.1", 0,
       TAV_DEFAULT_KEY, 0, nullptr, 255},
  };
  // clang-format on
  static const AppOption server_row = {"server", 's', nullptr, OPT_STRING, "server"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (auto &[k, v] : c.env) setenv(k, v, 1);
    // Tests the pointer, not the text, so the row with an empty option really stores one.
    if (c.option) {
      ASSERT_EQ(app_opt_store(&server_row, c.option), 0);
    }
    ChannelSettings s;
    // Settings are complete only on 0; after a failed copy the later keys are not read, so the row
    // stops here.
    ASSERT_EQ(channels_settle(&s), 0);
    EXPECT_STREQ(s.server, c.server);
    EXPECT_EQ(s.configured_id, c.id);
    EXPECT_STREQ(s.key, c.key);
    EXPECT_EQ(s.net_type, c.net_type);
    if (c.rc4) {
      EXPECT_STREQ(rc4_key, c.rc4);
    } else {
      EXPECT_EQ(rc4_key, nullptr);
    }
    EXPECT_EQ(dev_ch_en, c.dev_ch_en);
    // Both texts are copies owned by the caller. rc4_key is left for clear to free.
    free(s.server);
    free(s.key);
  }
}

// The rows above compare with TAV_DEFAULT_KEY itself and would pass whatever its text; this fixes
// its length and character set.
TEST(DefaultKey, IsThreeDecimalDigits) {
  std::string key = TAV_DEFAULT_KEY;
  ASSERT_EQ(key.size(), 3u);
  for (char ch : key) EXPECT_TRUE(ch >= '0' && ch <= '9');
}

}  // namespace
