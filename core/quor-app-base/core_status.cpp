#include "quor-app-base/core_status.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace appbase {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds RETRY_GAP{1};

// Where a follower of the core's signals sends what it sees.
struct SignalOutput {
  std::function<void(const std::string& topic, std::vector<ds::Value> payload)> publish;
  std::function<void()> unavailable;  // no client, or its lock is poisoned
  std::function<bool()> wanted;       // false once nobody listens any more
  // Sleeps up to d; returns early (false) when the output is no longer wanted.
  std::function<bool(Clock::duration d)> pause;
};

// Subscribes to the core's "signals"; nothing when the attempt failed, and
// sets `fatal` when it never can succeed.
std::unique_ptr<quor::Subscription> subscribe(const std::shared_ptr<Services>& services, bool* fatal) {
  *fatal = false;
  if (!services || !services->app) {
    *fatal = true;
    return nullptr;
  }
  auto access = services->app->lock();
  if (!access) {
    *fatal = true;
    return nullptr;
  }
  const auto& client = **access;
  if (!client) return nullptr;
  auto sub = client->rpc()->subscribe("signals", ds::array_value());
  if (!sub) return nullptr;
  return std::make_unique<quor::Subscription>(std::move(sub.value()));
}

void follow_core_signals(const std::shared_ptr<Services>& services, const SignalOutput& out,
                         const std::function<void(quor::Subscription*)>& on_subscribed) {
  std::optional<Clock::time_point> last_attempt;
  while (out.wanted()) {
    out.publish("core.connected", {ds::bool_value(false)});
    std::unique_ptr<quor::Subscription> sub;
    for (;;) {
      if (last_attempt) {
        auto since = Clock::now() - *last_attempt;
        if (since < RETRY_GAP && !out.pause(RETRY_GAP - since)) return;
      }
      if (!out.wanted()) return;
      last_attempt = Clock::now();
      bool fatal = false;
      sub = subscribe(services, &fatal);
      if (fatal) {
        out.unavailable();
        return;
      }
      if (sub) break;
    }
    out.publish("core.connected", {ds::bool_value(true)});
    if (on_subscribed) on_subscribed(sub.get());
    while (auto item = quor::signal_stream_next(*sub)) out.publish(item->first, std::move(item->second));
    if (on_subscribed) on_subscribed(nullptr);
    sub->end();
  }
}

void core_status_loop(const std::shared_ptr<SignalBus>& bus, const std::shared_ptr<Services>& services) {
  SignalOutput out;
  out.publish = [&](const std::string& topic, std::vector<ds::Value> payload) { bus->emit(topic, std::move(payload)); };
  out.unavailable = [&] { bus->emit("core.error", {ds::text_value("core unavailable")}); };
  out.wanted = [] { return true; };
  out.pause = [](Clock::duration d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  follow_core_signals(services, out, nullptr);
}

// One "core.signals" request: the follower, plus a watcher that ends the
// open subscription once the request is gone, so the follower wakes up.
void core_signals_forwarder(std::weak_ptr<quor::RpcServer> server_ref, quor::RpcResponder responder,
                            std::shared_ptr<Services> services) {
  const uint64_t session = responder.session(), id = responder.id();
  std::mutex mu;  // guards current, stop
  std::condition_variable cv;
  quor::Subscription* current = nullptr;
  bool stop = false;

  auto still_open = [&] {
    auto server = server_ref.lock();
    return server && server->is_open(session, id);
  };
  std::thread watcher([&] {
    std::unique_lock<std::mutex> l(mu);
    while (!stop) {
      cv.wait_for(l, std::chrono::milliseconds(100));
      if (stop) break;
      l.unlock();
      bool open = still_open();
      l.lock();
      if (!open) {
        stop = true;
        if (current) current->end();  // wakes the follower; it never calls end() twice
        cv.notify_all();
      }
    }
  });

  SignalOutput out;
  out.publish = [&](const std::string& topic, std::vector<ds::Value> payload) {
    if (!still_open()) return;  // cancelled or its session is gone: nobody to tell
    ds::Array item{ds::text_value(topic)};
    for (auto& v : payload) item.push_back(std::move(v));
    responder.reply_sig(ds::array_value(std::move(item)));
  };
  out.unavailable = [&] {
    if (still_open()) responder.reply_error(500, "core unavailable");
  };
  out.wanted = [&] {
    std::lock_guard<std::mutex> l(mu);
    return !stop;
  };
  out.pause = [&](Clock::duration d) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, d, [&] { return stop; });
    return !stop;
  };
  try {
    follow_core_signals(services, out, [&](quor::Subscription* sub) {
      std::lock_guard<std::mutex> l(mu);
      // A cancel that came while subscribing: end the new stream at once.
      if (sub && stop) sub->end();
      current = sub;
    });
  } catch (...) {
    // Answered below; the thread must still stop its watcher.
    responder.reply_error(500, "core unavailable");
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
    current = nullptr;
  }
  cv.notify_all();
  watcher.join();
}

}  // namespace

void spawn_core_status_loop(std::shared_ptr<SignalBus> bus, std::shared_ptr<Services> services) {
  std::thread([bus = std::move(bus), services = std::move(services)] {
    try {
      core_status_loop(bus, services);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quor-app-base: core status loop ended: %s\n", e.what());
    }
  }).detach();
}

void register_core_signals(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services,
                           const std::string& method) {
  std::weak_ptr<quor::RpcServer> weak = server;
  server->register_method(method, [weak, services](quor::RpcRequest, quor::RpcResponder responder) {
    std::thread([weak, responder, services] { core_signals_forwarder(weak, responder, services); }).detach();
  });
}

}  // namespace appbase
