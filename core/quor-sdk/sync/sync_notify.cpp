/*
 * Limits how often a notice goes out, with one Window under window_ as the shared state. notify
 * opens a window by stamping last_broadcast, sends, and starts a trail that sleeps the window out.
 * The trail then either clears the stamp, which means idle, or sends once more for what was asked
 * meanwhile and starts its successor. Both send with the lock released, so the callback never runs
 * under window_.
 */
#include "quor-sdk/sync/sync_notify.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace quor {

std::shared_ptr<NotifyThrottle> NotifyThrottle::create(std::function<void()> broadcast, ThrottleHooks hooks) {
  // The constructor is private, so make_shared cannot reach it; a shared_ptr must own the object
  // before spawn_trail calls shared_from_this.
  return std::shared_ptr<NotifyThrottle>(new NotifyThrottle(std::move(broadcast), std::move(hooks)));
}

NotifyThrottle::NotifyThrottle(std::function<void()> broadcast, ThrottleHooks hooks)
    : broadcast_(std::move(broadcast)), hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!hooks_.start_trail)
    hooks_.start_trail = [](std::function<void()> body) {
      try {
        std::thread([body = std::move(body)] {
          pthread_setname_np(pthread_self(), "peer-notify");
          body();
        }).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
}

void NotifyThrottle::notify() {
  auto now = hooks_.now();
  {
    auto w = platform::lock_or_throw(window_);
    // A notice at 0 ms makes one at 249 ms pending, while one at 250 ms opens a new window. A
    // clock reading before the stamp counts as inside the window, as the difference would be
    // negative.
    if (w->last_broadcast && (now < *w->last_broadcast || now - *w->last_broadcast < kNotifyWindow)) {
      w->notify_pending = true;
      return;
    }
    // Stamped before the lock is released, so a concurrent notify becomes pending and does not
    // send too.
    w->last_broadcast = now;
    w->notify_pending = false;
  }
  broadcast_();
  spawn_trail();
}

void NotifyThrottle::spawn_trail() {
  // Without a thread the pending notice waits for the next notify after the
  // window.
  (void)hooks_.start_trail([self = shared_from_this()] { self->trail(); });
}

void NotifyThrottle::trail() {
  hooks_.sleep(kNotifyWindow);
  {
    auto w = platform::lock_or_throw(window_);
    bool pending = w->notify_pending;
    w->notify_pending = false;
    if (!pending) {
      w->last_broadcast.reset();
      return;
    }
    w->last_broadcast = hooks_.now();
  }
  broadcast_();
  spawn_trail();
}

bool NotifyThrottle::idle() {
  auto w = window_.lock();
  // A lock that cannot be taken reads as not idle, without throwing.
  return w && !(*w)->last_broadcast;
}

void broadcast_document_changed(RpcServer& server) {
  server.broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
}

}  // namespace quor
