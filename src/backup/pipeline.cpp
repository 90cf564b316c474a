#include "backup/pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "run/context.h"

namespace tnvk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressLineEvery = std::chrono::seconds(30);
// Chunk reads a reader keeps in flight on its connection: the server sends
// the next chunk while this one is stored, and no chunk waits a round trip.
// Across a disk's readers at most ReadDiskRequest::reads_in_flight are in
// flight (but one per reader at least): many readers hide the round trip by
// themselves, and more reads at once only cost memory on both sides.
constexpr size_t kReadWindow = 3;
// A chunk is asked for in requests of this size, all in flight at once. QEMU
// takes a fresh buffer for every request, and glibc gives a large one from a
// new mapping whose pages fault in one by one: a running VM's QEMU (whose
// allocator settings are not ours to choose) spent 3.3 s of CPU per GiB read
// in requests of 4 MiB (262,400 page faults), and as much at 1 MiB in a
// freshly started VM, but about 1 s at 256 KiB.
constexpr int64_t kReadPiece = int64_t{256} << 10;
static_assert(kReadWindow * (kChunkSize / kReadPiece) <= NBDClient::kMaxReadsInFlight);

size_t readWindow(int streams, size_t reads_in_flight) {
  return std::clamp<size_t>(reads_in_flight / static_cast<size_t>(std::max(streams, 1)), 1,
                            kReadWindow);
}

struct WorkItem {
  int64_t index = 0;
  std::string hash;  // the host's id, or empty when the NAS computes it
};

// Hands every extent of a metadata context over the whole export to `fn`,
// asking in windows of 1 GiB. A server may describe only the start of a
// window in one reply; the rest is asked for again, so that no part of the
// disk goes undescribed (an undescribed part of a change map would pass for
// unchanged).
Result<> forEachExtent(NBDClient& c, std::string_view context, int64_t size,
                       const std::function<void(const Extent&)>& fn) {
  for (int64_t window = 0; window < size; window += kMapWindow) {
    const int64_t end = std::min(size, window + kMapWindow);
    int64_t pos = window;
    while (pos < end) {
      auto extents = TNVK_TRY(
          c.blockStatus(context, static_cast<uint64_t>(pos), static_cast<uint32_t>(end - pos)));
      int64_t reached = pos;
      for (const Extent& e : extents) {
        fn(e);
        reached = std::max(reached, static_cast<int64_t>(e.offset + e.length));
      }
      if (reached <= pos) return errf("the server described nothing at offset {}", pos);
      pos = reached;
    }
  }
  return {};
}

// The host-side digest of one batch, asked on a thread of its own so that
// the host hashes the next batch while the readers transfer the current one.
// The thread is joined when the object goes.
class DigestAhead {
 public:
  DigestAhead(const DigestFn& fn, std::vector<int64_t> indexes)
      : thread_([this, fn, indexes = std::move(indexes)] { result_.emplace(fn(indexes)); }) {}
  DigestAhead(const DigestAhead&) = delete;
  DigestAhead& operator=(const DigestAhead&) = delete;
  // Waits for the answer; call once.
  Result<std::map<int64_t, std::string>> take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  // Written by the thread, read after the join.
  std::optional<Result<std::map<int64_t, std::string>>> result_;
  std::jthread thread_;  // last: started once result_ exists, joined before it goes
};

// What the feeder and the readers of one disk share.
class DiskRead {
 public:
  DiskRead(const ReadDiskRequest& req, int64_t size, int64_t chunks)
      : req_(req),
        size_(size),
        window_(readWindow(req.streams, req.reads_in_flight)),
        capacity_(window_ * static_cast<size_t>(std::max(req.streams, 1))) {
    result_.disk.key = req.disk.key;
    result_.disk.volid = req.disk.volid;
    result_.disk.format = req.disk.format;
    result_.disk.size = size;
    result_.disk.chunks.assign(static_cast<size_t>(chunks), std::string());
  }

  // Classification before the readers start (no other thread yet).
  void takePrevious(int64_t i, const std::string& id) {
    result_.disk.chunks[static_cast<size_t>(i)] = id;
    ++unchanged_;
  }
  void countZero() { ++zero_; }

