// The whole-store passes: space reclaim, usage and the store check. Each reads
// every manifest once, since chunks carry no reference counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/log.h"
#include "common/sys.h"
#include "store/chunkstore.h"

namespace tnvk {

namespace fs = std::filesystem;

namespace {

TimePoint mtimeOf(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Calls fn(path, stat) for every entry under dir that is not a folder;
// entries that cannot be read are skipped.
template <class Fn>
void walkFiles(const std::string& dir, Fn&& fn) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    fn(path, it->path().filename().string(), st);
  }
}

// Calls fn(id) for every non-empty chunk id a manifest names.
template <class Fn>
void forEachChunk(const Manifest& m, Fn&& fn) {
  for (const auto& d : m.disks) {
    for (size_t i = 0; i < d.chunks.size(); ++i) {
      if (!d.chunks[i].empty()) fn(d.chunks[i], diskChunkLength(d.size, i));
    }
  }
  if (m.stream) {
    const auto& s = *m.stream;
    for (size_t i = 0; i < s.chunks.size(); ++i) {
      if (!s.chunks[i].empty()) fn(s.chunks[i], i < s.sizes.size() ? s.sizes[i] : 0);
    }
  }
}

}  // namespace

Result<GcResult> ChunkStore::gc(std::chrono::seconds grace) {
  std::lock_guard lock(mu_);
  // Before the manifests are read: pins dropped from here on (a backup that
  // saves its manifest after this read) hold until the walk is over.
  beginReclaim();
  struct End {
    ChunkStore& s;
    ~End() { s.endReclaim(); }
  } end{*this};
  std::vector<Manifest> all = TNVK_TRY(manifests(0));
  ChunkDigestSet refs;
  for (const auto& m : all) {
    forEachChunk(m, [&](const std::string& id, int64_t) {
      if (auto d = chunkDigest(id)) refs.insert(*d);
    });
  }
  all.clear();
  if (seams_.gc_after_read) seams_.gc_after_read();

  GcResult out;
  const TimePoint now = std::chrono::system_clock::now();
  const TimePoint cutoff = now - grace;
  walkFiles(dir_ + "/chunks",
            [&](const std::string& path, const std::string& name, const struct stat& st) {
              auto d = chunkDigest(name);
              if (d && refs.contains(*d)) return;
              if (mtimeOf(st) > cutoff) {
                if (!pinned(d ? &*d : nullptr)) out.pending_bytes += st.st_size;
                return;
              }
              if (name.ends_with(kBadSuffix)) {
                // A damaged copy set aside stays while backups name the id
                // and no good copy has replaced it: it is all there is.
                const std::string_view id(name.data(), name.size() - kBadSuffix.size());
                auto bad = chunkDigest(id);
                if (bad && refs.contains(*bad) && !pathExists(chunkPath(id))) return;
              }
              if (removeUnlessPinned(d ? &*d : nullptr, path)) {
                ++out.files;
                out.bytes += st.st_size;
              }
            });

  // Temporary files of chunk writes that a crash interrupted. A write in
  // progress refreshes its file's time with every piece, so a day-old file is
  // certainly abandoned.
  const TimePoint stale = now - std::chrono::hours(24);
  walkFiles(dir_ + "/tmp",
            [&](const std::string& path, const std::string& name, const struct stat& st) {
              if (!name.starts_with("chunk-") || mtimeOf(st) > stale || waiting(name)) return;
              if (::unlink(path.c_str()) == 0) ++out.temp_files;
            });
  return out;
}

int64_t ChunkStore::usage() const {
  int64_t total = 0;
  walkFiles(dir_ + "/chunks", [&](const std::string&, const std::string&, const struct stat& st) {
    total += st.st_size;
  });
  return total;
}

Result<UsageInfo> ChunkStore::usageInfo() const {
  UsageInfo u = usageOf(TNVK_TRY(manifests(0)));
  struct statvfs vs {};
  if (::statvfs(dir_.c_str(), &vs) == 0) {
    u.volume_total = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize);
    u.volume_free = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
  }
  return u;
}

UsageInfo usageOf(const std::vector<Manifest>& all) {
  struct Ref {
    int64_t size = 0;
    int64_t mans = 0;
    size_t last_man = 0;
    std::vector<int64_t> guests;
  };
  std::unordered_map<ChunkDigest, Ref, ChunkDigestHash> refs;
  for (size_t pos = 0; pos < all.size(); ++pos) {
    const Manifest& m = all[pos];
    forEachChunk(m, [&](const std::string& id, int64_t size) {
      auto d = chunkDigest(id);
      if (!d) return;
      auto [it, fresh] = refs.try_emplace(*d);
      Ref& r = it->second;
      if (fresh) r.size = size;
      if (fresh || r.last_man != pos) {
        r.last_man = pos;
        ++r.mans;
        if (std::find(r.guests.begin(), r.guests.end(), m.vmid) == r.guests.end()) {
          r.guests.push_back(m.vmid);
        }
      }
    });
  }

  UsageInfo u;
  for (const auto& m : all) {
    // Newest first, so the first backup seen names the guest.
    u.guests.try_emplace(m.vmid, GuestUsage{m.vmid, m.name, 0, 0});
    u.exclusive[m.id] = 0;
  }
  for (const auto& [d, r] : refs) {
    u.total += r.size;
    for (int64_t vmid : r.guests) {
      GuestUsage& g = u.guests[vmid];
      g.stored += r.size;
      if (r.guests.size() == 1) g.own += r.size;
    }
    if (r.mans == 1) u.exclusive[all[r.last_man].id] += r.size;
  }
  return u;
}

