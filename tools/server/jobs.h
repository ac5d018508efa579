// The server's jobs: each waits for the daemon's channels to appear, works
// on every channel (or the chosen slots) at once, and prints a table or JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/server/cards.h"
#include "tools/server/server.h"

namespace tav {

enum class PpsMode { None, Default, Rate };

struct JobOptions {
  ServerConfig server;
  std::string job;                 // serve inventory auth reset power reboot netcheck query
  int slots = 0;                   // channels expected; 0: whatever appears
  int64_t wait_ms = 35000;         // for the channels to appear
  std::set<uint32_t> slot_filter;  // empty: every slot
  int board = -1;                  // -1: every board
  std::optional<Bytes> rand;       // RUN GSM ALGORITHM challenge; random when absent
  PpsMode pps = PpsMode::Rate;
  bool reset_first = false;        // reset every card before working on it
  int64_t cmd_timeout_ms = 5000;   // per command
  int64_t atr_timeout_ms = 4000;   // after a reset
  bool json = false;
  std::string expect_file;         // card file to compare with
  bool power_off = true;           // power job: off (1) or on (0)
  int count = 1;                   // netcheck: checks per channel
  int64_t serve_ms = -1;           // serve: how long; -1 until a signal
  int progress = -1;               // -1: when stderr is a terminal
};

// One channel's inventory (or auth) result.
struct CardResult {
  uint32_t id = 0;
  bool ok = false;
  std::string error;
  std::string atr, pps_sent, pps_echo;
  std::string iccid, imsi, spn;
  std::string rand, sres, kc;
  int64_t total_ms = 0;
  std::vector<int64_t> cmd_ms;   // round trip of every command sent
  std::vector<uint8_t> cmd_ins;  // its INS byte
  // Against the card file, when one was given.
  bool have_expect = false;
  bool iccid_ok = false, imsi_ok = false, spn_ok = false, sres_ok = false, kc_ok = false;
  bool matched() const { return have_expect && iccid_ok && imsi_ok && spn_ok && sres_ok && kc_ok; }
};

// Generic per-channel result of the simple jobs.
struct ActionResult {
  uint32_t id = 0;
  bool ok = false;
  std::string detail;  // ATR after a reset, "sent", ...
  int64_t min_us = -1, avg_us = -1, max_us = -1;  // round trips
  int answered = 0, sent = 0;
};

struct JobReport {
  int exit_status = 0;
  int seen = 0;  // channels that appeared and passed the filter
  std::vector<CardResult> cards;
  std::vector<ActionResult> actions;
  int64_t wall_ms = 0;
  std::string error;  // why the job failed as a whole
};

// Runs a job on a started server; prints nothing.
JobReport run_job(Loop &loop, Server &server, const JobOptions &opt);
// Prints a report as a table or JSON.
void print_report(FILE *out, const JobOptions &opt, const JobReport &report, Server &server);
// Starts a server from the options, runs the job, prints; the exit status.
int job_main(const JobOptions &opt);

// Installs SIGINT/SIGTERM handlers that stop the loop of the running job.
void install_stop_signals();

}  // namespace tav
