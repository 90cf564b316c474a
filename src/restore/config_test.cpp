/*
 * Table-driven tests of the configuration text functions: splitting into main section and
 * sections, reading and setting main-section lines, size texts, random MACs and UUIDs, rewriting a
 * backed-up configuration, marking a standby copy and carrying a target VM's state over. Two
 * pinned random sources make every generated identifier a known text, so expected outputs can be
 * written out in full; the system source is checked only for shape and distinctness. The rewrite
 * tests share one backup configuration, its disk list and new volume map, and restoredConfig,
 * which builds the expected result with the four parts that change with unique.
 */
#include "restore/config.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tnvk {
namespace {

// Hands out the bytes start, start+1, ... across calls, so that every random
// identifier of a test has a known value.
RandomSource counting(unsigned char start) {
  // The counter lives behind a shared pointer so that it keeps counting across calls and across
  // copies of the returned function; it wraps after 0xff. With counting(0x10), a first draw of 3
  // bytes gives 10 11 12 and the next 13 14 15.
  auto next = std::make_shared<unsigned char>(start);
  return [next](size_t n) -> Result<std::string> {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>((*next)++);
    return out;
  };
}

// Every call starts again at the front of `bytes` and returns at most `bytes.size()` bytes, which
// lets the short-source tests hand over too few.
RandomSource fixed(std::string bytes) {
  return [bytes](size_t n) -> Result<std::string> { return bytes.substr(0, n); };
}

// The split is at the first line feed followed by "[", and that line feed stays with the main
// section; a "[" inside a value, as in the args case, is not at a line start and opens nothing.
TEST(SplitConfig, MainSectionAndSections) {
  struct Case {
    std::string text;
    ConfigParts want;
  } cases[] = {
      {"a: 1\nb: 2\n", {"a: 1\nb: 2\n", ""}},
      {"a: 1\n\n[s1]\nb: 2\n\n[s2]\nc: 3\n", {"a: 1\n\n", "[s1]\nb: 2\n\n[s2]\nc: 3\n"}},
      {"a: 1\n[s1]\n", {"a: 1\n", "[s1]\n"}},
      {"[s1]\nb: 2\n", {"", "[s1]\nb: 2\n"}},
      // A text that opens with a section is all sections, also when more follow.
      {"[s1]\nb: 2\n[s2]\nc: 3\n", {"", "[s1]\nb: 2\n[s2]\nc: 3\n"}},
      {"args: -x [y]\n", {"args: -x [y]\n", ""}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitConfig(c.text), c.want) << c.text;
}

// Keys match exactly and case-sensitively ("names" is not "name"), only the first colon splits, an
// empty value gives "" rather than nullopt, and lines inside sections are never read.
TEST(ConfigValue, FirstMainSectionLineWithExactlyTheKey) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {"name: web\nmemory: 2048\n", "memory", "2048"},
      {"name:   spaced value \t\n", "name", "spaced value"},
      {"a: 1\na: 2\n", "a", "1"},
      {"names: x\nname: y\n", "name", "y"},
      {"Name: x\n", "name", std::nullopt},
      {"args: -a b:c\n", "args", "-a b:c"},
      {"lock:\n", "lock", ""},
      {"a: 1\n\n[snap]\nlock: backup\n", "lock", std::nullopt},
      {"[snap]\nlock: backup\n", "lock", std::nullopt},
      {"no colon here\n", "no colon here", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(configValue(c.text, c.key), c.want) << c.text;
}

// The cases cover replacing in place, collapsing duplicates into the first one's place, removal by
// empty value, appending to text without a final line feed or to empty text, and normalising the
// gap above sections to one empty line.
TEST(SetMainLine, SetsReplacesRemovesAndKeepsSections) {
  struct Case {
    std::string text, key, value, want;
  } cases[] = {
      {"a: 1\nb: 2\nc: 3\n", "b", "9", "a: 1\nb: 9\nc: 3\n"},
      // Twice the key: one line, in the place of the first.
      {"b: 1\na: 2\nb: 3\n", "b", "x", "b: x\na: 2\n"},
      // An empty value removes every line of the key and adds none.
      {"b: 1\na: 2\nb: 3\n", "b", "", "a: 2\n"},
      {"a: 2\n", "b", "", "a: 2\n"},
      {"a: 1\n", "lock", "restore", "a: 1\nlock: restore\n"},
      {"a: 1", "b", "2", "a: 1\nb: 2\n"},
      {"", "onboot", "0", "onboot: 0\n"},
      {"lockx: 1\n", "lock", "y", "lockx: 1\nlock: y\n"},
      {"b:    old  \n", "b", "new", "b: new\n"},
      // Blank lines above the first kept line go; those further down stay.
      {"\n\na: 1\n\nb: 2\n", "c", "3", "a: 1\n\nb: 2\nc: 3\n"},
      // Sections stay, exactly one empty line below the main section.
      {"a: 1\n\n\n[s1]\na: 0\n\n[s2]\nb: 1\n", "lock", "restore",
       "a: 1\nlock: restore\n\n[s1]\na: 0\n\n[s2]\nb: 1\n"},
      {"a: 1\n[s1]\nx: 1\n", "a", "2", "a: 2\n\n[s1]\nx: 1\n"},
      // Only the main section is changed.
      {"a: 1\n\n[s]\nlock: x\n", "lock", "", "a: 1\n\n[s]\nlock: x\n"},
      {"[s]\na: 1\n", "lock", "r", "lock: r\n\n[s]\na: 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setMainLine(c.text, c.key, c.value), c.want)
        << "text " << c.text << " key " << c.key << " value " << c.value;
  }
}

// Zero divides every unit and so gives "0G". 10752 KiB is 10.5 MiB, not a whole MiB, so it stays
// in K; 32 GiB plus 512 bytes is not a whole KiB and falls through to the plain count.
TEST(SizeSpec, LargestUnitThatDividesTheSize) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0G"},
      {int64_t{32} << 30, "32G"},
      {(int64_t{32} << 30) + 512, "34359738880"},
      {int64_t{4096} << 30, "4096G"},
      {int64_t{1536} << 20, "1536M"},
      {int64_t{1} << 20, "1M"},
      {10752 * 1024, "10752K"},
      {1024, "1K"},
      {1023, "1023"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeSpec(c.n), c.want) << c.n;
}

// The fixed source yields bytes 0A B0 FF, printed as upper-case pairs after the fixed prefix.
TEST(RandomIdentifiers, PinnedBytesGiveKnownTexts) {
  EXPECT_EQ(*randomMAC(fixed("\x0a\xb0\xff")), "BC:24:11:0A:B0:FF");
  EXPECT_EQ(*randomMAC(fixed(std::string(3, '\0'))), "BC:24:11:00:00:00");
  // Version and variant bits are forced whatever the source gave.
  EXPECT_EQ(*randomUUID(counting(0)), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  // Byte 6 of 0xff becomes (0xff & 0x0f) | 0x40 = 0x4f and byte 8 becomes (0xff & 0x3f) | 0x80 =
  // 0xbf, hence "4fff" and "bfff". With counting(0), byte 6 is 0x06 and turns into 0x46, and byte
  // 8 is 0x08 and turns into 0x88.
  EXPECT_EQ(*randomUUID(fixed(std::string(16, '\xff'))), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(*randomUUID(fixed(std::string(16, '\0'))), "00000000-0000-4000-8000-000000000000");
}

TEST(RandomIdentifiers, SourceFailuresArePassedOn) {
  // The error text must come through unchanged, not wrapped.
  RandomSource broken = [](size_t) -> Result<std::string> { return err("random: no entropy"); };
  ASSERT_FALSE(randomMAC(broken));
  EXPECT_EQ(randomMAC(broken).error().message(), "random: no entropy");
  EXPECT_EQ(randomUUID(broken).error().message(), "random: no entropy");
  // A source that gives too few bytes must not yield an identifier made of
  // whatever was left in memory.
  EXPECT_FALSE(randomMAC(fixed("\x01\x02")));
  EXPECT_FALSE(randomUUID(fixed("\x01")));
}

// Uses the default argument, so these draws come from secureRandom.
TEST(RandomIdentifiers, SystemSourceGivesWellFormedDistinctValues) {
  const std::regex mac("^BC:24:11:[0-9A-F]{2}:[0-9A-F]{2}:[0-9A-F]{2}$");
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> macs, uuids;
  for (int i = 0; i < 64; ++i) {
    auto m = randomMAC();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(std::regex_match(*m, mac)) << *m;
    // A unicast address: the lowest bit of the first byte is clear. (BC:24:11
    // is Proxmox's registered prefix, so the locally administered bit is
    // clear too, as in the addresses Proxmox makes itself.)
    const int first = std::stoi(m->substr(0, 2), nullptr, 16);
    // Every address starts with 0xBC, whose lowest bit is 0.
    EXPECT_EQ(first & 1, 0);
    macs.insert(*m);
    auto u = randomUUID();
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_TRUE(std::regex_match(*u, uuid)) << *u;
    uuids.insert(*u);
  }
  // 24 random bits: 64 draws collide with a chance of about 1 in 8000.
  EXPECT_GE(macs.size(), 63u);
  // A UUID carries 122 random bits, so no collision at all is expected among 64.
  EXPECT_EQ(uuids.size(), 64u);
}

// A backed-up configuration with everything that must go and everything that
// must stay.
const std::string kBackupConfig =
    "#web server\n"
    "#second line\n"
    "agent: 1\n"
    "args: -cpu host,+aes  \n"
    "boot: order=scsi0;ide2;net0\n"
    "ide0: local:iso/debian.iso,media=cdrom\n"
    "ide2: none,media=cdrom\n"
    "lock: backup\n"
    "memory: 2048\n"
    "name: web\n"
    "net0: virtio=AA:BB:CC:DD:EE:01,bridge=vmbr0,firewall=1\n"
    "net1: e1000=aa:bb:cc:dd:ee:02,bridge=vmbr1\n"
    "parent: before-upgrade\n"
    "runningcpu: kvm64,+aes\n"
    "runningmachine: pc-i440fx-8.1+pve0\n"
    "sata0: none\n"
    "scsi0: local-lvm:vm-100-disk-0,discard=on,size=32G\n"
    "scsi1: local-lvm:vm-100-disk-1,iothread=1,size=10752K\n"
    "scsi2: local-lvm:vm-100-disk-2,backup=0,size=1G\n"
    "smbios1: uuid=5b7e1f4e-0000-4000-8000-000000000001,manufacturer=QUJD,base64=1\n"
    "snapstate: prepare\n"
    "snaptime: 1700000000\n"
    "unused0: local-lvm:vm-100-disk-9\n"
    "unused12: local-lvm:vm-100-disk-8\n"
    "virtio0: file=local:100/vm-100-disk-3.qcow2,size=8G,cache=writeback\n"
    "vmgenid: 3c1e3f0a-1111-4222-8333-444455556666\n"
    "vmstate: local-lvm:vm-100-state-x\n"
    "\n"
    "[before-upgrade]\n"
    "cores: 1\n"
    "scsi0: local-lvm:vm-100-disk-0,size=32G\n"
    "snaptime: 1690000000\n"
    "\n"
    "[other]\n"
    "scsi0: local-lvm:vm-100-disk-0,size=32G\n";

// The virtio0 size is 8 GiB plus 512 bytes, so its restored line must carry the plain byte count
// 8589935104. scsi2 has no entry here and none in kNewVolumes, so its line has to disappear.
const std::vector<DiskManifest> kBackupDisks = {
    {"scsi0", "local-lvm:vm-100-disk-0", int64_t{32} << 30, "raw", {}},
    {"scsi1", "local-lvm:vm-100-disk-1", 10752 * 1024, "raw", {}},
    {"virtio0", "local:100/vm-100-disk-3.qcow2", (int64_t{8} << 30) + 512, "qcow2", {}},
};

// Only disks with a key in this map get rewritten disk lines; every other disk line is dropped
// unless it is a CD-ROM or "none".
const std::map<std::string, std::string> kNewVolumes = {
    {"scsi0", "tank:vm-110-disk-0"},
    {"scsi1", "tank:vm-110-disk-1"},
    {"virtio0", "tank:vm-110-disk-2"},
};

// What stays the same with and without unique.
std::string restoredConfig(std::string_view net0, std::string_view net1, std::string_view smbios1,
                           std::string_view vmgenid) {
  // Lines keep their backup order and their text, including the trailing spaces of args. lock,
  // parent, the running and snapshot keys, vmstate, unused volumes, scsi2 and both sections are
  // gone. Each restored disk line reads new volume, size, then the options that remain.
  return fmt::format(
      "#web server\n"
      "#second line\n"
      "agent: 1\n"
      "args: -cpu host,+aes  \n"
      "boot: order=scsi0;ide2;net0\n"
      "ide0: local:iso/debian.iso,media=cdrom\n"
      "ide2: none,media=cdrom\n"
      "memory: 2048\n"
      "name: web\n"
      "net0: {}\n"
      "net1: {}\n"
      "sata0: none\n"
      "scsi0: tank:vm-110-disk-0,size=32G,discard=on\n"
      "scsi1: tank:vm-110-disk-1,size=10752K,iothread=1\n"
      "smbios1: {}\n"
      "virtio0: tank:vm-110-disk-2,size=8589935104,cache=writeback\n"
      "vmgenid: {}\n",
      net0, net1, smbios1, vmgenid);
}

// Without unique the random source is never called, so every identifier stays as backed up.
TEST(RewriteConfig, PointsDisksAtNewVolumesAndDropsTheSourceVMsState) {
  auto got = rewriteConfig(kBackupConfig, kBackupDisks, kNewVolumes, false, counting(0x10));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, restoredConfig("virtio=AA:BB:CC:DD:EE:01,bridge=vmbr0,firewall=1",
                                 "e1000=aa:bb:cc:dd:ee:02,bridge=vmbr1",
                                 "uuid=5b7e1f4e-0000-4000-8000-000000000001,manufacturer=QUJD,"
                                 "base64=1",
                                 "3c1e3f0a-1111-4222-8333-444455556666"));
}

// Traced: net0 takes 10 11 12 and net1 13 14 15. smbios1 takes 0x16 to 0x25, where byte 6 (0x1c)
// becomes 0x4c and byte 8 (0x1e) becomes 0x9e. vmgenid takes 0x26 to 0x35, where 0x2c becomes 0x4c
// and 0x2e becomes 0xae.
TEST(RewriteConfig, UniqueGivesNewMACsAndMachineIdentifiers) {
  // Random bytes are drawn in line order: net0, net1, smbios1, vmgenid.
  auto got = rewriteConfig(kBackupConfig, kBackupDisks, kNewVolumes, true, counting(0x10));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, restoredConfig("virtio=BC:24:11:10:11:12,bridge=vmbr0,firewall=1",
                                 "e1000=BC:24:11:13:14:15,bridge=vmbr1",
                                 "uuid=16171819-1a1b-4c1d-9e1f-202122232425,manufacturer=QUJD,"
                                 "base64=1",
                                 "26272829-2a2b-4c2d-ae2f-303132333435"));

  // With the system's source: the same shape, new values every time.
  auto a = rewriteConfig(kBackupConfig, kBackupDisks, kNewVolumes, true);
  auto b = rewriteConfig(kBackupConfig, kBackupDisks, kNewVolumes, true);
  ASSERT_TRUE(a && b);
  // Two runs drawing fresh identifiers must not produce the same text.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_search(*a, std::regex("(^|\n)net0: virtio=BC:24:11:[0-9A-F]{2}:[0-9A-F]{"
                                               "2}:[0-9A-F]{2},bridge=vmbr0,firewall=1\n")))
      << *a;
  // None of the backup's own MAC, vmgenid or SMBIOS UUID may survive a unique rewrite.
  EXPECT_EQ(a->find("AA:BB:CC:DD:EE:01"), std::string::npos);
  EXPECT_EQ(a->find("3c1e3f0a-1111"), std::string::npos);
  EXPECT_EQ(a->find("5b7e1f4e-0000"), std::string::npos);
}