  // The host found the chunk all zero, or the store holds the host's id.
  void settle(int64_t i, std::string id) {
    {
      std::lock_guard lock(mu_);
      if (id.empty()) {
        ++zero_;
      } else {
        ++already_;
        ++done_;
      }
      result_.disk.chunks[static_cast<size_t>(i)] = std::move(id);
    }
    report();
  }

  // Queues one item for the readers, waiting while the queue is full. False
  // when feeding must end: the run was stopped (recorded as the disk's
  // error) or a reader failed.
  bool handOver(WorkItem item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, req_.stop, [&] { return queue_.size() < capacity_ || aborted_; });
    if (aborted_) return false;
    if (req_.stop.stop_requested()) {
      failLocked(stoppedError());
      return false;
    }
    queue_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Before a batch: false (with the stop recorded) when feeding must end.
  bool goOn() {
    std::lock_guard lock(mu_);
    if (aborted_) return false;
    if (req_.stop.stop_requested()) {
      failLocked(stoppedError());
      return false;
    }
    return true;
  }

  // No more items: readers end once they hold none.
  void closeQueue() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Keeps up to window_ chunk reads in flight on its connection and
  // stores each chunk as its read finishes, oldest first.
  void reader(std::unique_ptr<NBDClient> conn) {
    struct Flying {
      WorkItem item;
      std::vector<uint64_t> tickets;  // one per piece, in offset order
      size_t buf = 0;                 // index into bufs
    };
    std::vector<std::string> bufs;  // one per read in flight, made as the window first fills
    std::vector<size_t> free_bufs;
    std::deque<Flying> flying;
    bool ended = false;  // no more items will come
    for (;;) {
      while (!ended && flying.size() < window_) {
        // With reads in flight, only an item already queued is taken: the
        // finished reads are stored rather than left waiting for the feeder.
        std::optional<WorkItem> item = take(flying.empty(), ended);
        if (!item) break;
        if (free_bufs.empty()) {
          bufs.emplace_back(static_cast<size_t>(kChunkSize), '\0');
          free_bufs.push_back(bufs.size() - 1);
        }
        const size_t b = free_bufs.back();
        free_bufs.pop_back();
        const int64_t len = diskChunkLength(size_, static_cast<size_t>(item->index));
        Flying f{std::move(*item), {}, b};
        std::optional<Error> failed;
        for (int64_t at = 0; at < len && !failed; at += kReadPiece) {
          const auto n = static_cast<size_t>(std::min(kReadPiece, len - at));
          auto ticket = conn->startRead(std::span<char>(bufs[b].data() + at, n),
                                        static_cast<uint64_t>(f.item.index * kChunkSize + at));
          if (ticket) {
            f.tickets.push_back(*ticket);
          } else {
            failed = std::move(ticket.error());
          }
        }
        if (failed) {
          fail(std::move(*failed));
          ended = true;
          flying.clear();
          break;
        }
        flying.push_back(std::move(f));
      }
      if (flying.empty()) break;
      Flying f = std::move(flying.front());
      flying.pop_front();
      std::optional<Error> failed;
      for (uint64_t t : f.tickets) {
        if (auto r = conn->finishRead(t); !r) {
          failed = std::move(r.error());
          break;
        }
      }
      if (failed) {
        fail(std::move(*failed));
        break;
      }
      // After a stop or another reader's failure the disk ends with that
      // error; the reads still in flight are dropped with the connection.
      if (!goOnReading()) break;
      const int64_t len = diskChunkLength(size_, static_cast<size_t>(f.item.index));
      if (!storeOne(f.item, std::string_view(bufs[f.buf].data(), static_cast<size_t>(len)))) break;
      free_bufs.push_back(f.buf);
    }
    ignoreError(conn->close());
  }

  // The recorded error (first reader failure or the stop), if any.
  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

  void report() {
    if (!req_.progress) return;
    // Reports leave in the order their figures were taken, so the position
    // never goes back; the disk lock is not held during the call.
    std::lock_guard order(progress_mu_);
    int64_t read, position;
    {
      std::lock_guard lock(mu_);
      read = result_.read;
      position = positionLocked();
    }
    req_.progress(read, position);
  }

