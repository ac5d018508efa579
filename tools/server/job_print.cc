#include "tools/server/job_print.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tav {

namespace {

const char *yn(bool b) { return b ? "yes" : "NO"; }

std::string printable(const std::string &s) {
  std::string o;
  for (unsigned char c : s) o.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return o;
}

const char *power_name(Power p) {
  switch (p) {
    case Power::On:
      return "on";
    case Power::Off:
      return "off";
    default:
      return "-";
  }
}

// Seconds since the channel's last keepalive, or none.
std::string keepalive_age(const Channel &ch, const char *none) {
  if (ch.last_keepalive == 0) return none;
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", (mono_ms() - ch.last_keepalive) / 1000.0);
  return buf;
}

// A value not had (not read, not seen) is null.
nlohmann::ordered_json text_or_null(const std::string &s) {
  return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

nlohmann::ordered_json report_output_json(const JobOptions &opt, const JobReport &rep,
                                          const std::map<uint32_t, Channel> *channels) {
  const bool expect = !opt.expect_file.empty();
  nlohmann::ordered_json j = {
      {"job", opt.job}, {"ok", rep.exit_status == 0}, {"seen", rep.seen}, {"wall_ms", rep.wall_ms}};
  j["error"] = text_or_null(rep.error);
  if (!rep.skipped.empty()) j["skipped_quarantined"] = rep.skipped;
  if (expect) j["unseen"] = rep.unseen;
  j["stats"] = {{"messages", rep.stats.messages},
                {"bad_digests", rep.stats.bad_digests},
                {"repeats", rep.stats.repeats},
                {"garbage", rep.stats.garbage}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (opt.job == "inventory" || opt.job == "auth") {
    for (const auto &r : rep.cards) {
      nlohmann::ordered_json c = {
          {"id", r.id}, {"board", channel_board(r.id)}, {"slot", channel_slot(r.id)}, {"ok", r.ok}};
      c["error"] = text_or_null(r.error);
      c["atr"] = text_or_null(r.atr);
      c["pps_sent"] = text_or_null(r.pps_sent);
      c["pps_echo"] = text_or_null(r.pps_echo);
      if (opt.job == "inventory") {
        c["iccid"] = text_or_null(r.iccid);
        c["imsi"] = text_or_null(r.imsi);
        c["spn"] = text_or_null(r.spn);
      }
      c["rand"] = text_or_null(r.rand);
      c["sres"] = text_or_null(r.sres);
      c["kc"] = text_or_null(r.kc);
      c["kept"] = r.kept;
      c["ms"] = r.total_ms;
      c["tries"] = r.tries;
      c["cmd_ms"] = r.cmd_ms;
      if (expect && opt.job == "auth")
        c["match"] = {{"all", r.matched()}, {"sres", r.sres_ok}, {"kc", r.kc_ok}};
      else if (expect)
        c["match"] = {{"all", r.matched()}, {"iccid", r.iccid_ok}, {"imsi", r.imsi_ok},
                      {"spn", r.spn_ok},    {"sres", r.sres_ok},   {"kc", r.kc_ok}};
      list.push_back(std::move(c));
    }
  } else if (opt.job == "serve") {
    if (channels)
      for (const auto &[id, ch] : *channels) {
        nlohmann::ordered_json age = nullptr;
        if (ch.last_keepalive) age = std::stod(keepalive_age(ch, "0"));
        list.push_back(
            {{"id", id},
             {"board", ch.board()},
             {"slot", ch.slot()},
             {"transport", ch.tcp ? "tcp" : "udp"},
             {"address", channel_address(ch)},
             {"keepalive_age_s", age},
             {"power",
              ch.power == Power::Unknown ? nullptr : nlohmann::ordered_json(power_name(ch.power))},
             {"dev_on", ch.dev_on},
             {"atr", ch.atr_seen ? nlohmann::ordered_json(to_hex(ch.atr)) : nullptr},
             {"keepalives", ch.keepalives},
             {"sim_data", ch.sim_data},
             {"repeats", ch.repeats},
             {"bad_digests", ch.bad_digests}});
      }
  } else {
    for (const auto &a : rep.actions) {
      nlohmann::ordered_json c = {{"id", a.id},
                                  {"board", channel_board(a.id)},
                                  {"slot", channel_slot(a.id)},
                                  {"ok", a.ok},
                                  {"detail", a.detail}};
      // Round trips of the jobs that time one; null where none came.
      auto ms = [&a](int64_t us) {
        return a.min_us >= 0 ? nlohmann::ordered_json(us / 1000.0) : nlohmann::ordered_json();
      };
      c["min_ms"] = ms(a.min_us);
      c["avg_ms"] = ms(a.avg_us);
      c["max_ms"] = ms(a.max_us);
      list.push_back(std::move(c));
    }
  }
  j["channels"] = std::move(list);
  return j;
}

// Under -v every card's answer-to-reset, then the summary line.
void print_inventory_end(FILE *out, const JobOptions &opt, const JobReport &rep, int matched) {
  if (opt.job == "inventory" && opt.server.verbose >= 1)
    for (const auto &r : rep.cards)
      if (!r.atr.empty()) fprintf(out, "channel %u answer-to-reset %s\n", r.id, r.atr.c_str());
  int ok = 0;
  for (const auto &r : rep.cards) ok += r.ok;
  fprintf(out, "%d channels, %d read", static_cast<int>(rep.cards.size()), ok);
  if (!opt.expect_file.empty()) fprintf(out, ", %d matched the card file", matched);
  if (!rep.unseen.empty()) {
    std::string slots;
    for (uint32_t s : rep.unseen) slots += (slots.empty() ? "" : ",") + std::to_string(s);
    fprintf(out, ", %zu of its cards never seen (slots %s)", rep.unseen.size(), slots.c_str());
  }
  fprintf(out, ", %.1f s\n", rep.wall_ms / 1000.0);
}

}  // namespace

nlohmann::ordered_json job_output_json(const JobOptions &opt, const JobReport &report) {
  return report_output_json(opt, report, nullptr);
}

namespace {

std::string text_of(const nlohmann::json &j, const char *key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

int64_t us_of(const nlohmann::json &j, const char *key) {
  return j.contains(key) && j[key].is_number() ? static_cast<int64_t>(j[key].get<double>() * 1000)
                                               : -1;
}

}  // namespace

bool job_output_from_json(const nlohmann::json &j, JobReport *r, std::string *error) {
  try {
    const std::string job = j.at("job").get<std::string>();
    r->exit_status = j.at("ok").get<bool>() ? 0 : 1;
    r->seen = j.value("seen", 0);
    r->wall_ms = j.value("wall_ms", int64_t{0});
    r->error = text_of(j, "error");
    r->skipped = j.value("skipped_quarantined", std::vector<uint32_t>{});
    const nlohmann::json &st = j.at("stats");
    r->stats.messages = st.value("messages", uint64_t{0});
    r->stats.bad_digests = st.value("bad_digests", uint64_t{0});
    r->stats.repeats = st.value("repeats", uint64_t{0});
    r->stats.garbage = st.value("garbage", uint64_t{0});
    for (const auto &c : j.at("channels")) {
      if (job == "inventory" || job == "auth") {
        CardResult x;
        x.id = c.at("id").get<uint32_t>();
        x.ok = c.at("ok").get<bool>();
        x.error = text_of(c, "error");
        x.atr = text_of(c, "atr");
        x.pps_sent = text_of(c, "pps_sent");
        x.pps_echo = text_of(c, "pps_echo");
        x.iccid = text_of(c, "iccid");
        x.imsi = text_of(c, "imsi");
        x.spn = text_of(c, "spn");
        x.rand = text_of(c, "rand");
        x.sres = text_of(c, "sres");
        x.kc = text_of(c, "kc");
        x.kept = c.value("kept", false);
        x.total_ms = c.value("ms", int64_t{0});
        x.cmd_ms = c.value("cmd_ms", std::vector<int64_t>{});
        r->cards.push_back(std::move(x));
      } else {
        ActionResult a;
        a.id = c.at("id").get<uint32_t>();
        a.ok = c.at("ok").get<bool>();
        a.detail = text_of(c, "detail");
        a.min_us = us_of(c, "min_ms");
        a.avg_us = us_of(c, "avg_ms");
        a.max_us = us_of(c, "max_ms");
        r->actions.push_back(std::move(a));
      }
    }
  } catch (const nlohmann::json::exception &e) {
    *error = std::string("the server's report: ") + e.what();
    return false;
  }
  return true;
}

void print_report(FILE *out, const JobOptions &opt, const JobReport &rep,
                  const std::map<uint32_t, Channel> *channels) {
  const bool expect = !opt.expect_file.empty();
  if (opt.json) {
    fprintf(out, "%s\n", report_output_json(opt, rep, channels).dump().c_str());
    return;
  }
  if ((opt.job == "inventory" || opt.job == "auth") && opt.wide) {
    fprintf(out, "%-8s %-5s %-22s %-20s %-16s %-16s %-8s %-16s", "CHANNEL", "SLOT", "ICCID", "IMSI",
            "SPN", "PPS", "SRES", "KC");
    if (expect) fprintf(out, " %-5s %-5s %-5s %-5s", "ICCID", "IMSI", "SRES", "KC");
    fprintf(out, " %s\n", "STATUS");
    int matched = 0;
    for (const auto &r : rep.cards) {
      fprintf(out, "%-8u %-5u %-22s %-20s %-16s %-16s %-8s %-16s", r.id, channel_slot(r.id),
              r.iccid.c_str(), r.imsi.c_str(), printable(r.spn).c_str(),
              r.kept && r.pps_echo.empty() ? "kept" : r.pps_echo.c_str(), r.sres.c_str(),
              r.kc.c_str());
      if (expect) {
        if (r.have_expect) {
          const bool auth = opt.job == "auth";  // it reads no identity
          fprintf(out, " %-5s %-5s %-5s %-5s", auth ? "-" : yn(r.iccid_ok),
                  auth ? "-" : yn(r.imsi_ok), yn(r.sres_ok), yn(r.kc_ok));
        } else {
          fprintf(out, " %-23s", "(not in card file)");
        }
        matched += r.matched();
      }
      fprintf(out, " %s\n", r.ok ? "ok" : r.error.c_str());
    }
    print_inventory_end(out, opt, rep, matched);
  } else if (opt.job == "inventory" || opt.job == "auth") {
    // Within 100 columns: SPN and PPS, and which field differs, with --wide.
    fprintf(out, "%-7s %-4s %-20s %-15s %-8s %-16s", "CHANNEL", "SLOT", "ICCID", "IMSI", "SRES",
            "KC");
    if (expect) fprintf(out, " %-5s", "MATCH");
    fprintf(out, " %s\n", "STATUS");
    int matched = 0;
    for (const auto &r : rep.cards) {
      fprintf(out, "%-7u %-4u %-20s %-15s %-8s %-16s", r.id, channel_slot(r.id), r.iccid.c_str(),
              r.imsi.c_str(), r.sres.c_str(), r.kc.c_str());
      if (expect) fprintf(out, " %-5s", r.have_expect ? yn(r.matched()) : "-");
      matched += r.matched();
      fprintf(out, " %s\n", r.ok ? "ok" : r.error.c_str());
    }
    print_inventory_end(out, opt, rep, matched);
  } else if (opt.job == "serve") {
    fprintf(out, "%-8s %-5s %-5s %-4s %-21s %-6s %-5s %-6s %-10s %-8s %-7s %-6s %s\n", "CHANNEL",
            "BOARD", "SLOT", "NET", "ADDRESS", "KA AGE", "POWER", "DEV_ON", "KEEPALIVES",
            "SIM_DATA", "REPEATS", "DIGEST", "ATR");
    if (channels)
      for (const auto &[id, ch] : *channels)
        fprintf(out, "%-8u %-5u %-5u %-4s %-21s %-6s %-5s %-6s %-10llu %-8llu %-7llu %-6llu %s\n",
                id, ch.board(), ch.slot(), ch.tcp ? "tcp" : "udp", channel_address(ch).c_str(),
                keepalive_age(ch, "-").c_str(), power_name(ch.power), ch.dev_on ? "yes" : "no",
                static_cast<unsigned long long>(ch.keepalives),
                static_cast<unsigned long long>(ch.sim_data),
                static_cast<unsigned long long>(ch.repeats),
                static_cast<unsigned long long>(ch.bad_digests),
                ch.atr_seen ? to_hex(ch.atr).c_str() : "-");
  } else {
    bool timed = opt.job == "netcheck" || opt.job == "query" || opt.job == "reset";
    fprintf(out, "%-8s %-5s %-5s %-4s %s%s\n", "CHANNEL", "BOARD", "SLOT", "OK",
            timed ? "MIN/AVG/MAX ms        " : "", "DETAIL");
    for (const auto &a : rep.actions) {
      char t[64] = "";
      if (timed) {
        if (a.min_us >= 0) {
          char v[40];
          snprintf(v, sizeof v, "%.2f/%.2f/%.2f", a.min_us / 1000.0, a.avg_us / 1000.0,
                   a.max_us / 1000.0);
          snprintf(t, sizeof t, "%-22s", v);
        } else
          snprintf(t, sizeof t, "%-22s", "-");
      }
      fprintf(out, "%-8u %-5u %-5u %-4s %s %s\n", a.id, channel_board(a.id), channel_slot(a.id),
              a.ok ? "yes" : "NO", t, a.detail.c_str());
    }
  }
  const ServerStats &st = rep.stats;
  if (st.bad_digests || st.garbage)
    fprintf(out, "%llu digest mismatches, %llu bytes without a header\n",
            static_cast<unsigned long long>(st.bad_digests),
            static_cast<unsigned long long>(st.garbage));
  if (!rep.skipped.empty()) {
    fprintf(out, "%zu quarantined cards skipped (channels", rep.skipped.size());
    for (uint32_t id : rep.skipped) fprintf(out, " %u", id);
    fprintf(out, "); name a slot to run one, or clear its quarantine\n");
  }
  if (!rep.error.empty()) fprintf(out, "error: %s\n", rep.error.c_str());
}

}  // namespace tav