// OVA export of a VM backup against qemu-img writing a stream-optimised VMDK
// of the same raw disk in the same run. The disk is half incompressible data
// and half holes, in alternating 64 MiB stretches; the backup's chunks lie in
// a temporary store on the same file system as the raw image. Both sides are
// timed with their output flushed to the disk (qemu-img convert does not
// flush, so its file is synced after it), and both run under
// /usr/bin/time -v for their peak memory.
//
// The volume's limit is measured too: a copy of the OVA, flushed.
//
// Also measured, on the same bytes: libdeflate against zlib at level 1 for one
// 64 KiB grain at a time, on incompressible and on text-like data, and the
// grain path the export uses (which stores incompressible grains).
//
//   bench_export [--dir FOLDER, default /var/tmp] [--size MIB, default 2048]
//                [--rounds N, default 1]
//   bench_export --export-only STORE VMID BACKUP OUT   (the timed child)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "common/text.h"
#include "export/ova.h"
#include "export/vmdk.h"
#include "store/chunkstore.h"

using namespace tnvk;
using namespace tnvk::bench;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Timed {
  double seconds = 0;
  int64_t peak_kib = 0;  // "Maximum resident set size" of /usr/bin/time -v
  std::string out;       // the program's standard output
};

// Runs a shell command under /usr/bin/time -v; ends the benchmark when it fails.
Timed timeCommand(const std::string& cmd, const std::string& work) {
  const std::string report = work + "/time.txt", out = work + "/out.txt";
  const std::string full = fmt::format("/usr/bin/time -v -o {} sh -c '{}' > {}", report, cmd, out);
  const auto t0 = Clock::now();
  if (std::system(full.c_str()) != 0) die("failed: " + cmd);
  Timed t;
  t.seconds = seconds(t0, Clock::now());
  const std::string text = must(readFile(report), "read the time report");
  const std::string key = "Maximum resident set size (kbytes): ";
  const size_t at = text.find(key);
  if (at == std::string::npos) die("no peak memory in the time report");
  t.peak_kib = std::atoll(text.c_str() + at + key.size());
  t.out = must(readFile(out), "read the output");
  return t;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("stat " + path);
  return st.st_size;
}

// The child: exports one stored backup and prints the seconds it took.
int exportOnly(const std::string& root, int64_t vmid, const std::string& id,
               const std::string& out) {
  auto store = must(ChunkStore::open(root), "open the store");
  const Manifest m = must(store->loadManifest(vmid, id), "load the manifest");
  const auto t0 = Clock::now();
  must(
      writeOVA(*store, m, ExportTarget::kVMware, DiskController::kSATA, out, std::stop_token{}, {}),
      "export");
  fmt::print("{:.3f}\n", seconds(t0, Clock::now()));
  return 0;
}

// MB/s of compressing `data` grain by grain with each compressor.
void compareCompressors(const std::string& what, const std::string& data) {
  const size_t grains = data.size() / kGrainSize;
  std::vector<unsigned char> out(2 * kGrainSize);
  size_t zsize = 0, dsize = 0, psize = 0;

  z_stream z{};
  deflateInit(&z, 1);
  auto t0 = Clock::now();
  for (size_t g = 0; g < grains; ++g) {
    deflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + g * kGrainSize));
    z.avail_in = kGrainSize;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("zlib deflate");
    zsize += out.size() - z.avail_out;
  }
  const double t_zlib = seconds(t0, Clock::now());
  deflateEnd(&z);

  GrainCompressor c;
  std::string zout;
  t0 = Clock::now();
  for (size_t g = 0; g < grains; ++g) {
    must(c.compress(std::string_view(data).substr(g * kGrainSize, kGrainSize), zout), "libdeflate");
    dsize += zout.size();
  }
  const double t_deflate = seconds(t0, Clock::now());
  t0 = Clock::now();
  for (size_t g = 0; g < grains; ++g) {
    must(c.compressGrain(std::string_view(data).substr(g * kGrainSize, kGrainSize), zout), "grain");
    psize += zout.size();
  }
  const double t_path = seconds(t0, Clock::now());

  const double mb = static_cast<double>(data.size()) / 1e6;
  const double in = static_cast<double>(data.size());
  fmt::print(
      "  {:<15} zlib {:6.0f} MB/s ({:.3f})  libdeflate {:6.0f} MB/s ({:.3f})"
      "  export's grain path {:6.0f} MB/s ({:.3f})\n",
      what, mb / t_zlib, zsize / in, mb / t_deflate, dsize / in, mb / t_path, psize / in);
}

