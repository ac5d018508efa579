// The metrics fed by hand with the time given: a command's time split from
// its bytes, status words and auths counted, a card's health and its
// quarantine, and the exposition checked by the real promtool.
#include "tools/server/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace tav {
namespace {

Bytes hex(const char *s) { return *from_hex(s); }

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() : server_(loop_, ServerConfig{}), metrics_(server_) {}

  Channel &channel(uint32_t id) {
    Channel &ch = server_.channels()[id];
    ch.id = id;
    ch.status.state = SlotState::Card;
    return ch;
  }
  // One sample's value from the text format; -1 when absent.
  double value(const std::string &text, const std::string &series) {
    size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }

  Loop loop_;
  Server server_;
  Metrics metrics_;
};

TEST_F(MetricsTest, CommandTimeIsSplitByTheBytesSent) {
  Channel &ch = channel(1003);  // board 1, slot 3
  // SELECT with two data bytes: header alone, then the data, 2 chunks and
  // one batch of pacing (200 ms). The acknowledgement comes at 180 ms (30 ms
  // beyond the first chunk and its batch), the status word at 260 ms.
  metrics_.sent(ch, hex("A0A40000023F00"), 1000);
  metrics_.received(ch, hex("A4"), 1180);
  metrics_.received(ch, hex("9F1A"), 1260);
  const SlotFigures *f = metrics_.figures(1003);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->commands, 1u);
  EXPECT_DOUBLE_EQ(f->total.sum, 0.260);
  EXPECT_DOUBLE_EQ(f->pacing.sum, 0.200);
  EXPECT_DOUBLE_EQ(f->network.sum, 0.030);
  EXPECT_DOUBLE_EQ(f->card.sum, 0.030);
  EXPECT_EQ(f->sw_more, 1u);
  EXPECT_EQ(f->bytes_to_card, 7u);
  EXPECT_EQ(f->bytes_from_card, 3u);
  EXPECT_EQ(f->last_command, "A0A4000002 3F00 -> 9F1A");

  // A PPS request is no command; GET RESPONSE of 26 bytes answered at once
  // in one batch: 1 chunk, 1 batch.
  metrics_.sent(ch, hex("FF00FF"), 2000);
  metrics_.sent(ch, hex("A0C000001A"), 2000);
  Bytes answer = hex("C0");
  answer.resize(27, 0x11);
  answer.push_back(0x90);
  answer.push_back(0x00);
  metrics_.received(ch, answer, 2155);
  EXPECT_EQ(f->commands, 2u);
  EXPECT_EQ(f->sw_ok, 1u);
  EXPECT_DOUBLE_EQ(f->pacing.sum, 0.350);
  EXPECT_DOUBLE_EQ(f->network.sum, 0.035);
  EXPECT_DOUBLE_EQ(f->card.sum, 0.030);  // the read's card time is within its network share

  std::string text = metrics_.render(Exposition::Prometheus, 3000, {});
  const std::string labels = "{board=\"1\",slot=\"3\"";
  EXPECT_EQ(value(text, "tav_slot_commands_total" + labels + "}"), 2);
  EXPECT_EQ(value(text, "tav_slot_bytes_total" + labels + ",direction=\"to_card\"}"), 15);
  EXPECT_EQ(value(text, "tav_slot_status_words_total" + labels + ",class=\"more\"}"), 1);
  EXPECT_EQ(value(text, "tav_command_pacing_seconds_bucket" + labels + ",le=\"0.1\"}"), 0);
  EXPECT_EQ(value(text, "tav_command_pacing_seconds_bucket" + labels + ",le=\"0.25\"}"), 2);
  EXPECT_EQ(value(text, "tav_command_seconds_count" + labels + "}"), 2);
  EXPECT_EQ(value(text, "tav_slot_state" + labels + ",state=\"card\"}"), 1);
  EXPECT_EQ(value(text, "tav_slot_state" + labels + ",state=\"lost\"}"), 0);
}

