#include "document-store/peer_query.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "document-store/cbor.h"
#include "document-store/json_form.h"
#include "document-store/received.h"
#include "document-store/rules/share.h"
#include "document-store/versions.h"

namespace ds {

using platform::fail;

namespace {

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Value bytes_of(std::span<const uint8_t> b) { return bytes_value(Bytes(b.begin(), b.end())); }

using Row = std::pair<Hash32, DocumentRow>;

// Loads a parent through the persistence so that a storage failure reaches
// the caller; a store with its own parent hook uses the hook.
ParentLoader parent_loader(DocumentStore& store) {
  std::shared_ptr<FetchParent> hook = store.fetch_parent;
  if (hook && !dynamic_cast<PersistenceFetchParent*>(hook.get())) {
    return [hook](const Hash32& h) -> platform::Result<std::optional<Document>, StoreError> {
      return hook->fetch(Bytes(h.begin(), h.end()));
    };
  }
  std::shared_ptr<Persistence> p = store.persistence;
  return [p](const Hash32& h) -> platform::Result<std::optional<Document>, StoreError> {
    auto row = p->get_document(h);
    if (!row) return fail(StoreError(row.error()));
    if (row.value()) return std::optional<Document>(std::move(row.value()->doc));
    // A parent in the trash still shares its children as it did: their
    // entries (a deletion, a comment written meanwhile) must reach its peers.
    auto trashed = p->get_trash(h);
    if (!trashed) return fail(StoreError(trashed.error()));
    if (!trashed.value()) return std::optional<Document>();
    return std::optional<Document>(std::move(trashed.value()->doc));
  };
}

// True when the store's parents are read from its own persistence (as
// parent_loader does): rows read from there ahead may then stand in for it.
bool reads_stored_parents(const DocumentStore& store) {
  return !store.fetch_parent || dynamic_cast<PersistenceFetchParent*>(store.fetch_parent.get());
}

// Both tests every returned document passes: stored under the local identity,
// and shared with the viewer.
platform::Result<bool, StoreError> servable(std::span<const uint8_t> viewer, std::span<const uint8_t> local_uid,
                                            const Hash32& hash, const DocumentRow& row, const ShareContext& ctx,
                                            const ParentLoader* fetch_parent = nullptr) {
  if (!same_bytes(row.luid, local_uid)) return false;
  return resolve_share(viewer, hash, row.doc, ctx, fetch_parent);
}

platform::Result<void, StoreError> append_since(DocumentStore& store, const Hash32& hash, int64_t since,
                                                std::vector<LogEntry>& out) {
  auto entries = store.persistence->log_since(hash, since);
  if (!entries) return fail(StoreError(entries.error()));
  for (LogEntry& e : entries.value()) out.push_back(std::move(e));
  return {};
}

void sort_by_received(std::vector<LogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
}

DocumentRow trash_row(const TrashEntry& t) { return DocumentRow{t.doc, t.luid, t.prev_edit}; }

// A document's row: live, else its trash row, else none.
platform::Result<std::optional<DocumentRow>, StoreError> live_or_trashed_row(DocumentStore& store, const Hash32& h) {
  auto live = store.persistence->get_document(h);
  if (!live) return fail(StoreError(live.error()));
  if (live.value()) return std::move(live.value());
  auto trashed = store.persistence->get_trash(h);
  if (!trashed) return fail(StoreError(trashed.error()));
  if (!trashed.value()) return std::optional<DocumentRow>();
  return std::optional<DocumentRow>(trash_row(*trashed.value()));
}

platform::Result<void, StoreError> check_viewer(std::span<const uint8_t> viewer) {
  if (viewer.size() != 32) return fail(StoreError::invalid_shape("viewer uid must be 32 bytes"));
  return {};
}

// The trash candidates of discover: a non-empty share naming the viewer in
// `users`, or `self` with the viewer as author or as the document's hash.
bool trash_names_viewer(const TrashEntry& t, std::span<const uint8_t> viewer, const std::string& viewer_hex) {
  const Value* share = t.doc.get("share");
  if (!share || !share->is_map() || share->map.empty()) return false;
  const Value* users = map_get(share->map, "users");
  if (users && users->is_map() && map_get(users->map, viewer_hex)) return true;
  const Value* self = map_get(share->map, "self");
  if (!self || !self->is_bool() || !self->boolean) return false;
  const Value* uid = t.doc.get("uid");
  if (uid && uid->is_bytes() && same_bytes(uid->bytes, viewer)) return true;
  return same_bytes(t.root, viewer);
}

// The live-row candidates of discover, as its document queries select them.
bool live_names_viewer(const Hash32& hash, const Document& doc, std::span<const uint8_t> viewer,
                       const std::string& viewer_hex) {
  const Value* share = doc.get("share");
  if (!share || !share->is_map()) return false;
  auto present = [](const Value* v) { return v && !v->is_null(); };
  const Value* users = map_get(share->map, "users");
  if (users && users->is_map() && present(map_get(users->map, viewer_hex))) return true;
  const Value* self = map_get(share->map, "self");
  if (self && self->is_bool() && self->boolean) {
    const Value* uid = doc.get("uid");
    if (uid && uid->is_bytes() && same_bytes(uid->bytes, viewer)) return true;
    if (same_bytes(hash, viewer)) return true;
  }
  if (present(map_get(share->map, "public"))) {
    const Value* parent = doc.get("parent");
    if (!parent || parent->is_null()) return true;
  }
  return false;
}

}  // namespace

size_t page_cost(const LogEntry& e) {
  size_t n = e.cbor.size() + 96;
  if (e.signatures)
    for (const auto& s : *e.signatures)
      n += s.uid.size() + s.sign.size() + s.algo.size() + (s.signer_id ? s.signer_id->size() : 0) +
           (s.claim ? s.claim->size() : 0) + 48;
  return n;
}

namespace {

// What a page walk does with one log entry.
enum class Take { No, Yes, End };

// Walks the log after `since` (up to `upto`) a slice at a time from `slice`, keeping what
// `take` picks, until the page is full (limits), the scan bound is met, `take` ends it,
// or the log does. next is the received_at of the last entry looked at, so the next
// page starts after it.
using SliceHook = std::function<platform::Result<void, StoreError>(const std::vector<LogEntry>&)>;

platform::Result<PeerPage, StoreError> walk_log(
    DocumentStore& store, std::vector<LogEntry> slice, int64_t since, int64_t upto, size_t slice_size,
    const PageLimits& limits, const std::function<platform::Result<Take, StoreError>(const LogEntry&)>& take,
    const SliceHook& each_slice = nullptr) {
  PeerPage page;
  page.next = since;
  size_t bytes = 0, scanned = 0;
  for (;;) {
    if (each_slice)
      if (auto r = each_slice(slice); !r) return fail(r.error());
    for (LogEntry& e : slice) {
      const int64_t at = e.received_at;
      auto t = take(e);
      if (!t) return fail(t.error());
      if (t.value() == Take::End) return page;
      if (t.value() == Take::Yes) {
        const size_t cost = page_cost(e);
        if (!page.entries.empty() && (page.entries.size() >= limits.max_entries || bytes + cost > limits.max_bytes)) {
          page.more = true;
          return page;
        }
        bytes += cost;
        page.entries.push_back(std::move(e));
      }
      page.next = at;
      if (++scanned >= limits.max_scan) {
        page.more = true;
        return page;
      }
    }
    if (slice.size() < slice_size) return page;
    auto more = store.persistence->log_after(page.next, upto, slice_size);
    if (!more) return fail(StoreError(more.error()));
    slice = more.value() ? std::move(*more.value()) : std::vector<LogEntry>{};
  }
}

}  // namespace

PeerPage cut_page(std::vector<LogEntry> entries, int64_t since, const PageLimits& limits) {
  PeerPage page;
  page.next = since;
  size_t bytes = 0;
  for (LogEntry& e : entries) {
    if (e.received_at <= since) continue;
    const size_t cost = page_cost(e);
    if (!page.entries.empty() && (page.entries.size() >= limits.max_entries || bytes + cost > limits.max_bytes)) {
      page.more = true;
      break;
    }
    bytes += cost;
    page.next = e.received_at;
    page.entries.push_back(std::move(e));
  }
  return page;
}

namespace {

// The types whose documents give a viewer tokens: those with members, and
// every type when a member hook reads members of the rest.
std::vector<std::string> token_types(DocumentStore& store) {
  std::vector<std::string> out;
  const bool hooked = store.member_hook != nullptr;
  for (const std::string& name : store.registry.type_names()) {
    auto info = store.registry.get_type(name);
    if (info && (hooked || info->members)) out.push_back(name);
  }
  return out;
}

platform::Result<ShareContextCache::Shared, StoreError> built_context(DocumentStore& store,
                                                                      std::span<const uint8_t> viewer) {
  auto ctx = store_peer_query(store, viewer);
  if (!ctx) return fail(ctx.error());
  return ShareContextCache::Shared(std::make_shared<const ShareContext>(std::move(ctx.value())));
}

// The viewer's context, from the cache when there is one.
platform::Result<ShareContextCache::Shared, StoreError> viewer_context(DocumentStore& store,
                                                                       std::span<const uint8_t> viewer,
                                                                       ShareContextCache* cache) {
  return cache ? cache->get(store, viewer) : built_context(store, viewer);
}

}  // namespace

ShareContextCache::Entry* ShareContextCache::find(std::span<const uint8_t> viewer) {
  for (Entry& e : entries_)
    if (same_bytes(e.viewer, viewer)) return &e;
  return nullptr;
}

size_t ShareContextCache::built() const {
  std::lock_guard<std::mutex> l(mu_);
  return built_;
}

platform::Result<ShareContextCache::Shared, StoreError> ShareContextCache::get(DocumentStore& store,
                                                                               std::span<const uint8_t> viewer) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  const std::vector<std::string> types = token_types(store);
  const std::optional<uint64_t> asked = store.persistence->row_generation(types);
  if (!asked) return built_context(store, viewer);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    Entry* e = find(viewer);
    // A context built at this count or a later one holds every change the
    // asker can know of.
    if (e && e->ctx && e->generation >= *asked) return e->ctx;
    if (!e || !e->building) break;
    done_.wait(l);
  }
  if (!find(viewer)) {
    constexpr size_t kKept = 8;
    if (entries_.size() >= kKept) {
      auto idle = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.building; });
      if (idle != entries_.end()) entries_.erase(idle);
    }
    entries_.push_back(Entry{Bytes(viewer.begin(), viewer.end()), 0, nullptr, false});
  }
  find(viewer)->building = true;
  l.unlock();
  // Counted before the reads: a change that lands during them counts higher,
  // so the next asker builds again.
  const uint64_t at = store.persistence->row_generation(types).value_or(*asked);
  auto ctx = built_context(store, viewer);
  l.lock();
  Entry* e = find(viewer);
  e->building = false;
  if (ctx) {
    e->ctx = ctx.value();
    e->generation = at;
    built_++;
  }
  done_.notify_all();
  return ctx;
}

