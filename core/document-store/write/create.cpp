/*
 * Turns a new document into a stored row, a log entry and rendered items, singly or in a batch.
 * prepare_genesis builds all three without writing; the commit follows and the render comes last,
 * and a genesis whose render fails is removed by a second commit. The batch road is cut in two:
 * commit_documents locks and stores, then render_committed renders and takes back while the value
 * passed to it still holds the locks. add_document serves local creation: it completes, checks,
 * hashes and signs the document, then joins the single road.
 */
#include "document-store/create.h"

#include <set>
#include <string>
#include <utility>

#include "document-store/edit.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/permission_eval.h"
#include "document-store/persistence.h"
#include "document-store/render.h"

namespace ds {

using platform::fail;

// Refusals come back before anything reaches the store. The genesis is taken apart by moves, so
// the steps that read its document and luid must stay ahead of the moves at the end.
platform::Result<PreparedGenesis, StoreError> prepare_genesis(DocumentStore& store, Genesis genesis) {
  const auto type = genesis.doc.doc_type_string();
  if (!type) return fail(StoreError::missing_field("_type"));
  if (auto r = check_storable(genesis.doc); !r) return fail(r.error());

  // A type the registry has no info on is not refused; both names just keep their defaults.
  TimeFieldName created_at, updated_at;
  if (auto info = store.registry.get_type(*type)) {
    created_at = info->created_at;
    updated_at = info->updated_at;
  }
  PreparedGenesis out;
  out.root = genesis.hash;
  out.items.push_back(RenderItem::upsert(
      render_flat(genesis.doc, created_at, updated_at, uint64_t(genesis.time), genesis.luid), genesis.hash, *type));
  // The null pointer is the state before, which a new document does not have.
  auto temporal = temporal_changes(store.registry.type_meta(*type), genesis.hash, nullptr, &genesis.doc,
                                   genesis.time, genesis.doc.uid());
  if (!temporal) return fail(temporal.error());
  for (auto& item : temporal.value()) out.items.push_back(std::move(item));

  LogEntry entry;
  entry.hash = genesis.hash;
  entry.root = genesis.hash;
  entry.doc_type = *type;
  entry.time = genesis.time;
  entry.received_at = genesis.received_at;
  entry.cbor = std::move(genesis.cbor);
  entry.signatures = std::move(genesis.signatures);
  out.writes.log = std::move(entry);
  // The row's last edit is the genesis itself, so its third field is the root's own hash.
  out.writes.put_documents.emplace_back(genesis.hash,
                                        DocumentRow{std::move(genesis.doc), std::move(genesis.luid), genesis.hash});
  return out;
}

namespace {

// The writes that take a stored genesis back whole.
ChangeBatch take_back(const Hash32& root) {
  // A genesis's log entry has the root as its hash, so one hash names both the row and the entry.
  // Rendered tables are not part of this batch.
  ChangeBatch undo;
  undo.delete_documents.push_back(root);
  undo.delete_log_entries.push_back(root);
  return undo;
}

}  // namespace

platform::Result<void, StoreError> create_document(DocumentStore& store, Genesis genesis) {
  auto prepared = prepare_genesis(store, std::move(genesis));
  if (!prepared) return fail(prepared.error());
  return create_prepared(store, std::move(prepared.value()));
}

platform::Result<void, StoreError> create_prepared(DocumentStore& store, PreparedGenesis prepared) {
  const Hash32 root = prepared.root;
  if (auto r = store.persistence->commit_change(std::move(prepared.writes)); !r) return fail(StoreError(r.error()));

  // Rendered only once committed, as on every other road: the renderer tells
  // the interface, which reads the new document from ds.db at once.
  auto rendered = run_change_hook(std::move(prepared.items), store);
  if (rendered) return {};
  // Taken back whole, so that a received genesis is taken again on its next
  // delivery and a local one is not left stored behind a failure.
  if (auto r = store.persistence->commit_change(take_back(root)); !r)
    return fail(StoreError::render_handler(rendered.error().text + "; taking the document back: " +
                                           r.error().display()));
  // The take-back worked, so the caller gets the render's own error. Had it failed too, the error
  // above would carry both texts.
  return rendered;
}

platform::Result<CommittedGeneses, StoreError> commit_documents(DocumentStore& store,
                                                                std::vector<PreparedGenesis> geneses) {
  CommittedGeneses c;
  // The set names each root once for locking, while `c.roots` keeps the input order, duplicates
  // included, so that it can be indexed like `geneses`.
  std::set<Hash32> roots;
  for (const PreparedGenesis& g : geneses) {
    roots.insert(g.root);
    c.roots.push_back(g.root);
  }
  // Held until every render is done or taken back: no edit of these roots
  // lands between the commit and a take-back.
  c.held = store.lock_roots(std::move(roots));

  std::vector<ChangeBatch> writes;
  writes.reserve(geneses.size());
  for (PreparedGenesis& g : geneses) {
    // Lets known documents share a batch with new ones: an entry already logged is reported as not
    // written and does not fail the others.
    g.writes.only_if_new = true;
    writes.push_back(std::move(g.writes));
  }
  auto written = store.persistence->commit_changes(std::move(writes));
  if (!written) return fail(StoreError(written.error()));

  // `out` has one slot per genesis, but `rendered_at` and `lists` have one per list to render. If
  // genesis 1 of 3 was already there, `rendered_at` is {0, 2} and `lists[1]` belongs to genesis 2.
  c.out.assign(geneses.size(), Created::AlreadyThere);
  for (size_t i = 0; i < geneses.size(); i++) {
    if (i >= written->size() || !(*written)[i]) continue;
    c.out[i] = Created::Stored;
    if (geneses[i].items.empty()) continue;
    c.rendered_at.push_back(i);
    c.lists.push_back(std::move(geneses[i].items));
  }
  return c;
}

// Takes `c` by value and moves only `out` from it, so the locks in `held` last until this function
// is done, take-backs included.
platform::Result<std::vector<Created>, StoreError> render_committed(DocumentStore& store, CommittedGeneses c) {
  if (c.lists.empty() || !store.renderer) return std::move(c.out);

  auto results = store.renderer->render_each(c.lists);
  std::vector<ChangeBatch> undo;
  std::string first_error;
  for (size_t k = 0; k < c.rendered_at.size(); k++) {
    // A result list that is too short counts as a failure for the lists it leaves out, so they are
    // taken back too.
    const bool ok = k < results.size() && results[k].ok();
    if (ok) continue;
    if (first_error.empty()) first_error = k < results.size() ? results[k].error() : "no render result";
    // `k` counts lists, not geneses. With `rendered_at` {0, 2}, a failure at k = 1 marks `out[2]`
    // and takes back `roots[2]`.
    c.out[c.rendered_at[k]] = Created::Failed;
    undo.push_back(take_back(c.roots[c.rendered_at[k]]));
  }
  if (undo.empty()) return std::move(c.out);
  // Failed renders normally show only as Failed in the result. The call as a whole fails when the
  // take-back does, and then quotes the first render error.
  if (auto r = store.persistence->commit_changes(std::move(undo)); !r)
    return fail(StoreError::render_handler(first_error + "; taking the documents back: " + r.error().display()));
  return std::move(c.out);
}

platform::Result<std::vector<Created>, StoreError> create_documents(DocumentStore& store,
                                                                    std::vector<PreparedGenesis> geneses) {
  auto committed = commit_documents(store, std::move(geneses));
  if (!committed) return fail(committed.error());
  return render_committed(store, std::move(committed.value()));
}

platform::Result<Hash32, StoreError> add_document(DocumentStore& store, const Bytes& uid, const std::string& type,
                                                  Document doc) {
  if (!doc.uid()) doc.set_uid(uid);
  // parent() reads a value of the wrong kind or length as none, so without this check a malformed
  // `parent` would skip the permission check below and be stored.
  if (const Value* parent = doc.get("parent")) {
    if (!parent->is_bytes() || parent->bytes.size() != 32)
      return fail(StoreError::invalid_shape(std::string("'parent' must be a 32-byte hash or not set; got ") +
                                            kind_name(*parent)));
  }
  doc.set("_type", text_value(type));
  // A `time` that is not an unsigned 64-bit integer also reads as none and is overwritten, so the
  // later `*doc.time()` has a value to read.
  if (!doc.time()) doc.set("time", int_value(Int(now_millis())));

  if (auto r = store.validate_against_schema(type, doc); !r) return fail(r.error());
  if (store.validation && doc.parent()) {
    auto violations = check_permission(nullptr, &doc, map_value(), doc.uid().value_or(Bytes{}),
                                       permission_context(store));
    if (!violations.empty()) return fail(StoreError::write_rule_violation(std::move(violations)));
  }

  // Hashed before `signed` is set, because the signature is made over this hash. The fields filled
  // in above must be final by now.
  auto log_bytes = hashable_view(doc);
  if (!log_bytes) return fail(StoreError(log_bytes.error()));
  const Hash32 hash = sha256_digest(log_bytes.value());
  const int64_t time = static_cast<int64_t>(*doc.time());

  std::optional<std::vector<SignatureEntry>> signatures;
  if (store.signer) {
    auto payload = signing_payload(type, time);
    if (!payload) return fail(StoreError(payload.error()));
    auto entry = store.signer->sign(doc.uid().value_or(uid), hash, payload.value());
    if (!entry) return fail(StoreError::signer(entry.error()));
    // The payload that was signed is kept as the claim when the signer gives none. This must
    // precede encode_signed, so that the row and the log entry carry the same claim.
    if (!entry->claim) entry->claim = payload.value();
    doc.set("signed", array_value({encode_signed(entry.value())}));
    signatures = std::vector<SignatureEntry>{entry.value()};
  }

  // The receive time is this node's clock: a document's own `time` is the
  // author's to choose, and peers page through logs by receive time.
  Genesis genesis{std::move(doc), hash, std::move(log_bytes.value()), std::move(signatures), time,
                  static_cast<int64_t>(now_millis()), uid};
  if (auto r = create_document(store, std::move(genesis)); !r) return fail(r.error());
  return hash;
}

}  // namespace ds
