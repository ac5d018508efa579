// A job's options and its report as JSON: what the command line sends a
// running server, and what the server answers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/server/jobs.h"

namespace tav {

// What a running server needs of a job's options.
nlohmann::json job_options_json(const JobOptions &opt);
// False with a message when a field has the wrong type or value.
bool job_options_from_json(const nlohmann::json &j, JobOptions *opt, std::string *error);
nlohmann::json job_report_json(const JobReport &rep);
// False with a message when the report is not one.
bool job_report_from_json(const nlohmann::json &j, JobReport *rep, std::string *error);

}  // namespace tav
