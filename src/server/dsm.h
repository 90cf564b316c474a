// DSM's side of single sign-on: asking DSM's authentication program who
// owns a browser's DSM session, and whether a DSM user is an administrator.
// Used by the bridge (for the status call) and by the server (for every API
// request without a session of its own).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tnvk {

inline constexpr std::string_view kDSMAuthProgram =
    "/usr/syno/synoman/webman/modules/authenticate.cgi";
inline constexpr std::string_view kDSMScriptPath = "/webman/3rdparty/tarnvik/index.cgi";

// What a program that finished in time left: its standard output and its
// exit status (128 + the signal number when a signal ended it).
struct ProgramOutput {
  std::string out;
  int status = -1;
};

// Runs argv with exactly the environment env ("NAME=VALUE" entries), standard
// input from /dev/null, and collects its standard output. The program runs in
// a process group of its own; when it has not finished within the limit, the
// whole group is killed (so a shell's children that hold the output open go
// too) and the answer is nullopt. Fails when the program cannot be started.
Result<std::optional<ProgramOutput>> runLimited(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                std::chrono::milliseconds limit);

// The process's environment with the entries of overrides put in place of
// variables of the same name.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

// A DSM user name from the authentication program's output: the text without
// surrounding blanks when it is non-empty and holds none of blank, tab, CR,
// LF, ":", "<", ">"; else "".
std::string dsmUserName(std::string_view output);

// The DSM authentication program's path: TNVK_DSM_AUTH_CGI or DSM's own.
std::string dsmAuthProgram(const char* env_value);

// True when `id -Gn user` (id_program standing for id) lists the group
// "administrators"; false when the command fails or takes longer than limit.
bool isDSMAdministrator(const std::string& id_program, const std::string& user,
                        std::chrono::milliseconds limit);

// The server's cache of DSM session checks, keyed by the request's cookie
// text and client address. An empty name is a cached refusal.
class DSMSessionCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLife{60};
  // The table is swept of expired entries whenever it has grown by this many
  // since the last sweep, so that it cannot grow without bound.
  static constexpr size_t kSweepEvery = 256;

  std::optional<std::string> find(const std::string& key, Clock::time_point now);
  void store(const std::string& key, std::string name, Clock::time_point now);
  size_t size();

 private:
  struct Entry {
    std::string name;
    Clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t swept_at_ = 0;
};

}  // namespace tnvk