platform::Result<PeerPage, StoreError> peer_discover_page(DocumentStore& store, std::span<const uint8_t> viewer,
                                                          std::span<const uint8_t> local_uid, int64_t since,
                                                          int64_t upto, const PageLimits& limits,
                                                          ShareContextCache* contexts) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  constexpr size_t kSlice = 512;
  auto first = store.persistence->log_after(since, upto, kSlice);
  if (!first) return fail(StoreError(first.error()));
  if (!first.value()) {
    auto all = peer_discover(store, viewer, local_uid, since);
    if (!all) return fail(all.error());
    std::erase_if(all.value(), [upto](const LogEntry& e) { return e.received_at > upto; });
    return cut_page(std::move(all.value()), since, limits);
  }
  auto ctx = viewer_context(store, viewer, contexts);
  if (!ctx) return fail(ctx.error());
  const ShareContext& context = *ctx.value();
  const std::string viewer_hex = to_hex(viewer);
  // Whether each root met in this page is served; a root has several entries.
  std::map<Hash32, bool> served;
  // `named`: the row names the viewer as discover's candidates must.
  auto decide = [&](const Hash32& root, const DocumentRow& row, bool named) -> platform::Result<void, StoreError> {
    bool ok = false;
    if (named) {
      auto s = servable(viewer, local_uid, root, row, context);
      if (!s) return fail(s.error());
      ok = s.value();
    }
    served.emplace(root, ok);
    return {};
  };
  // Decides the roots of a slice not met yet. Only the live rows that can
  // name the viewer are read and parsed: those whose share or uid mentions
  // his uid hex or whose share is public (a few statements a slice, not one
  // read per root), and the row whose hash is his uid. A root not among them
  // is live without naming him, or looked for in the trash.
  auto decide_slice = [&](const std::vector<LogEntry>& slice) -> platform::Result<void, StoreError> {
    std::set<Hash32> asked;
    std::vector<Value> wanted;
    for (const LogEntry& e : slice)
      if (!served.count(e.root) && asked.insert(e.root).second) wanted.push_back(bytes_of(e.root));
    if (wanted.empty()) return {};
    const FilterPredicate cuts[] = {
        FilterPredicate::mentions("share", viewer_hex),
        FilterPredicate::mentions("uid", viewer_hex),
        FilterPredicate::has_key("share", "public"),
    };
    auto take_live = [&](const std::vector<Row>& rows) -> platform::Result<void, StoreError> {
      for (const Row& r : rows) {
        if (!asked.erase(r.first)) continue;
        const bool named = live_names_viewer(r.first, r.second.doc, viewer, viewer_hex);
        if (auto d = decide(r.first, r.second, named); !d) return fail(d.error());
      }
      return {};
    };
    for (const FilterPredicate& cut : cuts) {
      auto live = store.persistence->query_documents(Filter{FilterPredicate::in("hash", wanted), cut});
      if (!live) return fail(StoreError(live.error()));
      if (auto t = take_live(live.value()); !t) return fail(t.error());
    }
    if (viewer.size() == 32) {
      Hash32 self{};
      std::copy(viewer.begin(), viewer.end(), self.begin());
      if (asked.count(self)) {
        auto live = store.persistence->get_document(self);
        if (!live) return fail(StoreError(live.error()));
        if (live.value())
          if (auto t = take_live({Row{self, std::move(*live.value())}}); !t) return fail(t.error());
      }
    }
    // The rest in one read: a slice of records that do not name the viewer
    // (comments under shared rooms) is mostly such roots.
    const std::vector<Hash32> rest(asked.begin(), asked.end());
    auto trashed = store.persistence->get_trashes(rest);
    if (!trashed) return fail(StoreError(trashed.error()));
    for (size_t i = 0; i < rest.size(); i++) {
      if (i >= trashed.value().size() || !trashed.value()[i]) {
        served.emplace(rest[i], false);
        continue;
      }
      const TrashEntry& t = *trashed.value()[i];
      if (auto d = decide(rest[i], trash_row(t), trash_names_viewer(t, viewer, viewer_hex)); !d)
        return fail(d.error());
    }
    return {};
  };

  return walk_log(
      store, std::move(*first.value()), since, upto, kSlice, limits,
      [&](const LogEntry& e) -> platform::Result<Take, StoreError> {
        auto it = served.find(e.root);
        // Every root of the slice was decided before its walk.
        if (it == served.end()) return fail(StoreError::invalid_shape("discover: root left undecided"));
        return it->second ? Take::Yes : Take::No;
      },
      decide_slice);
}

