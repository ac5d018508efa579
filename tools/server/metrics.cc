#include "tools/server/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tav {

namespace {

constexpr uint8_t INS_RUN_GSM = 0x88;

bool is_sw1(uint8_t b) { return ((b & 0xF0) == 0x60 && b != 0x60) || (b & 0xF0) == 0x90; }

// A missing optional file is an answer, not a fault of the card.
bool is_card_fault(uint16_t sw) { return (sw >> 8) != 0x94 && sw != 0x6A82; }

int penalty(HealthMark o) {
  switch (o) {
    case HealthMark::Ok:
      return 0;
    case HealthMark::StatusError:
      return 5;
    case HealthMark::AtrChanged:
      return 10;
    case HealthMark::Timeout:
      return 15;
    case HealthMark::AuthFailed:
      return 20;
  }
  return 0;
}

// One exposition being written: a family's HELP and TYPE, then its samples.
// OpenMetrics names a counter family without its _total; the text format
// names it with.
class Text {
 public:
  explicit Text(Exposition e) : om_(e == Exposition::OpenMetrics) {}
  void family(const char *base, const char *type, const char *help) {
    std::string name = base;
    if (!om_ && strcmp(type, "counter") == 0) name += "_total";
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // name{labels,extra} value: the parts appended as they are, without
  // temporaries (a scrape of a big fleet writes hundreds of thousands).
  void sample(std::string_view name, std::string_view labels, double v,
              std::string_view extra = {}) {
    out_.append(name);
    if (!labels.empty() || !extra.empty()) {
      out_ += '{';
      out_.append(labels);
      if (!labels.empty() && !extra.empty()) out_ += ',';
      out_.append(extra);
      out_ += '}';
    }
    out_ += ' ';
    char num[40];
    std::to_chars_result r;
    if (v == static_cast<double>(static_cast<int64_t>(v)))
      r = std::to_chars(num, num + sizeof num, static_cast<int64_t>(v));
    else
      r = std::to_chars(num, num + sizeof num, v, std::chars_format::general, 9);
    out_.append(num, r.ptr);
    out_ += '\n';
  }
  std::string finish() {
    if (om_) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  bool om_;
  std::string out_;
};

std::string slot_labels(const Channel &ch) {
  return "board=\"" + std::to_string(ch.board()) + "\",slot=\"" + std::to_string(ch.slot()) + "\"";
}

// A per-slot counter: one row of the table below; rows of one name make one
// family, the extra label telling them apart.
struct SlotCounter {
  const char *name;
  const char *help;
  const char *label;  // extra label pair, or ""
  uint64_t (*get)(const Channel &, const SlotFigures &);
};

constexpr SlotCounter SLOT_COUNTERS[] = {
    {"tav_slot_commands", "Commands that ended with a status word.", "",
     [](const Channel &, const SlotFigures &f) { return f.commands; }},
    {"tav_slot_bytes", "Card bytes relayed.", "direction=\"to_card\"",
     [](const Channel &, const SlotFigures &f) { return f.bytes_to_card; }},
    {"tav_slot_bytes", "", "direction=\"from_card\"",
     [](const Channel &, const SlotFigures &f) { return f.bytes_from_card; }},
    {"tav_slot_resets", "Resets the server sent.", "",
     [](const Channel &c, const SlotFigures &) { return c.resets; }},
    {"tav_slot_power_switches", "Power on and off reports of the daemon.", "",
     [](const Channel &, const SlotFigures &f) { return f.power_switches; }},
    {"tav_slot_command_timeouts", "Commands left without a status word.", "",
     [](const Channel &, const SlotFigures &f) { return f.timeouts; }},
    {"tav_slot_bad_digests", "Messages whose digest did not verify.", "",
     [](const Channel &c, const SlotFigures &) { return c.bad_digests; }},
    {"tav_slot_repeats_dropped", "Repeated uplink messages dropped.", "",
     [](const Channel &c, const SlotFigures &) { return c.repeats; }},
    {"tav_slot_keepalives", "Keepalives of the daemon.", "",
     [](const Channel &c, const SlotFigures &) { return c.keepalives; }},
    {"tav_slot_status_words", "Status words: 9000, 61xx/9Fxx, errors.", "class=\"ok\"",
     [](const Channel &, const SlotFigures &f) { return f.sw_ok; }},
    {"tav_slot_status_words", "", "class=\"more\"",
     [](const Channel &, const SlotFigures &f) { return f.sw_more; }},
    {"tav_slot_status_words", "", "class=\"error\"",
     [](const Channel &, const SlotFigures &f) { return f.sw_error; }},
    {"tav_slot_auths", "RUN GSM ALGORITHM commands by outcome.", "outcome=\"ok\"",
     [](const Channel &, const SlotFigures &f) { return f.auths_ok; }},
    {"tav_slot_auths", "", "outcome=\"failed\"",
     [](const Channel &, const SlotFigures &f) { return f.auths_failed; }},
};

struct SlotHistogram {
  const char *name;
  const char *help;
  Histogram SlotFigures::*member;
};

constexpr SlotHistogram SLOT_HISTOGRAMS[] = {
    {"tav_command_seconds", "A command's time from its first byte sent to its status word.",
     &SlotFigures::total},
    {"tav_command_network_seconds",
     "Send to the first uplink, less the daemon's first chunk and batch.", &SlotFigures::network},
    {"tav_command_pacing_seconds",
     "The daemon's fixed pacing: 50 ms per chunk of five bytes, 100 ms per batch.",
     &SlotFigures::pacing},
    {"tav_command_card_seconds", "What remains of a command's time: the card's own.",
     &SlotFigures::card},
};

const SlotFigures EMPTY_FIGURES;

// The bucket bounds as the le label says them, made once.
const std::array<std::string, HISTOGRAM_BOUNDS.size() + 1> &le_labels() {
  static const auto labels = [] {
    std::array<std::string, HISTOGRAM_BOUNDS.size() + 1> l;
    char b[32];
    for (size_t i = 0; i < HISTOGRAM_BOUNDS.size(); ++i) {
      snprintf(b, sizeof b, "le=\"%g\"", HISTOGRAM_BOUNDS[i]);
      l[i] = b;
    }
    l.back() = "le=\"+Inf\"";
    return l;
  }();
  return labels;
}

void write_histogram(Text &t, const char *name, const std::string &labels, const Histogram &h) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cum = 0;
  for (size_t i = 0; i < HISTOGRAM_BOUNDS.size(); ++i) {
    cum += h.buckets[i];
    t.sample(bucket, labels, static_cast<double>(cum), le_labels()[i]);
  }
  t.sample(bucket, labels, static_cast<double>(h.count), le_labels().back());
  t.sample(std::string(name) + "_sum", labels, h.sum);
  t.sample(std::string(name) + "_count", labels, static_cast<double>(h.count));
}

int64_t chunks(size_t bytes) {
  return static_cast<int64_t>((bytes + PACING_CHUNK_BYTES - 1) / PACING_CHUNK_BYTES);
}

}  // namespace

Exposition exposition_for(std::string_view accept) {
  return accept.find("application/openmetrics-text") != std::string_view::npos
             ? Exposition::OpenMetrics
             : Exposition::Prometheus;
}

const char *exposition_content_type(Exposition e) {
  return e == Exposition::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                      : "text/plain; version=0.0.4; charset=utf-8";
}

void Histogram::observe(double seconds) {
  ++count;
  sum += seconds;
  for (size_t i = 0; i < HISTOGRAM_BOUNDS.size(); ++i)
    if (seconds <= HISTOGRAM_BOUNDS[i]) {
      ++buckets[i];
      return;
    }
}

int health_score(const CardHealth &h) {
  int score = 100;
  for (size_t i = 0; i < h.len; ++i) score -= penalty(h.recent[i]);
  return score < 0 ? 0 : score;
}

Metrics::Metrics(Server &server) : server_(server) { server_.add_listener(this); }

Metrics::~Metrics() { server_.remove_listener(this); }

const CardHealth &Metrics::health(const Channel &ch) const {
  static const CardHealth ALL_WELL;
  if (!ch.iccid.empty()) {
    auto it = cards_.find(ch.iccid);
    return it == cards_.end() ? ALL_WELL : it->second;
  }
  auto it = slots_.find(ch.id);
  return it == slots_.end() ? ALL_WELL : it->second.health;
}

void Metrics::note(const Channel &ch, HealthMark o) {
  CardHealth &h = ch.iccid.empty() ? slots_[ch.id].health : cards_[ch.iccid];
  h.recent[h.next] = o;
  h.next = (h.next + 1) % HEALTH_WINDOW;
  if (h.len < HEALTH_WINDOW) ++h.len;
  if (health_score(h) < HEALTH_QUARANTINE_BELOW) h.quarantined = true;
}

void Metrics::expire(const Channel &ch, SlotFigures &f, int64_t now) {
  if (f.open && now - f.started >= COMMAND_TIMEOUT_MS) give_up(ch, f);
}

void Metrics::give_up(const Channel &ch, SlotFigures &f) {
  f.open = false;
  ++f.timeouts;
  if (f.ins == INS_RUN_GSM) ++f.auths_failed;
  note(ch, f.ins == INS_RUN_GSM ? HealthMark::AuthFailed : HealthMark::Timeout);
}

void Metrics::sent(const Channel &ch, const Bytes &b, int64_t now) {
  SlotFigures &f = slots_[ch.id];
  f.bytes_to_card += b.size();
  if (b.empty() || b[0] == 0xFF) return;  // a PPS request is no command
  if (f.open) give_up(ch, f);             // the one before is left without its status word
  f.open = true;
  f.started = now;
  f.first_uplink = -1;
  f.ins = b.size() > 1 ? b[1] : 0;
  // The header goes alone, the data after the card's acknowledgement, each
  // chunk 50 ms after the one before; the answer waits for its batch.
  f.first_pacing_ms = PACING_CHUNK_MS + UPLINK_BATCH_MS;
  f.pacing_ms = chunks(b.size()) * PACING_CHUNK_MS + UPLINK_BATCH_MS;
  f.command = to_hex(Bytes(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(b.size(), 5))),
                     HexCase::Upper);
  if (b.size() > 5) {
    Bytes data(b.begin() + 5, b.begin() + static_cast<long>(std::min<size_t>(b.size(), 21)));
    f.command += " " + to_hex(data, HexCase::Upper) + (b.size() > 21 ? "\u2026" : "");
  }
}

