#include "support/linux_guest.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <thread>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"
#include "support/command.h"
#include "support/tempdir.h"

namespace tnvk::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records per segment: segment n holds records (n-1)*2000+1 to n*2000, so segment 3 starts at
// 4001.
constexpr int64_t kPerSegment = 2000;
// How many of the newest segments the writer keeps; checkWal uses it to work out which segment
// must be the oldest.
constexpr int64_t kKeptSegments = 8;

// Prefers stderr for the message and falls back to stdout only when stderr is empty.
std::string failure(std::string_view what, const CommandResult& r) {
  return fmt::format("{}: exit status {}: {}", what, r.status,
                     trimSpace(r.err.empty() ? r.out : r.err));
}

// The files of known content on a new data disk, by path under /known.
std::map<std::string, std::string> knownFiles() {
  // Built anew on each call from fixed inputs, so every caller sees the same contents.
  std::map<std::string, std::string> files = {
      {"README.txt",
       "Files of known content on the data disk of the stand-in host's Linux guest.\n"},
      {"deep/a/b/c/leaf.txt", "a file five folders down\n"},
      {"empty", ""},
      {"blob.bin", patternBytes("random:linux-guest", 0, 1 << 20)},
      {"zeros.bin", std::string(256 << 10, '\0')},
  };
  std::string sums;
  // The std::map iterates in path order, so the sums file lists the five entries sorted, each as
  // "hex  path". It is added after the loop, so it never lists itself.
  for (const auto& [path, data] : files) sums += sha256Hex(data) + "  " + path + "\n";
  files["SHA256SUMS"] = sums;
  return files;
}

// Reports only missing or differing known files; extra files are left to the caller, as
// knownFilesInImage does. An empty result means a match.
std::string compareKnown(const std::map<std::string, std::string>& found) {
  std::string diff;
  for (const auto& [path, want] : knownFiles()) {
    auto it = found.find(path);
    if (it == found.end()) {
      diff += "missing " + path + "\n";
    } else if (it->second != want) {
      diff +=
          fmt::format("{} differs ({} bytes, {} expected)\n", path, it->second.size(), want.size());
    }
  }
  return diff;
}

// The whole text must parse as a number: empty text or any trailing character gives nullopt.
std::optional<int64_t> parseNumber(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A record line without its line end: whether its checksum holds, and its
// sequence number.
std::optional<int64_t> validRecord(std::string_view line) {
  // The shortest valid line is 10 + 1 + 20 + 1 + 8 = 40 characters. A space must follow the
  // ten-digit number and come before the last eight characters.
  if (line.size() < 10 + 1 + 20 + 1 + 8 || line[10] != ' ' || line[line.size() - 9] != ' ') {
    return std::nullopt;
  }
  // The CRC covers everything before the space that precedes the checksum.
  std::string_view body = line.substr(0, line.size() - 9);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  // The checksum must be the CRC in exactly eight lowercase hex digits.
  if (fmt::format("{:08x}", crc) != line.substr(line.size() - 8)) return std::nullopt;
  return parseNumber(line.substr(0, 10));
}

// debugfs dumps a folder of an ext4 image, without mounting it.
Result<> dumpFolder(const std::string& image, const std::string& folder, const std::string& to) {
  // rdump copies the folder into `to` under its last name component, so /wal lands in `to`/wal.
  auto r = TNVK_TRY(runCommand({"debugfs", "-R", "rdump " + folder + " " + to, image}));
  if (r.status != 0) return unexpected(Error(failure("debugfs rdump " + folder, r)));
  // A zero exit alone is not trusted; the dumped folder must exist.
  if (!fs::is_directory(fs::path(to) / fs::path(folder).filename())) {
    return errf("debugfs found no {} in {}: {}", folder, image, trimSpace(r.err));
  }
  return {};
}

}  // namespace

