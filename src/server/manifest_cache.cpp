#include "server/manifest_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "common/sys.h"
#include "common/text.h"

namespace tnvk {

namespace {

int64_t nanos(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A folder opened and listed, its names sorted as the store sorts them.
// Listing and looking at a thousand files through the folder's descriptor
// costs a fraction of the same by paths.
struct Folder {
  std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
  std::vector<std::string> names;
  int fd() const { return ::dirfd(dir.get()); }
};

std::optional<Folder> openFolder(int at, const std::string& name, int& error) {
  Folder out;
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) out.dir.reset(::fdopendir(fd.get()));
  if (!out.dir) {
    error = errno;
    return std::nullopt;
  }
  fd.release();  // the stream owns it now
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(out.dir.get());
    if (!d) {
      if (errno != 0) {
        error = errno;
        return std::nullopt;
      }
      break;
    }
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    out.names.emplace_back(n);
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// A VMID folder name as the store reads it: decimal digits only.
std::optional<int64_t> vmidOf(const std::string& name) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parseInt(name);
}

// The order of the store's list: newest first, backups of the same moment in
// a fixed order.
bool newerFirst(const Manifest& a, const Manifest& b) {
  if (a.time.at != b.time.at) return a.time.at > b.time.at;
  if (a.vmid != b.vmid) return a.vmid < b.vmid;
  return a.id > b.id;
}

}  // namespace

ManifestCache::Stamp ManifestCache::stampOf(const struct stat& st) {
  return Stamp{.dev = st.st_dev,
               .ino = st.st_ino,
               .size = st.st_size,
               .mtime = st.st_mtim,
               .ctime = st.st_ctim};
}

bool ManifestCache::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && sameTime(mtime, o.mtime) &&
         sameTime(ctime, o.ctime);
}

namespace {

ManifestCache::View withVolume(const std::string& dir,
                               std::shared_ptr<const ManifestCache::Snapshot> s) {
  ManifestCache::View v{.snapshot = std::move(s)};
  struct statvfs vs {};
  if (::statvfs(dir.c_str(), &vs) == 0) {
    v.volume_total = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize);
    v.volume_free = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
  }
  return v;
}

}  // namespace

