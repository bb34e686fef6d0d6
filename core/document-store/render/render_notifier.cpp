#include "document-store/render_notifier.h"

namespace ds {

RenderNotifier::RenderNotifier(std::shared_ptr<Renderer> inner, SignalEmit emit)
    : inner_(std::move(inner)), emit_(std::move(emit)) {}

platform::Result<void, std::string> RenderNotifier::render(const std::vector<RenderItem>& items) {
  auto r = inner_->render(items);
  if (r && !items.empty() && emit_) emit_("document.changed", "");
  return r;
}

}  // namespace ds
