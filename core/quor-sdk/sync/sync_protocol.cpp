/*
 * Answers the document requests of peers from the local store through the operations in
 * SyncOptions::store_ops. register_sync_methods puts store and options into one SyncState and
 * registers the handlers, and as_task runs each call as its own task. A handler first turns the
 * session into a PeerRecord, then checks its arguments, asks the store and sends one reply through
 * the responder. Except in find, the last received stamp is read before the store is asked and
 * passed along as the upper bound. The uids a request is answered for come from the session's
 * record, not from the arguments.
 */
#include "quor-sdk/sync/sync_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "document-store/json_form.h"
#include "platform/runtime.h"
#include "quor-sdk/sync/sync_log.h"
#include "quor-sdk/sync/sync_record.h"

namespace quor {

namespace {

// Null stands for a missing argument, both when `args` is no array and when it is too short, so
// optional trailing arguments need no length check. It also reads the inner lists of
// handle_pull_roots. The pointer leads into `args`, which must outlive it.
const ds::Value* arg_at(const ds::Value& args, size_t i) {
  return args.is_array() && i < args.array.size() ? &args.array[i] : nullptr;
}

// Copies the record out, so the lock is released before any store work begins. A session that is
// not in the map gives nullopt, which each handler answers with 403.
std::optional<PeerRecord> session_peer(SessionPeers& peers, uint64_t session) {
  auto map = platform::lock_or_throw(peers);
  auto it = map->find(session);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

ds::Value u64(int64_t v) { return ds::int_value(ds::Int(uint64_t(v))); }

// The record list of encode_sync_records (same maps, same key order) built
// straight from the log entries, their bytes moved rather than copied: the
// reply's encoding is then the only copy of what is served.
ds::Value records_value(std::vector<ds::LogEntry> entries) {
  ds::Array items;
  items.reserve(entries.size());
  for (ds::LogEntry& e : entries) {
    ds::Map m;
    m.reserve(5);
    m.push_back({ds::text_value("hash"), ds::bytes_value(std::span<const uint8_t>(e.hash))});
    m.push_back({ds::text_value("data"), ds::bytes_value(std::move(e.cbor))});
    m.push_back({ds::text_value("time"), u64(e.time)});
    m.push_back({ds::text_value("receivedAt"), u64(e.received_at)});
    // An absent optional leaves its key out altogether: an entry without signatures has no
    // "signed" key, while an empty list gives "signed": []. signerId and claim follow the same
    // rule inside a signature.
    if (e.signatures) {
      ds::Array list;
      list.reserve(e.signatures->size());
      for (ds::SignatureEntry& sig : *e.signatures) {
        ds::Map sm;
        sm.push_back({ds::text_value("uid"), ds::bytes_value(std::move(sig.uid))});
        if (sig.signer_id) sm.push_back({ds::text_value("signerId"), ds::bytes_value(std::move(*sig.signer_id))});
        sm.push_back({ds::text_value("algo"), ds::text_value(std::move(sig.algo))});
        sm.push_back({ds::text_value("sign"), ds::bytes_value(std::move(sig.sign))});
        if (sig.claim) sm.push_back({ds::text_value("claim"), ds::bytes_value(std::move(*sig.claim))});
        list.push_back(ds::map_value(std::move(sm)));
      }
      m.push_back({ds::text_value("signed"), ds::array_value(std::move(list))});
    }
    items.push_back(ds::map_value(std::move(m)));
    // Frees what the moves left in this entry now, not when the whole list goes.
    e = ds::LogEntry{};
  }
  return ds::array_value(std::move(items));
}

// A store error is answered with an empty list, the same reply as for no match.
void reply_records(const RpcResponder& responder, SyncStoreOps::Entries entries) {
  responder.reply_ack(records_value(entries ? std::move(entries.value()) : std::vector<ds::LogEntry>{}));
}

// A request asks for pages when its options map holds "page": true.
bool asks_pages(const ds::Value* opts) {
  if (!opts || !opts->is_map()) return false;
  const ds::Value* page = ds::map_get(opts->map, "page");
  // Anything but a boolean true leaves the request in the older form: {"page": 1} and {"page":
  // false} both read as unpaged.
  return page && page->is_bool() && page->boolean;
}

// What one reply may hold: a page, or for the older unpaged form the whole
// list up to kSyncWholeReplyBytes.
ds::PageLimits reply_limits(bool paged, const SyncOptions& options) {
  if (paged) return options.page;
  return ds::PageLimits{SIZE_MAX, kSyncWholeReplyBytes, SIZE_MAX};
}

// The paged reply, or for the older form the list; an unpaged list that
// would not fit is refused whole rather than sent past the frame cap.
void reply_page(const RpcResponder& responder, bool paged, ds::PeerPage page) {
  if (!paged) {
    // The plain list has no field to say that more follows, so a list cut at the cap would look
    // complete to the peer.
    if (page.more) return responder.reply_error(413, kSyncTooLargeText);
    return responder.reply_ack(records_value(std::move(page.entries)));
  }
  ds::Map m;
  m.push_back({ds::text_value("records"), records_value(std::move(page.entries))});
  // In the unsigned cast a negative `next` would become huge, -1 turning into
  // 18446744073709551615, a cursor beyond every stamp; it is sent as 0 instead.
  m.push_back({ds::text_value("next"), ds::int_value(ds::Int(uint64_t(std::max<int64_t>(page.next, 0))))});
  m.push_back({ds::text_value("more"), ds::bool_value(page.more)});
  responder.reply_ack(ds::map_value(std::move(m)));
}

// Copied into each handler and again into each task, so the state and the session map stay alive
// while a request is still running.
struct Shared {
  std::shared_ptr<SyncState> state;
  std::shared_ptr<SessionPeers> peers;
};

// Takes [since, opts], both optional: without them the selection starts at 0 and the answer has
// the older form.
void handle_discover(const Shared& s, RpcRequest req, RpcResponder responder) {
  auto peer = session_peer(*s.peers, req.session);
  if (!peer) {
    std::fprintf(stderr, "[sync] discover: unknown session %llu\n", static_cast<unsigned long long>(req.session));
    responder.reply_error(403, "unknown session");
    return;
  }
  const uint64_t since = since_arg(arg_at(req.args, 0));
  const bool paged = asks_pages(arg_at(req.args, 1));
  auto& store = *s.state->store();
  const auto& ops = s.state->options().store_ops;
  // The selection reads document after document while edits go on
  // committing. Stamps rise in commit order, so everything at or below the
  // last stamp before the selection began is already in; rows above it are
  // left for the next request, or a reply could hold a row while lacking an
  // older one that committed in between, and the asker's cursor would pass
  // that one for good. The same bound holds for pull.
  const auto started = std::chrono::steady_clock::now();
  const auto bound = store.persistence->last_received_at();
  // This empty page is the answer when ops.discover_page is not set, an ordinary empty reply. A
  // bound that cannot be read becomes the failure handled below, so no selection runs without one.
  platform::Result<ds::PeerPage, ds::StoreError> page = ds::PeerPage{};
  if (!bound)
    page = platform::fail(ds::StoreError(bound.error()));
  else if (ops.discover_page)
    page = ops.discover_page(store, peer->ruid, peer->luid, int64_t(since), bound.value().value_or(INT64_MAX),
                             reply_limits(paged, s.state->options()));
  if (!page) {
    std::fprintf(stderr, "[sync] discover failed: %s\n", page.error().display().c_str());
    if (paged) return responder.reply_error(500, "discover failed: " + page.error().display());
    // The older form answers a failing query with an empty list.
    return responder.reply_ack(ds::array_value({}));
  }
  if (sync_log_enabled()) {
    // span::first must not be asked for more bytes than there are, so a uid shorter than 8 bytes
    // is printed whole.
    const auto head = std::span<const uint8_t>(peer->ruid).first(std::min<size_t>(8, peer->ruid.size()));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "[sync] discover from %s since=%llu \u2192 %zu items%s in %.0f ms\n", ds::to_hex(head).c_str(),
                 static_cast<unsigned long long>(since), page.value().entries.size(), page.value().more ? " (more)" : "",
                 took.count());
  }
  reply_page(responder, paged, std::move(page.value()));
}

// Takes [root, since?, opts?] and serves the records of one root. Only the root is strict: a wrong
// one is refused with 400, while an unusable since, type or limit is passed over.
void handle_pull(const Shared& s, RpcRequest req, RpcResponder responder) {
  auto peer = session_peer(*s.peers, req.session);
  if (!peer) return responder.reply_error(403, "unknown session");
  if (!req.args.is_array()) return responder.reply_error(400, "args must be array");
  const ds::Value* root_arg = arg_at(req.args, 0);
  // The exact length matters for the copy below, which fills a fixed-size hash and checks no bound
  // itself.
  if (!root_arg || !root_arg->is_bytes() || root_arg->bytes.size() != 32)
    return responder.reply_error(400, "expected [root: 32 bytes, since?, opts?]");
  ds::Hash32 root{};
  std::copy(root_arg->bytes.begin(), root_arg->bytes.end(), root.begin());
  const uint64_t since = since_arg(arg_at(req.args, 1));
  std::optional<std::string> type;
  std::optional<uint64_t> limit;
  // The whole map is walked, so of repeated keys the last usable one counts. An integer limit out
  // of range clears one read earlier, which makes {"limit": -1} the same as no limit; a limit that
  // is not an integer is ignored and leaves an earlier one standing.
  if (const ds::Value* opts = arg_at(req.args, 2); opts && opts->is_map()) {
    for (const auto& e : opts->map) {
      if (e.key.is_text("type") && e.value.is_text()) type = e.value.text;
      if (e.key.is_text("limit") && e.value.is_integer()) {
        if (e.value.integer >= 0 && e.value.integer <= ds::Int(UINT64_MAX))
          limit = uint64_t(e.value.integer);
        else
          limit.reset();
      }
    }
  }
  const bool paged = asks_pages(arg_at(req.args, 2));
  const auto& ops = s.state->options().store_ops;
  const auto bound = s.state->store()->persistence->last_received_at();
  platform::Result<ds::PeerPage, ds::StoreError> got = ds::PeerPage{};
  if (!bound)
    got = platform::fail(ds::StoreError(bound.error()));
  else if (ops.pull_page)
    got = ops.pull_page(*s.state->store(), root, int64_t(since), bound.value().value_or(INT64_MAX), peer->ruid,
                        peer->luid, type, limit, reply_limits(paged, s.state->options()));
  if (!got) {
    // As in discover, a failure is reported as an error only to a paged request; the older form
    // gets an empty list.
    if (paged) return responder.reply_error(500, "pull failed: " + got.error().display());
    return responder.reply_ack(ds::array_value({}));
  }
  ds::PeerPage page = std::move(got.value());
  if (sync_log_enabled() && !page.entries.empty())
    std::fprintf(stderr, "[sync] pull root=%s since=%llu \u2192 %zu items%s\n", ds::to_hex(root).substr(0, 12).c_str(),
                 static_cast<unsigned long long>(since), page.entries.size(), page.more ? " (more)" : "");
  reply_page(responder, paged, std::move(page));
}

// [since, opts]: always paged, {"roots": [hash ...], "named": [hash ...],
// "next", "more"}.
void handle_changes(const Shared& s, RpcRequest req, RpcResponder responder) {
  auto peer = session_peer(*s.peers, req.session);
  if (!peer) return responder.reply_error(403, "unknown session");
  // The options argument is not read: the configured page limits apply whatever the peer sends.
  const uint64_t since = since_arg(arg_at(req.args, 0));
  auto& store = *s.state->store();
  const auto& ops = s.state->options().store_ops;
  // The same bound as discover's: nothing above the last stamp before the walk.
  const auto bound = store.persistence->last_received_at();
  // Outcomes are kept apart: an unreadable bound or a failing walk gives 500 and a missing
  // changes_page gives 501, which leaves an empty page to mean that nothing was found.
  platform::Result<ds::ChangesPage, ds::StoreError> page = ds::ChangesPage{};
  if (!bound)
    page = platform::fail(ds::StoreError(bound.error()));
  else if (!ops.changes_page)
    return responder.reply_error(501, "changes are not kept here");
  else
    page = ops.changes_page(store, peer->ruid, peer->luid, int64_t(since), bound.value().value_or(INT64_MAX),
                            s.state->options().page);
  if (!page) return responder.reply_error(500, "changes failed: " + page.error().display());
  ds::Array roots;
  roots.reserve(page.value().roots.size());
  for (const ds::Hash32& h : page.value().roots) roots.push_back(ds::bytes_value(std::span<const uint8_t>(h)));
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] changes since=%llu \u2192 %zu roots%s\n", static_cast<unsigned long long>(since),
                 roots.size(), page.value().more ? " (more)" : "");
  ds::Array named;
  named.reserve(page.value().named.size());
  for (const ds::Hash32& h : page.value().named) named.push_back(ds::bytes_value(std::span<const uint8_t>(h)));
  ds::Map m;
  m.push_back({ds::text_value("roots"), ds::array_value(std::move(roots))});
  m.push_back({ds::text_value("named"), ds::array_value(std::move(named))});
  m.push_back({ds::text_value("next"), ds::int_value(ds::Int(uint64_t(std::max<int64_t>(page.value().next, 0))))});
  m.push_back({ds::text_value("more"), ds::bool_value(page.value().more)});
  responder.reply_ack(ds::map_value(std::move(m)));
}

