// What a job given as JSON may hold (POST /api/jobs, /api/inventory,
// /api/auth, and what the command line sends to a running server): one
// table of fields with the jobs that take each, their types and ranges. The
// check, the client's request and the API's description all come from it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tav {

enum class FieldType : uint8_t { Job, Integer, Boolean, Slots, Pps, Hex16, Text };

struct JobField {
  const char *name;
  FieldType type;
  const char *jobs;  // the jobs that take it, separated by blanks; "" every job
  int64_t min, max;  // Integer
  const char *what;  // its meaning, for the API's description
};

extern const JobField JOB_FIELDS[];
extern const size_t JOB_FIELD_COUNT;
// The jobs a running server takes.
extern const char *const JOB_NAMES[];
extern const size_t JOB_NAME_COUNT;

// Whether the job takes the field.
bool job_takes(const JobField &f, const std::string &job);

// Checks a job against the table: an object, a known job, no field the job
// does not take (all of them named), each of the right type and range, the
// fields the job needs. False with the reason in the API's own words.
bool job_check(const nlohmann::json &j, std::string *error);

// The JSON schema (OpenAPI 3) of a job, from the table.
nlohmann::json job_schema_json();

}  // namespace tav
