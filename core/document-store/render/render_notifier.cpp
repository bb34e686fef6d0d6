/*
 * Passes renders on to another renderer and emits one "document.changed" signal when something was
 * rendered, a single one even for a batch of many lists.
 */
#include "document-store/render_notifier.h"

namespace ds {

RenderNotifier::RenderNotifier(std::shared_ptr<Renderer> inner, SignalEmit emit)
    : inner_(std::move(inner)), emit_(std::move(emit)) {}

platform::Result<void, std::string> RenderNotifier::render(const std::vector<RenderItem>& items) {
  auto r = inner_->render(items);
  if (r && !items.empty() && emit_) emit_("document.changed", "");
  return r;
}

std::vector<platform::Result<void, std::string>> RenderNotifier::render_each(
    const std::vector<std::vector<RenderItem>>& lists) {
  auto out = inner_->render_each(lists);
  bool any = false;
  // A list counts if it succeeded and held at least one item.
  for (size_t i = 0; i < out.size() && i < lists.size(); i++) any = any || (out[i] && !lists[i].empty());
  if (any && emit_) emit_("document.changed", "");
  return out;
}

}  // namespace ds
