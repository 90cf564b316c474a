#include "store/chunkstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/log.h"
#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0750;
// New chunks waiting for their names hold at most this many bytes; writers
// wait beyond it.
constexpr int64_t kMaxUnnamed = 128 * 1024 * 1024;
// The namer lets a group grow to this many bytes, for at most kGroupWait,
// unless someone waits for the names: each flush of the file system slows
// the writers down while it runs (journal commits), so fewer and larger
// groups let them write faster.
constexpr int64_t kGroupBytes = 32 * 1024 * 1024;
constexpr auto kGroupWait = std::chrono::milliseconds(100);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool allZero(std::string_view b) {
  if (b.empty()) return true;
  return b[0] == 0 && std::memcmp(b.data(), b.data() + 1, b.size() - 1) == 0;
}

// The first 12 characters of a chunk id, as messages show it.
std::string_view shortId(std::string_view id) {
  return id.substr(0, 12);
}

bool badBackupId(std::string_view id) {
  return id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// A folder name that is a VMID or a task id: decimal digits only.
std::optional<int64_t> decimalName(const std::string& name) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parseInt(name);
}

// The index of the prefix folder chunks/XY of a valid chunk id.
size_t prefixIndex(std::string_view id) {
  return static_cast<size_t>(hexValue(id[0]) * 16 + hexValue(id[1]));
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unexpected(sysError("list " + dir, ec.value()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return unexpected(sysError("list " + dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string hashOf(std::string_view bytes) {
  return sha256Hex(bytes);
}

bool isChunkId(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return hexValue(c) >= 0; });
}

std::optional<ChunkDigest> chunkDigest(std::string_view id) {
  if (!isChunkId(id)) return std::nullopt;
  ChunkDigest d;
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<unsigned char>(hexValue(id[2 * i]) * 16 + hexValue(id[2 * i + 1]));
  }
  return d;
}

// Threads that hash chunks for writers. A writer hands its bytes over only
// when a thread is idle; otherwise it hashes them itself.
class ChunkStore::HashPool {
 public:
  struct Job {
    std::string_view bytes;
    Sha256Digest digest{};
    bool done = false;
  };

  explicit HashPool(unsigned n) : idle_(n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token st) { loop(st); });
    }
  }
  ~HashPool() {
    for (auto& t : threads_) t.request_stop();
    work_cv_.notify_all();
  }

  // Starts hashing on an idle thread; false when every thread is busy.
  bool start(Job& job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ == 0) return false;
      --idle_;
      queue_.push_back(&job);
    }
    work_cv_.notify_one();
    return true;
  }
  void wait(Job& job) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return job.done; });
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const Sha256Digest d = sha256(job->bytes);
      lock.lock();
      job->digest = d;
      job->done = true;
      ++idle_;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;  // guards idle_, queue_ and every job's result
  std::condition_variable_any work_cv_;
  std::condition_variable done_cv_;
  unsigned idle_;
  std::deque<Job*> queue_;
  std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

ChunkStore::ChunkStore(std::string dir, Fd dir_fd, ChunkStoreSeams seams)
    : dir_(std::move(dir)),
      seams_(std::move(seams)),
      files_(seams_.files ? seams_.files.get() : &StoreFiles::system()),
      hashers_(std::make_unique<HashPool>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))),
      dir_fd_(std::move(dir_fd)),
      namer_([this](std::stop_token st) { namerLoop(st); }) {}

ChunkStore::~ChunkStore() {
  // The namer names what it was handed, then ends.
  namer_.request_stop();
  work_cv_.notify_all();
}

Result<std::unique_ptr<ChunkStore>> ChunkStore::open(const std::string& root,
                                                     ChunkStoreSeams seams) {
  for (const std::string& d : {root, root + "/chunks", root + "/manifests", root + "/tmp"}) {
    TNVK_TRY(makeDirs(d, kDirMode));
  }
  // A previous process may have ended between naming chunks and flushing
  // their folders; flush once, so that what this process finds present is
  // durable before any of its manifests names it.
  Fd fd = TNVK_TRY(openFile(root, O_RDONLY | O_DIRECTORY));
  if (::syncfs(fd.get()) != 0) {
    logf("chunk store {}: {}", root, sysError("syncfs", errno).message());
  }
  return std::unique_ptr<ChunkStore>(new ChunkStore(root, std::move(fd), std::move(seams)));
}

