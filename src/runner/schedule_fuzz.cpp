// Any schedule text, any moment and any of a few zones with unusual clocks:
// parsing never crashes, and next() ends quickly with an answer that matches
// and comes after the moment's minute.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "runner/schedule.h"

namespace {

const char* const kZones[] = {
    "UTC",          "Europe/Stockholm",   "America/New_York", "America/Santiago",
    "Pacific/Apia", "Australia/Lord_Howe"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) {
    (void)tnvk::parseSchedule(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  uint8_t mode = data[0];
  int64_t raw = 0;
  std::memcpy(&raw, data + 1, sizeof raw);
  std::string_view text(reinterpret_cast<const char*>(data + 9), size - 9);

  auto s = tnvk::parseSchedule(text);
  if (!s) return 0;

  static int zone = -1;
  int want_zone = (mode & 0x7f) % static_cast<int>(std::size(kZones));
  if (want_zone != zone) {
    setenv("TZ", kZones[want_zone], 1);
    tzset();
    zone = want_zone;
  }
  // Mostly moments between 1900 and 2300; with the top bit any 64-bit value.
  int64_t t = raw;
  const int64_t lo = -2208988800;  // 1900-01-01
  const int64_t hi = 10413792000;  // 2300-01-01
  if (!(mode & 0x80) && (t < lo || t >= hi)) t = lo + ((raw % (hi - lo)) + (hi - lo)) % (hi - lo);

  (void)s->matches(t);
  (void)s->dayPossible(t);
  auto n = s->next(t);
  if (n) {
    int64_t minute = t / 60 * 60 - (t % 60 < 0 ? 60 : 0);
    if (*n <= minute || !s->matches(*n)) __builtin_trap();
  }
  return 0;
}
