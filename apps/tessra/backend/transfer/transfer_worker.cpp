#include "tessra/backend/transfer/transfer_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/transfer/partial_file.h"

namespace tessra::transfer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

using files::Sha256;

// The state directory that holds files_dir, for the record writer.
fs::path state_dir_of(const fs::path& files_dir) {
  return files_dir.filename().empty() ? files_dir.parent_path().parent_path() : files_dir.parent_path();
}

ds::Value text(const char* s) { return ds::text_value(s); }

struct Announced {
  std::string name;
  std::string type = kOctetStream;
  int64_t size = 0;
};

Announced read_meta(const ds::Map& meta) {
  Announced a;
  for (const ds::MapEntry& e : meta) {
    if (!e.key.is_text()) continue;
    if (e.key.text == "name" && e.value.is_text()) {
      a.name = e.value.text;
    } else if (e.key.text == "type" && e.value.is_text()) {
      a.type = e.value.text;
    } else if (e.key.text == "size" && e.value.is_integer()) {
      ds::Int v = e.value.integer;
      a.size = (v >= 0 && v <= ds::Int(INT64_MAX)) ? int64_t(v) : 0;
    }
  }
  // The type ends up in HTTP headers: only printable ASCII may pass.
  if (a.type.empty() || !files::is_printable_ascii(a.type)) a.type = kOctetStream;
  return a;
}

platform::Failure<AttemptFailure> failed(FailureKind kind, std::string message) {
  return platform::fail(AttemptFailure{kind, std::move(message)});
}

platform::Failure<AttemptFailure> refused(std::string message) { return failed(FailureKind::Peer, std::move(message)); }

