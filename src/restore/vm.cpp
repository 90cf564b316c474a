/*
 * Restores a stored VM backup onto a Proxmox host and records the manual restore as a run. Restore
 * looks up the host and the manifest, opens a run, and hands container backups to restoreContainer
 * and all others to restoreQemuStop. restoreQemuStop starts a host helper that a shutdown can
 * kill, then calls restoreQemuOpts inside a "qmrestore" task. restoreQemuOpts applies the rules
 * for an existing VMID, allocates and fills one volume per disk through writeDisk, and writes the
 * guest configuration last. writeDisk serves the volume with qemu-nbd and lets several writers,
 * one per NBD connection, take chunk positions from a shared DiskWrite and write each through
 * writeChunk.
 */
#include "restore/vm.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "restore/config.h"
#include "restore/container.h"
#include "restore/over.h"

namespace tnvk {
namespace {

// Blocks of this size that are all zero are not sent as data with thin.
constexpr int64_t kThinBlock = 64 * 1024;
// Progress is reported once per this many chunks (256 MiB of disk).
constexpr int64_t kProgressEvery = 64;

// Example: dir "/d", vmid 201, key "scsi0" gives "/d/restore-201-scsi0.nbd", so each disk of a
// restore gets its own socket.
std::string restoreSocket(std::string_view dir, int64_t vmid, std::string_view key) {
  return fmt::format("{}/restore-{}-{}.nbd", dir, vmid, key);
}

// A qemu-nbd server the helper started; stopped when this goes.
class NBDServer {
 public:
  NBDServer(HostAgent& agent, int64_t pid) : agent_(agent), pid_(pid) {}
  // Errors from the kill are dropped, so the destructor can run while an error return unwinds
  // writeDisk.
  ~NBDServer() { ignoreError(agent_.killProcess(pid_)); }
  NBDServer(const NBDServer&) = delete;
  NBDServer& operator=(const NBDServer&) = delete;

 private:
  HostAgent& agent_;
  int64_t pid_;
};

// What the writers of one disk share: the next position in the chunk list,
// the first error, the byte count and the progress.
class DiskWrite {
 public:
  // Keeps references to req and disk, so both must outlive it; count is the number of positions,
  // either the chunk list's length or every chunk of the disk.
  DiskWrite(const WriteDiskRequest& req, const DiskManifest& disk, int64_t count)
      : req_(req), disk_(disk), count_(count) {}

  // The next position to write, or nothing when the list is done, a writer
  // failed or the run was stopped (then recorded as the error).
  std::optional<int64_t> next() {
    // Positions are handed out one at a time under the lock, so each position goes to exactly one
    // writer.
    std::lock_guard lock(mu_);
    if (error_ || pos_ >= count_) return std::nullopt;
    // The stop is looked at only here: a writer that is already inside a chunk finishes it before
    // it sees the stop.
    if (req_.stop.stop_requested()) {
      error_ = stoppedError();
      return std::nullopt;
    }
    return pos_++;
  }

  void done(int64_t p, int64_t index, int64_t counted) {
    int64_t bytes;
    {
      std::lock_guard lock(mu_);
      bytes_ += counted;
      bytes = bytes_;
      // reached_ holds the start offset of the furthest chunk finished, not its end; with a chunk
      // list, out-of-order completion never moves it back.
      reached_ = std::max(reached_, index * kChunkSize);
    }
    // Only every kProgressEvery-th position reports, for example positions 0, 64 and 128.
    if (p % kProgressEvery == 0 && req_.progress) {
      // The counts are read again under progress_mu_, so a report made later never carries smaller
      // numbers than one made before it, even when writers finish out of order.
      std::lock_guard order(progress_mu_);
      int64_t reached;
      {
        std::lock_guard lock(mu_);
        reached = reached_;
        bytes = bytes_;
      }
      req_.progress(bytes, reached);
    }
  }

  // Only the first error is kept; after it next() returns nothing, so the other writers stop after
  // their current chunk.
  void fail(Error e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
  }

  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  int64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Without a chunk list the position is the chunk index; the range is not checked here, the
  // writer loop checks it.
  int64_t indexAt(int64_t p) const {
    return req_.chunks ? (*req_.chunks)[static_cast<size_t>(p)] : p;
  }

 private:
  const WriteDiskRequest& req_;
  const DiskManifest& disk_;
  const int64_t count_;

