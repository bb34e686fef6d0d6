// An outside document, filter predicate and update through matching, binding
// and application, and the same document through the rule check: no crash,
// and a bound plan never keeps a positional segment.
#include <cstdlib>

#include "document-store/cbor.h"
#include "document-store/update/filter.h"
#include "document-store/permission_eval.h"

namespace {

bool positional(const std::string& path) {
  for (std::string_view s : ds::split_path(path))
    if (s == "$") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = ds::decode_cbor_item(std::span<const uint8_t>(data, size));
  if (!v || !v->is_array() || v->array.size() != 4) return 0;
  auto doc = ds::Document::from_value(v->array[0]);
  if (!doc || !v->array[1].is_text()) return 0;

  ds::Filter filter = {ds::FilterPredicate::eq(v->array[1].text, v->array[2])};
  auto bindings = ds::match_edit_filter(*doc, filter);
  if (auto plan = ds::parse_update(v->array[3]); plan && bindings) {
    auto bound = ds::bind_positional_paths(*plan, *bindings);
    if (bound && bound.value()) {
      for (const auto& [path, value] : bound.value()->set)
        if (positional(path)) abort();
      for (const std::string& path : bound.value()->unset)
        if (positional(path)) abort();
      (void)ds::apply_update(*doc, *bound.value());
    }
  }

  // The update's value doubles as a rule map, the document as old and new.
  ds::PermissionContext ctx;
  ctx.parent = doc;
  const ds::Value rules = v->array[3].is_map() ? v->array[3] : ds::map_value();
  (void)ds::check_permission(&*doc, nullptr, rules, ds::Bytes(32, 1), ctx);
  if (auto next = ds::Document::from_value(v->array[2]))
    (void)ds::check_permission(&*doc, &*next, rules, ds::Bytes(32, 1), ctx);
  return 0;
}
