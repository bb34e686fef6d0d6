// Persistence: the document store's only road to storage.
//
// Five kinds of stored records (document rows, edit-log entries, trash
// entries, geneses kept aside, banned roots) and one query over the document
// rows. Every operation blocks its caller until it completes and reports
// failure as a PersistenceError; a
// key without a row gives an absent result or an empty list, never NotFound.
// Implementations are shared by the store and must be safe to call from any
// number of threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// The stored state of one document; its key travels beside it.
struct DocumentRow {
  Document doc;
  Bytes luid;                       // any length, stored unchanged
  std::optional<Hash32> prev_edit;  // last change applied; absent when none
  bool operator==(const DocumentRow&) const = default;
};

// One record of a document's history: a genesis (no prev) or an edit.
struct LogEntry {
  Hash32 hash{};
  std::optional<Hash32> prev;
  Hash32 root{};
  std::optional<std::string> doc_type;
  int64_t time = 0;         // ms since 1970, the record's own time
  // ms since 1970, when this node logged it. Appending stores the larger of
  // the given value (the caller's clock) and the last stamp of this ds.db
  // plus one, taken at the commit under the ds.db lock: stamps rise strictly
  // in commit order, so a pull by `received_at` cannot skip a row that
  // commits after a higher stamp was served.
  int64_t received_at = 0;
  Bytes cbor;               // the record as received or made
  std::optional<std::vector<SignatureEntry>> signatures;  // the `signed` list
  bool operator==(const LogEntry&) const = default;
};

// One deleted document kept for restoring.
struct TrashEntry {
  Hash32 root{};
  Document doc;  // the state it had when deleted
  Bytes luid;
  std::optional<Hash32> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  int64_t deleted_at = 0;
  Hash32 grp{};  // the deletion group: hash of the deleting edit
  bool operator==(const TrashEntry&) const = default;
};

// One condition on a document. `field` is a dotted path into the document
// ("share.self"), or one of the row columns hash, luid, prev_edit.
// Mentions: the field's stored form (its JSON text, bytes as lower-case hex)
// contains `key`; a cheap first cut that the caller checks exactly after.
struct FilterPredicate {
  enum class Kind { Eq, IsNull, HasKey, In, Mentions };
  Kind kind = Kind::Eq;
  std::string field;
  Value value;                // Eq
  std::string key;            // HasKey, Mentions
  std::vector<Value> values;  // In

  static FilterPredicate eq(std::string field, Value v);
  static FilterPredicate is_null(std::string field);
  static FilterPredicate has_key(std::string field, std::string key);
  static FilterPredicate in(std::string field, std::vector<Value> values);
  static FilterPredicate mentions(std::string field, std::string text);
  bool operator==(const FilterPredicate&) const = default;
};

// A document satisfies a filter when it satisfies every predicate.
using Filter = std::vector<FilterPredicate>;

// Diagnostic form naming the variant: Eq("_type", Text("t")), IsNull("x"),
// HasKey("share", "users"), In("hash", [Bytes([1])]), Mentions("members", "ab").
std::string diagnostic(const FilterPredicate& p);

// Appending never looks for an earlier predicate on the same field.
Filter eq(Filter f, std::string field, Value v);
Filter eq_hash(Filter f, const Hash32& hash);

// A genesis kept aside: logged, with no row, until its parent's replay lets
// it in; the luid its row will carry then.
struct AsideGenesis {
  Hash32 root{};
  Hash32 parent{};
  Bytes luid;
  bool operator==(const AsideGenesis&) const = default;
};

// The writes of one change (an edit, a deletion, a restore, a received
// edit), committed together: after a crash at any point either all of them
// are stored or none is. Applied in this order: the log entry, trash rows
// removed, document rows stored, trash rows stored, document rows removed,
// kept-aside geneses stored and removed, log entries removed.
struct ChangeBatch {
  std::optional<LogEntry> log;  // appended as append_log does
  std::vector<Hash32> delete_trash;
  std::vector<std::pair<Hash32, DocumentRow>> put_documents;
  std::vector<TrashEntry> put_trash;
  std::vector<Hash32> delete_documents;
  // Geneses kept aside (logged, no row): each root with its parent, so a
  // change of the parent finds them (children_since).
  std::vector<AsideGenesis> put_aside_geneses;
  std::vector<Hash32> delete_aside_geneses;
  // By entry hash; only a creation taken back uses it (the log is otherwise
  // append-only).
  std::vector<Hash32> delete_log_entries;
  // A received genesis: when its log entry is there already (another copy
  // landed first), nothing of this change is written.
  bool only_if_new = false;
};

