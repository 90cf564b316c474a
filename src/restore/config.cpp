#include "restore/config.h"

#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"

namespace tnvk {
namespace {

// Compiled once when the program starts; std::regex objects are safe to use
// from several threads at once as long as nobody changes them.
const std::regex kDiskLine(R"(^((?:ide|sata|scsi|virtio|efidisk|tpmstate)\d+):\s*(.*)$)");
const std::regex kMac(R"(([=,])([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}))");
const std::regex kSmbiosUUID(R"(uuid=[0-9a-fA-F-]+)");
const std::regex kUnusedKey(R"(^unused\d+$)");

constexpr std::string_view kRestoreTag = "tarnvik-standby";

// Keys that describe one VM's run-time or snapshot state on its own host;
// they mean nothing on a restored copy.
constexpr std::string_view kDroppedKeys[] = {"lock",      "parent",     "vmstate",       "snaptime",
                                             "snapstate", "runningcpu", "runningmachine"};

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The text before the first ":", or nullopt for a line without one.
std::optional<std::string_view> lineKey(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(0, colon);
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

bool isUnusedKey(std::string_view key) {
  return std::regex_match(key.begin(), key.end(), kUnusedKey);
}

// The volume of a disk line's value: its first element when that holds no
// "=", else the value of its "file" option (empty when it has neither).
std::string_view diskVolume(std::string_view value) {
  const std::string_view first = value.substr(0, value.find(','));
  if (first.find('=') == std::string_view::npos) return first;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t end = std::min(value.find(',', start), value.size());
    const std::string_view e = value.substr(start, end - start);
    if (e.starts_with("file=")) return e.substr(5);
    start = end + 1;
  }
  return {};
}

std::string_view optionName(std::string_view element) {
  return element.substr(0, element.find('='));
}

// "key: <volume>,size=<size>,<every other element but the old volume, file= and size=>".
std::string restoredDiskLine(std::string_view key, std::string_view value, std::string_view volume,
                             int64_t size) {
  std::string out = fmt::format("{}: {},size={}", key, volume, sizeSpec(size));
  const std::vector<std::string> elements = splitString(value, ',');
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& e = elements[i];
    if (i == 0 && e.find('=') == std::string::npos) continue;  // the old volume
    const std::string_view name = optionName(e);
    if (name == "file" || name == "size") continue;
    out += ',';
    out += e;
  }
  return out;
}

// Each MAC address in a network line replaced by a new one.
Result<std::string> newMACs(std::string_view line, const RandomSource& random) {
  std::string out;
  auto begin =
      std::regex_iterator<std::string_view::const_iterator>(line.begin(), line.end(), kMac);
  auto last = line.begin();
  for (auto it = begin; it != decltype(begin){}; ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    out += m[1].str();
    out += TNVK_TRY(randomMAC(random));
    last = m[0].second;
  }
  out.append(last, line.end());
  return out;
}

// Every SMBIOS UUID of the line replaced by one new UUID.
Result<std::string> newSmbiosUUID(std::string_view line, const RandomSource& random) {
  const std::string text(line);
  if (!std::regex_search(text, kSmbiosUUID)) return text;
  const std::string uuid = TNVK_TRY(randomUUID(random));
  return std::regex_replace(text, kSmbiosUUID, "uuid=" + uuid);
}

}  // namespace

ConfigParts splitConfig(std::string_view text) {
  // A text that opens with a section has no main section at all; looking for
  // "\n[" first would take its first section for the main one.
  if (text.starts_with('[')) return {"", std::string(text)};
  const size_t at = text.find("\n[");
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at + 1)), std::string(text.substr(at + 1))};
}

std::optional<std::string> configValue(std::string_view text, std::string_view key) {
  const ConfigParts parts = splitConfig(text);
  for (std::string_view line : lines(parts.main)) {
    const auto k = lineKey(line);
    if (k && *k == key) return std::string(trimSpace(line.substr(k->size() + 1)));
  }
  return std::nullopt;
}

std::string setMainLine(std::string_view text, std::string_view key, std::string_view value) {
  const ConfigParts parts = splitConfig(text);
  std::vector<std::string> out;
  bool found = false;
  for (std::string_view line : lines(trimTrailingNewlines(parts.main))) {
    const auto k = lineKey(line);
    if (k && *k == key) {
      if (!found && !value.empty()) out.push_back(fmt::format("{}: {}", key, value));
      found = true;
      continue;
    }
    // Blank lines at the top would end up between nothing and the first key.
    if (line.empty() && out.empty()) continue;
    out.emplace_back(line);
  }
  if (!found && !value.empty()) out.push_back(fmt::format("{}: {}", key, value));
  std::string result;
  for (const std::string& l : out) {
    result += l;
    result += '\n';
  }
  if (out.empty()) result = "\n";
  if (!parts.sections.empty()) {
    result += '\n';
    result += trimLeadingNewlines(parts.sections);
  }
  return result;
}

Result<std::string> secureRandom(size_t n) {
  return randomBytes(n);
}

Result<std::string> randomMAC(const RandomSource& random) {
  const std::string b = TNVK_TRY(random(3));
  if (b.size() != 3) return errf("random source gave {} bytes instead of 3", b.size());
  const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  return fmt::format("BC:24:11:{:02X}:{:02X}:{:02X}", u(0), u(1), u(2));
}

