/*
 * Connects an application to the core and keeps one reader thread per client, which hands replies
 * to the RpcClient and puts peer notices and frames into the event queue. Setup runs in a fixed
 * order: connect, register, wait for ready, then start the thread, so the handshake never competes
 * with the reader for bytes. The writer, the reader and the destructor hold separate duplicates of
 * one socket; a shutdown through one acts on the connection they share, and that wakes a blocked
 * read. After a loss the reader itself repeats the setup and swaps the new socket in under the
 * same RpcClient.
 */
#include "quor-sdk/app_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace quor {

using platform::fail;
using Clock = std::chrono::steady_clock;

// The hook is copied under the lock but called after it is released, so it may pop events or set
// another hook without deadlock. The shared pointer keeps the function alive if set_on_push
// replaces it meanwhile; a replaced hook can therefore still run once after that call has
// returned.
void AppEventQueue::push(AppEvent e) {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(std::move(e));
    hook = on_push_;
  }
  cv_.notify_all();
  if (hook) (*hook)();
}

void AppEventQueue::set_on_push(std::function<void()> hook) {
  // An empty function becomes a null pointer, because calling an empty std::function would throw
  // in push.
  auto h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> l(mu_);
  on_push_ = std::move(h);
}

std::optional<AppEvent> AppEventQueue::try_pop() {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.empty()) return std::nullopt;
  AppEvent e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<AppEvent> AppEventQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(mu_);
  // The condition is tested before the first wait, so an event already queued is returned at once,
  // and a spurious wake-up does not end the wait early.
  if (!cv_.wait_for(l, wait, [&] { return !items_.empty(); })) return std::nullopt;
  AppEvent e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::chrono::seconds next_reconnect_delay(std::chrono::seconds d) {
  // 1 s gives 2 s and 2 s gives 4 s, but 4 s gives 5 s, not 8 s.
  return d < std::chrono::seconds(3) ? 2 * d : std::chrono::seconds(5);
}

std::vector<std::chrono::seconds> reconnect_schedule(size_t n) {
  std::vector<std::chrono::seconds> at;
  std::chrono::seconds t{0}, d = FIRST_RECONNECT_DELAY;
  for (size_t i = 0; i < n; i++) {
    // The start is noted before the wait is added: t runs 0, 0+1, 1+2, 3+4, 7+5.
    at.push_back(t);
    t += d;
    d = next_reconnect_delay(d);
  }
  return at;
}

platform::Result<UniqueFd, RpcError> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  // The path must be shorter than the array so that the zeroed address keeps a terminating zero. A
  // zero byte inside it would cut the name short.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return fail(RpcError::io("invalid socket path"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(RpcError::io_errno(errno));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &APP_SOCKET_SNDBUF, sizeof APP_SOCKET_SNDBUF);  // less is fine
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // A signal that interrupts connect says nothing about the core, so the call is repeated; other
    // errors end the attempt.
    if (errno != EINTR) return fail(RpcError::io_errno(errno));
  }
}

namespace {

// The reader thread: reads frames, routes replies, turns notices into events
// and reconnects when the connection is lost.
class Reader {
 public:
  Reader(UniqueFd fd, std::shared_ptr<RpcClient> rpc, std::shared_ptr<AppClient::Shared> shared,
         std::optional<ReconnectInfo> reconnect)
      : fd_(std::move(fd)), rpc_(std::move(rpc)), shared_(std::move(shared)), reconnect_(std::move(reconnect)) {}

  void run() {
    for (;;) {
      auto frame = read_frame(fd_.get(), body_);
      // Any failed read counts as a lost connection. When on_lost returns true, fd_ is already the
      // new socket and reading goes on there.
      if (!frame) {
        if (!on_lost()) return;
        continue;
      }
      handle(std::move(*frame));
    }
  }

 private:
  // Taken by value so that a peer's frame (a file chunk, say) is moved on,
  // not copied.
  void handle(ds::Value frame) {
    if (!frame.is_map() || frame.map.empty()) return rpc_->dispatch_response(std::move(frame));
    const ds::Value* type = nullptr;
    for (const auto& e : frame.map)
      if (e.key.is_text("type")) {
        type = &e.value;
        break;
      }
    if (type && type->is_text("peer")) return on_peer_notice(frame);
    if (type && type->is_text("frame")) return on_peer_frame(frame);
    // Whatever is not a peer notice or a peer frame goes to the RpcClient, including frames of
    // another type such as "signal".
    rpc_->dispatch_response(std::move(frame));
  }

