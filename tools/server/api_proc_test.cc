// `tav_server serve` as a process against hostile clients, in the test's own
// network namespace: fields of the wrong type, bodies that are not JSON,
// connections that send half a header, requests abandoned by the thousand,
// a descriptor limit reached on the wire port, and strangers on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/proc_util.h"
#include "tools/server/client.h"
#include "tools/server/wire.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;
constexpr uint16_t HTTP_PORT = 19997;
constexpr uint16_t WIRE_PORT = 19011;
const std::string URL = "http://127.0.0.1:" + std::to_string(HTTP_PORT);

// A socket from the address (127.0.0.x), connected to the port.
tools::Fd connect_from(const char *from, uint16_t port, int type = SOCK_STREAM) {
  tools::Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return tools::Fd();
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return tools::Fd();
  return fd;
}

// One request on a connection of its own; the status, 0 for none.
long call(const std::string &method, const std::string &path, const std::string &body = "",
          std::vector<std::string> headers = {"Content-Type: application/json"},
          nlohmann::json *out = nullptr) {
  long status = 0;
  std::string answer, err;
  if (!http_request(URL + path, method, body, 5000, &status, &answer, &err, headers)) return 0;
  if (out) *out = nlohmann::json::parse(answer, nullptr, false);
  return status;
}

