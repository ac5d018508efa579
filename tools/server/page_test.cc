// The live page in a real browser: the board, the daemon and `tav_server
// serve` as processes, headless Chromium driven over its DevTools pipe
// (requests on descriptor 3, answers on 4, each message ended by a NUL).
// Every slot must be on the page, and a reset clicked must show the card's
// new answer-to-reset. A screenshot is saved in the build tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/proc_util.h"
#include "tools/server/client.h"
#include "tools/server/loop.h"

namespace tav {
namespace {

const std::string BIN = TAV_BIN_DIR;
const char *CHROMIUM = "/usr/bin/chromium";

class Browser {
 public:
  ~Browser() { stop(); }

  bool start(const std::string &url, const std::string &profile, const std::string &log,
             const std::string &size = "1280,720") {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) < 0 || pipe2(from, O_CLOEXEC) < 0) return false;
    std::vector<std::string> args = {CHROMIUM,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile,
                                     "--window-size=" + size,
                                     "--hide-scrollbars"};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
    args.push_back(url);
    int l = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // DevTools reads from the child's 3 and writes to its 4.
    bool started = chromium_.start(args, tavtest::environment_with({}), l, l, {to[0], from[1]});
    if (l >= 0) close(l);
    close(to[0]);
    close(from[1]);
    out_ = to[1];
    in_ = from[0];
    return started;
  }

  void stop() {
    // Closing the pipes first lets the browser see the end of its commands before it is stopped.
    // The reset to -1 makes a second stop harmless, as when the destructor follows the test's own
    // call.
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    out_ = in_ = -1;
    chromium_.stop(5000);
  }

  // One DevTools command; its result, or null after the time limit or an error.
  nlohmann::json call(const std::string &method, nlohmann::json params = nlohmann::json::object(),
                      int64_t ms = 10000) {
    int id = next_id_++;
    nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Before attach the commands go to the browser as a whole; afterwards each one carries the
    // page's session.
    if (!session_.empty()) msg["sessionId"] = session_;
    std::string text = msg.dump();
    text.push_back('\0');
    // A short write would leave half a message in the pipe, so it counts as a failure.
    if (write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    int64_t end = mono_ms() + ms;
    while (mono_ms() < end) {
      size_t nul;
      // One read may bring several messages or part of one. Complete ones are taken off the front;
      // the rest stays in buf_ for the next read, even one in a later call.
      while ((nul = buf_.find('\0')) != std::string::npos) {
        // With exceptions switched off, bad JSON gives a discarded value, which is_object()
        // rejects.
        auto j = nlohmann::json::parse(buf_.substr(0, nul), nullptr, false);
        buf_.erase(0, nul + 1);
        // Events carry no id and read as -1, which never matches because ids start at 1; they are
        // dropped, as are late answers to earlier calls.
        if (j.is_object() && j.value("id", -1) == id)
          return j.contains("result") ? j["result"] : nullptr;
      }
      pollfd p{in_, POLLIN, 0};
      // Waits in slices of 100 ms, so that the time limit is checked even when the browser is
      // silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return nullptr;
  }

  // Attaches to the page the browser opened.
  bool attach() {
    // The page may not be listed right after the start, so this tries up to 50 times with 100 ms
    // between tries.
    for (int i = 0; i < 50; ++i) {
      nlohmann::json r = call("Target.getTargets");
      if (r.is_object())
        for (const auto &t : r["targetInfos"])
          if (t["type"] == "page") {
            nlohmann::json a =
                call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}});
            if (!a.is_object()) return false;
            session_ = a["sessionId"];
            return true;
          }
      usleep(100000);
    }
    return false;
  }

  // The page as it shows now, as a PNG file.
  bool screenshot(const std::string &file) {
    nlohmann::json shot = call("Page.captureScreenshot", {{"format", "png"}});
    if (!shot.is_object() || !shot["data"].is_string()) return false;
    std::string b64 = shot["data"];
    std::string png(b64.size() * 3 / 4 + 3, '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(png.data()),
                              reinterpret_cast<const unsigned char *>(b64.data()),
                              static_cast<int>(b64.size()));
    if (len <= 0) return false;
    png.resize(static_cast<size_t>(len) - std::count(b64.end() - 2, b64.end(), '='));
    std::ofstream(file, std::ios::binary) << png;
    return png.substr(1, 3) == "PNG";
  }

  // A key pressed and let go, sent to whatever has the focus.
  void press(const std::string &key, int code, const std::string &text = "") {
    nlohmann::json down = {
        {"type", "keyDown"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}};
    if (!text.empty()) down["text"] = text;
    call("Input.dispatchKeyEvent", down);
    call("Input.dispatchKeyEvent",
         {{"type", "keyUp"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}});
  }

  nlohmann::json eval(const std::string &expr) {
    // returnByValue asks for the value itself instead of a handle to an object. call has already
    // removed the outer "result"; the one read below is the evaluation's own, and it has no value
    // for undefined, which becomes null.
    nlohmann::json r = call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
    if (!r.is_object() || !r.contains("result")) return nullptr;
    return r["result"].value("value", nlohmann::json(nullptr));
  }

  // Waits until the expression is true on the page.
  bool wait_true(const std::string &expr, int64_t ms) {
    int64_t end = mono_ms() + ms;
    while (mono_ms() < end) {
      // Only a JSON true counts; the null of a failed call just leads to another try.
      if (eval(expr) == true) return true;
      usleep(100000);
    }
    return false;
  }

 private:
  tavtest::ChildProcess chromium_;
  int out_ = -1, in_ = -1;
  int next_id_ = 1;
  std::string buf_, session_;
};