void Metrics::received(const Channel &ch, const Bytes &b, int64_t now) {
  SlotFigures &f = slots_[ch.id];
  f.bytes_from_card += b.size();
  expire(ch, f, now);
  if (!f.open) return;
  if (f.first_uplink < 0) f.first_uplink = now;
  size_t n = b.size();
  if (n >= 2 && is_sw1(b[n - 2]))
    close_command(ch, f, static_cast<uint16_t>(b[n - 2] << 8 | b[n - 1]), now);
}

void Metrics::close_command(const Channel &ch, SlotFigures &f, uint16_t sw, int64_t now) {
  f.open = false;
  ++f.commands;
  int64_t elapsed = now - f.started;
  int64_t network = std::max<int64_t>(0, f.first_uplink - f.started - f.first_pacing_ms);
  int64_t card = std::max<int64_t>(0, elapsed - network - f.pacing_ms);
  f.total.observe(elapsed / 1000.0);
  f.network.observe(network / 1000.0);
  f.pacing.observe(f.pacing_ms / 1000.0);
  f.card.observe(card / 1000.0);
  uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
  bool more = sw1 == 0x61 || sw1 == 0x9F;
  bool ok = sw == 0x9000;
  if (ok)
    ++f.sw_ok;
  else if (more)
    ++f.sw_more;
  else
    ++f.sw_error;
  HealthMark o = ok || more || !is_card_fault(sw) ? HealthMark::Ok : HealthMark::StatusError;
  if (f.ins == INS_RUN_GSM) {
    (ok || more ? f.auths_ok : f.auths_failed)++;
    if (!ok && !more) o = HealthMark::AuthFailed;
  }
  note(ch, o);
  char swhex[8];
  snprintf(swhex, sizeof swhex, "%04X", sw);
  f.last_command = f.command + " -> " + swhex;
  int64_t bucket = now / SPARK_BUCKET_MS;
  auto &s = f.spark[static_cast<size_t>(bucket) % SPARK_BUCKETS];
  if (s[0] != bucket) s = {bucket, 0, 0};
  s[1] += 1;
  s[2] += elapsed;
}