TEST_F(MetricsTest, TimeoutsAuthFailuresAndQuarantine) {
  Channel &ch = channel(2);
  Bytes gsm = hex("A088000010");
  gsm.resize(21, 0x55);
  // A command never answered: counted when the next one goes, or when its
  // time is up.
  metrics_.sent(ch, gsm, 0);
  metrics_.sent(ch, gsm, 100);
  metrics_.received(ch, hex("88"), 300);
  metrics_.received(ch, hex("9F0C"), 500);
  const SlotFigures *f = metrics_.figures(2);
  EXPECT_EQ(f->timeouts, 1u);
  EXPECT_EQ(f->auths_failed, 1u);
  EXPECT_EQ(f->auths_ok, 1u);
  EXPECT_FALSE(metrics_.quarantined(2));
  // Failing auths: 98 04 (security status not satisfied) until quarantined.
  int64_t t = 1000;
  int failures = 0;
  while (!metrics_.quarantined(2) && failures < 10) {
    metrics_.sent(ch, gsm, t);
    metrics_.received(ch, hex("9804"), t + 300);
    t += 1000;
    ++failures;
  }
  EXPECT_TRUE(metrics_.quarantined(2));
  EXPECT_LT(health_score(metrics_.health(ch)), HEALTH_QUARANTINE_BELOW);
  EXPECT_EQ(failures, 2);  // 20 for the auth left unanswered and for each failed one
  // Good results do not lift it: an operator does.
  Bytes status = hex("F2");
  status.resize(23, 0);
  status.push_back(0x90);
  status.push_back(0x00);
  for (int i = 0; i < 25; ++i) {
    metrics_.sent(ch, hex("A0F2000016"), t);
    metrics_.received(ch, status, t + 200);
    t += 1000;
  }
  EXPECT_EQ(health_score(metrics_.health(ch)), 100);
  EXPECT_TRUE(metrics_.quarantined(2));
  EXPECT_TRUE(metrics_.clear_quarantine(2));
  EXPECT_FALSE(metrics_.quarantined(2));
  EXPECT_FALSE(metrics_.clear_quarantine(77));
  // A left command expires on the clock, and a file not found is no fault.
  metrics_.sent(ch, hex("A0A40000026F46"), t);
  metrics_.received(ch, hex("A4"), t + 150);
  metrics_.received(ch, hex("9404"), t + 250);
  metrics_.sent(ch, hex("A0B0000010"), t + 1000);
  metrics_.received(ch, hex("B0"), t + 1000 + COMMAND_TIMEOUT_MS);
  EXPECT_EQ(f->timeouts, 2u);
  EXPECT_EQ(f->sw_error, 3u);
  EXPECT_EQ(health_score(metrics_.health(ch)), 100 - 15);
  // A changed answer-to-reset costs health too.
  ch.atr = hex("3B0211");
  metrics_.atr(ch, t);
  ch.atr = hex("3B0212");
  metrics_.atr(ch, t);
  EXPECT_EQ(health_score(metrics_.health(ch)), 100 - 15 - 10);
}

TEST_F(MetricsTest, QuarantineFollowsTheCardByItsIccid) {
  Channel &two = channel(2), &three = channel(3);
  two.iccid = "8988001010000000021";
  Bytes gsm = hex("A088010010");
  gsm.resize(21, 0x55);
  for (int i = 0; i < 3; ++i) {
    metrics_.sent(two, gsm, i * 1000);
    metrics_.received(two, hex("6B00"), i * 1000 + 100);
  }
  EXPECT_TRUE(metrics_.quarantined(2));
  // The card moves to slot 3; slot 2 gets another one.
  three.iccid = two.iccid;
  two.iccid = "8988001010000000099";
  EXPECT_TRUE(metrics_.quarantined(3));
  EXPECT_FALSE(metrics_.quarantined(2));
  EXPECT_EQ(metrics_.slot_json(3, 5000)["quarantined"], true);
  std::string text = metrics_.render(Exposition::Prometheus, 5000, {});
  EXPECT_EQ(value(text, "tav_slot_quarantined{board=\"0\",slot=\"3\"}"), 1);
  EXPECT_EQ(value(text, "tav_slot_quarantined{board=\"0\",slot=\"2\"}"), 0);
  EXPECT_TRUE(metrics_.clear_quarantine(3));
  EXPECT_FALSE(metrics_.quarantined(3));
  EXPECT_EQ(health_score(metrics_.health(three)), 100);
}