Result<> createLinuxGuest(const DevHost& host, int vmid, const std::string& name,
                          const std::string& disk) {
  CommandOptions opts;
  opts.timeout = 10min;  // the first use downloads and builds the guest
  // Fails on a nonzero tool status as well as when the tool cannot run.
  auto r = TNVK_TRY(host.tool({"vm-create", std::to_string(vmid), "--name", name, "--guest",
                               "linux", "--disk", "scsi0=" + disk},
                              opts));
  if (r.status != 0) return unexpected(Error(failure("devhost vm-create --guest linux", r)));
  return {};
}

std::string guestConsole(const DevHost& host, int vmid) {
  // A missing log reads as an empty console, so waiters keep polling instead of failing.
  std::string text = readFile(fmt::format("{}/{}.serial0.log", host.devDir(), vmid)).value_or("");
  // The guest's terminal ends lines with CR LF.
  std::erase(text, '\r');
  return text;
}

// Takes the highest number rather than the last one. A mark followed by no digits parses as 0 and
// so never raises the result.
int64_t lastSynced(std::string_view console) {
  int64_t last = 0;
  constexpr std::string_view kMark = "tnvk-writer: synced ";
  for (size_t at = console.find(kMark); at != std::string_view::npos;
       at = console.find(kMark, at + 1)) {
    size_t start = at + kMark.size();
    // When digits run to the very end of the text, no delimiter has arrived yet, so the number may
    // still be incomplete.
    size_t end = console.find_first_not_of("0123456789", start);
    if (end == std::string_view::npos) break;  // a line still being written
    last = std::max(last, parseNumber(console.substr(start, end - start)).value_or(0));
  }
  return last;
}

