// NotifyThrottle: this node's change notices to the peers that follow it.
// Each local write asks for one (notify); the throttle sends at most one at
// once and one more at the end of a 250 ms window for everything asked
// inside it. A steady stream gives one notice every 250 ms; after a quiet
// window the throttle is idle again and the next one goes out at once.
//
// The clock, the sleep and the start of the trailing thread are hooks, so
// that tests can step through windows without waiting for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/guarded.h"
#include "quor-sdk/rpc_server.h"

namespace quor {

inline constexpr std::chrono::milliseconds kNotifyWindow{250};

struct ThrottleHooks {
  using Instant = std::chrono::steady_clock::time_point;
  std::function<Instant()> now;                          // default: steady_clock
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleep_for
  // Starts body on a thread of its own (named "peer-notify"); false when no
  // thread could be made. Default: a detached std::thread.
  std::function<bool(std::function<void()> body)> start_trail;
};

class NotifyThrottle : public std::enable_shared_from_this<NotifyThrottle> {
 public:
  // broadcast sends one notice to the peers.
  static std::shared_ptr<NotifyThrottle> create(std::function<void()> broadcast, ThrottleHooks hooks = {});

  void notify();
  bool idle();  // no notice sent in the current window (tests)

 private:
  NotifyThrottle(std::function<void()> broadcast, ThrottleHooks hooks);
  void spawn_trail();
  void trail();

  struct Window {
    std::optional<ThrottleHooks::Instant> last_broadcast;  // absent while idle
    bool notify_pending = false;
  };
  const std::function<void()> broadcast_;
  ThrottleHooks hooks_;
  platform::Guarded<Window> window_{"notify throttle"};
};

// RpcServer::broadcast of ["document.changed"] to the endpoint "signals":
// the notice a follower's sync pulls on.
void broadcast_document_changed(RpcServer& server);

}  // namespace quor
