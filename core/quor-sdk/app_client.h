// AppClient: the application's registered connection to the Quor core.
//
// It owns the RpcClient for the core's operations (its sink is the frame
// writer of the connection), one reader thread that reads every frame the
// core sends, and a queue of AppEvents (peer notices and peer frames for the
// sync runner). When the connection is lost and the client knows where the
// core listens (ReconnectInfo), the reader connects again on its own:
// at once, then after waits of 1, 2, 4, 5, 5, ... seconds; each attempt
// registers again and waits at most READY_TIMEOUT for "ready". The new
// connection goes under the same RpcClient, so holders keep working and ids
// keep counting.
//
// Thread safety: rpc() and the event calls may be used from any thread; the
// reader thread is the only reader of the socket and never takes the
// application's "app" lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_error.h"
#include "quor-sdk/value_readers.h"

namespace quor {

// What is needed to connect and register again.
struct ReconnectInfo {
  std::string socket_path;
  std::string name;
  RegisterOptions options;
};

struct AppEvent {
  enum class Kind { PeerOnline, PeerOffline, Frame, Disconnected, Reconnected };
  Kind kind = Kind::Disconnected;
  PeerRecord peer;  // PeerOnline, PeerOffline, Frame
  ds::Bytes data;   // Frame: the payload the peer application sent
};

// Unbounded; pushing never blocks.
class AppEventQueue {
 public:
  void push(AppEvent e);
  std::optional<AppEvent> try_pop();
  std::optional<AppEvent> pop_for(std::chrono::milliseconds wait);
  // Called after every push, outside the lock, for a consumer that waits on
  // more than this queue (the sync loop also waits for its outbound queue).
  // The later call wins; an empty function removes it.
  void set_on_push(std::function<void()> hook);

 private:
  std::mutex mu_;  // guards items_ and on_push_
  std::condition_variable cv_;
  std::deque<AppEvent> items_;
  std::shared_ptr<const std::function<void()>> on_push_;
};

inline constexpr std::chrono::seconds FIRST_RECONNECT_DELAY{1};
// The wait after a failed attempt that waited d: 2d below 3 s, else 5 s.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds d);
// When the first n attempts after a loss start, if each fails at once:
// 0, 1, 3, 7, 12, 17, ... seconds.
std::vector<std::chrono::seconds> reconnect_schedule(size_t n);

// The send buffer asked for on the connection to the core: a full window of
// peer.sends (kPeerSendWindowBytes) fits, so the core reads a window without
// waiting for the writer to be scheduled again. The system may grant less.
inline constexpr int APP_SOCKET_SNDBUF = 2 << 20;

// A connected Unix stream socket (close-on-exec, APP_SOCKET_SNDBUF asked
// for); Io when the path is too long (108 bytes or more), holds a zero byte,
// or nobody listens.
platform::Result<UniqueFd, RpcError> connect_unix(const std::string& path);

class AppClient {
 public:
  // Registers on fd (ownership passes; closed on failure), waits for ready,
  // and starts the reader. With ReconnectInfo the client reconnects on loss.
  static platform::Result<std::unique_ptr<AppClient>, RpcError> connect_fd(int fd, const std::string& name,
                                                                          const RegisterOptions& options,
                                                                          std::optional<ReconnectInfo> reconnect);
  // Works on a duplicate of the caller's descriptor and never reconnects.
  static platform::Result<std::unique_ptr<AppClient>, RpcError> from_fd(int fd, const std::string& name,
                                                                       const RegisterOptions& options);
  // Builds the client on a registered, ready descriptor (ownership passes)
  // and starts the reader thread.
  static platform::Result<std::unique_ptr<AppClient>, RpcError> start_reader(int fd,
                                                                            std::optional<ReconnectInfo> reconnect);

  // Shuts the connection (and a running attempt) down, fails pending
  // requests and joins the reader.
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  const std::shared_ptr<RpcClient>& rpc() const { return rpc_; }
  std::optional<AppEvent> try_next_event() { return shared_->events.try_pop(); }
  std::optional<AppEvent> next_event(std::chrono::milliseconds wait) { return shared_->events.pop_for(wait); }
  // AppEventQueue::set_on_push of the event queue.
  void on_event(std::function<void()> hook) { shared_->events.set_on_push(std::move(hook)); }

  // What the reader thread and the destructor share.
  struct Shared {
    std::atomic<bool> shutdown{false};
    struct Fds {
      UniqueFd current;  // duplicate of the live connection
      int attempt = -1;  // socket of a reconnection attempt in progress
    };
    platform::Guarded<Fds> shutdown_fd{"shutdown_fd"};
    AppEventQueue events;
  };

 private:
  AppClient() = default;

  std::shared_ptr<RpcClient> rpc_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

// Reads a "signals" stream: each item that is an array starting with a text
// gives (that text, the other elements); other items are skipped. Nothing at
// the end of the stream.
std::optional<std::pair<std::string, std::vector<ds::Value>>> signal_stream_next(Subscription& signals);

}  // namespace quor