  // After the readers ended.
  DiskResult finish() {
    if (req_.progress) req_.progress(result_.read, size_);
    logTo(req_.log,
          "{}: {} read from the host, {} new data stored, {} chunks unchanged, {} already "
          "stored, {} zero\n",
          req_.disk.key, humanBytes(result_.read), humanBytes(result_.stored), unchanged_, already_,
          zero_);
    return std::move(result_);
  }

 private:
  // The next queued item. With `wait`, waits for one; ended is set when none
  // will come (the queue is closed and empty, or feeding was aborted).
  std::optional<WorkItem> take(bool wait, bool& ended) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [&] { return !queue_.empty() || closed_ || aborted_; });
    if (aborted_) {
      ended = true;
      return std::nullopt;
    }
    if (queue_.empty()) {
      if (closed_) ended = true;
      return std::nullopt;
    }
    WorkItem item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for the feeder
    return item;
  }

  // False once the disk's work must end: another reader failed, or the run
  // was stopped (then recorded here, as the feeder may have finished).
  bool goOnReading() {
    std::lock_guard lock(mu_);
    if (aborted_) return false;
    if (req_.stop.stop_requested()) {
      failLocked(stoppedError());
      return false;
    }
    return true;
  }

  // Stores one chunk read whole and counts it.
  bool storeOne(const WorkItem& item, std::string_view bytes) {
    const auto len = static_cast<int64_t>(bytes.size());
    std::string id;
    int64_t stored = 0;
    if (!item.hash.empty()) {
      auto r = req_.pins->putHashed(item.hash, bytes, item.index % kVerifyEvery == 0);
      if (!r) {
        fail(std::move(r.error()).wrap(fmt::format("storing chunk {}", item.index)));
        return false;
      }
      id = item.hash;
      stored = *r;
    } else {
      auto r = req_.pins->put(bytes);
      if (!r) {
        fail(std::move(r.error()).wrap(fmt::format("storing chunk {}", item.index)));
        return false;
      }
      id = std::move(r->id);
      stored = r->stored;
    }
    bool line = false;
    int64_t read_now = 0, stored_now = 0;
    {
      std::lock_guard lock(mu_);
      result_.disk.chunks[static_cast<size_t>(item.index)] = std::move(id);
      result_.read += len;
      result_.stored += stored;
      ++done_;
      const auto now = Clock::now();
      if (!lined_ || now - last_line_ > kProgressLineEvery) {
        lined_ = true;
        last_line_ = now;
        line = true;
      }
      read_now = result_.read;
      stored_now = result_.stored;
    }
    report();
    if (line) {
      logTo(req_.log, "{}: {} of {} read, {} new\n", req_.disk.key, humanBytes(read_now),
            humanBytes(size_), humanBytes(stored_now));
    }
    return true;
  }

  void fail(Error e) {
    {
      std::lock_guard lock(mu_);
      failLocked(std::move(e));
    }
    cv_.notify_all();
  }

  // The first error is kept and raises the abort signal; later ones are dropped.
  void failLocked(Error e) {
    if (aborted_) return;
    error_ = std::move(e);
    aborted_ = true;
    cv_.notify_all();
  }

  int64_t positionLocked() const {
    return std::min(size_, (unchanged_ + zero_ + done_) * kChunkSize);
  }

  const ReadDiskRequest& req_;
  const int64_t size_;

  const size_t window_;    // reads in flight per reader
  const size_t capacity_;  // items queued at most

  // Guards the queue and its end, the abort signal and the recorded error,
  // the result, the counters and the time of the last progress line.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<WorkItem> queue_;
  bool closed_ = false;
  bool aborted_ = false;
  std::optional<Error> error_;
  DiskResult result_;
  int64_t unchanged_ = 0, zero_ = 0, already_ = 0, done_ = 0;
  bool lined_ = false;
  Clock::time_point last_line_;

  std::mutex progress_mu_;  // held for one progress report
};

