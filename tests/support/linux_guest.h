// The stand-in host's Linux guest (`devhost vm-create ... --guest linux`,
// tests/devhost/README.md): booting it, talking to its QEMU guest agent,
// reading its console, and checking its data disk, either as an image (a
// backup put back together, a restored volume) or inside the running guest.
//
// The data disk is an ext4 file system with files of known content under
// /known and the writer's records under /wal: segment n
// (wal/seg-NNNNNN.log) holds records (n-1)*2000+1 to n*2000, one line each,
// "SEQ PAYLOAD CRC" (ten digits, 20 to 60 letters and digits, the CRC-32 of
// what comes before the last space in eight hexadecimal digits); the newest
// eight segments are kept. After every few records the writer syncs and
// prints "tnvk-writer: synced SEQ" on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "support/devhost.h"

namespace tnvk::testing {

// Creates a stopped VM that boots the Linux guest; its scsi0 is the data
// disk, `disk` its size and where it lies ("64M", "64M,storage=vmdata").
// The guest is built on first use.
Result<> createLinuxGuest(const DevHost& host, int vmid, const std::string& name,
                          const std::string& disk = "64M");

// What the serial console of a VM has shown since its last start, lines
// ending in a line feed.
std::string guestConsole(const DevHost& host, int vmid);
// The highest "tnvk-writer: synced SEQ" of a console text, 0 when none.
int64_t lastSynced(std::string_view console);
// Waits until the console holds `text` (from the last start on).
Result<> waitForConsole(const DevHost& host, int vmid, std::string_view text,
                        std::chrono::seconds limit = std::chrono::seconds(180));
// Waits until the writer reports a sync beyond `seq`; returns the new one.
Result<int64_t> waitForSyncAfter(const DevHost& host, int vmid, int64_t seq,
                                 std::chrono::seconds limit = std::chrono::seconds(120));

// A command to the guest agent of a running VM; its "return" value. Fails
// with kind kTimeout when the agent does not answer within `limit`.
Result<JSON> agentCommand(const DevHost& host, int vmid, const std::string& command,
                          const JSON& arguments = nullptr,
                          std::chrono::seconds limit = std::chrono::seconds(30));

// Starts a VM with the Linux guest (qm start) and waits until it is up: the
// data disk mounted, the agent answering, the writer going. Returns the
// sequence number the writer goes on after (the last valid record it found
// on the disk, 0 on a new disk).
Result<int64_t> bootLinuxGuest(const DevHost& host, int vmid,
                               std::chrono::seconds limit = std::chrono::seconds(180));

// Checks the files of known content inside a running guest, read through its
// agent; "" when they are all there as made, else what differs.
std::string knownFilesInGuest(const DevHost& host, int vmid);

// ---- the data disk as an image (raw, not in use) ----

// e2fsck's exit status and output.
struct FsckResult {
  int status = -1;
  std::string out;
};
// `e2fsck -fn`: a full check that changes nothing.
Result<FsckResult> fsckReadOnly(const std::string& image);
// Replays the journal (and nothing else) of an image; for a copy of a
// crash-consistent image before its check.
Result<> replayJournal(const std::string& image);
// Whether the file system was in use when the image was taken: the journal
// needs a replay. A file system frozen by the guest agent does not.
Result<bool> needsRecovery(const std::string& image);

// The writer's records as found in an image.
struct WalReport {
  int64_t segments = 0;
  int64_t first = 0, last = 0;  // first and last valid record (0 when none)
  // A record cut short or damaged at the very end of the newest segment:
  // what a crash while writing leaves, and what the writer cuts off at
  // its next start.
  bool torn_tail = false;
  // Anything else: a gap, a damaged record elsewhere, a record in the wrong
  // segment, a missing segment.
  std::vector<std::string> problems;
};
Result<WalReport> checkWal(const std::string& image);
// The files of known content in an image; "" when they are all there as
// made, else what differs.
Result<std::string> knownFilesInImage(const std::string& image);

}  // namespace tnvk::testing