std::string ChunkStore::chunkPath(std::string_view id) const {
  return fmt::format("{}/chunks/{}/{}", dir_, id.substr(0, 2), id);
}

std::string ChunkStore::manifestPath(int64_t vmid, std::string_view id) const {
  return fmt::format("{}/manifests/{}/{}.json", dir_, vmid, id);
}

std::string ChunkStore::syncedPath(int64_t task, std::string_view key) const {
  std::string name(key);
  std::replace(name.begin(), name.end(), ':', '-');
  return fmt::format("{}/standby/{}/{}.json", dir_, task, name);
}

bool ChunkStore::has(std::string_view id) const {
  if (id.empty()) return true;
  auto d = chunkDigest(id);
  if (!d) return false;
  {
    std::lock_guard lock(unnamed_mu_);
    if (unnamed_ids_.contains(*d)) return true;
  }
  return pathExists(chunkPath(id));
}

void ChunkStore::touch(std::string_view id) const {
  if (!isChunkId(id)) return;
  ::utimensat(AT_FDCWD, chunkPath(id).c_str(), nullptr, 0);
}

ChunkStore::TempChunk::~TempChunk() {
  if (path.empty()) return;
  fd.reset();
  ::unlink(path.c_str());
}

Result<PutResult> ChunkStore::put(std::string_view bytes) {
  if (allZero(bytes)) return PutResult{};
  return putBytes(bytes, nullptr);
}

Result<PutResult> ChunkStore::putBytes(std::string_view bytes, ChunkPins* pins) {
  std::string id;
  std::optional<Result<TempChunk>> ahead;
  HashPool::Job job{bytes};
  if (write_ahead_.load(std::memory_order_relaxed) && hashers_->start(job)) {
    ahead.emplace(writeTemp(bytes));
    hashers_->wait(job);
    id = hexEncode(job.digest);
  } else {
    id = hashOf(bytes);
  }
  if (pins) pins->pin(id);
  int64_t stored = TNVK_TRY(store(id, bytes, ahead ? &*ahead : nullptr));
  return PutResult{std::move(id), stored};
}

namespace {

Result<> checkHashed(std::string_view id, std::string_view bytes, bool verify) {
  if (verify && hashOf(bytes) != id) {
    return err("chunk hash from the host does not match its content");
  }
  if (!isChunkId(id)) return errf("bad chunk id {}", quote(id));
  return {};
}

}  // namespace

Result<int64_t> ChunkStore::putHashed(std::string_view id, std::string_view bytes, bool verify) {
  TNVK_TRY(checkHashed(id, bytes, verify));
  return store(id, bytes);
}

Result<ChunkStore::TempChunk> ChunkStore::writeTemp(std::string_view bytes) {
  TempChunk t;
  t.path = fmt::format("{}/tmp/chunk-{}", dir_, TNVK_TRY(randomHex(8)));
  auto created = openFile(t.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!created) {
    t.path.clear();
    return unexpected(storeWriteError(std::move(created.error())));
  }
  t.fd = std::move(*created);
  if (auto r = files_->write(t.fd.get(), bytes, t.path); !r) {
    return unexpected(storeWriteError(std::move(r.error())));
  }
  return t;
}

