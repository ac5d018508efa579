// The registry as `tav_server serve` keeps it, over real processes: boards
// with their daemons (each pair in a network namespace of its own, linked
// to the test's by a veth pair), servers stopped and killed and started
// again, a PostgreSQL the test starts, stops and starts again, and two
// servers on one PostgreSQL.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/proc_util.h"
#include "tools/server/client.h"
#include "tools/server/registry_testutil.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;

// The link's text identifies the namespace, as in "net:[4026531992]", so two processes share one
// when their strings are equal. The result is empty when the process is gone or its link cannot be
// read.
std::string net_ns(pid_t pid) {
  char buf[64] = "";
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }

// A board of its own id with its daemon in a network namespace of their
// own: the daemon reaches the servers at 10.14.ID.1.
struct Board {
  int id = 0;
  std::string root, cards;
  Proc holder, board, daemon;

  // The processes inside the namespace end first and the one that holds it last.
  ~Board() {
    daemon.stop();
    board.stop();
    holder.stop();
  }
  // The target for nsenter -t, good only while the holder runs.
  std::string in_ns() const { return std::to_string(holder.pid()); }
};

// A test starts a server with start_serve, gives its port to start_board and waits in all_placed
// until the registry shows the cards. serves_ keeps each server started, so serves_.back() is the
// latest one, also after a restart. Ports stay the same over a restart, which lets a running board
// find the new server without being touched.
class RegistryProc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.make("tav_registry"));
    dir_ = tmp_.dir();
  }
  // Boards go before the servers they talk to, and servers before their database. The folder comes
  // last because the processes keep their roots, logs and data in it.
  void TearDown() override {
    boards_.clear();
    for (auto &s : serves_) s->stop();
    pg_.stop();
    EXPECT_TRUE(tmp_.finish(HasFailure()));
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // A card file of slots cards, ICCIDs from the board's defaults with the
  // given ones in place of the first.
  std::string card_file(const std::string &name, int slots, std::vector<std::string> iccids = {}) {
    std::string file = path(name);
    EXPECT_TRUE(
        sh(BIN + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + file));
    if (iccids.empty()) return file;
    std::string text = read_file(file), out;
    size_t line = 0, pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string l = text.substr(pos, end - pos);
      if (line >= 1 && line <= iccids.size()) {
        // The ICCID is the second field. What is before the first comma and from the second comma
        // on is kept: "1,OLD,rest" becomes "1,NEW,rest".
        size_t a = l.find(','), b = l.find(',', a + 1);
        l = l.substr(0, a + 1) + iccids[line - 1] + l.substr(b);
      }
      out += l + "\n";
      pos = end + 1;
      ++line;
    }
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(file) << out;
    return file;
  }
  // ICCID of slot N in a card file.
  static std::string iccid_in(const std::string &file, int slot) {
    std::string text = read_file(file);
    size_t pos = 0;
    // Skipping slot newlines passes the header and the cards before: for slot 2 pos ends at the
    // start of the third line.
    for (int i = 0; i < slot; ++i) pos = text.find('\n', pos) + 1;
    size_t a = text.find(',', pos);
    return text.substr(a + 1, text.find(',', a + 1) - a - 1);
  }

  // Builds the namespace, then the veth pair and its addresses, then starts the board in it. The
  // id has to be unique within a test, since the interface name, subnet, root folder and channel
  // numbers derive from it. The reference returned stays good when more boards are added, because
  // boards_ holds pointers.
  Board &start_board(int id, int slots, const std::string &cards, int server_port_) {
    auto b = std::make_unique<Board>();
    b->id = id;
    b->root = path("board" + std::to_string(id));
    b->cards = cards;
    // Without --fork, unshare turns into sleep in place, so the holder's own pid is the one inside
    // the new namespace.
    b->holder.spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "100000"}, {}, "/dev/null",
                    "/dev/null");
    pid_t pid = b->holder.pid();
    const std::string self = net_ns(getpid());
    // Waits up to 2 s (200 times 10 ms) for unshare to have taken effect. Until then the pid is
    // still in the test's namespace, and the eth0 end made below would land there.
    for (int i = 0; i < 200 && (net_ns(pid).empty() || net_ns(pid) == self); ++i) usleep(10000);
    const std::string B = std::to_string(id), P = std::to_string(pid), veth = "trg" + B;
    EXPECT_TRUE(sh("ip link add " + veth + " type veth peer name eth0 netns " + P));
    EXPECT_TRUE(
        sh("ip addr add 10.14." + B + ".1/24 dev " + veth + " && ip link set " + veth + " up"));
    EXPECT_TRUE(sh("nsenter -t " + P + " -n -- sh -c 'ip link set lo up && ip addr add 10.14." + B +
                   ".2/24 dev eth0 && ip link set eth0 up'"));
    // Handed to boards_ before anything runs in the namespace, so TearDown stops it even when
    // run_board gives up early.
    boards_.push_back(std::move(b));
    Board &bd = *boards_.back();
    run_board(bd, slots, server_port_);
    return bd;
  }
  // Works for a first start and for a restart after stop_board, which leaves the namespace in
  // place. Slots, cards and port may differ from the time before.
  void run_board(Board &b, int slots, int port) {
    const std::string B = std::to_string(b.id);
    b.board.spawn({"/usr/bin/nsenter", "-t", b.in_ns(), "-n", "--", BIN + "/tav_board", "--root",
                   b.root, "--slots", std::to_string(slots), "--cards", b.cards, "--set",
                   "TAV_SVR=10.14." + B + ".1:" + std::to_string(port), "--set", "TAV_ID=" + B,
                   "--set", "SCHE_TAV_ID=" + B},
                  {}, b.root + ".out", b.root + ".err");
    // A failed ASSERT leaves only this helper, without starting the daemon; the caller carries on
    // and fails at its next wait for cards.
    ASSERT_TRUE(b.board.wait_output("tav_board ready:", 20000)) << b.board.err();
    b.daemon.spawn({"/usr/bin/nsenter", "-t", b.in_ns(), "-n", "--", BIN + "/tav_sim"},
                   {"TAV_SIM_ROOT=" + b.root}, b.root + ".daemon.out", b.root + ".daemon.err");
  }
  // The holder keeps running, so the namespace and its addresses are there for another run_board.
  void stop_board(Board &b) {
    b.daemon.stop();
    b.board.stop();
  }

  // tav_server serve on its own ports with the registry db; its API's URL.
  std::string start_serve(const std::string &db, int port, const std::string &name = "serve") {
    auto p = std::make_unique<Proc>();
    // HTTP port 0 lets the system choose, and the choice is read back from stderr below. The board
    // port is given by the caller because boards are told it in advance.
    p->spawn({BIN + "/tav_server", "serve", "--listen", "0.0.0.0", "--http", "127.0.0.1:0",
              "--udp-port", std::to_string(port), "--tcp-port", std::to_string(port), "--db", db},
             {}, path(name + ".out"), path(name + ".err"));
    const std::string tag = "HTTP API on http://";
    if (!p->wait_output(tag, 10000, true)) {
      ADD_FAILURE() << "serve did not start: " << p->err();
      // Kept in serves_ on failure too, so that TearDown stops it.
      serves_.push_back(std::move(p));
      return "";
    }
    std::string err = p->err();
    std::string url = err.substr(err.find(tag) + tag.size() - 7);
    serves_.push_back(std::move(p));
    return url.substr(0, url.find('/', 7));
  }
  long call(const std::string &method, const std::string &url, nlohmann::json *out,
            const std::string &body = "") {
    // Returns the HTTP status, or 0 when there was no answer, in which case *out keeps what it
    // held before. A body that is not JSON gives a discarded value instead of an exception.
    long status = 0;
    std::string answer, err;
    if (!http_request(url, method, body, 30000, &status, &answer, &err)) return 0;
    *out = nlohmann::json::parse(answer, nullptr, false);
    return status;
  }
  // Waits until cond holds for what GET url answers.
  bool wait_json(const std::string &url, const std::function<bool(const nlohmann::json &)> &cond,
                 int64_t ms, nlohmann::json *last = nullptr) {
    // Polls about every 100 ms. The deadline is looked at between requests, so one slow request
    // can run past it. cond sees only answers with status 200, while last gets the latest answer
    // on failure too, for the message.
    int64_t end = tools::mono_ms() + ms;
    nlohmann::json j;
    while (tools::mono_ms() < end) {
      if (call("GET", url, &j) == 200 && cond(j)) {
        if (last) *last = j;
        return true;
      }
      usleep(100000);
    }
    if (last) *last = j;
    return false;
  }
  // Every card of the board's file in the registry at its slot.
  bool all_placed(const std::string &api, const Board &b, int slots, int64_t ms) {
    nlohmann::json last;
    bool ok = wait_json(
        api + "/api/cards",
        [&](const nlohmann::json &j) {
          // Counts the cards that sit where the file says. A channel is board * 1000 + slot, so
          // board 2 slot 3 is 2003. Cards of other boards are passed over, which lets this work on
          // a registry shared by two servers. "at" is null for a card in no slot, hence the
          // is_object() test before its channel is read.
          int found = 0;
          for (const auto &c : j["cards"])
            for (int s = 1; s <= slots; ++s)
              if (c["iccid"] == iccid_in(b.cards, s) && c["at"].is_object() &&
                  c["at"]["channel"] == b.id * 1000 + s)
                ++found;
          return found == slots;
        },
        ms, &last);
    if (!ok) ADD_FAILURE() << "cards not placed: " << last.dump();
    return ok;
  }

  TestDir tmp_;
  std::string dir_;
  TestPostgres pg_;
  std::vector<std::unique_ptr<Board>> boards_;
  std::vector<std::unique_ptr<Proc>> serves_;
};

