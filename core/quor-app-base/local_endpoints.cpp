/*
 * Four request handlers check their arguments, work on the store's persistence layer and turn its
 * results into a reply or a coded error. They are entered in a table and run as tasks over shared
 * services and a signal bus. Two functions usable outside the handlers delete straight from
 * persistence, writing no edit of their own. Both funnel through one helper that collects render
 * removals, and the change hook gets these in a single batch once the deletions have succeeded.
 */
#include "quor-app-base/local_endpoints.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "document-store/delete_restore.h"
#include "document-store/edit.h"
#include "document-store/json_form.h"
#include "document-store/render.h"
#include "platform/runtime.h"
#include "quor-app-base/method_task.h"
#include "quor-sdk/value_readers.h"

namespace appbase {

using platform::fail;

namespace {

ds::Value key(const char* k) { return ds::text_value(k); }
// Hashes leave in replies as raw bytes, even where the request gave hex. The parent lookup
// compares against this same form.
ds::Value hash_value(const ds::Hash32& h) { return ds::bytes_value(std::span<const uint8_t>(h.data(), h.size())); }

// Removes one root's row, trash entry and log; appends its rendered removal.
platform::Result<void, ds::StoreError> remove_root(ds::DocumentStore& store, const ds::Hash32& root,
                                                   const std::optional<std::string>& type,
                                                   std::vector<ds::RenderItem>& items) {
  auto& p = *store.persistence;
  if (auto r = p.delete_document(root); !r) return fail(ds::StoreError(r.error()));
  if (auto r = p.delete_trash(root); !r) return fail(ds::StoreError(r.error()));
  if (auto r = p.delete_log(root); !r) return fail(ds::StoreError(r.error()));
  // Callers pass no type for entries taken from the trash, so those queue no render removal.
  if (type) items.push_back(ds::RenderItem::remove(*type, root));
  return {};
}

// Finds direct children only, by matching their `parent` field; purge_subtree supplies the
// descent.
platform::Result<std::vector<ds::Hash32>, ds::StoreError> children_of(ds::DocumentStore& store,
                                                                      const ds::Hash32& root) {
  auto rows = store.persistence->query_documents(ds::eq({}, "parent", hash_value(root)));
  if (!rows) return fail(ds::StoreError(rows.error()));
  std::vector<ds::Hash32> out;
  for (const auto& row : rows.value()) out.push_back(row.first);
  return out;
}

// ---- document.get ----

void document_get(Services& s, SignalBus&, const ds::Value& args, const quor::RpcResponder& r) {
  if (!args.is_array()) return r.reply_error(400, "args must be array");
  if (args.array.empty()) return r.reply_error(400, "expected [hash: bytes|hex]");
  auto hash = quor::value_as_hash(args.array[0]);
  if (!hash) return r.reply_error(400, hash.error());
  auto row = s.store->persistence->get_document(hash.value());
  if (!row) return r.reply_error(500, "document.get: " + ds::StoreError(row.error()).display());
  // The result has two layers: the outer one fails on a store error (500), the inner one is empty
  // when no row exists (404).
  if (!row.value()) return r.reply_error(404, "document not found");
  r.reply_ack(document_map(hash.value(), row.value()->doc));
}

// ---- trash.list ----

// The most entries one trash.list reply carries.
constexpr ds::Int kMaxTrashListRows = 1000;

void trash_list(Services& s, SignalBus&, const ds::Value& args, const quor::RpcResponder& r) {
  uint64_t limit = 100;
  if (args.is_array() && !args.array.empty() && args.array[0].is_map()) {
    const ds::Value* l = ds::map_get(args.array[0].map, "limit");
    // A missing, non-integer or negative limit is ignored and leaves 100. The sign is tested
    // before the cast, since -1 would become a huge unsigned number. A limit of 5000 becomes 1000,
    // and 0 gives an empty list.
    if (l && l->is_integer() && l->integer >= 0) limit = uint64_t(std::min<ds::Int>(l->integer, kMaxTrashListRows));
  }
  auto entries = s.store->persistence->list_trash();
  if (!entries) return r.reply_error(500, "trash.list: " + ds::StoreError(entries.error()).display());
  auto& list = entries.value();
  // Newest deletion first; the documents of one group stay together.
  std::stable_sort(list.begin(), list.end(), [](const ds::TrashEntry& a, const ds::TrashEntry& b) {
    // Ties on time fall back to the group, so two deletions at the same moment don't interleave:
    // times 20/g2, 20/g1, 20/g2, 10/g3 come out as g1, g2, g2, g3.
    return a.deleted_at != b.deleted_at ? a.deleted_at > b.deleted_at : a.grp < b.grp;
  });
  ds::Array out;
  for (const auto& e : list) {
    // The cut comes after the sort, so the newest entries are the ones kept. It counts entries,
    // not groups: a limit of 2 shows two documents of a group of three.
    if (out.size() >= limit) break;
    out.push_back(ds::map_value({{key("hash"), hash_value(e.root)},
                                 {key("type"), e.doc_type ? ds::text_value(*e.doc_type) : ds::null_value()},
                                 {key("content"), ds::user_content(e.doc)},
                                 {key("deletedAt"), ds::int_value(ds::Int(e.deleted_at))},
                                 {key("deletedBy"), ds::bytes_value(e.deleted_by)},
                                 {key("group"), hash_value(e.grp)}}));
  }
  r.reply_ack(ds::array_value(std::move(out)));
}

// ---- trash.restore ----

void trash_restore(Services& s, SignalBus& bus, const ds::Value& args, const quor::RpcResponder& r) {
  if (!args.is_array()) return r.reply_error(400, "args must be array");
  if (args.array.size() < 2 || !args.array[0].is_bytes())
    return r.reply_error(400, "expected [uid: bytes, hash: bytes|hex]");
  auto hash = quor::value_as_hash(args.array[1]);
  if (!hash) return r.reply_error(400, hash.error());
  auto& store = *s.store;
  auto named = store.persistence->get_trash(hash.value());
  if (!named) return r.reply_error(500, "trash.restore: " + ds::StoreError(named.error()).display());
  if (!named.value()) return r.reply_error(404, "not in trash");
  // The group is read before the restore, while its entries are still in the trash. The reply's
  // "restored" list is built from this snapshot.
  auto group = store.persistence->trash_by_group(named.value()->grp);
  if (!group) return r.reply_error(500, "trash.restore: " + ds::StoreError(group.error()).display());

  auto out = ds::restore_document(store, hash.value(), args.array[0].bytes);
  if (!out) {
    // NotFound from the restore itself gets the same answer as a failed lookup above.
    if (out.error().kind == ds::StoreError::Kind::NotFound) return r.reply_error(404, "not in trash");
    return r.reply_error(500, "trash.restore: " + out.error().display());
  }
  ds::Array restored;
  for (const auto& e : group.value()) restored.push_back(hash_value(e.root));
  bus.emit("peer.notify");
  // "hash" is taken from the restore's outcome, not from the request, while "restored" names the
  // whole group even if the request named just one member.
  r.reply_ack(ds::map_value({{key("restored"), ds::array_value(std::move(restored))},
                             {key("hash"), hash_value(out->hash)}}));
}

// ---- document.purge ----

void document_purge(Services& s, SignalBus& bus, const ds::Value& args, const quor::RpcResponder& r) {
  if (!args.is_array()) return r.reply_error(400, "args must be array");
  if (args.array.empty()) return r.reply_error(400, "expected [hash: bytes|hex]");
  auto hash = quor::value_as_hash(args.array[0]);
  if (!hash) return r.reply_error(400, hash.error());
  auto out = purge_subtree(*s.store, hash.value());
  if (!out) return r.reply_error(500, "document.purge: " + out.error().display());
  // An empty list is how purge_subtree says that neither the trash nor the live rows held this
  // hash; it is not a store error.
  if (out->empty()) return r.reply_error(404, "document not found");
  ds::Array purged;
  for (const auto& h : out.value()) purged.push_back(hash_value(h));
  bus.emit("document.changed");
  r.reply_ack(ds::map_value({{key("purged"), ds::array_value(std::move(purged))}}));
}

using Endpoint = void (*)(Services&, SignalBus&, const ds::Value&, const quor::RpcResponder&);

}  // namespace

ds::Value document_map(const ds::Hash32& hash, const ds::Document& doc) {
  ds::Map out{{key("hash"), hash_value(hash)}};
  if (auto type = doc.doc_type_string()) out.push_back({key("type"), ds::text_value(*type)});
  // An absent field leaves its key out rather than sending null, unlike "type" in trash.list.
  for (const char* name : {"uid", "write", "share", "parent"})
    if (const ds::Value* v = doc.get(name)) out.push_back({key(name), *v});
  const ds::Value fields = ds::user_content(doc, {"uid", "write", "share"});
  for (const auto& e : fields.map) out.push_back(e);
  return ds::map_value(std::move(out));
}

// Works in two passes, trash first and then live rows, and the second runs even if the first found
// something. Render removals are gathered along the way and handed over at the end.
platform::Result<std::vector<ds::Hash32>, ds::StoreError> purge_subtree(ds::DocumentStore& store,
                                                                        const ds::Hash32& root) {
  auto& p = *store.persistence;
  std::vector<ds::Hash32> removed;
  std::vector<ds::RenderItem> items;

  // A trashed document goes with what was deleted under it: its whole group
  // when it was the deletion's top, else only itself.
  auto trashed = p.get_trash(root);
  if (!trashed) return fail(ds::StoreError(trashed.error()));
  if (trashed.value()) {
    std::vector<ds::TrashEntry> doomed{*trashed.value()};
    // A group is named by the hash of a log entry, and that entry's root is the deletion's top. If
    // deleting A took its child B along, purging A removes both, while purging B removes B alone.
    // This must be read before the loop below, which deletes logs.
    auto tomb = p.get_log_entry(trashed.value()->grp);
    if (!tomb) return fail(ds::StoreError(tomb.error()));
    if (tomb.value() && tomb.value()->root == root) {
      auto group = p.trash_by_group(trashed.value()->grp);
      if (!group) return fail(ds::StoreError(group.error()));
      doomed = std::move(group.value());
    }
    for (const auto& e : doomed) {
      if (auto r = remove_root(store, e.root, std::nullopt, items); !r) return fail(r.error());
      removed.push_back(e.root);
    }
  }

  // Live documents: the root and everything below it; a `parent` cycle is
  // walked once.
  std::set<ds::Hash32> seen{root};
  // A hash enters `seen` when it is queued, not when it is visited. If A and B are each other's
  // parent, A queues B, then B finds A already seen and the walk ends.
  std::vector<ds::Hash32> pending{root};
  while (!pending.empty()) {
    const ds::Hash32 at = pending.back();
    pending.pop_back();
    auto row = p.get_document(at);
    if (!row) return fail(ds::StoreError(row.error()));
    // A root that was only in the trash, or nowhere, ends the walk here.
    if (!row.value()) continue;
    auto children = children_of(store, at);
    if (!children) return fail(children.error());
    for (const auto& c : children.value())
      if (seen.insert(c).second) pending.push_back(c);
    if (auto r = remove_root(store, at, row.value()->doc.doc_type_string(), items); !r) return fail(r.error());
    // A root with both a trash entry and a live row was already listed by the first pass and must
    // not appear twice.
    if (std::find(removed.begin(), removed.end(), at) == removed.end()) removed.push_back(at);
  }
  // Without a typed live document there is nothing to unrender, so the hook is not run.
  if (!items.empty())
    if (auto r = ds::run_change_hook(std::move(items), store); !r) return fail(r.error());
  return removed;
}

platform::Result<uint64_t, ds::StoreError> purge_all_documents(ds::DocumentStore& store) {
  auto& p = *store.persistence;
  std::vector<ds::RenderItem> items;
  uint64_t count = 0;
  // The empty filter selects every document row, so no walk along `parent` is needed.
  auto rows = p.query_documents({});
  if (!rows) return fail(ds::StoreError(rows.error()));
  for (const auto& [hash, row] : rows.value()) {
    if (auto r = remove_root(store, hash, row.doc.doc_type_string(), items); !r) return fail(r.error());
    count++;
  }
  // The trash is listed after the live rows are gone. Removing a live root also drops its trash
  // entry, so a root in both places counts once: three live and two trashed roots with one in
  // common give 4.
  auto trash = p.list_trash();
  if (!trash) return fail(ds::StoreError(trash.error()));
  for (const auto& e : trash.value()) {
    if (auto r = remove_root(store, e.root, std::nullopt, items); !r) return fail(r.error());
    count++;
  }
  if (!items.empty())
    if (auto r = ds::run_change_hook(std::move(items), store); !r) return fail(r.error());
  return count;
}

void register_local_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services,
                              std::shared_ptr<SignalBus> bus) {
  const std::pair<const char*, Endpoint> table[] = {
      {"document.get", document_get},
      {"trash.list", trash_list},
      {"trash.restore", trash_restore},
      {"document.purge", document_purge},
  };
  for (const auto& [name, endpoint] : table) {
    // The callback holds its own copies of the name and both shared pointers, so they stay alive
    // as long as the method is registered.
    server->register_method(name, [name = std::string(name), services, bus, endpoint = endpoint](
                                      quor::RpcRequest req, quor::RpcResponder r) {
      // The arguments move into the task and the pointers are copied again, so the task depends on
      // neither the request object nor the callback that started it.
      run_task(std::move(r), [services, bus, endpoint, args = std::move(req.args)](const quor::RpcResponder& responder) {
        endpoint(*services, *bus, args, responder);
      }, name);
    });
  }
}

}  // namespace appbase
