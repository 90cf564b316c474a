// readDisk against real NBD servers on local Unix sockets: qemu-nbd serving
// qcow2 images built with qemu-img and qemu-io (allocation maps, zero
// clusters, persistent dirty bitmaps as change maps), and nbdkit for large
// cheap disks and failing servers. The host-side digest is a function of the
// test's own that hashes the image's raw bytes, so that it can also lie,
// leave chunks out or fail.
#include "backup/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/stream.h"
#include "common/text.h"
#include "store/chunkstore.h"
#include "support/chunk_ids.h"
#include "support/command.h"
#include "support/devhost.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using testing::Process;
using testing::TempDir;
constexpr int64_t MiB = 1 << 20;

void mustRun(const std::vector<std::string>& argv) {
  auto r = testing::runCommand(argv);
  ASSERT_TRUE(r) << argv[0] << ": " << r.error().message();
  ASSERT_EQ(r->status, 0) << argv[0] << ": " << r->err;
}

// A stream that tells whether it was closed and how many bytes came through.
class WatchedStream : public ByteStream {
 public:
  struct Seen {
    std::atomic<bool> closed{false};
    std::atomic<int64_t> bytes{0};
  };
  WatchedStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto r = inner_->read(buf, n);
    if (r) seen_->bytes += static_cast<int64_t>(*r);
    return r;
  }
  Result<> write(std::string_view data) override { return inner_->write(data); }
  void close() override {
    seen_->closed = true;
    inner_->close();
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<Seen> seen_;
};

// An NBD server on a Unix socket in the test's folder, killed at the end.
class Server {
 public:
  // argv without the socket option, which `sock_flag` names.
  void start(std::vector<std::string> argv) {
    proc_ = Process::spawn(argv, dir_ / "server.log").value();
    // Ready once it accepts a connection; bounded, never a blind sleep.
    for (int i = 0; i < 200; ++i) {
      if (connectUnix(sock())) return;
      ASSERT_TRUE(proc_.running()) << testing::slurp(dir_ / "server.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the NBD server did not come up: " << testing::slurp(dir_ / "server.log");
  }
  void qemuNBD(const std::string& image, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"qemu-nbd",    "--socket=" + sock(), "--format=qcow2",
                                  "--read-only", "--persistent",       "--shared=16"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(image);
    start(argv);
  }
  void nbdkit(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"nbdkit", "--foreground", "--exit-with-parent", "-U", sock()};
    argv.insert(argv.end(), args.begin(), args.end());
    start(argv);
  }

  std::string sock() const { return dir_ / "nbd.sock"; }
  Result<std::unique_ptr<NBDClient>> connect(const std::vector<std::string>& contexts,
                                             std::shared_ptr<WatchedStream::Seen> seen = {}) {
    connects_++;
    auto s = connectUnix(sock());
    if (!s) return unexpected(s.error());
    if (!seen) seen = std::make_shared<WatchedStream::Seen>();
    std::unique_ptr<ByteStream> w = std::make_unique<WatchedStream>(std::move(*s), seen);
    return NBDClient::connect(std::move(w), "", contexts);
  }
  int connects() const { return connects_; }

 private:
  TempDir dir_;
  Process proc_;
  std::atomic<int> connects_{0};
};

std::vector<std::string> idsOf(const std::string& raw) {
  return testing::chunkIdsOf(raw);
}

struct RunLog {
  std::mutex mu;  // guards text
  std::string text;
  LogFn fn() {
    return [this](std::string_view t) {
      std::lock_guard lk(mu);
      text.append(t);
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

struct Progress {
  std::mutex mu;  // guards reports
  std::vector<std::pair<int64_t, int64_t>> reports;
  DiskProgressFn fn() {
    return [this](int64_t read, int64_t pos) {
      std::lock_guard lk(mu);
      reports.emplace_back(read, pos);
    };
  }
  // Bytes read and positions never go back.
  void expectOrdered() {
    std::lock_guard lk(mu);
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_LE(reports[i - 1].first, reports[i].first) << i;
      EXPECT_LE(reports[i - 1].second, reports[i].second) << i;
    }
  }
  std::pair<int64_t, int64_t> last() {
    std::lock_guard lk(mu);
    return reports.empty() ? std::pair<int64_t, int64_t>{-1, -1} : reports.back();
  }
};

class ReadDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChunkStore::open(tmp_ / "store");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    pins_ = std::make_unique<ChunkPins>(store_->pins());
  }

