// Container backup against the stand-in host: its real sshd, and its vzdump,
// which writes a container as an uncompressed tar. Where a test needs to see
// the archive exactly as it left the host, or a dump that misbehaves, the
// host's vzdump is replaced for that test by a script (the real one is put
// back afterwards).
#include "backup/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/sys.h"
#include "hostaccess/ssh/ssh.h"
#include "run/context.h"
#include "run/registry.h"
#include "store/chunker.h"
#include "store/chunkstore.h"
#include "support/devhost.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

using namespace std::chrono_literals;
using testing::DevHost;
using testing::TempDir;

constexpr int64_t kMiB = 1024 * 1024;

// What a run's log received, for tests that wait for a line.
class LogBook {
 public:
  LogFn fn() {
    return [this](std::string_view t) {
      std::lock_guard lk(mu_);
      text_ += t;
      cv_.notify_all();
    };
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool waitFor(std::string_view part, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;  // guards text_
  std::condition_variable cv_;
  std::string text_;
};

// A script that stands in for the host's vzdump: it writes the real dump
// and keeps a copy of it beside the container's files.
constexpr std::string_view kTeeDump = R"(#!/bin/bash
set -o pipefail
"$(dirname "$0")/vzdump.real" "$@" | tee "$TNVK_DEV_DIR/last-dump.tar"
)";

// Writes part of the archive, says so, then hangs with a name the test can
// look for on the host.
constexpr std::string_view kStalledDump = R"(#!/bin/bash
head -c 3000000 /dev/urandom
echo "INFO: archive half written" >&2
exec -a tnvk-stalled-dump sleep 600
)";

// Writes without end.
constexpr std::string_view kEndlessDump = R"(#!/bin/bash
echo "INFO: writing" >&2
exec -a tnvk-endless-dump cat /dev/urandom
)";

class ContainerBackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = DevHost::start();
    if (!h) {
      start_error_ = h.error().message();
      return;
    }
    host_ = std::move(*h).release();
    keys_ = new TempDir();
    ssh_ = new SSH(20s, [](int64_t, const std::string&) -> Result<> { return {}; });
    if (auto r = ssh_->loadOrCreateKey(*keys_ / "ssh"); !r) start_error_ = r.error().message();
  }
  static void TearDownTestSuite() {
    delete ssh_;
    delete keys_;
    delete host_;
    ssh_ = nullptr;
    keys_ = nullptr;
    host_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(host_ != nullptr && start_error_.empty()) << start_error_;
    auto s = ChunkStore::open(dir_ / "store");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto st = Store::open(dir_ / "state");
    ASSERT_TRUE(st) << st.error().message();
    state_ = std::move(*st);
    runs_ = std::make_unique<RunRegistry>(1);
  }

  void TearDown() override {
    runs_.reset();
    restoreVzdump();
  }

  // The context a run of the container backup gets.
  RunContext context(LogFn log, ProgressFn progress, std::stop_token stop = {}) {
    return RunContext{.state = *state_,
                      .chunks = *store_,
                      .ssh = *ssh_,
                      .runs = *runs_,
                      .run_id = 0,
                      .stop = stop,
                      .log = std::move(log),
                      .progress = std::move(progress),
                      .streams = 1,
                      .export_dir = {}};
  }

  // Puts the host's own vzdump back.
  void restoreVzdump() {
    std::string bin = host_->dir() + "/bin/vzdump";
    if (pathExists(bin + ".real")) {
      EXPECT_EQ(::rename((bin + ".real").c_str(), bin.c_str()), 0);
    }
  }

  // The stand-in host as the state file holds it.
  Host record() const {
    Host h;
    h.id = 7;
    h.name = "pve-test";
    h.address = host_->address();
    h.ssh_user = host_->user();
    h.ssh_port = host_->sshPort();
    h.ssh_password = host_->password();
    return h;
  }

  BackupOrder guest(int64_t vmid, BackupMode mode = BackupMode::kSnapshot) const {
    return BackupOrder{.vmid = vmid,
                       .name = "ct-" + std::to_string(vmid),
                       .node = host_->node(),
                       .type = GuestType::kLxc,
                       .host = record(),
                       .mode = mode};
  }

  // Puts a script in place of the host's vzdump for this test.
  void replaceVzdump(std::string_view script) {
    std::string bin = host_->dir() + "/bin/vzdump";
    if (!pathExists(bin + ".real")) {
      ASSERT_EQ(::rename(bin.c_str(), (bin + ".real").c_str()), 0);
    }
    ASSERT_TRUE(writeFileAtomic(bin, script, 0755));
  }

  // A container of the host, its archive and its root folder.
  std::string rootOf(int64_t vmid) const {
    return fmt::format("{}/subvol-{}-disk-0.subvol", host_->devDir(), vmid);
  }
  std::string lastDump() const {
    auto text = readFile(host_->devDir() + "/last-dump.tar");
    return text ? *text : std::string();
  }

  // The container backup as the guest backup runs it: with pins, and the
  // manifest saved while they are held.
  Result<Manifest> backup(const BackupOrder& g, std::stop_token stop = {}) {
    auto pins = store_->pins();
    progress_.clear();
    auto ctx = context(
        log_.fn(),
        [this](int64_t n, int pct) {
          std::lock_guard lk(progress_mu_);
          progress_.emplace_back(n, pct);
        },
        stop);
    auto m = backupContainer(ctx, pins, g);
    if (m) TNVK_TRY(store_->saveManifest(*m));
    return m;
  }

  // The archive as the store gives it back from the manifest.
  std::string reassemble(const StreamManifest& s) {
    std::string out;
    for (size_t i = 0; i < s.chunks.size(); ++i) {
      auto c = store_->get(s.chunks[i], s.sizes[i]);
      EXPECT_TRUE(c) << c.error().message();
      if (c) out += *c;
    }
    return out;
  }

  // Whether a process whose command line contains `text` runs on the host;
  // waits up to 10 s for it to be gone.
  bool goneFromHost(const std::string& text) {
    // The bracket keeps pgrep's own command line from matching.
    std::string pattern = text.substr(0, text.size() - 1) + "[" + text.back() + "]";
    for (int i = 0; i < 200; ++i) {
      auto r = host_->exec({"pgrep", "-f", pattern});
      if (r && r->status == 1) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline DevHost* host_ = nullptr;
  static inline TempDir* keys_ = nullptr;
  static inline SSH* ssh_ = nullptr;
  static inline std::string start_error_;

  TempDir dir_;
  std::unique_ptr<ChunkStore> store_;
  std::unique_ptr<Store> state_;
  std::unique_ptr<RunRegistry> runs_;
  LogBook log_;
  std::mutex progress_mu_;  // guards progress_
  std::vector<std::pair<int64_t, int>> progress_;
};

TEST_F(ContainerBackupTest, ArchiveIsChunkedAndStoredAsVzdumpWroteIt) {
  replaceVzdump(kTeeDump);
  auto m = backup(guest(200, BackupMode::kStop));
  ASSERT_TRUE(m) << m.error().message() << "\n" << log_.text();
  std::string archive = lastDump();
  ASSERT_GT(archive.size(), 2 * kMiB) << "the demo container's archive is bigger than one chunk";

  EXPECT_EQ(m->vmid, 200);
  EXPECT_EQ(m->name, "ct-200");
  EXPECT_EQ(m->type, "lxc");
  EXPECT_EQ(m->host, "pve-test");
  EXPECT_EQ(m->host_id, 7);
  EXPECT_EQ(m->mode, "stop");
  EXPECT_EQ(m->id, newManifestId(m->time.at));
  EXPECT_EQ(m->config, "");
  EXPECT_TRUE(m->disks.empty());
  EXPECT_FALSE(m->incremental);
  ASSERT_TRUE(m->stream.has_value());
  const StreamManifest& s = *m->stream;

  // The chunks give back exactly the bytes vzdump wrote, cut where the
  // archive's content says, and every figure is the archive's length.
  EXPECT_EQ(reassemble(s), archive);
  ASSERT_EQ(s.chunks.size(), s.sizes.size());
  int64_t sum = 0;
  int64_t expected_stored = 0;
  std::set<std::string> seen;
  std::string_view rest = archive;
  for (size_t i = 0; i < s.sizes.size(); ++i) {
    size_t want = rest.size() <= kCdcMin
                      ? rest.size()
                      : findCut(reinterpret_cast<const unsigned char*>(rest.data()),
                                std::min(rest.size(), kCdcMax));
    EXPECT_EQ(s.sizes[i], static_cast<int64_t>(want)) << "chunk " << i;
    rest.remove_prefix(std::min(want, rest.size()));
    sum += s.sizes[i];
    if (!s.chunks[i].empty() && seen.insert(s.chunks[i]).second) expected_stored += s.sizes[i];
  }
  EXPECT_EQ(s.size, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(sum, s.size);
  EXPECT_EQ(m->size, s.size);
  EXPECT_EQ(m->bytes_read, s.size);
  EXPECT_EQ(m->bytes_stored, expected_stored);

  // The command, then vzdump's own lines as they came, in the mode asked for.
  std::string log = log_.text();
  EXPECT_TRUE(
      log.starts_with(fmt::format("$ ssh {}@{} vzdump 200 --stdout 1 --mode stop --compress 0\n",
                                  host_->user(), host_->address())))
      << log;
  EXPECT_NE(log.find("host: INFO: starting new backup job: vzdump 200 --stdout 1 --mode stop "
                     "--compress 0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nhost: INFO: Backup job finished successfully\n"), std::string::npos) << log;

  // Progress has no percentage, and ends at the archive's length.
  std::lock_guard lk(progress_mu_);
  ASSERT_FALSE(progress_.empty());
  for (auto [n, pct] : progress_) EXPECT_EQ(pct, -1);
  EXPECT_EQ(progress_.back().first, s.size);
}

TEST_F(ContainerBackupTest, LaterBackupsStoreOnlyTheChangedChunks) {
  // Five files of distinct random content: an archive of some 40 MiB, about
  // eight chunks long.
  TempDir tree;
  for (int i = 0; i < 5; ++i) {
    std::string name = std::string(1, static_cast<char>('a' + i)) + ".bin";
    ASSERT_TRUE(writeFileAtomic(
        tree / name, testing::patternBytes(fmt::format("random:{}", i), 0, 8 * kMiB), 0644));
  }
  ASSERT_TRUE(writeFileAtomic(tree / "notes.txt", "kept as it is\n", 0644));
  auto made = host_->tool({"ct-create", "210", "--from", tree.path()});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
  // Files read for the first time get a new access time, which the archive
  // carries; read them once so that the first backup sees them settled.
  auto primed =
      host_->exec({"sh", "-c", "find \"$1\" -type f -exec cat {} + >/dev/null", "-", rootOf(210)});
  ASSERT_TRUE(primed && primed->status == 0);
  replaceVzdump(kTeeDump);

  auto first = backup(guest(210));
  ASSERT_TRUE(first) << first.error().message();
  std::string first_archive = lastDump();
  const StreamManifest& a = *first->stream;
  ASSERT_GE(a.chunks.size(), 4u);

  // Unchanged: only the first chunk is new, because vzdump writes the
  // container's configuration afresh at the archive's start every time.
  auto second = backup(guest(210));
  ASSERT_TRUE(second) << second.error().message();
  std::string second_archive = lastDump();
  const StreamManifest& b = *second->stream;
  ASSERT_EQ(second_archive.size(), first_archive.size());
  EXPECT_EQ(second_archive.substr(1536), first_archive.substr(1536))
      << "the archives differ beyond the configuration at their start";
  EXPECT_NE(b.chunks[0], a.chunks[0]);
  EXPECT_EQ(std::vector(b.chunks.begin() + 1, b.chunks.end()),
            std::vector(a.chunks.begin() + 1, a.chunks.end()));
  EXPECT_EQ(b.sizes, a.sizes);
  EXPECT_EQ(second->bytes_stored, b.sizes[0]);
  EXPECT_EQ(second->bytes_read, second->size);
  EXPECT_EQ(second->size, static_cast<int64_t>(second_archive.size()));

  // A small change in the last file: 64 KiB rewritten in place.
  {
    auto f = openFile(rootOf(210) + "/e.bin", O_WRONLY);
    ASSERT_TRUE(f);
    std::string patch = testing::patternBytes("random:99", 0, 64 * 1024);
    ASSERT_EQ(::pwrite(f->get(), patch.data(), patch.size(), 4 * kMiB),
              static_cast<ssize_t>(patch.size()));
  }
  auto third = backup(guest(210));
  ASSERT_TRUE(third) << third.error().message();
  std::string third_archive = lastDump();
  const StreamManifest& c = *third->stream;
  ASSERT_EQ(third_archive.size(), second_archive.size());
  EXPECT_EQ(reassemble(c), third_archive);

  // The 512-byte blocks that differ from the second archive.
  std::vector<bool> changed(third_archive.size() / 512 + 1, false);
  for (size_t off = 0; off < third_archive.size(); off += 512) {
    changed[off / 512] = third_archive.compare(off, 512, second_archive, off, 512) != 0;
  }
  auto touches = [&](int64_t begin, int64_t end) {
    for (int64_t blk = begin / 512; blk * 512 < end; ++blk) {
      if (changed[blk]) return true;
    }
    return false;
  };
  // A chunk is new only where the archive changed: it holds changed bytes,
  // or follows a chunk that does (its start moved with a cut there).
  std::set<std::string> before(b.chunks.begin(), b.chunks.end());
  before.insert(a.chunks.begin(), a.chunks.end());
  std::set<std::string> fresh;
  int64_t fresh_bytes = 0;
  int64_t quiet_bytes = 0;  // in chunks that nothing touched: these must be reused
  int64_t off = 0;
  bool previous_touched = false;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    bool touched = touches(off, off + c.sizes[i]);
    if (!before.contains(c.chunks[i])) {
      EXPECT_TRUE(touched || previous_touched)
          << "chunk " << i << " at " << off << " is new but nothing in it changed";
      if (fresh.insert(c.chunks[i]).second) fresh_bytes += c.sizes[i];
    }
    if (!touched && !previous_touched) quiet_bytes += c.sizes[i];
    previous_touched = touched;
    off += c.sizes[i];
  }
  EXPECT_EQ(third->bytes_stored, fresh_bytes);
  EXPECT_GT(quiet_bytes, 0) << "the archive has no chunk away from the changes";
  // The chunk that holds the rewritten bytes is among the new ones.
  EXPECT_GT(third->bytes_stored, c.sizes[0]);
}

TEST_F(ContainerBackupTest, FailuresNameTheirCause) {
  ASSERT_TRUE(host_->createCt(220));
  ASSERT_TRUE(host_->createCt(221));
  {
    // A container that another job holds: vzdump refuses at once.
    auto conf = readFile(host_->devDir() + "/lxc/221.conf");
    ASSERT_TRUE(conf);
    ASSERT_TRUE(writeFileAtomic(host_->devDir() + "/lxc/221.conf", *conf + "lock: backup\n", 0644));
  }
  struct Case {
    std::string name;
    int64_t vmid;
    std::string script;  // replaces vzdump when set
    bool unreachable;
    std::string error;
    std::string log_line;  // in the run log
  };
  std::vector<Case> cases = {
      {"locked", 221, "", false, "vzdump failed: Process exited with status 255",
       "host: ERROR: Backup of VM 221 failed - CT is locked (backup)\n"},
      {"nothing written", 220, "#!/bin/sh\necho 'INFO: nothing to do' >&2\nexit 0\n", false,
       "the host sent no data", "host: INFO: nothing to do\n"},
      {"dump breaks off", 220,
       "#!/bin/sh\nhead -c 2500000 /dev/urandom\necho 'ERROR: read error on rootfs' >&2\nexit 3\n",
       false, "vzdump failed: Process exited with status 3", "host: ERROR: read error on rootfs\n"},
      {"host unreachable", 220, "", true,
       fmt::format("could not start vzdump: connect to {}:1: Connection refused", host_->address()),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.empty()) replaceVzdump(c.script);
    BackupOrder g = guest(c.vmid);
    if (c.unreachable) g.host.ssh_port = 1;
    LogBook fresh;
    auto pins = store_->pins();
    auto m = backupContainer(context(fresh.fn(), nullptr), pins, g);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    EXPECT_FALSE(m.error().stopped());
    if (!c.log_line.empty()) {
      EXPECT_NE(fresh.text().find(c.log_line), std::string::npos) << fresh.text();
    }
    restoreVzdump();
  }
}

TEST_F(ContainerBackupTest, StopKillsTheDumpAndKeepsNothing) {
  ASSERT_TRUE(host_->createCt(230));
  replaceVzdump(kStalledDump);
  for (bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "stopped before the dump began" : "stopped during the dump");
    std::stop_source stop;
    if (before_start) stop.request_stop();
    Result<Manifest> m;
    std::jthread run([&] { m = backup(guest(230), stop.get_token()); });
    if (!before_start) {
      ASSERT_TRUE(log_.waitFor("host: INFO: archive half written\n")) << log_.text();
      stop.request_stop();
    }
    run.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().stopped());
    EXPECT_EQ(m.error().message(), "stopped by user");
    EXPECT_TRUE(goneFromHost("tnvk-stalled-dump")) << "the dump still runs on the host";
    auto saved = store_->manifests(230);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->empty());
  }
}