// Each case gets a fresh counting(0), so its first random draw starts at byte 00. 528K is 540672
// bytes, a whole KiB count but not a whole MiB. The description line holds a MAC but its key does
// not start with "net", so it is copied unchanged. Because the SMBIOS line has no uuid, vmgenid
// receives the first 16 bytes.
TEST(RewriteConfig, LineCases) {
  struct Case {
    std::string name, config;
    std::vector<DiskManifest> disks;
    std::map<std::string, std::string> volumes;
    bool unique;
    std::string want;
  } cases[] = {
      {"disk of exactly 32 GiB",
       "scsi0: local-lvm:vm-100-disk-0,discard=on,size=32G\n",
       {{"scsi0", "", int64_t{32} << 30, "raw", {}}},
       {{"scsi0", "new:vm-1-disk-0"}},
       false,
       "scsi0: new:vm-1-disk-0,size=32G,discard=on\n"},
      {"size in the backup wins over the old size option",
       "scsi0: local-lvm:vm-100-disk-0,size=30G,ssd=1\n",
       {{"scsi0", "", (int64_t{32} << 30) + 512, "raw", {}}},
       {{"scsi0", "new:vm-1-disk-0"}},
       false,
       "scsi0: new:vm-1-disk-0,size=34359738880,ssd=1\n"},
      {"efidisk and tpmstate are disks too",
       "efidisk0: local:vm-100-disk-5.raw,efitype=4m,size=528K\n"
       "tpmstate0: local:vm-100-disk-6.raw,size=4M,version=v2.0\n",
       {{"efidisk0", "", 540672, "raw", {}}, {"tpmstate0", "", 4 << 20, "raw", {}}},
       {{"efidisk0", "n:e"}, {"tpmstate0", "n:t"}},
       false,
       "efidisk0: n:e,size=528K,efitype=4m\ntpmstate0: n:t,size=4M,version=v2.0\n"},
      {"a disk that was not restored is dropped, CD-ROMs and none stay",
       "ide2: local:iso/x.iso,media=cdrom\nscsi1: none\nsata1: none,media=cdrom\n"
       "virtio1: local-lvm:vm-100-disk-1,backup=0\nname: x\n",
       {},
       {},
       false,
       "ide2: local:iso/x.iso,media=cdrom\nscsi1: none\nsata1: none,media=cdrom\nname: x\n"},
      {"a MAC in a line that is not a network line stays, also with unique",
       "description: =AA:BB:CC:DD:EE:FF\nnet0: virtio=AA:BB:CC:DD:EE:01\n",
       {},
       {},
       true,
       "description: =AA:BB:CC:DD:EE:FF\nnet0: virtio=BC:24:11:00:01:02\n"},
      {"every MAC of a network line gets its own address",
       "net0: virtio=AA:BB:CC:DD:EE:01,bridge=vmbr0,x=AA:BB:CC:DD:EE:02\n",
       {},
       {},
       true,
       "net0: virtio=BC:24:11:00:01:02,bridge=vmbr0,x=BC:24:11:03:04:05\n"},
      {"an SMBIOS line without uuid draws nothing",
       "smbios1: manufacturer=QUJD,base64=1\nvmgenid: 1\n",
       {},
       {},
       true,
       "smbios1: manufacturer=QUJD,base64=1\nvmgenid: 00010203-0405-4607-8809-0a0b0c0d0e0f\n"},
      {"sections end the main section even without a blank line",
       "name: x\n[snap]\nname: y\n",
       {},
       {},
       false,
       "name: x\n"},
      {"blank lines at the end collapse to one line end",
       "name: x\n\n\n",
       {},
       {},
       false,
       "name: x\n"},
  };
  for (const auto& c : cases) {
    auto got = rewriteConfig(c.config, c.disks, c.volumes, c.unique, counting(0));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// With unique false the broken source is never called, so the same inputs succeed.
TEST(RewriteConfig, RandomSourceFailureFailsOnlyWhenUnique) {
  RandomSource broken = [](size_t) -> Result<std::string> { return err("random: no entropy"); };
  auto got = rewriteConfig(kBackupConfig, kBackupDisks, kNewVolumes, true, broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "random: no entropy");
  EXPECT_TRUE(rewriteConfig(kBackupConfig, kBackupDisks, kNewVolumes, false, broken));
}

// Tags are split at ";", " " and ","; empty words from ";;" are skipped and the rest is joined
// with ";". If nothing is left, the tags line is removed. A tags value without the restore tag is
// not reformatted, since setMainLine is only called for tags when the tag is found.
TEST(MarkRestored, DropsTheRestoreTagAndNeverStartsOnBoot) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"name: a\ntags: prod;tarnvik-standby\n", "name: a\ntags: prod\nonboot: 0\n"},
      {"tags: tarnvik-standby\nonboot: 1\nname: a\n", "onboot: 0\nname: a\n"},
      {"tags: a, tarnvik-standby b;;tarnvik-standby\n", "tags: a;b\nonboot: 0\n"},
      {"tags: web db\n", "tags: web db\nonboot: 0\n"},
      {"name: a\nonboot: 1\n", "name: a\nonboot: 0\n"},
      {"name: a\n", "name: a\nonboot: 0\n"},
      {"name: a\n\n[snap]\ntags: tarnvik-standby\nonboot: 1\n",
       "name: a\nonboot: 0\n\n[snap]\ntags: tarnvik-standby\nonboot: 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(markRestored(c.text), c.want) << c.text;
}

// Traced: parent is copied, but lock is not. disk-0 is already used by the restore. unused0
// (disk-7) keeps the name unused0, while unused1 (disk-0) is skipped. The helper's disk-1 becomes
// unused1. Among the disk lines, the CD-ROM and the /dev path are skipped and virtio3's disk-4
// becomes unused2.
TEST(KeepTargetState, KeepsSnapshotsParentAndEveryVolume) {
  const std::string target =
      "boot: order=scsi0\n"
      "ide2: local:iso/x.iso,media=cdrom\n"
      "lock: restore\n"
      "parent: tnvk_20240101_120000\n"
      "sata1: /dev/disk/by-id/ata-XYZ,size=100G\n"
      "scsi0: tank:vm-110-disk-0,size=32G\n"
      "scsi1: tank:vm-110-disk-1,size=1G\n"
      "unused0: tank:vm-110-disk-7\n"
      "unused1: tank:vm-110-disk-0\n"
      "virtio3: tank:vm-110-disk-4,backup=0,size=2G\n"
      "\n"
      "[tnvk_20240101_120000]\n"
      "scsi0: tank:vm-110-disk-0,size=32G\n"
      "snaptime: 1704106800\n";
  const std::vector<VMDisk> disks = {
      {"scsi0", "tank:vm-110-disk-0", "/p0", "raw", 32, "", ""},
      {"scsi1", "tank:vm-110-disk-1", "/p1", "raw", 1, "", ""},
  };
  const std::string rewritten = "boot: order=scsi0\nscsi0: tank:vm-110-disk-0,size=32G\n";
  EXPECT_EQ(keepTargetState(rewritten, target, {{"scsi0", "tank:vm-110-disk-0"}}, disks),
            "boot: order=scsi0\n"
            "scsi0: tank:vm-110-disk-0,size=32G\n"
            "parent: tnvk_20240101_120000\n"
            "unused0: tank:vm-110-disk-7\n"
            "unused1: tank:vm-110-disk-1\n"
            // Left out of the helper's disk list (backup=0), kept all the same.
            "unused2: tank:vm-110-disk-4\n"
            "\n"
            "[tnvk_20240101_120000]\n"
            "scsi0: tank:vm-110-disk-0,size=32G\n"
            "snaptime: 1704106800\n");
}

// The unusedN counter starts at 0 and skips names the rewritten text already uses, here unused0
// and unused1. The used set keeps a duplicated volume to one line. diskVolume reads file= values.
// Trailing blank lines of `rewritten` are trimmed before exactly one empty line and the target's
// sections are appended.
TEST(KeepTargetState, Cases) {
  struct Case {
    std::string name, rewritten, target;
    std::map<std::string, std::string> volumes;
    std::vector<VMDisk> disks;
    std::string want;
  } cases[] = {
      {"a target without sections or parent only gains its lost volumes",
       "scsi0: n:0\n",
       "scsi0: n:0\nscsi1: n:1\n",
       {{"scsi0", "n:0"}},
       {{"scsi0", "n:0", "", "", 0, "", ""}, {"scsi1", "n:1", "", "", 0, "", ""}},
       "scsi0: n:0\nunused0: n:1\n"},
      {"unused keys already taken are skipped",
       "scsi0: n:0\nunused0: n:9\nunused1: n:8\n",
       "scsi0: n:5\n",
       {{"scsi0", "n:0"}},
       {{"scsi0", "n:5", "", "", 0, "", ""}},
       "scsi0: n:0\nunused0: n:9\nunused1: n:8\nunused2: n:5\n"},
      {"a volume named twice is kept once",
       "scsi0: n:0\n",
       "scsi0: n:0\nunused3: n:1\nunused4: n:1\n",
       {{"scsi0", "n:0"}},
       {{"scsi0", "n:0", "", "", 0, "", ""}},
       "scsi0: n:0\nunused0: n:1\n"},
      {"a disk given as file= is a volume too",
       "scsi0: n:0\n",
       "scsi0: n:0\nscsi1: file=n:7,size=1G\n",
       {{"scsi0", "n:0"}},
       {},
       "scsi0: n:0\nunused0: n:7\n"},
      {"the target's sections follow one empty line",
       "scsi0: n:0\n\n\n",
       "scsi0: n:0\n[a]\nscsi0: n:0\n\n[b]\nparent: a\n",
       {{"scsi0", "n:0"}},
       {},
       "scsi0: n:0\n\n[a]\nscsi0: n:0\n\n[b]\nparent: a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepTargetState(c.rewritten, c.target, c.volumes, c.disks), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tnvk