// Chunks the allocation map shows as zeros: only chunks lying wholly inside
// one zero-or-hole extent count.
Result<std::vector<char>> zeroChunks(NBDClient& c, int64_t size, int64_t n) {
  std::vector<char> zero(static_cast<size_t>(n), 0);
  TNVK_TRY(forEachExtent(c, kBaseAllocation, size, [&](const Extent& e) {
    if (!e.zeroOrHole()) return;
    const auto start = static_cast<int64_t>(e.offset);
    const auto end = static_cast<int64_t>(e.offset + e.length);
    int64_t from = (start + kChunkSize - 1) / kChunkSize;
    int64_t to = end >= size ? n : end / kChunkSize;
    for (int64_t i = std::max<int64_t>(from, 0); i < std::min(to, n); ++i) {
      zero[static_cast<size_t>(i)] = 1;
    }
  }));
  return zero;
}

// Chunks the change map marks as written since the previous backup: every
// chunk a dirty extent touches. Without a change map, or against a previous
// list of another length, every chunk counts as changed.
Result<std::vector<char>> changedChunks(NBDClient& c, const ReadDiskRequest& req, int64_t size,
                                        int64_t n) {
  std::vector<char> changed(static_cast<size_t>(n), 1);
  if (req.change_context.empty() || static_cast<int64_t>(req.previous.size()) != n) {
    return changed;
  }
  std::fill(changed.begin(), changed.end(), 0);
  TNVK_TRY(forEachExtent(c, req.change_context, size, [&](const Extent& e) {
    if (!e.dirty()) return;
    const auto start = static_cast<int64_t>(e.offset);
    const auto end = static_cast<int64_t>(e.offset + e.length);
    for (int64_t i = start / kChunkSize; i < n && i * kChunkSize < end; ++i) {
      changed[static_cast<size_t>(i)] = 1;
    }
  }));
  return changed;
}

// Settles the chunks that need no look at the host (unchanged and still
// stored, or zero) and returns the indexes of the others, in order.
std::vector<int64_t> classify(DiskRead& work, const ReadDiskRequest& req,
                              const std::vector<char>& zero, const std::vector<char>& changed) {
  std::vector<int64_t> todo;
  for (size_t u = 0; u < zero.size(); ++u) {
    const auto i = static_cast<int64_t>(u);
    if (!changed[u] && req.pins->has(req.previous[u])) {
      work.takePrevious(i, req.previous[u]);
    } else if (zero[u]) {
      work.countZero();
    } else {
      todo.push_back(i);
    }
  }
  return todo;
}

// The parallel readers of one disk, each on its own connection: the first
// connection and up to streams - 1 more. When this goes, the queue is closed
// and every reader joined, on every way out.
class Readers {
 public:
  Readers(DiskRead& work, std::unique_ptr<NBDClient> first, const ReadDiskRequest& req,
          size_t chunks)
      : work_(work) {
    const auto planned =
        static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(req.streams, 1)), chunks));
    add(std::move(first));
    for (int k = 1; k < planned; ++k) {
      if (!req.connect) break;
      auto c = req.connect();
      if (!c) {
        logTo(req.log, "{}: only {} parallel reader(s): {}\n", req.disk.key, threads_.size(),
              c.error().message());
        break;
      }
      add(std::move(*c));
    }
    logTo(req.log, "{}: {} chunks to look at, {} parallel streams\n", req.disk.key, chunks,
          planned);
  }
  ~Readers() {
    work_.closeQueue();
    threads_.clear();
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

 private:
  void add(std::unique_ptr<NBDClient> c) {
    threads_.emplace_back([w = &work_, c = std::move(c)]() mutable { w->reader(std::move(c)); });
  }
  DiskRead& work_;
  std::vector<std::jthread> threads_;
};

