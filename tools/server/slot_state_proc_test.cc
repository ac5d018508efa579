// The slot state against a model, over the real processes: a board of four
// slots (its daemon obeying the server's power requests), the daemon and
// `tav_server serve`. A seeded random sequence of keypad and control-pipe
// switching, resets and power requests through the API, cards taken out and
// put in, daemon and server restarts; after every step the API's state of
// every slot must equal the model's, and the board's own power lines the
// model's, within a bounded settling time. TAV_MODEL_SEED replays a run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/proc_util.h"
#include "tools/server/client.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;
constexpr int SLOTS = 4;
constexpr int STEPS = 200;
// Beyond the daemon's no-card window and a keepalive's way.
constexpr int64_t SETTLE_MS = 8000;
// The daemon's reset window: a reset within it is swallowed.
constexpr int64_t RESET_WINDOW_MS = 600;

struct SlotModel {
  bool card = true;                // on the board
  bool held_off = false;           // the daemon's keypad toggle
  bool remote_off = false;         // switched off by a power request, not on again since
  bool server_remote_off = false;  // as far as the server knows (it forgets it when restarted)
  std::string state = "card";
  bool known = true;  // the server has heard of the slot since it started
};

struct Model {
  std::array<SlotModel, SLOTS + 1> slot;  // 1..SLOTS
  bool selecting = false;                 // the keypad's group 1..4 is selected
  bool dev_known = false;                 // the server knows the daemon obeys power requests

  // The slot's reset: the card answers, or none does.
  void reset(int k) { slot[k].state = slot[k].card ? "card" : "no_card"; }
  bool powered(int k) const { return slot[k].state != "off"; }
};

// The seed CI replays.
constexpr uint32_t CI_SEED = 2;

class SlotModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.make("tav_model"));
    dir_ = tmp_.dir();
    root_ = dir_ + "/root";
    // A new seed each run explores; CI takes one fixed seed, so that its
    // verdict is the code's and not the draw's (a seed a run finds failing
    // is replayed with the variable).
    const char *env = getenv("TAV_MODEL_SEED");
    const char *ci = getenv("CI");
    if (env)
      seed_ = static_cast<uint32_t>(strtoul(env, nullptr, 10));
    else if (ci && *ci && std::string(ci) != "false")
      seed_ = CI_SEED;
    else
      seed_ = std::random_device{}();
    rng_.seed(seed_);
  }
  void TearDown() override {
    serve_.stop();
    daemon_.stop();
    board_.stop();
    if (HasFailure())
      fprintf(stderr, "slot model: seed %u (replay with TAV_MODEL_SEED=%u)\n", seed_, seed_);
    EXPECT_TRUE(tmp_.finish(HasFailure()));
  }

  std::string path(const std::string &n) const { return dir_ + "/" + n; }

  void start_board() {
    std::string port = std::to_string(server_port(false));
    board_.spawn({BIN + "/tav_board", "--root", root_, "--slots", std::to_string(SLOTS), "--set",
                  "TAV_DEV_CH_EN=1", "--set", "TAV_SVR=127.0.0.1:" + port},
                 {}, path("board.out"), path("board.err"));
    ASSERT_TRUE(board_.wait_output("tav_board ready:", 10000)) << board_.err();
  }
  void start_daemon() {
    daemon_.spawn({BIN + "/tav_sim"}, {"TAV_SIM_ROOT=" + root_}, path("daemon.out"),
                  path("daemon.err"));
    ASSERT_EQ(board_cmd("wait --daemon"), 0) << read_file(path("cmd.out"));
  }
  void start_serve() {
    std::string port = std::to_string(server_port(false));
    serve_.spawn({BIN + "/tav_server", "serve", "--http", "127.0.0.1:0", "--udp-port", port,
                  "--tcp-port", port},
                 {}, path("serve.out"), path("serve.err"));
    const std::string tag = "HTTP API on http://";
    ASSERT_TRUE(serve_.wait_output(tag, 5000, true)) << serve_.err();
    std::string err = serve_.err();
    url_ = err.substr(err.find(tag) + tag.size() - 7);
    url_ = url_.substr(0, url_.find('/', 7));
  }
  int board_cmd(const std::string &args) {
    std::string cmd =
        BIN + "/tav_board --root " + root_ + " " + args + " > " + path("cmd.out") + " 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  nlohmann::json board_status() {
    board_cmd("status --json");
    return nlohmann::json::parse(read_file(path("cmd.out")), nullptr, false);
  }
  long call(const std::string &method, const std::string &what, nlohmann::json *out,
            const std::string &body = "") {
    long status = 0;
    std::string answer, err;
    if (!http_request(url_ + what, method, body, 15000, &status, &answer, &err)) return 0;
    *out = nlohmann::json::parse(answer, nullptr, false);
    return status;
  }

  // Whether the API and the board agree with the model now; what differs in *why.
  bool agrees(std::string *why) {
    nlohmann::json api, board = board_status();
    if (call("GET", "/api/slots", &api) != 200 || !board.contains("slot")) {
      *why = "no answer from the API or the board";
      return false;
    }
    bool ok = true;
    *why = "";
    for (int k = 1; k <= SLOTS; ++k) {
      SlotModel &m = model_.slot[k];
      nlohmann::json s = nullptr;
      for (const auto &x : api["slots"])
        if (x["index"] == k) s = x;
      std::string state = s.is_null() ? "(not listed)" : s["state"].get<std::string>();
      // A server started afresh learns a slot when it next talks; asked,
      // a slot it has not heard yet is silent.
      if (!m.known && state == m.state) m.known = true;
      bool fine = m.known ? state == m.state : state == "(not listed)" || state == "silent";
      if (fine && m.known) fine = s["power"] == model_.powered(k);
      // The slot's power line, 0 when powered, whether a card is in or not.
      bool board_powered = board["slot"][k - 1]["power"] == 0;
      if (board_powered != model_.powered(k)) fine = false;
      if (!fine) {
        ok = false;
        *why += "slot " + std::to_string(k) + ": model " + m.state + (m.known ? "" : " (unknown)") +
                ", API " + (s.is_null() ? state : s.dump()) + ", board powered " +
                (board_powered ? "yes" : "no") + "; ";
      }
    }
    return ok;
  }

  void settle(int step, const std::string &what) {
    int64_t until = mono_ms() + SETTLE_MS;
    std::string why;
    while (!agrees(&why)) {
      if (mono_ms() > until) {
        std::string steps;
        for (const auto &h : history_) steps += "  " + h + "\n";
        FAIL() << "seed " << seed_ << ", step " << step << " (" << what << "): " << why
               << "\nlast steps:\n"
               << steps << "server:\n"
               << serve_.err().substr(serve_.err().size() > 3000 ? serve_.err().size() - 3000 : 0);
      }
      usleep(50000);
    }
  }

  // A reset within the daemon's window of the last one would be swallowed:
  // steps that reset wait until the last reset's window is over.
  void wait_reset_window() {
    while (mono_ms() - last_reset_ < RESET_WINDOW_MS) usleep(20000);
  }

  void press(const std::string &key) {
    ASSERT_EQ(board_cmd("press " + key + " --ms 200"), 0) << read_file(path("cmd.out"));
    // The daemon takes a press that follows within three released scans
    // (60 ms) for the same press.
    int64_t until = mono_ms() + 2000;
    while (mono_ms() < until) {
      bool pressed = false;
      for (const auto &k : board_status()["keys"]) pressed = pressed || k["pressed"].get<bool>();
      if (!pressed) break;
      usleep(20000);
    }
    usleep(300000);
  }

  std::string step(int k, int action);

  TestDir tmp_;
  std::string dir_, root_, url_;
  Proc board_, daemon_, serve_;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
  Model model_;
  std::deque<std::string> history_;
  int64_t last_reset_ = 0;
};