namespace {

// A top-level name the store's queries read as that same key (a dot would
// make it a path).
bool plain_field_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

platform::Result<ShareContext, StoreError> store_peer_query(DocumentStore& store, std::span<const uint8_t> viewer) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  const std::string viewer_hex = to_hex(viewer);
  ShareContext ctx;
  ctx.held_tokens.push_back("user_" + viewer_hex);

  std::vector<std::pair<std::string, MemberSpec>> group_types;
  std::vector<std::string> plain_types;
  for (const std::string& name : store.registry.type_names()) {
    auto info = store.registry.get_type(name);
    if (!info) continue;
    if (info->members)
      group_types.emplace_back(name, *info->members);
    else
      plain_types.push_back(name);
  }

  std::shared_ptr<StoreMemberHook> hook = store.member_hook;
  MemberHook members_hook;
  if (hook) members_hook = [hook](const Document& d) { return hook->members(d); };

  // A document in the trash keeps the members it had: its deletion and the
  // edits it takes there reach them as fast as any edit.
  auto trash = store.persistence->list_trash();
  if (!trash) return fail(StoreError(trash.error()));
  for (const auto& [name, member_spec] : group_types) {
    // Without a hook the viewer is a member only where the member list holds
    // his uid (bytes or hex, both stored as its hex): the store reads those
    // rows alone rather than every group document it holds.
    Filter group = eq({}, "_type", text_value(name));
    if (!hook && plain_field_name(member_spec.field))
      group.push_back(FilterPredicate::mentions(member_spec.field, viewer_hex));
    auto rows = store.persistence->query_documents(group);
    if (!rows) return fail(StoreError(rows.error()));
    for (const Row& row : rows.value())
      append_member_access_keys(viewer_hex, row.second.doc, row.first, name, member_spec, members_hook, ctx.held_tokens);
    for (const TrashEntry& t : trash.value())
      if (t.doc.doc_type_string() == name)
        append_member_access_keys(viewer_hex, t.doc, t.root, name, member_spec, members_hook, ctx.held_tokens);
  }

  if (hook) {
    for (const std::string& name : plain_types) {
      auto rows = store.persistence->query_documents(eq({}, "_type", text_value(name)));
      if (!rows) return fail(StoreError(rows.error()));
      for (const Row& row : rows.value()) {
        auto members = hook->members(row.second.doc);
        if (!members) continue;
        for (const Member& m : *members) {
          if (m.uid_hex != viewer_hex) continue;
          for (std::string& t : hook->access_keys(row.second.doc, row.first, name, {}))
            ctx.held_tokens.push_back(std::move(t));
          break;
        }
      }
    }
  }

