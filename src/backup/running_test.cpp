// backupRunning against a real QEMU VM on the stand-in host, through the
// real host helper: snapshots with fleecing images, dirty bitmaps as change
// maps across backups, the point in time, a dead helper, every way the change
// map is lost (a VM restart, a disabled or replaced bitmap, a grown disk), and
// the guest agent's freeze and thaw. A stop and a server that ends in the
// middle are shown end to end (tests/e2e/running_backup_test.cpp), where the
// run's status and a real kill can be seen.
//
// The tests share one stand-in host; each has a VM of its own on it. Every
// test keeps a model of the guest's disks (the bytes the VM was
// created with plus every write the test made through QEMU) and checks each
// backup's chunk lists against the chunk ids of that model, and that QEMU
// and the host are left with nothing of ours but the one bitmap.
#include "backup/running.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/crypto.h"
#include "common/sys.h"
#include "common/text.h"
#include "store/chunkstore.h"
#include "support/chunk_ids.h"
#include "support/devhost.h"
#include "support/shared_devhost.h"
#include "support/tempdir.h"

namespace tnvk {
namespace {

namespace fs = std::filesystem;
using testing::DevHost;
using testing::TempDir;
constexpr int64_t MiB = 1 << 20;

testing::SharedDevHost* const kHost = testing::SharedDevHost::add({.guests = false});

// A run log that tests read back, with one hook that runs on the backup's
// thread when a line beginning with a given text is logged.
struct RunLog {
  std::mutex mu;  // guards text, trigger, hook
  std::string text;
  std::string trigger;
  std::function<void()> hook;

  LogFn fn() {
    return [this](std::string_view t) {
      std::function<void()> h;
      {
        std::lock_guard lk(mu);
        text.append(t);
        if (hook && t.starts_with(trigger)) h = std::exchange(hook, nullptr);
      }
      if (h) h();
    };
  }
  void on(std::string trig, std::function<void()> h) {
    std::lock_guard lk(mu);
    trigger = std::move(trig);
    hook = std::move(h);
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  void clear() {
    std::lock_guard lk(mu);
    text.clear();
  }
};

}  // namespace

void PrintTo(const BitmapInfo& b, std::ostream* os) {
  *os << "{" << b.name << (b.recording ? " recording" : " disabled") << (b.busy ? " busy" : "")
      << " granularity " << b.granularity << "}";
}

namespace {

std::vector<std::string> idsOf(const std::string& raw) {
  return testing::chunkIdsOf(raw);
}

// The lines of a text that contain `what`.
size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The real helper with one line on its standard error per request ("op
// NAME", and the command of a QMP request), so that tests see what reached
// the host and in which order; with `frozen`, "freeze" answers as a guest
// agent that froze the file systems does.
std::string tracedHelper(bool frozen) {
  std::string text =
      readFile(std::string(TNVK_SOURCE_DIR) + "/src/hostaccess/helper/tnvk-helper.pl").value();
  auto replace = [&text](std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace(
      "my $f = $OPS{$op} or die \"unknown op $op\\n\";",
      "my $f = $OPS{$op} or die \"unknown op $op\\n\";\n"
      "        print STDERR \"op $op\" . ($op eq 'qmp' ? \" $req->{execute}\" : '') . \"\\n\";");
  if (frozen) {
    replace("'freeze'       => sub { agent_cmd(num($_[0]{vmid}), 'guest-fsfreeze-freeze') },",
            "'freeze' => sub { { done => $TRUE, note => '1' } },");
  }
  return text;
}

class RunningBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = kHost->get();
    ASSERT_TRUE(h) << h.error().message();
    host_ = *h;
    vm_ = kHost->nextVMID();
    ssh_ = std::make_unique<SSH>(std::chrono::seconds(20), nullptr);
    auto s = ChunkStore::open(tmp_ / "store");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);

    // scsi0: data, a hole, random data; scsi1: not a multiple of 4 MiB.
    auto r = host_->tool({"vm-create", std::to_string(vm_), "--name", "run-vm", "--disk",
                          "scsi0=20M:0+4M=0x11;8M+2M=random:5", "--disk",
                          "scsi1=9M:0+1M=0x33;6M+1M=random:6"});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
    model_["scsi0"] = testing::patternBytes("0x11", 0, 4 * MiB) + std::string(4 * MiB, '\0') +
                      testing::patternBytes("random:5", 8 * MiB, 2 * MiB) +
                      std::string(10 * MiB, '\0');
    model_["scsi1"] = testing::patternBytes("0x33", 0, MiB) + std::string(5 * MiB, '\0') +
                      testing::patternBytes("random:6", 6 * MiB, MiB) + std::string(2 * MiB, '\0');
    ASSERT_TRUE(host_->startVM(vm_));
  }
  void TearDown() override { kHost->release(vm_); }