  std::mutex mu_;  // guards pos_, error_, bytes_, reached_
  int64_t pos_ = 0;
  std::optional<Error> error_;
  int64_t bytes_ = 0;
  int64_t reached_ = 0;

  std::mutex progress_mu_;  // keeps progress reports in order
};

}  // namespace

// A block counts as zero only when it holds no non-zero byte, and neighbours of the same kind
// merge. Example: block 4 and 10 bytes of data, zeros, zeros (the last 2 bytes long) give
// {0,4,data} and {4,6,zero}; an empty buffer gives no runs.
std::vector<ByteRun> dataRuns(std::string_view buf, int64_t block) {
  std::vector<ByteRun> runs;
  const auto size = static_cast<int64_t>(buf.size());
  for (int64_t off = 0; off < size; off += block) {
    const int64_t len = std::min(block, size - off);
    std::string_view b = buf.substr(static_cast<size_t>(off), static_cast<size_t>(len));
    const bool zero = b.find_first_not_of('\0') == std::string_view::npos;
    if (!runs.empty() && runs.back().zero == zero) {
      runs.back().len += len;
    } else {
      runs.push_back({off, len, zero});
    }
  }
  return runs;
}

Result<int64_t> writeChunk(NBDClient& conn, ChunkStore& store, int64_t index, bool thin,
                           bool skip_zeros, std::string_view zeros, const DiskManifest& disk,
                           std::string& buf) {
  // The last chunk of a disk can be shorter than kChunkSize, so the length comes from the disk
  // size.
  const int64_t len = diskChunkLength(disk.size, static_cast<size_t>(index));
  const auto offset = static_cast<uint64_t>(index * kChunkSize);
  const std::string& id = disk.chunks[static_cast<size_t>(index)];
  // A chunk with no id stands for zeros and counts 0 bytes; thin sends writeZeroes with no data,
  // fully allocated sends real zero bytes from the shared buffer.
  if (id.empty()) {
    if (thin && skip_zeros) return 0;
    if (thin) {
      TNVK_TRY(conn.writeZeroes(offset, static_cast<uint32_t>(len), false));
      return 0;
    }
    TNVK_TRY(conn.writeAt(zeros.substr(0, static_cast<size_t>(len)), offset));
    return 0;
  }
  // buf is reused between calls; the size check stops a stored chunk of another length from being
  // written over the disk's range.
  TNVK_TRY(store.getInto(id, len, buf));
  if (static_cast<int64_t>(buf.size()) != len) {
    return errf("chunk {} is {} bytes where the disk needs {}", id.substr(0, 12), buf.size(), len);
  }
  if (!thin) {
    TNVK_TRY(conn.writeAt(buf, offset));
    return len;
  }
  // Data runs are written as bytes and zero runs as writeZeroes or not at all; the whole chunk
  // length is still counted.
  for (const ByteRun& r : dataRuns(buf, kThinBlock)) {
    const uint64_t at = offset + static_cast<uint64_t>(r.off);
    if (!r.zero) {
      TNVK_TRY(conn.writeAt(
          std::string_view(buf).substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len)),
          at));
    } else if (!skip_zeros) {
      TNVK_TRY(conn.writeZeroes(at, static_cast<uint32_t>(r.len), false));
    }
  }
  return len;
}