TEST_F(RegistryProc, ADatabaseServeCannotUseEndsItWithStatus2NamingIt) {
  const std::string notdb = path("notes.txt");
  std::ofstream(notdb) << std::string(4096, 'x');
  struct Case {
    // A host that is a path names the folder of PostgreSQL's socket; nothing listens in this one,
    // so the connection fails at once.
    std::string db, says;
  } cases[] = {
      {notdb, "not a database"},
      {"postgresql:///postgres?host=" + path("nobody") + "&user=postgres", "cannot connect"},
  };
  for (const Case &c : cases) {
    tavtest::RunResult r = tavtest::run_to_end({BIN + "/tav_server", "serve", "--no-http",
                                                "--udp-port", "0", "--tcp-port", "0", "--db", c.db},
                                               tavtest::environment_with({}), 20000);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << c.db << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.db.substr(0, 20)), std::string::npos) << r.err;
  }
  // The refused file has to keep its content.
  EXPECT_EQ(read_file(notdb), std::string(4096, 'x'));
}

TEST_F(RegistryProc, CardsAreKnownByIccidAtOnceAfterAStopOrAKill) {
  // One port for all three servers of this test: the board is started once and finds each
  // successor there.
  const int SLOTS = 4, PORT = server_port(false);
  const std::string db = path("registry.db");
  std::string api = start_serve(db, PORT, "serve1");
  ASSERT_FALSE(api.empty());
  Board &b = start_board(1, SLOTS, card_file("cards.csv", SLOTS), PORT);
  ASSERT_TRUE(all_placed(api, b, SLOTS, 60000));
  // Slot 2 of board 1, which is channel 1002 in the checks that follow.
  const std::string iccid = iccid_in(b.cards, 2);
  nlohmann::json j;
  ASSERT_EQ(call("GET", api + "/api/slots/1002", &j), 200);
  EXPECT_EQ(j["iccid"], iccid) << j.dump();
  EXPECT_EQ(j["imsi"], "001010000000002") << j.dump();
  // The card by its ICCID, as by its slot.
  ASSERT_EQ(call("POST", api + "/api/cards/" + iccid + "/apdu", &j, R"({"apdu":"A0A40000023F00"})"),
            200)
      << j.dump();
  // 9F is the GSM status for a successful command with response data waiting; the second byte is
  // its length, so only the first is compared.
  EXPECT_EQ(j["sw"].get<std::string>().substr(0, 2), "9F");
  // The PC/SC bridge finds the card's slot by its ICCID too.
  {
    Proc pcsc;
    pcsc.spawn({BIN + "/tav_pcsc", "--server", api, "--iccid", iccid_in(b.cards, 3), "--vpcd",
                "127.0.0.1:1"},
               {}, path("pcsc.out"), path("pcsc.err"));
    EXPECT_TRUE(pcsc.wait_output("is in board 1 slot 3", 10000, true)) << pcsc.err();
  }

  // Stopped, then killed in the middle of a burst of writes: what the
  // registry acknowledged is there, and the cards by ICCID at once; the
  // server one thread, its writer gone with it.
  for (int round = 0; round < 2; ++round) {
    // Round 0 stops serve1 in an orderly way and goes on with serve2; round 1 kills serve2 and
    // leaves through the break with serve3 running. What follows the if is therefore run in round
    // 0 only.
    ASSERT_EQ(call("GET", api + "/api/stats", &j), 200);
    // Asked for while the server is up, since nobody can be asked once it is gone.
    const pid_t writer = j["registry"]["writer_pid"].get<pid_t>();
    ASSERT_GT(writer, 0) << j.dump();
    EXPECT_EQ(threads_of(serves_.back()->pid()), 1u);
    if (round == 0) {
      serves_.back()->stop();
      EXPECT_TRUE(tavtest::eventually([&] { return !alive(writer); }, 15000));
    } else {
      // The burst needs a thread of its own, as each call waits for its answer. It writes to its
      // own r, not to the j of the test, and its calls return 0 once the server is dead, so it
      // ends.
      std::thread burst([&] {
        nlohmann::json r;
        for (int i = 0; i < 3; ++i)
          call("POST", api + "/api/inventory", &r, R"({"reset_first":true})");
      });
      usleep(1500000);
      nlohmann::json acked;
      // What the API shows just before the kill is the least that has to survive. Writes after
      // this moment may have been committed as well, so the checks use GE and not EQ.
      ASSERT_EQ(call("GET", api + "/api/cards/" + iccid, &acked), 200);
      kill(serves_.back()->pid(), SIGKILL);
      // Joined before api gets its new value, because the thread reads api by reference.
      burst.join();
      serves_.back()->stop();
      EXPECT_TRUE(tavtest::eventually([&] { return !alive(writer); }, 15000));
      api = start_serve(db, PORT, "serve3");
      ASSERT_EQ(call("GET", api + "/api/cards/" + iccid, &j), 200) << j.dump();
      EXPECT_GE(j["results"].size(), acked["results"].size()) << j.dump();
      EXPECT_GE(j["history"].size(), acked["history"].size()) << j.dump();
      break;
    }
    api = start_serve(db, PORT, "serve2");
    ASSERT_EQ(call("GET", api + "/api/cards/" + iccid, &j), 200) << j.dump();
    EXPECT_EQ(j["at"]["channel"], 1002) << j.dump();
    // Finding the card where it was adds no event: the single entry is from its first sighting.
    ASSERT_EQ(j["history"].size(), 1u) << j.dump();
    // Addressable before any inventory: the slot answers for it.
    ASSERT_TRUE(wait_json(
        api + "/api/slots/1002", [](const auto &s) { return s.contains("id"); }, 40000));
    ASSERT_EQ(call("POST", api + "/api/cards/" + iccid + "/reset", &j), 200) << j.dump();
  }
  // The board has reported its cards to serve3 by now, and the history still has its one entry.
  ASSERT_TRUE(all_placed(api, b, SLOTS, 60000));
  ASSERT_EQ(call("GET", api + "/api/cards/" + iccid, &j), 200);
  EXPECT_EQ(j["history"].size(), 1u) << j.dump();
}

