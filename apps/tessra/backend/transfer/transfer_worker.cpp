#include "tessra/backend/transfer/transfer_worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "mbedtls/sha256.h"
#include "tessra/backend/files/file_store.h"

namespace tessra::transfer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

struct Sha256 {
  mbedtls_sha256_context ctx;
  Sha256() {
    mbedtls_sha256_init(&ctx);
    mbedtls_sha256_starts_ret(&ctx, 0);
  }
  ~Sha256() { mbedtls_sha256_free(&ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* p, size_t n) { mbedtls_sha256_update_ret(&ctx, p, n); }
  std::string hex() {
    unsigned char out[32];
    mbedtls_sha256_finish_ret(&ctx, out);
    return files::hex_encode(out, sizeof out);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string sys_error(int err) { return std::strerror(err); }

bool write_all(int fd, const uint8_t* p, size_t n, int* err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      *err = errno;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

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

ds::Value failed_map(const std::string& hash, const TransferStatus& st) {
  ds::Map m{
      {text("hash"), ds::text_value(hash)},
      {text("status"), text("failed")},
      {text("progress"), ds::float_value(st.progress)},
      {text("retryCount"), ds::int_value(st.retry_count)},
      {text("bytesTransferred"), ds::int_value(st.bytes_transferred)},
  };
  if (st.total_bytes) m.push_back({text("totalBytes"), ds::int_value(*st.total_bytes)});
  m.push_back({text("errorCause"), ds::text_value(st.error_cause.value_or(""))});
  return ds::map_value(std::move(m));
}

}  // namespace

platform::Result<void, std::string> download_from_peer(TransferQueue& queue, const std::string& hash,
                                                       quor::RpcClient& peer, const WorkerOptions& options) {
  if (!files::is_url_hash(hash)) return platform::fail(std::string("bad hash hex: invalid hex"));
  queue.set_transfer_state(hash, TransferState::Active);

  auto opened = peer.subscribe("document.file", ds::array_value({ds::text_value(hash)}));
  if (!opened) return platform::fail("subscribe: " + opened.error().display());
  quor::Subscription stream = std::move(opened).value();  // its end cancels the request

  std::string failure;
  auto next = [&]() -> std::optional<ds::Value> {
    bool timed_out = false;
    auto item = stream.next_until(Clock::now() + options.item_timeout, &timed_out);
    if (timed_out) failure = "no item for " + std::to_string(options.item_timeout.count()) + " ms";
    return item;
  };

  auto first = next();
  if (!failure.empty()) return platform::fail(failure);
  if (!first) return platform::fail(std::string("no meta frame"));
  if (!first->is_map()) return platform::fail(std::string("invalid meta"));
  Announced meta = read_meta(first->map);

  queue.update_status(hash, [&](TransferStatus& st) { st.total_bytes = meta.size; });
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
  if (ec) return platform::fail("mkdir: " + ec.message());
  fs::path temp = dir / (".dl." + hash + "." + std::to_string(::getpid()));
  Fd out;
  out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return platform::fail("create temp: " + sys_error(errno));

  std::map<uint32_t, ds::Bytes> pending;
  size_t pending_bytes = 0;
  size_t items_without_advance = 0;
  uint32_t next_index = 0;
  int64_t written = 0;
  Sha256 digest;
  auto last_progress = Clock::now();

  for (;;) {
    auto item = next();
    if (!failure.empty()) return platform::fail(failure);
    if (!item) break;
    if (!item->is_bytes()) return platform::fail(std::string("chunk frame was not bytes"));
    ds::Bytes& b = item->bytes;
    if (b.size() < 4) return platform::fail(std::string("chunk frame too short"));
    uint32_t index = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    auto [slot, fresh] = pending.try_emplace(index);
    if (!fresh) pending_bytes -= slot->second.size();
    slot->second.assign(b.begin() + 4, b.end());
    pending_bytes += slot->second.size();

    bool advanced = false;
    for (auto it = pending.find(next_index); it != pending.end(); it = pending.find(next_index)) {
      ds::Bytes chunk = std::move(it->second);
      pending.erase(it);
      pending_bytes -= chunk.size();
      digest.update(chunk.data(), chunk.size());
      int err = 0;
      if (!write_all(out.fd, chunk.data(), chunk.size(), &err)) return platform::fail("write: " + sys_error(err));
      written += int64_t(chunk.size());
      next_index++;
      advanced = true;
    }
    // A peer that only ever sends chunks ahead of (or behind) the file's
    // next one would otherwise be waited for, and held in memory, forever.
    items_without_advance = advanced ? 0 : items_without_advance + 1;
    if (items_without_advance > options.max_held_chunks)
      return platform::fail("more than " + std::to_string(options.max_held_chunks) +
                            " chunks in a row out of order");
    if (pending_bytes > options.max_held_bytes)
      return platform::fail("chunks held out of order exceed " + std::to_string(options.max_held_bytes) +
                            " bytes");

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

  if (!pending.empty())
    return platform::fail("stream ended with " + std::to_string(pending.size()) + " chunks out of order");
  if (::fsync(out.fd) != 0) return platform::fail("sync: " + sys_error(errno));
  out.close();
  std::string got = digest.hex();
  if (got != hash) {
    ::unlink(temp.c_str());
    return platform::fail("hash mismatch: got " + got);
  }
  if (::rename(temp.c_str(), (dir / hash).c_str()) != 0) return platform::fail("rename: " + sys_error(errno));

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

WorkerStep transfer_step(TransferQueue& queue, const WorkerOptions& options) {
  auto hash = queue.pop_front();
  if (!hash) return WorkerStep::Idle;
  auto peers = queue.online_peers();
  if (peers.empty()) {
    fprintf(stderr, "[transfer] no peers for %s; requeueing\n", hash->c_str());
    queue.set_transfer_state(*hash, TransferState::NoPeer);
    queue.emit("download.nopeer", {ds::map_value({{text("hash"), ds::text_value(*hash)}, {text("status"), text("queued")}})});
    queue.push_back(*hash);
    return WorkerStep::NoPeer;
  }
  fprintf(stderr, "[transfer] downloading %s from %zu peer(s)\n", hash->c_str(), peers.size());
  for (const OnlinePeer& p : peers) {
    auto r = download_from_peer(queue, *hash, *p.client, options);
    if (r) return WorkerStep::Done;
    fprintf(stderr, "[transfer] peer %s failed for %s: %s\n", quor::peer_key(p.record).c_str(), hash->c_str(),
            r.error().c_str());
  }
  queue.set_transfer_state(*hash, TransferState::Failed);
  ds::Value failed = queue.update_status(*hash, [&](TransferStatus& st) {
    st.state = TransferState::Failed;
    st.error_cause = "all peers failed";
    return failed_map(*hash, st);
  });
  queue.emit("download.failed", {std::move(failed)});
  return WorkerStep::Done;
}

void transfer_worker(std::shared_ptr<TransferQueue> queue, WorkerOptions options) {
  for (;;) {
    switch (transfer_step(*queue, options)) {
      case WorkerStep::Idle: std::this_thread::sleep_for(options.idle_poll); break;
      case WorkerStep::NoPeer: std::this_thread::sleep_for(options.nopeer_pause); break;
      case WorkerStep::Done: break;
    }
  }
}

void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

platform::Result<void, std::string> spawn_transfer_worker(std::shared_ptr<TransferQueue> queue,
                                                          WorkerOptions options) {
  try {
    std::thread([queue = std::move(queue), options] {
      set_thread_name("tessra-transfer-worker");
      transfer_worker(queue, options);
    }).detach();
  } catch (const std::system_error& e) {
    return platform::fail(std::string("spawn transfer worker: ") + e.what());
  }
  return {};
}

}  // namespace tessra::transfer
