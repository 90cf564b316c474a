// Small text helpers shared by every subsystem: sizes, durations, quoting,
// day keys and strict number parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tnvk {

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P or E in steps of 1024.
std::string humanBytes(int64_t n);

// A duration with its largest units first and no trailing zeros:
// "0s", "850ms", "1.204s", "2m3.5s", "1h0m0s", "1.5µs".
std::string durationText(std::chrono::nanoseconds d);

// A text in double quotes with backslash escapes for quotes, backslashes and
// characters that are not printable (tab as \t, other controls as \x1b,
// invalid UTF-8 bytes as \xff, non-printable runes as \u2028).
std::string quote(std::string_view s);

// The local date of a moment: "2025-01-31".
std::string dayKey(std::time_t t);

// The local time as "20250131-235958" (used in names of set-aside files).
std::string localStamp(std::time_t t);

// Removes blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trimSpace(std::string_view s);
// The text without surrounding white space, cut before its first line feed
// (for messages built from command output).
std::string firstLine(std::string_view text);

std::vector<std::string> splitString(std::string_view s, char sep);

std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// A decimal integer with an optional sign and nothing else; nullopt for other
// text or a value outside 64 bits.
std::optional<int64_t> parseInt(std::string_view s);

// Current time as Unix seconds.
inline int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tnvk
