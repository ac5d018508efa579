#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/app.h"
#include "runtime/app_options.h"
#include "runtime/app_options_testutil.h"

namespace {

enum {
  // These come to 128, 129 and 130, the exact sums that app_opt_store compares a node's kind with.
  KIND_COUNT = OPT_LIST + OPT_FLAG,
  KIND_WORDS = OPT_LIST + OPT_STRING,
  KIND_INTS = OPT_LIST + OPT_INT
};

// The kinds the store treats differently are all here. "odd" has no letter and a kind outside the
// enum, and so falls through to plain string storage. The last row is a flag, which makes a
// positional word draw the warning.
const AppOption TABLE[] = {
    {"server", 's', nullptr, OPT_STRING, "server"},
    {"port", 'p', "TAV_TEST_PORT", OPT_INT, "port"},
    {"verbose", 'v', nullptr, KIND_COUNT, "more output"},
    {"quiet", 'q', nullptr, OPT_FLAG, "less output"},
    {"words", 'w', "TAV_TEST_WORDS", KIND_WORDS, "word list"},
    {"ints", 'i', nullptr, KIND_INTS, "number list"},
    {"odd", 0, nullptr, 77, "unknown kind: a string"},
    {"config", 'c', nullptr, OPT_CONF, "configuration file"},
    {nullptr, 0, nullptr, OPT_FLAG, nullptr},
};
// Aborts on a name the table lacks, so a misspelt name in a test stops at once instead of handing
// the store a null row. The nameless last row is skipped because strcmp needs a string.
const AppOption &row(const char *name) {
  for (const AppOption &r : TABLE) {
    if (r.name && strcmp(r.name, name) == 0) return r;
  }
  abort();
}

// Asks for index 0, 1, 2 and so on until app_opt_get returns nullptr, which also checks that the
// list ends where it should. An option that was never stored gives an empty vector.
std::vector<std::string> items(const char *name) {
  std::vector<std::string> out;
  for (int i = 0; const char *item = app_opt_get(name, 1, i); ++i) out.push_back(item);
  return out;
}

// For KIND_INTS alone: element 0 is the count and the numbers start at element 1. A plain OPT_INT
// value is a single int and would be misread as a count.
std::vector<int> ints(const char *name) {
  OptionValue *v = app_opt_find(name);
  std::vector<int> out;
  if (!v || !v->value) return out;
  const int *numbers = static_cast<const int *>(v->value);
  out.assign(numbers + 1, numbers + 1 + numbers[0]);
  return out;
}

class OptionsTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so values do not leak into the next test.
  void TearDown() override { app_opt_reset(); }
};

TEST_F(OptionsTest, PlainKindsReplaceTheirValue) {
  // No node exists yet, so the lookup itself gives nullptr.
  EXPECT_EQ(app_opt_get("server", 0, 0), nullptr);
  EXPECT_EQ(app_opt_store(&row("server"), "a"), 0);
  EXPECT_EQ(app_opt_store(&row("server"), "b"), 0);
  EXPECT_STREQ(app_opt_get("server", 0, 0), "b");
  EXPECT_STREQ(app_opt_get("server", 1, 0), "b");
  // An option that is not a list has index 0 and no other.
  EXPECT_EQ(app_opt_get("server", 1, 1), nullptr);
  // A plain string lives in text alone; value stays null.
  EXPECT_EQ(app_opt_find("server")->value, nullptr);
  // A flag drops the text it is given and stores "", so a set flag reads as non-null.
  EXPECT_EQ(app_opt_store(&row("quiet"), "ignored"), 0);
  EXPECT_STREQ(app_opt_get("quiet", 0, 0), "");
  EXPECT_EQ(app_opt_store(&row("odd"), "x"), 0);
  EXPECT_STREQ(app_opt_get("odd", 0, 0), "x");
  // Newest first.
  EXPECT_STREQ(app_opt_find("odd")->next->name, "quiet");
}