void Metrics::atr(const Channel &ch, int64_t now) {
  SlotFigures &f = slots_[ch.id];
  f.bytes_from_card += ch.atr.size();
  f.open = false;  // a reset ends whatever the card was doing
  (void)now;
  if (!f.atr.empty() && f.atr != ch.atr) note(ch, HealthMark::AtrChanged);
  f.atr = ch.atr;
}

void Metrics::job_done(const std::string &kind, bool ok) {
  JobCount &c = jobs_[kind];
  (ok ? c.ok : c.failed)++;
}

void Metrics::on_atr(Channel &ch) { atr(ch, mono_ms()); }
void Metrics::on_sim_data(Channel &ch, const Bytes &b) { received(ch, b, mono_ms()); }
void Metrics::on_sim_sent(Channel &ch, const Bytes &b) { sent(ch, b, mono_ms()); }

void Metrics::on_report(Channel &ch, uint8_t type) {
  if (type != MSG_SIM_ON && type != MSG_SIM_OFF) return;
  SlotFigures &f = slots_[ch.id];
  ++f.power_switches;
  f.open = false;
}

void Metrics::on_lost(Channel &ch) { slots_[ch.id].open = false; }

bool Metrics::quarantined(uint32_t id) const {
  const Channel *ch = server_.find(id);
  return ch && health(*ch).quarantined;
}

