/*
 * Restores a backup over an existing VM in two passes: it first grows the VM's disks that are
 * smaller than the backup's and works out, per disk, which chunk indexes need writing, and only
 * then writes them. Changed chunks come either from diffing the chunk lists of the backup and of
 * an earlier restore to the same volume, or from compareDisk, which has the host digest the disk
 * through a read-only NBD server. The VM is locked by a compare-and-swap of its configuration, and
 * only after every comparison is done. From then on, LockedVM frees any newly allocated volumes on
 * failure and logs that the lock stays; done() disarms it once the new configuration is written.
 */
#include "restore/over.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "restore/config.h"
#include "run/context.h"

namespace tnvk {
namespace {

// The path carries the vmid and disk key, so concurrent comparisons of different disks never share
// a socket; e.g. dir "/run/x", vmid 101, key "scsi0" gives "/run/x/compare-101-scsi0.nbd".
std::string compareSocket(std::string_view dir, int64_t vmid, std::string_view key) {
  return fmt::format("{}/compare-{}-{}.nbd", dir, vmid, key);
}

// The read-only qemu-nbd server of one comparison; stopped when this goes,
// also after an error or a stop.
class CompareServer {
 public:
  CompareServer(HostAgent& agent, int64_t pid) : agent_(agent), pid_(pid) {}
  // Errors are ignored because this runs on error and stop paths too, where the first error is the
  // one returned.
  ~CompareServer() { ignoreError(agent_.killProcess(pid_)); }
  CompareServer(const CompareServer&) = delete;
  CompareServer& operator=(const CompareServer&) = delete;

 private:
  HostAgent& agent_;
  int64_t pid_;
};

// Armed once the VM is locked: on any failure after that, frees the
// volumes allocated for new disks and says why the lock stays.
class LockedVM {
 public:
  LockedVM(HostAgent& agent, const LogFn& log) : agent_(agent), log_(log) {}
  ~LockedVM() {
    // Does nothing once done() was called; otherwise the VM's own disks stay as partly written and
    // only volumes created by this restore are freed.
    if (!armed_) return;
    for (const std::string& volid : allocated_) {
      logTo(log_, "removing volume {} after the failed restore\n", volid);
      ignoreError(agent_.freeDisk(volid));
    }
    logTo(log_,
          "the VM stays locked because its disks are only partly written; run the restore "
          "again to finish it\n");
  }
  LockedVM(const LockedVM&) = delete;
  LockedVM& operator=(const LockedVM&) = delete;
  void allocated(std::string volid) { allocated_.push_back(std::move(volid)); }
  void done() { armed_ = false; }

