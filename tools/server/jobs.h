// The server's jobs: each waits for the daemon's channels to appear, works
// on every channel (or the chosen slots) at once and gives a report. Here
// the records of a job and the runner's entry points; the card programs are
// in card_program.h, the report's JSON in job_codec.h and its printing in
// job_print.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/server/cards.h"
#include "tools/server/server.h"

namespace tav {

// Where `serve` offers its HTTP API, and where jobs look for a running server.
constexpr const char *DEFAULT_HTTP = "127.0.0.1:9997";

enum class PpsMode { None, Default, Rate };

struct JobOptions {
  ServerConfig server;
  std::string job;                 // serve inventory auth reset power reboot netcheck query
  int slots = 0;                   // channels expected; 0: whatever appears
  int64_t wait_ms = 35000;         // for the channels to appear
  std::set<uint32_t> slot_filter;  // empty: every slot
  // Channels whose cards are quarantined (set by the running server): a job
  // that chooses its cards (no slot named) skips them.
  std::set<uint32_t> quarantined;
  int board = -1;             // -1: every board
  std::optional<Bytes> rand;  // RUN GSM ALGORITHM challenge; random when absent
  PpsMode pps = PpsMode::Rate;
  bool reset_first = false;       // reset every card before working on it
  int64_t cmd_timeout_ms = 5000;  // per command
  int64_t atr_timeout_ms = 4000;  // after a reset
  bool json = false;
  bool wide = false;                // inventory table: every column (else within 100)
  std::string expect_file;          // card file to compare with
  bool power_off = true;            // power job: off (1) or on (0)
  bool confirm = false;             // power job: an unconfirmed switch is a failure
  int count = 1;                    // netcheck: checks per channel
  int64_t serve_ms = -1;            // serve: how long; -1 until a signal
  int progress = -1;                // -1: when stderr is a terminal
  std::string http = DEFAULT_HTTP;  // serve: the API's address; empty: none
  std::string server_url;           // run the job on this running server
  std::string tokens_file;          // serve: the API's tokens; empty: loopback only, no tokens
  std::string tls_cert, tls_key;    // serve: PEM files for HTTPS; empty: plain HTTP
  std::string token_file;           // a job on a running server: the token it shows
  std::string cacert;               // and the CA that verifies that server's HTTPS
  bool standalone = false;          // never on a running server
  bool on_running_server = false;   // set by the server for a job it hosts
  std::string iccid;                // the one card, by ICCID (the running server finds its slot)
  std::string db;      // serve: the registry (a file or postgresql:// URL); "": default
  bool no_db = false;  // serve: no registry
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
  int tries = 1;                // runs of the card's program (a lost command runs it again)
  bool kept = false;            // went on with the card as the job before left it: no reset, no PPS
  std::vector<int64_t> cmd_ms;  // round trip of every command sent
  std::vector<uint8_t> cmd_ins;  // its INS byte
  // Against the card file, when one was given.
  bool have_expect = false;
  bool iccid_ok = false, imsi_ok = false, spn_ok = false, sres_ok = false, kc_ok = false;
  bool matched() const { return have_expect && iccid_ok && imsi_ok && spn_ok && sres_ok && kc_ok; }
};

// How a simple job's work on one channel ended; the API answers from it.
enum class Outcome : uint8_t {
  Pending,       // not over yet
  Done,          // the card or slot answered, or the request went out
  NotReachable,  // the request could not be sent to the channel
  NotConfirmed,  // power: sent, but the slot reported no new state in time
  Ignored,       // power: the daemon does not do what was asked (its setting, the slot's state)
  NoAnswer,      // reset: no answer-to-reset; netcheck, query: a probe unanswered
  Interrupted,   // the job ended first
};

// Generic per-channel result of the simple jobs.
struct ActionResult {
  uint32_t id = 0;
  bool ok = false;
  Outcome outcome = Outcome::Pending;
  std::string detail;                             // for people: ATR after a reset, "sent", ...
  int64_t min_us = -1, avg_us = -1, max_us = -1;  // round trips
  int answered = 0, sent = 0;
};

struct JobReport {
  int exit_status = 0;
  int seen = 0;  // channels that appeared and passed the filter
  std::vector<CardResult> cards;
  std::vector<ActionResult> actions;
  int64_t wall_ms = 0;
  ServerStats stats;              // during the job; digest mismatches on its channels only
  std::string error;              // why the job failed as a whole
  std::vector<uint32_t> skipped;  // channels left out: their cards are quarantined
  // Slots of the card file (among those asked for) that no channel answered
  // for: differences too.
  std::vector<uint32_t> unseen;
};

class JobRunner;

// A job on a server whose loop someone else runs: begin, then step on every
// turn of the loop until it says it is over, then finish.
// How far a running job is: channels taken up, done, failed, skipped.
struct JobProgress {
  int seen = 0, done = 0, failed = 0, skipped = 0;
};

class Job {
 public:
  Job(Server &server, const JobOptions &opt);
  ~Job();
  void begin(int64_t now_ms);
  bool step(int64_t now_ms);
  // Nobody waits for the report any more: every card's work ends at its next
  // exchange boundary (as a card waiting between commands), and nothing not
  // yet sent is.
  void cancel(int64_t now_ms);
  JobReport finish(int64_t now_ms, bool interrupted);
  JobProgress progress() const;

 private:
  std::unique_ptr<JobRunner> runner_;
};

// Compares with the card file (when given) and sets the exit status.
void settle_report(const JobOptions &opt, const std::map<uint32_t, CardInfo> *cards,
                   JobReport *rep);

// The daemon's first keepalive comes within its 30 s period: how long a
// server that has just started waits for it.
constexpr int64_t FIRST_KEEPALIVE_MS = 35000;
// The progress line of a job waiting for its first channel, left_ms to go.
void print_keepalive_wait(const std::string &job, int64_t left_ms);

// Runs a job on a started server; prints nothing.
JobReport run_job(Loop &loop, Server &server, const JobOptions &opt);

// Installs SIGINT/SIGTERM handlers that stop the loop of the running job.
void install_stop_signals();
// Whether one of them came.
bool stop_requested();

}  // namespace tav