  SSHLogin record() const { return host_->login(); }

  // A guest write through QEMU, also applied to the model.
  void write(const std::string& key, int64_t offset, int64_t length, const std::string& pattern) {
    auto w = host_->guestWrite(vm_, key, static_cast<uint64_t>(offset),
                               static_cast<uint64_t>(length), pattern);
    ASSERT_TRUE(w) << w.error().message();
    std::string& disk = model_[key];
    disk.replace(static_cast<size_t>(offset), static_cast<size_t>(length),
                 testing::patternBytes(pattern, static_cast<uint64_t>(offset),
                                       static_cast<uint64_t>(length)));
  }

  struct Options {
    std::optional<std::string> program;  // another helper program
    std::stop_token stop;
    // Runs while the backup is at the snapshot's log line, with the agent.
    std::function<void(HostAgent&)> at_snapshot;
  };

  // One backup of the VM with a helper of its own, as a run has it; a
  // successful one is saved, so that the next gets another id.
  Result<Manifest> backup(const Manifest* previous, const Options& o = {}) {
    log_.clear();
    auto agent = o.program ? HostAgent::startProgram(*ssh_, log_.fn(), record(), *o.program)
                           : HostAgent::start(*ssh_, log_.fn(), record());
    if (!agent) return unexpected(agent.error());
    if (o.at_snapshot) {
      HostAgent* a = agent->get();
      log_.on("snapshot taken at ", [a, f = o.at_snapshot] { f(*a); });
    }
    auto info = (*agent)->vmInfo(vm_);
    if (!info) return unexpected(info.error());
    EXPECT_TRUE(info->running);
    ChunkPins pins = store_->pins();
    auto [id, at] = pins.uniqueId(vm_, std::chrono::system_clock::now());
    Manifest m;
    m.id = id;
    m.time = localTimestamp(at);
    m.vmid = vm_;
    m.type = "qemu";
    m.host_id = 1;
    DiskReadEnv env{&pins, o.stop, 3};
    auto r = backupRunning(**agent, *info, m, previous, env, log_.fn(), nullptr);
    // The helper's standard error is all in the log once it ended.
    (*agent)->close();
    if (!r) return unexpected(r.error());
    TNVK_TRY(store_->saveManifest(m));
    return m;
  }

  // The chunk lists are those of the model, and every chunk is stored.
  void expectModel(const Manifest& m) {
    ASSERT_EQ(m.disks.size(), 2u);
    for (const DiskManifest& d : m.disks) {
      SCOPED_TRACE(d.key);
      EXPECT_EQ(d.size, static_cast<int64_t>(model_[d.key].size()));
      EXPECT_EQ(d.chunks, idsOf(model_[d.key]));
      for (const std::string& id : d.chunks) EXPECT_TRUE(store_->has(id)) << id;
    }
  }

  // The format node of a disk (where the bitmaps are).
  std::string formatNode(const std::string& key) {
    auto a = HostAgent::start(*ssh_, nullptr, record());
    EXPECT_TRUE(a);
    if (!a) return {};
    auto info = (*a)->vmInfo(vm_);
    EXPECT_TRUE(info);
    if (!info) return {};
    for (const VMDisk& d : info->disks) {
      if (d.key == key) return d.node;
    }
    return {};
  }

