#include "backup/container.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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
