// The store's reads on behalf of a remote peer: discover, pull and find.
//
// Each builds the viewer's ShareContext, selects candidate documents, keeps
// those stored under the session's local identity that resolve_share allows
// for the viewer (trashed descendants included), and returns the edit-log
// entries of the kept documents that this node received after `since`.
// A storage failure is returned as the error; a failed read returns no
// partial list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "document-store/errors.h"
#include "document-store/persistence.h"
#include "document-store/rules/share_resolution.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

// The viewer's context: its user token "user_<hex>" and the membership
// tokens of every group document that lists it (sorted, without repeats),
// the store's share resolver, parent loader and token source. The viewer of a peer request must be a 32-byte
// uid; the one-byte wildcard is for local callers only.
platform::Result<ShareContext, StoreError> store_peer_query(DocumentStore& store, std::span<const uint8_t> viewer);

// Every document shared with the viewer through `share.users`, through
// `share.self` (its author or its own hash), public without a parent, or lying
// in the trash with a `users` or `self` share; each once, by received_at (stable).
platform::Result<std::vector<LogEntry>, StoreError> peer_discover(DocumentStore& store,
                                                                  std::span<const uint8_t> viewer,
                                                                  std::span<const uint8_t> local_uid, int64_t since);

// How much one page of a peer reply may hold. A page ends at the first
// entry that would pass max_entries or max_bytes (counted as the entries'
// stored bytes and signatures), or once max_scan log entries were looked at.
struct PageLimits {
  size_t max_entries = 2000;
  size_t max_bytes = 1 << 20;
  size_t max_scan = 20000;
};

// One page: the entries by received_at, the cursor the next page starts
// after (the last entry looked at, kept or not) and whether the log goes on.
struct PeerPage {
  std::vector<LogEntry> entries;
  int64_t next = 0;
  bool more = false;
};

// The bytes an entry adds to a page: its record and its signatures.
size_t page_cost(const LogEntry& e);

// Viewers' ShareContexts, shared by every request that asks while the
// documents that give tokens stay the same: a context is kept while
// Persistence::row_generation of the types with members (every type when the
// store has a member hook) is the one it was built at, and handed out as one
// shared, read-only object. An asker that comes while a viewer's context is
// being built waits for it instead of building its own. A persistence that
// keeps no count gets a context built per ask. A few viewers at most; the
// lock "share contexts" guards them.
class ShareContextCache {
 public:
  using Shared = std::shared_ptr<const ShareContext>;
  platform::Result<Shared, StoreError> get(DocumentStore& store, std::span<const uint8_t> viewer);
  size_t built() const;  // contexts built so far

 private:
  struct Entry {
    Bytes viewer;
    uint64_t generation = 0;
    Shared ctx;  // none until the first one is built
    bool building = false;
  };
  Entry* find(std::span<const uint8_t> viewer);
  mutable std::mutex mu_;  // "share contexts": guards entries_ and built_
  std::condition_variable done_;
  std::vector<Entry> entries_;
  size_t built_ = 0;
};

// The page of peer_discover that starts after `since` and reads no entry
// stamped after `upto` (the store's last stamp when the request came): the
// log is read by received_at a slice at a time and each entry kept when its
// document (live, else trashed) is one that peer_discover would return, so
// memory follows the page, not the share. The viewer's ShareContext comes
// from `contexts` when given (built once while the documents that give
// tokens stay the same, rather than once a page). A persistence without an order over all roots gets
// peer_discover's list cut to the page.
platform::Result<PeerPage, StoreError> peer_discover_page(DocumentStore& store, std::span<const uint8_t> viewer,
                                                          std::span<const uint8_t> local_uid, int64_t since,
                                                          int64_t upto, const PageLimits& limits,
                                                          ShareContextCache* contexts = nullptr);

// Cuts a list by received_at to the page after `since` (entries at or below
// it are dropped); `more` when anything was left.
PeerPage cut_page(std::vector<LogEntry> entries, int64_t since, const PageLimits& limits);

struct PullOptions {
  std::optional<std::string> type;  // keep only entries of exactly this doc_type
  std::optional<uint64_t> limit;    // keep the oldest `limit` entries
};

// The documents a pull of one root serves, kept from one page to the next
// while the store's last stamp stays the same (as ShareContextCache). A few
// roots at most; the lock "subtrees" guards them.
class SubtreeCache {
 public:
  using Members = std::shared_ptr<const std::set<Hash32>>;
  platform::Result<Members, StoreError> get(DocumentStore& store, const Hash32& root, std::span<const uint8_t> viewer,
                                            std::span<const uint8_t> local_uid, int64_t stamp, const ShareContext& ctx);