  void on_peer_notice(const ds::Value& frame) {
    const ds::Value* peer = ds::map_get(frame.map, "peer");
    if (!peer) return;
    auto rec = PeerRecord::from_value(*peer);
    if (!rec) return;
    std::string key = peer_key(*rec);
    auto it = peer_states_.find(key);
    if (it != peer_states_.end() && it->second == rec->online) return;
    // A peer first heard of as offline is neither reported nor remembered, so PeerOffline only
    // follows a PeerOnline from the same connection.
    if (it == peer_states_.end() && !rec->online) return;
    peer_states_[key] = rec->online;
    AppEvent e;
    e.kind = rec->online ? AppEvent::Kind::PeerOnline : AppEvent::Kind::PeerOffline;
    e.peer = std::move(rec).value();
    shared_->events.push(std::move(e));
  }

  void on_peer_frame(ds::Value& frame) {
    const ds::Value* peer = ds::map_get(frame.map, "peer");
    ds::Value* data = ds::map_get(frame.map, "data");
    if (!peer || !data || !data->is_bytes()) return;
    // The sender of a frame need not carry an online flag, and the frame leaves peer_states_ as it
    // was.
    auto rec = PeerRecord::from_value(*peer, /*online_required=*/false);
    if (!rec) return;
    AppEvent e;
    e.kind = AppEvent::Kind::Frame;
    e.peer = std::move(rec).value();
    e.data = std::move(data->bytes);
    shared_->events.push(std::move(e));
  }

  // False when the thread is to end.
  bool on_lost() {
    // Waiting callers are released first, since reconnecting below may take many seconds or never
    // succeed.
    rpc_->fail_pending();
    shared_->events.push(AppEvent{AppEvent::Kind::Disconnected, {}, {}});
    if (shared_->shutdown.load() || !reconnect_) return false;

    std::chrono::seconds delay = FIRST_RECONNECT_DELAY;
    UniqueFd fresh;
    for (;;) {
      if (attempt(&fresh)) break;
      if (!pause(delay)) return false;
      delay = next_reconnect_delay(delay);
      if (shared_->shutdown.load()) return false;
    }

    // The writer gets the new socket before Reconnected is pushed, so a request made in answer to
    // that event goes out on the new connection.
    if (auto d = dup_fd(fresh.get())) {
      if (rpc_->writer()) rpc_->writer()->replace(std::move(d).value());
    }
    if (auto d = dup_fd(fresh.get())) {
      if (auto fds = shared_->shutdown_fd.lock()) (*fds)->current = std::move(d).value();
    }
    // The new connection starts with no known peers. With the old states kept, a peer still online
    // would look unchanged and its notice would be dropped.
    peer_states_.clear();
    fd_ = std::move(fresh);
    shared_->events.push(AppEvent{AppEvent::Kind::Reconnected, {}, {}});
    return true;
  }

  // One connection attempt: connect, register, wait for ready. The socket is
  // published while it is in use so that the destructor can interrupt it.
  bool attempt(UniqueFd* out) {
    auto fd = connect_unix(reconnect_->socket_path);
    if (!fd) return false;
    {
      auto fds = shared_->shutdown_fd.lock();
      if (!fds) return false;
      (*fds)->attempt = fd->get();
    }
    // The flag is read after the socket is published, while the destructor sets the flag before it
    // looks for the socket. So either the destructor finds the socket and shuts it down, or this
    // test sees the flag.
    bool ok = !shared_->shutdown.load() && register_app(fd->get(), reconnect_->name, reconnect_->options).ok() &&
              await_ready(fd->get()).ok();
    // The number is withdrawn before the descriptor can be closed, or the destructor might shut
    // down an unrelated socket that had reused it.
    if (auto fds = shared_->shutdown_fd.lock()) (*fds)->attempt = -1;
    if (!ok) return false;
    *out = std::move(fd).value();
    return true;
  }

