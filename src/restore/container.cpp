#include "restore/container.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/stream.h"
#include "common/sys.h"
#include "hostaccess/helper/agent.h"
#include "restore/pct.h"
#include "store/chunkstore.h"

namespace tnvk {
namespace {

// The reading end of a pipe whose writer ends it with an error of its own:
// a chunk that cannot be read reaches the restore command as a failed read,
// never as a clean end of a shorter archive.
class FedStream : public ByteStream {
 public:
  explicit FedStream(Fd fd) : in_(std::move(fd)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = in_.read(buf, n);
    if (got && *got == 0) {
      std::lock_guard lock(mu_);
      if (failure_) return unexpected(*failure_);
    }
    return got;
  }
  Result<> write(std::string_view) override { return err("the archive stream is read-only"); }
  void close() override { in_.close(); }
  // Called by the feeder before it closes its end.
  void failWith(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }

 private:
  FdStream in_;
  std::mutex mu_;  // guards failure_
  std::optional<Error> failure_;
};

}  // namespace

Result<> restoreContainer(const RunContext& ctx, const Manifest& m, int64_t vmid,
                          const RestoreOptions& opts) {
  if (!m.stream) return err("this backup has no archive");
  const StreamManifest& s = *m.stream;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return unexpected(sysError("socketpair", errno));
  }
  auto reader = std::make_shared<FedStream>(Fd(sv[0]));
  auto writer = std::make_shared<FdStream>(Fd(sv[1]));

  // The feeder: chunk by chunk into the pipe. It ends at the archive's end,
  // at a chunk it cannot read (the command then reads that error), or when
  // the reading end is closed.
  std::jthread feeder([&ctx, &s, reader, writer] {
    std::string buf;
    int64_t sent = 0;
    const int64_t total = std::max<int64_t>(s.size, 1);
    for (size_t i = 0; i < s.chunks.size(); ++i) {
      const int64_t len = i < s.sizes.size() ? s.sizes[i] : 0;
      if (auto r = ctx.chunks.getInto(s.chunks[i], len, buf); !r) {
        reader->failWith(std::move(r.error()));
        writer->close();
        return;
      }
      if (!writer->write(buf)) return;
      sent += len;
      if (ctx.progress) ctx.progress(sent, static_cast<int>(sent * 100 / total));
    }
    writer->close();
  });
  // Whatever happens below, the feeder must not wait on a pipe nobody reads.
  struct CloseReader {
    std::shared_ptr<FedStream> r;
    ~CloseReader() { r->close(); }
  } close_reader{reader};

  auto started =
      startContainerRestore(ctx.ssh, loginFor(opts.host), *reader, vmid, opts.storage, opts.force);
  if (!started) {
    return unexpected(std::move(started.error()).wrap("could not start the restore on the host"));
  }
  std::shared_ptr<Remote> proc(std::move(started->proc));
  auto kill = [proc] { ignoreError(proc->kill()); };
  // Declared in the order they must end in reverse: the watch first, then
  // the drain (which must not outlive the log), then the registration.
  Tracked tracked = ctx.track(kill);
  auto drain = drainTo(*started->output,
                       [&ctx](std::string_view line) { logTo(ctx.log, "host: {}\n", line); });
  KillWatch watch(ctx.stop, kill);

  Result<> ended = proc->wait();
  reader->close();
  drain->wait();
  watch.done();
  if (watch.killed()) {
    logTo(ctx.log,
          "the container restore was aborted on the host; check the container before "
          "using it\n");
    return unexpected(stoppedError());
  }
  if (!ended) return unexpected(std::move(ended.error()).wrap("restore failed on the host"));
  return {};
}

}  // namespace tnvk