template <class T>
using PResult = platform::Result<T, PersistenceError>;

class Persistence {
 public:
  virtual ~Persistence() = default;

  // Document rows. put_document replaces every column of an existing row.
  virtual PResult<void> put_document(Hash32 hash, DocumentRow row) = 0;
  virtual PResult<std::optional<DocumentRow>> get_document(const Hash32& hash) = 0;
  // get_document of each hash, in the order asked: one read of the lot where
  // the engine can (a changes page looks up every document it walks).
  virtual PResult<std::vector<std::optional<DocumentRow>>> get_documents(const std::vector<Hash32>& hashes) {
    return get_each<DocumentRow>(hashes, [this](const Hash32& h) { return get_document(h); });
  }
  // The document of get_document without its luid and prev_edit.
  PResult<std::optional<Document>> persistence_get_converted(const Hash32& hash);

  // Edit log, append-only: appending a logged hash changes nothing.
  virtual PResult<void> append_log(LogEntry entry) = 0;
  virtual PResult<std::optional<LogEntry>> get_log_entry(const Hash32& hash) = 0;
  // For each hash, whether it is logged: one read of the lot where the
  // engine can (a received reply checks what it holds already).
  virtual PResult<std::vector<bool>> logged(const std::vector<Hash32>& hashes) {
    std::vector<bool> out;
    out.reserve(hashes.size());
    for (const Hash32& h : hashes) {
      auto e = get_log_entry(h);
      if (!e) return platform::fail(std::move(e).error());
      out.push_back(e.value().has_value());
    }
    return out;
  }
  // The largest `time` of an edit logged for root (nothing when none is; the
  // genesis always replays first, whatever its time): a local change is
  // stamped after it.
  virtual PResult<std::optional<int64_t>> last_log_time(const Hash32& root) {
    auto log = log_for_root(root);
    if (!log) return platform::fail(std::move(log).error());
    std::optional<int64_t> out;
    for (const LogEntry& e : log.value())
      if (e.prev && (!out || e.time > *out)) out = e.time;
    return out;
  }
  // What received children are judged against, for many parents in one read
  // (a reply's window of comments under as many discussions): each parent's
  // live row and last_log_time, in the order asked.
  struct ParentRead {
    std::optional<DocumentRow> live;
    std::optional<int64_t> last_edit;
  };
  virtual PResult<std::vector<ParentRead>> parents_read(const std::vector<Hash32>& parents) {
    std::vector<ParentRead> out;
    out.reserve(parents.size());
    for (const Hash32& p : parents) {
      auto live = get_document(p);
      if (!live) return platform::fail(std::move(live).error());
      auto last = last_log_time(p);
      if (!last) return platform::fail(std::move(last).error());
      out.push_back({std::move(live.value()), last.value()});
    }
    return out;
  }
  // The documents whose `parent` is `parent`, rows, trash rows and geneses
  // kept aside alike, that have a log entry (their genesis included) at or
  // after `since`: the children whose judgments a change of the parent at
  // `since` can move. Here rows and trash are read whole (this default knows
  // no kept-aside genesis); an engine with indexes reads only those.
  virtual PResult<std::vector<Hash32>> children_since(const Hash32& parent, int64_t since) {
    const Value key = bytes_value(Bytes(parent.begin(), parent.end()));
    auto rows = query_documents(eq({}, "parent", key));
    if (!rows) return platform::fail(std::move(rows).error());
    std::vector<Hash32> below;
    for (const auto& r : rows.value()) below.push_back(r.first);
    auto trash = list_trash();
    if (!trash) return platform::fail(std::move(trash).error());
    for (const TrashEntry& t : trash.value())
      if (t.doc.parent() == parent) below.push_back(t.root);
    std::vector<Hash32> out;
    for (const Hash32& c : below) {
      auto log = log_for_root(c);
      if (!log) return platform::fail(std::move(log).error());
      if (std::any_of(log->begin(), log->end(), [&](const LogEntry& e) { return e.time >= since; })) out.push_back(c);
    }
    return out;
  }
  virtual PResult<std::optional<AsideGenesis>> get_aside_genesis(const Hash32& root) {
    (void)root;
    return std::optional<AsideGenesis>();
  }
  // One-time passes over the whole store, recorded as done in its meta.
  virtual PResult<bool> pass_done(const std::string& name) {
    (void)name;
    return false;
  }
  virtual PResult<void> mark_pass_done(const std::string& name) {
    (void)name;
    return {};
  }
  // A document's history by time, the genesis first among equal times.
  virtual PResult<std::vector<LogEntry>> log_for_root(const Hash32& root) = 0;
  // Records of root logged strictly after `since`, in arrival order.
  virtual PResult<std::vector<LogEntry>> log_since(const Hash32& root, int64_t since) = 0;
  // log_since of each root in turn, the lists joined in the order of `roots`:
  // one read of the lot where the engine can (discover asks for every
  // document a peer may see).
  virtual PResult<std::vector<LogEntry>> logs_since(const std::vector<Hash32>& roots, int64_t since) {
    std::vector<LogEntry> out;
    for (const Hash32& r : roots) {
      auto e = log_since(r, since);
      if (!e) return platform::fail(std::move(e).error());
      for (LogEntry& x : e.value()) out.push_back(std::move(x));
    }
    return out;
  }