  // Waits d on the monotonic clock in steps of 100 ms; false once shutdown is set.
  bool pause(std::chrono::seconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (shared_->shutdown.load()) return false;
      // The last step is cut to the time left. If the deadline passes in between, the step is
      // negative and sleep_for returns at once.
      auto step = std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now());
      std::this_thread::sleep_for(step);
    }
    return true;
  }

  UniqueFd fd_;
  ds::Bytes body_;  // every frame's body is read into it (read_frame)
  std::shared_ptr<RpcClient> rpc_;
  std::shared_ptr<AppClient::Shared> shared_;
  std::optional<ReconnectInfo> reconnect_;
  // The online state last reported for each peer_key. Only the reader thread uses it, so it has no
  // lock.
  std::unordered_map<std::string, bool> peer_states_;
};

}  // namespace

platform::Result<std::unique_ptr<AppClient>, RpcError> AppClient::connect_fd(int fd, const std::string& name,
                                                                           const RegisterOptions& options,
                                                                           std::optional<ReconnectInfo> reconnect) {
  // Closes the descriptor on either error return; release() hands it on once the handshake is
  // done.
  UniqueFd owned(fd);
  if (auto r = register_app(fd, name, options); !r) return fail(r.error());
  if (auto r = await_ready(fd); !r) return fail(r.error());
  return start_reader(owned.release(), std::move(reconnect));
}

platform::Result<std::unique_ptr<AppClient>, RpcError> AppClient::from_fd(int fd, const std::string& name,
                                                                        const RegisterOptions& options) {
  auto d = dup_fd(fd);
  if (!d) return fail(d.error());
  return connect_fd(d->release(), name, options, std::nullopt);
}

platform::Result<std::unique_ptr<AppClient>, RpcError> AppClient::start_reader(
    int fd, std::optional<ReconnectInfo> reconnect) {
  UniqueFd stream(fd);
  auto reader_fd = dup_fd(fd);
  if (!reader_fd) return fail(reader_fd.error());
  auto shutdown_fd = dup_fd(fd);
  if (!shutdown_fd) return fail(shutdown_fd.error());

  std::unique_ptr<AppClient> client(new AppClient());
  auto writer = std::make_shared<FrameWriter>(std::move(stream));
  client->rpc_ = std::make_shared<RpcClient>([writer](const ds::Value& v) { return writer->send(v); }, writer);
  client->shared_ = std::make_shared<Shared>();
  (*client->shared_->shutdown_fd.lock())->current = std::move(shutdown_fd).value();
  try {
    // The lambda's shared pointer keeps the Reader alive for as long as the thread runs. If the
    // thread cannot start, the client's destructor finds nothing to join.
    client->reader_ = std::thread(
        [r = std::make_shared<Reader>(std::move(reader_fd).value(), client->rpc_, client->shared_,
                                      std::move(reconnect))] { r->run(); });
  } catch (const std::system_error& e) {
    return fail(RpcError::io(std::string("start the reader thread: ") + e.what()));
  }
  return client;
}

// The flag is set before the shutdown so that the woken reader ends instead of reconnecting. The
// client must not be destroyed from its on_event hook: that runs on the reader thread, which
// cannot join itself.
AppClient::~AppClient() {
  shared_->shutdown.store(true);
  if (auto fds = shared_->shutdown_fd.lock()) {
    if ((*fds)->current.valid()) ::shutdown((*fds)->current.get(), SHUT_RDWR);
    if ((*fds)->attempt >= 0) ::shutdown((*fds)->attempt, SHUT_RDWR);
  }
  rpc_->fail_pending();
  if (reader_.joinable()) reader_.join();
}

std::optional<std::pair<std::string, std::vector<ds::Value>>> signal_stream_next(Subscription& signals) {
  for (;;) {
    auto item = signals.next();
    if (!item) return std::nullopt;
    // The empty check comes before front(), which needs an element. An item ["t", 1, 2] passes and
    // gives "t" with the rest {1, 2}.
    if (!item->is_array() || item->array.empty() || !item->array.front().is_text()) continue;
    std::string topic = item->array.front().text;
    std::vector<ds::Value> rest(std::make_move_iterator(item->array.begin() + 1),
                                std::make_move_iterator(item->array.end()));
    return std::make_pair(std::move(topic), std::move(rest));
  }
}

}  // namespace quor