Result<int64_t> writeDisk(HostAgent& agent, ChunkStore& store, int64_t vmid,
                          const WriteDiskRequest& req) {
  if (req.disk == nullptr) return err("no disk to write");
  const DiskManifest& disk = *req.disk;
  const std::string sock = restoreSocket(TNVK_TRY(agent.runDir()), vmid, disk.key);
  // The server allows one client more than the most writers writeDisk can open.
  const int64_t pid = TNVK_TRY(agent.nbdServe({.path = req.path,
                                               .format = req.format,
                                               .sock = sock,
                                               .readonly = false,
                                               .thin = req.thin,
                                               .shared = boundedStreams(req.streams) + 1}));
  // Declared before the connections: it goes last, after every connection
  // is closed.
  NBDServer server(agent, pid);

  // Dials the socket through the helper and does the NBD handshake with an empty export name,
  // giving up after 30 seconds.
  auto connect = [&]() -> Result<std::unique_ptr<NBDClient>> {
    auto stream = TNVK_TRY(agent.dial(sock));
    return NBDClient::connectWithin(std::move(stream), "", {}, std::chrono::seconds(30));
  };
  std::vector<std::unique_ptr<NBDClient>> conns;
  // The first connection is required; if it fails the restore of this disk fails and the server is
  // stopped.
  conns.push_back(TNVK_TRY(connect()));
  // The volume may be larger than the disk, never smaller.
  if (static_cast<int64_t>(conns.front()->size()) < disk.size) {
    return errf("the volume is {} bytes, the backup needs {}", conns.front()->size(), disk.size);
  }
  const int64_t count = req.chunks ? static_cast<int64_t>(req.chunks->size())
                                   : static_cast<int64_t>(disk.chunks.size());
  // Example: streams 6 and 3 chunks give 3 connections; an empty chunk list still gives 1.
  const int64_t planned =
      std::min<int64_t>(boundedStreams(req.streams), std::max<int64_t>(count, 1));
  for (int64_t k = 1; k < planned; ++k) {
    auto c = connect();
    // A failed extra connection is not fatal: the disk is written with the connections already
    // open.
    if (!c) {
      logTo(req.log, "{}: only {} parallel writer(s): {}\n", disk.key, conns.size(),
            c.error().message());
      break;
    }
    conns.push_back(std::move(*c));
  }

  // One buffer of zeros for the whole disk, shared read-only by the writers.
  const std::string zeros(static_cast<size_t>(kChunkSize), '\0');
  DiskWrite work(req, disk, count);
  {
    // The jthreads join at the end of this block, so the references they capture (work, zeros,
    // disk, conns) stay valid for their whole life.
    std::vector<std::jthread> writers;
    for (auto& conn : conns) {
      writers.emplace_back([&, c = conn.get()] {
        std::string buf;
        while (auto p = work.next()) {
          const int64_t index = work.indexAt(*p);
          if (index < 0 || index >= static_cast<int64_t>(disk.chunks.size())) {
            work.fail(Error(fmt::format("chunk {} is not part of the disk", index)));
            return;
          }
          auto n = writeChunk(*c, store, index, req.thin, req.skip_zeros, zeros, disk, buf);
          if (!n) {
            work.fail(std::move(n.error()));
            return;
          }
          work.done(*p, index, *n);
        }
      });
    }
  }  // every writer has ended here
  // On an error or a stop nothing is flushed and the error goes back; the volume is left partly
  // written.
  if (auto e = work.error()) return unexpected(std::move(*e));
  // A final report at the full disk size, since the periodic ones come only every 64 positions.
  if (req.progress) req.progress(work.bytes(), disk.size);
  // Each connection is flushed after every writer has ended, before the byte count is returned.
  for (auto& c : conns) TNVK_TRY(c->flush());
  return work.bytes();
}

Result<AllocatedVolume> allocDisk(HostAgent& agent, int64_t vmid, std::string_view storage,
                                  const DiskManifest& disk) {
  auto v = agent.allocDisk(vmid, storage, disk.size, disk.key);
  if (!v) {
    return unexpected(std::move(v.error()).wrap(
        fmt::format("allocating {} ({}) on {}", disk.key, humanBytes(disk.size), storage)));
  }
  return v;
}

namespace {

// Frees every volume allocated so far unless disarmed: a failed restore
// leaves nothing on the storage.
class Allocations {
 public:
  Allocations(HostAgent& agent, const LogFn& log) : agent_(agent), log_(log) {}
  // Errors while freeing are dropped; each volume is tried in turn.
  ~Allocations() {
    if (armed_) {
      for (const std::string& volid : volumes_) {
        logTo(log_, "removing volume {} after the failed restore\n", volid);
        ignoreError(agent_.freeDisk(volid));
      }
    }
  }
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;
  void add(std::string volid) { volumes_.push_back(std::move(volid)); }
  void keep() { armed_ = false; }

 private:
  HostAgent& agent_;
  const LogFn& log_;
  std::vector<std::string> volumes_;
  bool armed_ = true;
};

}  // namespace

