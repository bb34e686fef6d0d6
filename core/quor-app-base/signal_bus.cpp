/*
 * Passes each signal to the listeners and then to the web interface, working from copies so that
 * no lock is held while other code runs.
 */
#include "quor-app-base/signal_bus.h"

#include "document-store/render_notifier.h"

namespace appbase {

using platform::lock_or_throw;

void SignalBus::emit(const std::string& topic, std::vector<ds::Value> payload) {
  std::vector<std::shared_ptr<SignalListener>> listeners;
  {
    auto l = lock_or_throw(listeners_);
    listeners = *l;
  }
  // A listener added during this loop misses the current signal, because the copy was taken
  // earlier. The listeners must run before the payload's values are moved into the item below.
  for (const auto& listener : listeners) (*listener)(topic, payload);

  std::optional<Target> target;
  {
    auto t = lock_or_throw(target_);
    target = *t;
  }
  if (!target) return;
  ds::Array item;
  // The extra place is for the topic: "first" with the payload 1 becomes ["first", 1].
  item.reserve(payload.size() + 1);
  item.push_back(ds::text_value(topic));
  for (auto& v : payload) item.push_back(std::move(v));
  target->server->broadcast(target->endpoint, ds::array_value(std::move(item)));
}

void SignalBus::add_listener(SignalListener listener) {
  auto l = lock_or_throw(listeners_);
  l->push_back(std::make_shared<SignalListener>(std::move(listener)));
}

void SignalBus::set_target(std::shared_ptr<quor::RpcServer> server, const std::string& endpoint) {
  {
    auto t = lock_or_throw(target_);
    *t = Target{server, endpoint};
  }
  server->register_method(endpoint, signals_method());
}

quor::RpcHandler signals_method() {
  return [](quor::RpcRequest, quor::RpcResponder responder) {
    responder.reply_sig(ds::array_value({ds::text_value("ok")}));
  };
}

// The callback shares ownership of the bus, which therefore lives at least as long as the
// callback.
std::shared_ptr<ds::Renderer> make_render_notifier(std::shared_ptr<ds::Renderer> inner,
                                                   std::shared_ptr<SignalBus> bus) {
  // The notifier hands us a text payload; the bus topic carries none.
  return std::make_shared<ds::RenderNotifier>(
      std::move(inner), [bus](const std::string& topic, const std::string&) { bus->emit(topic); });
}

}  // namespace appbase