// One step on slot k; what was done, or "" when the step does not apply now.
std::string SlotModelTest::step(int k, int action) {
  Model &md = model_;
  SlotModel &m = md.slot[k];
  const std::string slot = std::to_string(k);
  nlohmann::json j;
  switch (action) {
    case 0:  // the control pipe
    case 1: {
      bool on = action == 1;
      if (on) wait_reset_window();
      EXPECT_EQ(board_cmd(std::string("fifo ") + (on ? "SON" : "SOFF") + slot), 0);
      if (on) {
        md.reset(k);
        md.dev_known = true;
        last_reset_ = mono_ms();
      } else {
        m.state = "off";
      }
      m.known = true;
      return std::string(on ? "fifo SON" : "fifo SOFF") + slot;
    }
    case 2: {  // the keypad: select slots 1-4, then the slot's key
      wait_reset_window();
      if (!md.selecting) press("up");
      md.selecting = true;
      press(slot);
      if (m.held_off) {
        md.reset(k);
        md.dev_known = true;
        last_reset_ = mono_ms();
      } else {
        m.state = "off";
      }
      m.held_off = !m.held_off;
      m.known = true;
      return "key " + slot;
    }
    case 3: {  // a reset through the API
      if (!m.known) return "";
      wait_reset_window();
      long st = call("POST", "/api/slots/" + slot + "/reset", &j);
      EXPECT_EQ(st, m.card ? 200 : 504) << j.dump();
      last_reset_ = mono_ms();
      md.reset(k);
      return "reset " + slot + " (" + std::to_string(st) + ")";
    }
    case 4:
    case 5: {  // a power request through the API
      if (!m.known || !md.dev_known) return "";
      bool on = action == 5;
      if (on) wait_reset_window();
      long st = call("POST", "/api/slots/" + slot + "/power", &j,
                     on ? R"({"on":true})" : R"({"on":false})");
      if (!on) {
        m.state = "off";
        m.remote_off = m.held_off = m.server_remote_off = true;
      } else if (m.state == "off" && !m.server_remote_off) {
        // not sent: off on the board, as far as the server knows
      } else if (m.remote_off) {
        m.remote_off = m.held_off = m.server_remote_off = false;
        if (m.state == "off") {
          md.reset(k);
          last_reset_ = mono_ms();
        }
      }
      return std::string("power ") + (on ? "on " : "off ") + slot + " (" + std::to_string(st) +
             " " + j.value("detail", "") + ")";
    }
    case 6: {  // a card out or in; the first slot's card stays, so that a
               // daemon's start always shows in an answer-to-reset
      if (k == 1) return "";
      m.card = !m.card;
      EXPECT_EQ(board_cmd((m.card ? "insert " : "remove ") + slot), 0);
      return (m.card ? "insert " : "remove ") + slot;
    }
    case 7: {  // the daemon restarted: its start resets every slot
      wait_reset_window();
      nlohmann::json before;
      call("GET", "/api/slots", &before);
      daemon_.stop();
      start_daemon();
      // Until the server has every card's answer to the new daemon, its
      // view from before may still look right.
      auto card_data = [](const nlohmann::json &slots, int s) {
        for (const auto &x : slots["slots"])
          if (x["index"] == s) return x["counters"]["sim_data"].get<int64_t>();
        return int64_t{-1};
      };
      int64_t until = mono_ms() + SETTLE_MS;
      for (int s = 1; s <= SLOTS; ++s) {
        int64_t was = card_data(before, s);
        nlohmann::json now;
        while (md.slot[s].card && was >= 0 && mono_ms() < until &&
               (call("GET", "/api/slots", &now) != 200 || card_data(now, s) == was))
          usleep(50000);
      }
      for (int s = 1; s <= SLOTS; ++s) {
        md.reset(s);
        md.slot[s].held_off = md.slot[s].remote_off = md.slot[s].server_remote_off = false;
      }
      md.selecting = md.dev_known = false;
      last_reset_ = mono_ms();
      return "daemon restarted";
    }
    default: {  // the server restarted: it knows nothing until slots talk
      serve_.stop();
      start_serve();
      for (int s = 1; s <= SLOTS; ++s) md.slot[s].known = md.slot[s].server_remote_off = false;
      md.dev_known = false;
      return "server restarted";
    }
  }
}

TEST_F(SlotModelTest, ApiFollowsEverySlotThroughRandomSteps) {
  fprintf(stderr, "slot model: seed %u\n", seed_);
  ASSERT_NO_FATAL_FAILURE(start_board());
  ASSERT_NO_FATAL_FAILURE(start_serve());
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  last_reset_ = mono_ms();
  ASSERT_NO_FATAL_FAILURE(settle(0, "start"));
  // Weights of the actions: switching and resets most, restarts seldom.
  std::discrete_distribution<int> pick({3, 3, 3, 4, 2, 2, 3, 1, 1});
  std::uniform_int_distribution<int> slot(1, SLOTS);
  for (int i = 1; i <= STEPS; ++i) {
    std::string what;
    while (what.empty()) {
      int action = pick(rng_);
      what = step(slot(rng_), action);
      if (HasFatalFailure()) return;
    }
    history_.push_back(std::to_string(i) + ": " + what);
    if (history_.size() > 12) history_.pop_front();
    ASSERT_NO_FATAL_FAILURE(settle(i, what));
  }
}

}  // namespace
}  // namespace tav