Result<std::map<std::string, std::string>> restoreQemuOpts(
    HostAgent& agent, ChunkStore& store, const Manifest& m, int64_t vmid, const LogFn& log,
    const ProgressFn& progress, const RestoreOptions& opts, std::stop_token stop, int streams) {
  const bool exists = TNVK_TRY(agent.vmExists(vmid));
  if (exists) {
    if (!opts.force) {
      return errf("VMID {} already exists on {}; pick another ID or allow overwriting", vmid,
                  opts.host.name);
    }
    // When vmInfo fails, the existing guest is treated as a container and destroyed with pct
    // below.
    auto info = agent.vmInfo(vmid);
    if (info) {
      if (info->running) {
        logTo(log, "stopping the running VM {} first\n", vmid);
        std::string out;
        if (auto r = agent.shell({"qm", "stop", std::to_string(vmid), "--timeout", "60"}, &out);
            !r) {
          return errf("could not stop VM {}: {}\n{}", vmid, r.error().message(), out);
        }
        // The information is read again after the stop, so restoreOver works from the VM's current
        // state.
        info = TNVK_TRY(agent.vmInfo(vmid));
      }
      logTo(log,
            "VMID {} exists on {}: restoring over it - only blocks that differ from the backup "
            "are written\n",
            vmid, opts.host.name);
      return restoreOver(agent, store, m, vmid, *info, log, progress, opts, stop, streams);
    }
    logTo(log, "destroying the existing guest {} as requested\n", vmid);
    // The stop's result is ignored; only the destroy decides whether the restore goes on.
    ignoreError(agent.shell({"pct", "stop", std::to_string(vmid)}));
    std::string out;
    if (auto r = agent.shell({"pct", "destroy", std::to_string(vmid),
                              "--destroy-unreferenced-disks", "1", "--purge", "1"},
                             &out);
        !r) {
      return errf("could not destroy guest {}: {}\n{}", vmid, r.error().message(), out);
    }
  }

  // Made after the existence rules, so only volumes this restore allocates are freed on failure.
  Allocations allocated(agent, log);
  std::map<std::string, std::string> volumes;
  // Clamped to 1 so an empty manifest never divides by zero in the percent.
  const int64_t total = std::max<int64_t>(m.size, 1);
  int64_t written = 0, size_before = 0;
  for (const DiskManifest& d : m.disks) {
    AllocatedVolume vol = TNVK_TRY(allocDisk(agent, vmid, opts.storage, d));
    allocated.add(vol.volid);
    volumes[d.key] = vol.volid;
    // On a volume of type "lvm" zero ranges are still written with writeZeroes; on other types,
    // with thin, they are skipped.
    const bool skip_zeros = opts.thin && vol.type != "lvm";
    logTo(log, "{}: writing {} to {} ({}, {})\n", d.key, humanBytes(d.size), vol.volid, vol.format,
          opts.thin ? "thin provisioned" : "fully allocated");
    WriteDiskRequest req;
    req.path = vol.path;
    req.format = vol.format;
    req.thin = opts.thin;
    req.skip_zeros = skip_zeros;
    req.disk = &d;
    req.stop = stop;
    req.streams = streams;
    req.log = log;
    // written and size_before are captured per disk. Example: disks of 10 and 30 GiB (total 40),
    // second disk at position 10 GiB: (10 + 10) * 100 / 40 = 50 percent.
    req.progress = [&progress, written, size_before, total](int64_t bytes, int64_t position) {
      if (progress)
        progress(written + bytes, static_cast<int>((size_before + position) * 100 / total));
    };
    auto n = writeDisk(agent, store, vmid, req);
    // The volume is deactivated whether or not the write succeeded; its error is ignored.
    ignoreError(agent.deactivate(vol.volid));
    // Returning here leaves allocated armed, so every volume allocated so far is freed.
    if (!n) return unexpected(std::move(n.error()).wrap(d.key));
    written += *n;
    size_before += d.size;
  }
  if (progress) progress(written, 100);

  std::string text = TNVK_TRY(rewriteConfig(m.config, m.disks, volumes, opts.unique));
  if (opts.standby) text = markRestored(text);
  // The id was free (or its container destroyed) when the restore began,
  // which can be hours ago: a guest made with it meanwhile keeps its
  // configuration, and this restore's volumes go.
  auto created = agent.createConfig(vmid, text);
  if (!created)
    return unexpected(std::move(created.error()).wrap("writing the guest configuration"));
  // Any answer other than kDone is a conflict; the volumes are freed by the armed Allocations.
  if (*created != HostAgent::ConfigSwap::kDone) {
    return unexpected(Error(fmt::format("VMID {} was taken on {} while this restore ran; that "
                                        "guest is left alone and the restored disks are removed",
                                        vmid, opts.host.name),
                            ErrorKind::kConflict));
  }
  // Disarmed only once the configuration exists, so the volumes it names are kept.
  allocated.keep();
  return volumes;
}

