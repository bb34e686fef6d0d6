/*
 * Answers peers' requests for stored files, either as a stream of chunks or as a batch of
 * descriptive records. A stream request is validated and measured on the caller's thread, then
 * starts a detached thread, joins the queue or is refused. Each streaming thread works through its
 * own job and then queued ones, so slots_ is the state that callers and threads share under its
 * lock. Bus signals about progress run alongside the replies and do not steer them. The record
 * request needs no slot and is answered in full before it returns.
 */
#include "tessra/backend/transfer/file_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <sstream>
#include <thread>
#include <vector>

#include "quor-sdk/value_readers.h"
#include "tessra/backend/files/content_check.h"
#include "tessra/backend/files/file_store.h"

namespace tessra::transfer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpectedHash = "expected [hash: bytes|hex]";
constexpr const char* kFallbackType = "application/octet-stream";

// Stands in when a file has no readable record: "0123456789ab" becomes "01234567", and a shorter
// hash is kept whole.
std::string fallback_name(const std::string& hash) { return hash.substr(0, 8); }

// A record that is absent, fails to read or is rejected by the parser gives nullopt alike, so
// callers keep their fallback name and type instead of failing the request.
std::optional<files::FileMeta> read_record(const fs::path& files_dir, const std::string& hash) {
  std::ifstream in(files_dir / ".meta" / (hash + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto meta = files::file_meta_visitor(text.str());
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

std::optional<uint64_t> content_length(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return uint64_t(st.st_size);
}

// Closes the descriptor on every way out of the worker, which returns from several places inside
// its loop.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A chunk item's bytes with room for the index and a whole read; the read
// lands in place, so the content is not copied again before encoding.
ds::Bytes chunk_buffer(uint32_t index) {
  // The buffer is 524,292 bytes: four for the index, most significant byte first (258 is stored as
  // 0, 0, 1, 2), then the space read() fills.
  ds::Bytes b(4 + kChunkSize);
  b[0] = uint8_t(index >> 24);
  b[1] = uint8_t(index >> 16);
  b[2] = uint8_t(index >> 8);
  b[3] = uint8_t(index);
  return b;
}

}  // namespace

std::shared_ptr<FileServer> FileServer::create(fs::path files_dir, RequestOpenFn is_open, FileServeOptions options,
                                               EmitFn emit) {
  // With zero streams no thread would ever start, and queued requests would wait for one forever.
  if (options.max_streams == 0) options.max_streams = 1;
  return std::shared_ptr<FileServer>(
      new FileServer(std::move(files_dir), std::move(is_open), options, std::move(emit)));
}

FileServer::FileServer(fs::path files_dir, RequestOpenFn is_open, FileServeOptions options, EmitFn emit)
    : files_dir_(std::move(files_dir)), is_open_(std::move(is_open)), options_(options), emit_(std::move(emit)) {}

// Without an is_open callback every request counts as wanted, so only the file's end or an error
// stops its stream.
bool FileServer::still_wanted(const quor::RpcResponder& reply) const {
  return !is_open_ || is_open_(reply.session(), reply.id());
}

void FileServer::serve_document_file(const quor::RpcRequest& request, quor::RpcResponder reply) {
  const ds::Value& args = request.args;
  if (!args.is_array()) return reply.reply_error(400, "args must be array");
  if (args.array.empty()) return reply.reply_error(400, kExpectedHash);
  const ds::Value& first = args.array[0];
  std::string hash;
  if (first.is_text()) {
    // The text becomes a file name below files_dir_, so it has to pass this check before any path
    // is built from it.
    if (!files::is_url_hash(first.text)) return reply.reply_error(400, kExpectedHash);
    hash = first.text;
  } else if (first.is_bytes()) {
    hash = quor::hex_bytes(first.bytes);
    // Two hex characters per byte: 64 bytes give 128 characters, the longest hash accepted.
    if (hash.empty() || hash.size() > 128) return reply.reply_error(400, "invalid hash");
  } else {
    return reply.reply_error(400, kExpectedHash);
  }

  fs::path path = files_dir_ / hash;
  auto size = content_length(path);
  if (!size) return reply.reply_error(404, "file not found");
  // The job holds a copy of reply, so the original can still answer after the job has moved into
  // the thread's closure.
  FileStreamJob job{hash, fallback_name(hash), kFallbackType, *size, path, reply};
  if (auto record = read_record(files_dir_, hash)) {
    job.name = record->name;
    job.type = record->type;
  }

  // The choice is made under the lock and acted on after its release, so neither replying nor
  // starting a thread holds up other streams.
  enum { kStart, kWait, kRefuse } decision;
  {
    auto slots = platform::lock_or_throw(slots_);
    if (slots->running < options_.max_streams) {
      // The slot is taken before the thread exists, so concurrent requests cannot pass the limit
      // together; a failed start gives it back below.
      slots->running++;
      decision = kStart;
    } else if (slots->waiting.size() < options_.max_waiting) {
      slots->waiting.push_back(job);
      decision = kWait;
    } else {
      decision = kRefuse;
    }
  }
  if (decision == kWait) return;
  if (decision == kRefuse) return reply.reply_error(503, "too many file streams");
  try {
    // The thread is detached, so self is what keeps the server alive until its last stream ends.
    // This needs a server owned by a shared_ptr, which create() provides.
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable { self->run_streams(std::move(job)); })
        .detach();
  } catch (const std::system_error&) {
    {
      auto slots = slots_.lock();
      if (slots) (*slots)->running--;
    }
    reply.reply_error(500, "cannot start file stream");
  }
}

void FileServer::run_streams(FileStreamJob job) {
  // This thread keeps its slot and takes the waiting requests one by one.
  for (;;) {
    // A request may have closed while it waited in the queue; it is then skipped without a reply
    // and the next one is taken.
    if (still_wanted(job.reply)) file_stream_worker(job);
    auto slots = slots_.lock();
    if (!slots) return;  // the slot stays taken: nothing sound is left to do
    // The empty check and the decrement share one lock, so no request can be queued in between and
    // left without a thread.
    if ((*slots)->waiting.empty()) {
      (*slots)->running--;
      return;
    }
    // The slot passes straight to the next job, so running stays unchanged. The lock is released
    // at the end of this iteration, before the job is streamed.
    job = std::move((*slots)->waiting.front());
    (*slots)->waiting.pop_front();
  }
}

namespace {

// What the window's uploads list shows of one stream.
class UploadReport {
 public:
  UploadReport(const EmitFn& emit, const FileStreamJob& job, std::chrono::milliseconds interval)
      : emit_(emit), job_(job), interval_(interval) {}

  void started() { send("active", nullptr); }
  void sent(size_t n) {
    // Bytes are counted even when the signal is held back, so the next one sent carries the full
    // total.
    sent_ += n;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return;
    send("active", nullptr);
  }
  void completed() { send("completed", nullptr); }
  void failed(const char* cause) { send("failed", cause); }

 private:
  void send(const char* status, const char* cause) {
    // Every signal restarts the interval, including the one from started(), so a short stream may
    // report nothing between its start and its end.
    last_ = std::chrono::steady_clock::now();
    if (!emit_) return;
    const bool done = std::string_view(status) == "completed";
    // With 524,288 of 1,048,576 bytes sent this is 0.5. An empty file stays at 0.0, without
    // dividing by zero, until completion sets 1.0.
    double progress = done ? 1.0 : job_.size != 0 ? double(sent_) / double(job_.size) : 0.0;
    ds::Map m{
        {ds::text_value("hash"), ds::text_value(job_.hash)},
        {ds::text_value("status"), ds::text_value(status)},
        {ds::text_value("progress"), ds::float_value(progress)},
        {ds::text_value("retryCount"), ds::int_value(0)},
        {ds::text_value("bytesTransferred"), ds::int_value(ds::Int(sent_))},
        {ds::text_value("totalBytes"), ds::int_value(ds::Int(job_.size))},
        {ds::text_value("filename"), ds::text_value(job_.name)},
    };
    if (cause) m.push_back({ds::text_value("errorCause"), ds::text_value(cause)});
    emit_("upload.progress", {ds::map_value(std::move(m))});
  }

  // Both references rely on the report living only within one file_stream_worker call; run_streams
  // replaces the job after that call returns.
  const EmitFn& emit_;
  const FileStreamJob& job_;
  const std::chrono::milliseconds interval_;
  uint64_t sent_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

void FileServer::file_stream_worker(const FileStreamJob& job) {
  // A damaged file is never sent: it is set aside and answered as missing.
  // Checked on the stream's own thread (a large file takes a while, once per run).
  const files::ContentState state = files::check_content(job.path, job.hash);
  if (state == files::ContentState::kDamaged || state == files::ContentState::kMissing)
    return job.reply.reply_error(404, "file not found");
  if (state == files::ContentState::kUnreadable) return job.reply.reply_error(500, "file unreadable");
  UploadReport report(emit_, job, options_.progress_interval);
  job.reply.reply_sig(ds::map_value({
      {ds::text_value("hash"), ds::text_value(job.hash)},
      {ds::text_value("name"), ds::text_value(job.name)},
      {ds::text_value("type"), ds::text_value(job.type)},
      {ds::text_value("size"), ds::int_value(ds::Int(job.size))},
  }));
  report.started();
  Fd file(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    report.failed("open failed");
    return job.reply.reply_error(500, "open failed");
  }
  uint32_t index = 0;
  for (;;) {
    // Asked before each read, so a closed request costs at most the chunk already under way. Only
    // the bus hears of the stop; no reply is sent.
    if (!still_wanted(job.reply)) return report.failed("the peer ended the request");
    ds::Bytes chunk = chunk_buffer(index);
    ssize_t n = ::read(file.fd, chunk.data() + 4, kChunkSize);
    // An interrupted read took no bytes, and index has not moved, so the retry fills the same
    // chunk.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report.failed("read failed");
      return job.reply.reply_error(500, "read failed");
    }
    // An empty file arrives here on the first read: the peer gets the metadata and then the end,
    // with no chunk.
    if (n == 0) {
      report.completed();
      return job.reply.reply_fin();
    }
    // Cuts the buffer to what was read: 10 content bytes leave an item of 14.
    chunk.resize(4 + size_t(n));
    job.reply.reply_sig(ds::bytes_value(std::move(chunk)));
    index++;
    report.sent(size_t(n));
  }
}

void FileServer::serve_document_file_meta(const quor::RpcRequest& request, const quor::RpcResponder& reply) {
  const ds::Value& args = request.args;
  if (!args.is_array()) return reply.reply_error(400, "args must be array");
  // Takes both shapes: [a, b] is the list itself, while [[a, b]] gives its inner list and ignores
  // anything after it.
  const ds::Array& list = (!args.array.empty() && args.array[0].is_array()) ? args.array[0].array : args.array;

  std::vector<std::string> hashes;
  // Unacceptable entries are skipped rather than failing the batch. Order and duplicates are kept,
  // so the answer can hold fewer records than were asked for.
  for (const ds::Value& e : list) {
    std::string h;
    if (e.is_bytes())
      h = quor::hex_bytes(e.bytes);
    else if (e.is_text() && files::is_url_hash(e.text))
      h = e.text;
    else
      continue;
    if (h.empty() || h.size() > 128) continue;
    hashes.push_back(std::move(h));
  }
  if (hashes.empty()) return reply.reply_error(13, "File meta not found");

  ds::Array records;
  for (const std::string& h : hashes) {
    fs::path path = files_dir_ / h;
    auto length = content_length(path);
    std::string name = fallback_name(h), type = kFallbackType;
    uint64_t size = length.value_or(0);
    // The record's size replaces the measured length here, whereas a stream announces the measured
    // one. A hash with neither file nor record still gets an entry, with size 0 and
    // contentAvailable false.
    if (auto record = read_record(files_dir_, h)) {
      name = record->name;
      type = record->type;
      size = record->size;
    }
    records.push_back(ds::map_value({
        {ds::text_value("hash"), ds::text_value(h)},
        {ds::text_value("name"), ds::text_value(name)},
        {ds::text_value("type"), ds::text_value(type)},
        {ds::text_value("size"), ds::int_value(ds::Int(size))},
        {ds::text_value("contentAvailable"), ds::bool_value(length.has_value())},
    }));
  }
  reply.reply_sig(ds::array_value(std::move(records)));
  reply.reply_fin();
}

// Counts the slots held by streaming threads, not the queued requests, and gives 0 if the lock
// cannot be had.
size_t FileServer::streams_running() {
  auto slots = slots_.lock();
  return slots ? (*slots)->running : 0;
}

void register_file_methods(quor::RpcServer& server, std::shared_ptr<FileServer> files) {
  // Each handler holds its own shared_ptr, so the file server lives as long as either stays
  // registered.
  server.register_method("document.file", [files](quor::RpcRequest req, quor::RpcResponder reply) {
    files->serve_document_file(req, std::move(reply));
  });
  server.register_method("document.fileMeta", [files](quor::RpcRequest req, quor::RpcResponder reply) {
    files->serve_document_file_meta(req, reply);
  });
}

}  // namespace tessra::transfer
