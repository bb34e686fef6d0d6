// RenderNotifier: the renderer the application installs in the store. It writes
// each batch through the inner renderer and then tells the interface that
// documents changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document-store/render.h"

namespace ds {

// Publishes a signal: a topic and its payload.
using SignalEmit = std::function<void(const std::string& topic, const std::string& payload)>;

class RenderNotifier : public Renderer {
 public:
  RenderNotifier(std::shared_ptr<Renderer> inner, SignalEmit emit);

  // The inner result, unchanged; "document.changed" with an empty payload is
  // emitted only after a successful batch that was not empty.
  platform::Result<void, std::string> render(const std::vector<RenderItem>& items) override;
  // The inner results; one "document.changed" after all of them when any
  // non-empty list succeeded.
  std::vector<platform::Result<void, std::string>> render_each(
      const std::vector<std::vector<RenderItem>>& lists) override;

 private:
  std::shared_ptr<Renderer> inner_;
  SignalEmit emit_;
};

}  // namespace ds
