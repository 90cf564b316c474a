/*
 * Writes stamped lines to standard error and ends the process on fatal errors. logLine builds the
 * whole line first, then loops on write until every byte is out, retrying EINTR and dropping the
 * line on other errors.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tnvk {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

void fatal(std::string_view message) {
  logLine(message);
  // _Exit ends the process without running atexit handlers or static destructors.
  std::_Exit(1);
}

}  // namespace tnvk
