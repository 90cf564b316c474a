// The OVF side of an export: the small VM description taken from a backup's
// guest configuration, the OVF 1.0 descriptor for VMware Workstation / Fusion
// or VirtualBox with a SATA or IDE disk controller, and the names and size
// estimate of the OVA file. Pure functions on records and text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/manifest.h"

namespace tnvk {

enum class ExportTarget { kVMware, kVirtualBox };
enum class DiskController { kSATA, kIDE };

// The request body of an export, as given.
struct ExportOptions {
  std::string target;      // "vmware" (default when empty) or "virtualbox"
  std::string controller;  // "sata" (default when empty) or "ide"
};

struct NormalizedExport {
  ExportTarget target = ExportTarget::kVMware;
  DiskController controller = DiskController::kSATA;
};

// Applies the defaults; the values are compared exactly ("VMware" is
// unknown): "unknown target %q" / "unknown disk controller %q".
Result<NormalizedExport> normalize(const ExportOptions& o);

// "vmware" / "virtualbox", as file names and requests spell the target.
std::string_view targetName(ExportTarget t);

// The VM as the OVF describes it.
struct ExportVM {
  std::string name;  // the guest's name, or "vm%d" with the VMID
  int64_t cpus = 1;
  int64_t memory = 2048;  // MiB
  bool efi = false;
  std::string ostype;               // Proxmox's "ostype", maybe empty
  std::vector<DiskManifest> disks;  // the disks to export, in boot order
  int nics = 0;                     // network interfaces in the configuration
};

// Describes the VM of a backup from its stored configuration. Only bus disks
// (ide, sata, scsi, virtio) with at least one chunk are exported: EFI and TPM
// state disks and empty disks are left out.
ExportVM vmFromBackup(const Manifest& m);

// The OVF descriptor naming `files` (one VMDK file name per disk, in the order
// of vm.disks; missing names are empty). Fails for more than 30 disks ("the VM
// has %d disks; at most 30 can be exported") and for more than 4 disks on IDE
// ("the IDE controller holds at most 4 disks and this VM has %d - export with
// SATA").
Result<std::string> buildOVF(ExportTarget target, DiskController controller,
                             const std::vector<std::string>& files, const ExportVM& vm);

// Escapes text for XML: the double quote, "&", "<" and ">" as entities;
// control characters other than line feed and tab dropped; invalid UTF-8 bytes
// and the non-characters U+FFFE and U+FFFF (which XML does not allow) as
// U+FFFD.
std::string xmlEsc(std::string_view s);

// The base of the file names inside the OVA: the VM name with every run of
// characters other than A-Z, a-z, 0-9, ".", "_" and "-" turned into one "-",
// cut to 40 bytes. Disk j is "<base>-disk<j>.vmdk", the descriptor "<base>.ovf".
std::string ovaBaseName(std::string_view vm_name);

// A rough upper bound of the data an export writes: 4 MiB for every stored
// chunk of the exported disks.
int64_t exportSize(const Manifest& m);

// "<vmid>-<name>-<local yyyymmdd-hhmm of the backup>-<target>.ova".
std::string exportFileName(const Manifest& m, ExportTarget target);

}  // namespace tnvk