Result<int64_t> ChunkStore::store(std::string_view id, std::string_view bytes,
                                  Result<TempChunk>* ahead) {
  const std::string path = chunkPath(id);
  // Present: refresh its times, so the reclaim's grace counts from now. The
  // one call is both the test and the touch. A copy written ahead goes.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ||
      (errno != ENOENT && pathExists(path))) {
    write_ahead_.store(false, std::memory_order_relaxed);
    return 0;
  }
  const ChunkDigest digest = *chunkDigest(id);
  {
    // Taken in the same step as the test, so that writers bringing the same
    // bytes at once write and count the chunk once.
    std::lock_guard lock(unnamed_mu_);
    if (unnamed_ids_.contains(digest)) return 0;  // being written, or waiting for its name
    ++unnamed_ids_[digest];
  }
  bool handed_over = false;
  auto release = [&] {
    std::lock_guard lock(unnamed_mu_);
    auto it = unnamed_ids_.find(digest);
    if (it != unnamed_ids_.end() && --it->second == 0) unnamed_ids_.erase(it);
  };
  struct Release {
    decltype(release)& fn;
    bool& done;
    ~Release() {
      if (!done) fn();
    }
  } release_on_exit{release, handed_over};
  // Named by another writer between the first look and the reservation.
  if (pathExists(path)) return 0;

  const size_t prefix = prefixIndex(id);
  bool made;
  {
    std::lock_guard lock(names_mu_);
    made = made_[prefix];
  }
  if (!made) {
    const std::string pdir = fmt::format("{}/chunks/{}", dir_, id.substr(0, 2));
    bool created = ::mkdir(pdir.c_str(), kDirMode) == 0;
    if (!created && errno != EEXIST) {
      return unexpected(storeWriteError(sysError("mkdir " + pdir, errno)));
    }
    std::lock_guard lock(names_mu_);
    made_[prefix] = true;
    if (created) dirty_[256] = true;
  }

  if (ahead && !*ahead) return unexpected(ahead->error());
  TempChunk t = ahead ? std::move(**ahead) : TNVK_TRY(writeTemp(bytes));
  // Start writing the bytes out now, so the namer's flush finds little left.
  if (::sync_file_range(t.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    return unexpected(storeWriteError(sysError("sync_file_range " + t.path, errno)));
  }
  write_ahead_.store(true, std::memory_order_relaxed);
  const int64_t n = static_cast<int64_t>(bytes.size());
  {
    std::unique_lock lock(unnamed_mu_);
    // Bound what waits for the disk: a writer faster than the disk waits here.
    named_cv_.wait(lock, [&] { return unnamed_bytes_ < kMaxUnnamed; });
    unnamed_.push_back(
        {std::string(id), std::exchange(t.path, {}), std::move(t.fd), n, ++queued_seq_});
    unnamed_bytes_ += n;
    handed_over = true;  // the namer releases the reservation
  }
  work_cv_.notify_one();
  return n;
}

