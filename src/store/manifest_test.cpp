/*
 * Tests the manifest record and its timestamps: RFC 3339 text must format exactly and read back to
 * the same instant and offset. Manifest ids are UTC, while the manifest's time keeps the local
 * offset. Both JSON forms of a manifest must read back equal, and damaged text must be refused.
 * The tests also pin down how long each disk chunk is.
 */
#include "store/manifest.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "support/timezone.h"

namespace tnvk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Adds the nanoseconds to the seconds, so negative seconds work: at(-1, 500000000) is half a
// second before the epoch.
TimePoint at(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(Rfc3339, FormatsAndReadsBack) {
  // 1740879000 is 2025-03-02 01:30:00 UTC.
  struct Case {
    int64_t secs, nanos;
    int32_t offset;
    const char* text;
  } cases[] = {
      {1740879000, 0, 0, "2025-03-02T01:30:00Z"},
      {1740879000, 0, 7200, "2025-03-02T03:30:00+02:00"},
      {1740879000, 0, -(5 * 3600 + 30 * 60), "2025-03-01T20:00:00-05:30"},
      {1740879000, 250000000, 3600, "2025-03-02T02:30:00.25+01:00"},
      {1740879000, 1, 0, "2025-03-02T01:30:00.000000001Z"},
      {1740879000, 123456789, 0, "2025-03-02T01:30:00.123456789Z"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  // Each row must format to exactly its text, with trailing fraction zeros dropped (.25, .5) and
  // at most nine digits. It must also read back to an equal Timestamp, offset included. For
  // example, the -05:30 row is 01:30 UTC minus 5h30, which gives 20:00 on the previous day.
  for (const auto& c : cases) {
    const Timestamp t{at(c.secs, c.nanos), c.offset};
    EXPECT_EQ(formatRfc3339(t), c.text);
    auto back = parseRfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, t) << c.text;
  }
}

// Lowercase t and z are accepted. A tenth fraction digit is cut off rather than rounded up, and an
// offset only shifts the wall clock, so all four texts name the same instant.
TEST(Rfc3339, ReadsOtherSpellingsOfTheSameInstant) {
  const TimePoint want = at(1740879000, 100000000);
  for (const char* text : {"2025-03-02T01:30:00.1Z", "2025-03-02t01:30:00.100z",
                           "2025-03-02T01:30:00.1000000009Z", "2025-03-02T03:30:00.1+02:00"}) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->at, want) << text;
  }
}

// Refused are: a missing offset or time, a space in place of T, an impossible month, day, hour or
// minute (2025 is no leap year), an empty fraction, an offset without a colon or of 24 hours,
// trailing bytes, years 1500 and 9999, and a letter in the year.
TEST(Rfc3339, RefusesWhatIsNoDateTime) {
  for (const char* text :
       {"", "2025-03-02", "2025-03-02T01:30:00", "2025-03-02 01:30:00Z", "2025-13-02T01:30:00Z",
        "2025-02-29T01:30:00Z", "2025-03-02T24:00:00Z", "2025-03-02T01:60:00Z",
        "2025-03-02T01:30:00.Z", "2025-03-02T01:30:00+0200", "2025-03-02T01:30:00+02:00x",
        "2025-03-02T01:30:00+24:00", "9999-01-01T00:00:00Z", "1500-01-01T00:00:00Z",
        "2O25-03-02T01:30:00Z"}) {
    EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
  }
}

TEST(ManifestId, IsUtcWhileTimeCarriesTheLocalOffset) {
  // Two hours ahead of UTC, without daylight saving.
  testing::ScopedTimeZone zone("<+02>-2");
  // 01:30 local on 2 March is 23:30 UTC on 1 March.
  const TimePoint t = at(1740871800, 750000000);
  // The id is the UTC date and time to the second, so the .75 seconds are dropped here but kept in
  // the formatted local time.
  EXPECT_EQ(newManifestId(t), "20250301-233000");
  const Timestamp local = localTimestamp(t);
  EXPECT_EQ(local.utc_offset, 7200);
  EXPECT_EQ(formatRfc3339(local), "2025-03-02T01:30:00.75+02:00");
}

TEST(ManifestId, FollowsDaylightSavingOfTheZone) {
  // This is the POSIX rule for central Europe: UTC+1, and UTC+2 from the last Sunday of March
  // until 03:00 on the last Sunday of October.
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localTimestamp(at(1736000000)).utc_offset, 3600);  // January
  EXPECT_EQ(localTimestamp(at(1752000000)).utc_offset, 7200);  // July
  // Even under summer time the id stays UTC, two hours behind the local clock.
  EXPECT_EQ(newManifestId(at(1752000000)), "20250708-184000");
}

