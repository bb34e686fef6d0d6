// RpcServer: the in-process server of the RPC maps, for the window and for
// every online peer.
//
// It keeps handlers by method name, sessions with their open requests, and
// for every method name the open requests that are its subscribers (its
// signal endpoint). A request is open from the moment its handler is called
// until a final reply through its responder, an {end: id} from the client
// (answered {fin: id}), or the removal of its session. Once its handler has
// returned, an open request gets every payload broadcast under its method's
// name, so the handler's own first reply comes first. A handler that answers
// with reply_sig and no final reply is a stream.
//
// The server does no I/O: every reply for a message goes through the
// FrameSink that came with it. Sink failures are ignored.
//
// Thread safety: all operations may be called from any thread. The locks
// "methods" (read-write), "sessions" and "endpoints" are never held together,
// nor while a handler or a sink runs. A poisoned lock throws PoisonedLock
// "<name> poisoned" where the operation cannot go on without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document-store/value.h"
#include "quor-sdk/rpc_client.h"

namespace quor {

class RpcServer;
class RpcServerState;  // the tables, shared by the server's copies and its responders

struct RpcRequest {
  std::string op;
  ds::Value args;  // as it came, or an empty array when the message had none
  uint64_t id = 0;
  uint64_t session = 0;
};

// How a handler answers. Copies share one `finished` flag: of all final
// replies (ack, fin, err, error) of one request only the first is sent.
// reply_sig always sends. Dropping a responder sends nothing. An ack that
// the sink refuses as past the frame cap (OversizedFrame) is answered with
// error 413 reply_too_large_text instead.
// "reply too large: {n} bytes, over the frame cap of 4194304; ask for a smaller page"
std::string reply_too_large_text(uint64_t bytes);

class RpcResponder {
 public:
  RpcResponder(FrameSink sink, std::shared_ptr<RpcServerState> server, uint64_t id, uint64_t session);

  void reply_sig(ds::Value data) const;
  void reply_ack(ds::Value data) const;
  void reply_fin() const;
  void reply_err(ds::Value data) const;
  void reply_error(int64_t code, const std::string& msg) const;

  bool finished() const { return finished_->load(); }
  uint64_t id() const { return id_; }
  uint64_t session() const { return session_; }

 private:
  // True for the first final reply only.
  bool claim_final() const { return !finished_->exchange(true); }
  void close() const;

  FrameSink sink_;
  std::shared_ptr<RpcServerState> server_;
  std::shared_ptr<std::atomic<bool>> finished_;
  uint64_t id_;
  uint64_t session_;
};

using RpcHandler = std::function<void(RpcRequest, RpcResponder)>;

// The protocol servers' "signals": one item ["ok"], then the request stays
// open as a subscriber of the endpoint "signals".
RpcHandler sync_signals_method();

// {"err": id, "data": {"code": code, "msg": msg}}.
ds::Value dispatch_error_reply(uint64_t id, int64_t code, const std::string& msg);

class RpcServer {
 public:
  RpcServer();  // empty tables; session ids from 1

  // The later registration under a name wins.
  void register_method(const std::string& name, RpcHandler handler);
  uint64_t add_session();
  // Drops the session and its open requests; sends nothing.
  void remove_session(uint64_t session);
  // remove_session that returns the ids of the requests it left open (their
  // clients were told nothing).
  std::vector<uint64_t> take_session(uint64_t session);
  // Handles one incoming message: a cancel {end: id}, or a call {op, args,
  // id}. An unknown method gets 300 "No method found: {}", a map with an id
  // but no usable op 400 "Invalid message format". The handler runs on this
  // thread; an exception escaping it is answered with 500 when it has not
  // answered yet.
  void dispatch(const ds::Value& message, FrameSink sink, uint64_t session);
  // {sig: id, data: payload} to every open request of the endpoint.
  void broadcast(const std::string& endpoint, const ds::Value& payload);
  void close_request(uint64_t session, uint64_t id);
  // True while the request has had no final reply, no cancel, and its
  // session is still there; long-running stream handlers poll it to stop.
  bool is_open(uint64_t session, uint64_t id) const;

 private:
  std::shared_ptr<RpcServerState> state_;
};

}  // namespace quor