void ChunkStore::namerLoop(std::stop_token stop) {
  for (;;) {
    // Everything handed over while the last group was flushed forms the next
    // group: the slower the disk, the larger the groups.
    std::deque<Unnamed> group;
    {
      std::unique_lock lock(unnamed_mu_);
      work_cv_.wait(lock, stop, [&] { return !unnamed_.empty(); });
      if (unnamed_.empty()) return;  // asked to stop, and nothing left
      work_cv_.wait_until(lock, stop, std::chrono::steady_clock::now() + kGroupWait,
                          [&] { return unnamed_bytes_ >= kGroupBytes || name_waiters_ > 0; });
      group.swap(unnamed_);
    }
    std::vector<std::optional<Error>> failed(group.size());
    // Wait for each file's bytes: this reports a failed write of that file
    // (an I/O error, or no space where the file system allocates late)...
    for (size_t i = 0; i < group.size(); ++i) {
      Unnamed& u = group[i];
      if (auto r = files_->waitWritten(u.fd.get(), u.tmp); !r) {
        failed[i] = storeWriteError(std::move(r.error()));
        continue;
      }
      // The bytes are on the disk now and a backup does not read its chunks
      // again, so their page-cache pages go back at once: the NAS's other
      // services keep their cache, and the next chunks reuse the pages. On
      // the development VM, whose host takes back memory the guest leaves
      // unused, a 2 GiB backup into an empty store ran 15 to 20 % faster.
      ::posix_fadvise(u.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
      if (int fdn = u.fd.release(); ::close(fdn) != 0 && errno != EINTR) {
        failed[i] = storeWriteError(sysError("close " + u.tmp, errno));
      }
    }
    // ...then one flush of the file system makes all of them durable, with
    // their block maps, in one journal commit and one cache flush.
    if (::syncfs(dir_fd_.get()) != 0) {
      const Error e = storeWriteError(sysError("syncfs " + dir_, errno));
      for (auto& f : failed) {
        if (!f) f = e;
      }
    }
    for (size_t i = 0; i < group.size(); ++i) {
      Unnamed& u = group[i];
      if (!failed[i]) {
        const std::string path = chunkPath(u.id);
        std::lock_guard lock(names_mu_);
        if (::rename(u.tmp.c_str(), path.c_str()) == 0) {
          dirty_[prefixIndex(u.id)] = true;
          continue;
        }
        failed[i] = storeWriteError(sysError(fmt::format("rename {} {}", u.tmp, path), errno));
      }
      u.fd.reset();
      ::unlink(u.tmp.c_str());
      logf("chunk store: chunk {} dropped: {}", shortId(u.id), failed[i]->message());
    }
    {
      std::lock_guard lock(unnamed_mu_);
      for (size_t i = 0; i < group.size(); ++i) {
        const Unnamed& u = group[i];
        auto it = unnamed_ids_.find(*chunkDigest(u.id));
        if (it != unnamed_ids_.end() && --it->second == 0) unnamed_ids_.erase(it);
        unnamed_bytes_ -= u.bytes;
        if (failed[i]) naming_error_ = failed[i];
      }
      named_seq_ = group.back().seq;
    }
    named_cv_.notify_all();
  }
}

void ChunkStore::waitNamed() {
  std::unique_lock lock(unnamed_mu_);
  const uint64_t target = queued_seq_;
  if (named_seq_ >= target) return;
  ++name_waiters_;  // the namer goes at once
  work_cv_.notify_all();
  named_cv_.wait(lock, [&] { return named_seq_ >= target; });
  --name_waiters_;
}

Result<> ChunkStore::syncChunkFolders() {
  std::lock_guard sync(sync_mu_);
  std::array<bool, 257> todo;
  {
    std::lock_guard lock(names_mu_);
    todo = dirty_;
    dirty_.fill(false);
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    if (!todo[i]) continue;
    const std::string d = i == 256 ? dir_ + "/chunks" : fmt::format("{}/chunks/{:02x}", dir_, i);
    if (auto r = syncDir(d); !r) {
      std::lock_guard lock(names_mu_);
      for (size_t k = i; k < todo.size(); ++k) dirty_[k] = dirty_[k] || todo[k];
      return r;
    }
  }
  return {};
}

bool ChunkStore::waiting(const std::string& tmp_name) {
  std::lock_guard lock(unnamed_mu_);
  return std::any_of(unnamed_.begin(), unnamed_.end(),
                     [&](const Unnamed& u) { return u.tmp.ends_with("/" + tmp_name); });
}

Result<std::string> ChunkStore::get(std::string_view id, int64_t length) const {
  std::string out;
  TNVK_TRY(getInto(id, length, out));
  return out;
}

Result<> ChunkStore::getInto(std::string_view id, int64_t length, std::string& out) const {
  if (id.empty()) {
    out.assign(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
    return {};
  }
  if (!isChunkId(id)) return errf("chunk {}: bad chunk id", shortId(id));
  const std::string path = chunkPath(id);
  auto read = [&]() -> Result<> {
    Fd fd = TNVK_TRY(openFile(path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(sysError("stat " + path, errno));
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = TNVK_TRY_CTX(readFull(fd.get(), out.data(), out.size()), "{}", path);
    out.resize(got);
    return {};
  };
  if (auto r = read(); !r) return unexpected(r.error().wrap(fmt::format("chunk {}", shortId(id))));
  if (sha256(out) != *chunkDigest(id)) return errf("chunk {} is damaged", shortId(id));
  return {};
}

ChunkPins ChunkStore::pins() {
  return ChunkPins(*this);
}

// --- manifests --------------------------------------------------------------

Result<> ChunkStore::flush() {
  waitNamed();
  return wrap(syncChunkFolders(), "flush new chunks");
}

Result<> ChunkStore::saveManifest(const Manifest& m) {
  if (badBackupId(m.id)) return err("bad backup id");
  // Every chunk the manifest names must be in place, and outlive a power
  // loss, before the manifest does.
  waitNamed();
  auto present = [&](const std::string& id) -> Result<> {
    if (id.empty()) return {};
    if (!isChunkId(id)) return errf("bad chunk id {}", quote(id));
    if (!pathExists(chunkPath(id))) {
      std::lock_guard lock(unnamed_mu_);
      if (naming_error_) {
        // Keeps the errno, so that a full disk stays recognisable.
        return unexpected(Error(fmt::format("chunk {} of the backup is not in the store ({})",
                                            shortId(id), naming_error_->message()),
                                naming_error_->kind(), naming_error_->sysErrno()));
      }
      return errf("chunk {} of the backup is not in the store", shortId(id));
    }
    return {};
  };
  for (const auto& d : m.disks) {
    for (const auto& id : d.chunks) TNVK_TRY(present(id));
  }
  if (m.stream) {
    for (const auto& id : m.stream->chunks) TNVK_TRY(present(id));
  }
  TNVK_TRY_CTX(syncChunkFolders(), "flush new chunks");
  const std::string vdir = fmt::format("{}/manifests/{}", dir_, m.vmid);
  const bool existed = pathExists(vdir);
  if (auto r = makeDirs(vdir, kDirMode); !r) return unexpected(storeWriteError(r.error()));
  if (!existed) TNVK_TRY(syncDir(dir_ + "/manifests"));
  return writeRecord(manifestPath(m.vmid, m.id), manifestText(m));
}

Result<> ChunkStore::writeRecord(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  auto created = openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (!created) return unexpected(storeWriteError(std::move(created.error())));
  Fd fd = std::move(*created);
  auto fail = [&](Error e) -> Result<> {
    fd.reset();
    ::unlink(tmp.c_str());
    return unexpected(storeWriteError(std::move(e)));
  };
  if (auto r = files_->write(fd.get(), text, tmp); !r) return fail(std::move(r.error()));
  if (auto r = files_->sync(fd.get(), tmp); !r) return fail(std::move(r.error()));
  if (int fdn = fd.release(); ::close(fdn) != 0 && errno != EINTR) {
    return fail(sysError("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(sysError(fmt::format("rename {} {}", tmp, path), errno));
  }
  return syncDir(path.substr(0, path.rfind('/')));
}

Result<Manifest> ChunkStore::loadManifest(int64_t vmid, std::string_view id) const {
  if (badBackupId(id)) return err("bad backup id");
  std::string text = TNVK_TRY(readFile(manifestPath(vmid, id)));
  return parseManifest(text);
}

Result<Manifest> ChunkStore::findManifest(int64_t vmid, std::string_view id) const {
  auto m = loadManifest(vmid, id);
  if (!m) return err(fmt::format("no backup {} of VMID {}", id, vmid), ErrorKind::kNotFound);
  return m;
}

Result<Manifest> ChunkStore::findManifest(std::string_view id) const {
  std::vector<Manifest> found;
  if (auto names = listNames(dir_ + "/manifests")) {
    for (const auto& name : *names) {
      auto vmid = decimalName(name);
      if (!vmid) continue;
      if (auto m = loadManifest(*vmid, id)) found.push_back(std::move(*m));
    }
  }
  if (found.empty()) return err(fmt::format("no backup {}", id), ErrorKind::kNotFound);
  if (found.size() > 1) {
    std::vector<int64_t> vmids;
    for (const Manifest& m : found) vmids.push_back(m.vmid);
    std::sort(vmids.begin(), vmids.end());
    return err(
        fmt::format("backup {} exists for several guests (VMID {})", id, fmt::join(vmids, ", ")),
        ErrorKind::kAmbiguous);
  }
  return std::move(found.front());
}

Result<std::vector<Manifest>> ChunkStore::manifests(int64_t vmid) const {
  const std::string root = dir_ + "/manifests";
  std::vector<std::string> names = TNVK_TRY(listNames(root));
  std::vector<Manifest> out;
  for (const auto& name : names) {
    auto v = decimalName(name);
    if (!v || (vmid != 0 && *v != vmid)) continue;
    auto files = listNames(root + "/" + name);
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.size() <= 5 || !f.ends_with(".json")) continue;
      if (auto m = loadManifest(*v, std::string_view(f).substr(0, f.size() - 5))) {
        out.push_back(std::move(*m));
      }
    }
  }
  // Newest first; backups of the same moment in a fixed order.
  std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) {
    if (a.time.at != b.time.at) return a.time.at > b.time.at;
    if (a.vmid != b.vmid) return a.vmid < b.vmid;
    return a.id > b.id;
  });
  return out;
}

Result<> ChunkStore::deleteManifest(int64_t vmid, std::string_view id) {
  if (badBackupId(id)) return err("bad backup id");
  const std::string path = manifestPath(vmid, id);
  if (::unlink(path.c_str()) != 0) return unexpected(sysError("remove " + path, errno));
  return {};
}

std::optional<Manifest> ChunkStore::latestFrom(int64_t host_id, int64_t vmid) const {
  auto all = manifests(vmid);
  if (!all) return std::nullopt;
  for (auto& m : *all) {
    if (m.host_id == host_id || m.host_id == 0) return std::move(m);
  }
  return std::nullopt;
}

// --- synced records -----------------------------------------------------------

namespace {

bool badSyncedKey(std::string_view key) {
  return key.empty() || key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
         key == "." || key == "..";
}

}  // namespace

Result<> ChunkStore::saveSynced(int64_t task, std::string_view key, const Manifest& m) {
  if (badSyncedKey(key)) return errf("bad restore record key {}", quote(key));
  const std::string tdir = fmt::format("{}/standby/{}", dir_, task);
  TNVK_TRY(makeDirs(tdir, kDirMode));
  Manifest copy = m;
  copy.config.clear();
  return writeRecord(syncedPath(task, key), syncedText(copy));
}

std::optional<Manifest> ChunkStore::loadSynced(int64_t task, std::string_view key) const {
  if (badSyncedKey(key)) return std::nullopt;
  auto text = readFile(syncedPath(task, key));
  if (!text) return std::nullopt;
  auto m = parseManifest(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

void ChunkStore::deleteSynced(int64_t task) {
  std::error_code ec;
  fs::remove_all(fmt::format("{}/standby/{}", dir_, task), ec);
}

// --- pins ---------------------------------------------------------------------

ChunkPins::ChunkPins(ChunkPins&& o) noexcept : store_(o.store_) {
  {
    std::lock_guard lock(store_->pin_mu_);
    ids_ = std::move(o.ids_);
    o.ids_.clear();
  }
  {
    std::lock_guard lock(store_->ids_mu_);
    held_ = std::move(o.held_);
    o.held_.clear();
  }
  o.store_ = nullptr;
}

std::pair<std::string, TimePoint> ChunkPins::uniqueId(int64_t vmid, TimePoint t) {
  // The look at the saved manifests and the hold are one step under the
  // lock, so that two backups asking at once get two ids.
  std::lock_guard lock(store_->ids_mu_);
  std::string id = newManifestId(t);
  while (store_->held_ids_.contains({vmid, id}) || pathExists(store_->manifestPath(vmid, id))) {
    t += std::chrono::seconds(1);
    id = newManifestId(t);
  }
  store_->held_ids_.insert({vmid, id});
  held_.emplace_back(vmid, id);
  return {id, t};
}

ChunkPins::~ChunkPins() {
  if (!store_) return;
  {
    std::lock_guard lock(store_->ids_mu_);
    for (const auto& h : held_) store_->held_ids_.erase(h);
  }
  std::lock_guard lock(store_->pin_mu_);
  if (store_->reclaiming_) {
    // The running reclaim may have read the manifests before this backup's
    // was saved: it lets go of these pins when it ends.
    store_->retired_.insert(store_->retired_.end(), ids_.begin(), ids_.end());
    return;
  }
  for (const auto& d : ids_) {
    auto it = store_->pinned_.find(d);
    if (it != store_->pinned_.end() && --it->second == 0) store_->pinned_.erase(it);
  }
}

void ChunkStore::beginReclaim() {
  std::lock_guard lock(pin_mu_);
  reclaiming_ = true;
}

void ChunkStore::endReclaim() {
  std::lock_guard lock(pin_mu_);
  reclaiming_ = false;
  for (const auto& d : retired_) {
    auto it = pinned_.find(d);
    if (it != pinned_.end() && --it->second == 0) pinned_.erase(it);
  }
  retired_.clear();
}

void ChunkPins::pinDigest(const ChunkDigest& d) {
  std::lock_guard lock(store_->pin_mu_);
  if (ids_.insert(d).second) ++store_->pinned_[d];
}

void ChunkPins::pin(std::string_view id) {
  if (auto d = chunkDigest(id)) pinDigest(*d);
}

bool ChunkPins::has(std::string_view id) {
  pin(id);
  return store_->has(id);
}

void ChunkPins::touch(std::string_view id) {
  pin(id);
  store_->touch(id);
}

Result<PutResult> ChunkPins::put(std::string_view bytes) {
  if (allZero(bytes)) return PutResult{};
  return store_->putBytes(bytes, this);
}

Result<int64_t> ChunkPins::putHashed(std::string_view id, std::string_view bytes, bool verify) {
  TNVK_TRY(checkHashed(id, bytes, verify));
  pin(id);
  return store_->store(id, bytes);
}

bool ChunkStore::pinned(const ChunkDigest* d) const {
  std::lock_guard lock(pin_mu_);
  return d && pinned_.contains(*d);
}

bool ChunkStore::removeUnlessPinned(const ChunkDigest* d, const std::string& path) {
  std::lock_guard lock(pin_mu_);
  if (d && pinned_.contains(*d)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace tnvk
