#include "tools/server/job_schema.h"

#include <gtest/gtest.h>

#include "tools/server/api.h"
#include "tools/server/job_codec.h"
#include "tools/server/openapi.h"

namespace tav {
namespace {

struct Case {
  const char *job;
  const char *error;  // "" when taken; else a part of the refusal
  std::set<uint32_t> slots;
};

TEST(JobSchema, EachJobTakesItsFieldsInTheApisOwnWords) {
  const Case CASES[] = {
      {R"({"job":"reset","slot":[2]})", "", {2}},
      {R"({"job":"reset","slot":2})", "", {2}},
      {R"({"job":"reset","slot":"1,3-4"})", "", {1, 3, 4}},
      {R"({"job":"reset","slot_filter":"2"})", "", {2}},
      {R"({"job":"auth","slot":[1],"rand":"00112233445566778899aabbccddeeff"})", "", {1}},
      {R"({"job":"reset","slot":[2],"bogus":1,"count":3})",
       "unknown fields for the reset job: bogus, count (it takes job, slot, slot_filter, slots, "
       "board, wait_ms, atr_timeout_ms, iccid)"},
      {R"({"job":"reset","slots":"2"})", "slots: a whole number from 0 to 100000, not \"2\""},
      {R"({"job":"reset","slot":"two"})", "slot: a slot number from 1 to 999, a list of them"},
      {R"({"job":"reset","slot":[0]})", "slot: a slot number from 1 to 999"},
      {R"({"job":"inventory","pps":"fast"})",
       "pps: \"none\", \"default\" or \"rate\", not \"fast\""},
      {R"({"job":"power","power_off":1})", "power_off: true or false, not 1"},
      {R"({"job":"auth"})", "slot: missing"},
      {R"({"job":"dance"})", "job: one of inventory"},
      {R"({"slot":[1]})", "job: missing"},
      {R"({"job":"reset","slot":[1],"slot_filter":[2]})", "slot and slot_filter are one field"},
      {R"([1])", "the job must be a JSON object"},
  };
  for (const Case &c : CASES) {
    JobOptions o;
    std::string err;
    bool ok = job_options_from_json(nlohmann::json::parse(c.job), &o, &err);
    EXPECT_EQ(ok, !*c.error) << c.job << ": " << err;
    if (*c.error) {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.job << ": " << err;
    } else if (ok) {
      EXPECT_EQ(o.slot_filter, c.slots) << c.job;
    }
  }
}

// What the command line sends a running server is what the server takes.
TEST(JobSchema, TheClientsRequestOfEveryJobIsTaken) {
  for (size_t i = 0; i < JOB_NAME_COUNT; ++i) {
    JobOptions o;
    o.job = JOB_NAMES[i];
    o.slot_filter = {1, 2};
    o.rand = Bytes(16, 0xAB);
    nlohmann::json j = job_options_json(o);
    std::string err;
    JobOptions back;
    EXPECT_TRUE(job_options_from_json(j, &back, &err)) << j.dump() << ": " << err;
    EXPECT_EQ(back.slot_filter, o.slot_filter) << o.job;
  }
}

// The description names every route the server answers, and no other.
TEST(OpenApi, DescribesEveryRouteAndTheJobsFields) {
  RouteList routes = Api::routes();
  nlohmann::json doc = openapi_json(routes);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  RouteList documented = openapi_documented();
  for (const auto &[method, path] : routes) {
    std::string m = method == "GET" ? "get" : "post";
    ASSERT_TRUE(doc["paths"].contains(path)) << path;
    EXPECT_TRUE(doc["paths"][path].contains(m)) << method << " " << path;
    EXPECT_NE(std::find(documented.begin(), documented.end(), std::make_pair(method, path)),
              documented.end())
        << method << " " << path << " has no words in the description";
  }
  for (const auto &r : documented)
    EXPECT_NE(std::find(routes.begin(), routes.end(), r), routes.end())
        << r.first << " " << r.second << " is described but not answered";
  const nlohmann::json &job = doc["components"]["schemas"]["Job"];
  EXPECT_EQ(job["additionalProperties"], false);
  for (size_t i = 0; i < JOB_FIELD_COUNT; ++i)
    EXPECT_TRUE(job["properties"].contains(JOB_FIELDS[i].name)) << JOB_FIELDS[i].name;
}

}  // namespace
}  // namespace tav