// Feeds the chunks to read to the readers. With a host-side digest, each
// batch is hashed on the host first (the next batch while the readers
// transfer this one), and chunks the host found zero or the store already
// holds are settled without a transfer. The first batch is small, so that
// the readers start at once, and each next one four times the size up to
// kDigestBatch (each batch costs a round of worker starts on the host, which
// a disk whose chunks are all stored waits for one after another). A digest
// that reads the disk through the readers' own server (req.digest_rereads)
// is skipped for the chunks after a batch in which it spared nothing, with a
// small batch every req.digest_probe_every chunks to look again. Returns
// when every item is handed over, or as soon as a reader failed or the run
// was stopped (DiskRead keeps that error).
void feed(DiskRead& work, const ReadDiskRequest& req, const std::vector<int64_t>& todo) {
  DigestFn digest = req.digest;
  const size_t n = todo.size();
  auto slice = [&todo](size_t b, size_t e) {
    return std::vector<int64_t>(todo.begin() + static_cast<ptrdiff_t>(b),
                                todo.begin() + static_cast<ptrdiff_t>(e));
  };
  // The digest of [ahead_begin, ahead_end), asked before it is needed.
  // Joined when feed returns, before the readers are.
  std::unique_ptr<DigestAhead> ahead;
  size_t ahead_begin = 0, ahead_end = 0;
  size_t batch = kFirstDigestBatch;
  size_t pos = 0;
  while (pos < n) {
    if (!work.goOn()) return;
    size_t end = digest ? std::min(n, pos + batch) : n;
    std::optional<std::map<int64_t, std::string>> ids;
    if (digest) {
      std::optional<Result<std::map<int64_t, std::string>>> answer;
      if (ahead && ahead_begin == pos) {
        end = ahead_end;
        answer.emplace(ahead->take());
      } else {
        answer.emplace(digest(slice(pos, end)));
      }
      ahead.reset();
      if (*answer) {
        ids = std::move(**answer);
      } else {
        logTo(req.log, "{}: host-side check unavailable ({}); transferring everything\n",
              req.disk.key, answer->error().message());
        digest = nullptr;
        end = n;
      }
    }
    std::vector<WorkItem> items;
    size_t spared = 0;
    for (size_t k = pos; k < end; ++k) {
      const int64_t i = todo[k];
      if (!ids) {
        items.push_back({i, {}});
        continue;
      }
      auto it = ids->find(i);
      if (it == ids->end()) {
        items.push_back({i, {}});
      } else if (it->second.empty()) {
        work.settle(i, {});
        ++spared;
      } else if (req.pins->has(it->second)) {
        req.pins->touch(it->second);
        work.settle(i, it->second);
        ++spared;
      } else {
        items.push_back({i, it->second});
      }
    }
    // The chunks after this batch that travel without a digest.
    size_t plain_end = end;
    if (digest) {
      if (req.digest_rereads && spared == 0) {
        plain_end = std::min(n, end + std::max(req.digest_probe_every, batch) - batch);
        batch = kFirstDigestBatch;
      } else {
        batch = std::min(batch * 4, kDigestBatch);
      }
      if (plain_end < n) {
        ahead_begin = plain_end;
        ahead_end = std::min(n, plain_end + batch);
        ahead = std::make_unique<DigestAhead>(digest, slice(ahead_begin, ahead_end));
      }
    }
    for (size_t k = end; k < plain_end; ++k) items.push_back({todo[k], {}});
    for (auto& item : items) {
      if (!work.handOver(std::move(item))) return;
    }
    pos = plain_end;
  }
}

}  // namespace

Result<DiskResult> readDisk(ReadDiskRequest req) {
  if (!req.first) return err("no connection to the disk's export");
  if (!req.pins) return err("no chunk store");
  // Whatever way this function leaves, a connection no reader took is closed.
  std::unique_ptr<NBDClient> first = std::move(req.first);
  if (req.stop.stop_requested()) {
    ignoreError(first->close());
    return unexpected(stoppedError());
  }
  const VMDisk& disk = req.disk;
  const auto size = static_cast<int64_t>(first->size());
  if (size != disk.size) {
    logTo(req.log, "{}: export size {} differs from configured {}; using export\n", disk.key, size,
          disk.size);
  }
  const int64_t n = (size + kChunkSize - 1) / kChunkSize;
  std::vector<char> zero = TNVK_TRY_CTX(zeroChunks(*first, size, n), "reading the allocation map");
  std::vector<char> changed =
      TNVK_TRY_CTX(changedChunks(*first, req, size, n), "reading the change map");

  DiskRead work(req, size, n);
  std::vector<int64_t> todo = classify(work, req, zero, changed);
  if (!todo.empty()) {
    Readers readers(work, std::move(first), req, todo.size());
    feed(work, req, todo);
  }
  // The readers have ended here; a first connection no reader took is
  // closed when `first` goes.
  if (auto e = work.error()) return unexpected(std::move(*e));
  return work.finish();
}

