// Guest configuration text as Proxmox VE writes it: "key: value" lines, first
// the main section, then sections that each open with a line beginning with
// "[" (snapshots, [PENDING] and the like).
//
// A restore never writes a backed-up configuration back as it was: run-time
// and snapshot bookkeeping is dropped, disk lines are pointed at the volumes
// the restore wrote, and on request the VM gets new MAC addresses and machine
// identifiers. A restore over an existing VM also carries the target's own
// state over (its snapshots, their parent, volumes it would otherwise lose).
//
// Every function here is pure: text in, text out, no I/O, no shared state.
// Only the random identifiers can fail, and only when the random source does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hostaccess/helper/agent.h"
#include "store/manifest.h"

namespace tnvk {

// The two parts of a configuration: the main section (ending with its line
// feed) and the sections, which begin with "[" (empty when there are none).
struct ConfigParts {
  std::string main;
  std::string sections;

  bool operator==(const ConfigParts&) const = default;
};

ConfigParts splitConfig(std::string_view text);

// The value of the first main-section line whose key (the text before its
// first ":") is exactly `key`, with surrounding white space removed; nullopt
// when no such line exists.
std::optional<std::string> configValue(std::string_view text, std::string_view key);

// The text with `key` set to `value` in the main section, in the place of the
// first line with that key (later ones are dropped), or appended when there
// was none. An empty value removes every line with the key. Sections stay,
// one empty line below the main section.
std::string setMainLine(std::string_view text, std::string_view key, std::string_view value);

// n random bytes. Tests pass their own to pin the generated identifiers.
using RandomSource = std::function<Result<std::string>(size_t n)>;

// The system's cryptographic random source.
Result<std::string> secureRandom(size_t n);

// "BC:24:11:XX:XX:XX", Proxmox's own prefix with three random bytes, as
// Proxmox itself makes MAC addresses for new network devices.
Result<std::string> randomMAC(const RandomSource& random = secureRandom);

// A version 4 (random) UUID in lower-case hexadecimal, 8-4-4-4-12.
Result<std::string> randomUUID(const RandomSource& random = secureRandom);

// The size text of "size=" options: whole GiB, MiB or KiB with "G", "M" or
// "K" where the size is a multiple of one, else the plain byte count.
std::string sizeSpec(int64_t bytes);

// The main section of the configuration to write for a restored VM:
// `config` is the backed-up text, `disks` the backup's disks, `volumes` maps
// each restored disk key to the volume that now holds it. Sections, locks,
// snapshot and run-time keys and unused volumes are dropped; restored disk
// lines name their new volume and exact size; disk lines of disks that were
// not restored are dropped, except CD-ROM drives and "none". With `unique`,
// network devices get new MAC addresses and the VM a new vmgenid and SMBIOS
// UUID. Fails only when `random` does (and only with `unique`).
Result<std::string> rewriteConfig(std::string_view config, const std::vector<DiskManifest>& disks,
                                  const std::map<std::string, std::string>& volumes, bool unique,
                                  const RandomSource& random = secureRandom);

// A configuration for a standby VM of a restore task: the "tarnvik-standby"
// tag removed from "tags" and "onboot" set to 0, so that the copy never starts
// by itself when its host boots.
std::string markRestored(std::string_view text);

// The configuration to write over an existing VM: `rewritten` (from
// rewriteConfig) with the target's snapshot parent and snapshot sections, and
// every volume of the target that it no longer names added as an "unusedN"
// volume. `target` is the VM's configuration before the restore, `volumes`
// the restore's disk key to volume map, `target_disks` the VM's disks as the
// host helper reported them.
std::string keepTargetState(std::string_view rewritten, std::string_view target,
                            const std::map<std::string, std::string>& volumes,
                            const std::vector<VMDisk>& target_disks);

}  // namespace tnvk