// Fills every field. The second chunk id is empty, and 5242880 bytes is one full chunk plus
// 1048576, so the disk needs two chunks.
Manifest sampleVM() {
  Manifest m;
  m.id = "20250301-233000";
  m.vmid = 101;
  m.name = "web";
  m.type = "qemu";
  m.host = "pve1";
  m.host_id = 3;
  m.time = Timestamp{at(1740871800, 500000000), 7200};
  m.mode = "snapshot";
  m.incremental = true;
  m.config = "name: web\nmemory: 2048\n";
  m.disks.push_back(
      {"scsi0", "local-lvm:vm-101-disk-0", 5242880, "raw", {std::string(64, 'a'), ""}});
  m.bytes_read = 1048576;
  m.bytes_stored = 4096;
  m.size = 5242880;
  return m;
}

// Key order and layout are fixed, and newlines in config are escaped as \n.
TEST(ManifestJSON, ManifestFileHasItsKeysInOrderWithOneSpaceIndent) {
  const std::string a = std::string(64, 'a');
  EXPECT_EQ(manifestText(sampleVM()),
            "{\n"
            " \"id\": \"20250301-233000\",\n"
            " \"vmid\": 101,\n"
            " \"name\": \"web\",\n"
            " \"type\": \"qemu\",\n"
            " \"host\": \"pve1\",\n"
            " \"host_id\": 3,\n"
            " \"time\": \"2025-03-02T01:30:00.5+02:00\",\n"
            " \"mode\": \"snapshot\",\n"
            " \"incremental\": true,\n"
            " \"config\": \"name: web\\nmemory: 2048\\n\",\n"
            " \"disks\": [\n"
            "  {\n"
            "   \"key\": \"scsi0\",\n"
            "   \"volid\": \"local-lvm:vm-101-disk-0\",\n"
            "   \"size\": 5242880,\n"
            "   \"format\": \"raw\",\n"
            "   \"chunks\": [\n"
            "    \"" +
                a +
                "\",\n"
                "    \"\"\n"
                "   ]\n"
                "  }\n"
                " ],\n"
                " \"bytes_read\": 1048576,\n"
                " \"bytes_stored\": 4096,\n"
                " \"size\": 5242880\n"
                "}");
}

// The synced form is compact, writes every scalar key even when empty, and writes stream in place
// of an empty disks list.
TEST(ManifestJSON, ContainerBackupHasAStreamAndNoDisks) {
  Manifest m;
  m.id = "20250301-233000";
  m.vmid = 200;
  m.type = "lxc";
  m.time = Timestamp{at(1740871800), 0};
  m.stream = StreamManifest{1048577, {std::string(64, 'b'), ""}, {1048577, 0}};
  m.size = 1048577;
  const std::string b = std::string(64, 'b');
  EXPECT_EQ(syncedText(m),
            "{\"id\":\"20250301-233000\",\"vmid\":200,\"name\":\"\",\"type\":\"lxc\",\"host\":\"\","
            "\"host_id\":0,\"time\":\"2025-03-01T23:30:00Z\",\"mode\":\"\",\"incremental\":false,"
            "\"config\":\"\",\"stream\":{\"size\":1048577,\"chunks\":[\"" +
                b +
                "\",\"\"],"
                "\"sizes\":[1048577,0]},\"bytes_read\":0,\"bytes_stored\":0,\"size\":1048577}");
  auto back = parseManifest(syncedText(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ManifestJSON, ReadsBothFormsBack) {
  const Manifest m = sampleVM();
  for (const std::string& text : {manifestText(m), syncedText(m)}) {
    auto back = parseManifest(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

// The last row shows that a valid object followed by more bytes fails as a whole.
TEST(ManifestJSON, RefusesDamagedRecords) {
  const std::string good = manifestText(sampleVM());
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {good.substr(0, good.size() / 2), "truncated"},
      {"", "empty"},
      {"[1,2]", "not an object"},
      {"{\"id\": 5}", "id of the wrong type"},
      {"{\"time\": \"yesterday\"}", "unreadable time"},
      {"{\"disks\": [{\"chunks\": [1]}]}", "chunk id of the wrong type"},
      {"{\"stream\": {\"sizes\": [\"x\"]}}", "size of the wrong type"},
      {"{\"id\":\"a\"} x", "bytes after the record"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseManifest(c.text).has_value()) << c.why;
  }
}

// Unknown keys are skipped, not refused.
TEST(ManifestJSON, MissingKeysKeepTheirZeroValues) {
  auto m = parseManifest("{\"id\":\"20250101-000000\",\"vmid\":7,\"unknown\":[1]}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, "20250101-000000");
  EXPECT_EQ(m->vmid, 7);
  EXPECT_TRUE(m->disks.empty());
  EXPECT_FALSE(m->stream.has_value());
}

// 8388608 is exactly two full chunks, so index 2 lies past the end and has length 0.
TEST(DiskChunks, LastChunkIsWhatIsLeftOfTheDisk) {
  EXPECT_EQ(diskChunkLength(5242880, 0), kChunkSize);
  EXPECT_EQ(diskChunkLength(5242880, 1), 1048576);
  EXPECT_EQ(diskChunkLength(8388608, 1), kChunkSize);
  EXPECT_EQ(diskChunkLength(8388608, 2), 0);
}

}  // namespace
}  // namespace tnvk