TEST_F(RegistryProc, PostgresGoneWhileServingTheServerRelaysAndCatchesUp) {
  std::string why;
  ASSERT_TRUE(pg_.start(path("pg"), &why)) << why;
  const int SLOTS = 4, PORT = server_port(false);
  std::string api = start_serve(pg_.url(), PORT);
  ASSERT_FALSE(api.empty());
  Board &b = start_board(1, SLOTS, card_file("cards.csv", SLOTS), PORT);
  ASSERT_TRUE(all_placed(api, b, SLOTS, 60000));
  // Only the database stops; its folder stays, and resume() below brings it back with its data.
  pg_.stop();
  // Still relaying: an inventory of every card, its results queued.
  nlohmann::json j;
  ASSERT_EQ(call("POST", api + "/api/inventory", &j, "{}"), 200) << j.dump();
  EXPECT_EQ(j["channels"].size(), static_cast<size_t>(SLOTS));
  for (const auto &c : j["channels"]) EXPECT_EQ(c["ok"], true) << c.dump();
  // Both conditions are needed: a backlog alone may be a write on its way, while writable turning
  // false shows that the failure was noticed.
  ASSERT_TRUE(wait_json(
      api + "/api/stats",
      [](const auto &s) { return s["registry"]["backlog"] > 0 && !s["registry"]["writable"]; },
      20000, &j))
      << j.dump();
  // The list is read from the database, so it fails with 503 although relaying to the cards goes
  // on.
  EXPECT_EQ(call("GET", api + "/api/cards", &j), 503) << j.dump();
  ASSERT_TRUE(pg_.resume(&why)) << why;
  ASSERT_TRUE(wait_json(
      api + "/api/stats",
      [](const auto &s) { return s["registry"]["backlog"] == 0 && s["registry"]["writable"]; },
      30000, &j))
      << j.dump();
  ASSERT_EQ(call("GET", api + "/api/cards/" + iccid_in(b.cards, 1), &j), 200);
  // Exactly one: the result queued during the outage went in, and no retry added it a second time.
  ASSERT_EQ(j["results"].size(), 1u) << j.dump();
  EXPECT_EQ(j["results"][0]["job"], "inventory");
  // Said once, not with every write.
  std::string err = serves_.back()->err();
  size_t first = err.find("registry: cannot write");
  ASSERT_NE(first, std::string::npos) << err;
  // The second search starts one past the first match, so it finds only a repeated message.
  EXPECT_EQ(err.find("registry: cannot write", first + 1), std::string::npos) << err;
}