// A stream that ended before its first item is either the peer's error reply
// or a link that dropped; the offline notice follows the end of the stream
// closely, on the sync side's thread, so it is given a moment to arrive.
bool link_dropped(TransferQueue& queue, const OnlinePeer& peer, std::chrono::milliseconds settle) {
  const std::string key = quor::peer_key(peer.record);
  const auto end = Clock::now() + settle;
  while (queue.is_online(key, peer.client)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

platform::Result<void, AttemptFailure> download_from_peer(TransferQueue& queue, const std::string& hash,
                                                          const OnlinePeer& peer, const WorkerOptions& options) {
  if (!files::is_url_hash(hash)) return refused("bad hash hex: invalid hex");
  if (!queue.begin_attempt(hash)) return failed(FailureKind::Cancelled, "cancelled");

  auto opened = peer.client->subscribe("document.file", ds::array_value({ds::text_value(hash)}));
  if (!opened) return failed(FailureKind::Link, "subscribe: " + opened.error().display());
  quor::Subscription stream = std::move(opened).value();  // its end cancels the request

  // The least rate, counted from the metadata (the announced size): the
  // moment by which the bytes written so far fall behind it.
  std::optional<Clock::time_point> started;
  int64_t written = 0;
  int64_t announced = 0;
  auto behind_at = [&] {
    if (options.min_rate == 0 || !started) return Clock::time_point::max();
    auto due = std::chrono::milliseconds(uint64_t(written) * 1000 / options.min_rate);
    return *started + options.rate_grace + due;
  };
  auto slow = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started).count();
    return AttemptFailure{FailureKind::Slow, "slow peer: " + std::to_string(written) + " of " + std::to_string(announced) +
                                                 " bytes in " + std::to_string(ms) + " ms, below " +
                                                 std::to_string(options.min_rate) + " bytes/s"};
  };

  // The next item, in slices short enough to see a cancel. Nothing at the
  // end of the stream, or with `stop` set when the wait gave up.
  std::optional<AttemptFailure> stop;
  auto next = [&]() -> std::optional<ds::Value> {
    const auto deadline = Clock::now() + options.item_timeout;
    const auto rate_deadline = behind_at();
    for (;;) {
      bool timed_out = false;
      auto item = stream.next_until(std::min({deadline, rate_deadline, Clock::now() + options.cancel_poll}), &timed_out);
      if (!timed_out) return item;
      if (queue.is_cancelled(hash)) {
        stop = AttemptFailure{FailureKind::Cancelled, "cancelled"};
        return std::nullopt;
      }
      if (Clock::now() >= rate_deadline) {
        stop = slow();
        return std::nullopt;
      }
      if (Clock::now() >= deadline) {
        stop = AttemptFailure{FailureKind::Link, "no item for " + std::to_string(options.item_timeout.count()) + " ms"};
        return std::nullopt;
      }
    }
  };

  auto first = next();
  if (stop) return platform::fail(*stop);
  if (!first) {
    return failed(link_dropped(queue, peer, options.link_settle) ? FailureKind::Link : FailureKind::Peer,
                  "no meta frame");
  }
  if (!first->is_map()) return refused("invalid meta");
  Announced meta = read_meta(first->map);
  announced = meta.size;
  started = Clock::now();

  queue.update_status(hash, [&](TransferStatus& st) {
    st.total_bytes = meta.size;
    if (!meta.name.empty()) st.name = meta.name;
  });
  queue.emit("download.start", {ds::map_value({
                                   {text("hash"), ds::text_value(hash)},
                                   {text("status"), text("active")},
                                   {text("progress"), ds::float_value(0.0)},
                                   {text("filename"), ds::text_value(meta.name)},
                                   {text("size"), ds::int_value(meta.size)},
                               })});

  const fs::path& dir = queue.files_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return refused("mkdir: " + ec.message());
  auto created = PartialFile::create(dir, hash);
  if (!created) return refused(created.error());
  PartialFile out = std::move(created).value();  // removed on every way out but the rename

  // Chunks ahead of their turn, kept as the whole received item (index
  // bytes first) so that nothing is copied; pending_bytes counts content.
  std::map<uint32_t, ds::Bytes> pending;
  size_t pending_bytes = 0;
  size_t items_without_advance = 0;
  uint32_t next_index = 0;
  Sha256 digest;
  auto last_progress = Clock::now();
  auto append = [&](const ds::Bytes& item) -> platform::Result<void, std::string> {
    const uint8_t* data = item.data() + 4;
    const size_t n = item.size() - 4;
    // Nothing past the announced size reaches the disk: a peer serving more
    // would otherwise fill it before the hash is checked at the end.
    if (int64_t(n) > meta.size - written)
      return platform::fail("more bytes than the announced " + std::to_string(meta.size));
    digest.update(data, n);
    if (auto w = out.write(data, n); !w) return w;
    written += int64_t(n);
    next_index++;
    return {};
  };

  for (;;) {
    auto item = next();
    if (stop) return platform::fail(*stop);
    if (!item) break;
    if (!item->is_bytes()) return refused("chunk frame was not bytes");
    ds::Bytes& b = item->bytes;
    if (b.size() < 4) return refused("chunk frame too short");
    uint32_t index = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);

    bool advanced = false;
    if (index == next_index) {
      // The usual case: written straight from the received item.
      if (auto w = append(b); !w) return refused(w.error());
      advanced = true;
    } else {
      auto [slot, fresh] = pending.try_emplace(index);
      if (!fresh) pending_bytes -= slot->second.size() - 4;
      slot->second = std::move(b);
      pending_bytes += slot->second.size() - 4;
    }
    for (auto it = pending.find(next_index); it != pending.end(); it = pending.find(next_index)) {
      ds::Bytes chunk = std::move(it->second);
      pending.erase(it);
      pending_bytes -= chunk.size() - 4;
      if (auto w = append(chunk); !w) return refused(w.error());
      advanced = true;
    }
    // A peer that only ever sends chunks ahead of (or behind) the file's
    // next one would otherwise be waited for, and held in memory, forever.
    items_without_advance = advanced ? 0 : items_without_advance + 1;
    if (items_without_advance > options.max_held_chunks)
      return refused("more than " + std::to_string(options.max_held_chunks) + " chunks in a row out of order");
    if (pending_bytes > options.max_held_bytes)
      return refused("chunks held out of order exceed " + std::to_string(options.max_held_bytes) + " bytes");
    // A stream that never pauses still lets go of a cancelled transfer.
    if (queue.is_cancelled(hash)) return failed(FailureKind::Cancelled, "cancelled");
    // Nor does a drip of small items keep a peer below the least rate.
    if (written < meta.size && Clock::now() >= behind_at()) return platform::fail(slow());

    auto now = Clock::now();
    if (now - last_progress >= options.progress_interval) {
      double progress = meta.size != 0 ? double(written) / double(meta.size) : 0.0;
      queue.update_status(hash, [&](TransferStatus& st) {
        st.bytes_transferred = written;
        st.progress = progress;
      });
      queue.emit("download.progress", {ds::map_value({
                                          {text("hash"), ds::text_value(hash)},
                                          {text("status"), text("active")},
                                          {text("progress"), ds::float_value(progress)},
                                          {text("bytesTransferred"), ds::int_value(written)},
                                          {text("filename"), ds::text_value(meta.name)},
                                          {text("size"), ds::int_value(meta.size)},
                                      })});
      last_progress = now;
    }
  }

  // The end of a stream says nothing of why it ended: fewer bytes than
  // announced means the sender or the link stopped early, which a retry can
  // mend; it is no sign of a corrupt file.
  if (written < meta.size)
    return failed(FailureKind::Link, "stream ended after " + std::to_string(written) + " of " +
                                         std::to_string(meta.size) + " bytes");
  if (!pending.empty())
    return refused("stream ended with " + std::to_string(pending.size()) + " chunks out of order");
  std::string got = digest.hex();
  if (got != hash) return refused("hash mismatch: got " + got);
  if (auto c = out.commit(dir / hash); !c) return refused(c.error());

  files::write_file_meta(state_dir_of(dir), files::FileMeta{hash, meta.name, meta.type, uint64_t(meta.size)});
  queue.mark_transfer_completed(hash, written);
  queue.emit("download.complete", {ds::map_value({
                                      {text("hash"), ds::text_value(hash)},
                                      {text("status"), text("completed")},
                                      {text("progress"), ds::float_value(1.0)},
                                      {text("filename"), ds::text_value(meta.name)},
                                      {text("size"), ds::int_value(meta.size)},
                                  })});
  return {};
}

