#include "backup/running.h"

#include <time.h>

#include <algorithm>
#include <thread>

#include "common/json.h"
#include "common/text.h"

namespace tnvk {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "tnvk-";
constexpr std::string_view kFleecePrefix = "tnvk-fleece-";
constexpr int64_t kBitmapGranularity = kChunkSize;
constexpr auto kPollEvery = 200ms;

// Text and flags of QMP answers; a member of another type reads as absent.
std::string textOf(const JSON& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const JSON& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int64_t numberOf(const JSON& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// The values of one text member of every entry of a query-* list answer.
std::vector<std::string> idsIn(const JSON& list, const char* key) {
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const JSON& e : list) {
    std::string id = textOf(e, key);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Polls a query-* command until no entry whose `key` begins with `prefix`
// is left.
Result<> waitGone(HostAgent& agent, int64_t vmid, std::string_view query, const char* key,
                  std::string_view prefix, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    JSON list;
    TNVK_TRY(agent.qmp(vmid, query, nullptr, &list));
    auto ids = idsIn(list, key);
    bool left = std::any_of(ids.begin(), ids.end(),
                            [&](const std::string& id) { return id.starts_with(prefix); });
    if (!left) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return errf("{}: still there after {} ms", query, limit.count());
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

// Deleting an export closes its connections and lets go of its node and
// bitmaps a moment later, not at once; nodes and bitmaps are only touched
// once the exports are really gone.
void waitExportsGone(HostAgent& agent, int64_t vmid) {
  ignoreError(waitGone(agent, vmid, "query-block-exports", "id", kPrefix, 10s));
}

std::string nbdSocket(std::string_view dir, int64_t vmid) {
  return fmt::format("{}/{}.nbd", dir, vmid);
}

// One disk of the snapshot and the names of what it gets in QEMU.
struct FleeceDisk {
  VMDisk disk;
  std::string new_bitmap;
  std::string old_bitmap;  // empty: no usable change map, full read
  // The previous backup's bitmap name, also when it cannot serve (stopped,
  // another granularity, a grown disk); empty without a previous backup.
  std::string prev_bitmap;
  std::string fleece;  // node
  std::string file;    // the fleecing image on the host
  std::string job;
  std::string export_id;
};

// Whether the previous backup's bitmap can serve as this disk's change map.
bool usableBitmap(const NodeBitmaps& bitmaps, const VMDisk& disk, const Manifest& previous,
                  std::string_view name) {
  auto same = std::find_if(previous.disks.begin(), previous.disks.end(),
                           [&](const DiskManifest& d) { return d.key == disk.key; });
  if (same == previous.disks.end() || same->size != disk.size) return false;
  auto node = bitmaps.find(disk.node);
  if (node == bitmaps.end()) return false;
  return std::any_of(node->second.begin(), node->second.end(), [&](const BitmapInfo& b) {
    return b.name == name && b.recording && !b.busy && b.granularity == kBitmapGranularity;
  });
}

// "2026-12-15 14:30:00": the backup's time as the NAS's clock showed it.
std::string localDateTime(const Timestamp& t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(t.at) + static_cast<std::time_t>(t.utc_offset);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Everything one backup put into the QEMU process and onto the host, taken
// away again when this goes: exports, NBD server, jobs, nodes, images, and
// the bitmaps as the outcome wants them (see succeeded()).
class Snapshot {
 public:
  Snapshot(HostAgent& agent, int64_t vmid, std::string sock, const std::vector<FleeceDisk>& disks,
           std::shared_ptr<HeldConnections> held)
      : agent_(agent), vmid_(vmid), sock_(std::move(sock)), disks_(disks), held_(std::move(held)) {}
  ~Snapshot() { cleanUp(); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Every disk was read: the new bitmaps stay as the next backup's change
  // maps and the old ones go.
  void succeeded() { ok_ = true; }

 private:
  // Every failure is ignored: each step does what it still can, and what is
  // left over is the next backup's cleanupStale's.
  void cleanUp() {
    for (const FleeceDisk& d : disks_) {
      ignoreError(
          agent_.qmp(vmid_, "block-export-del", JSON{{"id", d.export_id}, {"mode", "hard"}}));
    }
    ignoreError(agent_.qmp(vmid_, "nbd-server-stop"));
    waitExportsGone(agent_, vmid_);
    // QEMU has ended the connections itself by now; what is left is ours.
    held_->release();
    for (const FleeceDisk& d : disks_) {
      ignoreError(agent_.qmp(vmid_, "block-job-cancel", JSON{{"device", d.job}, {"force", true}}));
    }
    ignoreError(waitJobsGone(agent_, vmid_, kFleecePrefix, 60s));
    for (const FleeceDisk& d : disks_) {
      ignoreError(agent_.qmp(vmid_, "blockdev-del", JSON{{"node-name", d.fleece}}));
      ignoreError(agent_.shell({"rm", "-f", d.file}));
    }
    ignoreError(agent_.shell({"rm", "-f", sock_}));
    for (const FleeceDisk& d : disks_) {
      const std::string& node = d.disk.node;
      if (ok_) {
        // The new bitmap supersedes the previous one, whether it served or
        // not: one that could not serve would only wait here for the next
        // backup's cleanupStale.
        if (!d.prev_bitmap.empty()) {
          ignoreError(agent_.qmp(vmid_, "block-dirty-bitmap-remove",
                                 JSON{{"node", node}, {"name", d.prev_bitmap}}));
        }
        continue;
      }
      // The old bitmap was disabled at the snapshot; what the guest wrote
      // since is in the new one. Together they cover every write since the
      // previous backup, and the old one records again from here.
      if (!d.old_bitmap.empty()) {
        JSON actions = JSON::array();
        actions.push_back(JSON{{"type", "block-dirty-bitmap-merge"},
                               {"data", JSON{{"node", node},
                                             {"target", d.old_bitmap},
                                             {"bitmaps", JSON::array({d.new_bitmap})}}}});
        actions.push_back(JSON{{"type", "block-dirty-bitmap-enable"},
                               {"data", JSON{{"node", node}, {"name", d.old_bitmap}}}});
        ignoreError(agent_.qmp(vmid_, "transaction", JSON{{"actions", actions}}));
      }
      ignoreError(agent_.qmp(vmid_, "block-dirty-bitmap-remove",
                             JSON{{"node", node}, {"name", d.new_bitmap}}));
    }
  }

  HostAgent& agent_;
  int64_t vmid_;
  std::string sock_;
  const std::vector<FleeceDisk>& disks_;
  std::shared_ptr<HeldConnections> held_;
  bool ok_ = false;
};

// Freezes the guest's file systems when its agent is on; thaws them when
// this goes, and only when they were frozen.
class Freeze {
 public:
  Freeze(HostAgent& agent, const VMInfo& info, int64_t vmid, const LogFn& log)
      : agent_(agent), vmid_(vmid) {
    if (!info.agent) return;
    auto r = agent_.freeze(vmid_);
    if (r && r->done) {
      frozen_ = true;
      logTo(log, "guest filesystems frozen for a consistent snapshot\n");
      return;
    }
    std::string note = r ? r->note : r.error().message();
    logTo(log, "guest agent did not freeze filesystems ({}); crash-consistent snapshot\n",
          trimSpace(note));
  }
  ~Freeze() { thaw(); }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

  // The answer is not read: a guest that stays frozen is beyond our help,
  // and the agent thaws it by itself after its own time limit.
  void thaw() {
    if (!frozen_) return;
    frozen_ = false;
    ignoreError(agent_.thaw(vmid_));
  }

 private:
  HostAgent& agent_;
  int64_t vmid_;
  bool frozen_ = false;
};

}  // namespace

Result<NodeBitmaps> bitmapsOn(HostAgent& agent, int64_t vmid) {
  JSON nodes;
  TNVK_TRY(agent.qmp(vmid, "query-named-block-nodes", JSON{{"flat", true}}, &nodes));
  if (!nodes.is_array()) return err("query-named-block-nodes: the answer is not a list");
  NodeBitmaps out;
  for (const JSON& n : nodes) {
    std::string name = textOf(n, "node-name");
    if (name.empty()) continue;
    auto& list = out[name];
    if (!n.is_object()) continue;
    auto bm = n.find("dirty-bitmaps");
    if (bm == n.end() || !bm->is_array()) continue;
    for (const JSON& b : *bm) {
      BitmapInfo info;
      info.name = textOf(b, "name");
      info.recording = flagOf(b, "recording");
      info.busy = flagOf(b, "busy");
      info.granularity = numberOf(b, "granularity");
      if (!info.name.empty()) list.push_back(std::move(info));
    }
  }
  return out;
}

Result<> waitJobsGone(HostAgent& agent, int64_t vmid, std::string_view prefix,
                      std::chrono::milliseconds limit) {
  return waitGone(agent, vmid, "query-block-jobs", "device", prefix, limit);
}

void cleanupStale(HostAgent& agent, int64_t vmid, const std::vector<VMDisk>& disks,
                  std::string_view keep, const LogFn& log) {
  JSON exports;
  if (agent.qmp(vmid, "query-block-exports", nullptr, &exports)) {
    for (const std::string& id : idsIn(exports, "id")) {
      if (!id.starts_with(kPrefix)) continue;
      logTo(log, "removing stale export {}\n", id);
      ignoreError(agent.qmp(vmid, "block-export-del", JSON{{"id", id}, {"mode", "hard"}}));
    }
  }
  ignoreError(agent.qmp(vmid, "nbd-server-stop"));
  waitExportsGone(agent, vmid);

  JSON jobs;
  if (agent.qmp(vmid, "query-block-jobs", nullptr, &jobs)) {
    for (const std::string& id : idsIn(jobs, "device")) {
      if (!id.starts_with(kFleecePrefix)) continue;
      logTo(log, "cancelling stale job {}\n", id);
      ignoreError(agent.qmp(vmid, "block-job-cancel", JSON{{"device", id}, {"force", true}}));
    }
    ignoreError(waitJobsGone(agent, vmid, kFleecePrefix, 30s));
  }

  JSON nodes;
  if (agent.qmp(vmid, "query-named-block-nodes", JSON{{"flat", true}}, &nodes)) {
    for (const std::string& name : idsIn(nodes, "node-name")) {
      if (!name.starts_with(kFleecePrefix)) continue;
      logTo(log, "removing stale node {}\n", name);
      ignoreError(agent.qmp(vmid, "blockdev-del", JSON{{"node-name", name}}));
    }
  }

  auto bitmaps = bitmapsOn(agent, vmid);
  if (!bitmaps) return;
  for (const VMDisk& d : disks) {
    auto node = bitmaps->find(d.node);
    if (node == bitmaps->end()) continue;
    for (const BitmapInfo& b : node->second) {
      if (!b.name.starts_with(kPrefix) || b.name == keep) continue;
      logTo(log, "removing stale bitmap {} on {}\n", b.name, d.key);
      ignoreError(
          agent.qmp(vmid, "block-dirty-bitmap-remove", JSON{{"node", d.node}, {"name", b.name}}));
    }
  }
}

namespace {

// Set-up: what each disk's snapshot will be called, and whether the previous
// backup's bitmap can serve as its change map.
std::vector<FleeceDisk> planDisks(const VMInfo& info, const Manifest& m, const Manifest* previous,
                                  const NodeBitmaps& bitmaps, const std::string& keep,
                                  std::string_view dir, const LogFn& log) {
  const int64_t vmid = m.vmid;
  std::vector<FleeceDisk> disks;
  for (const VMDisk& d : info.disks) {
    FleeceDisk f;
    f.disk = d;
    f.new_bitmap = std::string(kPrefix) + m.id;
    f.fleece = std::string(kFleecePrefix) + d.key;
    f.file = fmt::format("{}/fleece-{}-{}.qcow2", dir, vmid, d.key);
    f.job = f.fleece;
    f.export_id = std::string(kPrefix) + d.key;
    f.prev_bitmap = keep;
    if (previous && usableBitmap(bitmaps, d, *previous, keep)) {
      f.old_bitmap = keep;
      logTo(log, "{}: change tracking since backup {} is available - incremental\n", d.key,
            previous->id);
    } else if (previous) {
      logTo(log,
            "{}: no change tracking for backup {} (guest restarted or disk changed) - full read\n",
            d.key, previous->id);
    } else {
      logTo(log, "{}: first backup - full read\n", d.key);
    }
    disks.push_back(std::move(f));
  }
  return disks;
}

// The fleecing images on the host, one per disk; none is left when one
// cannot be made.
Result<> createFleeceImages(HostAgent& agent, const std::vector<FleeceDisk>& disks) {
  for (size_t i = 0; i < disks.size(); ++i) {
    std::string out;
    auto r = agent.shell(
        {"qemu-img", "create", "-f", "qcow2", disks[i].file, std::to_string(disks[i].disk.size)},
        &out);
    // The image holds guest data: for its owner alone, beside its folder.
    if (r) r = agent.shell({"chmod", "600", disks[i].file}, &out);
    if (!r) {
      // The images made so far are of no use to anyone.
      for (size_t k = 0; k <= i; ++k) ignoreError(agent.shell({"rm", "-f", disks[k].file}));
      return errf("creating the fleecing image on the host: {}\n{}", r.error().message(), out);
    }
  }
  return {};
}

// Each fleecing image as a QEMU node over its disk's format node.
Result<> attachFleeceImages(HostAgent& agent, int64_t vmid, const std::vector<FleeceDisk>& disks) {
  for (const FleeceDisk& d : disks) {
    JSON args{{"driver", "qcow2"},
              {"node-name", d.fleece},
              {"file", JSON{{"driver", "file"}, {"filename", d.file}}},
              {"backing", d.disk.node}};
    if (auto r = agent.qmp(vmid, "blockdev-add", args); !r) {
      return unexpected(std::move(r.error()).wrap(
          fmt::format("attaching the fleecing image for {}", d.disk.key)));
    }
  }
  return {};
}

// One transaction: the new bitmaps start, the old ones stop, and the
// fleecing jobs begin at the same instant, so that each old bitmap holds
// exactly the writes up to the point in time that is read. The guest's file
// systems are frozen around it when its agent is on.
Result<> takeSnapshot(HostAgent& agent, const VMInfo& info, int64_t vmid,
                      const std::vector<FleeceDisk>& disks, const LogFn& log) {
  JSON actions = JSON::array();
  for (const FleeceDisk& d : disks) {
    actions.push_back(JSON{{"type", "block-dirty-bitmap-add"},
                           {"data", JSON{{"node", d.disk.node},
                                         {"name", d.new_bitmap},
                                         {"granularity", kBitmapGranularity}}}});
    if (!d.old_bitmap.empty()) {
      actions.push_back(JSON{{"type", "block-dirty-bitmap-disable"},
                             {"data", JSON{{"node", d.disk.node}, {"name", d.old_bitmap}}}});
    }
    actions.push_back(JSON{
        {"type", "blockdev-backup"},
        {"data",
         JSON{
             {"device", d.disk.node}, {"target", d.fleece}, {"sync", "none"}, {"job-id", d.job}}}});
  }
  Freeze freeze(agent, info, vmid, log);
  auto r = agent.qmp(vmid, "transaction", JSON{{"actions", actions}});
  freeze.thaw();
  if (!r) return unexpected(std::move(r.error()).wrap("starting the snapshot"));
  return {};
}

// QEMU's NBD server on the socket, one export per disk with the old bitmap
// as its change map.
Result<> exportSnapshot(HostAgent& agent, int64_t vmid, const std::string& sock,
                        const std::vector<FleeceDisk>& disks) {
  if (auto r = agent.qmp(vmid, "nbd-server-start",
                         JSON{{"addr", JSON{{"type", "unix"}, {"data", JSON{{"path", sock}}}}}});
      !r) {
    return unexpected(std::move(r.error()).wrap("starting the NBD server"));
  }
  for (const FleeceDisk& d : disks) {
    JSON args{{"type", "nbd"}, {"id", d.export_id}, {"node-name", d.fleece}, {"name", d.disk.key}};
    if (!d.old_bitmap.empty()) {
      args["bitmaps"] = JSON::array({JSON{{"node", d.disk.node}, {"name", d.old_bitmap}}});
    }
    if (auto r = agent.qmp(vmid, "block-export-add", args); !r) {
      return unexpected(std::move(r.error()).wrap(fmt::format("exporting {}", d.disk.key)));
    }
  }
  return {};
}

// Reads every disk's export into the manifest, incrementally where a change
// map is there.
Result<> readSnapshot(HostAgent& agent, const std::string& sock,
                      const std::shared_ptr<HeldConnections>& held,
                      const std::vector<FleeceDisk>& disks, Manifest& m, const Manifest* previous,
                      const DiskReadEnv& env, const LogFn& log, const ProgressFn& progress) {
  int64_t total = 0;
  for (const FleeceDisk& d : disks) total += d.disk.size;
  total = std::max<int64_t>(total, 1);
  int64_t size_before = 0;
  for (const FleeceDisk& d : disks) {
    std::string context;
    std::vector<std::string> previous_ids;
    if (!d.old_bitmap.empty()) {
      context = std::string(kDirtyBitmapPrefix) + d.old_bitmap;
      for (const DiskManifest& p : previous->disks) {
        if (p.key == d.disk.key) previous_ids = p.chunks;
      }
    }
    HostExport ex{sock, d.disk.key, {std::string(kBaseAllocation)}};
    ex.held = held;
    if (!context.empty()) ex.contexts.push_back(context);
    // The helper's digest reads the snapshot through QEMU's NBD server too.
    ex.digest_rereads = true;
    ex.reads_in_flight = kReadsInFlightDirect;
    auto r = readHostDisk(agent, ex, d.disk, std::move(previous_ids), context, env, log,
                          overallProgress(progress, m.bytes_read, size_before, total));
    if (!r) return unexpected(std::move(r.error()).wrap(d.disk.key));
    m.bytes_read += r->read;
    m.bytes_stored += r->stored;
    m.disks.push_back(std::move(r->disk));
    if (!context.empty()) m.incremental = true;
    size_before += d.disk.size;
  }
  return {};
}

}  // namespace

Result<> backupRunning(HostAgent& agent, const VMInfo& info, Manifest& m, const Manifest* previous,
                       const DiskReadEnv& env, const LogFn& log, const ProgressFn& progress) {
  const int64_t vmid = m.vmid;
  // Without its node QEMU cannot snapshot a disk (a drive the process does
  // not have); nothing is touched then.
  for (const VMDisk& d : info.disks) {
    if (d.node.empty()) return errf("{}: the VM's QEMU process has no block node for it", d.key);
  }

  const std::string keep = previous ? std::string(kPrefix) + previous->id : std::string();
  cleanupStale(agent, vmid, info.disks, keep, log);
  NodeBitmaps bitmaps = TNVK_TRY(bitmapsOn(agent, vmid));
  const std::string dir = TNVK_TRY(agent.runDir());
  std::vector<FleeceDisk> disks = planDisks(info, m, previous, bitmaps, keep, dir, log);
  TNVK_TRY(createFleeceImages(agent, disks));
  // From here on the snapshot's objects are removed on every way out (and the
  // bitmaps merged back unless it succeeded).
  const std::string sock = nbdSocket(dir, vmid);
  auto held = std::make_shared<HeldConnections>();
  Snapshot snapshot(agent, vmid, sock, disks, held);
  TNVK_TRY(attachFleeceImages(agent, vmid, disks));
  TNVK_TRY(takeSnapshot(agent, info, vmid, disks, log));
  logTo(log, "snapshot taken at {}\n", localDateTime(m.time));
  TNVK_TRY(exportSnapshot(agent, vmid, sock, disks));
  TNVK_TRY(readSnapshot(agent, sock, held, disks, m, previous, env, log, progress));
  snapshot.succeeded();
  return {};
}

}  // namespace tnvk