// [[[root, since] ...], opts]: one page of each root's pull in the order
// asked, {"pulls": [{"root", "records", "next", "more"} ...]}, until the
// page's bounds are spent; the roots left out are asked again.
void handle_pull_roots(const Shared& s, RpcRequest req, RpcResponder responder) {
  auto peer = session_peer(*s.peers, req.session);
  if (!peer) return responder.reply_error(403, "unknown session");
  const ds::Value* list = arg_at(req.args, 0);
  constexpr const char* kShape = "expected [[[root: 32 bytes, since, genesis held?] ...], opts?]";
  // The length cap is checked before any item is read. One malformed item refuses the whole
  // request, while an empty list passes.
  if (!list || !list->is_array() || list->array.size() > kSyncMostPullRoots) return responder.reply_error(400, kShape);
  std::vector<ds::RootAsk> asked;
  for (const ds::Value& item : list->array) {
    const ds::Value* root = arg_at(item, 0);
    if (!root || !root->is_bytes() || root->bytes.size() != 32) return responder.reply_error(400, kShape);
    ds::RootAsk ask;
    std::copy(root->bytes.begin(), root->bytes.end(), ask.root.begin());
    // A missing since gives 0, and a third element that is missing or not a boolean counts as not
    // held, so [root] asks the same as [root, 0, false].
    ask.since = int64_t(since_arg(arg_at(item, 1)));
    const ds::Value* held = arg_at(item, 2);
    ask.genesis_held = held && held->is_bool() && held->boolean;
    asked.push_back(ask);
  }
  const auto& ops = s.state->options().store_ops;
  if (!ops.pull_page) return responder.reply_error(501, "pull is not answered here");
  // Read once for the whole request, so every root's page is cut at the same stamp.
  const auto bound = s.state->store()->persistence->last_received_at();
  if (!bound) return responder.reply_error(500, "pull failed: " + ds::StoreError(bound.error()).display());
  const auto started = std::chrono::steady_clock::now();
  auto item = [](const ds::Hash32& root, ds::PeerPage page) {
    ds::Map m;
    m.push_back({ds::text_value("root"), ds::bytes_value(std::span<const uint8_t>(root))});
    m.push_back({ds::text_value("records"), records_value(std::move(page.entries))});
    m.push_back({ds::text_value("next"), ds::int_value(ds::Int(uint64_t(std::max<int64_t>(page.next, 0))))});
    m.push_back({ds::text_value("more"), ds::bool_value(page.more)});
    return ds::map_value(std::move(m));
  };
  ds::Array pulls;
  // When pull_roots_page is set, one store call answers all roots and is given genesis_held as
  // well. Otherwise the loop makes one pull_page call per root, shares out the page limits itself
  // and does not pass genesis_held on.
  if (ops.pull_roots_page) {
    auto got = ops.pull_roots_page(*s.state->store(), asked, bound.value().value_or(INT64_MAX), peer->ruid,
                                   peer->luid, s.state->options().page);
    if (!got) return responder.reply_error(500, "pull failed: " + got.error().display());
    for (ds::RootPage& p : got.value()) pulls.push_back(item(p.root, std::move(p.page)));
  } else {
    ds::PageLimits left = s.state->options().page;
    for (const ds::RootAsk& a : asked) {
      // Checked before each root, so a spent page leaves the remaining roots out of the reply.
      // With 3 entries allowed and roots of 2, 0 and 5 records, the first leaves 1, the empty one
      // is charged 1 too and leaves 0, and the third is not pulled.
      if (left.max_entries == 0 || left.max_bytes == 0) break;
      auto got = ops.pull_page(*s.state->store(), a.root, a.since, bound.value().value_or(INT64_MAX),
                               peer->ruid, peer->luid, std::nullopt, std::nullopt, left);
      // A failure at one root discards the pages gathered before it: the peer gets an error, not
      // part of an answer.
      if (!got) return responder.reply_error(500, "pull failed: " + got.error().display());
      ds::PeerPage& page = got.value();
      // Added up while the entries are still in place; the page is moved into `item` below, where
      // records_value empties them.
      size_t bytes = 0;
      for (const ds::LogEntry& e : page.entries) bytes += ds::page_cost(e);
      const size_t n = page.entries.size();
      // A page always takes its first entry: what is left may not go below zero.
      left.max_entries -= std::min(left.max_entries, std::max<size_t>(n, 1));
      // A page costing 150 bytes with 100 left brings the allowance to 0; plain unsigned
      // subtraction would wrap round to a huge one.
      left.max_bytes -= std::min(left.max_bytes, bytes);
      pulls.push_back(item(a.root, std::move(page)));
    }
  }
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] pull of %zu roots answered %zu in %.0f ms\n", asked.size(), pulls.size(),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  responder.reply_ack(ds::map_value({{ds::text_value("pulls"), ds::array_value(std::move(pulls))}}));
}

