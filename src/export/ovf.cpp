/*
 * Turns a backup's manifest and its stored guest configuration into an OVF descriptor, plus the
 * names and size estimate an export needs. normalize maps option strings to target and controller
 * enums, with empty strings meaning VMware and SATA. vmFromBackup reads only the config's main
 * section for CPUs, memory, firmware, OS type and network cards, keeps the bus disks and sorts
 * them by boot order. buildOVF then writes the XML from that ExportVM, pairing disk j with
 * files[j], and sends every text value and attribute value through xmlEsc. exportSize and
 * exportFileName also go through vmFromBackup or the same name cleaning, so they describe the same
 * disks and names.
 */
#include "export/ovf.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"

namespace tnvk {

namespace {

// --- the stored guest configuration ------------------------------------------------

// The main section: everything before the first line that begins with "["
// (the snapshot sections follow it).
std::string_view mainSection(std::string_view config) {
  // A config that opens with a section header has no main section. Otherwise the cut keeps the
  // newline before the first "[": "a: 1\n[snap]\nb: 2" gives "a: 1\n".
  if (config.starts_with('[')) return {};
  const size_t at = config.find("\n[");
  return at == std::string_view::npos ? config : config.substr(0, at + 1);
}

template <class Fn>
void forEachMainLine(std::string_view config, Fn&& fn) {
  // A last line without a newline is still passed to fn. A trailing newline leaves rest empty, so
  // no empty line is passed after it.
  std::string_view rest = mainSection(config);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    fn(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// The value of the first main-section line with exactly this key, trimmed.
std::optional<std::string> configValue(std::string_view config, std::string_view key) {
  std::optional<std::string> found;
  forEachMainLine(config, [&](std::string_view line) {
    if (found) return;
    const size_t colon = line.find(':');
    // The key must match the text before the colon exactly, so "boot : x" is not found under
    // "boot". Only the value is trimmed.
    if (colon == std::string_view::npos || line.substr(0, colon) != key) return;
    found = std::string(trimSpace(line.substr(colon + 1)));
  });
  return found;
}

// An integer setting: the part before the first comma, trimmed, when it is a
// decimal number greater than 0; else the default.
int64_t intValue(std::string_view config, std::string_view key, int64_t dflt) {
  auto v = configValue(config, key);
  if (!v) return dflt;
  std::string_view s = *v;
  // Only the part before the first comma counts: "2,foo" gives 2. "0", a negative number, or text
  // that parseInt rejects gives the default, so "cores: 0" still counts as 1 core.
  s = trimSpace(s.substr(0, s.find(',')));
  auto n = parseInt(s);
  return n && *n > 0 ? *n : dflt;
}

// `prefix` followed by one or more ASCII digits and nothing else.
bool prefixDigits(std::string_view s, std::string_view prefix) {
  // The bare prefix fails, as does any non-digit after it: "scsi" and "scsi0a" are rejected,
  // "scsi12" is accepted.
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
  return std::all_of(s.begin() + static_cast<ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Keys such as "efidisk0" or "unused0" fail here and are never exported.
bool isBusDisk(std::string_view key) {
  return prefixDigits(key, "ide") || prefixDigits(key, "sata") || prefixDigits(key, "scsi") ||
         prefixDigits(key, "virtio");
}

// Every run of characters other than A-Z, a-z, 0-9, ".", "_" and "-" as one "-".
std::string safeName(std::string_view s) {
  std::string out;
  // Collapses runs, so "web  server!" becomes "web-server-". Each byte of a multi-byte UTF-8
  // character is outside the allowed set, so the whole character becomes a single "-".
  bool in_run = false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

// --- the OVF ------------------------------------------------------------------------

struct OSRow {
  int id;
  std::string_view vmware;
  std::string_view description;
  std::string_view vbox;
};

OSRow osRow(std::string_view ostype) {
  // An empty or unknown ostype still yields a row, so the descriptor always carries an OS section.
  if (ostype.empty() || ostype == "l24" || ostype == "l26") {
    return {101, "otherLinux64Guest", "Linux (64-bit)", "Linux26_64"};
  }
  if (ostype == "win7")
    return {105, "windows7_64Guest", "Microsoft Windows 7 (64-bit)", "Windows7_64"};
  if (ostype == "win8") {
    return {1, "windows8_64Guest", "Microsoft Windows 8.1 (64-bit)", "Windows81_64"};
  }
  if (ostype == "win10") {
    return {1, "windows9_64Guest", "Microsoft Windows 10 (64-bit)", "Windows10_64"};
  }
  if (ostype == "win11") {
    return {1, "windows11_64Guest", "Microsoft Windows 11 (64-bit)", "Windows11_64"};
  }
  if (ostype == "solaris") return {1, "solaris11_64Guest", "Solaris (64-bit)", "Solaris11_64"};
  return {102, "otherGuest64", "Other (64-bit)", "Other_64"};
}

constexpr std::string_view kOVFNamespace = "http://schemas.dmtf.org/ovf/envelope/1";
constexpr std::string_view kVMDKFormat =
    "http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized";

// Writes one element per line, indented by two spaces per level.
class XmlLines {
 public:
  // Writes text as given, with no escaping. Callers escape any values they put into raw lines
  // themselves.
  void line(std::string_view text) {
    out_.append(2 * depth_, ' ');
    out_ += text;
    out_ += '\n';
  }
  void open(std::string_view tag) {
    line(fmt::format("<{}>", tag));
    ++depth_;
  }
  // Depth drops before the tag is written, so the closing tag lines up with its opening tag. Each
  // open needs a matching close, or depth_ wraps below zero.
  void close(std::string_view name) {
    --depth_;
    line(fmt::format("</{}>", name));
  }
  // An element with text; the text is escaped here.
  void text(std::string_view name, std::string_view text) {
    // The element name is not escaped, only the text inside it.
    line(fmt::format("<{0}>{1}</{0}>", name, xmlEsc(text)));
  }
  // Moves the buffer out, so a second call returns an empty string.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  size_t depth_ = 0;
};

// Where disk j (from 0) sits: its controller's InstanceID and address.
struct Slot {
  int ctrl;
  int addr;
};

}  // namespace

// --- options ----------------------------------------------------------------------------

Result<NormalizedExport> normalize(const ExportOptions& o) {
  NormalizedExport n;
  // An empty option picks the default; any other unknown string is an error naming the quoted
  // value.
  if (o.target.empty() || o.target == "vmware") {
    n.target = ExportTarget::kVMware;
  } else if (o.target == "virtualbox") {
    n.target = ExportTarget::kVirtualBox;
  } else {
    return errf("unknown target {}", quote(o.target));
  }
  if (o.controller.empty() || o.controller == "sata") {
    n.controller = DiskController::kSATA;
  } else if (o.controller == "ide") {
    n.controller = DiskController::kIDE;
  } else {
    return errf("unknown disk controller {}", quote(o.controller));
  }
  return n;
}

std::string_view targetName(ExportTarget t) {
  return t == ExportTarget::kVirtualBox ? "virtualbox" : "vmware";
}

// --- the VM description ------------------------------------------------------------------

ExportVM vmFromBackup(const Manifest& m) {
  ExportVM vm;
  const std::string& cfg = m.config;
  // A VM with no name is called "vm" plus its id, for example "vm100".
  vm.name = m.name.empty() ? fmt::format("vm{}", m.vmid) : m.name;

  int64_t product;
  // If sockets × cores overflows, the product is capped at INT64_MAX instead of wrapping.
  if (__builtin_mul_overflow(intValue(cfg, "sockets", 1), intValue(cfg, "cores", 1), &product)) {
    product = INT64_MAX;
  }
  const int64_t vcpus = intValue(cfg, "vcpus", 0);
  // vcpus counts only when it is positive and below sockets × cores. With 2 sockets and 4 cores,
  // vcpus 6 gives 6, while vcpus 12 or no vcpus line gives 8.
  vm.cpus = vcpus > 0 && vcpus < product ? vcpus : product;
  vm.memory = intValue(cfg, "memory", 2048);
  vm.efi = configValue(cfg, "bios").value_or("") == "ovmf";
  vm.ostype = configValue(cfg, "ostype").value_or("");
  forEachMainLine(cfg, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && prefixDigits(line.substr(0, colon), "net")) ++vm.nics;
  });

  for (const DiskManifest& d : m.disks) {
    // A disk with a non-empty chunk list is kept even if every id is empty, as for an all-zero
    // disk. It exports as a disk of holes.
    if (isBusDisk(d.key) && !d.chunks.empty()) vm.disks.push_back(d);
  }

  // Boot order: the names of "order=" rank first, in their order; a
  // "bootdisk" without a rank ranks first too.
  std::map<std::string, int, std::less<>> rank;
  const std::string boot = configValue(cfg, "boot").value_or("");
  if (const size_t at = boot.find("order="); at != std::string::npos) {
    // Only the text between "order=" and the next comma is read. Each ";"-separated name ranks 1,
    // 2, … in that order.
    std::string_view list = std::string_view(boot).substr(at + 6);
    list = list.substr(0, list.find(','));
    int next = 1;
    for (const std::string& name : splitString(list, ';')) {
      rank.emplace(std::string(trimSpace(name)), next++);
    }
  }
  // emplace never overwrites, so a bootdisk already in the order list keeps its rank. Otherwise it
  // ties with the first entry. Example: order=scsi0;net0 with bootdisk virtio1 ranks scsi0 1, net0
  // 2, virtio1 1, and the ties break by key, giving scsi0, then virtio1.
  if (auto bootdisk = configValue(cfg, "bootdisk")) rank.emplace(*bootdisk, 1);
  // Ranked disks come before unranked ones, then lower rank first, then key order. Equal keys keep
  // their manifest order because the sort is stable.
  std::stable_sort(vm.disks.begin(), vm.disks.end(),
                   [&](const DiskManifest& a, const DiskManifest& b) {
                     auto ra = rank.find(a.key), rb = rank.find(b.key);
                     const bool has_a = ra != rank.end(), has_b = rb != rank.end();
                     if (has_a != has_b) return has_a;
                     if (has_a && ra->second != rb->second) return ra->second < rb->second;
                     return a.key < b.key;
                   });
  return vm;
}

// --- the descriptor ------------------------------------------------------------------------

Result<std::string> buildOVF(ExportTarget target, DiskController controller,
                             const std::vector<std::string>& files, const ExportVM& vm) {
  const int disks = static_cast<int>(vm.disks.size());
  // Both limits are checked before any XML is built, so the caller gets the error before it writes
  // anything.
  if (disks > 30) return errf("the VM has {} disks; at most 30 can be exported", disks);
  if (controller == DiskController::kIDE && disks > 4) {
    return errf("the IDE controller holds at most 4 disks and this VM has {} - export with SATA",
                disks);
  }
  const bool vbox = target == ExportTarget::kVirtualBox;
  const OSRow os = osRow(vm.ostype);
  const std::string name = xmlEsc(vm.name);
  // A disk with no matching entry in files gets an empty href.
  auto file = [&](int j) { return j < static_cast<int>(files.size()) ? xmlEsc(files[j]) : ""; };

  XmlLines x;
  x.line(R"(<?xml version="1.0" encoding="UTF-8"?>)");
  x.open(fmt::format(
      "Envelope xmlns=\"{0}\" xmlns:ovf=\"{0}\""
      " xmlns:cim=\"http://schemas.dmtf.org/wbem/wscim/1/common\""
      " xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
      "CIM_ResourceAllocationSettingData\""
      " xmlns:vmw=\"http://www.vmware.com/schema/ovf\""
      " xmlns:vssd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
      "CIM_VirtualSystemSettingData\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"{1}",
      kOVFNamespace, vbox ? " xmlns:vbox=\"http://www.virtualbox.org/ovf/machine\"" : ""));

  x.open("References");
  for (int j = 0; j < disks; ++j) {
    x.line(fmt::format(R"(<File ovf:href="{}" ovf:id="file{}"/>)", file(j), j + 1));
  }
  x.close("References");

  x.open("DiskSection");
  x.text("Info", "Virtual disk information");
  for (int j = 0; j < disks; ++j) {
    // Capacity rounds up to 64 KiB: 13 MiB + 1,000 bytes becomes 13 MiB + 64 KiB, and a size of 0
    // or less becomes 0.
    const int64_t capacity = vm.disks[j].size <= 0 ? 0 : (vm.disks[j].size + 65535) / 65536 * 65536;
    x.line(fmt::format(
        R"(<Disk ovf:capacity="{}" ovf:capacityAllocationUnits="byte" ovf:diskId="vmdisk{}" ovf:fileRef="file{}" ovf:format="{}"/>)",
        capacity, j + 1, j + 1, kVMDKFormat));
  }
  x.close("DiskSection");

  x.open("NetworkSection");
  x.text("Info", "The list of logical networks");
  x.open(R"(Network ovf:name="NAT")");
  x.text("Description", "The NAT network");
  x.close("Network");
  x.close("NetworkSection");

  // name was escaped above, because open writes the tag raw.
  x.open(fmt::format(R"(VirtualSystem ovf:id="{}")", name));
  x.text("Info", "A virtual machine");
  x.text("Name", vm.name);
  x.open(fmt::format(R"(OperatingSystemSection ovf:id="{}" vmw:osType="{}")", os.id, os.vmware));
  x.text("Info", "The kind of installed guest operating system");
  x.text("Description", os.description);
  if (vbox) x.line(fmt::format(R"(<vbox:OSType ovf:required="false">{}</vbox:OSType>)", os.vbox));
  x.close("OperatingSystemSection");

  x.open("VirtualHardwareSection");
  x.text("Info", "Virtual hardware requirements");
  x.open("System");
  x.text("vssd:ElementName", "Virtual Hardware Family");
  x.text("vssd:InstanceID", "0");
  x.text("vssd:VirtualSystemIdentifier", vm.name);
  x.text("vssd:VirtualSystemType", vbox ? "virtualbox-2.2" : "vmx-14");
  x.close("System");

  // Each item's rasd children, in the order given.
  using Field = std::pair<std::string_view, std::string>;
  // Every rasd child goes through text, so its value is escaped. The fields appear in the order
  // given in the list.
  auto item = [&](std::initializer_list<Field> fields) {
    x.open("Item");
    for (const auto& [key, value] : fields) x.text(fmt::format("rasd:{}", key), value);
    x.close("Item");
  };
  item({{"AllocationUnits", "hertz * 10^6"},
        {"Description", "Number of Virtual CPUs"},
        {"ElementName", fmt::format("{} virtual CPU(s)", vm.cpus)},
        {"InstanceID", "1"},
        {"ResourceType", "3"},
        {"VirtualQuantity", std::to_string(vm.cpus)}});
  item({{"AllocationUnits", "byte * 2^20"},
        {"Description", "Memory Size"},
        {"ElementName", fmt::format("{} MB of memory", vm.memory)},
        {"InstanceID", "2"},
        {"ResourceType", "4"},
        {"VirtualQuantity", std::to_string(vm.memory)}});

  // slots[j] gives the controller InstanceID and address for disk j. next_id is the first
  // InstanceID after the controllers, shared by the disk and network items that follow.
  std::vector<Slot> slots;
  int next_id;
  if (controller == DiskController::kIDE) {
    // Two disks per IDE controller. Three disks give controllers 3 and 4, slots (3,0), (3,1),
    // (4,0), and next_id 5. With no disks, one controller is still written.
    const int ctrls = std::max(1, (disks + 1) / 2);
    for (int c = 0; c < ctrls; ++c) {
      item({{"Address", std::to_string(c)},
            {"Description", "IDE Controller"},
            {"ElementName", fmt::format("IDE {}", c)},
            {"InstanceID", std::to_string(3 + c)},
            {"ResourceSubType", "PIIX4"},
            {"ResourceType", "5"}});
    }
    for (int j = 0; j < disks; ++j) slots.push_back({3 + j / 2, j % 2});
    next_id = 3 + ctrls;
  } else {
    item({{"Address", "0"},
          {"Description", "SATA Controller"},
          {"ElementName", "SATA Controller 0"},
          {"InstanceID", "3"},
          {"ResourceSubType", vbox ? "AHCI" : "vmware.sata.ahci"},
          {"ResourceType", "20"}});
    // SATA puts every disk on controller 3 at address j, and disks start at InstanceID 4.
    for (int j = 0; j < disks; ++j) slots.push_back({3, j});
    next_id = 4;
  }
  for (int j = 0; j < disks; ++j) {
    item({{"AddressOnParent", std::to_string(slots[j].addr)},
          {"ElementName", fmt::format("Hard Disk {}", j + 1)},
          {"HostResource", fmt::format("ovf:/disk/vmdisk{}", j + 1)},
          {"InstanceID", std::to_string(next_id++)},
          {"Parent", std::to_string(slots[j].ctrl)},
          {"ResourceType", "17"}});
  }
  // At least one adapter is always written, even with no net lines, and at most four: six net
  // lines give 4.
  const int nics = std::clamp(vm.nics, 1, 4);
  for (int k = 1; k <= nics; ++k) {
    item({{"AddressOnParent", std::to_string(k - 1)},
          {"AutomaticAllocation", "true"},
          {"Connection", "NAT"},
          {"Description", "E1000 ethernet adapter on \"NAT\""},
          {"ElementName", fmt::format("Network adapter {}", k)},
          {"InstanceID", std::to_string(next_id++)},
          {"ResourceSubType", "E1000"},
          {"ResourceType", "10"}});
  }
  // EFI is declared only through this VMware extension line, marked not required.
  if (vm.efi) {
    x.line(R"(<vmw:Config ovf:required="false" vmw:key="firmware" vmw:value="efi"/>)");
  }
  x.close("VirtualHardwareSection");
  x.close("VirtualSystem");
  x.close("Envelope");
  return x.take();
}

// --- escaping -------------------------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at the start of s and its code
// point; 0 when the first byte does not begin one (overlong forms, surrogates
// and values past U+10FFFF are invalid).
size_t utf8Rune(std::string_view s, uint32_t& cp) {
  // The caller must pass a non-empty s, since byte 0 is read unchecked.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  // lo and hi narrow the second byte: E0 and F0 reject overlong forms, ED rejects surrogates, F4
  // rejects values past U+10FFFF. C0 and C1 never start a sequence.
  uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of s counts as invalid.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const unsigned char t = b(i);
    if (i == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    // Each continuation byte adds 6 bits. For C3 A9, cp = 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (t & 0x3F);
  }
  return n;
}

}  // namespace

std::string xmlEsc(std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8Rune(s, cp);
    if (n == 0) {
      // Each bad byte becomes its own U+FFFD, and decoding resumes at the next byte, so one
      // damaged sequence can yield several replacements.
      out += kReplacement;
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case 0xFFFE:
      case 0xFFFF:
        out += kReplacement;
        break;
      default:
        // Control characters other than newline and tab, including carriage return, are dropped
        // without replacement. Apostrophes are left as they are.
        if (cp < 0x20 && cp != '\n' && cp != '\t') break;
        out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// --- names and sizes --------------------------------------------------------------------------

std::string ovaBaseName(std::string_view vm_name) {
  std::string base = safeName(vm_name);
  // Cuts at 40 bytes, which can split nothing, since safeName output is all ASCII.
  if (base.size() > 40) base.resize(40);
  return base;
}

int64_t exportSize(const Manifest& m) {
  int64_t total = 0;
  for (const DiskManifest& d : vmFromBackup(m).disks) {
    for (const std::string& id : d.chunks) {
      // Each stored chunk counts as a full kChunkSize, including a short last chunk. Empty ids,
      // which are holes, count as 0.
      if (!id.empty()) total += kChunkSize;
    }
  }
  return total;
}

std::string exportFileName(const Manifest& m, ExportTarget target) {
  std::string name = safeName(m.name.empty() ? std::string_view("vm") : std::string_view(m.name));
  if (name.size() > 40) name.resize(40);
  // Leading and trailing "-" and "." are stripped after the 40-byte cut. A name made only of these
  // becomes empty, leaving a double dash in the file name.
  const size_t first = name.find_first_not_of("-.");
  const size_t last = name.find_last_not_of("-.");
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);

  const std::time_t t = std::chrono::system_clock::to_time_t(m.time.at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M", &tm);
  return fmt::format("{}-{}-{}-{}.ova", m.vmid, name, when, targetName(target));
}

}  // namespace tnvk
