#include "bench/wan_rig.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/server/client.h"
#include "tools/server/job_codec.h"
#include "tools/server/job_print.h"
#include "tools/server/jobs.h"

namespace tav {

namespace {

constexpr const char *RC4_KEY = "tav-wan";

std::string slot_list(int slots) {
  std::string s = "[";
  for (int i = 1; i <= slots; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s + "]";
}

}  // namespace

const char *wan_transport_name(WanTransport t) {
  switch (t) {
    case WanTransport::Udp:
      return "UDP";
    case WanTransport::Tcp:
      return "TCP";
    default:
      return "RC4";
  }
}

void WanTally::add(const WanTally &o) {
  right += o.right;
  failed += o.failed;
  wrong += o.wrong;
  ms.insert(ms.end(), o.ms.begin(), o.ms.end());
  failures.insert(failures.end(), o.failures.begin(), o.failures.end());
  wrongs.insert(wrongs.end(), o.wrongs.begin(), o.wrongs.end());
}

int64_t wan_percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool WanRig::start(const std::string &bin, const std::string &dir, WanPath &path, WanTransport t,
                   int slots, const std::vector<std::string> &serve_extra, std::string *error) {
  slots_ = slots;
  const bool rc4 = t == WanTransport::Rc4, tcp = t == WanTransport::Tcp;
  const std::string cards = dir + "/cards.csv";
  if (system((bin + "/tav_board --print-cards --slots " + std::to_string(slots) + " > " + cards)
                 .c_str()) != 0 ||
      !load_cards(cards, &cards_, error))
    return false;
  const std::string port = std::to_string(server_port(false));
  const std::string served = std::to_string(server_port(rc4));
  std::vector<std::string> args = {
      bin + "/tav_server", "serve",      "--listen", "0.0.0.0",    "--http",
      "127.0.0.1:0",       "--udp-port", served,     "--tcp-port", served};
  if (rc4) args.insert(args.end(), {"--rc4-key", RC4_KEY});
  args.insert(args.end(), serve_extra.begin(), serve_extra.end());
  serve_err_ = dir + "/serve.err";
  serve_.spawn(args, {}, dir + "/serve.out", serve_err_);
  const std::string tag = "HTTP API on http://";
  if (!serve_.wait_output(tag, 5000, true)) {
    *error = "serve did not start: " + serve_.err();
    return false;
  }
  std::string err = serve_.err();
  url_ = err.substr(err.find(tag) + tag.size() - 7);
  url_ = url_.substr(0, url_.find('/', 7));

  const std::string root = dir + "/root";
  std::vector<std::string> b = {bin + "/tav_board",
                                "--root",
                                root,
                                "--slots",
                                std::to_string(slots),
                                "--cards",
                                cards,
                                "--set",
                                "TAV_SVR=" + std::string(WanPath::SERVER_IP) + ":" + port};
  if (tcp) b.insert(b.end(), {"--set", "TAV_MODE=cli", "--set", "TAV_NET_TYPE=1"});
  if (rc4) b.insert(b.end(), {"--set", std::string("TAV_RC4_KEY=") + RC4_KEY});
  board_.spawn(path.in_board(b), {}, dir + "/board.out", dir + "/board.err");
  if (!board_.wait_output("tav_board ready:", 20000)) {
    *error = "board did not start: " + board_.err();
    return false;
  }
  daemon_.spawn(path.in_board({bin + "/tav_sim"}), {"TAV_SIM_ROOT=" + root}, dir + "/daemon.out",
                dir + "/daemon.err");
  int64_t end = tools::mono_ms() + 60000;
  while (tools::mono_ms() < end) {
    long st = 0;
    std::string answer, e;
    if (http_request(url_ + "/api/slots", "GET", "", 5000, &st, &answer, &e) && st == 200) {
      auto j = nlohmann::json::parse(answer, nullptr, false);
      int known = 0;
      if (j.is_object())
        for (const auto &s : j["slots"]) known += s.value("state", "") != "lost";
      if (known == slots) return true;
    }
    usleep(100000);
  }
  *error = "not every slot appeared within 60 s";
  return false;
}

void WanRig::stop() {
  daemon_.stop();
  board_.stop();
  serve_.stop();
}

bool WanRig::job(const std::string &body, WanTally *t, bool identity) {
  long st = 0;
  std::string answer, err;
  // A job that failed answers 4xx/5xx with its report all the same.
  bool asked = http_request(url_ + "/api/jobs", "POST", body, 900000, &st, &answer, &err);
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (!asked || !(st == 200 || (j.is_object() && j.contains("channels")))) {
    fprintf(stderr, "wan: job %s: %ld %s %s\n", body.c_str(), st, err.c_str(), answer.c_str());
    return false;
  }
  JobReport rep;
  if (!job_output_from_json(j, &rep, &err)) return false;
  std::map<uint32_t, const CardResult *> by_slot;
  for (const auto &c : rep.cards) by_slot[channel_slot(c.id)] = &c;
  for (int slot = 1; slot <= slots_; ++slot) {
    auto it = by_slot.find(static_cast<uint32_t>(slot));
    if (it == by_slot.end()) {
      ++t->failed;
      if (t->failures.size() < 8) t->failures.push_back(std::to_string(slot) + ": not in the job");
      continue;
    }
    const CardResult &r = *it->second;
    t->ms.push_back(r.total_ms);
    if (!r.ok) {
      ++t->failed;
      if (t->failures.size() < 8) t->failures.push_back(std::to_string(r.id) + ": " + r.error);
      continue;
    }
    const CardInfo &c = cards_[static_cast<uint32_t>(slot)];
    std::string bad;
    if (identity && r.iccid != c.iccid) bad += " iccid " + r.iccid;
    if (identity && r.imsi != c.imsi) bad += " imsi " + r.imsi;
    if (identity && r.spn != c.spn) bad += " spn '" + r.spn + "' (card '" + c.spn + "')";
    auto rand = from_hex(r.rand);
    Bytes sres, kc;
    std::string e;
    if (!rand || rand->size() != 16 || !expected_auth(c, rand->data(), &sres, &kc, &e))
      bad += " no expected answer " + e;
    else if (r.sres != to_hex(sres) || r.kc != to_hex(kc))
      bad += " sres " + r.sres + " kc " + r.kc;
    if (bad.empty()) {
      ++t->right;
    } else {
      ++t->wrong;
      t->wrongs.push_back(std::to_string(r.id) + ":" + bad);
    }
  }
  return true;
}

bool WanRig::inventory(WanTally *t, bool reset_first) {
  return job(std::string(R"({"job":"inventory","wait_ms":0,"reset_first":)") +
                 (reset_first ? "true" : "false") + "}",
             t, true);
}

bool WanRig::auth(WanTally *t) {
  return job(R"({"job":"auth","wait_ms":0,"slot_filter":)" + slot_list(slots_) + "}", t, false);
}

std::vector<int64_t> WanRig::until_all_answer(int64_t limit_ms) {
  std::vector<int64_t> at(static_cast<size_t>(slots_), -1);
  const int64_t t0 = tools::mono_ms();
  int left = slots_;
  while (left > 0 && tools::mono_ms() - t0 < limit_ms) {
    std::string body =
        R"({"job":"query","wait_ms":0,"count":1,"cmd_timeout_ms":300,"slot_filter":)";
    long st = 0;
    std::string answer, err;
    body += slot_list(slots_) + "}";
    if (http_request(url_ + "/api/jobs", "POST", body, 10000, &st, &answer, &err)) {
      JobReport rep;
      auto j = nlohmann::json::parse(answer, nullptr, false);
      if (job_output_from_json(j, &rep, &err)) {
        const int64_t now = tools::mono_ms() - t0;
        for (const auto &a : rep.actions) {
          size_t i = channel_slot(a.id) - 1;
          if (a.ok && i < at.size() && at[i] < 0) {
            at[i] = now;
            --left;
          }
        }
      }
    }
    usleep(100000);
  }
  return at;
}

}  // namespace tav
