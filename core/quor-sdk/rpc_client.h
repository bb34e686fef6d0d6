// RpcClient: the requesting end of the RPC maps.
//
// Out: {op, args, id}, and {end: id} to release a stream. Back: {ack: id,
// data}, {err: id, data: {code, msg}}, {sig: id, data}, {fin: id}. The client
// never reads a connection: its owner feeds it every reply map
// (dispatch_response) and tells it when the connection is gone (fail_pending).
// Ids start at 1, are shared by requests and streams and never reused, also
// across reconnections.
//
// Thread safety: every member may be called from any thread. The lock
// "pending" guards only the map of waiting requests; it is never held while
// the sink runs or while a caller waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_error.h"

namespace quor {

// Takes one RPC map and sends it on; may be called from several threads.
using FrameSink = std::function<platform::Result<void, RpcError>(const ds::Value&)>;

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{15000};

// One reply routed to a waiting request or stream.
struct ReplyItem {
  enum class Kind { Sig, Ack, Err };
  Kind kind = Kind::Ack;
  ds::Value data;   // Sig, Ack
  RpcError error;   // Err (always Remote)
};

// An unbounded single-receiver channel. The sending side closes it when it
// is dropped; the receiver then sees no further items.
class ReplyChannel {
 public:
  void push(ReplyItem item);
  void close();
  // The next item; nothing once the channel is closed and drained, or when
  // the deadline passes (timed_out is then set).
  std::optional<ReplyItem> pop(std::optional<std::chrono::steady_clock::time_point> deadline, bool* timed_out);

 private:
  std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<ReplyItem> items_;
  bool closed_ = false;
};

// The sending end kept in `pending`; closes the channel when dropped.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      if (ch_) ch_->close();  // the entry it replaces is dropped
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~ReplySender() {
    if (ch_) ch_->close();
  }
  void send(ReplyItem item) { ch_->push(std::move(item)); }

 private:
  std::shared_ptr<ReplyChannel> ch_;
};

using PendingMap = platform::Guarded<std::unordered_map<uint64_t, ReplySender>>;

// A stream's receiving end. Releasing it (end() or destruction) sends
// {end: id}, also when the stream has already ended.
class Subscription {
 public:
  Subscription(std::shared_ptr<ReplyChannel> ch, std::shared_ptr<PendingMap> pending, FrameSink sink, uint64_t id)
      : ch_(std::move(ch)), pending_(std::move(pending)), sink_(std::move(sink)), id_(id) {}
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;
  Subscription(const Subscription&) = delete;
  ~Subscription() { end(); }

  // Blocks until the next {sig} item; nothing at the end of the stream ({fin},
  // {ack}, {err} (logged), lost connection). Every call after the end returns
  // nothing at once.
  std::optional<ds::Value> next();
  // next() that gives up at the deadline and then sets *timed_out (which
  // may be null); the stream stays open.
  std::optional<ds::Value> next_until(std::chrono::steady_clock::time_point deadline, bool* timed_out);
  void end();
  uint64_t id() const { return id_; }

 private:
  std::shared_ptr<ReplyChannel> ch_;
  std::shared_ptr<PendingMap> pending_;
  FrameSink sink_;
  uint64_t id_;
  bool released_ = false;

  std::optional<ds::Value> take(std::optional<std::chrono::steady_clock::time_point> deadline, bool* timed_out);
};

// A request sent whose final reply is taken later (RpcClient::start), so
// that a caller can keep several in flight. Releasing it forgets the reply.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<ReplyChannel> ch, std::shared_ptr<PendingMap> pending, uint64_t id)
      : ch_(std::move(ch)), pending_(std::move(pending)), id_(id) {}
  PendingRequest(PendingRequest&& o) noexcept : ch_(std::move(o.ch_)), pending_(std::move(o.pending_)), id_(o.id_) {}
  PendingRequest& operator=(PendingRequest&&) = delete;
  PendingRequest(const PendingRequest&) = delete;
  ~PendingRequest();

  // Waits up to `limit` for the final reply: as RpcClient::request answers.
  platform::Result<ds::Value, RpcError> wait(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<ReplyChannel> ch_;
  std::shared_ptr<PendingMap> pending_;
  uint64_t id_;
};

class RpcClient {
 public:
  // `writer` is set only for the core's client, so that a reconnection can
  // put a new stream under the same client. Request ids count up from
  // `first_id`.
  explicit RpcClient(FrameSink sink, std::shared_ptr<FrameWriter> writer = nullptr, uint64_t first_id = 1);

  // One request; waits up to 15 s for its final reply. The reply's data (null
  // when it has none), or the sink's error, Remote, Timeout, Disconnected, or
  // Decode "unexpected sig frame on one-shot request".
  platform::Result<ds::Value, RpcError> request(const std::string& op, ds::Value args);
  // The same with another time limit.
  platform::Result<ds::Value, RpcError> request_within(const std::string& op, ds::Value args,
                                                       std::chrono::milliseconds limit);
  // request() that gives the arguments back once they are sent, so that a
  // caller that may repeat the request (a large peer.send) need not copy them.
  platform::Result<ds::Value, RpcError> request_keeping(const std::string& op, ds::Value& args);
  // Sends one request and returns at once; the arguments are given back once
  // sent, as with request_keeping. Requests leave in the order of the calls.
  platform::Result<PendingRequest, RpcError> start(const std::string& op, ds::Value& args);
  // Opens a stream; returns at once. No time limit applies to it.
  platform::Result<Subscription, RpcError> subscribe(const std::string& op, ds::Value args);

  // Routes one reply map to its waiting caller; anything else is ignored.
  void dispatch_response(ds::Value frame);
  // Ends every waiting request (Disconnected) and every open stream.
  void fail_pending();
  // Ends the one request or stream of that id the same way: its frame never
  // reached the other side, so no reply will come.
  void fail_request(uint64_t id);

  const std::shared_ptr<FrameWriter>& writer() const { return writer_; }
  // The id the next request will take (diagnostics and tests).
  uint64_t next_request_id() const { return next_id_.load(); }

 private:
  platform::Result<ds::Value, RpcError> request_lending(const std::string& op, ds::Value& args,
                                                        std::chrono::milliseconds limit);
  uint64_t register_pending(std::shared_ptr<ReplyChannel>* channel);
  void remove_pending(uint64_t id);

  FrameSink sink_;
  std::shared_ptr<PendingMap> pending_;
  std::atomic<uint64_t> next_id_;
  std::shared_ptr<FrameWriter> writer_;
};

// {op, args, id} with the keys in this order.
ds::Value request_map(const std::string& op, ds::Value args, uint64_t id);

// RpcClient::request with the error rendered as its display text.
platform::Result<ds::Value, std::string> forward_request(RpcClient& client, const std::string& op, ds::Value args);

}  // namespace quor
