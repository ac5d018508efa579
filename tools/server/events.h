// The event stream's record: every event numbered and timed, the last ones
// kept, so that a client reconnecting with Last-Event-ID gets what it missed
// (or, when that is no longer kept, one "missed" event saying how much).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tav {

// Events kept for reconnecting clients: the last 1000, at most 1 MiB of them.
constexpr size_t EVENT_BACKLOG = 1000;
constexpr size_t EVENT_BACKLOG_BYTES = 1 << 20;

class EventLog {
 public:
  // Ids begin above every id of an earlier run of the server (its start in
  // ms, times 1000), so a client of that run is told it missed events.
  explicit EventLog(int64_t start_wall_ms);

  // Gives the event (its data the text of a JSON object) its id and its
  // time ("time": ISO 8601 UTC, ms), keeps it and returns its text as the
  // stream sends it.
  const std::string &add(const std::string &name, std::string_view data, int64_t wall_ms);
  // What a client that last saw `last_event_id` is owed: the kept events
  // after it (the newest, at most max_bytes of them), behind one "missed"
  // event when some are gone. Empty for a client without an id.
  std::string since(std::string_view last_event_id, int64_t wall_ms, size_t max_bytes) const;
  uint64_t last_id() const { return next_ - 1; }
  size_t kept() const { return kept_.size(); }

 private:
  struct Kept {
    uint64_t id;
    std::string text;
  };
  std::deque<Kept> kept_;
  size_t bytes_ = 0;
  uint64_t first_ = 0;  // the first id of this run
  uint64_t next_ = 0;
};

// Milliseconds since the epoch as "2027-01-04T15:20:01.234Z".
std::string iso_time(int64_t wall_ms);

}  // namespace tav