// A full board at a glance: 128 slots in one 1400 x 1000 screen, a slot
// switched off through the board shown so within 2 s, the summary line's
// counts those of the API.
TEST(LivePage, AFullBoardFitsOneScreenAndFollowsTheBoard) {
  ASSERT_EQ(access(CHROMIUM, X_OK), 0) << "chromium is missing: make deps-test installs it";
  TestDir tmp;
  ASSERT_TRUE(tmp.make("tav_page"));
  const std::string dir = tmp.dir();
  auto path = [&](const char *name) { return dir + "/" + name; };
  ServedBoard served;
  std::string err;
  ASSERT_TRUE(served.start(BIN, dir, 128, true, {}, &err)) << err;
  const std::string url = served.url;
  std::string cmd;

  Browser browser;
  ASSERT_TRUE(browser.start(url + "/", path("profile"), path("chromium.log"), "1400,1000"));
  ASSERT_TRUE(browser.attach()) << read_file(path("chromium.log"));
  const std::string fleet = "document.querySelector('#fleet')";
  EXPECT_TRUE(browser.wait_true("document.querySelectorAll('[data-cell]').length === 128 && " +
                                    fleet + ".dataset.ok === '128'",
                                40000))
      << browser.eval(fleet + ".textContent");
  // Every cell inside the first screen, none scrolled away or hidden.
  EXPECT_EQ(browser.eval("[...document.querySelectorAll('[data-cell]')].every(c => {"
                         " const r = c.getBoundingClientRect();"
                         " return r.width > 20 && r.height > 20 && r.bottom <= 1000 && "
                         "r.right <= 1400 && r.bottom <= innerHeight; })"),
            true);
  EXPECT_EQ(browser.eval(fleet + ".textContent"),
            "128 ok \u00b7 0 off \u00b7 0 lost \u00b7 0 quarantined");

  // An inventory of every card: the cells' details get their last command
  // and the sparkline its first point.
  long st = 0;
  std::string body;
  EXPECT_TRUE(http_request(url + "/api/inventory", "POST", "{}", 60000, &st, &body, &err,
                           {"Content-Type: application/json"}));
  EXPECT_EQ(st, 200) << body.substr(0, 300);
  // Its progress came as events: the header names it and its count.
  EXPECT_TRUE(browser.wait_true(
      "/inventory #\\d+: 128\\/128 done/.test(document.querySelector('#jobs').textContent)", 5000))
      << browser.eval("document.querySelector('#jobs').textContent");

  // The server's own reads of the cards' identities done, no card busy:
  // the switch below then races nothing the server sends.
  auto settled = [&] {
    if (!http_request(url + "/api/slots", "GET", "", 5000, &st, &body, &err)) return false;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return false;
    for (const auto &sl : j["slots"])
      if (sl.value("busy", true) || !sl.contains("iccid") || !sl["iccid"].is_string()) return false;
    return true;
  };
  int64_t until = mono_ms() + 30000;
  while (mono_ms() < until && !settled()) usleep(200000);
  EXPECT_TRUE(settled()) << body.substr(0, 500);

  // Slot 5 switched off on the board: its cell says so within 2 s, in
  // words as well as colour.
  const std::string cell = "document.querySelector('[data-cell=\"5\"]')";
  cmd = BIN + "/tav_board --root " + path("root") + " fifo SOFF5";
  ASSERT_EQ(system(cmd.c_str()), 0);
  int64_t t0 = mono_ms();
  EXPECT_TRUE(browser.wait_true(cell + ".classList.contains('s-off')", 2000))
      << browser.eval(cell + ".className");
  printf("slot 5 shown off %lld ms after the board switched it\n",
         static_cast<long long>(mono_ms() - t0));
  EXPECT_EQ(browser.eval(cell + ".getAttribute('aria-label')"), "slot 5: off");
  // A card taken out and its slot reset: no card, told apart from off.
  cmd = BIN + "/tav_board --root " + path("root") + " remove 9";
  ASSERT_EQ(system(cmd.c_str()), 0);
  http_request(url + "/api/slots/9/reset", "POST", "{}", 10000, &st, &body, &err,
               {"Content-Type: application/json"});
  EXPECT_TRUE(browser.wait_true(
      "document.querySelector('[data-cell=\"9\"]').classList.contains('s-no_card')", 5000));

  // The summary's counts are the API's.
  ASSERT_TRUE(http_request(url + "/api/slots", "GET", "", 5000, &st, &body, &err));
  auto j = nlohmann::json::parse(body);
  std::map<std::string, int> n;
  for (const auto &sl : j["slots"]) {
    std::string state = sl["state"];
    n[state == "card" ? "ok" : state == "held_off" ? "off" : state]++;
  }
  for (const char *k : {"ok", "off", "lost", "no_card"})
    EXPECT_TRUE(
        browser.wait_true(fleet + ".dataset." + k + " === '" + std::to_string(n[k]) + "'", 3000))
        << k << ": " << browser.eval(fleet + ".textContent");
  EXPECT_EQ(n["ok"], 126);

  // Keyboard: a focused cell shows its slot in the detail panel.
  browser.eval("document.querySelector('[data-cell=\"12\"]').focus()");
  EXPECT_TRUE(browser.wait_true(
      "document.querySelector('#detail h3').textContent.startsWith('Board 0 slot 12')", 2000));
  EXPECT_TRUE(browser.screenshot(TAV_SHOT_DIR "/page-128.png"));

  // The card's own view, by keyboard alone: Enter on the cell goes to its
  // detail panel's card button, Enter there opens the registry's view of the
  // card, with its ICCID, where it has been and the inventory's result.
  std::string iccid;
  for (const auto &sl : j["slots"])
    if (sl["id"] == 12 && sl["iccid"].is_string()) iccid = sl["iccid"];
  ASSERT_GE(iccid.size(), 18u) << j.dump().substr(0, 300);
  const std::string last6 = iccid.substr(iccid.size() - 6);
  browser.press("Enter", 13, "\r");
  EXPECT_TRUE(browser.wait_true(
      "document.activeElement && document.activeElement.matches('#detail button.card-view')", 2000))
      << browser.eval("document.activeElement && document.activeElement.outerHTML");
  browser.press("Enter", 13, "\r");
  const std::string card = "document.querySelector('#card')";
  EXPECT_TRUE(browser.wait_true(
      "!" + card + ".hidden && " + card + ".querySelector('dl.about dd') && " + card +
          ".querySelector('dl.about dd').textContent === '" + iccid + "' && " + card +
          ".querySelectorAll('table.history tr').length >= 2 && " + card +
          ".querySelector('table.results td.o-matched, table.results td.o-done') !== null",
      5000))
      << browser.eval(card + ".innerText");
  EXPECT_EQ(browser.eval(card + ".querySelector('h3').textContent.startsWith('Card \u2026" + last6 +
                         "')"),
            true);
  // The cell shows the short form of the same ICCID.
  EXPECT_EQ(browser.eval("document.querySelector('[data-cell=\"12\"] .i').textContent"),
            "\u2026" + last6);
  EXPECT_TRUE(browser.screenshot(TAV_SHOT_DIR "/page-card.png"));
  browser.press("Escape", 27);
  EXPECT_TRUE(browser.wait_true(card + ".hidden", 2000));

  browser.stop();
  served.stop();
  EXPECT_TRUE(tmp.finish(::testing::Test::HasFailure()));
}

