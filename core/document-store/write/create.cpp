#include "document-store/create.h"

#include <string>
#include <utility>

#include "document-store/edit.h"
#include "document-store/persistence.h"
#include "document-store/render.h"

namespace ds {

using platform::fail;

platform::Result<void, StoreError> create_document(DocumentStore& store, Genesis genesis) {
  const auto type = genesis.doc.doc_type_string();
  if (!type) return fail(StoreError::missing_field("_type"));
  if (auto r = check_storable(genesis.doc); !r) return r;

  TimeFieldName created_at, updated_at;
  if (auto info = store.registry.get_type(*type)) {
    created_at = info->created_at;
    updated_at = info->updated_at;
  }
  std::vector<RenderItem> items;
  items.push_back(RenderItem::upsert(
      render_flat(genesis.doc, created_at, updated_at, uint64_t(genesis.time), genesis.luid), genesis.hash, *type));
  auto temporal = temporal_changes(store.registry.type_meta(*type), genesis.hash, nullptr, &genesis.doc,
                                   genesis.time, genesis.doc.uid());
  if (!temporal) return fail(temporal.error());
  for (auto& item : temporal.value()) items.push_back(std::move(item));

  const Hash32 root = genesis.hash;
  ChangeBatch batch;
  LogEntry entry;
  entry.hash = genesis.hash;
  entry.root = genesis.hash;
  entry.doc_type = *type;
  entry.time = genesis.time;
  entry.received_at = genesis.received_at;
  entry.cbor = std::move(genesis.cbor);
  entry.signatures = std::move(genesis.signatures);
  batch.log = std::move(entry);
  batch.put_documents.emplace_back(genesis.hash,
                                   DocumentRow{std::move(genesis.doc), std::move(genesis.luid), genesis.hash});
  if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));

  // Rendered only once committed, as on every other road: the renderer tells
  // the interface, which reads the new document from ds.db at once.
  auto rendered = run_change_hook(std::move(items), store);
  if (rendered) return {};
  // Taken back whole, so that a received genesis is taken again on its next
  // delivery and a local one is not left stored behind a failure.
  ChangeBatch undo;
  undo.delete_documents.push_back(root);
  undo.delete_log_entries.push_back(root);
  if (auto r = store.persistence->commit_change(std::move(undo)); !r)
    return fail(StoreError::render_handler(rendered.error().text + "; taking the document back: " +
                                           r.error().display()));
  return rendered;
}

}  // namespace ds
