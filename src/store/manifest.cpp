/*
 * Converts backup manifests and their times between structs and JSON text. Formatting a time
 * shifts the instant by its stored UTC offset and splits the result into calendar fields with
 * civilOf. Parsing checks fixed character positions, then subtracts the offset to recover the
 * instant while keeping the offset. The toJSON overloads nest, with Manifest calling the disk,
 * stream and time forms, and the fromJSON overloads mirror them through JSONIn. The two text forms
 * differ only in layout, and parseManifest reads both.
 */
#include "store/manifest.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace tnvk {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

struct Civil {
  int year, month, day, hour, minute, second;
};

// floor<days> rounds toward negative infinity, so times before 1970 still leave a non-negative
// in-day remainder. For example, -1 gives day -1 (1969-12-31) and in_day 86399, which is 23:59:59.
Civil civilOf(int64_t unix_seconds) {
  const auto secs = seconds(unix_seconds);
  const auto day = std::chrono::floor<days>(secs);
  const std::chrono::year_month_day ymd{sys_days(day)};
  const int64_t in_day = (secs - day).count();
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(in_day / 3600),
          static_cast<int>(in_day / 60 % 60),
          static_cast<int>(in_day % 60)};
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t width, int& out) {
  // Rejects a field that would run past the end before any character is indexed.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp localTimestamp(TimePoint t) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  // tm_gmtoff includes any daylight saving in effect at that instant.
  localtime_r(&secs, &tm);
  return {t, static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string formatRfc3339(const Timestamp& t) {
  const auto since = t.at.time_since_epoch();
  const auto secs = std::chrono::floor<seconds>(since);
  // Because of the floor, frac is always in [0, 1e9), even for instants before 1970.
  int64_t frac = std::chrono::duration_cast<nanoseconds>(since - secs).count();
  // Adding the offset yields the wall-clock fields of that zone. For example, 2025-03-01T23:30:00
  // UTC with +7200 prints as 2025-03-02T01:30:00+02:00.
  const Civil c = civilOf(secs.count() + t.utc_offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (frac != 0) {
    // A frac of 250000000 pads to "250000000" and trims to "25".
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.utc_offset == 0) {
    out += 'Z';
  } else {
    const int32_t off = t.utc_offset < 0 ? -t.utc_offset : t.utc_offset;
    // Only hours and minutes are written, so any seconds in the offset are lost in the text.
    out += fmt::format("{}{:02d}:{:02d}", t.utc_offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::optional<Timestamp> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test comes before the first fixed-position character check, so s[4] through s[18] are
  // read only when at least 20 characters exist. Twenty is the shortest valid form: 19 date-time
  // characters plus "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects dates such as February 30. A second of 60 is rejected too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated rather than
      // rounded.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: ".25" has n = 2, so 25 becomes 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The pos + 3 bound guards the read of s[pos + 3]; digits already guards the hour and minute
    // characters.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // For example, "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const int64_t local =
      sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
  // Subtracting the offset turns local time into UTC. For example, 01:30 at +02:00 becomes 23:30
  // UTC on the previous day.
  const int64_t unix_seconds = local - offset;
  // Keeps unix_seconds * 1e9 plus the fraction within int64 range; the extra 1 leaves room for
  // frac.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix_seconds > kLimit || unix_seconds < -kLimit) return std::nullopt;
  return Timestamp{TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                       nanoseconds(unix_seconds * 1'000'000'000 + frac))),
                   offset};
}

std::string newManifestId(TimePoint t) {
  // Uses plain UTC with no offset. Zero-padded fixed widths make string order match time order for
  // four-digit years.
  const Civil c = civilOf(std::chrono::floor<seconds>(t.time_since_epoch()).count());
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

JSON toJSON(const Timestamp& t) {
  return formatRfc3339(t);
}

JSON toJSON(const DiskManifest& d) {
  JSON j = JSON::object();
  j["key"] = d.key;
  j["volid"] = d.volid;
  j["size"] = d.size;
  j["format"] = d.format;
  j["chunks"] = d.chunks;
  return j;
}

JSON toJSON(const StreamManifest& s) {
  JSON j = JSON::object();
  j["size"] = s.size;
  j["chunks"] = s.chunks;
  j["sizes"] = s.sizes;
  return j;
}

JSON toJSON(const Manifest& m) {
  JSON j = JSON::object();
  j["id"] = m.id;
  j["vmid"] = m.vmid;
  j["name"] = m.name;
  j["type"] = m.type;
  j["host"] = m.host;
  j["host_id"] = m.host_id;
  j["time"] = toJSON(m.time);
  j["mode"] = m.mode;
  j["incremental"] = m.incremental;
  j["config"] = m.config;
  // The disks key is written only when there are disks, and stream only when present.
  if (!m.disks.empty()) {
    JSON disks = JSON::array();
    for (const auto& d : m.disks) disks.push_back(toJSON(d));
    j["disks"] = std::move(disks);
  }
  if (m.stream) j["stream"] = toJSON(*m.stream);
  j["bytes_read"] = m.bytes_read;
  j["bytes_stored"] = m.bytes_stored;
  j["size"] = m.size;
  return j;
}

Result<> fromJSON(const JSON& j, Timestamp& t) {
  if (!j.is_string()) return err("time: not a string");
  auto parsed = parseRfc3339(j.get_ref<const std::string&>());
  // The error quotes the raw text that failed to parse.
  if (!parsed) return errf("time: cannot read {}", quote(j.get_ref<const std::string&>()));
  t = *parsed;
  return {};
}

Result<> fromJSON(const JSON& j, DiskManifest& d) {
  JSONIn in(j);
  in.get("key", d.key);
  in.get("volid", d.volid);
  in.get("size", d.size);
  in.get("format", d.format);
  in.get("chunks", d.chunks);
  return in.done();
}

Result<> fromJSON(const JSON& j, StreamManifest& s) {
  JSONIn in(j);
  in.get("size", s.size);
  in.get("chunks", s.chunks);
  in.get("sizes", s.sizes);
  return in.done();
}

Result<> fromJSON(const JSON& j, Manifest& m) {
  JSONIn in(j);
  in.get("id", m.id);
  in.get("vmid", m.vmid);
  in.get("name", m.name);
  in.get("type", m.type);
  in.get("host", m.host);
  in.get("host_id", m.host_id);
  in.get("time", m.time);
  in.get("mode", m.mode);
  in.get("incremental", m.incremental);
  in.get("config", m.config);
  in.get("disks", m.disks);
  in.get("stream", m.stream);
  in.get("bytes_read", m.bytes_read);
  in.get("bytes_stored", m.bytes_stored);
  in.get("size", m.size);
  return in.done();
}

std::string manifestText(const Manifest& m) {
  return jsonIndent(toJSON(m), 1);
}

std::string syncedText(const Manifest& m) {
  return jsonCompact(toJSON(m));
}

Result<Manifest> parseManifest(std::string_view text) {
  JSON j = TNVK_TRY(parseJSON(text));
  // Rejects any other JSON value before fields are read.
  if (!j.is_object()) return err("json: a backup record must be an object");
  Manifest m;
  TNVK_TRY(fromJSON(j, m));
  return m;
}

}  // namespace tnvk