  // Records of every root logged strictly after `since` and at most at
  // `upto`, by received_at, the first `limit` of them: a peer is served its
  // share page by page without reading the whole log. Nothing where the
  // engine keeps no order over all roots (the caller then reads by root).
  virtual PResult<std::optional<std::vector<LogEntry>>> log_after(int64_t since, int64_t upto, size_t limit) {
    (void)since, (void)upto, (void)limit;
    return std::optional<std::vector<LogEntry>>();
  }
  // The root and received_at of every record logged strictly after `since`
  // and at most at `upto`, by received_at, the first `limit`: which
  // documents changed, without reading their records. Nothing where the
  // engine keeps no order over all roots.
  virtual PResult<std::optional<std::vector<std::pair<Hash32, int64_t>>>> roots_after(int64_t since, int64_t upto,
                                                                                     size_t limit) {
    (void)since, (void)upto, (void)limit;
    return std::optional<std::vector<std::pair<Hash32, int64_t>>>();
  }
  // The records of `roots` logged strictly after `since` and at most at
  // `upto`, by received_at, the first `limit` of them over all the roots:
  // read root by root through the root's own order, never the whole log.
  virtual PResult<std::vector<LogEntry>> roots_log_after(const std::vector<Hash32>& roots, int64_t since,
                                                          int64_t upto, size_t limit) {
    std::vector<LogEntry> out;
    for (const Hash32& r : roots) {
      auto e = log_since(r, since);
      if (!e) return platform::fail(std::move(e).error());
      for (LogEntry& x : e.value())
        if (x.received_at <= upto) out.push_back(std::move(x));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  virtual PResult<void> delete_document(const Hash32& hash) = 0;

  // Trash, keyed by root; a second put replaces the whole entry.
  virtual PResult<void> put_trash(TrashEntry entry) = 0;
  virtual PResult<std::optional<TrashEntry>> get_trash(const Hash32& root) = 0;
  // get_trash of each root, in the order asked: one read of the lot where
  // the engine can (a discover page looks up every root it keeps back).
  virtual PResult<std::vector<std::optional<TrashEntry>>> get_trashes(const std::vector<Hash32>& roots) {
    return get_each<TrashEntry>(roots, [this](const Hash32& r) { return get_trash(r); });
  }
  virtual PResult<std::vector<TrashEntry>> trash_by_group(const Hash32& grp) = 0;
  virtual PResult<std::vector<TrashEntry>> list_trash() = 0;
  virtual PResult<void> delete_trash(const Hash32& root) = 0;

  virtual PResult<void> delete_log(const Hash32& root) = 0;
  // The last received_at stamped (0 for an empty log), read where stamps are
  // given: every entry logged later gets a larger one. Nothing where the
  // implementation keeps no such mark.
  virtual PResult<std::optional<int64_t>> last_received_at() { return std::optional<int64_t>(); }

  // Every write of one change in one transaction; on failure none is kept.
  virtual PResult<void> commit_change(ChangeBatch batch) = 0;
  // Several changes, in order, in one transaction where the engine has them
  // (a received batch): on failure none is kept. Here one after another,
  // stopping at the first failure. Says for each change whether it was
  // written (false only for an `only_if_new` change whose entry was logged).
  virtual PResult<std::vector<bool>> commit_changes(std::vector<ChangeBatch> batches) {
    std::vector<bool> written;
    for (ChangeBatch& b : batches) {
      if (b.only_if_new && b.log) {
        auto logged = get_log_entry(b.log->hash);
        if (!logged) return platform::fail(std::move(logged).error());
        if (logged.value()) {
          written.push_back(false);
          continue;
        }
      }
      if (auto r = commit_change(std::move(b)); !r) return platform::fail(std::move(r).error());
      written.push_back(true);
    }
    return written;
  }

  // Render marks. Every change marks the documents whose rows it writes or
  // removes, in its own transaction; a render that succeeded clears them
  // (note_rendered: stored with the next commit or at close, so one edit's
  // render costs no ds.db transaction of its own; many at once are stored in
  // one transaction then). What stays marked after a crash is what
  // start-up must render again. The marks of one root are set and cleared
  // under its root lock, so a clear never meets a later change's mark.
  struct RenderMarks {
    bool kept = false;           // false: this ds.db was written without marks
    std::vector<Hash32> marked;  // by hash
  };
  // Here nothing is kept: start-up compares every document.
  virtual PResult<RenderMarks> render_marks() { return RenderMarks{}; }
  virtual void note_rendered(const std::vector<Hash32>& hashes) { (void)hashes; }
  // Clears these marks now, in one transaction.
  virtual PResult<void> clear_render_marks(const std::vector<Hash32>& hashes) {
    (void)hashes;
    return {};
  }
  // After a full comparison: clears every mark and records that marks are
  // kept from now on.
  virtual PResult<void> keep_render_marks() { return {}; }

  // A count that grows with every change that writes or removes a document
  // row whose type (before or after the change) is one of `types`; the same
  // count means no such row changed. Nothing where no count is kept.
  virtual std::optional<uint64_t> row_generation(const std::vector<std::string>& types) {
    (void)types;
    return std::nullopt;
  }

  // Banned roots.
  virtual PResult<void> ban_root(const Hash32& root) = 0;
  virtual PResult<void> unban_root(const Hash32& root) = 0;
  virtual PResult<bool> is_banned(const Hash32& root) = 0;
  virtual PResult<std::vector<Hash32>> list_bans() = 0;

  // Every document row satisfying the filter, in the engine's order.
  virtual PResult<std::vector<std::pair<Hash32, DocumentRow>>> query_documents(
      const Filter& filter) = 0;

 protected:
  // `get` of each key, in order; the first error stops it.
  template <class T, class Get>
  static PResult<std::vector<std::optional<T>>> get_each(const std::vector<Hash32>& keys, Get get) {
    std::vector<std::optional<T>> out;
    out.reserve(keys.size());
    for (const Hash32& k : keys) {
      auto one = get(k);
      if (!one) return platform::fail(std::move(one).error());
      out.push_back(std::move(one.value()));
    }
    return out;
  }
};

// What the sync protocol exchanges for one logged document or edit.
struct SyncRecord {
  Hash32 hash{};
  Bytes data;  // the logged CBOR bytes
  int64_t time = 0;
  std::optional<int64_t> received_at;  // "receivedAt"; always set here
  std::optional<std::vector<SignatureEntry>> signatures;  // "signed"
  bool operator==(const SyncRecord&) const = default;
};

SyncRecord convert_sync_record(const LogEntry& entry);

}  // namespace ds
