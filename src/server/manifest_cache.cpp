#include "server/manifest_cache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace tnvk {

namespace fs = std::filesystem;

Result<std::string> ManifestCache::listing() const {
  std::vector<std::string> lines;
  std::error_code ec;
  const fs::path root = fs::path(chunks_.dir()) / "manifests";
  fs::directory_iterator guests(root, ec);
  if (ec) return errf("cannot list {}: {}", root.string(), ec.message());
  for (const auto& g : guests) {
    fs::directory_iterator files(g.path(), ec);
    if (ec) {
      // A file where a folder is expected, or one that went away: it holds
      // no manifests the store would read, but a change to it is noticed.
      lines.push_back(g.path().filename().string());
      ec.clear();
      continue;
    }
    for (const auto& f : files) {
      struct stat st {};
      if (::stat(f.path().c_str(), &st) != 0) continue;
      lines.push_back(fmt::format("{}/{} {} {}.{}", g.path().filename().string(),
                                  f.path().filename().string(), st.st_size, st.st_mtim.tv_sec,
                                  st.st_mtim.tv_nsec));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<ManifestCache::View> ManifestCache::get() {
  std::lock_guard lock(mu_);
  // Listed before the manifests are read: a manifest written in between
  // makes the next listing differ, so it is read then at the latest.
  std::string now = TNVK_TRY(listing());
  if (!snapshot_ || now != listing_) {
    auto list = chunks_.manifests(0);
    if (!list) return std::unexpected(list.error());
    auto fresh = std::make_shared<Snapshot>();
    fresh->usage = usageOf(*list);
    for (Manifest& m : *list) {
      for (DiskManifest& d : m.disks) std::vector<std::string>().swap(d.chunks);
      if (m.stream) {
        std::vector<std::string>().swap(m.stream->chunks);
        std::vector<int64_t>().swap(m.stream->sizes);
      }
    }
    fresh->manifests = std::move(*list);
    snapshot_ = std::move(fresh);
    listing_ = std::move(now);
    ++reads_;
  }
  View v{.snapshot = snapshot_};
  struct statvfs vs {};
  if (::statvfs(chunks_.dir().c_str(), &vs) == 0) {
    v.volume_total = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize);
    v.volume_free = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
  }
  return v;
}

int64_t ManifestCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace tnvk
