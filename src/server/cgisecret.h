// The shared secret between the server and the DSM sign-on bridge. A request
// that carries it in "X-TNVK-CGI" came through DSM's web server.
#pragma once

#include <string>

#include "common/error.h"
#include "server/config.h"

namespace tnvk {

// The server's secret file: TNVK_CGI_SECRET_FILE, else DataDir/"cgi.secret".
std::string cgiSecretPath(const std::string& data_dir, const GetEnv& getenv);

// Reads the secret; when the file cannot be read or holds fewer than 32
// characters, writes a new one (32 random bytes as hex, mode 0600, its folder
// created with mode 0700). Returns the file's text without surrounding blanks.
Result<std::string> loadCGISecret(const std::string& path);

}  // namespace tnvk
