// syscfgd and syscfg: the request language and file format in process, the
// server and the command as real processes on a temporary platform root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/root_testutil.h"
#include "runtime/syscfg_testutil.h"
#include "tools/syscfg/store.h"
#include "runtime/skip_testutil.h"

using namespace syscfg;

namespace {

// ---- The request language and the file ------------------------------------

TEST(Request, Parse) {
  // Every row compares error, so an accepted request must leave it empty. Rows with an embedded
  // NUL give std::string an explicit length, since a plain literal would end at the NUL and test a
  // different request.
  struct Case {
    std::string datagram;
    Request::Kind kind;
    const char *key, *value, *error;
  } cases[] = {
      {"?TAV_MODE", Request::Get, "TAV_MODE", "", ""},
      {"S5_OL=1", Request::Set, "S5_OL", "1", ""},
      {"URL=a=b", Request::Set, "URL", "a=b", ""},  // the first '=' splits
      {"EMPTY=", Request::Set, "EMPTY", "", ""},
      {"%list", Request::List, "", "", ""},
      {"%unset S5_OL", Request::Unset, "S5_OL", "", ""},
      {"%unset ", Request::Bad, "", "", "empty key"},
      {"%unset a=b", Request::Bad, "", "", "key holds '=', newline or NUL"},
      {"", Request::Bad, "", "", "empty request"},
      {"just text", Request::Bad, "", "", "malformed request"},
      {"%list2", Request::Bad, "", "", "malformed request"},
      {"?", Request::Bad, "", "", "empty key"},
      {"=v", Request::Bad, "", "", "empty key"},
      {"?" + std::string(33, 'k'), Request::Bad, "", "", "key too long"},
      {std::string(33, 'k') + "=v", Request::Bad, "", "", "key too long"},
      {"?a=b", Request::Bad, "", "", "key holds '=', newline or NUL"},
      {"a\nb=v", Request::Bad, "", "", "key holds '=', newline or NUL"},
      {std::string("a\0b=v", 5), Request::Bad, "", "", "key holds '=', newline or NUL"},
      {"#x=v", Request::Bad, "", "", "key starts with '#' or '%'"},
      {"%x=v", Request::Bad, "", "", "key starts with '#' or '%'"},
      {"k=a\nb", Request::Bad, "", "", "value holds newline or NUL"},
      {std::string("k=a\0b", 5), Request::Bad, "", "", "value holds newline or NUL"},
      {"k=" + std::string(511, 'v'), Request::Bad, "", "", "value too long"},
  };
  for (const Case &c : cases) {
    Request r = parse_request(c.datagram);
    EXPECT_EQ(r.kind, c.kind) << '"' << c.datagram << '"';
    EXPECT_EQ(r.error, c.error) << '"' << c.datagram << '"';
    // List and Bad rows leave key and value unchecked.
    if (r.kind == Request::Get || r.kind == Request::Set || r.kind == Request::Unset) {
      EXPECT_EQ(r.key, c.key);
      EXPECT_EQ(r.value, c.value);
    }
  }
  // Pins both limits from the accepting side: a 32-byte key and a 510-byte value pass, where the
  // table refuses 33 and 511.
  EXPECT_EQ(parse_request(std::string(32, 'k') + "=" + std::string(510, 'v')).kind, Request::Set);
}

TEST(ValuesFile, ParseSkipsWhatCannotBeStoredAndFormatsBack) {
  Values v;
  int skipped = 0;
  // The two skipped lines are the one without '=' and the one with an empty key; the comment and
  // the blank line are not counted. The last line needs no newline to be read, and the second A
  // replaces the first.
  parse_values("# comment\n\nA=1\nB=x=y\nno equals sign\n=empty key\nC=\nA=2\nD=last", &v, false,
               &skipped);
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(format_values(v), "A=2\nB=x=y\nC=\nD=last\n");

  // Defaults fill in, never override.
  parse_values("A=default\nE=5\n", &v, true, &skipped);
  // With the third argument true a key already present wins: A stays 2 although the text says
  // default, while the absent E is taken.
  EXPECT_EQ(v["A"], "2");
  EXPECT_EQ(v["E"], "5");
}

// A set goes to the end of the file; no line crosses a page boundary, and
// the padding reads as nothing.
TEST(ValuesFile, AppendedLinesStayWithinAPageAndALaterLineWins) {
  // The line below is 88 bytes long. At 4000 it ends at 4088 and fits; at 4090 it would cross
  // 4096, so six newlines push it to the next page; at 4096 it already starts on one.
  struct Case {
    size_t file_size;
    size_t padding;
  } cases[] = {{0, 0}, {4000, 0}, {4090, 6}, {4095, 1}, {4096, 0}, {8190, 2}};
  const std::string line = "S12_OL=" + std::string(80, 'v') + "\n";
  for (const Case &c : cases) {
    std::string t = append_text("S12_OL", std::string(80, 'v'), c.file_size, false, 4096);
    EXPECT_EQ(t, std::string(c.padding, '\n') + line) << c.file_size;
    size_t end = c.file_size + t.size();
    // Compares the page of the line's last byte with that of its first. For size 4090 the text is
    // 6 + 88 bytes, so end is 4184 and both 4183 and 4096 fall on page 1.
    EXPECT_EQ((end - 1) / 4096, (end - line.size()) / 4096) << c.file_size;
  }
  Values v;
  int skipped = 0;
  // The formatted part is 8 bytes, hence the 8. The size 4095 given for B forces one newline of
  // padding, which must not count as a skipped line. An empty value stays in the map as a key; it
  // does not remove it.
  parse_values(format_values({{"A", "1"}, {"B", "2"}}) + append_text("A", "3", 8, false) +
                   append_text("B", "", 4095, false),
               &v, false, &skipped);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(v, (Values{{"A", "3"}, {"B", ""}}));
  // A last line without its newline keeps its value: the change comes after
  // a newline of its own, still within a page.
  EXPECT_EQ(append_text("B", "2", 3, true), "\nB=2\n");
  // The first newline, at 4093, ends the unfinished line. B=2 with its newline takes four bytes
  // and would run from 4094 to 4097, so two more newlines move its start to 4096.
  EXPECT_EQ(append_text("B", "2", 4093, true), "\n\n\nB=2\n");
  v.clear();
  parse_values("A=1" + append_text("B", "2", 3, true), &v, false, &skipped);
  EXPECT_EQ(v, (Values{{"A", "1"}, {"B", "2"}}));
}

TEST(ValuesFile, ListChunksCarryWholeLinesAndEndWithTheCount) {
  Values v;
  // Lengths run from 0 to 39, so empty values are listed too. With BIG, which has the longest
  // value allowed, the map holds 301 keys.
  for (int i = 0; i < 300; i++) v["KEY" + std::to_string(i)] = std::string(i % 40, 'x');
  v["BIG"] = std::string(MAX_VALUE, 'b');
  std::vector<std::string> sent;
  // The callback takes the place of the socket: it keeps each datagram in order and returns true
  // to report it as sent.
  ASSERT_TRUE(send_list(v, [&](const std::string &d) {
    sent.push_back(d);
    return true;
  }));
  ASSERT_GT(sent.size(), 3u);
  EXPECT_EQ(sent.back(), "%end 301\n");
  std::string all;
  // Leaves out the last datagram, which is the end marker. The others must each end on a newline
  // and join up to exactly the stored text, so no line is split, lost or repeated.
  for (size_t i = 0; i + 1 < sent.size(); i++) {
    EXPECT_LE(sent[i].size(), LIST_CHUNK);
    EXPECT_EQ(sent[i].back(), '\n');
    all += sent[i];
  }
  EXPECT_EQ(all, format_values(v));
}

// ---- syscfgd as a process ---------------------------------------------------

std::string bin(const char *name) {
  // The environment overrides the directory built in as a macro; an empty variable counts as
  // unset.
  const char *dir = getenv("TAV_BIN_DIR");
  return std::string(dir && *dir ? dir : TAV_BIN_DIR) + "/" + name;
}

using tavtest::read_file;

// A program ended by a signal keeps status -1, which matches none of the exit statuses expected in
// these tests.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Runs a program with TAV_SIM_ROOT from the environment, collecting both
// output streams.
Outcome run(const std::vector<std::string> &args) {
  tavtest::RunResult r = tavtest::run_to_end(args, tavtest::environment_with({}), 60000);
  // WEXITSTATUS has a meaning only when WIFEXITED holds, so the order of the test matters.
  return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.out, r.err};
}