int open_descriptors(pid_t pid) {
  std::string out =
      tavtest::run_to_end({"/bin/ls", "/proc/" + std::to_string(pid) + "/fd"}, {}).out;
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

class ApiProc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.make("tav_api_proc"));
    // The test holds more connections than the usual 1024 descriptors.
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  void TearDown() override {
    serve_.stop();
    EXPECT_TRUE(dir_.finish(HasFailure()));
  }
  std::string path(const char *name) const { return dir_.dir() + "/" + name; }

  void start(std::vector<std::string> prefix = {}, std::vector<std::string> more = {}) {
    std::vector<std::string> args = prefix;
    const std::string port = std::to_string(WIRE_PORT);
    args.insert(args.end(),
                {BIN + "/tav_server", "serve", "--http", "127.0.0.1:" + std::to_string(HTTP_PORT),
                 "--udp-port", port, "--tcp-port", port});
    args.insert(args.end(), more.begin(), more.end());
    serve_.spawn(args, {}, path("serve.out"), path("serve.err"));
    ASSERT_TRUE(serve_.wait_output("HTTP API on", 5000, true)) << serve_.err();
  }
  bool alive() { return call("GET", "/api/stats") == 200; }

  // A daemon's channel: one keepalive with the right digest, from a UDP
  // socket of its own that stays (the server answers there).
  tools::Fd channel(uint32_t id, const std::string &key = TAV_DEFAULT_KEY) {
    tools::Fd s = connect_from("127.0.0.1", WIRE_PORT, SOCK_DGRAM);
    send_message(s.get(), id, MSG_KEEPALIVE, key);
    return s;
  }
  static void send_message(int fd, uint32_t id, uint8_t type, const std::string &key) {
    Bytes m = build_message(id, type, id, 1, nullptr, 0, key, "");
    EXPECT_EQ(send(fd, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  }
  bool has_slot(uint32_t id) { return call("GET", "/api/slots/" + std::to_string(id)) == 200; }
  // A token of the role in the test's token file: its Authorization header.
  std::string token(const std::string &name, const char *role) {
    tavtest::RunResult r = tavtest::run_to_end(
        {BIN + "/tav_server", "--tokens", path("tokens"), "token", "add", name, role}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string secret = r.out.substr(0, r.out.find_first_of(" \n"));
    return "Authorization: Bearer " + secret;
  }

  TestDir dir_;
  Proc serve_;
};

TEST_F(ApiProc, FieldsOfTheWrongTypeAreRefusedAndTheServerGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  tools::Fd d = channel(2);
  ASSERT_TRUE(tavtest::eventually([&] { return has_slot(2); })) << serve_.err();
  struct Case {
    const char *path, *body;
  } cases[] = {
      {"/api/slots/2/apdu", R"({"apdu":"A0A40000023F00","auto_get_response":1})"},
      {"/api/slots/2/apdu", R"({"apdu":"A0A40000023F00","timeout_ms":"x"})"},
      {"/api/slots/2/power", R"({"on":1})"},
      {"/api/jobs", R"({"job":"query","slots":"x"})"},
      {"/api/jobs", R"({"job":"query","count":"x"})"},
  };
  for (const Case &c : cases) {
    nlohmann::json j;
    EXPECT_EQ(call("POST", c.path, c.body, {"Content-Type: application/json"}, &j), 400) << c.body;
    EXPECT_TRUE(j.is_object() && j["error"].is_string()) << c.body;
    ASSERT_TRUE(alive()) << c.body << "\n" << serve_.err();
  }
}

TEST_F(ApiProc, APostIsJsonOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  tools::Fd d = channel(2);
  ASSERT_TRUE(tavtest::eventually([&] { return has_slot(2); }));
  const std::string apdu = R"({"apdu":"A0A40000023F00"})";
  EXPECT_EQ(call("POST", "/api/slots/2/apdu", apdu, {"Content-Type: text/plain"}), 415);
  EXPECT_EQ(
      call("POST", "/api/slots/2/reset", "", {"Content-Type: application/x-www-form-urlencoded"}),
      415);
  // The card's answer is not waited for: the slot has no card, so 409.
  EXPECT_EQ(
      call("POST", "/api/slots/2/apdu", apdu, {"Content-Type: application/json; charset=utf-8"}),
      409);
}

// 1,100 connections that each send half a header, from another address:
// the API still answers, and the server holds far fewer descriptors.
TEST_F(ApiProc, HalfHeadersByTheThousandLeaveTheApiAnswering) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<tools::Fd> held;
  for (int i = 0; i < 1100; ++i) {
    tools::Fd c = connect_from("127.0.0.2", HTTP_PORT);
    if (!c) continue;
    const char half[] = "GET /api/slots HTTP/1.1\r\nHo";
    if (send(c.get(), half, sizeof half - 1, MSG_NOSIGNAL) < 0) continue;
    held.push_back(std::move(c));
  }
  EXPECT_GT(held.size(), 1000u);
  EXPECT_TRUE(alive()) << serve_.err();
  EXPECT_LT(open_descriptors(serve_.pid()), 200);
}

// Clients that post a reset and leave at once: the slot is reset a few
// times, not once for each of them, and a slot's queue is capped with 429.
TEST_F(ApiProc, AbandonedRequestsAreCancelledAndASlotsQueueIsCapped) {
  ASSERT_NO_FATAL_FAILURE(start());
  tools::Fd d = channel(2);
  ASSERT_TRUE(tavtest::eventually([&] { return has_slot(2); }));
  const std::string post =
      "POST /api/slots/2/reset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(HTTP_PORT) +
      "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
  // Six at once on one slot: those beyond its queue are refused at once.
  std::vector<tools::Fd> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(connect_from("127.0.0.1", HTTP_PORT));
    ASSERT_EQ(send(waiting.back().get(), post.data(), post.size(), MSG_NOSIGNAL),
              ssize_t(post.size()));
  }
  int refused = 0;
  for (auto &c : waiting) {
    pollfd p{c.get(), POLLIN, 0};
    char buf[512] = "";
    if (poll(&p, 1, 1000) > 0 && recv(c.get(), buf, sizeof buf - 1, 0) > 0 &&
        std::string(buf).find(" 429 ") != std::string::npos) {
      ++refused;
      EXPECT_NE(std::string(buf).find("Retry-After: 1"), std::string::npos) << buf;
    }
  }
  EXPECT_EQ(refused, 2);
  waiting.clear();
  auto resets = [&] {
    nlohmann::json j;
    call("GET", "/api/slots/2", "", {}, &j);
    return j.is_object() ? j["counters"]["resets"].get<int>() : -1;
  };
  for (int i = 0; i < 300; ++i) {
    tools::Fd c = connect_from("127.0.0.1", HTTP_PORT);
    ASSERT_TRUE(c);
    ASSERT_EQ(send(c.get(), post.data(), post.size(), MSG_NOSIGNAL), ssize_t(post.size()));
  }
  // What reaches the slot in the next 3 s: a reset at most once more (the
  // daemon's reset window spaces them by 600 ms, so a queue of abandoned
  // requests kept going would show four or more).
  const int after_burst = resets();
  int64_t end = mono_ms() + 3000;
  while (mono_ms() < end) usleep(100000);
  EXPECT_LE(resets() - after_burst, 1) << after_burst;
  EXPECT_TRUE(alive());
}

