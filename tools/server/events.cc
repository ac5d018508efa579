#include "tools/server/events.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tav {

std::string iso_time(int64_t wall_ms) {
  time_t s = static_cast<time_t>(wall_ms / 1000);
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(wall_ms % 1000));
  return buf;
}

EventLog::EventLog(int64_t start_wall_ms)
    : first_(static_cast<uint64_t>(start_wall_ms) * 1000 + 1), next_(first_) {}

const std::string &EventLog::add(const std::string &name, std::string_view data, int64_t wall_ms) {
  uint64_t id = next_++;
  std::string text = "id: " + std::to_string(id) + "\nevent: " + name + "\ndata: ";
  // The time goes in as the object's last member.
  if (data.size() >= 2 && data.back() == '}') {
    text.append(data.substr(0, data.size() - 1));
    text += data.size() > 2 ? "," : "";
  } else {
    text += "{\"data\":";
    text.append(data);
    text += ",";
  }
  text += "\"time\":\"" + iso_time(wall_ms) + "\"}\n\n";
  kept_.push_back({id, std::move(text)});
  bytes_ += kept_.back().text.size();
  while (kept_.size() > EVENT_BACKLOG || (bytes_ > EVENT_BACKLOG_BYTES && kept_.size() > 1)) {
    bytes_ -= kept_.front().text.size();
    kept_.pop_front();
  }
  return kept_.back().text;
}

std::string EventLog::since(std::string_view last_event_id, int64_t wall_ms,
                            size_t max_bytes) const {
  if (last_event_id.empty()) return "";
  uint64_t last = 0;
  bool number = last_event_id.size() <= 19;
  for (char c : last_event_id) {
    number = number && c >= '0' && c <= '9';
    if (number) last = last * 10 + static_cast<uint64_t>(c - '0');
  }
  // An id of another run, of the future or not a number: nothing after it
  // can be told apart, so all of it counts as missed.
  bool ours = number && last + 1 >= first_ && last < next_;
  if (!ours) last = first_ - 1;
  // The newest events that fit; what the client is owed before them is missed.
  size_t start = kept_.size(), bytes = 0;
  while (start > 0 && kept_[start - 1].id > last &&
         bytes + kept_[start - 1].text.size() <= max_bytes)
    bytes += kept_[--start].text.size();
  uint64_t from = start < kept_.size() ? kept_[start].id : next_;
  std::string out;
  if (!ours || from > last + 1) {
    nlohmann::json d = {{"time", iso_time(wall_ms)}, {"last_event_id", std::string(last_event_id)}};
    d["missed"] = ours ? nlohmann::json(from - last - 1) : nlohmann::json(nullptr);
    out = "id: " + std::to_string(from - 1) + "\nevent: missed\ndata: " + d.dump() + "\n\n";
  }
  for (size_t i = start; i < kept_.size(); ++i) out += kept_[i].text;
  return out;
}

}  // namespace tav