TEST_F(RegistryProc, TwoServersOnOnePostgresFindEachOthersCardsAndShareOneHistory) {
  std::string why;
  ASSERT_TRUE(pg_.start(path("pg"), &why)) << why;
  // The + 1 keeps the two ports apart should server_port() give the same number twice.
  const int SLOTS = 4, PORT_A = server_port(false), PORT_B = server_port(false) + 1;
  std::string a = start_serve(pg_.url(), PORT_A, "serve_a");
  std::string b = start_serve(pg_.url(), PORT_B, "serve_b");
  ASSERT_FALSE(a.empty() || b.empty());
  const std::string cards_a = card_file("a.csv", SLOTS);
  // Both files start from the same default cards. The registry knows a card by its ICCID, so
  // without numbers of their own B's cards would appear as A's cards moved.
  const std::string cards_b = card_file(
      "b.csv", SLOTS,
      {"8988002020000000011", "8988002020000000029", "8988002020000000037", "8988002020000000045"});
  Board &one = start_board(1, SLOTS, cards_a, PORT_A);
  Board &two = start_board(2, SLOTS, cards_b, PORT_B);
  ASSERT_TRUE(all_placed(a, one, SLOTS, 60000));
  ASSERT_TRUE(all_placed(b, two, SLOTS, 60000));
  // Either finds the other's card, with the API of the server that has it.
  nlohmann::json j;
  ASSERT_EQ(call("GET", a + "/api/cards/" + iccid_in(cards_b, 3), &j), 200);
  EXPECT_EQ(j["server_api"], b) << j.dump();
  EXPECT_EQ(j["at"]["channel"], 2003);
  // A can tell where the card is but does not act on a card that B has: it answers 409 and names
  // B's API.
  ASSERT_EQ(call("POST", a + "/api/cards/" + iccid_in(cards_b, 3) + "/reset", &j), 409);
  EXPECT_EQ(j["server"], b) << j.dump();
  // A's card 1 is taken out of board 1 and put into board 3, B's.
  const std::string moved = iccid_in(cards_a, 1);
  // Board 1 has to be off first, as it would otherwise still report the card that is about to
  // appear in board 3.
  stop_board(one);
  Board &three = start_board(3, 1, card_file("c.csv", 1, {moved}), PORT_B);
  ASSERT_TRUE(all_placed(b, three, 1, 60000));
  ASSERT_EQ(call("GET", a + "/api/cards/" + moved, &j), 200);
  EXPECT_EQ(j["at"]["channel"], 3001) << j.dump();
  EXPECT_EQ(j["server_api"], b);
  // The first sighting on A and the move seen by B form one history, although two servers wrote
  // it.
  ASSERT_EQ(j["history"].size(), 2u) << j.dump();
  EXPECT_EQ(j["history"][1]["event"], "moved");
  EXPECT_EQ(j["history"][1]["from"]["channel"], 1001);
  EXPECT_EQ(j["history"][1]["from_server"], a);
  ASSERT_EQ(call("GET", b + "/api/cards", &j), 200);
  // Still 8 cards, 4 from each file: the moved one was not added anew.
  EXPECT_EQ(j["cards"].size(), 2u * SLOTS);
}