  // Sorted once here, so each document's check is a lookup, not a set
  // built from the whole list.
  std::sort(ctx.held_tokens.begin(), ctx.held_tokens.end());
  ctx.held_tokens.erase(std::unique(ctx.held_tokens.begin(), ctx.held_tokens.end()), ctx.held_tokens.end());
  ctx.held_sorted = true;

  {
    auto slot = store.share_resolver->lock();
    if (!slot) return fail(StoreError::invalid_shape(slot.error().message));
    ctx.share_resolver = **slot;
  }
  ctx.fetch_parent = parent_loader(store);
  DocumentStore* source = &store;
  ctx.token_source = [source](const Document& d, const Hash32& h, const std::optional<std::string>& type) {
    return source->document_access_keys(d, h, type);
  };
  return ctx;
}

platform::Result<std::vector<LogEntry>, StoreError> peer_discover(DocumentStore& store,
                                                                  std::span<const uint8_t> viewer,
                                                                  std::span<const uint8_t> local_uid, int64_t since) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  const std::string viewer_hex = to_hex(viewer);
  std::vector<Row> candidates;
  std::set<Hash32> seen;
  auto take = [&](std::vector<Row> rows) {
    for (Row& r : rows)
      if (seen.insert(r.first).second) candidates.push_back(std::move(r));
  };

  const Filter queries[] = {
      Filter{FilterPredicate::has_key("share.users", viewer_hex)},
      eq(eq({}, "share.self", bool_value(true)), "uid", bytes_of(viewer)),
      eq(eq({}, "share.self", bool_value(true)), "hash", bytes_of(viewer)),
      // A public top-level document reaches every peer; nothing else would tell a
      // peer its hash. Public children come with their root's pull.
      Filter{FilterPredicate::has_key("share", "public"), FilterPredicate::is_null("parent")},
  };
  for (const Filter& f : queries) {
    auto rows = store.persistence->query_documents(f);
    if (!rows) return fail(StoreError(rows.error()));
    take(std::move(rows.value()));
  }
  auto trash = store.persistence->list_trash();
  if (!trash) return fail(StoreError(trash.error()));
  for (const TrashEntry& t : trash.value()) {
    if (seen.count(t.root) || !trash_names_viewer(t, viewer, viewer_hex)) continue;
    seen.insert(t.root);
    candidates.emplace_back(t.root, trash_row(t));
  }

  auto ctx = store_peer_query(store, viewer);
  if (!ctx) return fail(ctx.error());
  std::vector<Hash32> kept;
  kept.reserve(candidates.size());
  for (const Row& c : candidates) {
    auto ok = servable(viewer, local_uid, c.first, c.second, ctx.value());
    if (!ok) return fail(ok.error());
    if (ok.value()) kept.push_back(c.first);
  }
  candidates.clear();
  // One read for every kept document's log rather than one per document.
  auto out = store.persistence->logs_since(kept, since);
  if (!out) return fail(StoreError(out.error()));
  sort_by_received(out.value());
  return std::move(out.value());
}

namespace {

// The documents a pull of `root` serves: the root (live or trashed) and its
// visible descendants, live and trashed; none when the root is not visible.
platform::Result<std::vector<Hash32>, StoreError> visible_subtree(DocumentStore& store, const Hash32& root,
                                                                  std::span<const uint8_t> viewer,
                                                                  std::span<const uint8_t> local_uid,
                                                                  const ShareContext& ctx) {
  auto found = live_or_trashed_row(store, root);
  if (!found) return fail(found.error());
  const std::optional<DocumentRow>& root_row = found.value();
  if (!root_row) return std::vector<Hash32>{};
  auto root_ok = servable(viewer, local_uid, root, *root_row, ctx);
  if (!root_ok) return fail(root_ok.error());
  if (!root_ok.value()) return std::vector<Hash32>{};

  std::vector<Hash32> included{root};
  std::set<Hash32> visited{root};
  std::vector<Hash32> stack{root};
  while (!stack.empty()) {
    const Hash32 h = stack.back();
    stack.pop_back();
    auto children = store.persistence->query_documents(eq({}, "parent", bytes_of(h)));
    if (!children) return fail(StoreError(children.error()));
    // Checked as they are found: the rows of one parent at a time are held.
    for (Row& c : children.value()) {
      if (!visited.insert(c.first).second) continue;
      stack.push_back(c.first);
      auto ok = servable(viewer, local_uid, c.first, c.second, ctx);
      if (!ok) return fail(ok.error());
      if (ok.value()) included.push_back(c.first);
    }
  }

  auto trash = store.persistence->list_trash();
  if (!trash) return fail(StoreError(trash.error()));
  std::set<Hash32> in_set(included.begin(), included.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const TrashEntry& t : trash.value()) {
      if (in_set.count(t.root)) continue;
      auto parent = t.doc.parent();
      if (!parent || !in_set.count(*parent)) continue;
      auto ok = servable(viewer, local_uid, t.root, trash_row(t), ctx);
      if (!ok) return fail(ok.error());
      if (!ok.value()) continue;
      included.push_back(t.root);
      in_set.insert(t.root);
      grew = true;
    }
  }
  return included;
}