  // A qcow2 image of `size` bytes with the qemu-io commands applied.
  std::string image(int64_t size, const std::vector<std::string>& io) {
    std::string path = tmp_ / ("disk" + std::to_string(++images_) + ".qcow2");
    mustRun({"qemu-img", "create", "-q", "-f", "qcow2", path, std::to_string(size)});
    std::vector<std::string> argv{"qemu-io", "-f", "qcow2"};
    for (const auto& c : io) {
      argv.push_back("-c");
      argv.push_back(c);
    }
    argv.push_back(path);
    if (!io.empty()) mustRun(argv);
    return path;
  }
  // A file of random bytes for "write -s".
  std::string randomFile(int64_t size, const std::string& seed) {
    std::string path = tmp_ / ("random-" + seed);
    std::string bytes = testing::patternBytes("random:" + seed, 0, static_cast<uint64_t>(size));
    EXPECT_TRUE(writeFileAtomic(path, bytes, 0600));
    return path;
  }

  ReadDiskRequest request(Server& server, const std::vector<std::string>& contexts, int streams) {
    ReadDiskRequest req;
    auto first = server.connect(contexts, first_seen_);
    EXPECT_TRUE(first) << first.error().message();
    if (first) req.first = std::move(*first);
    req.connect = [&server, contexts] { return server.connect(contexts); };
    req.disk.key = "scsi0";
    req.disk.volid = "local:vm-100-disk-0.qcow2";
    req.disk.format = "qcow2";
    req.disk.size = req.first ? static_cast<int64_t>(req.first->size()) : 0;
    req.streams = streams;
    req.pins = pins_.get();
    req.log = log_.fn();
    req.progress = progress_.fn();
    return req;
  }

  // The store holds every non-empty id of the list.
  void expectStored(const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i].empty()) {
        EXPECT_TRUE(store_->has(ids[i])) << "chunk " << i;
      }
    }
  }

  TempDir tmp_;
  std::unique_ptr<ChunkStore> store_;
  std::unique_ptr<ChunkPins> pins_;
  RunLog log_;
  Progress progress_;
  std::shared_ptr<WatchedStream::Seen> first_seen_ = std::make_shared<WatchedStream::Seen>();
  int images_ = 0;
};

// Data, repeated data, zero clusters, holes and a short last chunk: ids are
// the SHA-256 of each 4 MiB piece of the raw disk, zero pieces get the empty
// id without being read, and repeated content is stored once.
TEST_F(ReadDiskTest, FirstReadOfAThinDisk) {
  const int64_t size = 45 * MiB + 512 * 1024;  // 12 chunks, the last 1.5 MiB
  std::string rnd = randomFile(4 * MiB, "p1");
  std::string img =
      image(size, {"write -P 0x11 0 8M", "write -s " + rnd + " 16M 4M", "write -z 24M 4M",
                   "write -P 0x22 40M 1M", "write -P 0x33 45M 512K"});
  Server server;
  server.qemuNBD(img);
  std::string raw = testing::readImage(img).value();
  ASSERT_EQ(static_cast<int64_t>(raw.size()), size);
  std::vector<std::string> want = idsOf(raw);

  auto r = readDisk(request(server, {"base:allocation"}, 3));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->disk.key, "scsi0");
  EXPECT_EQ(r->disk.volid, "local:vm-100-disk-0.qcow2");
  EXPECT_EQ(r->disk.format, "qcow2");
  EXPECT_EQ(r->disk.size, size);
  EXPECT_EQ(r->disk.chunks, want);
  // Chunks 0, 1, 4, 10 and 11 (1.5 MiB) hold data; 0 and 1 are the same bytes.
  EXPECT_EQ(r->read, 4 * 4 * MiB + 3 * MiB / 2);
  EXPECT_EQ(r->stored, 3 * 4 * MiB + 3 * MiB / 2);
  expectStored(r->disk.chunks);
  EXPECT_NE(log_.get().find("scsi0: 5 chunks to look at, 3 parallel streams\n"), std::string::npos)
      << log_.get();
  EXPECT_TRUE(
      log_.get().ends_with("scsi0: 17.5 MB read from the host, 13.5 MB new data stored, 0 "
                           "chunks unchanged, 0 already stored, 7 zero\n"))
      << log_.get();
  progress_.expectOrdered();
  EXPECT_EQ(progress_.last(), (std::pair<int64_t, int64_t>{r->read, size}));
  EXPECT_TRUE(first_seen_->closed);
  EXPECT_EQ(server.connects(), 3);
}

