/*
 * Turns CBOR values into length-prefixed frames on a stream socket and back. Reading runs through
 * read_frame_impl, which takes the header and the body with recv_exact and decodes one item; the
 * public readers differ in deadline and buffer. Writing ends in send_all_gathered: write_frame
 * encodes the value whole, while FrameWriter::send first splits it with gather_value so that large
 * byte strings go out from where they lie. On a new connection register_app comes first, then
 * await_ready; after that threads share the descriptor through the lock in FrameWriter.
 */
#include "quor-sdk/frames.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <span>

#include "document-store/cbor.h"

namespace quor {

using platform::fail;
using Clock = std::chrono::steady_clock;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// The held descriptor is closed before fd is taken, so fd must be a different one. With -1 the
// object is left empty, and a further reset closes nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

platform::Result<UniqueFd, RpcError> dup_fd(int fd) {
  // Starting at 3 keeps the copy off the standard streams' numbers even when one of those is
  // closed. The caller still owns fd, and both numbers refer to the same socket.
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return fail(RpcError::io_errno(errno));
  return UniqueFd(d);
}

ds::Bytes encode_value(const ds::Value& v) { return ds::encode_key_bytes(v); }

namespace {

// Receives exactly n bytes. With a deadline, waits for each chunk with poll
// and gives Timeout once the deadline has passed.
platform::Result<void, RpcError> recv_exact(int fd, uint8_t* out, size_t n,
                                            const std::optional<Clock::time_point>& deadline,
                                            std::chrono::milliseconds limit) {
  // With n of 0 the loop is skipped and the socket is not touched, so an empty body goes straight
  // on to the decoder.
  size_t got = 0;
  while (got < n) {
    if (deadline) {
      // The time left is worked out anew on each pass from a fixed deadline, so a sender that
      // trickles bytes, or a run of signals, cannot stretch the wait. Less than a whole
      // millisecond counts as passed; limit serves just for the error.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return fail(RpcError::timed_out(limit));
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(RpcError::io_errno(errno));
      if (r == 0) return fail(RpcError::timed_out(limit));
    }
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(RpcError::io_errno(errno));
    // At least one byte is asked for here, so 0 means that the other end has closed, even if part
    // of the data has arrived.
    if (k == 0) return fail(RpcError::end_of_stream());
    got += static_cast<size_t>(k);
  }
  return {};
}

// Writes every iovec whole, going on after partial writes.
platform::Result<void, RpcError> send_all_gathered(int fd, std::vector<iovec>& iov) {
  size_t at = 0;
  while (at < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + at;
    // sendmsg refuses more than IOV_MAX entries in one call; the rest follow on later passes.
    msg.msg_iovlen = std::min<size_t>(iov.size() - at, IOV_MAX);
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which ends the process by default,
    // instead of giving EPIPE.
    ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(RpcError::io_errno(errno));
    if (k == 0) return fail(RpcError::io("write zero: socket accepted no bytes"));
    // Steps over the entries that went out whole and trims the one cut short. With lengths 5, 10,
    // 100 and 12 bytes sent, the first is passed, 7 bytes remain, and the second is moved on by 7
    // with 3 left to send.
    size_t left = static_cast<size_t>(k);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return {};
}

platform::Result<void, RpcError> send_all(int fd, const uint8_t* p, size_t n) {
  std::vector<iovec> iov{{const_cast<uint8_t*>(p), n}};
  return send_all_gathered(fd, iov);
}

// Writes the header of a frame whose body is the n bytes of `body`, then the
// body, in gathered writes. The other end would drop the connection for a
// body over the cap: nothing is written.
platform::Result<void, RpcError> send_frame_gathered(int fd, size_t n, std::vector<iovec>& body) {
  if (n > MAX_FRAME_BODY)
    return fail(RpcError::oversized_frame(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX))));
  uint8_t head[5] = {FRAME_VERSION, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  // head lives on this stack frame, which is fine because the write finishes before the return.
  // For n = 90 it holds 20 00 00 00 5a.
  body.insert(body.begin(), iovec{head, sizeof head});
  return send_all_gathered(fd, body);
}

platform::Result<void, RpcError> send_frame_bytes(int fd, const ds::Bytes& body) {
  std::vector<iovec> iov{{const_cast<uint8_t*>(body.data()), body.size()}};
  return send_frame_gathered(fd, body.size(), iov);
}

platform::Result<ds::Value, RpcError> read_frame_impl(int fd, const std::optional<Clock::time_point>& deadline,
                                                      std::chrono::milliseconds limit, ds::Bytes& body) {
  uint8_t head[5];
  if (auto r = recv_exact(fd, head, sizeof head, deadline, limit); !r) return fail(r.error());
  // A wrong version or an excessive length returns with the body unread, so the stream no longer
  // stands at a frame boundary. After a decode error it does, since the body has been taken whole.
  if (head[0] != FRAME_VERSION) return fail(RpcError::bad_version(head[0]));
  uint32_t n = (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
  // Checked before the resize, so a length from the wire cannot make the buffer grow past the cap.
  if (n > MAX_FRAME_BODY) return fail(RpcError::oversized_frame(n));
  if (body.size() < n) body.resize(n);
  if (auto r = recv_exact(fd, body.data(), n, deadline, limit); !r) return fail(r.error());
  // The span stops at n because a reused buffer may still hold the tail of an earlier, longer
  // frame.
  auto v = ds::decode_cbor_item(std::span<const uint8_t>(body.data(), n));
  if (!v) return fail(RpcError::cbor_decode(v.error()));
  return std::move(v).value();
}

bool holds_large_bytes(const ds::Value& v) {
  switch (v.kind) {
    case ds::Value::Kind::Bytes: return v.bytes.size() >= kGatherBytes;
    case ds::Value::Kind::Tag:
    case ds::Value::Kind::Array:
      for (const ds::Value& e : v.array)
        if (holds_large_bytes(e)) return true;
      return false;
    case ds::Value::Kind::Map:
      for (const ds::MapEntry& e : v.map)
        if (holds_large_bytes(e.key) || holds_large_bytes(e.value)) return true;
      return false;
    default: return false;
  }
}

// Containers on the way to a large byte string are written head by head;
// everything else is encoded whole, by the one encoder.
void gather_into(const ds::Value& v, GatheredValue& g) {
  // The encoded piece at the end, opened when the last piece is a byte string.
  auto open_encoded = [&] {
    // Small parts in a row extend one piece. Pieces keep an offset, not a pointer, because encoded
    // may move as it grows. For the array [5, 65536 bytes], the heads and the 5 make one piece of
    // 7 bytes, the content is a second, and size() gives 65543.
    if (g.pieces.empty() || g.pieces.back().data) g.pieces.push_back({g.encoded.size(), nullptr, 0});
  };
  auto close_encoded = [&] { g.pieces.back().size = g.encoded.size() - g.pieces.back().offset; };
  if (!holds_large_bytes(v)) {
    open_encoded();
    ds::Bytes b = encode_value(v);
    g.encoded.insert(g.encoded.end(), b.begin(), b.end());
    return close_encoded();
  }
  switch (v.kind) {
    case ds::Value::Kind::Bytes:
      open_encoded();
      // The number passed to append_cbor_head is the CBOR major type: 2 byte string, 4 array, 5
      // map, 6 tag.
      ds::append_cbor_head(g.encoded, 2, v.bytes.size());
      close_encoded();
      g.pieces.push_back({0, v.bytes.data(), v.bytes.size()});
      return;
    case ds::Value::Kind::Tag:
      open_encoded();
      ds::append_cbor_head(g.encoded, 6, v.tag);
      close_encoded();
      return gather_into(v.tag_inner(), g);
    case ds::Value::Kind::Array:
      open_encoded();
      ds::append_cbor_head(g.encoded, 4, v.array.size());
      close_encoded();
      for (const ds::Value& e : v.array) gather_into(e, g);
      return;
    case ds::Value::Kind::Map:
      open_encoded();
      // A map's head counts entries, not items; each key is then followed by its value.
      ds::append_cbor_head(g.encoded, 5, v.map.size());
      close_encoded();
      for (const ds::MapEntry& e : v.map) {
        gather_into(e.key, g);
        gather_into(e.value, g);
      }
      return;
    default: return;  // no other kind holds a byte string
  }
}

}  // namespace

size_t GatheredValue::size() const {
  size_t n = 0;
  for (const Piece& p : pieces) n += p.size;
  return n;
}

GatheredValue gather_value(const ds::Value& v) {
  GatheredValue g;
  gather_into(v, g);
  return g;
}

platform::Result<ds::Value, RpcError> read_frame(int fd) {
  ds::Bytes body;
  return read_frame_impl(fd, std::nullopt, {}, body);
}

platform::Result<ds::Value, RpcError> read_frame(int fd, ds::Bytes& scratch) {
  return read_frame_impl(fd, std::nullopt, {}, scratch);
}

platform::Result<ds::Value, RpcError> read_frame_until(int fd, Clock::time_point deadline,
                                                       std::chrono::milliseconds limit) {
  ds::Bytes body;
  return read_frame_impl(fd, deadline, limit, body);
}

platform::Result<void, RpcError> write_frame(int fd, const ds::Value& v) {
  return send_frame_bytes(fd, encode_value(v));
}

ds::Value registration_map(const std::string& name, const RegisterOptions& options) {
  ds::Bytes wsid(32, 0);
  // "Tessra" gives 6 bytes and 26 zeros. The cut counts bytes and may split a UTF-8 character,
  // which a byte string can hold.
  for (size_t i = 0; i < name.size() && i < 32; i++) wsid[i] = static_cast<uint8_t>(name[i]);
  ds::Array protocols;
  for (const auto& p : options.protocols) protocols.push_back(ds::text_value(p));
  ds::Map permissions{{ds::text_value("admin"), ds::bool_value(options.admin)}};
  return ds::map_value({
      {ds::text_value("wsid"), ds::bytes_value(std::move(wsid))},
      {ds::text_value("name"), ds::text_value(name)},
      {ds::text_value("protocols"), ds::array_value(std::move(protocols))},
      {ds::text_value("permissions"), ds::map_value(std::move(permissions))},
  });
}

platform::Result<void, RpcError> register_app(int fd, const std::string& name, const RegisterOptions& options) {
  if (auto r = send_all(fd, reinterpret_cast<const uint8_t*>(PREAMBLE), sizeof PREAMBLE); !r) return r;
  return write_frame(fd, registration_map(name, options));
}

platform::Result<void, RpcError> await_ready(int fd, std::chrono::milliseconds limit) {
  // One deadline spans the whole wait, so a stream of other frames cannot prolong it.
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto frame = read_frame_until(fd, deadline, limit);
    if (!frame) return fail(frame.error());
    if (!frame->is_map()) continue;
    // These point into frame, so they are valid for this pass alone. If a key is repeated, its
    // last text value counts.
    const std::string* type = nullptr;
    const std::string* signal = nullptr;
    for (const auto& e : frame->map) {
      if (!e.key.is_text() || !e.value.is_text()) continue;
      if (e.key.text == "type") type = &e.value.text;
      if (e.key.text == "signal") signal = &e.value.text;
    }
    if (type && signal && *type == "signal" && *signal == "ready") {
      return write_frame(fd, ds::map_value({{ds::text_value("ready"), ds::bool_value(true)}}));
    }
  }
}

platform::Result<void, RpcError> FrameWriter::send(const ds::Value& v) {
  // Encoding happens before the lock is taken, so other threads wait just for the socket write.
  GatheredValue body = gather_value(v);
  std::vector<iovec> iov;
  iov.reserve(1 + body.pieces.size());
  for (const GatheredValue::Piece& p : body.pieces) {
    // Offsets become pointers here, once encoded has stopped growing.
    const uint8_t* data = p.data ? p.data : body.encoded.data() + p.offset;
    if (p.size > 0) iov.push_back({const_cast<uint8_t*>(data), p.size});
  }
  // Held until the last partial write is done: frames do not mix, and replace cannot close the
  // descriptor in the middle of one.
  auto stream = platform::lock_or_throw(stream_);
  return send_frame_gathered(stream->get(), body.size(), iov);
}

void FrameWriter::replace(UniqueFd stream) {
  auto s = platform::lock_or_throw(stream_);
  *s = std::move(stream);
}

}  // namespace quor