// 300 idle connections to the wire port of a server that may open 256
// descriptors: it takes half of that, sheds the others, says so once, and
// neither spins nor stops answering its API.
TEST_F(ApiProc, OutOfDescriptorsTheWireListenerRestsInsteadOfSpinning) {
  ASSERT_NO_FATAL_FAILURE(start({"/usr/bin/prlimit", "--nofile=256:256", "--"}));
  std::vector<tools::Fd> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_from("127.0.0.1", WIRE_PORT));
  ASSERT_TRUE(tavtest::eventually([&] {
    return serve_.err().find("the most this server takes") != std::string::npos;
  })) << serve_.err();
  const long long before = cpu_ticks(serve_.pid());
  int64_t end = mono_ms() + 2000;
  while (mono_ms() < end) usleep(50000);
  const long long used = cpu_ticks(serve_.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks in 2 s";  // a spinning loop takes 2 s
  EXPECT_TRUE(alive()) << serve_.err();
  std::string err = serve_.err();
  EXPECT_EQ(err.find("tcp:"), err.rfind("tcp:")) << "said once";
  EXPECT_LT(open_descriptors(serve_.pid()), 200);
}

// A keepalive for a known channel under another key, from another port,
// and one for an unknown id: neither moves nor makes a channel; both count.
TEST_F(ApiProc, AMessageWithoutTheKeyNeitherMovesNorMakesAChannel) {
  ASSERT_NO_FATAL_FAILURE(start());
  tools::Fd d = channel(3);
  ASSERT_TRUE(tavtest::eventually([&] { return has_slot(3); }));
  nlohmann::json before;
  call("GET", "/api/slots/3", "", {}, &before);
  tools::Fd stranger = connect_from("127.0.0.1", WIRE_PORT, SOCK_DGRAM);
  send_message(stranger.get(), 3, MSG_KEEPALIVE, "999");
  send_message(stranger.get(), 4, MSG_KEEPALIVE, "999");
  nlohmann::json stats;
  ASSERT_TRUE(tavtest::eventually([&] {
    return call("GET", "/api/stats", "", {}, &stats) == 200 && stats["bad_digests"] == 2;
  })) << stats.dump();
  nlohmann::json after;
  ASSERT_EQ(call("GET", "/api/slots/3", "", {}, &after), 200);
  EXPECT_EQ(after["address"], before["address"]);
  EXPECT_EQ(after["counters"]["bad_digests"], 1);
  EXPECT_FALSE(has_slot(4));
  EXPECT_EQ(stats["channels"], 1);
}