// The host's digest settles chunks: ids the store holds are not read (the
// chunk file is touched), an empty id is a zero chunk even where the
// allocation map said data, a chunk missing from the answer is read and
// hashed on the NAS, and a new host id is stored under that id.
TEST_F(ReadDiskTest, HostDigestsKeepStoredChunksFromTravelling) {
  const int64_t size = 32 * MiB;
  std::string rnd = randomFile(8 * MiB, "p2");
  std::string img =
      image(size, {"write -s " + rnd + " 0 8M", "write -P 0x44 8M 4M", "write -P 0 12M 4M",
                   "write -P 0x55 16M 4M", "write -P 0x66 20M 4M"});
  Server server;
  server.qemuNBD(img);
  std::string raw = testing::readImage(img).value();
  std::vector<std::string> want = idsOf(raw);
  ASSERT_EQ(want[3], "");  // written zeros: allocated, reading zero

  // Chunks 0 and 5 are in the store already.
  ASSERT_TRUE(store_->put(raw.substr(0, kChunkSize)));
  ASSERT_TRUE(store_->put(raw.substr(5 * kChunkSize, kChunkSize)));
  ASSERT_TRUE(store_->flush());
  std::string path0 = store_->dir() + "/chunks/" + want[0].substr(0, 2) + "/" + want[0];
  auto old = std::filesystem::last_write_time(path0) - std::chrono::hours(3);
  std::filesystem::last_write_time(path0, old);

  std::vector<std::vector<int64_t>> asked;
  ReadDiskRequest req = request(server, {"base:allocation"}, 2);
  req.digest = [&](const std::vector<int64_t>& idx) -> Result<std::map<int64_t, std::string>> {
    asked.push_back(idx);
    std::map<int64_t, std::string> out;
    for (int64_t i : idx) {
      if (i != 4) out[i] = want[static_cast<size_t>(i)];  // 4 is left out
    }
    return out;
  };
  auto r = readDisk(std::move(req));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->disk.chunks, want);
  EXPECT_EQ(asked, (std::vector<std::vector<int64_t>>{{0, 1, 2, 3, 4, 5}}));
  // Read: 1, 2 (new host ids) and 4 (left out); not 0 and 5 (stored), not 3 (zero).
  EXPECT_EQ(r->read, 3 * 4 * MiB);
  EXPECT_EQ(r->stored, 3 * 4 * MiB);
  expectStored(r->disk.chunks);
  EXPECT_GT(std::filesystem::last_write_time(path0), old);
  EXPECT_TRUE(log_.get().ends_with(
      "scsi0: 12.0 MB read from the host, 12.0 MB new data stored, 0 chunks unchanged, 2 "
      "already stored, 3 zero\n"))
      << log_.get();
  EXPECT_EQ(progress_.last(), (std::pair<int64_t, int64_t>{r->read, size}));
}

