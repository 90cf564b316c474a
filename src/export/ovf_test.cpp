/*
 * Tests the OVF side of an export. Helpers build manifests and disks. Each built descriptor is
 * written to a temporary file and checked with xmllint, so well-formedness and XPath values come
 * from an XML reader other than the code under test. The cases cover option defaults, the VM read
 * from a guest configuration, disk order, the OVF layout for both targets and both controllers,
 * the disk limits, escaping, the file names and the size estimate.
 */
#include "export/ovf.h"

#include <set>

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/tempdir.h"
#include "support/timezone.h"

namespace tnvk {
namespace {

using testing::runCommand;
using testing::TempDir;

// One mebibyte. Disk sizes are written as multiples of it plus a remainder, so that the rounding
// of capacities shows.
constexpr int64_t MiB = 1024 * 1024;

// A disk with one stored chunk by default. Passing no chunks, or only empty chunk names, makes a
// disk with nothing stored, which vmFromBackup and exportSize leave out.
DiskManifest disk(const std::string& key, int64_t size = 3 * MiB + 5,
                  std::vector<std::string> chunks = {"c"}) {
  DiskManifest d;
  d.key = key;
  d.size = size;
  d.chunks = std::move(chunks);
  return d;
}

// A backup of VMID 100 named "web" with the given configuration text. It has one scsi0 disk unless
// other disks are given. The VMID shows up as "vm100" for an unnamed guest and at the front of the
// OVA name.
Manifest vmWith(const std::string& config, std::vector<DiskManifest> disks = {disk("scsi0")}) {
  Manifest m;
  m.id = "20250302-013000";
  m.vmid = 100;
  m.name = "web";
  m.type = "qemu";
  m.config = config;
  m.disks = std::move(disks);
  return m;
}

// The keys of the exported disks in the order vmFromBackup put them, for comparing boot orders.
std::vector<std::string> keys(const ExportVM& vm) {
  std::vector<std::string> out;
  for (const auto& d : vm.disks) out.push_back(d.key);
  return out;
}

// The OVF in a file, read back with xmllint: an XML reader that is not ours.
class OvfFile {
 public:
  // The path is built from tmp_, which is usable here because tmp_ is declared before path_ and so
  // is constructed first. Writing is unchecked; a failed write shows up as a lint or XPath
  // failure.
  explicit OvfFile(const std::string& text) : path_(tmp_ / "vm.ovf") {
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Whether xmllint reads it as well-formed XML; its complaint otherwise.
  std::string lint() const {
    // An empty string means well-formed. If xmllint cannot be started at all, the runner's error
    // message is returned, so the test fails rather than passing silently.
    auto r = runCommand({"xmllint", "--noout", path_});
    if (!r) return r.error().message();
    return r->status == 0 ? "" : r->err;
  }
  // The string value of an XPath expression.
  std::string xpath(const std::string& expr) const {
    // A failure to run xmllint is flagged here and yields an empty value. An XPath that matches
    // nothing still gives a status the caller sees only through the value.
    auto r = runCommand({"xmllint", "--xpath", expr, path_});
    EXPECT_TRUE(r);
    if (!r) return "";
    std::string out = r->out;
    if (out.ends_with('\n')) out.pop_back();  // xmllint ends the value with a line feed
    return out;
  }
  // One line per Item: the children that place it, "Name=value" in document
  // order, from xmllint's serialisation of the items.
  std::vector<std::string> items() const {
    // xmllint prints every matched Item serialised one after another. The loop below splits that
    // text on "<Item>" and "</Item>" instead of running one query per item.
    const std::string all = xpath("//*[local-name()='Item']");
    static const std::set<std::string> placing = {
        "ResourceType", "InstanceID", "Parent", "Address", "AddressOnParent", "ResourceSubType"};
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = all.find("<Item>", at)) != std::string::npos) {
      const size_t end = all.find("</Item>", at);
      std::string line;
      // Each child: <rasd:Name>value</rasd:Name>
      for (size_t p = all.find("<rasd:", at); p < end; p = all.find("<rasd:", p)) {
        const size_t close = all.find('>', p);
        // The offset of 6 skips "<rasd:", leaving the bare element name, for example "InstanceID".
        const std::string name = all.substr(p + 6, close - p - 6);
        const size_t stop = all.find("</rasd:" + name + ">", close);
        const std::string value = all.substr(close + 1, stop - close - 1);
        // The next search starts after this child's closing tag, so a value is never read as the
        // start of another child.
        p = stop + 1;
        if (!placing.contains(name)) continue;
        if (!line.empty()) line += ' ';
        line += name + "=" + value;
      }
      out.push_back(line);
      // The next search starts at this item's end. Items are not nested, so each "<Item>" is seen
      // once.
      at = end;
    }
    return out;
  }

