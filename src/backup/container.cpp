#include "backup/container.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hostaccess/agent.h"
#include "hostaccess/ssh.h"
#include "runner/runner.h"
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

// The mode vzdump is given: what the task names, or "snapshot" for anything
// it does not know (as the dump command itself is built).
std::string_view dumpMode(std::string_view mode) {
  if (mode == "snapshot" || mode == "suspend" || mode == "stop") return mode;
  return "snapshot";
}

}  // namespace

Result<Manifest> backupContainer(Runner& runner, ChunkPins& pins, const GuestBackup& guest,
                                 std::stop_token stop, const LogFn& log,
                                 const ProgressFn& progress) {
  SSH* ssh = runner.ssh();
  if (ssh == nullptr) return err("could not start vzdump: the server has no SSH client");
  const Host& host = guest.host;
  logTo(log, "$ ssh {}@{} vzdump {} --stdout 1 --mode {} --compress 0\n",
        host.ssh_user.empty() ? std::string("root") : host.ssh_user, host.address, guest.vmid,
        dumpMode(guest.mode));

  auto streams = ssh->backupStream(host, guest.vmid, guest.mode);
  if (!streams) return unexpected(std::move(streams.error()).wrap("could not start vzdump"));
  // Shared with the kill functions: the runner's shutdown may still be
  // calling one after this backup has untracked it.
  std::shared_ptr<Remote> proc(std::move(streams->proc));
  std::unique_ptr<ByteStream> out = std::move(streams->out);
  std::unique_ptr<ByteStream> errs = std::move(streams->err);
  auto kill = [proc] { ignoreError(proc->kill()); };

  // Declared in the order they must end in reverse: the watch first, then
  // the drain (which must not outlive `log`), then the registration.
  Runner::Tracked tracked = runner.track(kill);
  auto drain = drainTo(*errs, [&log](std::string_view line) { logTo(log, "host: {}\n", line); });
  Runner::KillWatch watch(stop, kill);

  auto [id, at] = pins.uniqueId(guest.vmid, Clock::now());
  Manifest m;
  m.id = id;
  m.vmid = guest.vmid;
  m.name = guest.name;
  m.type = "lxc";
  m.host = host.name;
  m.host_id = host.id;
  m.time = localTimestamp(at);
  m.mode = guest.mode;
  StreamManifest stream;

  // An archive's length is not known in advance, so the percentage is -1.
  CountingReader reader(*out, at, [&progress](int64_t n) {
    if (progress) progress(n, -1);
  });
  Result<> chunked = chunkStream(reader, [&](std::string_view chunk) -> Result<> {
    PutResult put = TNVK_TRY(pins.put(chunk));
    stream.chunks.push_back(std::move(put.id));
    stream.sizes.push_back(static_cast<int64_t>(chunk.size()));
    stream.size += static_cast<int64_t>(chunk.size());
    m.bytes_stored += put.stored;
    return {};
  });
  // A dump whose archive is not read any more would block on a full
  // channel or write into a closed one: end it.
  if (!chunked) kill();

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
