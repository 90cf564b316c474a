/*
 * Finds the file holding the secret shared with the CGI bridge and loads it, replacing it with a
 * fresh random one when the file is unreadable or its trimmed text is shorter than 32 characters.
 */
#include "server/cgisecret.h"

#include <filesystem>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

std::string cgiSecretPath(const std::string& data_dir, const GetEnv& getenv) {
  const char* v = getenv("TNVK_CGI_SECRET_FILE");
  // A variable that is set but empty counts as unset.
  if (v && *v) return v;
  return data_dir + "/cgi.secret";
}

Result<std::string> loadCGISecret(const std::string& path) {
  if (auto text = readFile(path); text) {
    std::string_view s = trimSpace(*text);
    if (s.size() >= 32) return std::string(s);
  }
  std::string secret = TNVK_TRY(randomHex(32));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, so no folder is created for it.
  if (!dir.empty()) TNVK_TRY(makeDirs(dir, 0700));
  TNVK_TRY(writeFileAtomic(path, secret + "\n", 0600));
  return secret;
}

}  // namespace tnvk