  // The "tnvk-" bitmaps of a disk's format node.
  std::vector<BitmapInfo> ourBitmaps(const std::string& key) {
    std::string node = formatNode(key);
    std::vector<BitmapInfo> out;
    auto nodes = host_->qmp(vm_, "query-named-block-nodes", JSON{{"flat", true}});
    EXPECT_TRUE(nodes) << nodes.error().message();
    if (!nodes) return out;
    for (const JSON& n : *nodes) {
      if (n.value("node-name", "") != node || !n.contains("dirty-bitmaps")) continue;
      for (const JSON& b : n["dirty-bitmaps"]) {
        std::string name = b.value("name", "");
        if (!name.starts_with("tnvk-")) continue;
        out.push_back({name, b.value("recording", false), b.value("busy", false),
                       b.value("granularity", int64_t{0})});
      }
    }
    return out;
  }

  // The one bitmap of backup `id` on both disks, recording, 4 MiB.
  void expectOnlyBitmap(const std::string& id) {
    for (const char* key : {"scsi0", "scsi1"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(ourBitmaps(key), (std::vector<BitmapInfo>{{"tnvk-" + id, true, false, 4 * MiB}}));
    }
  }

  // No export, job, node, image or socket of a backup is left.
  void expectNoLeftovers() {
    auto exports = host_->qmp(vm_, "query-block-exports");
    ASSERT_TRUE(exports) << exports.error().message();
    EXPECT_EQ(*exports, JSON::array());
    auto jobs = host_->qmp(vm_, "query-block-jobs");
    ASSERT_TRUE(jobs) << jobs.error().message();
    EXPECT_EQ(*jobs, JSON::array());
    auto nodes = host_->qmp(vm_, "query-named-block-nodes", JSON{{"flat", true}});
    ASSERT_TRUE(nodes) << nodes.error().message();
    for (const JSON& n : *nodes) {
      EXPECT_FALSE(n.value("node-name", "").starts_with("tnvk-")) << n.value("node-name", "");
    }
    for (const char* dir : {"DEVHOST_TMP", "DEVHOST_VAR_TMP"}) {
      for (const auto& e : fs::directory_iterator(host_->var(dir))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("tarnvik-")) << e.path();
      }
    }
  }

