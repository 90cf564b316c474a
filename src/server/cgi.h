// The DSM sign-on bridge: the executable started by DSM's web server as the
// app's CGI program. It forwards the one request it was given to the running
// server, vouches for it with the shared secret, and keeps the API's errors
// away from the web server's own error pages.
#pragma once

#include <string>

#include "server/config.h"

namespace tnvk {

// True when the process was started as a CGI program.
bool isCGI(const GetEnv& getenv);

// Answers the CGI request on standard output; returns the process's exit
// status (1 when the request could not be served at all).
int runCGI(const GetEnv& getenv);

// The status and the extra header that the browser gets for an answer of the
// server: API errors (403, 404, 500 and above on paths under "/api/") become
// 422 with the server's status in "X-TNVK-Status"; others pass unchanged
// (the header is then empty).
struct KeptStatus {
  int status;
  std::string tnvk_status;
};
KeptStatus keepAPIErrors(const std::string& path, int status);

}  // namespace tnvk