bool Metrics::clear_quarantine(uint32_t id) {
  const Channel *ch = server_.find(id);
  if (!ch) return false;
  (ch->iccid.empty() ? slots_[id].health : cards_[ch->iccid]) = CardHealth{};
  return true;
}

const SlotFigures *Metrics::figures(uint32_t id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

nlohmann::json Metrics::slot_json(uint32_t id, int64_t now) const {
  const SlotFigures *p = figures(id);
  const SlotFigures &f = p ? *p : EMPTY_FIGURES;
  const Channel *ch = server_.find(id);
  static const CardHealth ALL_WELL;
  const CardHealth &h = ch ? health(*ch) : ALL_WELL;
  // Mean command time per bucket, oldest first; null where none ended.
  nlohmann::json spark = nlohmann::json::array();
  int64_t last = now / SPARK_BUCKET_MS;
  for (int64_t b = last - static_cast<int64_t>(SPARK_BUCKETS) + 1; b <= last; ++b) {
    const auto &s = f.spark[static_cast<size_t>(b) % SPARK_BUCKETS];
    spark.push_back(s[0] == b && s[1] > 0 ? nlohmann::json(s[2] / s[1]) : nlohmann::json(nullptr));
  }
  return {{"commands", f.commands},
          {"bytes_to_card", f.bytes_to_card},
          {"bytes_from_card", f.bytes_from_card},
          {"timeouts", f.timeouts},
          {"status_words", {{"ok", f.sw_ok}, {"more", f.sw_more}, {"error", f.sw_error}}},
          {"last_command",
           f.last_command.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.last_command)},
          {"health", health_score(h)},
          {"quarantined", h.quarantined},
          {"command_ms", spark},
          {"command_ms_bucket", SPARK_BUCKET_MS}};
}

