// A job of the command line run on a running server through its HTTP API,
// which knows the channels already and answers at once.
#pragma once

#include <string>
#include <vector>

#include "tools/server/jobs.h"

namespace tav {

// How the job clients reach a server that wants a token or speaks HTTPS.
struct ClientAuth {
  std::string token;   // the bearer secret; empty: none
  std::string cacert;  // the CA file that verifies the server; empty: the system's store
};

// The token from `token_file`, else from the file TAV_SERVER_TOKEN_FILE
// names (neither: none), its first line without blanks; false with a
// message when a named file cannot be read or is empty.
bool client_auth_load(const std::string &token_file, const std::string &cacert, ClientAuth *auth,
                      std::string *error);
// What every later http_request sends and checks.
void client_auth_set(ClientAuth auth);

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