// A client socket for raw requests and multi-datagram replies.
class RawClient {
 public:
  explicit RawClient(const std::string &server) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sa_family_t family = AF_UNIX;
    // Binding with the family alone makes Linux pick a unique abstract address. Without an address
    // of its own the client could send, but the server would have nowhere to send the reply.
    bind(fd_, reinterpret_cast<sockaddr *>(&family), sizeof family);
    addr_.sun_family = AF_UNIX;
    memcpy(addr_.sun_path, server.data(), server.size());
  }
  // The abstract address goes away with the socket, so a client leaves no file under the root.
  ~RawClient() { close(fd_); }
  // An empty text still goes out as a zero-length datagram. A failed send is not reported here; it
  // shows up as a missing reply in receive().
  void send(const std::string &text) {
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_);
  }
  // Returns false on a timeout or an error and then leaves *reply as it was. One call takes one
  // datagram, and an empty one counts as a reply. A datagram longer than buf would be cut, so buf
  // must hold the largest reply.
  bool receive(std::string *reply, int timeout_ms = 2000) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    reply->assign(buf, static_cast<size_t>(n));
    return true;
  }
  // Takes the next datagram to arrive as the answer, without matching it to the request. Earlier
  // replies must have been read first, or one of them would be returned here.
  std::string ask(const std::string &text, int timeout_ms = 2000) {
    send(text);
    std::string reply;
    return receive(&reply, timeout_ms) ? reply : "(no reply)";
  }

 private:
  int fd_;
  sockaddr_un addr_ = {};
};