// The entries of a live root that the viewer may no longer see which came
// while he could: each entry whose state before it (the judged replay up to
// its place) was shared with him. So a member removed from a document is
// served his removal, and nothing written after it. Empty when the root is
// shared with him now (the whole subtree is served then), trashed, or not
// stored under the local identity. Costs one judged replay of the root's log
// per pull that asks for such a root.
platform::Result<std::set<Hash32>, StoreError> entries_while_shared(DocumentStore& store, const Hash32& root,
                                                                    std::span<const uint8_t> viewer,
                                                                    std::span<const uint8_t> local_uid,
                                                                    const ShareContext& ctx) {
  std::set<Hash32> out;
  auto live = store.persistence->get_document(root);
  if (!live) return fail(StoreError(live.error()));
  if (!live.value() || !same_bytes(live.value()->luid, local_uid)) return out;
  const Bytes luid = live.value()->luid;
  auto now = servable(viewer, local_uid, root, *live.value(), ctx);
  if (!now) return fail(now.error());
  if (now.value()) return out;

  // The viewer's tokens are read from the current rows: the membership a
  // past state gave him is added for the check of that state. (A type never
  // changes, so the row's is the genesis'.)
  std::optional<MemberSpec> member_spec;
  const std::string type_name = live.value()->doc.doc_type_string().value_or("");
  if (auto info = store.registry.get_type(type_name)) member_spec = info->members;
  std::shared_ptr<StoreMemberHook> hook = store.member_hook;
  MemberHook members_hook;
  if (hook) members_hook = [hook](const Document& d) { return hook->members(d); };
  const std::string viewer_hex = to_hex(viewer);
  ShareContext then = ctx;
  auto shared = [&](const Document& d) {
    then.held_tokens = ctx.held_tokens;
    if (member_spec)
      append_member_access_keys(viewer_hex, d, root, type_name, *member_spec, members_hook, then.held_tokens);
    // A sorted context is searched, not scanned: the added tokens keep it sorted.
    if (then.held_sorted) {
      std::sort(then.held_tokens.begin(), then.held_tokens.end());
      then.held_tokens.erase(std::unique(then.held_tokens.begin(), then.held_tokens.end()), then.held_tokens.end());
    }
    return servable(viewer, local_uid, root, DocumentRow{d, luid, {}}, then);
  };
  // A root no edit was applied to has only ever been its genesis, the row:
  // when that was not shared with the viewer, nothing of its log is served.
  // So a new peer's first walk of the changes does not replay every root it
  // may not see.
  const std::optional<Hash32>& head = live.value()->prev_edit;
  if (!head || *head == root) {
    auto then_shared = shared(live.value()->doc);
    if (!then_shared) return fail(then_shared.error());
    if (!then_shared.value()) return out;
  }

  // The judged replay, every state it went through: an entry is served when
  // the state before it was shared with the viewer.
  auto replay = replay_log(store, root, nullptr, true);
  if (!replay) return fail(replay.error());
  const std::vector<Replay::Step>& steps = replay->steps;
  if (steps.empty() || !steps.front().state) return out;
  bool visible = false;
  for (size_t i = 0; i < steps.size(); i++) {
    const Replay::Step& step = steps[i];
    if (visible) out.insert(step.hash);
    // A deletion leaves the state it deleted: what was shared stays shared.
    if ((i == 0 || step.applied) && step.state) {
      auto after = shared(*step.state);
      if (!after) return fail(after.error());
      visible = after.value();
      if (i == 0 && visible) out.insert(step.hash);
    }
  }
  return out;
}

}  // namespace

platform::Result<std::vector<LogEntry>, StoreError> peer_pull(DocumentStore& store, const Hash32& root, int64_t since,
                                                              std::span<const uint8_t> viewer,
                                                              std::span<const uint8_t> local_uid,
                                                              const PullOptions& options) {
  auto ctx = store_peer_query(store, viewer);
  if (!ctx) return fail(ctx.error());
  auto included = visible_subtree(store, root, viewer, local_uid, ctx.value());
  if (!included) return fail(included.error());
  std::vector<LogEntry> out;
  if (included->empty()) {
    auto shared = entries_while_shared(store, root, viewer, local_uid, ctx.value());
    if (!shared) return fail(shared.error());
    if (!shared->empty()) {
      if (auto r = append_since(store, root, since, out); !r) return fail(r.error());
      std::erase_if(out, [&](const LogEntry& e) { return !shared->count(e.hash); });
    }
  }
  for (const Hash32& h : included.value()) {
    std::vector<LogEntry> entries;
    if (auto r = append_since(store, h, since, entries); !r) return fail(r.error());
    for (LogEntry& e : entries)
      if (!options.type || e.doc_type == options.type) out.push_back(std::move(e));
  }
  sort_by_received(out);
  if (options.limit && out.size() > *options.limit) out.resize(size_t(*options.limit));
  return out;
}

platform::Result<PeerPage, StoreError> peer_pull_page(DocumentStore& store, const Hash32& root, int64_t since,
                                                      int64_t upto, std::span<const uint8_t> viewer,
                                                      std::span<const uint8_t> local_uid, const PullOptions& options,
                                                      const PageLimits& asked, PeerQueryCache* cache) {
  const PageLimits& limits = asked;
  if (options.limit && *options.limit == 0) return PeerPage{{}, since, false};
  // Without a stamp there is nothing to tell a changed store by.
  const bool cached = cache && upto != INT64_MAX;
  auto ctx = viewer_context(store, viewer, cache ? &cache->contexts : nullptr);
  if (!ctx) return fail(ctx.error());
  SubtreeCache::Members included;
  if (cached) {
    auto got = cache->subtrees.get(store, root, viewer, local_uid, upto, *ctx.value());
    if (!got) return fail(got.error());
    included = std::move(got.value());
  } else {
    auto found = visible_subtree(store, root, viewer, local_uid, *ctx.value());
    if (!found) return fail(found.error());
    included = std::make_shared<const std::set<Hash32>>(found.value().begin(), found.value().end());
  }
  std::vector<Hash32> roots(included->begin(), included->end());
  // A viewer the root is no longer shared with is served what was logged
  // while it was, his removal included, and nothing after.
  std::optional<std::set<Hash32>> only;
  if (roots.empty()) {
    auto shared = entries_while_shared(store, root, viewer, local_uid, *ctx.value());
    if (!shared) return fail(shared.error());
    if (shared->empty()) return PeerPage{{}, since, false};
    only = std::move(shared.value());
    roots = {root};
  }

  // The members' own records through the root index: the cost follows the
  // subtree's log after `since`, not the store's.
  const size_t most = std::max<size_t>(limits.max_entries, 1);
  auto got = store.persistence->roots_log_after(roots, since, upto, most);
  if (!got) return fail(StoreError(got.error()));
  std::vector<LogEntry>& entries = got.value();
  const bool full = entries.size() >= most;
  PeerPage page;
  page.next = since;
  size_t bytes = 0, taken = 0;
  for (LogEntry& e : entries) {
    if ((options.type && e.doc_type != options.type) || (only && !only->count(e.hash))) {
      page.next = e.received_at;
      continue;
    }
    // The asker's own limit ends the pull, not just the page.
    if (options.limit && taken >= *options.limit) return page;
    const size_t cost = page_cost(e);
    if (!page.entries.empty() && bytes + cost > limits.max_bytes) {
      page.more = true;
      return page;
    }
    bytes += cost;
    taken++;
    page.next = e.received_at;
    page.entries.push_back(std::move(e));
  }
  if (full) {
    page.more = true;
    return page;
  }
  // Nothing else of the subtree up to the bound: the next pull starts there.
  if (upto != INT64_MAX) page.next = std::max(page.next, upto);
  return page;
}