Result<> waitForConsole(const DevHost& host, int vmid, std::string_view text,
                        std::chrono::seconds limit) {
  // Polls every 100 ms. The console is checked before the deadline, so text that appears just as
  // time runs out still counts on that pass.
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (guestConsole(host, vmid).find(text) != std::string::npos) return {};
    if (std::chrono::steady_clock::now() > until) {
      // The error carries at most the last 2000 characters of the console.
      std::string console = guestConsole(host, vmid);
      return errf("VM {}'s console did not show {} within {} s; it ends:\n{}", vmid, quote(text),
                  limit.count(),
                  console.substr(console.size() - std::min<size_t>(console.size(), 2000)));
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<int64_t> waitForSyncAfter(const DevHost& host, int vmid, int64_t seq,
                                 std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    int64_t now = lastSynced(guestConsole(host, vmid));
    // Returns the new highest sync, which may be many records beyond `seq`.
    if (now > seq) return now;
    if (std::chrono::steady_clock::now() > until) {
      return errf("VM {}'s writer synced nothing after record {} within {} s", vmid, seq,
                  limit.count());
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<JSON> agentCommand(const DevHost& host, int vmid, const std::string& command,
                          const JSON& arguments, std::chrono::seconds limit) {
  std::vector<std::string> args = {"agent", std::to_string(vmid), command};
  // A null `arguments` sends no argument JSON at all.
  if (!arguments.is_null()) args.push_back(jsonCompact(arguments));
  args.insert(args.end(), {"--timeout", std::to_string(limit.count())});
  CommandOptions opts;
  // Outer limit for the tool itself, e.g. 30 s gives 120 s, so the tool's own --timeout normally
  // expires first and reports it.
  opts.timeout = limit * 3 + 30s;
  auto r = TNVK_TRY(host.tool(args, opts));
  // Exit status 4 is read as the agent not answering and becomes kTimeout, so callers can tell it
  // apart from other failures.
  if (r.status == 4) {
    return unexpected(Error(failure("guest agent " + command, r), ErrorKind::kTimeout));
  }
  if (r.status != 0) return unexpected(Error(failure("guest agent " + command, r)));
  return parseJSON(r.out);
}

Result<int64_t> bootLinuxGuest(const DevHost& host, int vmid, std::chrono::seconds limit) {
  TNVK_TRY(host.startVM(vmid));
  TNVK_TRY(waitForConsole(host, vmid, "tnvk-guest: ready\n", limit));
  std::string console = guestConsole(host, vmid);
  // Both lines must already be on the console once "ready" shows; they are not waited for.
  for (std::string_view line : {"tnvk-guest: data disk mounted\n", "tnvk-guest: guest agent on "}) {
    if (console.find(line) == std::string::npos) {
      return errf("VM {} came up without {}; its console:\n{}", vmid, quote(line), console);
    }
  }
  constexpr std::string_view kFrom = "tnvk-writer: writing from record ";
  // The writer may announce itself after "ready", so this waits separately.
  TNVK_TRY(waitForConsole(host, vmid, kFrom, limit));
  console = guestConsole(host, vmid);
  size_t at = console.find(kFrom) + kFrom.size();
  size_t end = console.find('\n', at);
  auto from = parseNumber(std::string_view(console).substr(at, end - at));
  // Fails when the writer's line has no line end yet or its number does not parse.
  if (end == std::string::npos || !from) return errf("VM {}'s writer: {}", vmid, console);
  // Proves the agent answers before the guest counts as up.
  TNVK_TRY(agentCommand(host, vmid, "guest-ping"));
  // "writing from record N" means records up to N-1 are on disk, e.g. 1 gives 0 on a new disk.
  return *from - 1;
}

std::string knownFilesInGuest(const DevHost& host, int vmid) {
  std::map<std::string, std::string> found;
  for (const auto& [path, want] : knownFiles()) {
    auto h = agentCommand(host, vmid, "guest-file-open", JSON{{"path", "/data/known/" + path}});
    // A file that cannot be opened is left out of `found`, so compareKnown reports it missing.
    if (!h) continue;
    std::string data;
    while (true) {
      auto chunk =
          agentCommand(host, vmid, "guest-file-read", JSON{{"handle", *h}, {"count", 4 << 20}});
      if (!chunk) break;
      // A chunk whose base64 fails to decode adds nothing, which shows later as a size difference.
      data += base64Decode(chunk->value("buf-b64", "")).value_or("");
      // Stops at eof, at an empty chunk or at an agent error. A reply without "eof" counts as the
      // end, so a partial reply cannot loop forever.
      if (chunk->value("eof", true) || chunk->value("count", 0) == 0) break;
    }
    // Close failures are ignored; the data read so far is still compared.
    ignoreError(agentCommand(host, vmid, "guest-file-close", JSON{{"handle", *h}}));
    found[path] = std::move(data);
  }
  return compareKnown(found);
}

Result<FsckResult> fsckReadOnly(const std::string& image) {
  // -n answers no to every repair, so the image is not changed. Any exit status is returned for
  // the caller to judge.
  auto r = TNVK_TRY(runCommand({"e2fsck", "-fn", image}));
  return FsckResult{r.status, r.out + r.err};
}

Result<> replayJournal(const std::string& image) {
  auto r = TNVK_TRY(runCommand({"e2fsck", "-y", "-E", "journal_only", image}));
  // e2fsck exits 1 when it corrected something, which a journal replay normally does, so 0 and 1
  // both count as success.
  if (r.status != 0 && r.status != 1) return unexpected(Error(failure("e2fsck journal_only", r)));
  return {};
}

Result<bool> needsRecovery(const std::string& image) {
  auto r = TNVK_TRY(runCommand({"dumpe2fs", "-h", image}));
  if (r.status != 0) return unexpected(Error(failure("dumpe2fs -h", r)));
  for (const std::string& line : splitString(r.out, '\n')) {
    // Only the first features line is checked; no such line is an error rather than false.
    if (line.starts_with("Filesystem features:")) {
      return line.find(" needs_recovery") != std::string::npos;
    }
  }
  return errf("dumpe2fs -h shows no features of {}", image);
}

Result<WalReport> checkWal(const std::string& image) {
  TempDir tmp;
  TNVK_TRY(dumpFolder(image, "/wal", tmp.path()));
  std::vector<int64_t> numbers;
  WalReport report;
  // Every entry must be named seg-NNNNNN.log with a number of at least 1. Anything else is
  // recorded as a problem and skipped.
  for (const auto& e : fs::directory_iterator(tmp / "wal")) {
    std::string name = e.path().filename().string();
    std::optional<int64_t> n;
    if (name.size() == 14 && name.starts_with("seg-") && name.ends_with(".log")) {
      n = parseNumber(std::string_view(name).substr(4, 6));
    }
    if (!n || *n < 1) {
      report.problems.push_back("unexpected file wal/" + name);
      continue;
    }
    numbers.push_back(*n);
  }
  // Directory order is unspecified; sorting lets gaps and the newest segment be found.
  std::sort(numbers.begin(), numbers.end());
  report.segments = static_cast<int64_t>(numbers.size());
  // With no segments, first and last stay 0 and no other check applies.
  if (numbers.empty()) return report;
  const int64_t newest = numbers.back();
  for (size_t i = 0; i < numbers.size(); ++i) {
    const int64_t n = numbers[i];
    if (i > 0 && n != numbers[i - 1] + 1) {
      report.problems.push_back(
          fmt::format("segments {} to {} are missing", numbers[i - 1] + 1, n - 1));
    }
    // An unreadable segment reads as empty, so it holds 0 records and is reported unless it is the
    // newest.
    std::string data = readFile(tmp / fmt::format("wal/seg-{:06d}.log", n)).value_or("");
    // Each segment must start at its own first record, e.g. segment 3 expects 4001 first.
    int64_t expect = (n - 1) * kPerSegment + 1;
    size_t at = 0;
    while (at < data.size()) {
      size_t end = data.find('\n', at);
      std::string_view line(data.data() + at, (end == std::string::npos ? data.size() : end) - at);
      // A final line without a line end is never valid, even if its text checks out.
      auto seq = end == std::string::npos ? std::nullopt : validRecord(line);
      const bool last_line = end == std::string::npos || end + 1 == data.size();
      if (!seq || *seq != expect) {
        // A bad line is tolerated only as the final line of the newest segment. Scanning of a
        // segment stops at its first bad line either way.
        if (n == newest && last_line) {
          report.torn_tail = true;
        } else {
          report.problems.push_back(
              fmt::format("seg-{:06d}.log: record {} is {}", n, expect,
                          seq ? fmt::format("numbered {}", *seq)
                              : "damaged: " + std::string(line.substr(0, 80))));
        }
        break;
      }
      // first is the first valid record of the lowest segment, since segments are scanned in
      // ascending order.
      if (report.first == 0) report.first = *seq;
      report.last = *seq;
      ++expect;
      at = end + 1;
    }
    // Counts the valid records read, e.g. segment 3 read through 6000 gives expect 6001 and held
    // 2000.
    int64_t held = expect - 1 - (n - 1) * kPerSegment;
    // Only the newest segment may be partly filled.
    if (n != newest && held != kPerSegment) {
      report.problems.push_back(
          fmt::format("seg-{:06d}.log holds {} records, not {}", n, held, kPerSegment));
    }
  }
  // The writer drops the oldest segment when it begins a new one, so only a
  // full newest segment may have lost its oldest companion already.
  int64_t oldest = std::max<int64_t>(1, newest - kKeptSegments + 1);
  // Example: newest 10 gives oldest 3. Segment 4 is accepted as the front only if record 20000 is
  // the last valid one.
  bool newest_full = report.last == newest * kPerSegment;
  if (numbers.front() != oldest && !(newest_full && numbers.front() == oldest + 1)) {
    report.problems.push_back(
        fmt::format("the oldest segment is {}; the writer keeps from {}", numbers.front(), oldest));
  }
  return report;
}

Result<std::string> knownFilesInImage(const std::string& image) {
  TempDir tmp;
  // The image is dumped with debugfs, so no mount is needed.
  TNVK_TRY(dumpFolder(image, "/known", tmp.path()));
  std::map<std::string, std::string> found;
  const fs::path root = tmp / "known";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // Keys are paths relative to /known, matching knownFiles, e.g. "deep/a/b/c/leaf.txt".
      found[fs::relative(e.path(), root).string()] = readFile(e.path().string()).value_or("");
    }
  }
  std::string diff = compareKnown(found);
  for (const auto& [path, data] : found) {
    // Extra files show up only here, after the missing and differing ones.
    if (!knownFiles().contains(path)) diff += "unexpected file " + path + "\n";
  }
  return diff;
}

}  // namespace tnvk::testing