TEST(LivePage, ShowsEverySlotAndAClickedReset) {
  ASSERT_EQ(access(CHROMIUM, X_OK), 0) << "chromium is missing: make deps-test installs it";
  TestDir tmp;
  ASSERT_TRUE(tmp.make("tav_page"));
  const std::string dir = tmp.dir();
  auto path = [&](const char *name) { return dir + "/" + name; };
  const int slots = 8;
  ServedBoard served;
  std::string err;
  ASSERT_TRUE(served.start(BIN, dir, slots, true, {}, &err)) << err;
  const std::string url = served.url + "/";

  Browser browser;
  ASSERT_TRUE(browser.start(url, path("profile"), path("chromium.log")));
  ASSERT_TRUE(browser.attach()) << read_file(path("chromium.log"));
  const std::string n = std::to_string(slots);
  EXPECT_TRUE(browser.wait_true("document.querySelectorAll('[data-slot]').length === " + n +
                                    " && "
                                    "[...document.querySelectorAll('[data-slot] .atr')]"
                                    ".every(e => e.textContent.startsWith('ATR 3B'))",
                                15000))
      << browser.eval("document.body.innerText");
  for (int id = 1; id <= slots; ++id)
    EXPECT_EQ(
        browser.eval("!!document.querySelector('[data-slot=\"" + std::to_string(id) + "\"]')"),
        true)
        << id;

  // A reset clicked: the tile shows a fresh answer-to-reset.
  const std::string tile = "document.querySelector('[data-slot=\"2\"]')";
  nlohmann::json before = browser.eval("Number(" + tile + ".dataset.atrCount)");
  ASSERT_TRUE(before.is_number());
  browser.eval(tile + ".querySelector('button.reset').click()");
  EXPECT_TRUE(browser.wait_true("Number(" + tile + ".dataset.atrCount) > " + before.dump() +
                                    " && " + tile +
                                    ".querySelector('.atr').textContent.startsWith('ATR 3B')",
                                10000))
      << browser.eval(tile + ".innerText");

  // An APDU through the page's form: SELECT MF answered with 9F xx.
  browser.eval(
      "document.querySelector('#apdu-slot').value = '3';"
      "document.querySelector('#apdu-form button').click()");
  EXPECT_TRUE(
      browser.wait_true("document.querySelector('#answer').textContent.startsWith('9F')", 10000))
      << browser.eval("document.querySelector('#answer').textContent");

  // A card failing its auths (RUN GSM ALGORITHM refused with 6B00) is
  // quarantined: the page says so, and its button clears it.
  for (int i = 0; i < 3; ++i) {
    long st = 0;
    std::string body, e;
    EXPECT_TRUE(http_request(url + "api/slots/4/apdu", "POST",
                             R"({"apdu":"A08801001000112233445566778899AABBCCDDEEFF"})", 10000, &st,
                             &body, &e, {"Content-Type: application/json"}));
    EXPECT_NE(body.find("6B00"), std::string::npos) << body;
  }
  const std::string four = "document.querySelector('[data-slot=\"4\"]')";
  const std::string fleet = "document.querySelector('#fleet')";
  EXPECT_TRUE(browser.wait_true(fleet + ".dataset.quarantined === '1' && " + four +
                                    ".classList.contains('quarantined') && !" + four +
                                    ".querySelector('button.clear-quarantine').hidden",
                                10000))
      << browser.eval(fleet + ".textContent");
  browser.eval(four + ".querySelector('button.clear-quarantine').click()");
  EXPECT_TRUE(browser.wait_true(
      fleet + ".dataset.quarantined === '0' && !" + four + ".classList.contains('quarantined')",
      10000))
      << browser.eval(fleet + ".textContent");

  // Another card in slot 1 (the board's card file changed, the board
  // started again): the swap is said in the log and on the slot's tile.
  {
    std::string cards = read_file(dir + "/cards.csv");
    size_t line = cards.find('\n') + 1, a = cards.find(',', line), b = cards.find(',', a + 1);
    cards.replace(a + 1, b - a - 1, "8988003030000000019");
    std::ofstream(dir + "/cards.csv") << cards;
  }
  ASSERT_TRUE(served.restart_board(&err)) << err;
  const std::string one = "document.querySelector('[data-slot=\"1\"]')";
  EXPECT_TRUE(browser.wait_true(
      one + ".classList.contains('swapped') && " + one +
          ".querySelector('.ident').textContent.includes('ICCID \u2026000019') && "
          "document.querySelector('#log').textContent.includes('card swapped: ICCID "
          "8988003030000000019')",
      30000))
      << browser.eval(one + ".innerText") << "\n"
      << browser.eval("document.querySelector('#log').textContent");

  EXPECT_TRUE(browser.screenshot(TAV_SHOT_DIR "/page.png"));

  browser.stop();
  served.stop();
  EXPECT_TRUE(tmp.finish(::testing::Test::HasFailure()));
}