// 5,000 ids from one stranger with the (known) key, each heard once: the
// channels not yet validated are bounded, and with 2,000 messages under
// another key they make a few lines, not thousands.
TEST_F(ApiProc, StrangersIdsAreBoundedAndTheirLinesCounted) {
  ASSERT_NO_FATAL_FAILURE(start());
  tools::Fd stranger = connect_from("127.0.0.1", WIRE_PORT, SOCK_DGRAM);
  nlohmann::json stats;
  // In batches the socket's buffer holds, each read before the next.
  auto sent = [&](int total) {
    return tavtest::eventually([&] {
      return call("GET", "/api/stats", "", {}, &stats) == 200 && stats["messages"] == total;
    });
  };
  for (uint32_t id = 500001; id <= 505000; ++id) {
    send_message(stranger.get(), id, MSG_SIM_OFF, TAV_DEFAULT_KEY);
    if (id % 250 == 0) {
      ASSERT_TRUE(sent(int(id - 500000))) << stats.dump();
    }
  }
  for (uint32_t id = 1; id <= 2000; ++id) {
    send_message(stranger.get(), id, MSG_KEEPALIVE, "999");
    if (id % 250 == 0) {
      ASSERT_TRUE(sent(5000 + int(id))) << stats.dump();
    }
  }
  EXPECT_EQ(stats["bad_digests"], 2000);
  EXPECT_LE(stats["channels"].get<int>(), 512);
  std::string err = serve_.err();
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 40) << err;
  EXPECT_TRUE(alive());
}

// Requests that wait for another's lease count against the caps as running
// ones do, go as soon as their client has gone, and hold nothing then: two
// thousand clients that ask to wait an hour and leave do not fill the park.
TEST_F(ApiProc, RequestsWaitingForALeaseAreCappedAndGoWithTheirClients) {
  const std::string alice = token("alice", "operate"), bob = token("bob", "operate");
  ASSERT_NO_FATAL_FAILURE(start({}, {"--tokens", path("tokens")}));
  const std::vector<std::string> as_alice = {"Content-Type: application/json", alice},
                                 as_bob = {"Content-Type: application/json", bob};
  tools::Fd d = channel(2);
  ASSERT_TRUE(tavtest::eventually([&] { return call("GET", "/api/slots/2", "", as_bob) == 200; }));
  ASSERT_EQ(call("POST", "/api/cards/2/lease", "{}", as_alice), 200);

  const std::string body = R"({"wait_lease_s":3600})";
  const std::string post =
      "POST /api/slots/2/query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(HTTP_PORT) + "\r\n" +
      bob + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  auto send_from = [&](const char *from) {
    tools::Fd c = connect_from(from, HTTP_PORT);
    if (c) {
      EXPECT_EQ(send(c.get(), post.data(), post.size(), MSG_NOSIGNAL), ssize_t(post.size()));
    }
    return c;
  };
  // Six at once: four wait (a slot's queue), two are refused at once.
  std::vector<tools::Fd> waiting;
  for (int i = 0; i < 6; ++i) waiting.push_back(send_from("127.0.0.1"));
  int refused = 0, answered = 0;
  for (auto &c : waiting) {
    pollfd p{c.get(), POLLIN, 0};
    char buf[512] = "";
    if (poll(&p, 1, 1000) <= 0 || recv(c.get(), buf, sizeof buf - 1, 0) <= 0) continue;
    ++answered;
    if (std::string(buf).find(" 429 ") != std::string::npos) ++refused;
    EXPECT_NE(std::string(buf).find("Retry-After: 1"), std::string::npos) << buf;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(answered, 2);
  // The four leave: the slot's queue is free again at once, so one more
  // waits its second and hears 423, not 429.
  waiting.clear();
  auto waits_its_turn = [&] {
    return call("POST", "/api/slots/2/query", R"({"wait_lease_s":1})", as_bob) == 423;
  };
  EXPECT_TRUE(tavtest::eventually(waits_its_turn, 3000, 100)) << serve_.err();

  // Two thousand that ask for an hour and leave, from many addresses.
  for (int i = 0; i < 2000; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 200);
    send_from(from.c_str());
  }
  EXPECT_TRUE(tavtest::eventually([&] { return open_descriptors(serve_.pid()) < 100; }, 10000, 100))
      << open_descriptors(serve_.pid());
  EXPECT_TRUE(tavtest::eventually(waits_its_turn, 5000, 100)) << serve_.err();

  // The new routes' fields of the wrong type: 400 in the API's words.
  struct Case {
    const char *path, *body, *says;
  } cases[] = {
      {"/api/slots/2/query", R"({"wait_lease_s":"x"})", "wait_lease_s"},
      {"/api/slots/2/reset", R"({"wait_lease_s":-1})", "wait_lease_s"},
      {"/api/cards/2/lease", R"({"seconds":"x"})", "seconds"},
      {"/api/cards/2/lease", R"({"maintenance":1})", "maintenance"},
      {"/api/cards/2/release", R"({"force":"yes"})", "force"},
  };
  for (const Case &c : cases) {
    nlohmann::json j;
    EXPECT_EQ(call("POST", c.path, c.body, as_alice, &j), 400) << c.body;
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << c.body;
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.says, 0), 0u) << j.dump();
  }
  // Leases only on what the server knows: no slot 9, no card never seen.
  EXPECT_EQ(call("POST", "/api/cards/9/lease", "{}", as_bob), 404);
  EXPECT_EQ(call("POST", "/api/cards/8949000000000000001/lease", "{}", as_bob), 404);
  nlohmann::json leases;
  EXPECT_EQ(call("GET", "/api/leases", "", as_bob, &leases), 200);
  EXPECT_EQ(leases["leases"].size(), 1u) << leases.dump();
  EXPECT_EQ(call("GET", "/api/stats", "", as_bob), 200);
}