namespace {

using Figures = std::function<const SlotFigures &(uint32_t)>;

void write_slot_counters(Text &t, const std::map<uint32_t, Channel> &channels,
                         const Figures &figures_of) {
  for (size_t i = 0; i < std::size(SLOT_COUNTERS); ++i) {
    const SlotCounter &c = SLOT_COUNTERS[i];
    if (i == 0 || strcmp(c.name, SLOT_COUNTERS[i - 1].name) != 0)
      t.family(c.name, "counter", c.help);
    const std::string name = std::string(c.name) + "_total";
    for (const auto &[id, ch] : channels)
      t.sample(name, slot_labels(ch), static_cast<double>(c.get(ch, figures_of(id))), c.label);
  }
}

struct SlotGauge {
  const char *name, *help;
  double (*get)(const Channel &, const SlotFigures &, int64_t);
};

constexpr SlotGauge SLOT_GAUGES[] = {
    {"tav_slot_card_present", "1 while the slot holds a card that answered.",
     [](const Channel &c, const SlotFigures &, int64_t) {
       return double(c.status.state == SlotState::Card);
     }},
    {"tav_slot_powered", "1 while the daemon says the card is powered.",
     [](const Channel &c, const SlotFigures &, int64_t) {
       return double(slot_powered(c.status.state).value_or(false));
     }},
    {"tav_slot_busy", "1 while a job or request of the server has the card.",
     [](const Channel &c, const SlotFigures &, int64_t) { return double(c.owner != nullptr); }},
    {"tav_slot_silence_seconds", "Time since the slot's channel last sent anything.",
     [](const Channel &c, const SlotFigures &, int64_t n) { return (n - c.last_seen) / 1000.0; }},
};

using HealthOf = std::function<const CardHealth &(const Channel &)>;

void write_slot_gauges(Text &t, const std::map<uint32_t, Channel> &channels,
                       const Figures &figures_of, const HealthOf &health_of, int64_t now) {
  t.family("tav_slot_state", "gauge", "1 for the state the slot is in.");
  std::array<std::string, SLOT_STATES> state_labels;
  for (int i = 0; i < SLOT_STATES; ++i)
    state_labels[i] = std::string("state=\"") + slot_state_name(static_cast<SlotState>(i)) + "\"";
  for (const auto &[id, ch] : channels) {
    const std::string labels = slot_labels(ch);
    for (int i = 0; i < SLOT_STATES; ++i)
      t.sample("tav_slot_state", labels, ch.status.state == static_cast<SlotState>(i),
               state_labels[i]);
  }
  for (const SlotGauge &g : SLOT_GAUGES) {
    t.family(g.name, "gauge", g.help);
    for (const auto &[id, ch] : channels)
      t.sample(g.name, slot_labels(ch), g.get(ch, figures_of(id), now));
  }
  t.family("tav_slot_health", "gauge", "The card's health score, 100 all well down to 0.");
  for (const auto &[id, ch] : channels)
    t.sample("tav_slot_health", slot_labels(ch), health_score(health_of(ch)));
  t.family("tav_slot_quarantined", "gauge", "1 while jobs that choose cards skip this one.");
  for (const auto &[id, ch] : channels)
    t.sample("tav_slot_quarantined", slot_labels(ch), health_of(ch).quarantined);
  for (const SlotHistogram &h : SLOT_HISTOGRAMS) {
    t.family(h.name, "histogram", h.help);
    for (const auto &[id, ch] : channels)
      write_histogram(t, h.name, slot_labels(ch), figures_of(id).*h.member);
  }
}

// Boards: how many slots, and how long since the board's liveliest slot spoke.
void write_boards(Text &t, const std::map<uint32_t, Channel> &channels, int64_t now) {
  std::map<uint32_t, std::pair<int, int64_t>> boards;
  for (const auto &[id, ch] : channels) {
    auto it = boards.try_emplace(ch.board(), 0, ch.last_seen).first;
    it->second.first++;
    it->second.second = std::max(it->second.second, ch.last_seen);
  }
  t.family("tav_board_slots", "gauge", "Slots of the board the server knows.");
  for (const auto &[b, v] : boards)
    t.sample("tav_board_slots", "board=\"" + std::to_string(b) + "\"", v.first);
  t.family("tav_board_silence_seconds", "gauge",
           "Time since any slot of the board last sent anything.");
  for (const auto &[b, v] : boards)
    t.sample("tav_board_silence_seconds", "board=\"" + std::to_string(b) + "\"",
             (now - v.second) / 1000.0);
}

void write_process(Text &t) {
  ProcessFigures p = process_figures();
  t.family("process_cpu_seconds", "counter", "User and system CPU time of the server.");
  t.sample("process_cpu_seconds_total", "", p.cpu_seconds);
  t.family("process_open_fds", "gauge", "Open descriptors.");
  t.sample("process_open_fds", "", static_cast<double>(p.open_fds));
  t.family("process_max_fds", "gauge", "The descriptor limit.");
  t.sample("process_max_fds", "", static_cast<double>(p.max_fds));
  t.family("process_resident_memory_bytes", "gauge", "Resident memory.");
  t.sample("process_resident_memory_bytes", "", static_cast<double>(p.resident_bytes));
  t.family("process_start_time_seconds", "gauge", "When the server started, Unix time.");
  t.sample("process_start_time_seconds", "", p.start_time_seconds);
}

void write_server(Text &t, const ServerStats &st, size_t channels,
                  const std::map<std::string, JobCount> &jobs, const LoopFigures &loop) {
  struct ServerCounter {
    const char *name, *help;
    uint64_t value;
  };
  const ServerCounter counters[] = {
      {"tav_server_messages", "Uplink messages with a header.", st.messages},
      {"tav_server_bad_digests", "Uplink messages whose digest did not verify.", st.bad_digests},
      {"tav_server_repeats_dropped", "Repeated uplink messages dropped.", st.repeats},
      {"tav_server_garbage_bytes", "Bytes that were no message.", st.garbage},
      {"tav_server_tcp_connections", "TCP connections accepted.", st.tcp_connections},
      {"tav_event_streams_dropped", "Event streams closed for reading too slowly.",
       loop.event_streams_dropped},
  };
  for (const ServerCounter &c : counters) {
    t.family(c.name, "counter", c.help);
    t.sample(std::string(c.name) + "_total", "", static_cast<double>(c.value));
  }
  t.family("tav_jobs", "counter", "Jobs the server ran, by kind and outcome.");
  for (const auto &[kind, c] : jobs) {
    t.sample("tav_jobs_total", "kind=\"" + kind + "\",outcome=\"ok\"", static_cast<double>(c.ok));
    t.sample("tav_jobs_total", "kind=\"" + kind + "\",outcome=\"failed\"",
             static_cast<double>(c.failed));
  }
  t.family("tav_server_channels", "gauge", "Channels the server knows.");
  t.sample("tav_server_channels", "", static_cast<double>(channels));
  t.family("tav_event_streams", "gauge", "Open event streams.");
  t.sample("tav_event_streams", "", static_cast<double>(loop.event_streams));
  if (loop.registry_backlog) {
    t.family("tav_registry_write_backlog", "gauge", "Card registry writes waiting.");
    t.sample("tav_registry_write_backlog", "", static_cast<double>(*loop.registry_backlog));
  }
}

}  // namespace