// [[root ...]]: the roots asked about that this node holds and the asker
// may see.
void handle_held(const Shared& s, RpcRequest req, RpcResponder responder) {
  auto peer = session_peer(*s.peers, req.session);
  if (!peer) return responder.reply_error(403, "unknown session");
  const ds::Value* list = arg_at(req.args, 0);
  // Count and shape are checked in full before the store is asked, so one wrong hash refuses the
  // whole list.
  if (!list || !list->is_array() || list->array.size() > kSyncMostHeldAsked)
    return responder.reply_error(400, "expected [[root: 32 bytes, ...]]");
  std::vector<ds::Hash32> roots;
  roots.reserve(list->array.size());
  for (const ds::Value& r : list->array) {
    if (!r.is_bytes() || r.bytes.size() != 32) return responder.reply_error(400, "expected [[root: 32 bytes, ...]]");
    ds::Hash32 h{};
    std::copy(r.bytes.begin(), r.bytes.end(), h.begin());
    roots.push_back(h);
  }
  const auto& ops = s.state->options().store_ops;
  // An empty list would claim that none of the roots is held; 501 says that the question has no
  // answer here.
  if (!ops.held) return responder.reply_error(501, "held is not answered here");
  const auto bound = s.state->store()->persistence->last_received_at();
  if (!bound) return responder.reply_error(500, "held failed: " + ds::StoreError(bound.error()).display());
  auto held = ops.held(*s.state->store(), peer->ruid, peer->luid, roots, bound.value().value_or(INT64_MAX));
  if (!held) return responder.reply_error(500, "held failed: " + held.error().display());
  ds::Array out;
  // The hashes go out in the order ops.held returned them. Nothing here ties that to the order
  // asked, so the peer has to match by hash and not by position.
  for (const ds::Hash32& h : held.value()) out.push_back(ds::bytes_value(std::span<const uint8_t>(h)));
  responder.reply_ack(ds::array_value(std::move(out)));
}