TEST_F(RegistryProc, AWriterThatDiesIsReplacedAndGetsWhatItHadNotCommitted) {
  const int SLOTS = 2, PORT = server_port(false);
  std::string api = start_serve(path("registry.db"), PORT);
  ASSERT_FALSE(api.empty());
  Board &b = start_board(1, SLOTS, card_file("cards.csv", SLOTS), PORT);
  ASSERT_TRUE(all_placed(api, b, SLOTS, 60000));
  nlohmann::json j;
  ASSERT_EQ(call("GET", api + "/api/stats", &j), 200);
  const pid_t writer = j["registry"]["writer_pid"].get<pid_t>();
  ASSERT_GT(writer, 0) << j.dump();
  // Stopped, its writes wait; killed, another takes them.
  ASSERT_EQ(kill(writer, SIGSTOP), 0);
  // The server answers while its writer is stopped, because the results are only queued.
  ASSERT_EQ(call("POST", api + "/api/inventory", &j, "{}"), 200) << j.dump();
  ASSERT_EQ(call("GET", api + "/api/stats", &j), 200);
  EXPECT_GT(j["registry"]["backlog"], 0) << j.dump();
  // SIGKILL ends a stopped process too, so the writer dies without having taken the queued
  // results.
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  ASSERT_TRUE(wait_json(
      api + "/api/stats",
      [](const auto &s) {
        // An empty backlog alone would not show who emptied it; the restart count of 1 and a live
        // pid tie it to the replacement.
        return s["registry"]["writer_restarts"] == 1 && s["registry"]["backlog"] == 0 &&
               s["registry"]["writer_pid"] > 0;
      },
      20000, &j))
      << j.dump();
  EXPECT_NE(j["registry"]["writer_pid"], writer);
  EXPECT_FALSE(alive(writer));
  ASSERT_EQ(call("GET", api + "/api/cards/" + iccid_in(b.cards, 1), &j), 200);
  // One result and not two: handing the unacknowledged writes to the new writer did not double
  // them.
  ASSERT_EQ(j["results"].size(), 1u) << j.dump();
  EXPECT_EQ(j["results"][0]["job"], "inventory");
  std::string err = serves_.back()->err();
  EXPECT_NE(err.find("registry: the writer (pid " + std::to_string(writer) + ") was killed"),
            std::string::npos)
      << err;
}

