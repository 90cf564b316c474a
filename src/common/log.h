// The server log: standard error, one line per event, each starting with the
// local date and time ("2025/01/31 23:59:58 message").
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tnvk {

// Writes one line (the stamp, the message, a line feed) in a single write, so
// lines from different threads never interleave.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tnvk