// Takes [type, uid, since?] and replies with a plain list. There is no options argument, and
// neither page limits nor a stamp bound are passed to the store. `author` is the uid searched for,
// while `peer` is the one asking.
void handle_find(const Shared& s, RpcRequest req, RpcResponder responder) {
  auto peer = session_peer(*s.peers, req.session);
  if (!peer) return responder.reply_error(403, "unknown session");
  if (!req.args.is_array()) return responder.reply_error(400, "args must be array");
  const ds::Value* type = arg_at(req.args, 0);
  if (!type || !type->is_text()) return responder.reply_error(400, "expected [type: string, uid: bytes, since?]");
  const ds::Value* author = arg_at(req.args, 1);
  if (!author || !author->is_bytes()) return responder.reply_error(400, "expected [type, uid: bytes, since?]");
  const uint64_t since = since_arg(arg_at(req.args, 2));
  const auto& ops = s.state->options().store_ops;
  // The list stays empty when ops.find is not set, and is sent like that.
  SyncStoreOps::Entries entries = std::vector<ds::LogEntry>{};
  if (ops.find) entries = ops.find(*s.state->store(), type->text, author->bytes, int64_t(since), peer->ruid, peer->luid);
  reply_records(responder, std::move(entries));
}

// Runs a handler as its own task; a lock found poisoned abandons the request.
RpcHandler as_task(Shared shared, void (*body)(const Shared&, RpcRequest, RpcResponder)) {
  // The handler can be called many times, so each task gets copies of `shared` and `body`. Request
  // and responder belong to one call and are moved through, which is why the inner lambda is
  // mutable. The catch keeps a poisoned lock, such as one met in session_peer, from leaving the
  // task; no reply is sent from here in that case.
  return [shared, body](RpcRequest req, RpcResponder responder) {
    platform::spawn([shared, body, req = std::move(req), responder = std::move(responder)]() mutable {
      try {
        body(shared, std::move(req), std::move(responder));
      } catch (const PoisonedLock&) {
      }
    });
  };
}

}  // namespace