// GoogleTest builds a new fixture for each test, so sockets, stores and locks of different tests
// never meet. The root also outlives any server declared in a test body, because locals are
// destroyed before the fixture's members.
class Syscfgd : public ::testing::Test {
 protected:
  tavtest::TempRoot root_;
};

TEST_F(Syscfgd, MalformedRequestsGetAnErrorAndChangeNothing) {
  TestSyscfgd store(root_.path(), {{"A", "1"}});
  ASSERT_TRUE(store.running()) << store.log();
  const std::string file_before = read_file(store.store_path());
  RawClient c(store.socket_path());
  // Held as std::string so that embedded and trailing NULs reach the server: the length 4 in
  // "A=2\0" counts the NUL.
  const std::string bad[] = {
      "",
      "no equals",
      "?" + std::string(33, 'k'),
      std::string(40, 'k') + "=v",
      "A\n=2",
      "A=2\nB=3",
      std::string("A=2\0", 4),
      std::string("A\0=2", 4),
      "#A=2",
      "%list=2",
      "A=" + std::string(600, 'v'),
      std::string(3000, 'x'),  // longer than any request
  };
  for (const std::string &req : bad) {
    // Each bad request must be answered, even the 3000-byte one; silence would give "(no reply)"
    // and fail the prefix check.
    std::string reply = c.ask(req);
    EXPECT_EQ(reply.compare(0, 5, "!ERR "), 0)
        << "request \"" << req.substr(0, 40) << "\" got " << reply;
  }
  // Shows that the server still serves after the bad requests and that an absent key is an error,
  // not an empty value.
  EXPECT_EQ(c.ask("?missing"), "!ERR no such key");
  EXPECT_EQ(c.ask("?A"), ">1");
  EXPECT_EQ(read_file(store.store_path()), file_before);
  EXPECT_EQ(file_before, "A=1\n");
}

