// A job as the end-to-end and fault tests run it against a board of their
// own: what went wrong is written on standard error for the failure
// message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "tools/server/job_print.h"
#include "tools/server/jobs.h"

namespace tav {

struct TestJob {
  std::string name;
  int slots;
  std::set<uint32_t> only;
  bool reset;
  std::string cards;  // the card file an inventory is matched against
  int atr_timeout_ms;
};

inline JobReport run_test_job(Loop &loop, Server &server, TestJob t) {
  JobOptions o;
  o.server = server.config();
  o.job = t.name;
  o.slots = t.slots;
  o.slot_filter = std::move(t.only);
  o.wait_ms = 40000;
  o.reset_first = t.reset;
  o.atr_timeout_ms = t.atr_timeout_ms;
  o.expect_file = t.name == "inventory" ? t.cards : "";
  o.progress = 0;
  JobReport r = run_job(loop, server, o);
  for (const auto &c : r.cards)
    if (!c.ok || (!o.expect_file.empty() && !c.matched()))
      fprintf(stderr, "%s: channel %u: %s\n", t.name.c_str(), c.id,
              c.ok ? "differs from the card file" : c.error.c_str());
  for (const auto &a : r.actions)
    if (!a.ok) fprintf(stderr, "%s: channel %u: %s\n", t.name.c_str(), a.id, a.detail.c_str());
  return r;
}

// The report as printed.
inline std::string printed(const JobOptions &opt, const JobReport &rep) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  print_report(f, opt, rep);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

}  // namespace tav
