// A job's report as the command line prints it: a table, or JSON with
// null for what is not known.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "tools/server/jobs.h"

namespace tav {

// Prints a report as a table or JSON; the serve job's table shows channels.
void print_report(FILE *out, const JobOptions &opt, const JobReport &report,
                  const std::map<uint32_t, Channel> *channels = nullptr);

}  // namespace tav
