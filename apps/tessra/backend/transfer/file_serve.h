// Serving stored files to peers: "document.file" and "document.fileMeta" on
// the sync protocol's RpcServer.
//
// The "document.file" stream, as a requester sees it:
//   {sig} metadata map {"hash", "name", "type", "size"}  always first, once
//   {sig} bytes: 4-byte big-endian index, then 1..524,288 content bytes;
//         indexes 0, 1, 2, ... in sending order
//   {fin}                                          after the file's last byte
//   or {err} 500 "open failed" / "read failed" in place of the next chunk
// The end of the content is known only from {fin}: "size" is the length when
// the request was accepted and a chunk holds what one read returned.
//
// At most max_streams files are read at once, each on a detached thread of
// its own; up to max_waiting further requests wait their turn in arrival
// order, and beyond that a request is refused with 503 "too many file
// streams". A stream stops as soon as its request is no longer open (the
// peer cancelled it or its session ended).
//
// Each stream is announced on the bus as "upload.progress" {"hash",
// "status", "progress", "retryCount", "bytesTransferred", "totalBytes",
// "filename"}: "active" when it starts and at most once per
// progress_interval, then "completed" after the last chunk, or "failed" with
// an "errorCause" when the file could not be read or the peer stopped it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/guarded.h"
#include "quor-sdk/rpc_server.h"
#include "tessra/backend/transfer/emit.h"

namespace tessra::transfer {

inline constexpr size_t kChunkSize = 524288;

// True while the request (session, id) is open on its server.
using RequestOpenFn = std::function<bool(uint64_t session, uint64_t id)>;

struct FileServeOptions {
  size_t max_streams = 8;
  size_t max_waiting = 64;
  std::chrono::milliseconds progress_interval{1000};
};

struct FileStreamJob {
  std::string hash;
  std::string name;
  std::string type;
  uint64_t size = 0;
  std::filesystem::path path;
  quor::RpcResponder reply;
};

class FileServer : public std::enable_shared_from_this<FileServer> {
 public:
  // is_open may be empty: streams then run to the file's end.
  static std::shared_ptr<FileServer> create(std::filesystem::path files_dir, RequestOpenFn is_open,
                                            FileServeOptions options = {}, EmitFn emit = {});

  // [hash] as bytes (1..64) or 1..128 hex characters; 400/404 before streaming.
  void serve_document_file(const quor::RpcRequest& request, quor::RpcResponder reply);
  // [hash, ...] or [[hash, ...]]: one item with a record per acceptable hash, then {fin}.
  void serve_document_file_meta(const quor::RpcRequest& request, const quor::RpcResponder& reply);

  size_t streams_running();  // diagnostics and tests

 private:
  FileServer(std::filesystem::path files_dir, RequestOpenFn is_open, FileServeOptions options, EmitFn emit);
  void run_streams(FileStreamJob first);
  void file_stream_worker(const FileStreamJob& job);
  bool still_wanted(const quor::RpcResponder& reply) const;

  struct Slots {
    size_t running = 0;
    std::deque<FileStreamJob> waiting;
  };
  const std::filesystem::path files_dir_;
  const RequestOpenFn is_open_;
  const FileServeOptions options_;
  const EmitFn emit_;
  platform::Guarded<Slots> slots_{"file streams"};
};

// Registers "document.file" then "document.fileMeta", replacing earlier ones.
void register_file_methods(quor::RpcServer& server, std::shared_ptr<FileServer> files);

}  // namespace tessra::transfer