TEST_F(MetricsTest, SparklineIsTheMeanCommandTimePerBucket) {
  Channel &ch = channel(5);
  int64_t t = 100 * SPARK_BUCKET_MS;
  for (int64_t ms : {200, 400}) {
    metrics_.sent(ch, hex("A0B0000002"), t);
    metrics_.received(ch, hex("B0AABB9000"), t + ms);
  }
  nlohmann::json j = metrics_.slot_json(5, t + 2 * SPARK_BUCKET_MS);
  ASSERT_EQ(j["command_ms"].size(), SPARK_BUCKETS);
  EXPECT_EQ(j["command_ms"][SPARK_BUCKETS - 3], 300);
  EXPECT_TRUE(j["command_ms"][SPARK_BUCKETS - 1].is_null());
  EXPECT_EQ(j["commands"], 2);
  EXPECT_EQ(j["last_command"], "A0B0000002 -> 9000");
  // Long after, the old buckets are gone.
  j = metrics_.slot_json(5, t + 100 * SPARK_BUCKET_MS);
  for (const auto &v : j["command_ms"]) EXPECT_TRUE(v.is_null());
}

TEST_F(MetricsTest, ExpositionPassesPromtoolInBothFormats) {
  ASSERT_EQ(access("/usr/bin/promtool", X_OK), 0) << "promtool is missing: make deps-test";
  for (uint32_t id : {1u, 2u, 1001u}) {
    Channel &ch = channel(id);
    metrics_.sent(ch, hex("A0A40000023F00"), 0);
    metrics_.received(ch, hex("A49F1A"), 260);
  }
  server_.channels()[2].status.state = SlotState::Lost;
  metrics_.job_done("inventory", true);
  metrics_.job_done("auth", false);
  LoopFigures loop{3, 1, 7};
  std::string text = metrics_.render(Exposition::Prometheus, 1000, loop);
  std::string om = metrics_.render(Exposition::OpenMetrics, 1000, loop);
  EXPECT_NE(text.find("# TYPE tav_slot_commands_total counter"), std::string::npos);
  EXPECT_NE(om.find("# TYPE tav_slot_commands counter"), std::string::npos);
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
  EXPECT_NE(text.find("tav_jobs_total{kind=\"auth\",outcome=\"failed\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tav_registry_write_backlog 7\n"), std::string::npos);
  EXPECT_NE(text.find("tav_slot_state{board=\"0\",slot=\"2\",state=\"lost\"} 1\n"),
            std::string::npos);
  // Bounded label sets: board, slot and a few fixed words, nothing else.
  std::regex label(R"(([a-z_]+)=")");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it)
    names.insert((*it)[1]);
  EXPECT_EQ(names, (std::set<std::string>{"board", "slot", "direction", "class", "outcome", "state",
                                          "le", "kind"}));
  char path[] = "/tmp/tav_metrics_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << text;
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  unlink(path);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << out;
}

TEST(Exposition, AcceptChoosesTheFormat) {
  EXPECT_EQ(exposition_for(""), Exposition::Prometheus);
  EXPECT_EQ(exposition_for("text/plain"), Exposition::Prometheus);
  EXPECT_EQ(exposition_for("application/openmetrics-text; version=1.0.0,text/plain;q=0.5"),
            Exposition::OpenMetrics);
  EXPECT_NE(std::string(exposition_content_type(Exposition::OpenMetrics)).find("openmetrics"),
            std::string::npos);
}

}  // namespace
}  // namespace tav