TEST_F(Syscfgd, ListSpansSeveralDatagramsWithAnEndMarker) {
  TestSyscfgd store(root_.path());
  ASSERT_TRUE(store.running()) << store.log();
  RawClient c(store.socket_path());
  Values expect;
  for (int i = 0; i < 400; i++) {
    std::string key = "S" + std::to_string(i) + "_OL";
    std::string value = std::to_string(i * 7) + " " + std::string(i % 30, 'v');
    ASSERT_EQ(c.ask(key + "=" + value), "!OK");
    expect[key] = value;
  }
  c.send("%list");
  std::string text, reply;
  int datagrams = 0;
  // Stops at the end marker or when nothing comes for two seconds. After a timeout reply still
  // holds the last piece of the listing, so the check of the marker fails instead of the test
  // hanging.
  while (c.receive(&reply) && reply.compare(0, 5, "%end ") != 0) {
    text += reply;
    datagrams++;
  }
  EXPECT_EQ(reply, "%end 400\n");
  EXPECT_GT(datagrams, 2);
  EXPECT_EQ(text, format_values(expect));

  // The command reads the same listing, as text and as JSON.
  setenv("TAV_SIM_ROOT", root_.path().c_str(), 1);
  Outcome r = run({bin("syscfg"), "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, format_values(expect));
  Outcome j = run({bin("syscfg"), "list", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out.compare(0, 2, "{\""), 0);
  // Key 399 has the value 399 * 7 = 2793 followed by 399 % 30 = 9 letters.
  EXPECT_NE(j.out.find("\"S399_OL\": \"2793 vvvvvvvvv\""), std::string::npos);
}

TEST_F(Syscfgd, ValuesPersistAndDefaultsOnlyFillGaps) {
  {
    // The inner scope ends the first server before another is started on the same root, socket and
    // store.
    TestSyscfgd store(root_.path(), {{"TAV_MODE", "svr"}, {"URL", "a=b c"}});
    ASSERT_TRUE(store.running()) << store.log();
    EXPECT_EQ(store.stop(), 0);  // exit status 0 on SIGTERM
    struct stat st;
    EXPECT_NE(stat(store.socket_path().c_str(), &st), 0) << "socket removed on stop";
    EXPECT_EQ(read_file(store.store_path()), "TAV_MODE=svr\nURL=a=b c\n");
  }
  // TAV_MODE clashes with the stored svr and must lose; TAV_KEY is missing from the store and must
  // be filled in.
  root_.write_file("defaults", "# board defaults\nTAV_MODE=cli\nTAV_KEY=456\n");
  // Started by hand to pass --defaults.
  tavtest::ChildProcess store;
  ASSERT_TRUE(store.start({bin("syscfgd"), "--defaults", root_.at("defaults")},
                          tavtest::environment_with({}), -1, -1));
  RawClient c(root_.at("tmp/.syscfg-server"));
  std::string reply;
  // Waits for the server to come up, for about ten seconds at most. The 20 ms timeout of each ask
  // is the pause between tries, also when there is no socket to send to yet.
  for (int i = 0; i < 500 && (reply = c.ask("?TAV_MODE", 20)) == "(no reply)"; i++) {
  }
  EXPECT_EQ(reply, ">svr");
  EXPECT_EQ(c.ask("?TAV_KEY"), ">456");
  EXPECT_EQ(c.ask("?URL"), ">a=b c");
  store.signal(SIGTERM);
  int st = store.wait_exit(10000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The value filled in from the defaults has become part of the store file, beside the two kept
  // from the first run.
  EXPECT_EQ(read_file(root_.at("var/lib/syscfg/store")), "TAV_KEY=456\nTAV_MODE=svr\nURL=a=b c\n");
}

// Each acknowledged set is in the file at once; a moment after the burst the
// file is one line per key again.
TEST_F(Syscfgd, FileHoldsEverySetAtOnceAndOneLinePerKeyAfterTheBurst) {
  TestSyscfgd store(root_.path());
  ASSERT_TRUE(store.running()) << store.log();
  RawClient c(store.socket_path());
  Values expect;
  // 300 sets over 40 keys write each key seven or eight times, so an appended file collects
  // outdated lines that a rewrite must drop.
  for (int i = 0; i < 300; i++) {
    std::string key = "S" + std::to_string(i % 40) + "_P";
    std::string value = std::to_string(i) + std::string(i % 200, 'x');
    ASSERT_EQ(c.ask(key + "=" + value), "!OK");
    expect[key] = value;
    Values now;
    // Reads the file while the server runs. A later line wins in parse_values, so this finds the
    // newest value whether the file was appended to or rewritten.
    parse_values(read_file(store.store_path()), &now, false, nullptr);
    ASSERT_EQ(now[key], value) << i;
  }
  std::string file;
  // Polls for up to two seconds, because the rewrite comes some time after the last
  // acknowledgement. While outdated lines remain the file cannot equal the formatted map.
  for (int wait = 0; wait < 100 && (file = read_file(store.store_path())) != format_values(expect);
       wait++)
    usleep(20000);
  EXPECT_EQ(file, format_values(expect));
}

// Killed at random points of a burst of writes: every acknowledged value is
// in the file after the restart, and the file is whole.
TEST_F(Syscfgd, SigkillNeverLosesAnAcknowledgedWriteNorTearsTheFile) {
  TestSyscfgd store(root_.path());
  ASSERT_TRUE(store.running()) << store.log();
  // The fixed seed repeats the same delays on each run, though where a kill lands in the burst
  // still depends on scheduling.
  std::mt19937 rng(7);
  Values acked;
  for (int round = 0; round < 5; round++) {
    // A new client each round, so that a late reply from the killed server cannot be taken for an
    // answer of the next one.
    RawClient c(store.socket_path());
    std::atomic<bool> killed{false};
    pid_t pid = store.pid();
    std::thread killer([&] {
      // Between 2 and just under 22 ms, to land inside the burst.
      usleep(2000 + rng() % 20000);
      kill(pid, SIGKILL);
      // Set only after the signal is sent, so a loop that sees it knows no further answer is worth
      // waiting for.
      killed = true;
    });
    for (int i = 0; i < 5000; i++) {
      std::string key = "K" + std::to_string(i % 97);
      std::string value =
          std::to_string(round) + ":" + std::to_string(i) + std::string(i % 50, 'p');
      c.send(key + "=" + value);
      std::string reply;
      bool answered = false;
      // Waits in 50 ms steps so that a kill is noticed soon. A reply that arrived in the same step
      // still counts as acknowledged, since answered is looked at after the break.
      for (int wait = 0; !answered && wait < 100; wait++) {
        answered = c.receive(&reply, 50);
        if (killed) break;
      }
      if (!answered) break;
      ASSERT_EQ(reply, "!OK");
      acked[key] = value;
    }
    // The thread uses rng and killed by reference, so it must end before the round does.
    killer.join();
    store.kill();  // reaps it
    ASSERT_TRUE(store.start()) << store.log();
    std::string file = read_file(store.store_path());
    Values loaded;
    int skipped = 0;
    parse_values(file, &loaded, false, &skipped);
    EXPECT_EQ(skipped, 0);
    EXPECT_TRUE(file.empty() || file.back() == '\n');
    // The request in flight when the kill came may or may not have landed.
    for (const auto &[k, v] : acked) {
      // Asks the restarted server, so this covers what it loaded as well as what the file holds.
      auto got = store.get(k);
      ASSERT_TRUE(got.has_value()) << k;
      if (*got != v) {
        // A value other than the acknowledged one must at least be what the file says. Assigning
        // to a key already in the map adds no element, so the loop over acked stays valid.
        ASSERT_EQ(loaded[k], *got);
        acked[k] = *got;  // only the one unacknowledged write may differ
      }
    }
    size_t differing = 0;
    // Tests count first, so that acked[k] does not insert a key that was never acknowledged. The
    // client waits for each answer before the next set, so at most one write was in flight and at
    // most one key can be new.
    for (const auto &[k, v] : loaded) differing += acked.count(k) == 0 || acked[k] != v;
    EXPECT_LE(differing, 1u);
    // The next round starts from what is really stored, including an unacknowledged write that
    // landed.
    acked = loaded;
  }
  EXPECT_GT(acked.size(), 0u);
}

TEST_F(Syscfgd, StaleSocketReplacedLiveStoreRefused) {
  TestSyscfgd store(root_.path(), {{"A", "1"}});
  ASSERT_TRUE(store.running()) << store.log();
  store.kill();  // leaves a stale socket file
  struct stat st;
  // Makes sure the socket file really was left behind; otherwise the start below would prove
  // nothing about replacing it.
  ASSERT_EQ(stat(store.socket_path().c_str(), &st), 0);
  ASSERT_TRUE(store.start()) << store.log();
  EXPECT_EQ(store.get("A"), "1");

  // A second server for the same root refuses to start, and the first one
  // keeps serving.
  setenv("TAV_SIM_ROOT", root_.path().c_str(), 1);
  Outcome second = run({bin("syscfgd")});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another syscfgd"), std::string::npos) << second.err;
  EXPECT_EQ(store.get("A"), "1");
  // Also when only the socket is shared.
  Outcome third = run({bin("syscfgd"), "--store", root_.at("other/store")});
  EXPECT_EQ(third.status, 1) << third.err;
  EXPECT_EQ(store.get("A"), "1");
  // Frees the socket path, so that the plain file written next is the only obstacle for the fourth
  // start.
  store.stop();

  // A file that is not a socket is never removed.
  root_.write_file("tmp/.syscfg-server", "not a socket");
  Outcome fourth = run({bin("syscfgd")});
  EXPECT_EQ(fourth.status, 1);
  EXPECT_EQ(read_file(root_.at("tmp/.syscfg-server")), "not a socket");
}

// Keys are only ever text in the one file: nothing else appears under the
// root, whatever the key looks like.
TEST_F(Syscfgd, KeysNeverBecomePaths) {
  TestSyscfgd store(root_.path());
  ASSERT_TRUE(store.running()) << store.log();
  // Keys with slashes and dots would leave the store directory if used as paths, and store.tmp
  // looks like a neighbour of the store file.
  for (const char *key : {"../../escape", "/etc/passwd", "a/b", "..", "store.tmp"}) {
    EXPECT_TRUE(store.set(key, "x")) << key;
    EXPECT_EQ(store.get(key), "x");
  }
  store.stop();
  // %P prints paths relative to the root and -mindepth 1 leaves out the root itself, so the
  // expected list does not depend on the temporary directory's name. find gives no fixed order,
  // hence the sort.
  Outcome find = run({"/usr/bin/find", root_.path(), "-mindepth", "1", "-printf", "%P\n"});
  std::vector<std::string> files;
  std::istringstream lines(find.out);
  for (std::string l; std::getline(lines, l);) files.push_back(l);
  std::sort(files.begin(), files.end());
  // The lock files went with the clean stop.
  EXPECT_EQ(files, (std::vector<std::string>{"syscfgd.log", "tmp", "var", "var/lib",
                                             "var/lib/syscfg", "var/lib/syscfg/store"}));
}

TEST_F(Syscfgd, UsageErrors) {
  // Status 2 is a command line that cannot be read; 1 is a readable one the server cannot start
  // with. The 200-byte socket path is such a case: it does not fit in sun_path, which has 108
  // bytes on Linux.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"--bogus"}, 2},
      {{"--socket"}, 2},
      {{"--store="}, 2},
      {{"--socket", std::string(200, 's')}, 1},
      {{"--defaults", "/nonexistent/defaults"}, 1},
  };
  setenv("TAV_SIM_ROOT", root_.path().c_str(), 1);
  for (const Case &c : cases) {
    std::vector<std::string> args = {bin("syscfgd")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
  }
  EXPECT_NE(run({bin("syscfgd"), "--help"}).out.find(root_.at("tmp/.syscfg-server")),
            std::string::npos);
}

// ---- syscfg as a process ----------------------------------------------------

TEST_F(Syscfgd, CommandExitStatuses) {
  // Set before the first run, which takes place with no server yet: an unreachable store is status
  // 2, kept apart from the 1 for a key that is not held.
  setenv("TAV_SIM_ROOT", root_.path().c_str(), 1);
  Outcome down = run({bin("syscfg"), "get", "A"});
  EXPECT_EQ(down.status, 2);
  EXPECT_NE(down.err.find("store unreachable"), std::string::npos) << down.err;

  TestSyscfgd store(root_.path(), {{"A", "1"}});
  ASSERT_TRUE(store.running()) << store.log();
  // The rows share one store and depend on their order: B is missing until the third row sets it,
  // and the second unset of C fails because the first removed it. A null out leaves the output
  // unchecked.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *out;
  } cases[] = {
      {{"get", "A"}, 0, "1\n"},
      {{"get", "B"}, 1, ""},
      {{"set", "B", "two words"}, 0, ""},
      {{"get", "B"}, 0, "two words\n"},
      {{"set", "B", ""}, 0, ""},
      {{"get", "B"}, 0, "\n"},
      {{"set", "C=x=y"}, 0, ""},  // the first '=' splits
      {{"get", "C"}, 0, "x=y\n"},
      {{"unset", "C"}, 0, ""},
      {{"get", "C"}, 1, ""},
      {{"unset", "C"}, 1, ""},
      {{"set", "C"}, 2, ""},
      {{"set", "=x"}, 2, ""},
      {{"set", "K=V", "x"}, 2, ""},
      {{"set", "K", "a\nb"}, 2, ""},
      {{"get", std::string(33, 'k')}, 2, ""},
      {{"get"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{}, 2, ""},
      {{"--help"}, 0, nullptr},
      {{"--version"}, 0, nullptr},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {bin("syscfg")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args);
    std::string what =
        c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << what;
    }
    // A failing command must say something on the error stream, whatever its status.
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty()) << what;
    }
  }
  // K appears only in sets that were refused, so it must not have reached the store.
  EXPECT_EQ(store.get("K"), std::nullopt);
  EXPECT_EQ(read_file(store.store_path()).find("C="), std::string::npos)
      << "unset key kept in the file";

  // Every command refuses a word too many the same way.
  for (const auto &args : std::vector<std::vector<std::string>>{{"get", "A", "extra"},
                                                                {"set", "A", "1", "extra"},
                                                                {"unset", "A", "extra"},
                                                                {"list", "extra"}}) {
    std::vector<std::string> argv = {bin("syscfg")};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 2) << args[0];
    // For get the whole message reads: syscfg: get: unexpected word 'extra' (usage: syscfg get
    // KEY).
    EXPECT_EQ(r.err, "syscfg: " + args[0] + ": unexpected word 'extra' (usage: syscfg " +
                         (args[0] == "set"    ? "set KEY VALUE, or set KEY=VALUE"
                          : args[0] == "list" ? "list [--json]"
                                              : args[0] + " KEY") +
                         ")\n");
  }
  // The refused set and unset named A too, so its old value shows that neither was carried out.
  EXPECT_EQ(store.get("A"), "1");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(run({bin("syscfg"), "--version"}).out.rfind("syscfg ", 0), 0u);

  // The help names the board's path and the root rule, each once.
  std::string help = run({bin("syscfg"), "--help"}).out;
  EXPECT_NE(help.find("socket is /tmp/.syscfg-server, taken under $TAV_SIM_ROOT"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("(now " + root_.path() + ": " + root_.at("tmp/.syscfg-server") + ")"),
            std::string::npos)
      << help;
}

}  // namespace