JSON toJSON(const GuestUsage& g) {
  JSON j = JSON::object();
  j["vmid"] = g.vmid;
  j["name"] = g.name;
  j["stored"] = g.stored;
  j["own"] = g.own;
  return j;
}

JSON toJSON(const UsageInfo& u) {
  JSON j = JSON::object();
  j["total"] = u.total;
  JSON guests = JSON::object();
  for (const auto& [vmid, g] : u.guests) guests[std::to_string(vmid)] = toJSON(g);
  j["guests"] = std::move(guests);
  JSON exclusive = JSON::object();
  for (const auto& [id, bytes] : u.exclusive) exclusive[id] = bytes;
  j["exclusive"] = std::move(exclusive);
  j["volume_total"] = u.volume_total;
  j["volume_free"] = u.volume_free;
  return j;
}

namespace {

// Streams a file through SHA-256; false when it cannot be read to the end.
bool hashFile(int fd, std::string& buf, Sha256Digest& out) {
  Sha256 h;
  for (;;) {
    auto n = readFull(fd, buf.data(), buf.size());
    if (!n) return false;
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
    if (*n < buf.size()) break;
  }
  out = h.finish();
  return true;
}

}  // namespace

Result<CheckResult> ChunkStore::check(const CheckProgressFn& progress, unsigned threads) {
  const std::vector<Manifest> all = TNVK_TRY(manifests(0));

  // Each id with its first user, the newest backup that names it.
  struct Item {
    std::string id;
    size_t user;
  };
  std::unordered_map<std::string, size_t> first_user;
  for (size_t pos = 0; pos < all.size(); ++pos) {
    forEachChunk(all[pos],
                 [&](const std::string& id, int64_t) { first_user.try_emplace(id, pos); });
  }
  std::vector<Item> items;
  items.reserve(first_user.size());
  for (auto& [id, user] : first_user) items.push_back({id, user});
  first_user.clear();
  // In name order, so the reads walk the folders one after another.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });

  const int64_t total = static_cast<int64_t>(items.size());
  std::atomic<int64_t> next{0};
  std::mutex mu;  // guards problems, bad, set_aside and the progress calls
  std::vector<std::string> problems;
  std::unordered_set<std::string> bad;  // ids of missing and damaged chunks
  int64_t set_aside = 0;
  int64_t reported = 0;

  auto worker = [&] {
    std::string buf(1 << 20, '\0');
    for (;;) {
      const int64_t k = next.fetch_add(1);
      if (k >= total) return;
      const Item& it = items[static_cast<size_t>(k)];
      if ((k + 1) % 256 == 0 && progress) {
        std::lock_guard lock(mu);
        if (k + 1 > reported) {
          reported = k + 1;
          progress(k + 1, total);
        }
      }
      const Manifest& user = all[it.user];
      const std::string who = fmt::format("{} (VMID {})", user.id, user.vmid);
      const auto digest = chunkDigest(it.id);
      Fd fd;
      if (digest) {
        if (auto f = openFile(chunkPath(it.id), O_RDONLY)) fd = std::move(*f);
      }
      std::string line;
      bool aside = false;
      if (!fd.valid()) {
        line = fmt::format("missing chunk {} used by {}", it.id.substr(0, 12), who);
      } else {
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        Sha256Digest got;
        if (!hashFile(fd.get(), buf, got) || got != *digest) {
          line = fmt::format("damaged chunk {} used by {}", it.id.substr(0, 12), who);
          aside = setAside(fd.get(), it.id);
        }
      }
      if (!line.empty()) {
        std::lock_guard lock(mu);
        problems.push_back(std::move(line));
        bad.insert(it.id);
        if (aside) ++set_aside;
      }
    }
  };

  if (threads == 0) threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads && i < items.size(); ++i) helpers.emplace_back(worker);
    worker();
  }
  std::sort(problems.begin(), problems.end());
  CheckResult out{std::move(problems), total, set_aside, {}, {}};
  std::set<int64_t> guests;
  for (const Manifest& m : all) {
    bool names = false;
    forEachChunk(m, [&](const std::string& id, int64_t) { names = names || bad.contains(id); });
    if (!names) continue;
    out.affected.push_back(fmt::format("{} (VMID {})", m.id, m.vmid));
    guests.insert(m.vmid);
  }
  out.affected_guests.assign(guests.begin(), guests.end());
  return out;
}

bool ChunkStore::setAside(int fd, const std::string& id) {
  // Only the file that was read: a good copy that a backup wrote under the
  // name meanwhile (after another check set the damaged one aside) stays.
  const std::string path = chunkPath(id);
  struct stat read_st {
  }, now_st{};
  if (::fstat(fd, &read_st) != 0 || ::stat(path.c_str(), &now_st) != 0 ||
      read_st.st_ino != now_st.st_ino || read_st.st_dev != now_st.st_dev) {
    return false;
  }
  if (::rename(path.c_str(), (path + std::string(kBadSuffix)).c_str()) != 0) {
    logf("chunk store: damaged chunk {} could not be set aside: {}", id.substr(0, 12),
         sysError("rename " + path, errno).message());
    return false;
  }
  return true;
}

}  // namespace tnvk