// A server that wants a token: the page asks for it, keeps it in the tab's
// session storage, sends it as a header (never in a URL), and then works as
// without tokens.
TEST(LivePage, AsksForTheTokenAndSendsItAsAHeader) {
  ASSERT_EQ(access(CHROMIUM, X_OK), 0) << "chromium is missing: make deps-test installs it";
  TestDir tmp;
  ASSERT_TRUE(tmp.make("tav_page"));
  const std::string dir = tmp.dir();
  auto path = [&](const char *name) { return dir + "/" + name; };
  std::string cmd = BIN + "/tav_server --tokens " + path("tokens") + " token add alice operate > " +
                    path("alice") + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string secret = read_file(path("alice"));
  secret = secret.substr(0, secret.find('\n'));
  ASSERT_EQ(secret.rfind("tav_", 0), 0u);
  ServedBoard served;
  std::string err;
  ASSERT_TRUE(served.start(BIN, dir, 2, false, {"--tokens", path("tokens")}, &err)) << err;
  const std::string url = served.url + "/";

  Browser browser;
  ASSERT_TRUE(browser.start(url, path("profile"), path("chromium.log")));
  ASSERT_TRUE(browser.attach()) << read_file(path("chromium.log"));
  EXPECT_TRUE(browser.wait_true("!document.querySelector('#login').hidden", 10000))
      << browser.eval("document.body.innerText");
  browser.eval("document.querySelector('#token').value = '" + secret +
               "';"
               "document.querySelector('#login button').click()");
  EXPECT_TRUE(
      browser.wait_true("document.querySelector('#status').textContent === 'live' && "
                        "document.querySelectorAll('[data-slot]').length === 2",
                        15000))
      << browser.eval("document.body.innerText");
  EXPECT_EQ(browser.eval("sessionStorage.getItem('tav_server_token')"), secret);
  EXPECT_EQ(browser.eval("location.href.includes('" + secret.substr(4) + "')"), false);
  EXPECT_EQ(browser.eval("document.querySelector('#login').hidden"), true);
  // A command from the page carries the token: the reset is done, and the
  // audit trail has it under alice's name.
  const std::string tile = "document.querySelector('[data-slot=\"1\"]')";
  EXPECT_TRUE(
      browser.wait_true(tile + ".querySelector('.atr').textContent.startsWith('ATR 3B')", 10000));
  nlohmann::json before = browser.eval("Number(" + tile + ".dataset.atrCount)");
  browser.eval(tile + ".querySelector('button.reset').click()");
  EXPECT_TRUE(browser.wait_true("Number(" + tile + ".dataset.atrCount) > " + before.dump(), 10000))
      << browser.eval(tile + ".innerText");
  EXPECT_TRUE(
      served.serve.wait_output("audit: alice POST /api/slots/1/reset card 1 -> 200", 5000, true))
      << served.serve.err();

  browser.stop();
  served.stop();
  EXPECT_EQ(read_file(path("serve.err")).find(secret.substr(4)), std::string::npos);
  EXPECT_TRUE(tmp.finish(::testing::Test::HasFailure()));
}

}  // namespace
}  // namespace tav
