#include "document-store/reconcile.h"

#include <map>
#include <string>
#include <vector>

#include "document-store/json_form.h"
#include "document-store/render.h"

namespace ds {

using platform::fail;

namespace {

// The time a render of the row stamps: that of the last change applied.
platform::Result<int64_t, StoreError> head_time(DocumentStore& store, const Hash32& root, const DocumentRow& row) {
  auto entry = store.persistence->get_log_entry(row.prev_edit.value_or(root));
  if (!entry) return fail(StoreError(entry.error()));
  if (entry.value()) return entry.value()->time;
  return row.doc.time() ? int64_t(*row.doc.time()) : 0;
}

}  // namespace

platform::Result<Reconciled, StoreError> reconcile_rendered(DocumentStore& store, SqliteRenderer& renderer) {
  Reconciled out;
  auto rows = store.persistence->query_documents({});
  if (!rows) return fail(StoreError(rows.error()));
  std::map<std::string, std::vector<const std::pair<Hash32, DocumentRow>*>> by_type;
  for (const auto& r : rows.value())
    if (auto t = r.second.doc.doc_type_string(); t && store.registry.has_type(*t)) by_type[*t].push_back(&r);

  for (const std::string& type : store.registry.type_names()) {
    auto rendered = renderer.rendered_contents(type);
    if (!rendered) return fail(StoreError::render_handler(rendered.error()));
    std::map<Hash32, std::string>& have = rendered.value();
    TimeFieldName created_at, updated_at;
    if (auto info = store.registry.get_type(type)) {
      created_at = info->created_at;
      updated_at = info->updated_at;
    }
    const auto fields = store.registry.type_meta(type);
    for (const auto* r : by_type[type]) {
      const Hash32& root = r->first;
      const DocumentRow& row = r->second;
      auto time = head_time(store, root, row);
      if (!time) return fail(time.error());
      Document flat = render_flat(row.doc, created_at, updated_at, uint64_t(time.value()), row.luid);
      auto content = value_to_json_text(flat.value());
      if (!content) return fail(StoreError::invalid_shape("render: " + content.error().display()));
      auto it = have.find(root);
      const bool missing = it == have.end();
      if (!missing && it->second == content.value()) {
        have.erase(it);
        continue;
      }
      // The temporal rows follow from the state the table shows.
      std::optional<Document> shown;
      if (!missing) {
        if (auto v = json_text_to_value(it->second); v) shown = Document::from_value(v.value());
        have.erase(it);
      }
      std::vector<RenderItem> items{RenderItem::upsert(std::move(flat), root, type)};
      auto temporal = temporal_changes(fields, root, shown ? &*shown : nullptr, &row.doc, time.value(), row.doc.uid());
      if (!temporal) return fail(temporal.error());
      for (auto& item : temporal.value()) items.push_back(std::move(item));
      if (auto w = renderer.render(items); !w) return fail(StoreError::render_handler(w.error()));
      out.rendered++;
    }
    // What is left in the table has no ds.db row of this type.
    for (const auto& [hash, text] : have) {
      std::optional<Document> shown;
      if (auto v = json_text_to_value(text); v) shown = Document::from_value(v.value());
      std::vector<RenderItem> items{RenderItem::remove(type, hash)};
      if (shown) {
        auto temporal = temporal_removals(fields, hash, &*shown, int64_t(now_millis()), std::nullopt);
        if (!temporal) return fail(temporal.error());
        for (auto& item : temporal.value()) items.push_back(std::move(item));
      }
      if (auto w = renderer.render(items); !w) return fail(StoreError::render_handler(w.error()));
      out.removed++;
    }
  }
  return out;
}

}  // namespace ds