// The digest is asked for the to-do list in batches that start small and
// grow fourfold up to 256 chunks, in order; a failing digest is logged once and
// every later chunk travels in full.
TEST_F(ReadDiskTest, DigestBatchesAndAFailingDigest) {
  // nbdkit's pattern plugin: 1.25 GiB of data that costs nothing to serve.
  Server server;
  server.nbdkit({"pattern", "size=1344M"});
  {
    std::vector<std::vector<int64_t>> asked;
    ReadDiskRequest req = request(server, {"base:allocation"}, 2);
    req.digest = [&](const std::vector<int64_t>& idx) -> Result<std::map<int64_t, std::string>> {
      asked.push_back(idx);
      std::map<int64_t, std::string> out;
      for (int64_t i : idx) out[i] = "";  // the host says: all zero
      return out;
    };
    auto r = readDisk(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->read, 0);
    std::vector<int64_t> all;
    for (const auto& a : asked) all.insert(all.end(), a.begin(), a.end());
    std::vector<size_t> sizes;
    for (const auto& a : asked) sizes.push_back(a.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{16, 64, 256}));
    std::vector<int64_t> want(336);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
    EXPECT_EQ(r->disk.chunks, std::vector<std::string>(336));
  }
  {
    // The second batch's digest (asked while the first batch travels) fails:
    // logged once, and that batch's chunks travel in full.
    log_.text.clear();
    std::atomic<int> calls{0};
    ReadDiskRequest req = request(server, {"base:allocation"}, 2);
    req.digest = [&](const std::vector<int64_t>& idx) -> Result<std::map<int64_t, std::string>> {
      if (++calls == 2) return err("digest: the helper went away");
      std::map<int64_t, std::string> out;
      for (int64_t i : idx) out[i] = "";
      return out;
    };
    auto r = readDisk(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(r->read, 320 * 4 * MiB);
    std::string log = log_.get();
    EXPECT_NE(log.find("scsi0: host-side check unavailable (digest: the helper went away); "
                       "transferring everything\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("0 already stored, 16 zero\n")) << log;
  }
  {
    // A failing digest on a smaller export of the same kind.
    Server small;
    small.nbdkit({"pattern", "size=20M"});
    int calls = 0;
    ReadDiskRequest req = request(small, {"base:allocation"}, 2);
    req.digest = [&](const std::vector<int64_t>&) -> Result<std::map<int64_t, std::string>> {
      ++calls;
      return err("digest: qemu-nbd is gone");
    };
    auto r = readDisk(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->read, 20 * MiB);
    std::string log = log_.get();
    EXPECT_NE(log.find("scsi0: host-side check unavailable (digest: qemu-nbd is gone); "
                       "transferring everything\n"),
              std::string::npos)
        << log;
  }
}

// A digest that reads the disk through the readers' own server is skipped
// after a batch in which it spared nothing, and asked again for a small
// batch every so many chunks (here 64); where it spares chunks again, its
// batches grow again. A digest that reads the image by itself is always
// asked.
TEST_F(ReadDiskTest, DigestThroughTheSameServerOnlyWhereItPays) {
  Server server;
  server.nbdkit({"pattern", "size=512M"});  // 128 chunks
  struct Case {
    std::string name;
    bool rereads;
    int64_t zero_from;                              // the host calls chunks from here on zero
    std::vector<std::pair<int64_t, size_t>> asked;  // (first index, count) per call
    int64_t read_chunks;
  } cases[] = {
      {"spares nothing", true, 128, {{0, 16}, {64, 16}}, 128},
      {"spares again at the probe", true, 64, {{0, 16}, {64, 16}, {80, 48}}, 64},
      {"reads the image itself", false, 128, {{0, 16}, {16, 64}, {80, 48}}, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<int64_t>> asked;
    ReadDiskRequest req = request(server, {"base:allocation"}, 2);
    req.digest_rereads = c.rereads;
    req.digest_probe_every = 64;
    req.digest = [&](const std::vector<int64_t>& idx) -> Result<std::map<int64_t, std::string>> {
      asked.push_back(idx);
      // Chunks left out of the answer travel and are hashed on the NAS.
      std::map<int64_t, std::string> out;
      for (int64_t i : idx) {
        if (i >= c.zero_from) out[i] = "";
      }
      return out;
    };
    auto r = readDisk(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::pair<int64_t, size_t>> got;
    for (const auto& a : asked) {
      ASSERT_FALSE(a.empty());
      for (size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], a[0] + static_cast<int64_t>(k));
      got.emplace_back(a[0], a.size());
    }
    EXPECT_EQ(got, c.asked);
    EXPECT_EQ(r->read, c.read_chunks * 4 * MiB);
    for (int64_t i = 0; i < 128; ++i) {
      ASSERT_EQ(r->disk.chunks[static_cast<size_t>(i)].empty(), i >= c.zero_from) << i;
    }
    expectStored(r->disk.chunks);
  }
}

// Host ids of chunks whose index is a multiple of 32 are checked on the NAS.
TEST_F(ReadDiskTest, SampledHostIdsAreChecked) {
  const int64_t size = 66 * 4 * MiB;
  std::string img =
      image(size, {"write -P 0x77 0 4M", "write -P 0x78 128M 4M", "write -P 0x79 256M 4M"});
  Server server;
  server.qemuNBD(img);
  std::string raw = testing::readImage(img).value();
  std::vector<std::string> want = idsOf(raw);
  struct Case {
    std::string name;
    std::string id64;  // what the host says of chunk 64
    std::string error;
  } cases[] = {
      {"right", want[64], ""},
      {"wrong", hashOf("something else"),
       "storing chunk 64: chunk hash from the host does not match its content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadDiskRequest req = request(server, {"base:allocation"}, 2);
    req.digest = [&](const std::vector<int64_t>& idx) -> Result<std::map<int64_t, std::string>> {
      std::map<int64_t, std::string> out;
      for (int64_t i : idx) out[i] = i == 64 ? c.id64 : want[static_cast<size_t>(i)];
      return out;
    };
    auto r = readDisk(std::move(req));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->disk.chunks, want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(store_->has(c.id64));
    }
  }
}

// With a change map and the previous backup's ids only the chunks written
// since are read; a previous chunk gone from the store is read again; a
// previous list of another length (a resized disk) makes every chunk count.
TEST_F(ReadDiskTest, ChangeMapReadsOnlyWhatChanged) {
  const int64_t size = 40 * MiB;
  std::string rnd = randomFile(8 * MiB, "p3");
  std::string img = image(size, {"write -s " + rnd + " 0 8M", "write -P 0x12 16M 8M"});
  std::vector<std::string> before;
  {
    Server server;
    server.qemuNBD(img);
    auto r = readDisk(request(server, {"base:allocation"}, 2));
    ASSERT_TRUE(r) << r.error().message();
    before = r->disk.chunks;
  }
  ASSERT_EQ(before, idsOf(testing::readImage(img).value()));
  // Writes after the previous backup, recorded by a persistent bitmap: chunk 1
  // (new bytes), chunk 5 (same bytes again: dirty, unchanged content) and
  // chunk 8 (before a hole).
  mustRun({"qemu-img", "bitmap", "--add", "--granularity", "4M", img, "tnvk-prev"});
  mustRun({"qemu-io", "-f", "qcow2", "-c", "write -P 0x13 4M 1M", "-c", "write -P 0x12 20M 4M",
           "-c", "write -P 0x14 33M 1M", img});
  std::vector<std::string> want = idsOf(testing::readImage(img).value());
  ASSERT_NE(want[1], before[1]);
  ASSERT_TRUE(store_->flush());

  Server server;
  server.qemuNBD(img, {"--bitmap=tnvk-prev"});
  const std::vector<std::string> ctx{"base:allocation", "qemu:dirty-bitmap:tnvk-prev"};
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> previous;
    int64_t read;
    int64_t unchanged;
  } cases[] = {
      {"incremental", [&] { return before; }, 3 * 4 * MiB, 7},
      {"previous chunk missing from the store",
       [&] {
         // Chunk 0's file is gone (a damaged store); its id is only in the
         // previous list, so the chunk must travel again.
         std::string p = store_->dir() + "/chunks/" + before[0].substr(0, 2) + "/" + before[0];
         std::filesystem::remove(p);
         return before;
       },
       4 * 4 * MiB, 6},
      {"resized disk", [&] { return std::vector<std::string>(before.begin(), before.end() - 1); },
       5 * 4 * MiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.text.clear();
    ReadDiskRequest req = request(server, ctx, 2);
    req.previous = c.previous();
    req.change_context = "qemu:dirty-bitmap:tnvk-prev";
    auto r = readDisk(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->disk.chunks, want);
    EXPECT_EQ(r->read, c.read);
    EXPECT_NE(log_.get().find(fmt::format("{} chunks unchanged", c.unchanged)), std::string::npos)
        << log_.get();
    expectStored(r->disk.chunks);
  }
}

// A disk whose every chunk is unchanged starts no reader and reads nothing.
TEST_F(ReadDiskTest, NothingChangedReadsNothing) {
  std::string img = image(12 * MiB, {"write -P 0x21 0 12M"});
  mustRun({"qemu-img", "bitmap", "--add", "--granularity", "4M", img, "tnvk-prev"});
  std::string raw = testing::readImage(img).value();
  std::vector<std::string> want = idsOf(raw);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(store_->put(raw.substr(i * kChunkSize, kChunkSize)));
  }
  Server server;
  server.qemuNBD(img, {"--bitmap=tnvk-prev"});
  ReadDiskRequest req = request(server, {"base:allocation", "qemu:dirty-bitmap:tnvk-prev"}, 4);
  req.previous = want;
  req.change_context = "qemu:dirty-bitmap:tnvk-prev";
  auto r = readDisk(std::move(req));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->disk.chunks, want);
  EXPECT_EQ(r->read, 0);
  EXPECT_EQ(server.connects(), 1);
  EXPECT_EQ(log_.get().find("parallel streams"), std::string::npos) << log_.get();
  EXPECT_TRUE(first_seen_->closed);
}

// Readers: never more than the chunks to read; a connection that cannot be
// opened leaves fewer readers and is no failure.
TEST_F(ReadDiskTest, ParallelReaders) {
  struct Case {
    std::string name;
    int64_t chunks;
    int streams;
    bool connect_fails;
    std::string line;
    int connects;
  } cases[] = {
      {"five chunks, two streams", 5, 2, false, "scsi0: 5 chunks to look at, 2 parallel streams\n",
       2},
      {"one chunk, six streams", 1, 6, false, "scsi0: 1 chunks to look at, 1 parallel streams\n",
       1},
      {"no further connection", 5, 6, true,
       "scsi0: only 1 parallel reader(s): cannot reach the export\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.text.clear();
    Server server;
    server.nbdkit({"pattern", fmt::format("size={}", c.chunks * 4 * MiB)});
    ReadDiskRequest req = request(server, {"base:allocation"}, c.streams);
    if (c.connect_fails) {
      req.connect = [&server]() -> Result<std::unique_ptr<NBDClient>> {
        ignoreError(server.connect({}));  // counted, then refused
        return err("cannot reach the export");
      };
    }
    auto r = readDisk(std::move(req));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->read, c.chunks * 4 * MiB);
    EXPECT_NE(log_.get().find(c.line), std::string::npos) << log_.get();
    EXPECT_EQ(server.connects(), c.connects);
  }
}

// A stop before the start reads nothing and closes the connection; a stop
// during the read ends it after at most the chunks the readers hold.
TEST_F(ReadDiskTest, Stop) {
  Server server;
  server.nbdkit({"pattern", "size=160M"});
  {
    std::stop_source stop;
    stop.request_stop();
    ReadDiskRequest req = request(server, {"base:allocation"}, 2);
    req.stop = stop.get_token();
    auto r = readDisk(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().stopped());
    EXPECT_EQ(r.error().message(), "stopped by user");
    EXPECT_TRUE(first_seen_->closed);
    EXPECT_EQ(server.connects(), 1);
  }
  {
    std::stop_source stop;
    std::atomic<int> reports{0};
    first_seen_ = std::make_shared<WatchedStream::Seen>();
    ReadDiskRequest req = request(server, {"base:allocation"}, 3);
    req.stop = stop.get_token();
    req.progress = [&](int64_t, int64_t) {
      if (++reports == 2) stop.request_stop();
    };
    auto r = readDisk(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped by user");
    // Two chunks done when the stop came, and each of three readers finishes
    // at most the chunk it holds.
    EXPECT_LE(reports.load(), 5);
    EXPECT_TRUE(first_seen_->closed);
  }
  {
    // A disk of three chunks: the feeder has handed every chunk out and
    // finished long before the stop, which then only the reader sees; the
    // chunks it drops must not pass for read.
    Server small;
    small.nbdkit({"pattern", "size=12M"});
    std::stop_source stop;
    first_seen_ = std::make_shared<WatchedStream::Seen>();
    ReadDiskRequest req = request(small, {"base:allocation"}, 1);
    req.stop = stop.get_token();
    req.progress = [&](int64_t, int64_t) { stop.request_stop(); };
    auto r = readDisk(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped by user");
    EXPECT_TRUE(first_seen_->closed);
  }
}

// Server failures: the allocation map, and chunk reads (the readers in
// progress finish, the error comes back, nothing hangs).
TEST_F(ReadDiskTest, ServerFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> nbdkit;
    std::string error_prefix;
  } cases[] = {
      {"allocation map",
       // The memory plugin answers block status itself (the pattern plugin
       // leaves it to nbdkit, past the filter).
       {"--filter=error", "memory", "size=64M", "error-extents=EIO", "error-extents-rate=100%"},
       "reading the allocation map: nbd: block status failed: error 5"},
      {"chunk reads",
       {"--filter=error", "pattern", "size=64M", "error-pread=EIO", "error-pread-rate=100%"},
       "nbd: read at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.nbdkit(c.nbdkit);
    auto r = readDisk(request(server, {"base:allocation"}, 3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
  }
}

TEST(OverallProgress, PercentOverAllDisks) {
  // Two disks of 10 and 30 GiB: at 15 GiB of the second, 62 % (25 of 40).
  constexpr int64_t GiB = int64_t{1} << 30;
  std::vector<std::pair<int64_t, int>> seen;
  ProgressFn out = [&](int64_t bytes, int percent) { seen.emplace_back(bytes, percent); };
  overallProgress(out, 0, 0, 40 * GiB)(3 * GiB, 10 * GiB);
  overallProgress(out, 4 * GiB, 10 * GiB, 40 * GiB)(2 * GiB, 15 * GiB);
  overallProgress(out, 0, 0, 0)(0, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int>>{{3 * GiB, 25}, {6 * GiB, 62}, {0, 0}}));
}

}  // namespace
}  // namespace tnvk