Result<std::string> randomUUID(const RandomSource& random) {
  std::string b = TNVK_TRY(random(16));
  if (b.size() != 16) return errf("random source gave {} bytes instead of 16", b.size());
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // variant 1
  const std::string h = hexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

std::string sizeSpec(int64_t bytes) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  if (bytes % kGiB == 0) return fmt::format("{}G", bytes / kGiB);
  if (bytes % kMiB == 0) return fmt::format("{}M", bytes / kMiB);
  if (bytes % kKiB == 0) return fmt::format("{}K", bytes / kKiB);
  return fmt::format("{}", bytes);
}

Result<std::string> rewriteConfig(std::string_view config, const std::vector<DiskManifest>& disks,
                                  const std::map<std::string, std::string>& volumes, bool unique,
                                  const RandomSource& random) {
  std::map<std::string, int64_t, std::less<>> sizes;
  for (const DiskManifest& d : disks) sizes.emplace(d.key, d.size);

  std::vector<std::string> kept;
  for (std::string_view line : lines(config)) {
    // The backup's snapshots belong to the VM it was taken from.
    if (line.starts_with('[')) break;
    const std::string_view key = lineKey(line).value_or(line);
    if (std::ranges::find(kDroppedKeys, key) != std::end(kDroppedKeys) || isUnusedKey(key)) {
      continue;
    }
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_match(line.begin(), line.end(), m, kDiskLine)) {
      const std::string disk_key = m[1].str();
      const std::string value = m[2].str();
      const auto vol = volumes.find(disk_key);
      if (vol != volumes.end()) {
        const auto size = sizes.find(disk_key);
        kept.push_back(
            restoredDiskLine(disk_key, value, vol->second, size != sizes.end() ? size->second : 0));
      } else if (value.find("media=cdrom") != std::string::npos || value.starts_with("none")) {
        kept.emplace_back(line);
      }
      // Any other disk was not restored: a line naming it would point at the
      // source VM's volume, or at nothing.
      continue;
    }
    if (unique && key.starts_with("net")) {
      kept.push_back(TNVK_TRY(newMACs(line, random)));
    } else if (unique && key == "vmgenid") {
      kept.push_back("vmgenid: " + TNVK_TRY(randomUUID(random)));
    } else if (unique && key == "smbios1") {
      kept.push_back(TNVK_TRY(newSmbiosUUID(line, random)));
    } else {
      kept.emplace_back(line);
    }
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  out.resize(trimTrailingNewlines(out).size());
  out += '\n';
  return out;
}

std::string markRestored(std::string_view text) {
  std::string out(text);
  const auto tags = configValue(out, "tags");
  if (tags && tags->find(kRestoreTag) != std::string::npos) {
    std::string rest;
    size_t start = 0;
    const std::string& t = *tags;
    while (start <= t.size()) {
      const size_t end = t.find_first_of("; ,", start);
      const std::string_view word =
          std::string_view(t).substr(start, (end == std::string::npos ? t.size() : end) - start);
      if (!word.empty() && word != kRestoreTag) {
        if (!rest.empty()) rest += ';';
        rest += word;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    out = setMainLine(out, "tags", rest);
  }
  return setMainLine(out, "onboot", "0");
}

std::string keepTargetState(std::string_view rewritten, std::string_view target,
                            const std::map<std::string, std::string>& volumes,
                            const std::vector<VMDisk>& target_disks) {
  const ConfigParts parts = splitConfig(target);
  std::string out(rewritten);
  if (const auto parent = configValue(target, "parent"); parent && !parent->empty()) {
    out = setMainLine(out, "parent", *parent);
  }

  std::set<std::string, std::less<>> used;
  for (const auto& [key, volid] : volumes) used.insert(volid);
  int next = 0;
  const auto keep = [&](std::string_view volid) {
    if (volid.empty() || used.contains(volid)) return;
    std::string key;
    do {
      key = fmt::format("unused{}", next++);
    } while (configValue(out, key));
    out = setMainLine(out, key, volid);
    used.emplace(volid);
  };

  const std::vector<std::string_view> target_lines = lines(parts.main);
  for (std::string_view line : target_lines) {
    const auto key = lineKey(line);
    if (key && isUnusedKey(*key)) keep(trimSpace(line.substr(key->size() + 1)));
  }
  for (const VMDisk& d : target_disks) keep(d.volid);
  // The host helper leaves out disks that are excluded from backups
  // ("backup=0"), yet they are volumes of the VM all the same; losing their
  // line would leave them on the storage with nothing pointing at them.
  for (std::string_view line : target_lines) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(line.begin(), line.end(), m, kDiskLine)) continue;
    const std::string value = m[2].str();
    const std::string_view volume = diskVolume(value);
    if (value.find("media=cdrom") != std::string::npos || volume == "none" ||
        volume.find(':') == std::string_view::npos || volume.starts_with('/')) {
      continue;  // CD-ROMs, empty drives and passed-through devices are no volumes
    }
    keep(trimSpace(volume));
  }

  if (trimSpace(parts.sections).empty()) return out;
  out.resize(trimTrailingNewlines(out).size());
  out += "\n\n";
  out += trimLeadingNewlines(parts.sections);
  return out;
}

}  // namespace tnvk
