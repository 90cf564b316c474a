#include "export/ova.h"

#include <fcntl.h>

#include <cstring>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"
#include "export/tar.h"
#include "export/vmdk.h"

namespace tnvk {

namespace {

const char kZeroBlock[2 * kTarBlock] = {};

// The open OVA file and the count of bytes written to it, with a write buffer
// in front, so that the many small grain records cost few system calls.
//
// Writeback is started for every 16 MiB as it is written, and the window
// before it is waited for: the disk works while the next chunks are
// compressed (instead of taking all of the file at the final flush), and the
// file never holds more than two windows of unwritten pages, however large
// the disks and however little memory the NAS has.
class CountWriter : public ByteSink {
 public:
  static Result<CountWriter> create(const std::string& path) {
    Fd fd = TNVK_TRY(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    return CountWriter(path, std::move(fd));
  }

  Result<> write(std::string_view data) override {
    if (buf_.size() + data.size() > kBufferSize) TNVK_TRY(flush());
    if (data.size() >= kBufferSize) {
      TNVK_TRY(put(data));
    } else {
      buf_.append(data);
    }
    n_ += static_cast<int64_t>(data.size());
    return {};
  }

  // Zero bytes up to the next multiple of 512.
  Result<> pad() {
    const int64_t rest = n_ % kTarBlock;
    if (rest == 0) return {};
    return write(std::string_view(kZeroBlock, static_cast<size_t>(kTarBlock - rest)));
  }

  // Writes over bytes already written (the placeholder of a tar header).
  Result<> writeAt(int64_t offset, std::string_view data) {
    TNVK_TRY(flush());
    return ctx(pwriteAll(fd_.get(), data, static_cast<uint64_t>(offset)));
  }

  Result<> sync() {
    TNVK_TRY(flush());
    TNVK_TRY(ctx(syncFd(fd_.get())));
    fd_.reset();
    return {};
  }

  int64_t count() const { return n_; }

 private:
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr int64_t kWindow = 16 << 20;

  CountWriter(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {
    buf_.reserve(kBufferSize);
  }

  Result<> flush() {
    if (buf_.empty()) return {};
    auto r = put(buf_);
    buf_.clear();
    return r;
  }

  Result<> put(std::string_view data) {
    TNVK_TRY(ctx(writeAll(fd_.get(), data)));
    written_ += static_cast<int64_t>(data.size());
    if (written_ - started_ >= kWindow) {
      // Hints only: a failed write of these pages is reported by the final
      // flush, so their results are not looked at (files that are no
      // regular file refuse them).
      ::sync_file_range(fd_.get(), started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      if (started_ > 0) {
        ::sync_file_range(
            fd_.get(), waited_, started_ - waited_,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited_ = started_;
      }
      started_ = written_;
    }
    return {};
  }

  Result<> ctx(Result<>&& r) const { return wrap(std::move(r), path_); }

  std::string path_;
  Fd fd_;
  std::string buf_;  // written bytes not yet handed to the file
  int64_t n_ = 0;
  int64_t written_ = 0;  // bytes handed to the file
  int64_t started_ = 0;  // writeback started for the bytes before this offset
  int64_t waited_ = 0;   // and waited for before this one
};

// What the disks of one archive share.
struct DiskJob {
  const ChunkStore& store;
  CountWriter& out;
  ChunkCompressor& cc;
  std::stop_token stop;
  const ExportProgressFn& progress;
  int64_t total = 0;  // bytes of all disks
  int64_t done = 0;   // bytes handled so far
};

// Writes one disk as a VMDK stream. While a chunk is compressed, the next
// chunk with data is read into the other buffer.
Result<> writeDisk(DiskJob& job, const DiskManifest& d, const std::string& file, uint32_t cid) {
  auto vs = TNVK_TRY(VMDKStream::open(job.out, d.size, file, cid));
  const size_t n = d.chunks.size();
  auto length = [&](size_t k) { return diskChunkLength(d.size, k); };
  // The first chunk at or after k that holds data (n when none).
  auto nextData = [&](size_t k) {
    while (k < n && length(k) > 0 && d.chunks[k].empty()) ++k;
    return k < n && length(k) > 0 ? k : n;
  };
  std::string bufs[2];
  auto read = [&](size_t k, std::string& buf) -> Result<> {
    TNVK_TRY_CTX(job.store.getInto(d.chunks[k], length(k), buf), "{}", d.key);
    if (static_cast<int64_t>(buf.size()) != length(k)) {
      return errf("{}: chunk {} holds {} bytes where the disk has {}", d.key,
                  d.chunks[k].substr(0, 12), buf.size(), length(k));
    }
    return {};
  };
  // The compressor reads from bufs until finish(): wait for it on every way out.
  bool compressing = false;
  struct Wait {
    ChunkCompressor& cc;
    bool& compressing;
    ~Wait() {
      if (compressing) ignoreError(cc.finish());
    }
  } wait{job.cc, compressing};

  int cur = 0;
  size_t ahead = n;  // the chunk already read into bufs[cur], if any
  for (size_t k = 0; k < n; ++k) {
    if (job.stop.stop_requested()) return unexpected(stoppedError());
    const int64_t len = length(k);
    if (len <= 0) break;
    if (!d.chunks[k].empty()) {
      if (ahead != k) TNVK_TRY(read(k, bufs[cur]));
      job.cc.start(bufs[cur], static_cast<int64_t>(k) * (kChunkSize / kGrainSize));
      compressing = true;
      ahead = nextData(k + 1);
      if (ahead < n) TNVK_TRY(read(ahead, bufs[cur ^ 1]));
      compressing = false;
      std::vector<GrainOut>* grains = TNVK_TRY_CTX(job.cc.finish(), "{}", d.key);
      for (const GrainOut& g : *grains) {
        if (!g.z.empty()) TNVK_TRY(vs->writeCompressed(g.grain, g.z));
      }
      cur ^= 1;
    }
    job.done += len;
    if (job.progress) job.progress(job.done, job.total);
  }
  return vs->close();
}

}  // namespace

Result<> writeOVA(const ChunkStore& store, const Manifest& m, ExportTarget target,
                  DiskController controller, const std::string& path, std::stop_token stop,
                  const ExportProgressFn& progress) {
  const ExportVM vm = vmFromBackup(m);
  if (vm.disks.empty()) return err("this backup has no VM disks to export");
  const std::string base = ovaBaseName(vm.name);
  std::vector<std::string> files;
  for (size_t j = 0; j < vm.disks.size(); ++j)
    files.push_back(fmt::format("{}-disk{}.vmdk", base, j + 1));
  const std::string ovf = TNVK_TRY(buildOVF(target, controller, files, vm));
  const int64_t mtime = nowUnix();  // one time for every entry

  CountWriter out = TNVK_TRY(CountWriter::create(path));
  const std::string ovf_header =
      TNVK_TRY(tarHeader(base + ".ovf", static_cast<int64_t>(ovf.size()), mtime));
  TNVK_TRY(out.write(ovf_header));
  TNVK_TRY(out.write(ovf));
  TNVK_TRY(out.pad());

  const std::string rnd = TNVK_TRY(randomBytes(4));
  uint32_t cid0;
  std::memcpy(&cid0, rnd.data(), sizeof cid0);

  ChunkCompressor cc(compressWorkers());
  DiskJob job{store, out, cc, stop, progress};
  for (const DiskManifest& d : vm.disks) job.total += d.size;
  for (size_t j = 0; j < vm.disks.size(); ++j) {
    const int64_t at = out.count();
    TNVK_TRY(out.write(std::string_view(kZeroBlock, kTarBlock)));  // the header comes last
    TNVK_TRY(writeDisk(job, vm.disks[j], files[j], cid0 + static_cast<uint32_t>(j)));
    const int64_t size = out.count() - at - kTarBlock;
    const std::string header = TNVK_TRY(tarHeader(files[j], size, mtime));
    TNVK_TRY(out.writeAt(at, header));
    TNVK_TRY(out.pad());
  }
  TNVK_TRY(out.write(std::string_view(kZeroBlock, 2 * kTarBlock)));  // end of the archive
  return out.sync();
}

}  // namespace tnvk