uint64_t since_arg(const ds::Value* v) {
  // Missing, non-integer, negative and too large values all read as 0, the lowest cursor, so a
  // peer whose cursor cannot be used is served from there and not refused. Null is tested first
  // because arg_at returns it for a missing argument.
  if (!v || !v->is_integer() || v->integer < 0 || v->integer > ds::Int(UINT64_MAX)) return 0;
  return uint64_t(v->integer);
}

// The state is created first because each handler takes a share of it, and the caller gets that
// same state back. `session_peers` is shared with the caller too, and a session must be in it
// before its document requests arrive, or they are answered with 403. Only "signals" is registered
// without as_task.
std::shared_ptr<SyncState> register_sync_methods(ServerRegistry& registry, const std::string& name,
                                                 std::shared_ptr<ds::DocumentStore> store, SyncOptions options,
                                                 std::shared_ptr<SessionPeers> session_peers) {
  auto state = SyncState::create(std::move(store), std::move(options));
  auto server = registry.server_for(name);
  Shared shared{state, std::move(session_peers)};
  server->register_method("signals", sync_signals_method());
  server->register_method("document.discover", as_task(shared, handle_discover));
  server->register_method("document.pull", as_task(shared, handle_pull));
  server->register_method("document.find", as_task(shared, handle_find));
  server->register_method("document.changes", as_task(shared, handle_changes));
  server->register_method("document.held", as_task(shared, handle_held));
  server->register_method("document.pull.roots", as_task(shared, handle_pull_roots));
  return state;
}

}  // namespace quor