// Base zero lets the prefix choose: "0x10" is 16 and "010" is octal 8. Leading space passes and
// trailing space does not. The last case is beyond even a 64-bit long, so strtol reports ERANGE.
TEST_F(OptionsTest, IntegersParseInBaseZeroOrFailAndKeepTheOldValue) {
  const struct {
    const char *text;
    int result;
    int value;
  } cases[] = {{"10", 0, 10},  {"0x10", 0, 16}, {"010", 0, 8},
               {" -5", 0, -5}, {"", -1, 0},     {"12abc", -1, 0},
               {"abc", -1, 0}, {"5 ", -1, 0},   {"99999999999999999999", -1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    app_opt_reset();
    // Starts each case from a known 7, so that a failed store can be seen to leave both the number
    // and its text alone.
    ASSERT_EQ(app_opt_store(&row("port"), "7"), 0);
    EXPECT_EQ(app_opt_store(&row("port"), c.text), c.result);
    OptionValue *v = app_opt_find("port");
    if (c.result == 0) {
      EXPECT_EQ(*static_cast<int *>(v->value), c.value);
      // The text stays as it was typed, "0x10" and not "16".
      EXPECT_STREQ(static_cast<char *>(v->text), c.text);
    } else {
      EXPECT_EQ(*static_cast<int *>(v->value), 7);
      EXPECT_STREQ(static_cast<char *>(v->text), "7");
    }
  }
}

TEST_F(OptionsTest, CountingFlagCountsOccurrences) {
  // Null is accepted because the flag kinds return before app_opt_store checks the text.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(app_opt_store(&row("verbose"), nullptr), 0);
  EXPECT_EQ(*static_cast<int *>(app_opt_find("verbose")->value), 3);
}

TEST_F(OptionsTest, StringListsSplitAtCommasAndGrow) {
  EXPECT_EQ(app_opt_store(&row("words"), "a,,b,"), 0);  // the final comma adds nothing
  EXPECT_EQ(items("words"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(app_opt_store(&row("words"), "c,d,e"), 0);  // a repeat adds items
  EXPECT_EQ(app_opt_store(&row("words"), ""), 0);       // one empty item
  // Seven items and the null end fill eight slots, so the array has grown once, from four.
  EXPECT_EQ(items("words"), (std::vector<std::string>{"a", "", "b", "c", "d", "e", ""}));
  OptionValue *v = app_opt_find("words");
  // Both fields must still point at the same array after it has grown; app_opt_reset relies on
  // that to free it once.
  EXPECT_EQ(v->value, v->text);
  // Indexes run from 0 to 6, so 7 is the first one past the end.
  EXPECT_EQ(app_opt_get("words", 1, 7), nullptr);
  EXPECT_EQ(app_opt_get("words", 1, -1), nullptr);
}

TEST_F(OptionsTest, IntegerListItems) {
  // Spaces around an item are trimmed for the number: " 0x10 " is read as 16.
  EXPECT_EQ(app_opt_store(&row("ints"), "1, 0x10 ,010"), 0);
  EXPECT_EQ(ints("ints"), (std::vector<int>{1, 16, 8}));
  EXPECT_EQ(items("ints"), (std::vector<std::string>{"1", " 0x10 ", "010"}));  // the items as given
  // An empty item fails; the items before it stay.
  EXPECT_EQ(app_opt_store(&row("ints"), "2,,3"), -1);
  // The 2 was stored before the empty item stopped the walk; the 3 was never reached.
  EXPECT_EQ(ints("ints"), (std::vector<int>{1, 16, 8, 2}));
  std::string twenty(20, '1');
  std::string nineteen = "0000000000000000042";
  // Twenty characters are refused by length, before any parsing.
  EXPECT_EQ(app_opt_store(&row("ints"), twenty.c_str()), -1);
  EXPECT_EQ(app_opt_store(&row("ints"), (" " + nineteen + " ").c_str()), 0);
  EXPECT_EQ(ints("ints").back(), 34);  // octal, 19 characters once trimmed
  EXPECT_EQ(app_opt_store(&row("ints"), "5x"), -1);
  // Grown past several steps of four.
  app_opt_reset();
  // Eleven numbers and their count fill twelve slots: the array starts at four and grows at the
  // fourth and the eighth number. The text array, with its null end, grows at the same items.
  EXPECT_EQ(app_opt_store(&row("ints"), "1,2,3,4,5,6,7,8,9,10,11"), 0);
  EXPECT_EQ(ints("ints").size(), 11u);
  EXPECT_EQ(items("ints").size(), 11u);
}

// ---- Configuration files --------------------------------------------------

FILE *file_with(const std::string &content) {
  // A tmpfile is removed when it is closed, so the tests have nothing to clean up.
  FILE *f = tmpfile();
  // Written by length, so that content holding null bytes arrives whole.
  fwrite(content.data(), 1, content.size(), f);
  // Goes back to the start, and is also needed between writing and reading the same stream.
  rewind(f);
  return f;
}

// Returns what the reader wrote on standard error. The stored values stay for the caller to look
// at, and add up over several calls within one test.
std::string read_conf(const std::string &content) {
  FILE *f = file_with(content);
  testing::internal::CaptureStderr();
  app_read_conf(TABLE, f);
  fclose(f);
  return testing::internal::GetCapturedStderr();
}

TEST_F(OptionsTest, ConfigurationLines) {
  std::string err = read_conf(
      "# comment\n"
      "\n"
      "   # indented comment\n"
      "server = host # not a comment\n"
      "bogus=1\n"
      "port=0x20\t \n"
      "server=second\n"
      "  quiet\n"
      "words\n"  // no '=': an option that needs a value stays unset
      "=x\n");
  // The space after '=' is kept, a '#' inside a line starts no comment, and the later
  // "server=second" is ignored because the option already has a value.
  EXPECT_STREQ(app_opt_get("server", 0, 0), " host # not a comment");
  // The tab and space at the line's end are trimmed first; parse_int would refuse them.
  EXPECT_EQ(*static_cast<int *>(app_opt_find("port")->value), 32);
  EXPECT_STREQ(app_opt_get("quiet", 0, 0), "");
  EXPECT_EQ(app_opt_find("words"), nullptr);
  EXPECT_EQ(err, "invalid line 5\ninvalid line 10\n");
}

TEST_F(OptionsTest, ConfigurationDoesNotOverrideAnEarlierValue) {
  app_opt_store(&row("server"), "from-command-line");
  // "port=bad" comes before a good line on purpose: the first one decides.
  read_conf("server=from-file\nport=bad\nport=9\n");
  EXPECT_STREQ(app_opt_get("server", 0, 0), "from-command-line");
  // A failed store still made the option's node: the later line is ignored.
  EXPECT_EQ(app_opt_find("port")->text, nullptr);
}

TEST_F(OptionsTest, HostileFilesReadWithoutACrash) {
  std::string binary;
  // 7919 is odd, so 256 steps in a row give each byte value once. The 4096 bytes thus hold null
  // bytes, newlines and '=' sixteen times each.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  read_conf(binary);
  // 1022 characters a time: the rest of the line reads as a line of its own.
  std::string err =
      read_conf(std::string(1022, 'x') + "server=tail\n" + "port=3");  // no final newline
  // The 1022 x's fill the first read exactly, so "server=tail" begins the second.
  EXPECT_STREQ(app_opt_get("server", 0, 0), "tail");
  EXPECT_STREQ(app_opt_get("port", 0, 0), "3");
  EXPECT_EQ(err, "invalid line 1\n");
  // Nothing is checked afterwards; the point is to get through. The '=' run gives an empty name,
  // the spaces read as blank lines, and the line that starts with a null byte looks empty, so
  // "quiet" is not set.
  read_conf(std::string(5000, '=') + "\n" + std::string(3000, ' ') + "\n" + std::string(2, '\0') +
            "quiet\n");
}

// ---- The command line's reader ---------------------------------------------

struct ReadResult {
  // The reader's own return value: 0, or -1 with error filled in.
  int rc;
  CommandLineError error;
  std::string warnings;
};

ReadResult read_command_line(std::vector<const char *> words) {
  // The reader starts at argv[1], so a program name has to fill the first place.
  words.insert(words.begin(), "tav_sim");
  words.push_back(nullptr);
  ReadResult r{};
  char *text = nullptr;
  size_t len = 0;
  FILE *warnings = open_memstream(&text, &len);
  // The null at the end is not counted, just as argc leaves it out for main.
  r.rc = app_read_command_line(static_cast<int>(words.size() - 1),
                               const_cast<char **>(words.data()), TABLE, warnings, &r.error);
  // Closing the stream is what brings text and len up to date, so it comes before they are used.
  fclose(warnings);
  r.warnings.assign(text, len);
  // open_memstream allocates the buffer, and its caller has to free it.
  free(text);
  return r;
}

// The reader hands its errors back instead of exiting; what it read before
// one stays stored, and its warnings go to the stream it is given.
TEST_F(OptionsTest, CommandLineReaderReturnsItsError) {
  const struct {
    std::vector<const char *> words;
    int rc, status;
    const char *message, *server, *warnings;
  } cases[] = {
      {{"-s", "h", "x"}, 0, 0, "", "h", "Warning: no argument needed!\n"},
      {{"-q", "-s"}, -1, 255, "option \"-s\" require an argument\n", nullptr, ""},
      {{"-s", "h", "--server"}, -1, 255, "option \"--server\" require an argument\n", "h", ""},
      {{"--server=h", "--port=9x"}, -1, 255, "", "h", ""},
      {{"--quiet=1", "-s", "h", "--bogus", "--server"},
       0,
       0,
       "",
       "h",
       "Warning: option \"--quiet\" should not have an argument\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words.back());
    app_opt_reset();
    ReadResult r = read_command_line(c.words);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.error.status, c.status);
    EXPECT_STREQ(r.error.message, c.message);
    const char *server = app_opt_get("server", 0, 0);
    EXPECT_STREQ(server, c.server);
    EXPECT_EQ(r.warnings, c.warnings);
  }
  for (const tavtest::MissingValue &c : tavtest::MISSING_VALUES) {
    SCOPED_TRACE(c.message);
    app_opt_reset();
    ReadResult r = read_command_line(c.words);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error.status, 255);
    EXPECT_STREQ(r.error.message, c.message);
  }
}

// ---- app_init: command line, files, environment ----------------------------
// app_init registers the exit hook and exits on errors, so it only runs in
// death-test children.

std::string scratch_dir() {
  // mkdtemp writes the chosen name over the X's, so this must be an array that can be changed; the
  // returned string is a copy that outlives it.
  char templ[] = "/tmp/tav_opts_XXXXXX";
  const char *dir = mkdtemp(templ);
  return dir ? dir : "/tmp";
}

void write_file(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "w");
  // Fails without a message; a test notices through the values that are then absent.
  if (!f) return;
  fputs(content.c_str(), f);
  fclose(f);
}

// Runs app_init on the words in an empty root and home, prints what it
// stored, and leaves without the exit hook.
[[noreturn]] void init_and_report(std::vector<const char *> words, const char *rc = nullptr,
                                  const char *etc = nullptr) {
  // Without files to read, a root and home that do not exist.
  std::string dir = rc || etc ? scratch_dir() : "/nonexistent/tav_opts";
  // For the root that does not exist this simply fails, and the result is not used.
  mkdir((dir + "/etc").c_str(), 0755);
  if (rc) write_file(dir + "/.tav_simrc", rc);
  if (etc) write_file(dir + "/etc/tav_sim.conf", etc);
  // Set before app_init, which looks for ".tav_simrc" under HOME.
  setenv("HOME", dir.c_str(), 1);
  setenv("TAV_SIM_ROOT", dir.c_str(), 1);
  words.insert(words.begin(), "tav_sim");
  words.push_back(nullptr);
  // On a command line error this exits with 255 and does not return, so no report line follows the
  // message.
  app_init(static_cast<int>(words.size() - 1), const_cast<char **>(words.data()), TABLE, "tav_sim");
  // The values are already stored by now, so the files can go before the report is printed.
  unlink((dir + "/.tav_simrc").c_str());
  unlink((dir + "/etc/tav_sim.conf").c_str());
  rmdir((dir + "/etc").c_str());
  rmdir(dir.c_str());
  const char *server = app_opt_get("server", 0, 0);
  const char *port = app_opt_get("port", 0, 0);
  // "-" marks an unset option, while a set but empty one prints as "[]".
  fprintf(stderr, "server=[%s] port=[%s]\n", server ? server : "-", port ? port : "-");
  // exit would run app_atexit and add its log line to the output; standard error is unbuffered, so
  // _exit loses nothing.
  _exit(0);
}

using testing::ExitedWithCode;

TEST(AppInitDeathTest, ServerForms) {
  const struct {
    std::vector<const char *> words;
    const char *stored;
  } cases[] = {
      {{"-s", "127.0.0.1:5000"}, "^server=\\[127\\.0\\.0\\.1:5000\\]"},
      {{"--server=127.0.0.1:5000"}, "^server=\\[127\\.0\\.0\\.1:5000\\]"},
      {{"--server", "127.0.0.1:5000"}, "^server=\\[127\\.0\\.0\\.1:5000\\]"},
      {{"--server=a", "--server=b"}, "^server=\\[b\\]"},
      {{"--server="}, "^server=\\[\\]"},
      {{"--server", "-"}, "^server=\\[-\\]"},
      {{"-qs", "h", "-p", "-3"}, "^server=\\[h\\] port=\\[-3\\]"},
      // After "--" the next word is positional whatever it looks like; so is "x".
      {{"--", "-s", "x"},
       "^Warning: no argument needed!\nWarning: no argument needed!\nserver=\\[-\\]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words[0]);
    EXPECT_EXIT(init_and_report(c.words), ExitedWithCode(0), c.stored);
  }
}

TEST(AppInitDeathTest, MissingValuesExitWith255) {
  for (const tavtest::MissingValue &c : tavtest::MISSING_VALUES) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(init_and_report(c.words), ExitedWithCode(255), std::string("^") + c.message + "$");
  }
  // A value that cannot be stored: no message.
  EXPECT_EXIT(init_and_report({"--port=12x"}), ExitedWithCode(255), "^$");
  EXPECT_EXIT(init_and_report({"-p", "zz"}), ExitedWithCode(255), "^$");
}

TEST(AppInitDeathTest, UnknownOptionStopsTheCommandLineSilently) {
  EXPECT_EXIT(init_and_report({"--bogus", "-s", "host"}), ExitedWithCode(0), "^server=\\[-\\]");
  // What came before the unknown "-z" is kept, and "--server=b" after it is not read.
  EXPECT_EXIT(init_and_report({"-s", "a", "-z", "--server=b"}), ExitedWithCode(0),
              "^server=\\[a\\]");
  // An unknown option ends the command line but not the start-up: the files are still read.
  EXPECT_EXIT(init_and_report({"--bogus"}, "server=from-rc\n"), ExitedWithCode(0),
              "^server=\\[from-rc\\]");
}

TEST(AppInitDeathTest, WarningsOnStderr) {
  EXPECT_EXIT(init_and_report({"foo"}), ExitedWithCode(0),
              "^Warning: no argument needed!\nserver=\\[-\\]");
  EXPECT_EXIT(init_and_report({"--quiet=1", "-s", "h"}), ExitedWithCode(0),
              "^Warning: option \"--quiet\" should not have an argument\nserver=\\[h\\]");
}

TEST(AppInitDeathTest, PrecedenceCommandLineThenFilesThenEnvironment) {
  const char *rc = "server=rc\n";
  const char *etc = "server=etc\nport=5\n";
  // Precedence is settled for each option by itself: server comes from the command line while
  // port, set nowhere earlier, comes from the etc file.
  EXPECT_EXIT(init_and_report({"-s", "cli"}, rc, etc), ExitedWithCode(0),
              "^server=\\[cli\\] port=\\[5\\]");
  // The home file is read before the etc file, so its server stays and the etc file adds just the
  // port.
  EXPECT_EXIT(init_and_report({}, rc, etc), ExitedWithCode(0), "^server=\\[rc\\] port=\\[5\\]");
  EXPECT_EXIT(init_and_report({}, nullptr, etc), ExitedWithCode(0),
              "^server=\\[etc\\] port=\\[5\\]");
  // The setenv is inside the statement, so it runs in the child and the variable does not reach
  // later tests. Here the file's 6 wins over 77.
  EXPECT_EXIT(
      {
        setenv("TAV_TEST_PORT", "77", 1);
        init_and_report({}, "port=6\n");
      },
      ExitedWithCode(0), "^server=\\[-\\] port=\\[6\\]");
  EXPECT_EXIT(
      {
        setenv("TAV_TEST_PORT", "77", 1);
        init_and_report({});
      },
      ExitedWithCode(0), "^server=\\[-\\] port=\\[77\\]");
}

TEST(AppInitDeathTest, ChosenConfigurationFileReplacesTheDefaults) {
  char path[] = "/tmp/tav_conf_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The descriptor is not needed: mkstemp has created the file, and write_file opens it again by
  // name.
  close(fd);
  write_file(path, "port=44\n");
  // The rc file would set the server; it is not read.
  EXPECT_EXIT(init_and_report({"-c", path}, "server=rc\n"), ExitedWithCode(0),
              "^server=\\[-\\] port=\\[44\\]");
  // EXPECT_EXIT waits for the child, so the file is no longer in use.
  unlink(path);
}

TEST(AppInitDeathTest, ExitHookAndSigpipeHookAreInstalled) {
  // A null table skips the option reading, so argc 0 and a null argv are enough, yet both hooks
  // are still installed. The child leaves by exit, not _exit, because app_atexit has to run;
  // status 3 shows that the raised SIGPIPE did not end the process first. The pattern also fixes
  // the order of the two log lines.
  EXPECT_EXIT(
      {
        app_init(0, nullptr, nullptr, "tav_sim");
        raise(SIGPIPE);  // logged, not fatal
        exit(3);
      },
      ExitedWithCode(3),
      "  sigio_handler\\(\\): app\\.cc: [0-9]+: SIGPIPE!\n  app_atexit\\(\\): .*exiting \\.\\.\\.");
}

}  // namespace