size_t requeue_due_retries(TransferQueue& queue) {
  size_t n = 0;
  for (const std::string& hash : queue.take_due_retries(Clock::now())) {
    // A transfer added, retried or cancelled meanwhile has left the wait.
    auto retry = queue.update_status(hash, [](TransferStatus& st) -> std::optional<uint32_t> {
      if (st.cancelled || st.state != TransferState::NoPeer) return std::nullopt;
      st.state = TransferState::Queued;
      st.retry_count++;
      st.link_retries++;
      return st.retry_count;
    });
    if (!retry) continue;
    fprintf(stderr, "[transfer] a peer of %s is online again; retry #%u\n", hash.c_str(), *retry);
    queue.push_back_once(hash);
    n++;
  }
  return n;
}

namespace {

// Every peer's link dropped: wait for one of them, unless the retries are
// spent or the transfer was cancelled. False when it does not wait.
bool wait_for_peers(TransferQueue& queue, const std::string& hash, std::vector<std::string> peer_keys,
                    const std::string& cause, const WorkerOptions& options) {
  auto done = queue.update_status(hash, [&](TransferStatus& st) -> std::optional<uint32_t> {
    if (st.cancelled || st.link_retries >= options.max_link_retries) return std::nullopt;
    st.state = TransferState::NoPeer;
    st.error_cause = cause + "; retrying once a peer is online";
    return st.link_retries;
  });
  if (!done) return false;
  const auto pause = options.first_retry_pause * (int64_t(1) << std::min<uint32_t>(*done, 20));
  queue.wait_for_retry(hash, RetryWait{Clock::now() + pause, std::move(peer_keys)});
  fprintf(stderr, "[transfer] every link dropped for %s; retry %u of %u in %lld ms once a peer is online\n",
          hash.c_str(), *done + 1, options.max_link_retries, static_cast<long long>(pause.count()));
  return true;
}

}  // namespace

