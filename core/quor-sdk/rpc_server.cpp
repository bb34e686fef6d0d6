/*
 * Routes decoded messages to registered handlers and keeps track of which requests are still open,
 * so that later broadcasts can reach them. dispatch records a call under its session, runs the
 * handler with a responder, and afterwards enters the request in the endpoint table if it is still
 * open. The session table decides whether a request is open; the endpoint table is an index by
 * method name that broadcast checks against it. Final replies, cancels and session removal take
 * the session entry out first and the endpoint entry second, which the last step of dispatch
 * relies on.
 */
#include "quor-sdk/rpc_server.h"

#include <exception>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/guarded.h"

namespace quor {

namespace {

// The method table: many readers or one writer. A writer that unwinds while
// holding it poisons it, like platform::Guarded.
class MethodTable {
 public:
  // The caller gets its own shared pointer, so a handler replaced by put while it runs stays alive
  // until that call ends. An unknown name gives null.
  std::shared_ptr<const RpcHandler> find(const std::string& name) {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (poisoned_.load()) throw PoisonedLock("methods poisoned");
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
  }
  void put(const std::string& name, std::shared_ptr<const RpcHandler> h) {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (poisoned_.load()) throw PoisonedLock("methods poisoned");
    try {
      // operator[] creates the slot or finds the old one, so a second registration overwrites the
      // first. An exception here poisons the table, and later find and put calls throw.
      map_[name] = std::move(h);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

 private:
  std::shared_mutex mu_;  // "methods"
  std::atomic<bool> poisoned_{false};
  std::unordered_map<std::string, std::shared_ptr<const RpcHandler>> map_;
};

struct OpenRequest {
  std::string method;
  FrameSink sink;
};

using Session = std::unordered_map<uint64_t, OpenRequest>;
using Pair = std::pair<uint64_t, uint64_t>;  // (session, request id)

// Goes through ds::Int because ids up to 2^64-1 do not fit a signed 64-bit integer.
ds::Value id_value(uint64_t id) { return ds::int_value(ds::Int(id)); }

ds::Value reply_map(const char* key, uint64_t id, ds::Value data) {
  // Entry by entry, so that the data (a file chunk, say) is moved, not copied.
  ds::Map m;
  m.reserve(2);
  m.push_back({ds::text_value(key), id_value(id)});
  m.push_back({ds::text_value("data"), std::move(data)});
  return ds::map_value(std::move(m));
}

// A message's first entry under `key` as an id 0 .. 2^64-1.
std::optional<uint64_t> u64_entry(const ds::Map& m, std::string_view key) {
  const ds::Value* v = ds::map_get(m, key);
  // The range is checked in the wider ds::Int before the cast: -1 and 2^64 give nullopt instead of
  // wrapping to 2^64-1 and 0.
  if (!v || !v->is_integer() || v->integer < 0 || v->integer > ds::Int(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(v->integer);
}

}  // namespace

// Shared between the server and the responders it makes, so a responder kept past dispatch can
// still close its request.
class RpcServerState {
 public:
  MethodTable methods;
  platform::Guarded<std::unordered_map<uint64_t, Session>> sessions{"sessions"};
  // Method name to subscribers. The session is part of each pair because two sessions may use the
  // same request id. A name whose last subscriber leaves is erased.
  platform::Guarded<std::unordered_map<std::string, std::set<Pair>>> endpoints{"endpoints"};
  std::atomic<uint64_t> next_session_id{1};

  // Takes (s, id) out of its endpoint; skipped when "endpoints" is poisoned.
  void leave_endpoint(const std::string& method, uint64_t s, uint64_t id) {
    auto eps = endpoints.lock();
    if (!eps) return;
    auto it = (*eps)->find(method);
    if (it == (*eps)->end()) return;
    it->second.erase({s, id});
    if (it->second.empty()) (*eps)->erase(it);
  }

  // Takes the session out of the tables; its open requests are returned.
  Session take_session(uint64_t s) {
    Session removed;
    {
      // A poisoned session table throws here, whereas poisoned endpoints below only skip the
      // clean-up: the session is gone by then and the caller still gets its open requests.
      auto ss = platform::lock_or_throw(sessions);
      auto it = ss->find(s);
      if (it == ss->end()) return removed;
      removed = std::move(it->second);
      ss->erase(it);
    }
    auto eps = endpoints.lock();
    if (!eps) return removed;
    for (auto& [id, req] : removed) {
      auto it = (*eps)->find(req.method);
      // A request whose handler is still running has not joined an endpoint yet, so a missing name
      // is normal here.
      if (it == (*eps)->end()) continue;
      it->second.erase({s, id});
      if (it->second.empty()) (*eps)->erase(it);
    }
    return removed;
  }

  // Closes a request without sending anything. Unknown sessions and ids are ignored, so closing
  // twice, or after a cancel, does nothing. The method name is moved out before the erase because
  // leave_endpoint needs it once the session lock is released.
  void close_request(uint64_t s, uint64_t id) {
    std::string method;
    {
      auto ss = sessions.lock();
      if (!ss) return;
      auto sit = (*ss)->find(s);
      if (sit == (*ss)->end()) return;
      auto rit = sit->second.find(id);
      if (rit == sit->second.end()) return;
      method = std::move(rit->second.method);
      sit->second.erase(rit);
    }
    leave_endpoint(method, s, id);
  }
};

RpcResponder::RpcResponder(FrameSink sink, std::shared_ptr<RpcServerState> server, uint64_t id, uint64_t session)
    : sink_(std::move(sink)),
      server_(std::move(server)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      id_(id),
      session_(session) {}

void RpcResponder::reply_sig(ds::Value data) const { (void)sink_(reply_map("sig", id_, std::move(data))); }

void RpcResponder::close() const {
  if (server_) server_->close_request(session_, id_);
}

void RpcResponder::reply_ack(ds::Value data) const {
  if (!claim_final()) return;
  // If the sink refuses this frame for its size, the error goes straight to sink_ and not through
  // reply_err: claim_final has been used up above, so reply_err would return without sending.
  auto sent = sink_(reply_map("ack", id_, std::move(data)));
  // A reply past the frame cap is never sent: the asker hears why instead of
  // losing its connection or waiting out its time limit.
  if (!sent && sent.error().kind == RpcError::Kind::OversizedFrame)
    (void)sink_(reply_map("err", id_,
                          ds::map_value({{ds::text_value("code"), ds::int_value(413)},
                                         {ds::text_value("msg"), ds::text_value(reply_too_large_text(sent.error().length))}})));
  close();
}

void RpcResponder::reply_fin() const {
  if (!claim_final()) return;
  (void)sink_(ds::map_value({{ds::text_value("fin"), id_value(id_)}}));
  close();
}

void RpcResponder::reply_err(ds::Value data) const {
  if (!claim_final()) return;
  (void)sink_(reply_map("err", id_, std::move(data)));
  close();
}

void RpcResponder::reply_error(int64_t code, const std::string& msg) const {
  reply_err(ds::map_value({{ds::text_value("code"), ds::int_value(code)}, {ds::text_value("msg"), ds::text_value(msg)}}));
}

std::string reply_too_large_text(uint64_t bytes) {
  return "reply too large: " + std::to_string(bytes) + " bytes, over the frame cap of " +
         std::to_string(MAX_FRAME_BODY) + "; ask for a smaller page";
}

RpcHandler sync_signals_method() {
  // No final reply is made, so dispatch finds the request still open when the handler returns and
  // subscribes it.
  return [](RpcRequest, RpcResponder r) { r.reply_sig(ds::array_value({ds::text_value("ok")})); };
}

ds::Value dispatch_error_reply(uint64_t id, int64_t code, const std::string& msg) {
  return reply_map("err", id,
                   ds::map_value({{ds::text_value("code"), ds::int_value(code)}, {ds::text_value("msg"), ds::text_value(msg)}}));
}

RpcServer::RpcServer() : state_(std::make_shared<RpcServerState>()) {}

void RpcServer::register_method(const std::string& name, RpcHandler handler) {
  state_->methods.put(name, std::make_shared<const RpcHandler>(std::move(handler)));
}

uint64_t RpcServer::add_session() {
  // fetch_add gives each caller its own id without needing the session lock.
  uint64_t id = state_->next_session_id.fetch_add(1);
  auto ss = platform::lock_or_throw(state_->sessions);
  ss->emplace(id, Session{});
  return id;
}

void RpcServer::remove_session(uint64_t session) { (void)state_->take_session(session); }

std::vector<uint64_t> RpcServer::take_session(uint64_t session) {
  std::vector<uint64_t> open;
  for (const auto& [id, req] : state_->take_session(session)) open.push_back(id);
  return open;
}

void RpcServer::close_request(uint64_t session, uint64_t id) { state_->close_request(session, id); }

bool RpcServer::is_open(uint64_t session, uint64_t id) const {
  auto ss = state_->sessions.lock();
  // A poisoned table reads as "not open" instead of throwing, so a handler that polls this stops.
  if (!ss) return false;
  auto sit = (*ss)->find(session);
  return sit != (*ss)->end() && sit->second.count(id) != 0;
}

void RpcServer::dispatch(const ds::Value& message, FrameSink sink, uint64_t session) {
  if (!message.is_map() || message.map.empty()) return;
  const ds::Map& m = message.map;

  // Cancels are looked at before op: a usable end id makes the whole message a cancel, even when
  // nothing is open under it. An end that is text or out of range gives nullopt, and the message
  // is then read as a call.
  if (auto end = u64_entry(m, "end")) {
    std::string method;
    {
      auto ss = platform::lock_or_throw(state_->sessions);
      auto sit = ss->find(session);
      if (sit == ss->end()) return;
      auto rit = sit->second.find(*end);
      if (rit == sit->second.end()) return;
      method = std::move(rit->second.method);
      sit->second.erase(rit);
    }
    state_->leave_endpoint(method, session, *end);
    (void)sink(ds::map_value({{ds::text_value("fin"), id_value(*end)}}));
    return;
  }

  const ds::Value* op = ds::map_get(m, "op");
  auto id = u64_entry(m, "id");
  if (!op || !op->is_text()) {
    if (id) (void)sink(dispatch_error_reply(*id, 400, "Invalid message format"));
    return;
  }
  // Without a usable id no reply can be addressed, so the message is dropped.
  if (!id) return;
  const ds::Value* args = ds::map_get(m, "args");

  // The method is looked up before the session, so an unknown name is answered even for a session
  // that does not exist, while a known one is dropped silently below.
  auto handler = state_->methods.find(op->text);
  if (!handler) {
    (void)sink(dispatch_error_reply(*id, 300, "No method found: " + op->text));
    return;
  }
  {
    auto ss = platform::lock_or_throw(state_->sessions);
    auto sit = ss->find(session);
    if (sit == ss->end()) return;
    // Recorded before the handler runs, so that a final reply made inside it finds an entry to
    // erase and is_open is true meanwhile. The sink is copied here because the responder takes the
    // original below. An id still open in this session is overwritten.
    sit->second.insert_or_assign(*id, OpenRequest{op->text, sink});
  }

  RpcRequest request{op->text, args ? *args : ds::array_value(), *id, session};
  RpcResponder responder(std::move(sink), state_, *id, session);
  // A handler that throws must still answer its caller exactly once.
  try {
    (*handler)(std::move(request), responder);
  } catch (const std::exception& e) {
    responder.reply_error(500, std::string("internal error: ") + e.what());
  } catch (...) {
    responder.reply_error(500, "internal error");
  }
  // Broadcasts start once the handler is done, so that its own first reply
  // (a stream's ["ok"]) goes out ahead of them. The session table stays held
  // so that a final reply on another thread cannot leave a stale entry.
  auto ss = platform::lock_or_throw(state_->sessions);
  auto sit = ss->find(session);
  // A request answered during its handler has already been erased by close, so it does not
  // subscribe.
  if (sit == ss->end() || sit->second.count(*id) == 0) return;
  // Sessions is locked first and endpoints second. A thread closing this request must wait for
  // sessions to erase the entry, and then removes the pair inserted here. Code that held endpoints
  // while waiting for sessions could deadlock with this.
  auto eps = platform::lock_or_throw(state_->endpoints);
  (*eps)[op->text].insert({session, *id});
}

void RpcServer::broadcast(const std::string& endpoint, const ds::Value& payload) {
  // Copies the subscribers, then their sinks, and sends with both locks released, so a slow sink
  // does not hold up other requests. A request closed between the two steps is skipped; one closed
  // after its sink was copied can still get this payload.
  std::vector<Pair> pairs;
  {
    auto eps = platform::lock_or_throw(state_->endpoints);
    auto it = eps->find(endpoint);
    if (it == eps->end()) return;
    pairs.assign(it->second.begin(), it->second.end());
  }
  std::vector<std::pair<uint64_t, FrameSink>> targets;
  {
    auto ss = platform::lock_or_throw(state_->sessions);
    // Pairs come in std::set order, by session and then by id: (1, 9) goes before (2, 3).
    for (const auto& [s, id] : pairs) {
      auto sit = ss->find(s);
      if (sit == ss->end()) continue;
      auto rit = sit->second.find(id);
      if (rit == sit->second.end()) continue;
      targets.emplace_back(id, rit->second.sink);
    }
  }
  for (auto& [id, sink] : targets) (void)sink(reply_map("sig", id, payload));
}

}  // namespace quor