 private:
  struct Entry {
    Hash32 root{};
    Bytes viewer, luid;
    int64_t stamp = 0;
    Members members;
  };
  std::mutex mu_;  // "subtrees": guards entries_
  std::vector<Entry> entries_;
};

// What the pages of one peer's requests share.
struct PeerQueryCache {
  ShareContextCache contexts;
  SubtreeCache subtrees;
};

// The root (live or trashed) and its visible descendants, live and trashed.
// Nothing at all when the viewer may not see the root.
platform::Result<std::vector<LogEntry>, StoreError> peer_pull(DocumentStore& store, const Hash32& root, int64_t since,
                                                              std::span<const uint8_t> viewer,
                                                              std::span<const uint8_t> local_uid,
                                                              const PullOptions& options);

// The page of peer_pull after `since`, reading no entry stamped after
// `upto`: the documents it serves are found once (kept in `cache` while the
// stamp holds), then their own records are read through the root index, so
// the cost follows the subtree's log after `since`, not the store's, and
// memory the page. `options.limit` caps the page's entries. A page that
// ends the pull has next = `upto` (nothing of the subtree below it is left),
// unless the viewer may not see the root: then next stays `since`.
platform::Result<PeerPage, StoreError> peer_pull_page(DocumentStore& store, const Hash32& root, int64_t since,
                                                      int64_t upto, std::span<const uint8_t> viewer,
                                                      std::span<const uint8_t> local_uid, const PullOptions& options,
                                                      const PageLimits& limits, PeerQueryCache* cache = nullptr);

// One root of a many-roots pull: the root and the cursor it is asked from.
// An asker that holds the root's genesis already (discover brought it) says
// so: the genesis is left out of the page, the rest of the log after `since`
// is not.
struct RootAsk {
  Hash32 root{};
  int64_t since = 0;
  bool genesis_held = false;
};

// One answered root of a many-roots pull.
struct RootPage {
  Hash32 root{};
  PeerPage page;
};

// The pages of peer_pull_page for many roots, in the order asked, each
// taking what the limits have left after the roots before it, until they are
// spent (the roots left out are asked again). The live roots the viewer sees
// and their subtrees are read a batch at a time (their rows, each level of
// children and the trash in a few statements, the log through the root index
// in one read), so a request costs a few statements, not a few per root; a
// root that is trashed or no longer shared with the viewer, or one that lies
// in another asked root's subtree, gets peer_pull_page's own page.
platform::Result<std::vector<RootPage>, StoreError> peer_pull_roots_page(DocumentStore& store,
                                                                         const std::vector<RootAsk>& asked,
                                                                         int64_t upto, std::span<const uint8_t> viewer,
                                                                         std::span<const uint8_t> local_uid,
                                                                         const PageLimits& limits,
                                                                         PeerQueryCache* cache = nullptr);

// One page of the documents changed after a cursor that a peer may see.
struct ChangesPage {
  std::vector<Hash32> roots;  // to pull: changed below, or not served by discover
  std::vector<Hash32> named;  // changed themselves, and served by discover
  int64_t next = 0;
  bool more = false;
};

// Which pulls the viewer should make: for every record logged after `since`
// (up to `upto`), by received_at, its document and the document's ancestors
// that the viewer may see (each once a page) in `roots`; a document that
// discover serves (it names the viewer) goes to `named` instead, alone, as
// its records come with discover.
// Read through the log's order by received_at, a page at most
// `limits.max_scan` records and about `limits.max_entries` hashes, so its
// cost follows what changed, not what is held. next is the last record
// looked at, or `upto` once nothing is left below it.
platform::Result<ChangesPage, StoreError> peer_changes_page(DocumentStore& store, std::span<const uint8_t> viewer,
                                                            std::span<const uint8_t> local_uid, int64_t since,
                                                            int64_t upto, const PageLimits& limits,
                                                            ShareContextCache* contexts = nullptr);

// Which of `roots` the store holds, live or trashed, that the viewer may see
// under the local identity; the context comes from `contexts` at `stamp`.
platform::Result<std::vector<Hash32>, StoreError> peer_held(DocumentStore& store, std::span<const uint8_t> viewer,
                                                            std::span<const uint8_t> local_uid,
                                                            const std::vector<Hash32>& roots, int64_t stamp,
                                                            ShareContextCache* contexts = nullptr);

// The visible documents of a type by one author, grouped by document in query
// order, each group in received_at order.
platform::Result<std::vector<LogEntry>, StoreError> peer_find(DocumentStore& store, const std::string& type_name,
                                                              std::span<const uint8_t> author, int64_t since,
                                                              std::span<const uint8_t> viewer,
                                                              std::span<const uint8_t> local_uid);

}  // namespace ds