TEST_F(ContainerBackupTest, AChunkThatCannotBeStoredEndsTheDump) {
  ASSERT_TRUE(host_->createCt(240));
  replaceVzdump(kEndlessDump);
  // The store's folder for chunks being written is no folder any more.
  std::filesystem::remove_all(dir_ / "store/tmp");
  ASSERT_TRUE(writeFileAtomic(dir_ / "store/tmp", "", 0644));
  auto pins = store_->pins();
  auto m = backupContainer(context(log_.fn(), nullptr), pins, guest(240));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("storing the archive: ")) << m.error().message();
  EXPECT_NE(m.error().message().find("Not a directory"), std::string::npos) << m.error().message();
  EXPECT_TRUE(goneFromHost("tnvk-endless-dump")) << "the dump still runs on the host";
}

TEST_F(ContainerBackupTest, ShutdownKillsTheDump) {
  ASSERT_TRUE(host_->createCt(250));
  replaceVzdump(kStalledDump);
  Result<Manifest> m;
  std::jthread run([&] { m = backup(guest(250)); });
  ASSERT_TRUE(log_.waitFor("host: INFO: archive half written\n")) << log_.text();
  runs_->stop();
  run.join();
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().stopped()) << "a shutdown is no stop of the run";
  EXPECT_TRUE(goneFromHost("tnvk-stalled-dump")) << "the dump still runs on the host";
}

}  // namespace
}  // namespace tnvk
