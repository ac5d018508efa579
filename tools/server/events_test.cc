// The event stream: ids, times and the backlog a reconnecting client gets
// (EventLog), and the HTTP side's bounds on readers that never read, over
// real loopback connections.
#include "tools/server/events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tools/server/http.h"

namespace tav {
namespace {

constexpr int64_t T0 = 1799000000000;  // a wall time in ms

std::vector<std::string> names(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = text.find("event: "); at != std::string::npos; at = text.find("event: ", at + 1))
    out.push_back(text.substr(at + 7, text.find('\n', at) - at - 7));
  return out;
}

TEST(EventLog, EveryEventHasItsIdAndTimeAndAReconnectGetsWhatItMissed) {
  EventLog log(T0);
  std::string first = log.add("atr", R"({"id":3})", T0 + 1234);
  const std::string id1 = std::to_string(T0 * 1000 + 1);
  EXPECT_EQ(first, "id: " + id1 + "\nevent: atr\ndata: {\"id\":3,\"time\":\"" +
                       iso_time(T0 + 1234) + "\"}\n\n");
  EXPECT_EQ(iso_time(T0 + 1234), "2027-01-03T18:13:21.234Z");
  log.add("data", "{}", T0);
  log.add("apdu", "{}", T0);
  EXPECT_EQ(log.since("", T0, 1 << 20), "");  // a first connect owes nothing
  EXPECT_EQ(names(log.since(id1, T0, 1 << 20)), (std::vector<std::string>{"data", "apdu"}));
  EXPECT_EQ(log.since(std::to_string(log.last_id()), T0, 1 << 20), "");
  // Only what fits in the bytes given; the rest is said to be missed.
  std::string cut = log.since(id1, T0, first.size());
  EXPECT_EQ(names(cut), (std::vector<std::string>{"missed", "apdu"}));
  EXPECT_NE(cut.find("\"missed\":1"), std::string::npos) << cut;
  // An id of an earlier run of the server, or garbage: all kept, behind "missed".
  for (const char *other : {"17", "x1", "99999999999999999999999"}) {
    std::string s = log.since(other, T0, 1 << 20);
    EXPECT_EQ(names(s), (std::vector<std::string>{"missed", "atr", "data", "apdu"})) << other;
    EXPECT_NE(s.find("\"missed\":null"), std::string::npos) << s;
  }
}

TEST(EventLog, TheBacklogIsBounded) {
  EventLog log(T0);
  const std::string old = std::to_string(T0 * 1000 + 1);
  for (size_t i = 0; i < EVENT_BACKLOG + 500; ++i)
    log.add("data", "{\"n\":" + std::to_string(i) + "}", T0);
  EXPECT_EQ(log.kept(), EVENT_BACKLOG);
  std::string s = log.since(old, T0, 1 << 30);
  EXPECT_NE(s.find("\"missed\":499"), std::string::npos) << s.substr(0, 200);
  EXPECT_EQ(names(s).size(), EVENT_BACKLOG + 1);
  std::string big(4000, 'x');
  for (int i = 0; i < 600; ++i) log.add("data", "{\"b\":\"" + big + "\"}", T0);
  EXPECT_LT(log.kept() * 4000, EVENT_BACKLOG_BYTES + 8000);
}

long peak_rss_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld", &kb) == 1) break;
  if (f) fclose(f);
  return kb;
}

// A stream opened on the server at port, with Last-Event-ID when last_id
// is given.
int connect_stream(uint16_t port, int rcvbuf, const std::string &last_id = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!last_id.empty()) req += "Last-Event-ID: " + last_id + "\r\n";
  req += "\r\n";
  EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  return fd;
}

// Every request opens an event stream.
void open_stream(const HttpRequest &, HttpServer::Respond respond) {
  HttpResponse r;
  r.event_stream = true;
  r.body = ": hello\n\n";
  respond(std::move(r));
}

// Reads what the stream has sent until the text appears (or 5 s pass).
std::string read_until(Loop &loop, int fd, const std::string &want) {
  std::string got;
  char buf[4096];
  int64_t end = mono_ms() + 5000;
  while (mono_ms() < end && got.find(want) == std::string::npos) {
    loop.run_once(10);
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(EventStreams, AReconnectWithLastEventIdGetsWhatItMissed) {
  Loop loop;
  HttpServer http(loop, open_stream);
  std::string err;
  ASSERT_TRUE(http.start("127.0.0.1:0", &err)) << err;
  int first = connect_stream(http.port(), 1 << 16);
  ASSERT_TRUE(loop.run_until([&] { return http.streams() == 1; }, 5000));
  http.broadcast("atr", R"({"n":1})");
  std::string seen = read_until(loop, first, "\"n\":1");
  size_t at = seen.find("id: ");
  ASSERT_NE(at, std::string::npos) << seen;
  std::string id = seen.substr(at + 4, seen.find('\n', at) - at - 4);
  close(first);  // noticed by the server at its next write only
  // Away: two events. Back with the id of the last one seen.
  http.broadcast("data", R"({"n":2})");
  http.broadcast("apdu", R"({"n":3})");
  int fd = connect_stream(http.port(), 1 << 16, id);
  std::string again = read_until(loop, fd, "\"n\":3");
  EXPECT_EQ(again.find("\"n\":1"), std::string::npos) << again;
  EXPECT_NE(again.find("event: data"), std::string::npos) << again;
  EXPECT_LT(again.find("\"n\":2"), again.find("\"n\":3")) << again;
  EXPECT_EQ(again.find("event: missed"), std::string::npos) << again;
  close(fd);
}

TEST(EventStreams, ReadersThatNeverReadAreDroppedAndTheServerStaysSmall) {
  Loop loop;
  HttpServer http(loop, open_stream);
  std::string err;
  ASSERT_TRUE(http.start("127.0.0.1:0", &err)) << err;
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connect_stream(http.port(), 4096));
  int reader = connect_stream(http.port(), 1 << 20);
  ASSERT_TRUE(loop.run_until([&] { return http.streams() == 51; }, 5000));
  long before = peak_rss_kb();
  // 40 MB of events: today's 4 MiB per stream would hold 200 MB.
  std::string payload = "{\"b\":\"" + std::string(1000, 'x') + "\"}";
  size_t got = 0;
  char buf[65536];
  for (int i = 0; i < 40000; ++i) {
    http.broadcast("data", payload);
    if (i % 10 == 0) {
      loop.run_once(0);
      ssize_t n;
      while ((n = recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0) got += static_cast<size_t>(n);
    }
  }
  long grown = peak_rss_kb() - before;
  printf("peak rss grew %ld kB; %llu streams dropped; the reader got %zu bytes\n", grown,
         static_cast<unsigned long long>(http.streams_dropped()), got);
  EXPECT_GE(http.streams_dropped(), 50u);
  EXPECT_LT(grown, 32 * 1024);
  EXPECT_GT(got, 20u * 1000 * 1000);  // a reader that reads keeps up
  // The dropped connections end: their readers see the end of the stream.
  ASSERT_TRUE(loop.run_until([&] { return http.streams() <= 1; }, 5000)) << http.streams();
  for (int fd : idle) close(fd);
  close(reader);
}

}  // namespace
}  // namespace tav