Result<ManifestCache::View> ManifestCache::get() {
  std::lock_guard lock(mu_);
  const std::string root = chunks_.dir() + "/manifests";
  int error = 0;
  auto guests = openFolder(AT_FDCWD, root, error);
  if (!guests) return errf("cannot list {}: {}", root, std::strerror(error));

  // The listing and the summaries are both in key order: one pass over both
  // finds the new, changed and vanished files.
  bool changed = !snapshot_;
  auto it = entries_.begin();
  auto dropUntil = [&](const Key& k) {
    while (it != entries_.end() && it->first < k) {
      changed = changed || it->second.manifest;
      release(it->second);
      it = entries_.erase(it);
    }
  };
  for (const std::string& g : guests->names) {
    auto vmid = vmidOf(g);
    if (!vmid) continue;
    auto files = openFolder(guests->fd(), g, error);
    if (!files) continue;
    // Read where the store reads it, by the VMID as a number ("0100" is
    // read from "100").
    const std::string folder = std::to_string(*vmid);
    Fd other;
    int at = files->fd();
    if (folder != g) {
      other = Fd(::openat(guests->fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      at = other.get();
    }
    for (const std::string& f : files->names) {
      if (f.size() <= 5 || !f.ends_with(".json")) continue;
      struct stat st {};
      if (::fstatat(at, f.c_str(), &st, 0) != 0) continue;
      Key key{g, f};
      dropUntil(key);
      const Stamp now = stampOf(st);
      if (it != entries_.end() && it->first == key) {
        Entry& e = it->second;
        if (!(e.stamp == now && e.settled)) {
          changed = readEntry(fmt::format("{}/{}/{}", root, folder, f), now, e) || changed;
        }
        ++it;
      } else {
        Entry e;
        changed = readEntry(fmt::format("{}/{}/{}", root, folder, f), now, e) || changed;
        it = std::next(entries_.emplace_hint(it, std::move(key), std::move(e)));
      }
    }
  }
  while (it != entries_.end()) {
    changed = changed || it->second.manifest;
    release(it->second);
    it = entries_.erase(it);
  }

  if (changed) {
    snapshot_ = build();
    ++reads_;
  }
  return withVolume(chunks_.dir(), snapshot_);
}

bool ManifestCache::readEntry(const std::string& path, const Stamp& listed, Entry& e) {
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  // Unreadable: nothing to show, as the store shows nothing for it. A new
  // stamp (a chmod changes the change time) makes it be tried again.
  auto nothing = [&] {
    const bool had = e.manifest != nullptr;
    release(e);
    e.manifest.reset();
    e.hashed = false;
    e.stamp = listed;
    e.settled = true;
    return had;
  };
  auto opened = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return nothing();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return nothing();
  ++file_reads_;
  // The bytes and the stamp of one file: a rename that replaces it now
  // leaves this one as it is.
  std::string text(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  size_t len = 0;
  for (;;) {
    if (len == text.size()) text.resize(text.size() * 2);
    auto n = readFull(opened->get(), text.data() + len, text.size() - len);
    if (!n) return nothing();
    len += *n;
    if (len < text.size()) break;  // the end of the file
  }
  text.resize(len);
  e.stamp = stampOf(st);
  e.settled = nanos(st.st_ctim) < nanos(started) - settle_.count();
  const auto hash = chunkDigest(hashOf(text));
  if (e.hashed && hash && *hash == e.text_hash) return false;
  e.hashed = hash.has_value();
  if (hash) e.text_hash = *hash;
  ++decodes_;
  const bool had = e.manifest != nullptr;
  release(e);
  e.manifest.reset();
  auto m = parseManifest(text);
  if (!m) return had;
  intern(*m, e);
  for (DiskManifest& d : m->disks) std::vector<std::string>().swap(d.chunks);
  if (m->stream) {
    std::vector<std::string>().swap(m->stream->chunks);
    std::vector<int64_t>().swap(m->stream->sizes);
  }
  e.manifest = std::make_shared<const Manifest>(std::move(*m));
  return true;
}

void ManifestCache::intern(const Manifest& m, Entry& e) {
  std::unordered_set<uint32_t> seen;
  auto add = [&](const std::string& id, int64_t size) {
    auto d = chunkDigest(id);
    if (!d) return;
    auto [at, fresh] = chunk_numbers_.try_emplace(*d, 0);
    if (fresh) {
      if (free_numbers_.empty()) {
        at->second = static_cast<uint32_t>(chunk_ids_.size());
        chunk_ids_.push_back(*d);
        chunk_users_.push_back(0);
      } else {
        at->second = free_numbers_.back();
        free_numbers_.pop_back();
        chunk_ids_[at->second] = *d;
      }
    }
    const uint32_t n = at->second;
    if (!seen.insert(n).second) return;
    ++chunk_users_[n];
    e.chunks.push_back(n);
    e.sizes.push_back(size);
  };
  for (const auto& d : m.disks) {
    for (size_t i = 0; i < d.chunks.size(); ++i) {
      if (!d.chunks[i].empty()) add(d.chunks[i], diskChunkLength(d.size, i));
    }
  }
  if (m.stream) {
    const auto& s = *m.stream;
    for (size_t i = 0; i < s.chunks.size(); ++i) {
      if (!s.chunks[i].empty()) add(s.chunks[i], i < s.sizes.size() ? s.sizes[i] : 0);
    }
  }
}

void ManifestCache::release(Entry& e) {
  for (uint32_t n : e.chunks) {
    if (--chunk_users_[n] == 0) {
      chunk_numbers_.erase(chunk_ids_[n]);
      free_numbers_.push_back(n);
    }
  }
  std::vector<uint32_t>().swap(e.chunks);
  std::vector<int64_t>().swap(e.sizes);
}

std::shared_ptr<const ManifestCache::Snapshot> ManifestCache::build() const {
  // In the store's listing order first, then sorted as the store sorts: the
  // same order as the store's list, backups of equal keys included.
  std::vector<const Entry*> all;
  for (const auto& [k, e] : entries_) {
    if (e.manifest) all.push_back(&e);
  }
  std::sort(all.begin(), all.end(),
            [](const Entry* a, const Entry* b) { return newerFirst(*a->manifest, *b->manifest); });

  auto out = std::make_shared<Snapshot>();
  out->manifests.reserve(all.size());
  for (const Entry* e : all) out->manifests.push_back(*e->manifest);

  // The figures of usageOf, counted over table numbers instead of chunk ids:
  // a chunk counts with the length it first appears with (newest backup
  // first), once for the store, once for each guest that names it, for the
  // guest alone when no other guest names it, and for a backup when no other
  // backup names it.
  UsageInfo u;
  for (const Entry* e : all) {
    const Manifest& m = *e->manifest;
    u.guests.try_emplace(m.vmid, GuestUsage{m.vmid, m.name, 0, 0});
    u.exclusive[m.id] = 0;
  }
  struct Ref {
    int64_t size = 0;
    uint32_t backups = 0;
    uint32_t last = 0;  // the position of the last backup that names it
    int64_t guest = 0;  // the first guest that names it
    bool shared = false;
  };
  std::vector<Ref> refs(chunk_ids_.size());
  for (uint32_t pos = 0; pos < all.size(); ++pos) {
    const Entry& e = *all[pos];
    const int64_t vmid = e.manifest->vmid;
    for (size_t i = 0; i < e.chunks.size(); ++i) {
      Ref& r = refs[e.chunks[i]];
      if (r.backups == 0) {
        r.size = e.sizes[i];
        r.guest = vmid;
      } else if (r.guest != vmid) {
        r.shared = true;
      }
      ++r.backups;
      r.last = pos;
    }
  }
  bool any_shared = false;
  for (const Ref& r : refs) {
    if (r.backups == 0) continue;
    u.total += r.size;
    if (r.shared) {
      any_shared = true;
    } else {
      GuestUsage& g = u.guests[r.guest];
      g.stored += r.size;
      g.own += r.size;
    }
    if (r.backups == 1) u.exclusive[all[r.last]->manifest->id] += r.size;
  }
  if (any_shared) {
    // A chunk several guests name counts once for each of them: the backups
    // guest by guest, each chunk marked with the guest that counted it.
    std::vector<uint32_t> by_guest(all.size());
    for (uint32_t i = 0; i < by_guest.size(); ++i) by_guest[i] = i;
    std::stable_sort(by_guest.begin(), by_guest.end(), [&](uint32_t a, uint32_t b) {
      return all[a]->manifest->vmid < all[b]->manifest->vmid;
    });
    std::vector<uint32_t> counted(refs.size(), 0);
    uint32_t mark = 0;
    int64_t vmid = 0;
    GuestUsage* g = nullptr;
    for (uint32_t pos : by_guest) {
      const Entry& e = *all[pos];
      if (!g || e.manifest->vmid != vmid) {
        vmid = e.manifest->vmid;
        g = &u.guests[vmid];
        ++mark;
      }
      for (uint32_t n : e.chunks) {
        if (!refs[n].shared || counted[n] == mark) continue;
        counted[n] = mark;
        g->stored += refs[n].size;
      }
    }
  }
  out->usage = std::move(u);
  return out;
}

int64_t ManifestCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

int64_t ManifestCache::fileReads() const {
  std::lock_guard lock(mu_);
  return file_reads_;
}

size_t ManifestCache::chunksKnown() const {
  std::lock_guard lock(mu_);
  return chunk_numbers_.size();
}

int64_t ManifestCache::decodes() const {
  std::lock_guard lock(mu_);
  return decodes_;
}

}  // namespace tnvk
