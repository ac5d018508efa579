// A job of the command line run on a running server through its HTTP API,
// which knows the channels already and answers at once.
#pragma once

#include <string>
#include <vector>

#include "tools/server/jobs.h"

namespace tav {

// One HTTP request; false with a message when no answer came (status and
// body are those of the answer, whatever its status).
bool http_request(const std::string &url, const std::string &method, const std::string &body,
                  long timeout_ms, long *status, std::string *answer, std::string *error,
                  const std::vector<std::string> &headers = {});

enum class RemoteResult {
  Done,      // the report came
  NoServer,  // nothing listens at the default address: run standalone
  Failed,    // the server was asked for and failed
};

// With opt.server_url, that server; otherwise the default address, and
// NoServer when nothing listens there.
RemoteResult run_remote_job(const JobOptions &opt, JobReport *rep, std::string *error);

}  // namespace tav
