/*
 * Compares what the rendered tables show with what the stored documents would render to, and
 * writes only the differences. The entry point reads the marks once and picks a road: all
 * documents of the registered types when no marks are kept, otherwise just the marked ones. Both
 * roads bring a row up to date when the document belongs in that type's table and take it out when
 * it does not. The first failure ends the run before the mark bookkeeping is touched. The wrapping
 * renderer at the end serves ordinary writes, clearing marks as their renders succeed.
 */
#include "document-store/reconcile.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "document-store/json_form.h"
#include "document-store/render.h"

namespace ds {

using platform::fail;

namespace {

// The time a render of the row stamps: that of the last change applied.
platform::Result<int64_t, StoreError> head_time(DocumentStore& store, const Hash32& root, const DocumentRow& row) {
  // A document without a previous edit has its root as the log key, so its first entry gives the
  // time.
  auto entry = store.persistence->get_log_entry(row.prev_edit.value_or(root));
  if (!entry) return fail(StoreError(entry.error()));
  if (entry.value()) return entry.value()->time;
  return row.doc.time() ? int64_t(*row.doc.time()) : 0;
}

// Text that does not parse yields no document, and callers then treat the row as having no earlier
// state to archive from.
std::optional<Document> shown_document(const std::string& text) {
  auto v = json_text_to_value(text);
  if (!v) return std::nullopt;
  return Document::from_value(v.value());
}

// Renders the stored row again unless the row shown (`shown`, its content
// text; none when the table lacks it) is what a render gives. Whether it wrote.
platform::Result<bool, StoreError> bring_up(DocumentStore& store, SqliteRenderer& renderer, const std::string& type,
                                            const Hash32& root, const DocumentRow& row,
                                            const std::optional<std::string>& shown) {
  TimeFieldName created_at, updated_at;
  if (auto info = store.registry.get_type(type)) {
    created_at = info->created_at;
    updated_at = info->updated_at;
  }
  auto time = head_time(store, root, row);
  if (!time) return fail(time.error());
  Document flat = render_flat(row.doc, created_at, updated_at, uint64_t(time.value()), row.luid);
  auto content = value_to_json_text(flat.value());
  if (!content) return fail(StoreError::invalid_shape("render: " + content.error().display()));
  // The comparison is on exact text, so both sides must come from the same flat row and JSON form.
  // A match returns before any temporal work is done.
  if (shown && *shown == content.value()) return false;
  // The temporal rows follow from the state the table shows.
  std::optional<Document> before = shown ? shown_document(*shown) : std::nullopt;
  std::vector<RenderItem> items{RenderItem::upsert(std::move(flat), root, type)};
  // Diffing against the shown row rather than an earlier stored state covers several missed edits
  // at once. If the row shows members [a] and the store holds [a, b], only b is inserted; with no
  // row, before is null and every keyed element is inserted.
  auto temporal = temporal_changes(store.registry.type_meta(type), root, before ? &*before : nullptr, &row.doc,
                                   time.value(), row.doc.uid());
  if (!temporal) return fail(temporal.error());
  for (auto& item : temporal.value()) items.push_back(std::move(item));
  if (auto w = renderer.render(items); !w) return fail(StoreError::render_handler(w.error()));
  return true;
}

// Removes the type's row of a document ds.db does not hold under that type.
platform::Result<void, StoreError> take_out(DocumentStore& store, SqliteRenderer& renderer, const std::string& type,
                                            const Hash32& hash, const std::string& shown) {
  std::vector<RenderItem> items{RenderItem::remove(type, hash)};
  if (auto before = shown_document(shown)) {
    // The document's state under this type is gone, so the archive takes the current time and
    // names no remover.
    auto temporal =
        temporal_removals(store.registry.type_meta(type), hash, &*before, int64_t(now_millis()), std::nullopt);
    if (!temporal) return fail(temporal.error());
    for (auto& item : temporal.value()) items.push_back(std::move(item));
  }
  if (auto w = renderer.render(items); !w) return fail(StoreError::render_handler(w.error()));
  return {};
}

// Every document against every registered type's table.
platform::Result<Reconciled, StoreError> reconcile_all(DocumentStore& store, SqliteRenderer& renderer) {
  Reconciled out;
  out.full = true;
  for (const std::string& type : store.registry.type_names()) {
    auto rows = store.persistence->query_documents(eq({}, "_type", text_value(type)));
    if (!rows) return fail(StoreError(rows.error()));
    auto rendered = renderer.rendered_contents(type);
    if (!rendered) return fail(StoreError::render_handler(rendered.error()));
    // Matched roots are erased from this map, so the leftovers are the rows to remove. With A, B,
    // C in the table and B, C, D in ds.db, three documents are checked, D is rendered and A is
    // taken out.
    std::map<Hash32, std::string>& have = rendered.value();
    for (const auto& [root, row] : rows.value()) {
      out.checked++;
      std::optional<std::string> shown;
      if (auto it = have.find(root); it != have.end()) {
        shown = std::move(it->second);
        have.erase(it);
      }
      auto wrote = bring_up(store, renderer, type, root, row, shown);
      if (!wrote) return fail(wrote.error());
      if (wrote.value()) out.rendered++;
    }
    // What is left in the table has no ds.db row of this type.
    for (const auto& [hash, text] : have) {
      if (auto r = take_out(store, renderer, type, hash, text); !r) return fail(r.error());
      out.removed++;
    }
  }
  return out;
}

// Each marked document against the row of every registered type's table.
platform::Result<Reconciled, StoreError> reconcile_marked(DocumentStore& store, SqliteRenderer& renderer,
                                                          const std::vector<Hash32>& marked) {
  Reconciled out;
  const std::vector<std::string> types = store.registry.type_names();
  for (const Hash32& hash : marked) {
    out.checked++;
    auto row = store.persistence->get_document(hash);
    if (!row) return fail(StoreError(row.error()));
    // Stays empty when ds.db lacks the document or its type is not registered; every table that
    // shows it then loses the row.
    std::optional<std::string> type;
    if (row.value())
      if (auto t = row.value()->doc.doc_type_string(); t && store.registry.has_type(*t)) type = *t;
    for (const std::string& name : types) {
      auto shown = renderer.rendered_content(name, hash);
      if (!shown) return fail(StoreError::render_handler(shown.error()));
      // All tables are visited because a mark names no type. A document moved from one registered
      // type to another can count once as removed and once as rendered, though checked rises by
      // one.
      if (type && *type == name) {
        auto wrote = bring_up(store, renderer, name, hash, *row.value(), shown.value());
        if (!wrote) return fail(wrote.error());
        if (wrote.value()) out.rendered++;
      } else if (shown.value()) {
        if (auto r = take_out(store, renderer, name, hash, *shown.value()); !r) return fail(r.error());
        out.removed++;
      }
    }
  }
  return out;
}

// Renders through `inner`, then tells the persistence what each list wrote.
class MarkClearingRenderer final : public Renderer {
 public:
  MarkClearingRenderer(std::shared_ptr<Persistence> persistence, std::shared_ptr<Renderer> inner)
      : persistence_(std::move(persistence)), inner_(std::move(inner)) {}

