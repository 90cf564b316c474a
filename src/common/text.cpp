/*
 * Formats and parses small pieces of text with no shared state, each function using its arguments
 * alone. durationText uses appendFrac to print fixed-point values without trailing zeros, and
 * quote walks its input rune by rune through decodeRune and printableRune to decide what is copied
 * raw and what is escaped.
 */
#include "common/text.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace tnvk {

std::string humanBytes(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  int64_t div = kUnit;
  int exp = 0;
  // Divides by 1024 until fewer than 1024 units remain: 1536 keeps div 1024 and exp 0 (1.5 KB),
  // while 4 MiB loops once (div 2^20, M). An int64 never passes exp 5, the last letter. Every
  // negative n takes the bytes branch.
  for (int64_t m = n / kUnit; m >= kUnit; m /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Pads the fraction to prec digits before trimming: v 1050 with prec 3 gives frac 50, padded to
  // 050 and trimmed to 05, so the output is 1.05.
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negates as -(ns+1)+1 so that INT64_MIN, whose negation does not fit in int64, still gets its
  // magnitude.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendFrac(out, u, 3);
      out += "µs";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t frac = u % 1000000000ULL;
  // Hours are not capped at a day. 123.5s gives h 0, m 2, s 3 and fraction 5e8, printed as 2m3.5s.
  // Minutes are printed, even as 0, whenever there are hours.
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  appendFrac(out, s * 1000000000ULL + frac, 9);
  out += 's';
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// length 0 for an invalid byte.
std::pair<uint32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  uint32_t r = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid, and so are overlong forms (below min),
  // values past 0x10FFFF and surrogates. Length 0 makes quote escape only the first byte and
  // resume at the next one.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

bool printableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // The named escapes are matched before the printable test, because these characters are
    // controls and would otherwise get a hex escape.
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string dayKey(std::time_t t) {
  std::tm tm{};
  // localtime_r uses the process's time zone, so the same t can give different keys under
  // different zones.
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string firstLine(std::string_view text) {
  std::string_view t = trimSpace(text);
  // When there is no line feed, find gives npos and substr keeps the whole trimmed text. Trimming
  // first skips leading blank lines.
  return std::string(t.substr(0, t.find('\n')));
}

std::vector<std::string> splitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Always yields at least one element: empty input gives one empty string, and a trailing
  // separator adds an empty last element.
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change and other bytes stay as they are, so equalFold folds ASCII case
  // only.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return toLower(a) == toLower(b);
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  // The negative limit is one larger so that -9223372036854775808 can be parsed.
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since v*10+d exceeds limit exactly when v > (limit-d)/10. For a
    // positive number, v 922337203685477580 accepts d 7 but refuses d 8.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // For v of 2^63, the unsigned 0 - v stays 2^63 and converts to INT64_MIN.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

}  // namespace tnvk