WorkerStep transfer_step(TransferQueue& queue, const WorkerOptions& options) {
  requeue_due_retries(queue);
  auto hash = queue.pop_front();
  if (!hash) return WorkerStep::Idle;
  if (queue.is_cancelled(*hash)) return WorkerStep::Done;  // cancelled while it waited in the queue
  auto peers = queue.online_peers();
  if (peers.empty()) {
    // A cancel since the check above has the last word.
    bool waits = queue.update_status(*hash, [](TransferStatus& st) {
      if (st.cancelled) return false;
      st.state = TransferState::NoPeer;
      return true;
    });
    if (!waits) return WorkerStep::Done;
    fprintf(stderr, "[transfer] no peers for %s; requeueing\n", hash->c_str());
    queue.emit("download.nopeer", {ds::map_value({{text("hash"), ds::text_value(*hash)}, {text("status"), text("queued")}})});
    queue.push_back(*hash);
    return WorkerStep::NoPeer;
  }
  fprintf(stderr, "[transfer] downloading %s from %zu peer(s)\n", hash->c_str(), peers.size());
  bool every_link_dropped = true;
  std::string last_cause;
  std::vector<std::string> dropped;
  for (const OnlinePeer& p : peers) {
    auto r = download_from_peer(queue, *hash, p, options);
    if (r) return WorkerStep::Done;
    const std::string key = quor::peer_key(p.record);
    fprintf(stderr, "[transfer] peer %s failed for %s: %s\n", key.c_str(), hash->c_str(), r.error().message.c_str());
    if (r.error().kind == FailureKind::Cancelled) return WorkerStep::Done;  // transfer.cancel set the record
    if (r.error().kind == FailureKind::Link) {
      dropped.push_back(key);
      last_cause = r.error().message;
    } else {
      every_link_dropped = false;
    }
  }
  if (every_link_dropped && wait_for_peers(queue, *hash, dropped, last_cause, options)) return WorkerStep::Done;

  std::optional<ds::Value> failed_record = queue.update_status(*hash, [&](TransferStatus& st) -> std::optional<ds::Value> {
    if (st.cancelled) return std::nullopt;  // transfer.cancel has said so already
    st.state = TransferState::Failed;
    st.error_cause = every_link_dropped ? "all peers failed after " + std::to_string(st.link_retries) +
                                              " retries: " + last_cause
                                        : "all peers failed";
    return download_failed_map(*hash, st);
  });
  if (failed_record) queue.emit("download.failed", {std::move(*failed_record)});
  return WorkerStep::Done;
}

void transfer_worker(std::weak_ptr<TransferQueue> queue, WorkerOptions options) {
  for (;;) {
    auto q = queue.lock();
    if (!q || q->closed()) return;
    std::chrono::milliseconds pause{0};
    switch (transfer_step(*q, options)) {
      case WorkerStep::Idle: pause = options.idle_poll; break;
      case WorkerStep::NoPeer: pause = options.nopeer_pause; break;
      case WorkerStep::Done: break;
    }
    if (pause.count() > 0 && !q->pause_unless_closed(pause)) return;
  }
}

TransferWorker::~TransferWorker() {
  queue_->close();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // let go from its own thread: it returns right after
  } else {
    thread_.join();
  }
}

void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

platform::Result<std::shared_ptr<TransferWorker>, std::string> spawn_transfer_worker(
    std::shared_ptr<TransferQueue> queue, WorkerOptions options) {
  try {
    std::thread thread([weak = std::weak_ptr<TransferQueue>(queue), options] {
      set_thread_name("tessra-transfer-worker");
      transfer_worker(weak, options);
    });
    return std::make_shared<TransferWorker>(std::move(queue), std::move(thread));
  } catch (const std::system_error& e) {
    return platform::fail(std::string("spawn transfer worker: ") + e.what());
  }
}

}  // namespace tessra::transfer