  platform::Result<void, std::string> render(const std::vector<RenderItem>& items) override {
    auto r = inner_->render(items);
    // Marks go only after a successful render. A failure, or an exception from the inner renderer,
    // leaves them for the next start.
    if (r) note(items);
    return r;
  }

  // The marks of every list rendered are told at once: a received page is
  // then one clear, not one per few dozen documents.
  std::vector<platform::Result<void, std::string>> render_each(
      const std::vector<std::vector<RenderItem>>& lists) override {
    auto out = inner_->render_each(lists);
    std::vector<Hash32> hashes;
    // Results pair with lists by position. If the second of three lists fails, only the documents
    // of the first and third are noted.
    for (size_t i = 0; i < lists.size() && i < out.size(); i++)
      if (out[i]) add_marks(lists[i], hashes);
    persistence_->note_rendered(hashes);
    return out;
  }

 private:
  static void add_marks(const std::vector<RenderItem>& items, std::vector<Hash32>& hashes) {
    // Temporal items are skipped: an insert carries no document hash, and an archive only repeats
    // its owner's.
    for (const RenderItem& item : items)
      if (item.kind == RenderItem::Kind::Upsert || item.kind == RenderItem::Kind::Delete) hashes.push_back(item.hash);
  }

  void note(const std::vector<RenderItem>& items) {
    std::vector<Hash32> hashes;
    add_marks(items, hashes);
    persistence_->note_rendered(hashes);
  }

  std::shared_ptr<Persistence> persistence_;
  std::shared_ptr<Renderer> inner_;
};

}  // namespace

platform::Result<Reconciled, StoreError> reconcile_rendered(DocumentStore& store, SqliteRenderer& renderer) {
  auto marks = store.persistence->render_marks();
  if (!marks) return fail(StoreError(marks.error()));
  if (!marks.value().kept) {
    auto all = reconcile_all(store, renderer);
    if (!all) return all;
    // Recorded only after the whole comparison succeeded; setting it sooner would let a failed run
    // pass unmarked differences on to later starts, which look at marks alone.
    if (auto k = store.persistence->keep_render_marks(); !k) return fail(StoreError(k.error()));
    return all;
  }
  auto out = reconcile_marked(store, renderer, marks.value().marked);
  if (!out) return out;
  // The renderer passed in is used directly, not through the clearing wrapper, so the marks must
  // be cleared here. The list is the one read at the beginning, including documents that already
  // agreed.
  if (auto c = store.persistence->clear_render_marks(marks.value().marked); !c) return fail(StoreError(c.error()));
  return out;
}

std::shared_ptr<Renderer> clearing_render_marks(std::shared_ptr<Persistence> persistence,
                                                std::shared_ptr<Renderer> inner) {
  // Shared ownership keeps the persistence and the inner renderer alive for as long as the wrapper
  // is held.
  return std::make_shared<MarkClearingRenderer>(std::move(persistence), std::move(inner));
}

}  // namespace ds
