/*
 * Matches replies to callers by id. A request or stream registers a channel under a fresh id in
 * the shared pending map, sends its map through the sink, then waits on the channel until
 * dispatch_response fills it. Registration comes before sending, since a reply can arrive before
 * the sink returns. An entry's ReplySender closes its channel when destroyed, so erasing an entry
 * is also how a waiter is woken without a reply. Locks nest one way: a channel's mutex may be
 * taken under the pending lock, not the reverse.
 */
#include "quor-sdk/rpc_client.h"

#include <cstdio>

namespace quor {

using platform::fail;
using Clock = std::chrono::steady_clock;

void ReplyChannel::push(ReplyItem item) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // An item pushed after close is dropped silently, so a receiver that has drained a closed
    // channel sees nothing more.
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<ReplyItem> ReplyChannel::pop(std::optional<Clock::time_point> deadline, bool* timed_out) {
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return !items_.empty() || closed_; };
  if (deadline) {
    // The predicate is checked once more at the deadline, so a queued item is returned even when
    // the deadline has already passed. A timeout means the channel was still open and empty.
    if (!cv_.wait_until(l, *deadline, ready)) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
  } else {
    cv_.wait(l, ready);
  }
  // Queued items go before the closed flag: a channel closed with two items in it yields both,
  // then nothing.
  if (items_.empty()) return std::nullopt;
  ReplyItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

ds::Value request_map(const std::string& op, ds::Value args, uint64_t id) {
  // Built entry by entry: an initializer list would copy the arguments,
  // which for peer.send hold a whole message.
  ds::Map m;
  m.reserve(3);
  m.push_back({ds::text_value("op"), ds::text_value(op)});
  // The arguments must stay the second entry: request_lending and start take them back through
  // map[1].
  m.push_back({ds::text_value("args"), std::move(args)});
  m.push_back({ds::text_value("id"), ds::int_value(ds::Int(id))});
  return ds::map_value(std::move(m));
}

RpcClient::RpcClient(FrameSink sink, std::shared_ptr<FrameWriter> writer, uint64_t first_id)
    : sink_(std::move(sink)),
      pending_(std::make_shared<PendingMap>("pending")),
      next_id_(first_id),
      writer_(std::move(writer)) {}

uint64_t RpcClient::register_pending(std::shared_ptr<ReplyChannel>* channel) {
  // The atomic step gives concurrent callers different ids without the lock. An id is spent even
  // if the send then fails.
  uint64_t id = next_id_.fetch_add(1);
  *channel = std::make_shared<ReplyChannel>();
  auto p = platform::lock_or_throw(*pending_);
  p->insert_or_assign(id, ReplySender(*channel));
  return id;
}

void RpcClient::remove_pending(uint64_t id) {
  // Runs from PendingGuard's destructor, so a lock that yields nothing is skipped here instead of
  // raising an exception.
  auto p = pending_->lock();
  if (p) (*p)->erase(id);
}

// Its waiter finds the channel closed, as when a request times out.
void RpcClient::fail_request(uint64_t id) { remove_pending(id); }

platform::Result<ds::Value, RpcError> RpcClient::request(const std::string& op, ds::Value args) {
  return request_within(op, std::move(args), REQUEST_TIMEOUT);
}

platform::Result<ds::Value, RpcError> RpcClient::request_within(const std::string& op, ds::Value args,
                                                                std::chrono::milliseconds limit) {
  return request_lending(op, args, limit);
}

platform::Result<ds::Value, RpcError> RpcClient::request_keeping(const std::string& op, ds::Value& args) {
  return request_lending(op, args, REQUEST_TIMEOUT);
}

platform::Result<ds::Value, RpcError> RpcClient::request_lending(const std::string& op, ds::Value& args,
                                                                 std::chrono::milliseconds limit) {
  std::shared_ptr<ReplyChannel> channel;
  uint64_t id = register_pending(&channel);
  // Removes the entry on every way out, so a late reply finds nothing.
  struct PendingGuard {
    RpcClient* client;
    uint64_t id;
    ~PendingGuard() { client->remove_pending(id); }
  } guard{this, id};

  ds::Value frame = request_map(op, std::move(args), id);
  auto sent = sink_(frame);
  args = std::move(frame.map[1].value);  // the sink has encoded them: back to the caller
  // Checked after the arguments went back, so the caller still has them when the send failed.
  if (!sent) return fail(sent.error());
  bool timed_out = false;
  // The limit starts once the sink has returned; time spent sending is not counted.
  auto item = channel->pop(Clock::now() + limit, &timed_out);
  // No item and no timeout means the channel was closed without a reply, by a fin, fail_pending or
  // fail_request.
  if (!item) return fail(timed_out ? RpcError::timed_out(limit) : RpcError::disconnected());
  switch (item->kind) {
    case ReplyItem::Kind::Ack: return std::move(item->data);
    case ReplyItem::Kind::Err: return fail(std::move(item->error));
    case ReplyItem::Kind::Sig: return fail(RpcError::decode("unexpected sig frame on one-shot request"));
  }
  return fail(RpcError::disconnected());
}

platform::Result<PendingRequest, RpcError> RpcClient::start(const std::string& op, ds::Value& args) {
  std::shared_ptr<ReplyChannel> channel;
  uint64_t id = register_pending(&channel);
  PendingRequest pending(channel, pending_, id);  // forgets the entry if the send fails
  ds::Value frame = request_map(op, std::move(args), id);
  auto sent = sink_(frame);
  args = std::move(frame.map[1].value);
  if (!sent) return fail(sent.error());
  // The move into the result empties the local's pending_, so its destructor leaves the entry in
  // place for the reply.
  return pending;
}

PendingRequest::~PendingRequest() {
  // Null after a move: the new owner erases the entry.
  if (!pending_) return;
  auto p = pending_->lock();
  if (p) (*p)->erase(id_);
}

platform::Result<ds::Value, RpcError> PendingRequest::wait(std::chrono::milliseconds limit) {
  if (!ch_) return fail(RpcError::disconnected());
  bool timed_out = false;
  // The limit runs from this call, not from start. A timeout leaves the entry registered, so wait
  // can be called again; once an ack or err was taken, a further call gives Disconnected.
  auto item = ch_->pop(Clock::now() + limit, &timed_out);
  if (!item) return fail(timed_out ? RpcError::timed_out(limit) : RpcError::disconnected());
  switch (item->kind) {
    case ReplyItem::Kind::Ack: return std::move(item->data);
    case ReplyItem::Kind::Err: return fail(std::move(item->error));
    case ReplyItem::Kind::Sig: return fail(RpcError::decode("unexpected sig frame on one-shot request"));
  }
  return fail(RpcError::disconnected());
}

platform::Result<Subscription, RpcError> RpcClient::subscribe(const std::string& op, ds::Value args) {
  std::shared_ptr<ReplyChannel> channel;
  uint64_t id = register_pending(&channel);
  if (auto sent = sink_(request_map(op, std::move(args), id)); !sent) {
    // No Subscription exists yet that would erase the entry.
    remove_pending(id);
    return fail(sent.error());
  }
  return Subscription(std::move(channel), pending_, sink_, id);
}

namespace {

// The id of a reply key when its first entry holds an integer that fits in
// a signed 64-bit value.
std::optional<uint64_t> reply_id(const ds::Map& m, std::string_view key) {
  const ds::Value* v = ds::map_get(m, key);
  if (!v || !v->is_integer()) return std::nullopt;
  // Negative values must be refused before the cast: -1 would become 2^64 - 1.
  if (v->integer < 0 || v->integer > ds::Int(INT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(v->integer);
}

}  // namespace

void RpcClient::dispatch_response(ds::Value frame) {
  if (!frame.is_map() || frame.map.empty()) return;
  static const char* const keys[] = {"ack", "err", "sig", "fin"};
  int which = -1;
  uint64_t id = 0;
  // The first key with a usable id wins, in the order of keys. {ack: "1", err: 1} has a text ack
  // id, so it is handled as err 1.
  for (int i = 0; i < 4 && which < 0; i++) {
    if (auto n = reply_id(frame.map, keys[i])) {
      which = i;
      id = *n;
    }
  }
  if (which < 0) return;
  // Moved out of the frame: a stream's item may be a whole file chunk.
  ds::Value* d = ds::map_get(frame.map, "data");
  ds::Value data = d ? std::move(*d) : ds::null_value();

  auto p = platform::lock_or_throw(*pending_);
  auto& map = *p;
  auto it = map.find(id);
  // Reached when the request has timed out or the stream was released before its reply came.
  if (it == map.end()) return;
  switch (which) {
    case 0: {  // ack
      // Moving the sender out leaves the entry without a channel, so the erase closes nothing. The
      // item is pushed first, and the channel closes when sender leaves scope.
      ReplySender sender = std::move(it->second);
      map.erase(it);
      sender.send({ReplyItem::Kind::Ack, std::move(data), {}});
      break;
    }
    case 1: {  // err
      ReplySender sender = std::move(it->second);
      map.erase(it);
      int64_t code = 0;
      std::string msg = "(no message)";
      if (data.is_map()) {
        const ds::Value* c = ds::map_get(data.map, "code");
        // A missing, non-integer or too large code stays 0 and the message is still used: {code:
        // "404", msg: "gone"} gives code 0 with "gone".
        if (c && c->is_integer() && c->integer >= ds::Int(INT64_MIN) && c->integer <= ds::Int(INT64_MAX))
          code = static_cast<int64_t>(c->integer);
        const ds::Value* m = ds::map_get(data.map, "msg");
        if (m && m->is_text()) msg = m->text;
      }
      sender.send({ReplyItem::Kind::Err, {}, RpcError::remote(code, std::move(msg))});
      break;
    }
    case 2:  // sig: the entry stays
      it->second.send({ReplyItem::Kind::Sig, std::move(data), {}});
      break;
    case 3:  // fin
      // Destroying the sender closes the channel: a stream can still read its queued items, a
      // one-shot request gets Disconnected.
      map.erase(it);
      break;
  }
}

void RpcClient::fail_pending() {
  // Declared outside the lock's scope, so that the channels are closed after the lock is released.
  std::unordered_map<uint64_t, ReplySender> dropped;
  {
    auto p = pending_->lock();
    if (!p) return;
    dropped.swap(**p);
  }
  // Dropping the senders closes every channel.
}

std::optional<ds::Value> Subscription::next() { return take(std::nullopt, nullptr); }

std::optional<ds::Value> Subscription::next_until(std::chrono::steady_clock::time_point deadline, bool* timed_out) {
  return take(deadline, timed_out);
}

std::optional<ds::Value> Subscription::take(std::optional<std::chrono::steady_clock::time_point> deadline,
                                            bool* timed_out) {
  if (!ch_) return std::nullopt;
  auto item = ch_->pop(deadline, timed_out);
  if (!item) return std::nullopt;
  switch (item->kind) {
    case ReplyItem::Kind::Sig: return std::move(item->data);
    case ReplyItem::Kind::Err:
      // Logged when the reader reaches the error, after the items queued before it, not when the
      // frame is dispatched.
      fprintf(stderr, "[rpc] subscription id=%llu ended with error: %s\n", static_cast<unsigned long long>(id_),
              item->error.display().c_str());
      return std::nullopt;
    case ReplyItem::Kind::Ack: return std::nullopt;
  }
  return std::nullopt;
}

void Subscription::end() {
  // ch_ is null after a move, so a moved-from object sends nothing. released_ keeps an explicit
  // end() followed by the destructor to one {end: id}.
  if (released_ || !ch_) return;
  released_ = true;
  // The result is ignored because the local entry has to go either way.
  if (sink_) (void)sink_(ds::map_value({{ds::text_value("end"), ds::int_value(ds::Int(id_))}}));
  if (pending_) {
    auto p = pending_->lock();
    if (p) (*p)->erase(id_);
  }
  // Erasing a live entry has closed the channel already; this covers a lock that yielded nothing.
  ch_->close();
}

platform::Result<ds::Value, std::string> forward_request(RpcClient& client, const std::string& op, ds::Value args) {
  auto r = client.request(op, std::move(args));
  if (!r) return fail(r.error().display());
  return std::move(r).value();
}

}  // namespace quor