Result<> restoreQemuStop(const RunContext& ctx, const Manifest& m, int64_t vmid,
                         const RestoreOptions& opts) {
  auto agent = TNVK_TRY(HostAgent::start(ctx.ssh, ctx.log, loginFor(opts.host)));
  // A shutdown kills the helper, which then stops its qemu-nbd servers; the
  // kill reaches it only while it exists.
  struct Killable {
    std::mutex mu;  // guards agent
    HostAgent* agent = nullptr;
  };
  // Shared with the kill callback, which can outlive this function; forget clears the pointer
  // before agent goes, because it is declared after agent and destroyed first.
  auto killable = std::make_shared<Killable>();
  killable->agent = agent.get();
  Tracked tracked = ctx.track([killable] {
    std::lock_guard lock(killable->mu);
    if (killable->agent) ignoreError(killable->agent->proc().kill());
  });
  struct Forget {
    Killable& k;
    ~Forget() {
      std::lock_guard lock(k.mu);
      k.agent = nullptr;
    }
  } forget{*killable};
  agent->setStop(ctx.stop);

  TaskHooks task = agent->withTask(vmid, "qmrestore", ctx.log);
  auto r = restoreQemuOpts(*agent, ctx.chunks, m, vmid, task.log, ctx.progress, opts, ctx.stop,
                           ctx.streams);
  Result<> outcome;
  if (r) {
    logTo(task.log, "restore of backup {} complete\n", m.id);
  } else {
    // On success the returned volume map is not needed here.
    outcome = unexpected(r.error());
  }
  task.end(outcome);
  agent->close();
  return outcome;
}

Result<> Restore(RunServices& svc, const RestoreRequest& req) {
  auto host = svc.state.host(req.host_id);
  if (!host) return err("no such host", ErrorKind::kNotFound);
  // A backup VMID of 0 looks the backup up by its id alone.
  Manifest m =
      TNVK_TRY(req.backup_vmid != 0 ? svc.chunks.findManifest(req.backup_vmid, req.backup_id)
                                    : svc.chunks.findManifest(req.backup_id));

  RunStart start;
  start.record.kind = RunKind::kRestore;
  start.record.job_name = "restore " + m.id;
  start.record.host_id = host->id;
  start.record.vmid = req.vmid;
  start.record.guest_name = m.name;
  start.record.guest_type = m.type;
  // If opening fails, the error returns with no run record.
  auto run = TNVK_TRY(OpenRun::open(svc, std::move(start)));
  const RunContext& ctx = run->context();
  const LogFn& log = ctx.log;

  logTo(log, "Restoring backup {} of {} (VMID {}) to {} as VMID {} on storage {}\n", m.id,
        m.name.empty() ? "guest" : m.name, m.vmid, host->name, req.vmid, req.storage);
  if (req.unique) logTo(log, "new MAC addresses will be assigned\n");
  if (req.force) logTo(log, "WARNING: overwriting any existing guest with this ID\n");
  if (!req.thin) {
    logTo(log,
          "disks will be fully allocated (thin provisioning off): every byte of the disks is "
          "transferred\n");
  }

  RestoreOptions opts;
  opts.host = *host;
  opts.storage = req.storage;
  opts.unique = req.unique;
  opts.force = req.force;
  opts.thin = req.thin;
  // Only the type "lxc" goes to the container restore; any other type is restored as a VM.
  Result<> r = m.type == "lxc" ? restoreContainer(ctx, m, req.vmid, opts)
                               : restoreQemuStop(ctx, m, req.vmid, opts);
  if (!r) {
    // A stop ends the run "stopped"; every other error ends it "failed".
    if (r.error().stopped()) {
      logTo(log, "\nSTOPPED by user\n");
      run->finish(RunStatus::kStopped, "", 0);
    } else {
      logTo(log, "\nFAILED: {}\n", r.error().message());
      run->finish(RunStatus::kFailed, "", 0);
    }
    return r;
  }
  logTo(log, "\nDone: VMID {} restored on {}\n", req.vmid, host->name);
  // A successful run records the backup id and the manifest's size.
  run->finish(RunStatus::kOk, m.id, m.size);
  return {};
}

}  // namespace tnvk