 private:
  HostAgent& agent_;
  // Held by reference: the LogFn must outlive the guard, as restoreOver's parameter does.
  const LogFn& log_;
  std::vector<std::string> allocated_;
  bool armed_ = true;
};

int percentOf(int64_t part, int64_t total, int64_t scale) {
  // The total is floored at 1 so an empty manifest cannot divide by zero; e.g. part 30 GiB of 60
  // GiB at scale 50 gives 25.
  return static_cast<int>(part * scale / std::max<int64_t>(total, 1));
}

}  // namespace

Result<std::vector<int64_t>> compareDisk(HostAgent& agent, int64_t vmid, std::stop_token stop,
                                         int workers,
                                         const std::function<void(int64_t bytes)>& progress,
                                         const VMDisk& target, const DiskManifest& disk) {
  const std::string sock = compareSocket(TNVK_TRY(agent.runDir()), vmid, disk.key);
  // The bounded count sizes both the server's shared slots and the host's digest workers, so each
  // worker can hold a connection.
  workers = boundedStreams(workers);
  const int64_t pid = TNVK_TRY(agent.nbdServe({.path = target.path,
                                               .format = target.format,
                                               .sock = sock,
                                               .readonly = true,
                                               .shared = nbdSlots(workers)}));
  // From here every return, including TNVK_TRY failures and the stop check, kills the server.
  CompareServer server(agent, pid);

  std::vector<int64_t> differ;
  const auto count = static_cast<int64_t>(disk.chunks.size());
  std::vector<int64_t> batch;
  // Example: 600 chunks give batches [0,256), [256,512) and [512,600).
  for (int64_t first = 0; first < count; first += kCompareBatch) {
    if (stop.stop_requested()) return unexpected(stoppedError());
    const int64_t end = std::min(first + kCompareBatch, count);
    batch.clear();
    for (int64_t i = first; i < end; ++i) batch.push_back(i);
    const auto digests = TNVK_TRY(agent.digest(sock, "", disk.size, batch, workers));
    for (int64_t i : batch) {
      auto it = digests.find(i);
      // An index missing from the host's answer counts as differing, so such a chunk is rewritten
      // rather than trusted.
      if (it == digests.end() || it->second != disk.chunks[static_cast<size_t>(i)]) {
        differ.push_back(i);
      }
    }
    // Capped because the last chunk may be short: end times kChunkSize can pass the disk's real
    // size.
    if (progress) progress(std::min(end * kChunkSize, disk.size));
  }
  return differ;
}

Result<std::map<std::string, std::string>> restoreOver(HostAgent& agent, ChunkStore& store,
                                                       const Manifest& m, int64_t vmid,
                                                       const VMInfo& target, const LogFn& log,
                                                       const ProgressFn& progress,
                                                       const RestoreOptions& opts,
                                                       std::stop_token stop, int streams) {
  // Pointers into target.disks; they stay valid only while `target` lives, which covers the whole
  // call.
  std::map<std::string, const VMDisk*> have;
  for (const VMDisk& d : target.disks) have.emplace(d.key, &d);
  auto vmDisk = [&](const std::string& key) -> const VMDisk* {
    auto it = have.find(key);
    return it == have.end() ? nullptr : it->second;
  };

  // Grow first: the comparison and the writes need the whole backup disk's
  // range on the VM's disk.
  std::set<std::string> grown;
  for (const DiskManifest& d : m.disks) {
    const VMDisk* v = vmDisk(d.key);
    // Disks the VM lacks are skipped here; they are allocated later at the backup's size.
    if (v == nullptr || v->size >= d.size) continue;
    logTo(log, "{}: growing {} from {} to {}\n", d.key, v->volid, humanBytes(v->size),
          humanBytes(d.size));
    if (auto r = agent.resizeDisk(vmid, d.key, v->path, v->format, d.size); !r) {
      return unexpected(std::move(r.error()).wrap(d.key + ": could not grow the disk"));
    }
    grown.insert(d.key);
  }

  // Sums every backup disk, including ones to be allocated, so progress percentages are shares of
  // the whole backup.
  int64_t total = 0;
  for (const DiskManifest& d : m.disks) total += d.size;

  // Which chunks of each disk the VM has must be written.
  std::map<std::string, std::vector<int64_t>> to_write;
  bool stopped = false;
  int64_t before = 0;
  for (const DiskManifest& d : m.disks) {
    // `earlier` is the disk's byte offset among all disks: with 10 GiB and 20 GiB disks, halfway
    // through comparing the second reports (10+10)/30 of 50, i.e. 33.
    const int64_t earlier = before;
    before += d.size;
    const VMDisk* v = vmDisk(d.key);
    if (v == nullptr) continue;
    const DiskManifest* prev = nullptr;
    // A previous chunk list is used only for a disk not grown now, with the same volume id and the
    // same chunk count; if several entries share the key, the last one wins.
    if (opts.synced && !grown.contains(d.key)) {
      for (const DiskManifest& s : opts.synced->disks) {
        if (s.key == d.key) prev = &s;
      }
      if (prev != nullptr && (prev->volid != v->volid || prev->chunks.size() != d.chunks.size())) {
        prev = nullptr;
      }
    }
    std::vector<int64_t> list;
    if (prev != nullptr) {
      // Only chunk ids that changed between the two lists are written, with no read of the disk.
      for (size_t i = 0; i < d.chunks.size(); ++i) {
        if (d.chunks[i] != prev->chunks[i]) list.push_back(static_cast<int64_t>(i));
      }
      logTo(log, "{}: {} of {} blocks changed since the last restore\n", d.key, list.size(),
            d.chunks.size());
    } else {
      logTo(log, "{}: comparing {} on the host with the backup\n", d.key, humanBytes(d.size));
      auto compared = compareDisk(
          agent, vmid, stop, streams,
          [&](int64_t bytes) {
            if (progress) progress(0, percentOf(bytes + earlier, total, 50));
          },
          *v, d);
      if (!compared) {
        // A stop during the comparison comes back from the host helper's
        // call or from the batch loop; either way nothing was written yet.
        if (compared.error().stopped()) {
          // The stop is reported after the loop, before anything is locked or written.
          stopped = true;
          break;
        }
        return unexpected(std::move(compared.error()).wrap(d.key));
      }
      list = std::move(*compared);
      logTo(log, "{}: {} of {} blocks differ\n", d.key, list.size(), d.chunks.size());
    }
    to_write[d.key] = std::move(list);
  }

  // Also catches a stop that arrives after the last comparison finished.
  if (stopped || stop.stop_requested()) {
    logTo(log, "stopped before anything was written; the VM is unchanged\n");
    return unexpected(stoppedError());
  }

  // The VM was found stopped before the comparison, which can take long: it
  // is locked only if it is still stopped and its configuration is still
  // the one read, so that a VM started meanwhile (a failover) or changed in
  // Proxmox is never written over.
  auto swapped =
      agent.swapConfig(vmid, setMainLine(target.config, "lock", "restore"), target.config);
  if (!swapped) return unexpected(std::move(swapped.error()).wrap("locking the VM"));
  if (*swapped == HostAgent::ConfigSwap::kRunning) {
    return unexpected(Error(fmt::format("VM {} was started on {} while this restore prepared its "
                                        "writes; nothing was written and the VM is left alone",
                                        vmid, opts.host.name),
                            ErrorKind::kConflict));
  }
  if (*swapped != HostAgent::ConfigSwap::kDone) {
    return unexpected(Error(fmt::format("the configuration of VM {} on {} changed while this "
                                        "restore prepared its writes; nothing was written - run "
                                        "the restore again",
                                        vmid, opts.host.name),
                            ErrorKind::kConflict));
  }
  // Created only after a successful lock, so earlier failures neither free volumes nor log the
  // lock message.
  LockedVM locked(agent, log);

  std::map<std::string, std::string> volumes;
  int64_t written = 0;
  before = 0;
  for (const DiskManifest& d : m.disks) {
    const int64_t earlier = before;
    before += d.size;
    WriteDiskRequest req;
    req.thin = opts.thin;
    req.disk = &d;
    req.stop = stop;
    req.streams = streams;
    req.log = log;
    // `written` is captured by value at the disk's start, so reported bytes are earlier disks'
    // total plus this disk's; `position` is the offset within this disk.
    req.progress = [&progress, written, earlier, total](int64_t bytes, int64_t position) {
      if (progress) progress(written + bytes, percentOf(earlier + position, total, 100));
    };

    if (const VMDisk* v = vmDisk(d.key)) {
      // Recorded even when nothing differs, so the returned map and the rewritten configuration
      // cover every backup disk.
      volumes[d.key] = v->volid;
      const std::vector<int64_t>& list = to_write[d.key];
      if (list.empty()) continue;
      req.path = v->path;
      req.format = v->format;
      // The VM's disk holds old data: zero ranges must be written too.
      req.skip_zeros = false;
      req.chunks = list;
      auto n = writeDisk(agent, store, vmid, req);
      if (!n) return unexpected(std::move(n.error()).wrap(d.key));
      written += *n;
      logTo(log, "{}: {} written\n", d.key, humanBytes(*n));
      continue;
    }

    // An allocation failure returns with the guard armed; the volume is registered before writing
    // so a failed write frees it.
    AllocatedVolume vol = TNVK_TRY(allocDisk(agent, vmid, opts.storage, d));
    locked.allocated(vol.volid);
    volumes[d.key] = vol.volid;
    logTo(log, "{}: new disk {}, writing {}\n", d.key, vol.volid, humanBytes(d.size));
    req.path = vol.path;
    req.format = vol.format;
    // Zero chunks are skipped only when thin output is asked for and the new volume's type is not
    // "lvm".
    req.skip_zeros = opts.thin && vol.type != "lvm";
    auto n = writeDisk(agent, store, vmid, req);
    // Deactivated before the result is checked, so it happens after a failed write too.
    ignoreError(agent.deactivate(vol.volid));
    if (!n) return unexpected(std::move(n.error()).wrap(d.key));
    written += *n;
  }
  if (progress) progress(written, 100);

  std::string text = TNVK_TRY(rewriteConfig(m.config, m.disks, volumes, opts.unique));
  // markRestored is applied only when opts.standby is set, before keepTargetState merges in the
  // VM's current configuration and disks.
  if (opts.standby) text = markRestored(text);
  text = keepTargetState(text, target.config, volumes, target.disks);
  if (auto r = agent.writeConfig(vmid, text); !r) {
    return unexpected(std::move(r.error()).wrap("writing the guest configuration"));
  }
  // Disarmed only after the configuration is written; a failed write leaves the lock and frees the
  // new volumes.
  locked.done();
  return volumes;
}

}  // namespace tnvk