std::string Metrics::render(Exposition e, int64_t now, const LoopFigures &loop) const {
  Text t(e);
  const auto &channels = server_.channels();
  Figures figures_of = [&](uint32_t id) -> const SlotFigures & {
    auto it = slots_.find(id);
    return it == slots_.end() ? EMPTY_FIGURES : it->second;
  };
  write_slot_counters(t, channels, figures_of);
  write_slot_gauges(
      t, channels, figures_of,
      [this](const Channel &ch) -> const CardHealth & { return health(ch); }, now);
  t.family("tav_slot_leased", "gauge", "1 while a lease holds the slot's card.");
  for (const auto &[id, ch] : channels)
    t.sample("tav_slot_leased", slot_labels(ch), static_cast<double>(loop.leased.count(id)));
  write_boards(t, channels, now);
  write_server(t, server_.stats(), channels.size(), jobs_, loop);
  write_process(t);
  return t.finish();
}

ProcessFigures process_figures() {
  ProcessFigures p;
  long tick = sysconf(_SC_CLK_TCK);
  if (FILE *f = fopen("/proc/self/stat", "r")) {
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields after the command name, which may hold spaces: state is field 3.
    if (const char *r = strrchr(buf, ')')) {
      unsigned long long utime = 0, stime = 0, start = 0;
      if (sscanf(r + 2,
                 "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d "
                 "%llu",
                 &utime, &stime, &start) == 3) {
        p.cpu_seconds = static_cast<double>(utime + stime) / tick;
        struct timespec now, up;
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_BOOTTIME, &up);
        double boot = now.tv_sec - up.tv_sec + (now.tv_nsec - up.tv_nsec) / 1e9;
        p.start_time_seconds = boot + static_cast<double>(start) / tick;
      }
    }
  }
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &size, &resident) == 2)
      p.resident_bytes = resident * sysconf(_SC_PAGESIZE);
    fclose(f);
  }
  if (DIR *d = opendir("/proc/self/fd")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++p.open_fds;
    closedir(d);
    --p.open_fds;  // the directory's own descriptor
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) p.max_fds = static_cast<int64_t>(rl.rlim_cur);
  return p;
}

}  // namespace tav