namespace {

// Under any umask the socket is its user's and group's alone, and the store
// file keeps the mode it was given when it is written anew.
TEST_F(Syscfgd, SocketModeIsItsOwnAndTheFileKeepsItsMode) {
  // The server inherits the open umask, so a socket mode left to the umask would come out wider
  // than 0660. The old mask is put back before the first assertion can leave the test.
  mode_t was = umask(0);
  TestSyscfgd store(root_.path(), {{"A", "1"}});
  umask(was);
  ASSERT_TRUE(store.running()) << store.log();
  struct stat st;
  ASSERT_EQ(stat(store.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // Changed while the server runs, so the rewrite on unset has to carry over the mode now on the
  // file, not one remembered from the start.
  ASSERT_EQ(chmod(store.store_path().c_str(), 0600), 0);
  RawClient c(store.socket_path());
  EXPECT_EQ(c.ask("B=2"), "!OK");
  EXPECT_EQ(c.ask("%unset A"), "!OK");  // written anew at once
  store.stop();                         // and synced at the end
  ASSERT_EQ(stat(store.store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(store.store_path()), "B=2\n");
}

TEST_F(Syscfgd, KeysAndBytesAreBoundedAndRefusedNamingTheLimit) {
  TestSyscfgd store(root_.path());
  ASSERT_TRUE(store.running()) << store.log();
  RawClient c(store.socket_path());
  const std::string value(400, 'v');
  // Bytes first: 400-byte values reach 1 MiB after about 2,600 keys.
  std::string reply;
  size_t keys = 0;
  // Bounded by the key limit, so the byte limit must stop it earlier: at roughly 405 bytes an
  // entry, 1048576 bytes are used up well before 4096 keys.
  for (; keys < syscfg::MAX_KEYS; ++keys) {
    reply = c.ask("K" + std::to_string(keys) + "=" + value);
    if (reply != "!OK") break;
  }
  EXPECT_EQ(reply, "!ERR store full: 1048576 bytes of keys and values at most");
  EXPECT_GT(keys, 2500u);
  // A value no longer than the one it replaces still goes in.
  EXPECT_EQ(c.ask("K1=short"), "!OK");
  EXPECT_EQ(c.ask("?K1"), ">short");

  // Then the count of keys, with small ones, on a store of its own.
  tavtest::TempRoot other;
  // A separate root gives the second server its own socket and store while the first is still
  // running.
  TestSyscfgd small(other.path());
  ASSERT_TRUE(small.running()) << small.log();
  RawClient d(small.socket_path());
  // The <= allows one try past the limit: S0 to S4095 go in, S4096 is refused, and keys is left at
  // 4096. These small entries stay far below the byte limit.
  for (keys = 0; keys <= syscfg::MAX_KEYS; ++keys) {
    reply = d.ask("S" + std::to_string(keys) + "=1");
    if (reply != "!OK") break;
  }
  EXPECT_EQ(reply, "!ERR store full: 4096 keys at most");
  EXPECT_EQ(keys, syscfg::MAX_KEYS);
  EXPECT_EQ(d.ask("S1=2"), "!OK");  // a key it holds may still change
}

// A lock of another user's is refused naming the process and its user.
TEST_F(Syscfgd, LockHeldByAnotherUserIsReportedNamingIt) {
  if (geteuid() != 0) TAV_SKIP("needs root to hold the lock as another user");
  // No server has run on this root yet, so the directory for the lock file has to be made here.
  root_.mkdirs("var/lib/syscfg");
  std::string lock = root_.at("var/lib/syscfg/store.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  // The child makes only system calls and leaves through _exit, so it never runs the test
  // program's exit handlers or flushes its copied buffers.
  if (holder == 0) {
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    // The lock is taken as root and stays with the open descriptor after the change of user. The
    // group must change first, since after setuid the process may no longer do so.
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that fails early makes the read below return 0 at
  // once instead of blocking forever.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  setenv("TAV_SIM_ROOT", root_.path().c_str(), 1);
  Outcome second = run({bin("syscfgd")});
  // Ends and reaps the holder before the checks, so that a failed one leaves no process behind.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("holds " + lock + ": process " + std::to_string(holder) +
                            " of user nobody (uid 65534)"),
            std::string::npos)
      << second.err;
}

}  // namespace
