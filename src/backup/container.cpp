#include "backup/container.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/guest.h"
#include "hostaccess/helper/agent.h"
#include "store/chunker.h"
#include "store/chunkstore.h"

namespace tnvk {
namespace {

using Clock = std::chrono::system_clock;

// Counts the bytes of the archive as they pass, and reports the count at
// most every 5 seconds and once more at the end (or a failure) of the
// stream, so that the run record is written rarely but ends exact.
class CountingReader : public ByteStream {
 public:
  using ReportFn = std::function<void(int64_t bytes)>;
  CountingReader(ByteStream& r, Clock::time_point last, ReportFn report)
      : r_(r), last_(last), report_(std::move(report)) {}

  Result<size_t> read(char* buf, size_t n) override {
    auto got = r_.read(buf, n);
    if (got) n_ += static_cast<int64_t>(*got);
    auto now = Clock::now();
    if (!got || *got == 0 || now - last_ >= std::chrono::seconds(5)) {
      last_ = now;
      if (report_) report_(n_);
    }
    return got;
  }
  Result<> write(std::string_view) override { return err("the archive stream is read-only"); }
  void close() override { r_.close(); }

  int64_t count() const { return n_; }

 private:
  ByteStream& r_;
  int64_t n_ = 0;
  Clock::time_point last_;
  ReportFn report_;
};

// Stores an archive's chunks on a thread of its own, so that the next chunk
// is received and cut while the previous one is hashed and written. At most
// kPutsAhead chunks (copies) wait beside the one being stored; the thread is
// joined when this goes. The copies' buffers are reused: memory the system
// hands out anew costs a fault per page when first touched, which on some
// virtual machines takes longer than hashing and storing the chunk.
class PutBehind {
 public:
  static constexpr size_t kPutsAhead = 2;

  explicit PutBehind(ChunkPins& pins) : pins_(pins), thread_([this] { run(); }) {}
  ~PutBehind() { ignoreError(finish()); }
  PutBehind(const PutBehind&) = delete;
  PutBehind& operator=(const PutBehind&) = delete;

  // Queues a copy of the chunk, waiting while the queue is full. Fails with
  // the store's first error, after which nothing more is stored.
  Result<> add(std::string_view chunk) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kPutsAhead || error_; });
    if (error_) return unexpected(*error_);
    std::string copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(chunk);
    queue_.push_back(std::move(copy));
    cv_.notify_all();
    return {};
  }

  // Waits until every queued chunk is stored: their results in the order
  // they were added, or the first error.
  Result<std::vector<PutResult>> finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (error_) return unexpected(*error_);
    return std::move(results_);
  }

 private:
  void run() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty() || error_) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      auto put = pins_.put(chunk);
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(chunk));
      if (!put) {
        error_ = std::move(put.error());
        queue_.clear();
        cv_.notify_all();
        return;
      }
      results_.push_back(std::move(*put));
    }
  }

  ChunkPins& pins_;
  // Guards the queue, the spare buffers, its end, the results and the first
  // error.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // stored copies, whose buffers the next ones take
  bool closed_ = false;
  std::vector<PutResult> results_;
  std::optional<Error> error_;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace

Result<ContainerDump> startContainerDump(const SSH& ssh, const SSHLogin& login,
                                         std::shared_ptr<SSHConnection> conn, int64_t vmid,
                                         BackupMode mode) {
  std::string cmd =
      fmt::format("nice -n 19 vzdump {} --stdout 1 --mode {} --compress 0", vmid, modeText(mode));
  StartOptions opts;
  opts.pipes = true;
  auto remote =
      TNVK_TRY(conn ? ssh.startOn(std::move(conn), cmd, opts) : ssh.start(login, cmd, opts));
  // vzdump reads no input.
  remote->stdinPipe()->close();
  ContainerDump d;
  d.out = remote->stdoutPipe();
  d.err = remote->stderrPipe();
  d.proc = std::move(remote);
  return d;
}

Result<Manifest> backupContainer(const RunContext& ctx, ChunkPins& pins, const BackupOrder& guest,
                                 std::shared_ptr<SSHConnection> conn) {
  const Host& host = guest.host;
  const LogFn& log = ctx.log;
  const ProgressFn& progress = ctx.progress;
  logTo(log, "$ ssh {}@{} vzdump {} --stdout 1 --mode {} --compress 0\n",
        host.ssh_user.empty() ? std::string("root") : host.ssh_user, host.address, guest.vmid,
        modeText(guest.mode));

  auto streams =
      startContainerDump(ctx.ssh, loginFor(host), std::move(conn), guest.vmid, guest.mode);
  if (!streams) return unexpected(std::move(streams.error()).wrap("could not start vzdump"));
  // Shared with the kill functions: the runner's shutdown may still be
  // calling one after this backup has untracked it.
  std::shared_ptr<Remote> proc(std::move(streams->proc));
  std::unique_ptr<ByteStream> out = std::move(streams->out);
  std::unique_ptr<ByteStream> errs = std::move(streams->err);
  auto kill = [proc] { ignoreError(proc->kill()); };

  // Declared in the order they must end in reverse: the watch first, then
  // the drain (which must not outlive `log`), then the registration.
  Tracked tracked = ctx.track(kill);
  auto drain = drainTo(*errs, [&log](std::string_view line) { logTo(log, "host: {}\n", line); });
  KillWatch watch(ctx.stop, kill);

  Manifest m = newBackupRecord(pins, guest, guest.name);
  StreamManifest stream;

  // An archive's length is not known in advance, so the percentage is -1.
  CountingReader reader(*out, Clock::now(), [&progress](int64_t n) {
    if (progress) progress(n, -1);
  });
  PutBehind puts(pins);
  Result<> chunked = chunkStream(reader, [&](std::string_view chunk) -> Result<> {
    TNVK_TRY(puts.add(chunk));
    stream.sizes.push_back(static_cast<int64_t>(chunk.size()));
    stream.size += static_cast<int64_t>(chunk.size());
    return {};
  });
  // A dump whose archive is not read any more would block on a full
  // channel or write into a closed one: end it.
  if (!chunked) kill();
  // Every chunk is stored (or the store failed) before the manifest exists.
  if (auto stored = puts.finish(); !stored) {
    if (chunked) chunked = unexpected(std::move(stored.error()));
  } else {
    for (PutResult& put : *stored) {
      stream.chunks.push_back(std::move(put.id));
      m.bytes_stored += put.stored;
    }
  }

  out->close();
  drain->wait();
  Result<> ended = proc->wait();
  // Settles the watch: a stop raised before this point has killed the dump.
  watch.done();

  m.bytes_read = reader.count();
  m.size = stream.size;
  m.stream = std::move(stream);

  if (watch.killed()) return unexpected(stoppedError());
  if (!chunked) return unexpected(std::move(chunked.error()).wrap("storing the archive"));
  if (!ended) return unexpected(std::move(ended.error()).wrap("vzdump failed"));
  if (m.bytes_read == 0) return err("the host sent no data");
  return m;
}

}  // namespace tnvk