// Over HTTPS, connections that never finish their handshake are counted by
// the per-address limit (the API answers others meanwhile) and cut by the
// connection timeout.
TEST_F(ApiProc, UnfinishedHandshakesAreLimitedAndTimedOut) {
  tavtest::RunResult made =
      tavtest::run_to_end({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("key.pem"),
                           "-out", path("cert.pem"), "-days", "2", "-subj", "/CN=tav-test",
                           "-addext", "subjectAltName=IP:127.0.0.1"},
                          {});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string reader = token("reader", "read");
  ASSERT_NO_FATAL_FAILURE(start({}, {"--tokens", path("tokens"), "--tls-cert", path("cert.pem"),
                                     "--tls-key", path("key.pem")}));
  client_auth_set({reader.substr(reader.rfind(' ') + 1), path("cert.pem")});
  auto answers = [&] {
    long status = 0;
    std::string body, err;
    const std::string url = "https://127.0.0.1:" + std::to_string(HTTP_PORT) + "/api/whoami";
    return http_request(url, "GET", "", 5000, &status, &body, &err) && status == 200;
  };
  ASSERT_TRUE(answers());
  // 80 from one address, each with the first bytes of a hello and no more.
  std::vector<tools::Fd> held;
  for (int i = 0; i < 80; ++i) {
    held.push_back(connect_from("127.0.0.3", HTTP_PORT));
    ASSERT_TRUE(held.back());
    send(held.back().get(), "\x16\x03\x01", 3, MSG_NOSIGNAL);
  }
  // Closed by the server within ms (after an alert, maybe).
  auto closed = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char b[256];
    while (poll(&p, 1, ms) > 0)
      if (recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) return true;
    return false;
  };
  int cut_at_once = 0;
  for (auto &c : held) cut_at_once += closed(c.get(), 50);
  EXPECT_GE(cut_at_once, 16);  // beyond the 64 an address may hold
  EXPECT_LE(cut_at_once, 20);
  EXPECT_TRUE(answers());
  // The others end with the connection timeout (30 s).
  const int64_t start_ms = mono_ms();
  int cut = 0;
  for (auto &c : held)
    cut += closed(c.get(), static_cast<int>(std::max<int64_t>(1, 40000 - (mono_ms() - start_ms))));
  EXPECT_EQ(cut, 80);
  EXPECT_GE(mono_ms() - start_ms, 20000);
}

}  // namespace
}  // namespace tav
