// The server's numbers for a scraper: every board's and slot's counters,
// gauges and command-time histograms, the jobs and the server's own loop,
// in the Prometheus text format or OpenMetrics. It listens to the server
// like a job does and follows each command from its first byte sent to the
// card's status word, splitting the time into the network, the daemon's
// fixed pacing (50 ms per chunk of five bytes, 100 ms for the uplink batch,
// counted from the bytes) and the card's own time. It also keeps a health
// score per card and the quarantine an operator clears.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/server/server.h"

namespace tav {

// The daemon writes at most five bytes to the card every 50 ms and sends the
// card's bytes up 100 ms after the last one came.
constexpr int64_t PACING_CHUNK_MS = 50;
constexpr size_t PACING_CHUNK_BYTES = 5;
constexpr int64_t UPLINK_BATCH_MS = 100;
// A command without a status word for this long has timed out (the jobs'
// own limit per command).
constexpr int64_t COMMAND_TIMEOUT_MS = 5000;
// The sparkline: mean command time over buckets of 10 s, the last 5 minutes.
constexpr int64_t SPARK_BUCKET_MS = 10000;
constexpr size_t SPARK_BUCKETS = 30;
// Card health: the last results of a card, each failure costing points.
constexpr size_t HEALTH_WINDOW = 20;
constexpr int HEALTH_QUARANTINE_BELOW = 50;

enum class Exposition { Prometheus, OpenMetrics };

// OpenMetrics when the Accept header asks for it, else the text format.
Exposition exposition_for(std::string_view accept);
const char *exposition_content_type(Exposition e);

// Cumulative buckets in seconds, as the scrapers want them.
constexpr std::array<double, 12> HISTOGRAM_BOUNDS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   5};
struct Histogram {
  std::array<uint64_t, HISTOGRAM_BOUNDS.size()> buckets{};  // non-cumulative counts
  uint64_t count = 0;
  double sum = 0;  // seconds
  void observe(double seconds);
};

// What a command's result does to its card's health.
enum class HealthMark { Ok, StatusError, Timeout, AuthFailed, AtrChanged };

// A card's last results and its quarantine.
struct CardHealth {
  std::array<HealthMark, HEALTH_WINDOW> recent{};
  size_t len = 0, next = 0;
  bool quarantined = false;
};

// The figures of one slot beyond the Channel's own counters.
struct SlotFigures {
  uint64_t bytes_to_card = 0, bytes_from_card = 0;
  uint64_t commands = 0, timeouts = 0, power_switches = 0;
  uint64_t sw_ok = 0, sw_more = 0, sw_error = 0;
  uint64_t auths_ok = 0, auths_failed = 0;
  Histogram total, network, pacing, card;
  // The command under way: when its first byte went, when the first card
  // bytes came back, the pacing and batches its bytes cost.
  bool open = false;
  int64_t started = 0, first_uplink = -1, first_pacing_ms = 0, pacing_ms = 0;
  uint8_t ins = 0;
  std::string command;       // header of the command under way, hex
  std::string last_command;  // "A0A4000002 3F00 -> 9F1A", the last one done
  Bytes atr;                 // the card's last answer-to-reset, to see it change
  // Command time per bucket: (bucket number, commands, sum of ms).
  std::array<std::array<int64_t, 3>, SPARK_BUCKETS> spark{};
  CardHealth health;  // of the slot's card while its ICCID is not known
};

// A card's health, 100 (all well) down to 0, from its last results.
int health_score(const CardHealth &h);

struct JobCount {
  uint64_t ok = 0, failed = 0;
};

// Figures of the process and its loop that metrics.cc cannot see itself.
struct LoopFigures {
  size_t event_streams = 0;
  uint64_t event_streams_dropped = 0;
  std::optional<int64_t> registry_backlog;  // when a registry is configured
  std::set<uint32_t> leased;                // channels whose cards a lease holds
};

class Metrics : public ServerListener {
 public:
  explicit Metrics(Server &server);
  ~Metrics() override;
  Metrics(const Metrics &) = delete;
  Metrics &operator=(const Metrics &) = delete;

  // The listener's work with its time given, for the tests.
  void sent(const Channel &ch, const Bytes &b, int64_t now_ms);
  void received(const Channel &ch, const Bytes &b, int64_t now_ms);
  void atr(const Channel &ch, int64_t now_ms);
  void job_done(const std::string &kind, bool ok);

  // Every family, for the channels the server knows now.
  std::string render(Exposition e, int64_t now_ms, const LoopFigures &loop) const;
  // One slot's figures for the API and the page (null: never seen).
  nlohmann::json slot_json(uint32_t id, int64_t now_ms) const;

  // Quarantine: set by the health score, cleared by an operator. Health
  // follows the card: by its ICCID once known, else the slot's.
  bool quarantined(uint32_t id) const;
  bool clear_quarantine(uint32_t id);  // false: no such slot
  const SlotFigures *figures(uint32_t id) const;
  const CardHealth &health(const Channel &ch) const;

  void on_atr(Channel &ch) override;
  void on_sim_data(Channel &ch, const Bytes &b) override;
  void on_sim_sent(Channel &ch, const Bytes &b) override;
  void on_report(Channel &ch, uint8_t type) override;
  void on_lost(Channel &ch) override;

 private:
  void close_command(const Channel &ch, SlotFigures &f, uint16_t sw, int64_t now_ms);
  void expire(const Channel &ch, SlotFigures &f, int64_t now_ms);
  void give_up(const Channel &ch, SlotFigures &f);
  void note(const Channel &ch, HealthMark o);

  Server &server_;
  std::map<uint32_t, SlotFigures> slots_;
  std::map<std::string, CardHealth> cards_;  // by ICCID
  std::map<std::string, JobCount> jobs_;
};

// CPU seconds, open descriptors, their limit, resident bytes and start time
// of this process, from /proc/self.
struct ProcessFigures {
  double cpu_seconds = 0;
  int64_t open_fds = 0, max_fds = 0, resident_bytes = 0;
  double start_time_seconds = 0;
};
ProcessFigures process_figures();

}  // namespace tav