  TempDir tmp_;
  DevHost* host_ = nullptr;
  int vm_ = 0;  // this test's VM, on the shared host
  std::unique_ptr<SSH> ssh_;
  std::unique_ptr<ChunkStore> store_;
  std::map<std::string, std::string> model_;
  RunLog log_;
};

// First backup in full; a bitmap per disk records from its snapshot on. The
// next backup reads only the chunk written in between; a write that lands
// after the snapshot is not in the backup but in the one after it. While the
// snapshot is held, its images lie in a folder of the run that nobody else
// may enter, and are the owner's alone.
TEST_F(RunningBackupTest, FullThenIncrementalFromThePointInTime) {
  auto b1 = backup(nullptr);
  ASSERT_TRUE(b1) << b1.error().message() << "\n" << log_.get();
  std::string log = log_.get();
  EXPECT_EQ(countOf(log, "scsi0: first backup - full read\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "scsi1: first backup - full read\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "snapshot taken at "), 1u) << log;
  EXPECT_NE(log.find("snapshot taken at " +
                     [&] {
                       std::time_t t =
                           std::chrono::system_clock::to_time_t(b1->time.at) + b1->time.utc_offset;
                       std::tm tm{};
                       gmtime_r(&t, &tm);
                       char buf[32];
                       std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
                       return std::string(buf);
                     }() +
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("guest agent"), std::string::npos) << log;
  EXPECT_FALSE(b1->incremental);
  expectModel(*b1);
  // Only the chunks with data were read, two per disk; the unallocated
  // ones (scsi1's short last chunk among them) were not.
  EXPECT_EQ(b1->bytes_read, 4 * 4 * MiB);
  expectOnlyBitmap(b1->id);
  expectNoLeftovers();

  write("scsi0", 13 * MiB, MiB, "0x5a");  // chunk 3
  auto b2 = backup(&*b1);
  ASSERT_TRUE(b2) << b2.error().message() << "\n" << log_.get();
  log = log_.get();
  for (const char* key : {"scsi0", "scsi1"}) {
    EXPECT_EQ(
        countOf(log, fmt::format("{}: change tracking since backup {} is available - incremental\n",
                                 key, b1->id)),
        1u)
        << log;
  }
  EXPECT_TRUE(b2->incremental);
  EXPECT_EQ(b2->bytes_read, 4 * MiB);
  expectModel(*b2);
  for (size_t i = 0; i < b2->disks[0].chunks.size(); ++i) {
    EXPECT_EQ(b2->disks[0].chunks[i] != b1->disks[0].chunks[i], i == 3) << i;
  }
  EXPECT_EQ(b2->disks[1].chunks, b1->disks[1].chunks);
  expectOnlyBitmap(b2->id);
  expectNoLeftovers();

  // Chunk 0 changes before the snapshot and again after it.
  write("scsi0", 0, MiB, "0x21");
  Options o;
  std::string before = model_["scsi0"];
  std::vector<std::string> private_files;
  o.at_snapshot = [&](HostAgent&) {
    write("scsi0", 2 * MiB, MiB, "0x99");
    for (const auto& e : fs::directory_iterator(host_->var("DEVHOST_VAR_TMP"))) {
      if (!e.path().filename().string().starts_with("tarnvik-")) continue;
      EXPECT_EQ(e.status().permissions(), fs::perms::owner_all) << e.path();
      for (const auto& f : fs::directory_iterator(e.path())) {
        private_files.push_back(f.path().filename().string());
        EXPECT_EQ(f.status().permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << f.path();
      }
    }
  };
  auto b3 = backup(&*b2, o);
  ASSERT_TRUE(b3) << b3.error().message() << "\n" << log_.get();
  std::sort(private_files.begin(), private_files.end());
  EXPECT_EQ(private_files,
            (std::vector<std::string>{fmt::format("fleece-{}-scsi0.qcow2", vm_),
                                      fmt::format("fleece-{}-scsi1.qcow2", vm_), "owner"}));
  EXPECT_TRUE(b3->incremental);
  EXPECT_EQ(b3->bytes_read, 4 * MiB);
  EXPECT_EQ(b3->disks[0].chunks, idsOf(before));
  EXPECT_NE(b3->disks[0].chunks[0], b2->disks[0].chunks[0]);
  // The stored chunk holds the bytes of the snapshot's moment.
  auto chunk = store_->get(b3->disks[0].chunks[0], 4 * MiB);
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, before.substr(0, 4 * MiB));

  // The write after the snapshot is in the new bitmap.
  auto b4 = backup(&*b3);
  ASSERT_TRUE(b4) << b4.error().message() << "\n" << log_.get();
  EXPECT_TRUE(b4->incremental);
  EXPECT_EQ(b4->bytes_read, 4 * MiB);
  expectModel(*b4);
  expectOnlyBitmap(b4->id);
  expectNoLeftovers();
}

// A helper that dies in the middle of the read (the SSH connection is gone)
// cleans up nothing in QEMU; the next backup removes the export, the NBD
// server, the job, the node and the dead run's bitmap, and reads in full:
// the previous backup's bitmap was disabled at the dead run's snapshot and
// misses what came after.
TEST_F(RunningBackupTest, LeftoversOfADeadRunAreRemoved) {
  auto b1 = backup(nullptr);
  ASSERT_TRUE(b1) << b1.error().message() << "\n" << log_.get();
  std::string dead_id;
  {
    log_.clear();
    auto agent = HostAgent::start(*ssh_, log_.fn(), record());
    ASSERT_TRUE(agent) << agent.error().message();
    auto info = (*agent)->vmInfo(vm_);
    ASSERT_TRUE(info);
    ChunkPins pins = store_->pins();
    auto [id, at] = pins.uniqueId(vm_, std::chrono::system_clock::now());
    dead_id = id;
    Manifest m;
    m.id = id;
    m.time = localTimestamp(at);
    m.vmid = vm_;
    DiskReadEnv env{&pins, {}, 1};
    HostAgent* a = agent->get();
    // The helper dies at the first progress report: the exports are there
    // then, and the second disk is still to come.
    std::atomic<bool> killed{false};
    auto r = backupRunning(*a, *info, m, &*b1, env, log_.fn(), [&](int64_t, int) {
      if (!killed.exchange(true)) ignoreError(a->proc().kill());
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(killed);
  }
  auto exports = host_->qmp(vm_, "query-block-exports");
  ASSERT_TRUE(exports);
  EXPECT_EQ(exports->size(), 2u) << *exports;

  auto b2 = backup(&*b1);
  ASSERT_TRUE(b2) << b2.error().message() << "\n" << log_.get();
  std::string log = log_.get();
  for (const char* line :
       {"removing stale export tnvk-scsi0\n", "removing stale export tnvk-scsi1\n",
        "cancelling stale job tnvk-fleece-scsi0\n", "cancelling stale job tnvk-fleece-scsi1\n",
        "removing stale node tnvk-fleece-scsi0\n", "removing stale node tnvk-fleece-scsi1\n"}) {
    EXPECT_EQ(countOf(log, line), 1u) << line << log;
  }
  EXPECT_EQ(countOf(log, fmt::format("removing stale bitmap tnvk-{} on scsi0\n", dead_id)), 1u)
      << log;
  EXPECT_EQ(countOf(log, fmt::format("scsi0: no change tracking for backup {} (guest restarted "
                                     "or disk changed) - full read\n",
                                     b1->id)),
            1u)
      << log;
  EXPECT_FALSE(b2->incremental);
  expectModel(*b2);
  expectOnlyBitmap(b2->id);
  expectNoLeftovers();
}

// Whatever took the previous backup's change tracking away, that disk is
// read in full and the backup after it is incremental again; a disk that
// kept its change map is read incrementally meanwhile.
enum class Loss { kRestart, kDisabled, kGranularity, kGrown, kGrownShort };
struct LossCase {
  const char* name;
  Loss loss;
  bool scsi0_kept;  // the disk keeps its change map
  bool scsi1_kept;
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

class ChangeMapLost : public RunningBackupTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  void breakIt(const Manifest& prev) {
    const std::string bitmap = "tnvk-" + prev.id;
    auto resize = [&](const std::string& key, int64_t by) {
      auto r = host_->exec(
          {"qm", "resize", std::to_string(vm_), key, "+" + std::to_string(by / MiB) + "M"});
      ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
      model_[key].append(static_cast<size_t>(by), '\0');
    };
    switch (GetParam().loss) {
      case Loss::kRestart:
        ASSERT_TRUE(host_->stopVM(vm_));
        ASSERT_TRUE(host_->startVM(vm_));
        break;
      case Loss::kDisabled:
        ASSERT_TRUE(host_->qmp(vm_, "block-dirty-bitmap-disable",
                               JSON{{"node", formatNode("scsi0")}, {"name", bitmap}}));
        break;
      case Loss::kGranularity: {
        std::string node = formatNode("scsi0");
        ASSERT_TRUE(
            host_->qmp(vm_, "block-dirty-bitmap-remove", JSON{{"node", node}, {"name", bitmap}}));
        ASSERT_TRUE(host_->qmp(vm_, "block-dirty-bitmap-add",
                               JSON{{"node", node}, {"name", bitmap}, {"granularity", 65536}}));
        break;
      }
      case Loss::kGrown:  // by a whole chunk more
        resize("scsi0", 4 * MiB);
        break;
      case Loss::kGrownShort:  // the short last chunk of 1 MiB becomes whole: as many chunks
        resize("scsi1", 3 * MiB);
        break;
    }
  }
};

TEST_P(ChangeMapLost, FullReadThenIncrementalAgain) {
  const LossCase& c = GetParam();
  auto prev = backup(nullptr);
  ASSERT_TRUE(prev) << prev.error().message() << "\n" << log_.get();
  breakIt(*prev);
  if (HasFatalFailure()) return;
  write("scsi0", 9 * MiB, MiB, "0x60");  // chunk 2
  auto full = backup(&*prev);
  ASSERT_TRUE(full) << full.error().message() << "\n" << log_.get();
  std::string log = log_.get();
  for (const auto& [key, kept] :
       {std::pair<std::string, bool>{"scsi0", c.scsi0_kept}, {"scsi1", c.scsi1_kept}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(countOf(log, fmt::format("{}: no change tracking for backup {} (guest restarted "
                                       "or disk changed) - full read\n",
                                       key, prev->id)),
              kept ? 0u : 1u)
        << log;
    EXPECT_EQ(countOf(log, fmt::format("{}: change tracking since backup {} is available - "
                                       "incremental\n",
                                       key, prev->id)),
              kept ? 1u : 0u)
        << log;
    // Read in full, both chunks that hold data are looked at.
    if (!kept) {
      EXPECT_EQ(countOf(log, key + ": 2 chunks to look at, "), 1u) << log;
    }
  }
  if (c.scsi0_kept) {
    EXPECT_EQ(countOf(log, "scsi0: 1 chunks to look at, "), 1u) << log;
  }
  EXPECT_EQ(full->incremental, c.scsi0_kept || c.scsi1_kept);
  // Only the chunk written travels, in full read or not: the host's digests
  // show that the store has the others.
  EXPECT_EQ(full->bytes_read, 4 * MiB);
  expectModel(*full);
  // The previous bitmap, usable or not, is gone with the successful backup.
  expectOnlyBitmap(full->id);

  auto again = backup(&*full);
  ASSERT_TRUE(again) << again.error().message() << "\n" << log_.get();
  EXPECT_TRUE(again->incremental);
  EXPECT_EQ(again->bytes_read, 0);
  expectModel(*again);
  expectOnlyBitmap(again->id);
  expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Running, ChangeMapLost,
                         ::testing::Values(LossCase{"restart", Loss::kRestart, false, false},
                                           LossCase{"disabled", Loss::kDisabled, false, true},
                                           LossCase{"granularity", Loss::kGranularity, false, true},
                                           LossCase{"grown", Loss::kGrown, false, true},
                                           LossCase{"grown_short_chunk", Loss::kGrownShort, true,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guest agent's freeze comes right before the one transaction and the
// thaw right after it, only when the agent is on and only after a freeze
// that worked.
TEST_F(RunningBackupTest, FreezeAndThawAroundTheSnapshot) {
  struct Case {
    std::string name;
    bool agent_on;
    bool frozen;  // what the guest agent answers
    std::string line;
    std::vector<std::string> ops;  // freeze, transaction and thaw as they reached the host
  } cases[] = {
      {"frozen",
       true,
       true,
       "guest filesystems frozen for a consistent snapshot\n",
       {"op freeze", "op qmp transaction", "op thaw"}},
      {"refused",
       true,
       false,
       "guest agent did not freeze filesystems (no guest agent); crash-consistent snapshot\n",
       {"op freeze", "op qmp transaction"}},
      {"no agent", false, true, "", {"op qmp transaction"}},
  };
  const std::string conf = host_->devDir() + "/" + std::to_string(vm_) + ".conf";
  const std::string plain = readFile(conf).value();
  std::optional<Manifest> prev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileAtomic(conf, c.agent_on ? "agent: 1\n" + plain : plain, 0644));
    Options o;
    o.program = tracedHelper(c.frozen);
    auto b = backup(prev ? &*prev : nullptr, o);
    ASSERT_TRUE(b) << b.error().message() << "\n" << log_.get();
    std::string log = log_.get();
    if (!c.line.empty()) {
      EXPECT_EQ(countOf(log, c.line), 1u) << log;
    }
    if (!c.agent_on) {
      EXPECT_EQ(log.find("guest agent"), std::string::npos) << log;
      EXPECT_EQ(log.find("guest filesystems"), std::string::npos) << log;
    }
    std::vector<std::string> ops;
    for (const std::string& line : splitString(log, '\n')) {
      for (const char* op : {"op freeze", "op thaw", "op qmp transaction"}) {
        if (line == std::string("host: ") + op) ops.push_back(op);
      }
    }
    // The clean-up needs no transaction after a successful backup.
    EXPECT_EQ(ops, c.ops) << log;
    prev = std::move(*b);
  }
}

}  // namespace
}  // namespace tnvk
