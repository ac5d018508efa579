// A job's report as the command line prints it: a table, or JSON with
// null for what is not known.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "tools/server/jobs.h"

namespace tav {

// The report as --json prints it; also the body of a job's answer over HTTP,
// so that both have one schema.
nlohmann::ordered_json job_output_json(const JobOptions &opt, const JobReport &report);
// Reads that back (the client of a running server); false with a message.
bool job_output_from_json(const nlohmann::json &j, JobReport *report, std::string *error);

// Prints a report as a table or JSON; the serve job's table shows channels.
void print_report(FILE *out, const JobOptions &opt, const JobReport &report,
                  const std::map<uint32_t, Channel> *channels = nullptr);

}  // namespace tav
