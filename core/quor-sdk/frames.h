// The lowest layer of the app protocol: the preamble "Q.*", frames (0x20, a
// 4-byte big-endian length, one CBOR item), the registration map and the
// core's "ready".
//
// read_frame, write_frame, register_app and await_ready work on a bare
// descriptor and are used before the connection is shared; afterwards every
// write goes through FrameWriter::send, whose lock "writer" keeps the frames
// of different threads whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "quor-sdk/rpc_error.h"

namespace quor {

inline constexpr uint8_t FRAME_VERSION = 0x20;
inline constexpr uint32_t MAX_FRAME_BODY = 4194304;  // 4 MiB; exactly this is accepted
inline constexpr char PREAMBLE[3] = {'Q', '.', '*'};
// A core that accepts a registration but never says "ready" (it refuses some
// registrations silently) must not hang the attempt forever.
inline constexpr std::chrono::milliseconds READY_TIMEOUT{10000};

// An owned descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A duplicate with close-on-exec and a number of at least 3, or Io.
platform::Result<UniqueFd, RpcError> dup_fd(int fd);

// The plain CBOR encoding of v: maps keep the order of their entries.
ds::Bytes encode_value(const ds::Value& v);

// One frame: exactly 5 header bytes, then the body; the first CBOR item of
// the body (nesting up to 256 levels). Io at end of stream or on a socket
// error, BadVersion, OversizedFrame, CborDecode.
platform::Result<ds::Value, RpcError> read_frame(int fd);
// read_frame that reads the body into `scratch`, grown to the largest frame
// so far and kept for the next call: a reader of many large frames (file
// chunks) neither allocates nor clears a body buffer for each.
platform::Result<ds::Value, RpcError> read_frame(int fd, ds::Bytes& scratch);
// As read_frame, but gives Timeout once `deadline` passes with the frame
// incomplete (the stream is then left inside the frame).
platform::Result<ds::Value, RpcError> read_frame_until(int fd, std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::milliseconds limit);
// Header and body on a bare descriptor, without any lock.
platform::Result<void, RpcError> write_frame(int fd, const ds::Value& v);

struct RegisterOptions {
  std::vector<std::string> protocols;
  bool admin = false;
};

// {wsid, name, protocols, permissions: {admin}} in this order; wsid is the
// name's UTF-8 bytes cut or zero-padded to 32.
ds::Value registration_map(const std::string& name, const RegisterOptions& options);
// The preamble, then the registration frame.
platform::Result<void, RpcError> register_app(int fd, const std::string& name, const RegisterOptions& options);
// Reads until {type: "signal", signal: "ready"} (other frames are discarded)
// and answers {ready: true}. Gives Timeout when no ready arrives within
// `limit`.
platform::Result<void, RpcError> await_ready(int fd, std::chrono::milliseconds limit = READY_TIMEOUT);

inline constexpr size_t kGatherBytes = 65536;

// encode_value(v) as pieces that follow each other: encoded bytes, and the
// contents of the byte strings of at least kGatherBytes, which stay where
// they are in v (so v must outlive the pieces).
struct GatheredValue {
  struct Piece {
    size_t offset = 0;                // into encoded, when data is null
    const uint8_t* data = nullptr;    // a byte string's content in v
    size_t size = 0;
  };
  ds::Bytes encoded;
  std::vector<Piece> pieces;
  size_t size() const;
};
GatheredValue gather_value(const ds::Value& v);

// The writing half of a connected client: the current stream behind the lock
// "writer". Shared by the core's RpcClient (its sink) and the reader thread,
// which swaps the stream in place after a reconnection.
class FrameWriter {
 public:
  explicit FrameWriter(UniqueFd stream) : stream_("writer", std::move(stream)) {}

  // Encodes v and writes header and body under the lock, in one gathered
  // write: byte strings of kGatherBytes or more are written from where
  // they lie, not copied into the encoding (a peer.send's payload). The
  // bytes are those of encode_value(v). Io when the socket refuses; a
  // poisoned lock throws PoisonedLock("writer poisoned").
  platform::Result<void, RpcError> send(const ds::Value& v);
  // Puts a new stream in place of the old one, which is closed.
  void replace(UniqueFd stream);

 private:
  platform::Guarded<UniqueFd> stream_;
};

}  // namespace quor
