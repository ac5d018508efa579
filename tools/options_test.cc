#include "tools/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools {
namespace {

TEST(Number, TakesWholeDecimalWordsInRange) {
  struct Case {
    const char *text;
    int64_t min, max;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"-3", -5, 5, -3},
      {"-3", 0, 5, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"-", -5, 5, std::nullopt},
      {"+3", 0, 10, std::nullopt},
      {" 3", 0, 10, std::nullopt},
      {"3 ", 0, 10, std::nullopt},
      {"3x", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"4294967295", 0, 4294967295, 4294967295},
      {"9999999999999999999", 0, INT64_MAX, std::nullopt},  // more than 18 digits
  };
  for (const Case &c : cases) EXPECT_EQ(number(c.text, c.min, c.max), c.want) << c.text;
}

// A small tool's table, read as its main reads it.
struct Tool {
  bool flag = false;
  int count = 1;
  int64_t wait_ms = 0;
  std::string name;
  std::vector<std::string> words;

  CommandLine table() {
    return {"tool",
            "usage: tool [options] WORD\n\n",
            {
                {"-f, --flag", nullptr, "a flag", set_flag(&flag)},
                {"--count", "N", "how many\nof them (1)", set_number(&count, 1, 9)},
                {"--wait", "SEC", "seconds", set_number(&wait_ms, 0, 60, 1000)},
                {"--a-rather-long-name", "VALUE", "its text", set_text(&name)},
            },
            "\nexit status: 0.\n"};
  }

  int read(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    return read_command_line(table(), static_cast<int>(argv.size()), argv.data(), &words);
  }
};

TEST(ReadCommandLine, OptionsTheirValuesAndWords) {
  Tool t;
  EXPECT_EQ(t.read({"one", "-f", "--count", "3", "--wait=2", "two", "--", "--count"}), -1);
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.wait_ms, 2000);
  EXPECT_EQ(t.words, (std::vector<std::string>{"one", "two", "--count"}));
  Tool dash;
  EXPECT_EQ(dash.read({"-", "--a-rather-long-name", "--x"}),
            -1);  // a value may look like an option
  EXPECT_EQ(dash.name, "--x");
  EXPECT_EQ(dash.words, std::vector<std::string>{"-"});
}

TEST(ReadCommandLine, OptionsFirstLeavesTheCommandItsWords) {
  Tool t;
  CommandLine cl = t.table();
  cl.options_first = true;
  std::vector<std::string> args = {"tool", "-f", "set", "A", "-1", "--count", "3"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  EXPECT_EQ(read_command_line(cl, static_cast<int>(argv.size()), argv.data(), &t.words), -1);
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.words, (std::vector<std::string>{"set", "A", "-1", "--count", "3"}));
}

TEST(ReadCommandLine, RefusesWithTheOptionNamed) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--nope"}, "tool: unknown option --nope (see tool --help)\n"},
      {{"--count"}, "tool: --count needs N (see tool --help)\n"},
      {{"--count", "0"}, "tool: --count needs a number from 1 to 9 (see tool --help)\n"},
      {{"--count=x"}, "tool: --count needs a number from 1 to 9 (see tool --help)\n"},
      {{"--flag=1"}, "tool: --flag takes no value (see tool --help)\n"},
      {{"--a-rather-long-name", ""},
       "tool: --a-rather-long-name must not be empty (see tool --help)\n"},
  };
  for (const Case &c : cases) {
    Tool t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.read(c.args), 2) << c.args[0];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(ReadCommandLine, HelpIsTheTableAndEndsTheReading) {
  Tool t;
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.read({"--count", "2", "--help", "--nope"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "usage: tool [options] WORD\n"
            "\n"
            "options:\n"
            "  -f, --flag        a flag\n"
            "  --count N         how many\n"
            "                    of them (1)\n"
            "  --wait SEC        seconds\n"
            "  --a-rather-long-name VALUE  its text\n"
            "  -h, --help        this text\n"
            "  --version         the version\n"
            "\n"
            "exit status: 0.\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(t.read({"--version"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("tool ") + TAV_VERSION + "\n");
}

}  // namespace
}  // namespace tools