 private:
  TempDir tmp_;
  std::string path_;
};

// Only the exact lower-case spellings are accepted. An empty field takes the default. The message
// quotes the value with control characters escaped, which is why "IDE\n" is reported as "IDE\\n".
TEST(ExportOptions, Normalize) {
  struct Case {
    std::string target, controller;
    ExportTarget want_target;
    DiskController want_controller;
    std::string error;
  } cases[] = {
      {"", "", ExportTarget::kVMware, DiskController::kSATA, ""},
      {"vmware", "sata", ExportTarget::kVMware, DiskController::kSATA, ""},
      {"virtualbox", "ide", ExportTarget::kVirtualBox, DiskController::kIDE, ""},
      {"esx", "", {}, {}, "unknown target \"esx\""},
      {"VMware", "", {}, {}, "unknown target \"VMware\""},
      {"", "scsi", {}, {}, "unknown disk controller \"scsi\""},
      {"", "IDE\n", {}, {}, "unknown disk controller \"IDE\\n\""},
  };
  // A case with an error text expects failure and checks only the message. The other cases check
  // both normalised fields.
  for (const auto& c : cases) {
    auto n = normalize({c.target, c.controller});
    if (!c.error.empty()) {
      ASSERT_FALSE(n) << c.target << c.controller;
      EXPECT_EQ(n.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->target, c.want_target);
    EXPECT_EQ(n->controller, c.want_controller);
  }
}

// The cases trace the reading of the configuration. With vcpus given, it wins over sockets times
// cores (6, not 2*4). A cores of 0 leaves sockets alone, so the count is 2. A memory of -5 keeps
// the default of 2048. "  3 ,x" reads as 3. Only numbered netN keys count as network cards: net0,
// net1 and net12 give 3, while "netx" and "net" are ignored.
TEST(VMFromBackup, CpusMemoryFirmwareOsAndNics) {
  struct Case {
    std::string config;
    int cpus, memory;
    bool efi;
    std::string ostype;
    int nics;
  } cases[] = {
      {"", 1, 2048, false, "", 0},
      {"sockets: 2\ncores: 4\nvcpus: 6\nmemory: 4096\n", 6, 4096, false, "", 0},
      {"sockets: 2\ncores: 4\nvcpus: 8\n", 8, 2048, false, "", 0},
      {"sockets: 2\ncores: 0\nmemory: -5\n", 2, 2048, false, "", 0},
      {"cores:  3 ,x\nmemory: 1024\nbios: ovmf\nostype: win11\n", 3, 1024, true, "win11", 0},
      {"bios: seabios\nnet0: virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0\nnet1: e1000\nnetx: 1\n"
       "net: 2\nnet12: e1000\n",
       1, 2048, false, "", 3},
      // Only the main section counts: snapshots keep their own settings.
      {"cores: 2\nnet0: e1000\n\n[snap1]\ncores: 8\nnet1: e1000\nbios: ovmf\n", 2, 2048, false, "",
       1},
      {"[snap1]\ncores: 8\n", 1, 2048, false, "", 0},
  };
  // Every case keeps the manifest's name "web". Only the unnamed manifest afterwards shows the
  // "vm" plus VMID fallback.
  for (const auto& c : cases) {
    const ExportVM vm = vmFromBackup(vmWith(c.config));
    EXPECT_EQ(vm.cpus, c.cpus) << c.config;
    EXPECT_EQ(vm.memory, c.memory) << c.config;
    EXPECT_EQ(vm.efi, c.efi) << c.config;
    EXPECT_EQ(vm.ostype, c.ostype) << c.config;
    EXPECT_EQ(vm.nics, c.nics) << c.config;
    EXPECT_EQ(vm.name, "web");
  }
  Manifest unnamed = vmWith("");
  unnamed.name.clear();
  EXPECT_EQ(vmFromBackup(unnamed).name, "vm100");
}

// Among these disks, efidisk0 and tpmstate0 are state disks, ide2 has no chunks, and "unused0" and
// "scsi" are not numbered bus disks. That leaves sata1, scsi0, scsi1 and virtio0 to export.
TEST(VMFromBackup, DisksInBootOrder) {
  const std::vector<DiskManifest> disks = {disk("efidisk0"),    disk("scsi0"),   disk("scsi1"),
                                           disk("tpmstate0"),   disk("virtio0"), disk("sata1"),
                                           disk("ide2", 0, {}),  // an empty CD-ROM drive
                                           disk("unused0"),     disk("scsi")};
  // Without a boot setting the disks come in key order. Disks named in "boot: order=" come first,
  // in that order, and the rest follow in key order; net0 and the empty ide2 are skipped. A
  // bootdisk moves scsi1 to the front when the order list does not name it (fourth case), but not
  // when the list already places it (fifth case). The old "boot: cdn" form changes nothing.
  struct Case {
    std::string config;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"sata1", "scsi0", "scsi1", "virtio0"}},
      {"boot: order=scsi1;scsi0;net0\n", {"scsi1", "scsi0", "sata1", "virtio0"}},
      {"bootdisk: virtio0\n", {"virtio0", "sata1", "scsi0", "scsi1"}},
      {"boot: order= virtio0 ;ide2,legacy=1\nbootdisk: scsi1\n",
       {"scsi1", "virtio0", "sata1", "scsi0"}},
      {"boot: order=scsi1;scsi0\nbootdisk: scsi0\n", {"scsi1", "scsi0", "sata1", "virtio0"}},
      {"boot: cdn\n", {"sata1", "scsi0", "scsi1", "virtio0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(vmFromBackup(vmWith(c.config, disks))), c.want) << c.config;
  }
  // A backup with only state disks exports no disk at all. The result is an empty list, not an
  // error.
  const ExportVM none = vmFromBackup(vmWith("", {disk("efidisk0"), disk("tpmstate0")}));
  EXPECT_TRUE(none.disks.empty());
}

// Three disks on IDE are spread over two controllers. Each controller gets an Address (0, 1) and
// takes at most two disks, at AddressOnParent 0 and 1. So disks 1 and 2 sit on item 3 and disk 3
// on item 4, and InstanceIDs count on through the disks and then the one network adapter.
TEST(BuildOVF, IDEWithThreeDisks) {
  ExportVM vm = vmFromBackup(
      vmWith("", {disk("scsi0", 3 * MiB + 5), disk("scsi1", 64 * 1024), disk("scsi2", 1)}));
  auto ovf = buildOVF(ExportTarget::kVMware, DiskController::kIDE,
                      {"web-disk1.vmdk", "web-disk2.vmdk", "web-disk3.vmdk"}, vm);
  ASSERT_TRUE(ovf) << ovf.error().message();
  OvfFile f(*ovf);
  ASSERT_EQ(f.lint(), "");
  EXPECT_EQ(f.items(), (std::vector<std::string>{
                           "InstanceID=1 ResourceType=3",
                           "InstanceID=2 ResourceType=4",
                           "Address=0 InstanceID=3 ResourceSubType=PIIX4 ResourceType=5",
                           "Address=1 InstanceID=4 ResourceSubType=PIIX4 ResourceType=5",
                           "AddressOnParent=0 InstanceID=5 Parent=3 ResourceType=17",
                           "AddressOnParent=1 InstanceID=6 Parent=3 ResourceType=17",
                           "AddressOnParent=0 InstanceID=7 Parent=4 ResourceType=17",
                           "AddressOnParent=0 InstanceID=8 ResourceSubType=E1000 ResourceType=10",
                       }));
  // Disks refer to files, items to disks.
  EXPECT_EQ(f.xpath("string((//*[local-name()='File'])[3]/@*[local-name()='href'])"),
            "web-disk3.vmdk");
  // Capacities are rounded up to a multiple of 64 KiB. For example 3*MiB+5 = 3145733 bytes becomes
  // 49*65536 = 3211264, while 65536 stays as it is.
  EXPECT_EQ(f.xpath("string((//*[local-name()='Disk'])[1]/@*[local-name()='capacity'])"),
            "3211264");
  EXPECT_EQ(f.xpath("string((//*[local-name()='Disk'])[2]/@*[local-name()='capacity'])"), "65536");
  // File, Disk and disk Item are linked by one-based index: the third disk refers to "file3", and
  // its Item's HostResource names "vmdisk3".
  EXPECT_EQ(f.xpath("string((//*[local-name()='Disk'])[3]/@*[local-name()='fileRef'])"), "file3");
  EXPECT_EQ(f.xpath("string((//*[local-name()='Item'])[7]/*[local-name()='HostResource'])"),
            "ovf:/disk/vmdisk3");
  EXPECT_EQ(f.xpath("string((//*[local-name()='Item'])[5]/*[local-name()='ElementName'])"),
            "Hard Disk 1");
  EXPECT_EQ(f.xpath("string(//*[local-name()='VirtualSystemType'])"), "vmx-14");
  // The VMware target writes no OSType element at all; only VirtualBox gets one.
  EXPECT_EQ(f.xpath("count(//*[local-name()='OSType'])"), "0");
}

// With SATA there is a single controller at Address 0, with the disks at AddressOnParent 0, 1 and
// 2 in order. Only its ResourceSubType depends on the target. Two configured cards give two
// adapters, numbered by AddressOnParent.
TEST(BuildOVF, SATAForBothTargets) {
  ExportVM vm = vmFromBackup(vmWith("net0: e1000\nnet1: e1000\nostype: win10\n",
                                    {disk("scsi0"), disk("scsi1"), disk("sata0")}));
  for (ExportTarget t : {ExportTarget::kVMware, ExportTarget::kVirtualBox}) {
    const bool vbox = t == ExportTarget::kVirtualBox;
    auto ovf = buildOVF(t, DiskController::kSATA, {"a.vmdk", "b.vmdk", "c.vmdk"}, vm);
    ASSERT_TRUE(ovf);
    OvfFile f(*ovf);
    ASSERT_EQ(f.lint(), "");
    const std::string ahci = vbox ? "AHCI" : "vmware.sata.ahci";
    EXPECT_EQ(f.items(), (std::vector<std::string>{
                             "InstanceID=1 ResourceType=3",
                             "InstanceID=2 ResourceType=4",
                             "Address=0 InstanceID=3 ResourceSubType=" + ahci + " ResourceType=20",
                             "AddressOnParent=0 InstanceID=4 Parent=3 ResourceType=17",
                             "AddressOnParent=1 InstanceID=5 Parent=3 ResourceType=17",
                             "AddressOnParent=2 InstanceID=6 Parent=3 ResourceType=17",
                             "AddressOnParent=0 InstanceID=7 ResourceSubType=E1000 ResourceType=10",
                             "AddressOnParent=1 InstanceID=8 ResourceSubType=E1000 ResourceType=10",
                         }));
    EXPECT_EQ(f.xpath("string(//*[local-name()='VirtualSystemType'])"),
              vbox ? "virtualbox-2.2" : "vmx-14");
    // For VirtualBox, ostype win10 gives the OSType "Windows10_64"; for VMware the OSType string
    // is empty. The section id is "1" in both cases.
    EXPECT_EQ(f.xpath("string(//*[local-name()='OSType'])"), vbox ? "Windows10_64" : "");
    EXPECT_EQ(f.xpath("string(//*[local-name()='OperatingSystemSection']/@*[local-name()='id'])"),
              "1");
    // The vbox namespace is declared only when the target is VirtualBox.
    EXPECT_EQ(ovf->find("xmlns:vbox=") != std::string::npos, vbox);
  }
}

// Pins the exact bytes of the start and the end of a one-disk VirtualBox descriptor with EFI
// firmware. The one-byte disk shows the 64 KiB rounding, giving a capacity of 65536. The network
// is always "NAT".
TEST(BuildOVF, PinnedLayout) {
  ExportVM vm = vmFromBackup(vmWith("bios: ovmf\n", {disk("scsi0", 1)}));
  auto ovf = buildOVF(ExportTarget::kVirtualBox, DiskController::kSATA, {"web-disk1.vmdk"}, vm);
  ASSERT_TRUE(ovf);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
      "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\" "
      "xmlns:cim=\"http://schemas.dmtf.org/wbem/wscim/1/common\" "
      "xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
      "CIM_ResourceAllocationSettingData\" "
      "xmlns:vmw=\"http://www.vmware.com/schema/ovf\" "
      "xmlns:vssd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
      "CIM_VirtualSystemSettingData\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:vbox=\"http://www.virtualbox.org/ovf/machine\">\n"
      "  <References>\n"
      "    <File ovf:href=\"web-disk1.vmdk\" ovf:id=\"file1\"/>\n"
      "  </References>\n"
      "  <DiskSection>\n"
      "    <Info>Virtual disk information</Info>\n"
      "    <Disk ovf:capacity=\"65536\" ovf:capacityAllocationUnits=\"byte\" "
      "ovf:diskId=\"vmdisk1\" ovf:fileRef=\"file1\" "
      "ovf:format=\"http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized\"/>\n"
      "  </DiskSection>\n"
      "  <NetworkSection>\n"
      "    <Info>The list of logical networks</Info>\n"
      "    <Network ovf:name=\"NAT\">\n"
      "      <Description>The NAT network</Description>\n"
      "    </Network>\n"
      "  </NetworkSection>\n"
      "  <VirtualSystem ovf:id=\"web\">\n"
      "    <Info>A virtual machine</Info>\n"
      "    <Name>web</Name>\n"
      "    <OperatingSystemSection ovf:id=\"101\" vmw:osType=\"otherLinux64Guest\">\n"
      "      <Info>The kind of installed guest operating system</Info>\n"
      "      <Description>Linux (64-bit)</Description>\n"
      "      <vbox:OSType ovf:required=\"false\">Linux26_64</vbox:OSType>\n"
      "    </OperatingSystemSection>\n"
      "    <VirtualHardwareSection>\n"
      "      <Info>Virtual hardware requirements</Info>\n"
      "      <System>\n"
      "        <vssd:ElementName>Virtual Hardware Family</vssd:ElementName>\n"
      "        <vssd:InstanceID>0</vssd:InstanceID>\n"
      "        <vssd:VirtualSystemIdentifier>web</vssd:VirtualSystemIdentifier>\n"
      "        <vssd:VirtualSystemType>virtualbox-2.2</vssd:VirtualSystemType>\n"
      "      </System>\n"
      "      <Item>\n"
      "        <rasd:AllocationUnits>hertz * 10^6</rasd:AllocationUnits>\n"
      "        <rasd:Description>Number of Virtual CPUs</rasd:Description>\n"
      "        <rasd:ElementName>1 virtual CPU(s)</rasd:ElementName>\n"
      "        <rasd:InstanceID>1</rasd:InstanceID>\n"
      "        <rasd:ResourceType>3</rasd:ResourceType>\n"
      "        <rasd:VirtualQuantity>1</rasd:VirtualQuantity>\n"
      "      </Item>\n";
  // The head runs through the first Item, the CPU. A change in namespace order, indentation or
  // attribute order anywhere there fails this test.
  EXPECT_EQ(ovf->substr(0, head.size()), head);
  const std::string tail =
      "      <Item>\n"
      "        <rasd:AddressOnParent>0</rasd:AddressOnParent>\n"
      "        <rasd:AutomaticAllocation>true</rasd:AutomaticAllocation>\n"
      "        <rasd:Connection>NAT</rasd:Connection>\n"
      "        <rasd:Description>E1000 ethernet adapter on &quot;NAT&quot;</rasd:Description>\n"
      "        <rasd:ElementName>Network adapter 1</rasd:ElementName>\n"
      "        <rasd:InstanceID>5</rasd:InstanceID>\n"
      "        <rasd:ResourceSubType>E1000</rasd:ResourceSubType>\n"
      "        <rasd:ResourceType>10</rasd:ResourceType>\n"
      "      </Item>\n"
      "      <vmw:Config ovf:required=\"false\" vmw:key=\"firmware\" vmw:value=\"efi\"/>\n"
      "    </VirtualHardwareSection>\n"
      "  </VirtualSystem>\n"
      "</Envelope>\n";
  // The tail holds the single network adapter; its description has the quotes escaped as entities.
  // The firmware Config line is present even for the VirtualBox target.
  ASSERT_GE(ovf->size(), tail.size());
  EXPECT_EQ(ovf->substr(ovf->size() - tail.size()), tail);
  EXPECT_EQ(OvfFile(*ovf).lint(), "");
}

// The 30-disk limit is checked before the IDE limit: 31 disks on IDE get the general message, not
// the IDE one. Up to 4 disks fit on IDE.
TEST(BuildOVF, Limits) {
  struct Case {
    DiskController controller;
    int disks;
    std::string error;
  } cases[] = {
      {DiskController::kIDE, 4, ""},
      {DiskController::kIDE, 5,
       "the IDE controller holds at most 4 disks and this VM has 5 - export with SATA"},
      {DiskController::kSATA, 30, ""},
      {DiskController::kSATA, 31, "the VM has 31 disks; at most 30 can be exported"},
      {DiskController::kIDE, 31, "the VM has 31 disks; at most 30 can be exported"},
  };
  for (const auto& c : cases) {
    ExportVM vm;
    vm.name = "x";
    for (int j = 0; j < c.disks; ++j) vm.disks.push_back(disk(fmt::format("scsi{}", j)));
    // No file names are given, so every href is empty, and the descriptor must still be
    // well-formed.
    auto ovf = buildOVF(ExportTarget::kVMware, c.controller, {}, vm);  // names empty
    if (c.error.empty()) {
      ASSERT_TRUE(ovf) << c.disks;
      EXPECT_EQ(OvfFile(*ovf).lint(), "");
    } else {
      ASSERT_FALSE(ovf) << c.disks;
      EXPECT_EQ(ovf.error().message(), c.error);
    }
  }
}

// Adapters are clamped to between 1 and 4: no card still gives one adapter, and six cards give
// four. A missing ostype describes the guest like l26. The table pins the section id, VMware type
// and description for each ostype. Only ovmf adds the efi Config.
TEST(BuildOVF, NetworkAdaptersOsRowsAndFirmware) {
  struct Case {
    std::string config;
    int adapters;
    std::string os_id, vmware, description;
    bool efi;
  } cases[] = {
      {"", 1, "101", "otherLinux64Guest", "Linux (64-bit)", false},
      {"ostype: l26\nnet0: a\nnet1: a\nnet2: a\nnet3: a\nnet4: a\nnet5: a\n", 4, "101",
       "otherLinux64Guest", "Linux (64-bit)", false},
      {"ostype: win10\nbios: ovmf\n", 1, "1", "windows9_64Guest", "Microsoft Windows 10 (64-bit)",
       true},
      {"ostype: win7\n", 1, "105", "windows7_64Guest", "Microsoft Windows 7 (64-bit)", false},
      {"ostype: wxp\n", 1, "102", "otherGuest64", "Other (64-bit)", false},
      {"ostype: solaris\n", 1, "1", "solaris11_64Guest", "Solaris (64-bit)", false},
  };
  for (const auto& c : cases) {
    auto ovf = buildOVF(ExportTarget::kVMware, DiskController::kSATA, {"d.vmdk"},
                        vmFromBackup(vmWith(c.config)));
    ASSERT_TRUE(ovf);
    OvfFile f(*ovf);
    EXPECT_EQ(f.xpath("count(//*[local-name()='Item'][*[local-name()='ResourceType']='10'])"),
              std::to_string(c.adapters))
        << c.config;
    const std::string os = "//*[local-name()='OperatingSystemSection']";
    EXPECT_EQ(f.xpath("string(" + os + "/@*[local-name()='id'])"), c.os_id) << c.config;
    EXPECT_EQ(f.xpath("string(" + os + "/@*[local-name()='osType'])"), c.vmware) << c.config;
    EXPECT_EQ(f.xpath("string(" + os + "/*[local-name()='Description'])"), c.description);
    EXPECT_EQ(f.xpath("count(//*[local-name()='Config'][@*[local-name()='value']='efi'])"),
              c.efi ? "1" : "0");
  }
}

// The name has a quote, an apostrophe, angle brackets and an ampersand. Reading it back through
// xmllint must give the original text, both in elements and in attributes.
TEST(BuildOVF, EscapesNames) {
  const std::string name = "Tom's <\"lab\"> & test";
  Manifest m = vmWith("");
  m.name = name;
  auto ovf = buildOVF(ExportTarget::kVirtualBox, DiskController::kSATA, {"a&b<c>\"d\".vmdk"},
                      vmFromBackup(m));
  ASSERT_TRUE(ovf);
  OvfFile f(*ovf);
  ASSERT_EQ(f.lint(), "");
  EXPECT_EQ(f.xpath("string(//*[local-name()='Name'])"), name);
  EXPECT_EQ(f.xpath("string(//*[local-name()='VirtualSystem']/@*[local-name()='id'])"), name);
  EXPECT_EQ(f.xpath("string(//*[local-name()='VirtualSystemIdentifier'])"), name);
  EXPECT_EQ(f.xpath("string(//*[local-name()='File']/@*[local-name()='href'])"),
            "a&b<c>\"d\".vmdk");
  // The raw name never appears in the text: every place the name is written goes through escaping.
  EXPECT_EQ(ovf->find(name), std::string::npos);  // never raw
}

// The quote, "&", "<" and ">" become entities, while the apostrophe stays. Tab and line feed stay,
// while BEL, CR and NUL are dropped. Valid multi-byte UTF-8 passes through unchanged. Each byte of
// a bad sequence becomes U+FFFD on its own: 0xFF gives one, a cut 3-byte sequence two, the
// overlong C0 AF two, and a surrogate three. U+FFFF becomes a single U+FFFD.
TEST(XmlEsc, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b&c<d>e'f", "a&quot;b&amp;c&lt;d&gt;e'f"},
      {"tab\tline\nbell\x07"
       "cr\rnul" +
           std::string(1, '\0') + "!",
       "tab\tline\nbellcrnul!"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFFx", "bad\xEF\xBF\xBDx"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar\xEF\xBF\xBF", "nonchar\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEsc(c.in), c.want) << c.in;
  // Whatever the bytes, the result is accepted inside XML.
  std::string all;
  // All 256 byte values, escaped once and placed both in an attribute and in content, must still
  // give a document xmllint accepts.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  OvfFile f("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a b=\"" + xmlEsc(all) + "\">" +
            xmlEsc(all) + "</a>\n");
  EXPECT_EQ(f.lint(), "");
}

// The base keeps ".", "_" and "-" and turns each run of other bytes into one "-": the two bytes of
// "é" give one "-". It is then cut to 40 bytes, which can leave a trailing "-". The OVA name trims
// leading and trailing "-" and "." from that, and uses "vm" when nothing is left.
TEST(ExportNames, FilesInsideAndTheOvaName) {
  struct Case {
    std::string name, base, file_part;
  } cases[] = {
      {"Web Server #1", "Web-Server-1", "Web-Server-1"},
      {"", "", "vm"},
      {"--.my  vm.--", "--.my-vm.--", "my-vm"},
      {std::string(60, 'a'), std::string(40, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + "-bcd", std::string(39, 'a') + "-", std::string(39, 'a')},
      {"h\xC3\xA9llo", "h-llo", "h-llo"},
  };
  // The time zone is fixed so that the local time in the OVA name is the same on every machine.
  testing::ScopedTimeZone tz("Europe/Berlin");
  for (const auto& c : cases) {
    EXPECT_EQ(ovaBaseName(c.name), c.base) << c.name;
    Manifest m = vmWith("");
    m.name = c.name;
    // 01:30 UTC on 2 March is 02:30 in Berlin.
    m.time = Timestamp{TimePoint(std::chrono::seconds(1740879000)), 0};
    EXPECT_EQ(exportFileName(m, ExportTarget::kVirtualBox),
              "100-" + c.file_part + "-20250302-0230-virtualbox.ova")
        << c.name;
  }
  Manifest m = vmWith("");
  m.time = Timestamp{TimePoint(std::chrono::seconds(1740879000)), 0};
  EXPECT_EQ(exportFileName(m, ExportTarget::kVMware), "100-web-20250302-0230-vmware.ova");
}

// Only non-empty chunk names count as stored. scsi0 holds three; efidisk0 is not exported; virtio1
// stores nothing. That gives 3 chunks of 4 MiB each, whatever the disk sizes are.
TEST(ExportSize, CountsStoredChunksOfExportedDisks) {
  Manifest m = vmWith("", {disk("scsi0", 20 * MiB, {"a", "", "b", "", "c"}),
                           disk("efidisk0", 4 * MiB, {"e"}), disk("virtio1", 4 * MiB, {""})});
  EXPECT_EQ(exportSize(m), 3 * 4 * MiB);
}

}  // namespace
}  // namespace tnvk
