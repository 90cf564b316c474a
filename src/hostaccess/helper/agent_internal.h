// The decoding of the host helper's answer lines, apart from the I/O, so that
// tests and the fuzz target feed it bytes directly. Everything here treats
// its input as untrusted: a line that is no answer, or a result of the wrong
// shape, is a value (nullopt, an error), never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "hostaccess/helper/agent.h"

namespace tnvk::agent {

// The members of one answer line ({"id", "ok", "error", "result"}).
struct Answer {
  int64_t id = 0;
  bool ok = false;
  std::string error;
  std::optional<JSON> result;
};

// One line of the helper's output as an answer; nullopt for a line that is
// no answer (the helper's own messages, which go to the run's log).
std::optional<Answer> decodeAnswer(std::string_view line);

// The result of "vm-info".
Result<VMInfo> decodeVMInfo(const JSON& result);

// The result of "shell": the command's exit status and its output bytes.
struct ShellOutcome {
  int64_t status = 0;
  std::string output;
};
Result<ShellOutcome> decodeShell(const JSON& result);

// The result of "digest": chunk index to digest; entries that are not an
// index and a text are skipped.
Result<std::map<int64_t, std::string>> decodeDigests(const JSON& result);

// The result of "task-start": the task's UPID.
Result<std::string> decodeTaskStart(const JSON& result);

}  // namespace tnvk::agent