std::string textData(size_t n) {
  static const char* words[] = {"manifest ", "chunk ",  "grain ", "disk ", "store ",
                                "backup ",   "export ", "the ",   "of ",   "and ",
                                "\n",        "12345 ",  "0x7f ",  "root ", "/var/lib "};
  std::string s;
  uint64_t x = 88172645463325252ULL;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += words[x % 15];
  }
  s.resize(n);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--export-only") {
    return exportOnly(argv[2], std::atoll(argv[3]), argv[4], argv[5]);
  }
  std::string base = "/var/tmp";
  int64_t mib = 2048;
  int rounds = 1;
  // Options come in pairs; those of other benchmarks are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    if (a == "--size") mib = std::max<int64_t>(128, std::atoll(argv[i + 1]) / 128 * 128);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string work = fmt::format("{}/tnvk-export-bench-{}", base, getpid());
  must(makeDirs(work, 0750), "make the work folder");
  const int64_t size = mib * MiB;
  const std::string raw = work + "/disk.raw", root = work + "/store";

  // The raw disk and the backup of it: 64 MiB of data, 64 MiB of hole, ...
  fmt::print("Export of a VM with a {} disk (half incompressible data, half holes) under {}\n",
             humanBytes(size), base);
  {
    auto store = must(ChunkStore::open(root), "open the store");
    Fd fd = must(openFile(raw, O_WRONLY | O_CREAT | O_TRUNC, 0600), "create the raw disk");
    if (::ftruncate(fd.get(), size) != 0) die("size the raw disk");
    Manifest m;
    m.id = "20250101-000000";
    m.vmid = 100;
    m.name = "bench";
    m.type = "qemu";
    m.config = "cores: 2\nmemory: 2048\nnet0: virtio=BC:24:11:00:00:01,bridge=vmbr0\n";
    m.time = localTimestamp(std::chrono::system_clock::now());
    DiskManifest d{"scsi0", "local:vm-100-disk-0", size, "raw", {}};
    std::string chunk(kChunkSize, '\0');
    uint64_t seed = 1;
    for (int64_t at = 0; at < size; at += kChunkSize) {
      if ((at / (64 * MiB)) % 2 == 1) {
        d.chunks.emplace_back();
        continue;
      }
      fillRandom(chunk, seed);
      must(pwriteAll(fd.get(), chunk, static_cast<uint64_t>(at)), "write the raw disk");
      d.chunks.push_back(must(store->put(chunk), "store a chunk").id);
    }
    must(syncFd(fd.get()), "sync the raw disk");
    m.disks.push_back(std::move(d));
    m.size = size;
    must(store->saveManifest(m), "save the manifest");
  }

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string ova = work + "/out.ova", vmdk = work + "/qemu.vmdk";
  double t_ours = 1e9, t_ours_total = 1e9, t_qemu = 1e9, t_qemu_sync = 1e9;
  int64_t peak_ours = 0, peak_qemu = 0;
  for (int r = 0; r < rounds; ++r) {
    std::system("sync");
    Timed ours = timeCommand(
        fmt::format("{} --export-only {} 100 20250101-000000 {}", exe, root, ova), work);
    t_ours = std::min(t_ours, std::atof(ours.out.c_str()));
    t_ours_total = std::min(t_ours_total, ours.seconds);
    peak_ours = std::max(peak_ours, ours.peak_kib);

    std::system("sync");
    Timed q = timeCommand(
        fmt::format("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized {} {}", raw,
                    vmdk),
        work);
    const auto t0 = Clock::now();
    {
      Fd f = must(openFile(vmdk, O_RDONLY), "open the qemu-img output");
      must(syncFd(f.get()), "sync the qemu-img output");
    }
    t_qemu = std::min(t_qemu, q.seconds);
    t_qemu_sync = std::min(t_qemu_sync, q.seconds + seconds(t0, Clock::now()));
    peak_qemu = std::max(peak_qemu, q.peak_kib);
  }
  const int64_t ova_size = fileSize(ova), vmdk_size = fileSize(vmdk);
  // The volume's own pace for the same bytes: a copy of the OVA, flushed.
  double t_copy = 1e9;
  for (int r = 0; r < rounds; ++r) {
    std::system("sync");
    t_copy = std::min(
        t_copy, timeCommand(fmt::format("cp {0} {0}.copy && sync {0}.copy", ova), work).seconds);
    std::filesystem::remove(ova + ".copy");
  }

  fmt::print("best of {} round(s):\n", rounds);
  fmt::print(
      "  export (writeOVA, flushed)           {:7.2f} s  {:7.0f} MB/s of disk  peak {} MiB"
      " (process {:.2f} s)\n",
      t_ours, static_cast<double>(size) / t_ours / 1e6, peak_ours / 1024, t_ours_total);
  fmt::print(
      "  qemu-img convert, then sync          {:7.2f} s  {:7.0f} MB/s of disk  peak {} MiB"
      " (convert alone {:.2f} s)\n",
      t_qemu_sync, static_cast<double>(size) / t_qemu_sync / 1e6, peak_qemu / 1024, t_qemu);
  fmt::print("  cp of the OVA, then sync              {:7.2f} s\n", t_copy);
  fmt::print("  OVA {} bytes, qemu-img's VMDK {} bytes\n", ova_size, vmdk_size);
  fmt::print("ratio speed qemu-img / export              {:.2f}  (target at least 5)\n",
             t_qemu_sync / t_ours);
  fmt::print("ratio time export / cp + sync of its output  {:.2f}  (the volume's limit is 1)\n",
             t_ours / t_copy);
  fmt::print("ratio size export / qemu-img               {:.3f} (target at most 1.2)\n",
             static_cast<double>(ova_size) / static_cast<double>(vmdk_size));
  fmt::print("ratio peak memory of the export / 100 MiB  {:.2f}  (target below 1)\n",
             static_cast<double>(peak_ours) / 1024 / 100);
  std::filesystem::remove_all(work);

  fmt::print("One 64 KiB grain at a time, 1 thread, 64 MiB (compressed size / input):\n");
  std::string rnd(64 * MiB, '\0');
  uint64_t seed = 7;
  fillRandom(rnd, seed);
  compareCompressors("incompressible", rnd);
  compareCompressors("text", textData(64 * MiB));
  return 0;
}