namespace {

// The rows of `hashes` (live) or of the children of `parents`, a bounded
// number of bound values a statement.
platform::Result<std::vector<Row>, StoreError> rows_in(DocumentStore& store, const char* field,
                                                       const std::vector<Hash32>& keys) {
  constexpr size_t kChunk = 500;
  std::vector<Row> out;
  for (size_t at = 0; at < keys.size(); at += kChunk) {
    std::vector<Value> values;
    for (size_t i = at; i < std::min(keys.size(), at + kChunk); i++) values.push_back(bytes_of(keys[i]));
    auto rows = store.persistence->query_documents(Filter{FilterPredicate::in(field, std::move(values))});
    if (!rows) return fail(StoreError(rows.error()));
    for (Row& r : rows.value()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

platform::Result<std::vector<RootPage>, StoreError> peer_pull_roots_page(DocumentStore& store,
                                                                         const std::vector<RootAsk>& asked,
                                                                         int64_t upto, std::span<const uint8_t> viewer,
                                                                         std::span<const uint8_t> local_uid,
                                                                         const PageLimits& limits,
                                                                         PeerQueryCache* cache) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  auto shared = viewer_context(store, viewer, cache ? &cache->contexts : nullptr);
  if (!shared) return fail(shared.error());
  // Parents met in this request are looked up here before the store: a
  // child's share check climbs to the root just read.
  std::map<Hash32, Document> met;
  const ShareContext& ctx = *shared.value();
  const ParentLoader met_first = [&met, &ctx](const Hash32& h) -> platform::Result<std::optional<Document>, StoreError> {
    if (auto it = met.find(h); it != met.end()) return std::optional<Document>(it->second);
    return ctx.fetch_parent(h);
  };
  const ParentLoader* loader = ctx.fetch_parent ? &met_first : nullptr;

  // Which asked root each served document belongs to (its index in `asked`);
  // the roots answered in bulk.
  std::map<Hash32, size_t> owner;
  std::vector<bool> bulk(asked.size(), false);
  {
    std::vector<Hash32> roots;
    for (const RootAsk& a : asked) roots.push_back(a.root);
    auto live = rows_in(store, "hash", roots);
    if (!live) return fail(live.error());
    std::map<Hash32, DocumentRow> rows;
    for (Row& r : live.value()) rows.emplace(r.first, std::move(r.second));
    for (size_t i = 0; i < asked.size(); i++) {
      auto it = rows.find(asked[i].root);
      if (it == rows.end() || owner.count(asked[i].root)) continue;
      auto ok = servable(viewer, local_uid, it->first, it->second, ctx, loader);
      if (!ok) return fail(ok.error());
      if (!ok.value()) continue;
      bulk[i] = true;
      owner.emplace(asked[i].root, i);
      met.emplace(it->first, std::move(it->second.doc));
    }
  }
  // The subtrees, a level at a time. A document seen twice lies under two
  // asked roots: those roots go the per-root road, which serves it to both.
  std::vector<Hash32> level;
  for (const auto& [h, i] : owner) level.push_back(h);
  std::set<size_t> overlapping;
  std::map<Hash32, size_t> under(owner);  // every document walked, served or not, and its asked root
  while (!level.empty()) {
    auto children = rows_in(store, "parent", level);
    if (!children) return fail(children.error());
    std::vector<Hash32> next;
    for (Row& c : children.value()) {
      auto parent = c.second.doc.parent();
      auto from = parent ? under.find(*parent) : under.end();
      if (from == under.end()) continue;
      const size_t i = from->second;
      if (auto [walked, fresh] = under.emplace(c.first, i); !fresh) {
        if (walked->second != i) {
          overlapping.insert(i);
          overlapping.insert(walked->second);
        }
        continue;
      }
      next.push_back(c.first);
      // Its own check climbs to the parents met already; its children's climb to it.
      auto ok = servable(viewer, local_uid, c.first, c.second, ctx, loader);
      if (!ok) return fail(ok.error());
      if (ok.value()) owner.emplace(c.first, i);
      met.emplace(c.first, std::move(c.second.doc));
    }
    level = std::move(next);
  }
  // Trashed descendants, as visible_subtree adds them.
  auto trash = store.persistence->list_trash();
  if (!trash) return fail(StoreError(trash.error()));
  for (bool grew = true; grew;) {
    grew = false;
    for (const TrashEntry& t : trash.value()) {
      if (owner.count(t.root)) continue;
      auto parent = t.doc.parent();
      auto from = parent ? owner.find(*parent) : owner.end();
      if (from == owner.end()) continue;
      auto ok = servable(viewer, local_uid, t.root, trash_row(t), ctx, loader);
      if (!ok) return fail(ok.error());
      if (!ok.value()) continue;
      owner.emplace(t.root, from->second);
      grew = true;
    }
  }
  for (size_t i : overlapping) bulk[i] = false;

  // The log of every bulk subtree, one read per distinct cursor: its first
  // `most` entries by received_at. A read cut short holds all of them up to
  // its last stamp (`cut`), and the root goes on from there.
  const size_t most = std::max<size_t>(limits.max_entries, 1);
  std::vector<std::vector<LogEntry>> logs(asked.size());
  std::vector<std::optional<int64_t>> cut(asked.size());
  {
    std::map<int64_t, std::vector<Hash32>> by_since;
    for (const auto& [h, i] : owner)
      if (bulk[i]) by_since[asked[i].since].push_back(h);
    for (auto& [since, members] : by_since) {
      auto got = store.persistence->roots_log_after(members, since, upto, most);
      if (!got) return fail(StoreError(got.error()));
      std::optional<int64_t> last;
      if (got.value().size() >= most) last = got.value().back().received_at;
      for (LogEntry& e : got.value()) {
        auto it = owner.find(e.root);
        if (it == owner.end() || !bulk[it->second]) continue;
        // A genesis the asker holds is not sent again; the read's cut
        // below still counts it.
        if (asked[it->second].genesis_held && e.hash == asked[it->second].root) continue;
        logs[it->second].push_back(std::move(e));
      }
      for (size_t i = 0; i < asked.size(); i++)
        if (bulk[i] && asked[i].since == since) cut[i] = last;
    }
  }

  std::vector<RootPage> out;
  PageLimits left = limits;
  for (size_t i = 0; i < asked.size(); i++) {
    if (left.max_entries == 0 || left.max_bytes == 0) break;
    PeerPage page;
    if (!bulk[i]) {
      auto got = peer_pull_page(store, asked[i].root, asked[i].since, upto, viewer, local_uid, PullOptions{}, left, cache);
      if (!got) return fail(got.error());
      page = std::move(got.value());
    } else {
      // What the limits left, the first entry always; a root whose log was
      // read whole ends at `upto`, as peer_pull_page's does.
      page = cut_page(std::move(logs[i]), asked[i].since, left);
      if (!page.more && cut[i]) {
        page.more = *cut[i] > asked[i].since;
        page.next = std::max(page.next, *cut[i]);
      } else if (!page.more && upto != INT64_MAX) {
        page.next = std::max(page.next, upto);
      }
    }
    size_t bytes = 0;
    for (const LogEntry& e : page.entries) bytes += page_cost(e);
    left.max_entries -= std::min(left.max_entries, std::max<size_t>(page.entries.size(), 1));
    left.max_bytes -= std::min(left.max_bytes, bytes);
    out.push_back(RootPage{asked[i].root, std::move(page)});
  }
  return out;
}

platform::Result<ChangesPage, StoreError> peer_changes_page(DocumentStore& store, std::span<const uint8_t> viewer,
                                                            std::span<const uint8_t> local_uid, int64_t since,
                                                            int64_t upto, const PageLimits& limits,
                                                            ShareContextCache* contexts) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  const size_t scan = std::max<size_t>(limits.max_scan, 1);
  auto slice = store.persistence->roots_after(since, upto, scan);
  if (!slice) return fail(StoreError(slice.error()));
  if (!slice.value()) return fail(StoreError::invalid_shape("changes: the store keeps no order over all roots"));
  auto ctx = viewer_context(store, viewer, contexts);
  if (!ctx) return fail(ctx.error());
  const std::string viewer_hex = to_hex(viewer);

  // A document's row, live else trashed, and whether discover names the
  // viewer for it.
  struct Looked {
    std::optional<DocumentRow> row;
    bool named = false;
  };
  // Rows read ahead for a stretch of the slice, with the parents they name:
  // two reads of the lot instead of a locked read for each document walked.
  // The stretch is short enough that a read keeps the store's own writes
  // waiting no longer than a few milliseconds.
  const std::vector<std::pair<Hash32, int64_t>>& changed = *slice.value();
  constexpr size_t kReadAhead = 64;
  std::unordered_map<Hash32, std::optional<DocumentRow>, Hash32Hasher> ahead;
  size_t read_to = 0;  // entries of `changed` read ahead
  auto read_ahead = [&](size_t from) -> platform::Result<void, StoreError> {
    ahead.clear();
    read_to = std::min(changed.size(), from + kReadAhead);
    std::vector<Hash32> docs;
    for (size_t k = from; k < read_to; k++)
      if (ahead.emplace(changed[k].first, std::nullopt).second) docs.push_back(changed[k].first);
    for (int level = 0; level < 2 && !docs.empty(); level++) {
      auto rows = store.persistence->get_documents(docs);
      if (!rows) return fail(StoreError(rows.error()));
      std::vector<Hash32> parents;
      for (size_t i = 0; i < docs.size() && i < rows.value().size(); i++) {
        std::optional<DocumentRow>& row = rows.value()[i];
        if (row)
          if (auto parent = row->doc.parent(); parent && ahead.emplace(*parent, std::nullopt).second)
            parents.push_back(*parent);
        ahead[docs[i]] = std::move(row);
      }
      docs = std::move(parents);
    }
    // Parents not read at the last level are looked up one by one.
    for (const Hash32& h : docs) ahead.erase(h);
    return {};
  };
  // A share check climbs to the parents read ahead before it asks the
  // store: asking it took the store's lock once for each comment walked.
  const ShareContext& context = *ctx.value();
  const ParentLoader ahead_first = [&ahead, &context](const Hash32& h)
      -> platform::Result<std::optional<Document>, StoreError> {
    if (auto found = ahead.find(h); found != ahead.end() && found->second)
      return std::optional<Document>(found->second->doc);
    return context.fetch_parent(h);
  };
  const ParentLoader* loader = context.fetch_parent && reads_stored_parents(store) ? &ahead_first : nullptr;
  auto look = [&](const Hash32& h) -> platform::Result<Looked, StoreError> {
    std::optional<DocumentRow> row;
    if (auto found = ahead.find(h); found != ahead.end()) {
      row = found->second;
    } else {
      auto live = store.persistence->get_document(h);
      if (!live) return fail(StoreError(live.error()));
      row = std::move(live.value());
    }
    if (row) {
      const bool named = live_names_viewer(h, row->doc, viewer, viewer_hex);
      return Looked{std::move(*row), named};
    }
    auto trashed = store.persistence->get_trash(h);
    if (!trashed) return fail(StoreError(trashed.error()));
    if (!trashed.value()) return Looked{};
    const bool named = trash_names_viewer(*trashed.value(), viewer, viewer_hex);
    return Looked{trash_row(*trashed.value()), named};
  };
  // Decided once a page: whether a document is reported (visible), and
  // documents whose change has been accounted for.
  std::map<Hash32, bool> visible;
  std::set<Hash32> seen;
  ChangesPage page;
  page.next = since;
  std::set<Hash32> reported, named_set;
  auto report = [&](const Hash32& h) {
    if (reported.insert(h).second) page.roots.push_back(h);
  };
  constexpr int kMostDepth = 32;
  const size_t most_roots = std::max<size_t>(limits.max_entries, 1);
  for (size_t k = 0; k < changed.size(); k++) {
    const auto& [doc, at] = changed[k];
    if (k == read_to)
      if (auto r = read_ahead(k); !r) return fail(r.error());
    if (seen.insert(doc).second) {
      if (page.roots.size() + page.named.size() > 0 && page.roots.size() + page.named.size() + kMostDepth > most_roots) {
        page.more = true;
        return page;
      }
      auto first = look(doc);
      if (!first) return fail(first.error());
      // Discover serves the documents that name the viewer, with their
      // edits: those are named apart, and only the others' ancestors are
      // walked.
      if (first.value().row && first.value().named) {
        auto s = servable(viewer, local_uid, doc, *first.value().row, context, loader);
        if (!s) return fail(s.error());
        if (s.value() && named_set.insert(doc).second) page.named.push_back(doc);
      } else if (first.value().row) {
        std::optional<Hash32> h = doc;
        std::optional<DocumentRow> row = std::move(first.value().row);
        for (int depth = 0; h && row && depth < kMostDepth; depth++) {
          auto known = visible.find(*h);
          bool ok = false;
          if (known != visible.end()) {
            ok = known->second;
          } else {
            auto s = servable(viewer, local_uid, *h, *row, context, loader);
            if (!s) return fail(s.error());
            ok = s.value();
            visible.emplace(*h, ok);
          }
          if (ok) report(*h);
          h = row->doc.parent();
          row.reset();
          if (!h) break;
          auto up = look(*h);
          if (!up) return fail(up.error());
          row = std::move(up.value().row);
        }
        // A root the viewer no longer sees changed: when it was shared with
        // him before, the change may be his removal, which he is served.
        auto now = visible.find(doc);
        if (now != visible.end() && !now->second) {
          auto shared = entries_while_shared(store, doc, viewer, local_uid, *ctx.value());
          if (!shared) return fail(shared.error());
          if (!shared->empty()) report(doc);
        }
      }
    }
    page.next = at;
  }
  if (slice.value()->size() >= scan) {
    page.more = true;
    return page;
  }
  if (upto != INT64_MAX) page.next = std::max(page.next, upto);
  return page;
}

platform::Result<std::vector<Hash32>, StoreError> peer_held(DocumentStore& store, std::span<const uint8_t> viewer,
                                                            std::span<const uint8_t> local_uid,
                                                            const std::vector<Hash32>& roots, int64_t stamp,
                                                            ShareContextCache* contexts) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  if (roots.empty()) return std::vector<Hash32>{};
  auto ctx = viewer_context(store, viewer, contexts);
  if (!ctx) return fail(ctx.error());
  std::vector<Hash32> out;
  for (const Hash32& h : roots) {
    auto found = live_or_trashed_row(store, h);
    if (!found) return fail(found.error());
    const std::optional<DocumentRow>& row = found.value();
    if (!row) continue;
    auto ok = servable(viewer, local_uid, h, *row, *ctx.value());
    if (!ok) return fail(ok.error());
    if (ok.value()) out.push_back(h);
  }
  return out;
}

platform::Result<SubtreeCache::Members, StoreError> SubtreeCache::get(DocumentStore& store, const Hash32& root,
                                                                      std::span<const uint8_t> viewer,
                                                                      std::span<const uint8_t> local_uid, int64_t stamp,
                                                                      const ShareContext& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const Entry& e : entries_)
      if (e.stamp == stamp && e.root == root && same_bytes(e.viewer, viewer) && same_bytes(e.luid, local_uid))
        return e.members;
  }
  auto found = visible_subtree(store, root, viewer, local_uid, ctx);
  if (!found) return fail(found.error());
  Members members = std::make_shared<const std::set<Hash32>>(found.value().begin(), found.value().end());
  std::lock_guard<std::mutex> l(mu_);
  constexpr size_t kKept = 16;
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  entries_.push_back(Entry{root, Bytes(viewer.begin(), viewer.end()), Bytes(local_uid.begin(), local_uid.end()), stamp,
                           members});
  return members;
}

platform::Result<std::vector<LogEntry>, StoreError> peer_find(DocumentStore& store, const std::string& type_name,
                                                              std::span<const uint8_t> author, int64_t since,
                                                              std::span<const uint8_t> viewer,
                                                              std::span<const uint8_t> local_uid) {
  if (auto v = check_viewer(viewer); !v) return fail(v.error());
  auto rows = store.persistence->query_documents(eq(eq({}, "_type", text_value(type_name)), "uid", bytes_of(author)));
  if (!rows) return fail(StoreError(rows.error()));
  auto ctx = store_peer_query(store, viewer);
  if (!ctx) return fail(ctx.error());
  std::vector<LogEntry> out;
  for (const Row& r : rows.value()) {
    auto ok = servable(viewer, local_uid, r.first, r.second, ctx.value());
    if (!ok) return fail(ok.error());
    if (!ok.value()) continue;
    if (auto a = append_since(store, r.first, since, out); !a) return fail(a.error());
  }
  return out;
}

}  // namespace ds