TEST_F(RegistryProc, AnotherCardUnderASlotIsASwap) {
  const int SLOTS = 2, PORT = server_port(false);
  std::string api = start_serve(path("registry.db"), PORT);
  Board &b = start_board(1, SLOTS, card_file("cards.csv", SLOTS), PORT);
  ASSERT_TRUE(all_placed(api, b, SLOTS, 60000));
  const std::string before = iccid_in(b.cards, 1);
  stop_board(b);
  // Only slot 1 gets another ICCID; slot 2 keeps its card. b.cards has to change before
  // all_placed, which reads the expected cards from it.
  b.cards = card_file("swapped.csv", SLOTS, {"8988003030000000019"});
  run_board(b, SLOTS, PORT);
  ASSERT_TRUE(all_placed(api, b, SLOTS, 90000));
  nlohmann::json j;
  ASSERT_EQ(call("GET", api + "/api/cards/" + before, &j), 200);
  // The card taken out stays in the registry, without a place and with "removed" as its latest
  // event.
  EXPECT_TRUE(j["at"].is_null()) << j.dump();
  EXPECT_EQ(j["history"].back()["event"], "removed") << j.dump();
  EXPECT_NE(serves_.back()->err().find("card_swapped"), std::string::npos) << serves_.back()->err();
}

}  // namespace
}  // namespace tav
