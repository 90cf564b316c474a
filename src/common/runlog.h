// What every run hands its work: a log function and a progress function.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace tnvk {

// Appends formatted text to the run's log (and mirrors it into the host's
// task log). The text carries its own line feeds ("read disk scsi0\n"). An
// empty LogFn means "no log".
using LogFn = std::function<void(std::string_view text)>;

// (bytes so far, percent done or -1 when not known) into the run record.
using ProgressFn = std::function<void(int64_t bytes, int percent)>;

template <class... Args>
void logTo(const LogFn& log, fmt::format_string<Args...> f, Args&&... args) {
  if (log) log(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tnvk
