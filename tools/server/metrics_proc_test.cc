// /metrics of a running server, checked by the real tools: the board, the
// daemon and `tav_server serve` as processes, commands sent through the API,
// `promtool check metrics` on what the server answers, and Debian's
// prometheus started in a folder of its own (the test's network namespace)
// scraping it, asked through its HTTP API for a counter that moved and a
// histogram quantile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/proc_util.h"
#include "tools/server/client.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;
constexpr const char *PROMETHEUS = "/usr/bin/prometheus";
constexpr const char *PROMTOOL = "/usr/bin/promtool";
constexpr const char *PROMETHEUS_ADDR = "127.0.0.1:19090";

std::string get(const std::string &url, const std::vector<std::string> &headers = {},
                long *status = nullptr) {
  long st = 0;
  std::string body, err;
  if (!http_request(url, "GET", "", 5000, &st, &body, &err, headers)) return "";
  if (status) *status = st;
  return body;
}

// One instant query of the running prometheus: the first result's value, or
// NaN while there is none.
double query(const std::string &promql) {
  std::string enc;
  for (unsigned char c : promql) {
    char b[4];
    snprintf(b, sizeof b, "%%%02X", c);
    enc += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(b);
  }
  auto j = nlohmann::json::parse(
      get(std::string("http://") + PROMETHEUS_ADDR + "/api/v1/query?query=" + enc), nullptr, false);
  if (!j.is_object() || j.value("status", "") != "success") return NAN;
  const auto &r = j["data"]["result"];
  if (!r.is_array() || r.empty()) return NAN;
  return std::stod(r[0]["value"][1].get<std::string>());
}

// Waits until the query has a value that holds.
double wait_query(const std::string &promql, bool (*holds)(double), int64_t ms) {
  int64_t end = mono_ms() + ms;
  double v = NAN;
  while (mono_ms() < end) {
    v = query(promql);
    if (!std::isnan(v) && holds(v)) return v;
    usleep(250000);
  }
  return v;
}

TEST(MetricsProc, PromtoolAndPrometheusReadTheRunningServer) {
  ASSERT_EQ(access(PROMETHEUS, X_OK), 0) << "prometheus is missing: make deps-test installs it";
  ASSERT_EQ(access(PROMTOOL, X_OK), 0) << "promtool is missing: make deps-test installs it";
  TestDir tmp;
  ASSERT_TRUE(tmp.make("tav_metrics"));
  const std::string dir = tmp.dir();
  auto path = [&](const char *name) { return dir + "/" + name; };
  const int slots = 4;
  ServedBoard served;
  std::string err;
  ASSERT_TRUE(served.start(BIN, dir, slots, true, {}, &err)) << err;
  const std::string url = served.url;
  Proc prom;

  long st = 0;
  EXPECT_EQ(get(url + "/healthz", {}, &st), "{\"ok\":true}");
  EXPECT_EQ(st, 200);
  // Prometheus scraping every second from the start.
  const std::string host = url.substr(7);
  std::ofstream(path("prometheus.yml"))
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: tav_server\n"
      << "    static_configs:\n      - targets: ['" << host << "']\n";
  prom.spawn(
      {PROMETHEUS, "--config.file=" + path("prometheus.yml"), "--storage.tsdb.path=" + path("tsdb"),
       std::string("--web.listen-address=") + PROMETHEUS_ADDR},
      {}, path("prometheus.out"), path("prometheus.err"));

  // Commands through the API once the cards have answered.
  auto apdus = [&](int n) {
    for (int i = 0; i < n; ++i) {
      long s = 0;
      std::string body, e;
      http_request(url + "/api/slots/" + std::to_string(1 + i % slots) + "/apdu", "POST",
                   R"({"apdu":"A0A40000023F00"})", 10000, &s, &body, &e,
                   {"Content-Type: application/json"});
      EXPECT_EQ(s, 200) << body << e;
    }
  };
  int64_t end = mono_ms() + 20000;
  auto cards = [&] {
    auto j = nlohmann::json::parse(get(url + "/api/slots"), nullptr, false);
    int n = 0;
    if (j.is_object())
      for (const auto &sl : j["slots"]) n += sl["atr"].is_string() && sl["state"] == "card";
    return n;
  };
  while (mono_ms() < end && cards() < slots) usleep(100000);
  ASSERT_EQ(cards(), slots) << get(url + "/api/slots");
  apdus(8);

  std::string text = get(url + "/metrics");
  ASSERT_NE(text.find("tav_slot_commands_total{board=\"0\",slot=\"1\"} "), std::string::npos)
      << text.substr(0, 2000);
  std::ofstream(path("metrics.txt")) << text;
  std::string cmd = std::string(PROMTOOL) + " check metrics < " + path("metrics.txt") + " > " +
                    path("promtool.out") + " 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << read_file(path("promtool.out"));
  EXPECT_EQ(read_file(path("promtool.out")), "");
  std::string om = get(url + "/metrics", {"Accept: application/openmetrics-text; version=1.0.0"});
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");

  // The commands seen by prometheus, then more of them: the counter moves.
  double first = wait_query(
      "sum(tav_slot_commands_total)", [](double v) { return v >= 8; }, 30000);
  EXPECT_GE(first, 8) << read_file(path("prometheus.err"));
  apdus(8);
  double moved = wait_query(
      "sum(increase(tav_slot_commands_total[1m]))", [](double v) { return v > 0; }, 15000);
  EXPECT_GT(moved, 0);
  // A SELECT takes the daemon's pacing at least: two chunks and a batch.
  double median = wait_query(
      "histogram_quantile(0.5, sum by (le) (rate(tav_command_seconds_bucket[1m])))",
      [](double v) { return v > 0; }, 15000);
  EXPECT_GE(median, 0.1);
  EXPECT_LE(median, 1.0);
  double pacing = wait_query(
      "histogram_quantile(0.5, sum by (le) (rate(tav_command_pacing_seconds_bucket[1m])))",
      [](double v) { return v > 0; }, 15000);
  EXPECT_GT(pacing, 0.1);
  EXPECT_LE(pacing, 0.25);

  printf("prometheus: %g commands, %g more in the last minute; median command %g s, pacing %g s\n",
         first, moved, median, pacing);
  prom.stop();
  served.stop();
  EXPECT_TRUE(tmp.finish(::testing::Test::HasFailure()));
}

}  // namespace
}  // namespace tav