void HeldConnections::keep(std::unique_ptr<ByteStream> stream) {
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(stream));
}

void HeldConnections::release() {
  std::vector<std::unique_ptr<ByteStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  for (auto& s : streams) s->close();
}

namespace {

// A connection's stream that, once armed, goes to the run's HeldConnections
// instead of closing. Until then (the greeting and the options, which QEMU
// handles in its main thread) a close closes, also from connectWithin's
// time-limit watch; arm() comes after that watch has ended.
class HeldStream : public ByteStream {
 public:
  HeldStream(std::unique_ptr<ByteStream> s, std::shared_ptr<HeldConnections> held)
      : s_(std::move(s)), held_(std::move(held)) {}
  ~HeldStream() override { close(); }
  Result<size_t> read(char* buf, size_t n) override {
    if (!s_) return errf("read on a closed connection");
    return s_->read(buf, n);
  }
  Result<> write(std::string_view data) override {
    if (!s_) return errf("write on a closed connection");
    return s_->write(data);
  }
  void close() override {
    if (!s_) return;
    if (armed_) {
      held_->keep(std::move(s_));
    } else {
      s_->close();
    }
  }
  void arm() { armed_ = true; }

 private:
  std::unique_ptr<ByteStream> s_;
  std::shared_ptr<HeldConnections> held_;
  bool armed_ = false;
};

}  // namespace

Result<std::unique_ptr<NBDClient>> connectHostExport(HostAgent& agent, const HostExport& ex) {
  auto stream = TNVK_TRY(agent.dial(ex.sock));
  if (!ex.held) {
    return NBDClient::connectWithin(std::move(stream), ex.name, ex.contexts, ex.slot_wait);
  }
  auto wrapped = std::make_unique<HeldStream>(std::move(stream), ex.held);
  HeldStream* held = wrapped.get();  // owned by the client from here on
  auto client =
      TNVK_TRY(NBDClient::connectWithin(std::move(wrapped), ex.name, ex.contexts, ex.slot_wait));
  client->leaveDisconnectToServer();
  held->arm();
  return client;
}

Result<DiskResult> readHostDisk(HostAgent& agent, const HostExport& ex, const VMDisk& disk,
                                std::vector<std::string> previous, std::string change_context,
                                const DiskReadEnv& env, const LogFn& log, DiskProgressFn progress) {
  auto first = TNVK_TRY(connectHostExport(agent, ex));
  const auto size = static_cast<int64_t>(first->size());
  const int workers = boundedStreams(env.streams);
  ReadDiskRequest req;
  req.stop = env.stop;
  req.first = std::move(first);
  req.connect = [&agent, ex] { return connectHostExport(agent, ex); };
  req.digest = [&agent, ex, size, workers](const std::vector<int64_t>& indexes) {
    return agent.digest(ex.sock, ex.name, size, indexes, workers, ex.held != nullptr);
  };
  req.digest_rereads = ex.digest_rereads;
  req.reads_in_flight = ex.reads_in_flight;
  req.previous = std::move(previous);
  req.disk = disk;
  req.change_context = std::move(change_context);
  req.streams = workers;
  req.pins = env.pins;
  req.log = log;
  req.progress = std::move(progress);
  return readDisk(std::move(req));
}

DiskProgressFn overallProgress(ProgressFn out, int64_t read_before, int64_t size_before,
                               int64_t total) {
  total = std::max<int64_t>(total, 1);
  return [out = std::move(out), read_before, size_before, total](int64_t read, int64_t position) {
    if (!out) return;
    const int64_t percent = (size_before + position) * 100 / total;
    out(read_before + read, static_cast<int>(std::clamp<int64_t>(percent, 0, 100)));
  };
}

}  // namespace tnvk
