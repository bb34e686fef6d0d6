/*
 * Builds a document's edit history for display by pairing its log with the states a judged replay
 * gives. The log is put in replay order, the store replays it, and both are reversed and cut to
 * one page, so the newest comes first. States, edits and set-aside reasons are separate lists that
 * line up by index.
 */
#include "document-store/versions.h"

#include <algorithm>

#include "document-store/cbor.h"
#include "document-store/operators.h"
#include "document-store/received.h"

namespace ds {

using platform::fail;

// The genesis goes first whatever its time; the rest sort by time, with the hash breaking ties so
// the order never depends on how the log was read.
std::vector<LogEntry> replay_order(std::vector<LogEntry> entries, const Hash32& root) {
  auto genesis = std::find_if(entries.begin(), entries.end(),
                              [&](const LogEntry& e) { return !e.prev && e.hash == root; });
  if (genesis == entries.end())
    genesis = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) { return !e.prev; });
  // Moves the genesis to the front without disturbing the others.
  if (genesis != entries.end()) std::rotate(entries.begin(), genesis, genesis + 1);
  auto rest = entries.begin() + (genesis != entries.end() ? 1 : 0);
  std::stable_sort(rest, entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.hash < b.hash;
  });
  return entries;
}

platform::Result<std::optional<Document>, StoreError> store_get_document(DocumentStore& store, const Hash32& hash) {
  auto doc = store.persistence->persistence_get_converted(hash);
  if (!doc) return fail(StoreError(doc.error()));
  return std::move(doc.value());
}

namespace {

// Pages from the newest end: oldest-first g, one, two, deleted with limit 2 and offset 1 gives
// two, one. An offset past the end gives an empty page.
template <class T>
std::vector<T> page(std::vector<T> items, uint64_t limit, uint64_t offset) {
  std::reverse(items.begin(), items.end());
  if (offset >= items.size()) return {};
  items.erase(items.begin(), items.begin() + ptrdiff_t(offset));
  if (limit < items.size()) items.resize(size_t(limit));
  return items;
}

}  // namespace

platform::Result<std::optional<VersionHistory>, StoreError> inspect_versions(DocumentStore& store, const Hash32& root,
                                                                             uint64_t limit, uint64_t offset) {
  auto log = store.persistence->log_for_root(root);
  if (!log) return fail(StoreError(log.error()));
  // An empty log is an unknown root: a success without a history, not an error.
  if (log->empty()) return std::optional<VersionHistory>();
  std::vector<LogEntry> entries = replay_order(std::move(log.value()), root);
  // The replay the row is: the same judgments, the same states.
  auto replayed = replay_log(store, root, nullptr, true);
  if (!replayed) return fail(replayed.error());
  const Replay& r = replayed.value();

  VersionHistory h;
  h.original = decode_cbor(entries.front().cbor).value();
  h.edit_count = entries.size() - 1;
  // One state per log entry, genesis included, so states is one longer than edits and aside.
  // Reversed, state i is the one after edit i, and the genesis state comes last.
  std::vector<std::optional<Document>> states;
  for (const Replay::Step& s : r.steps) states.push_back(s.state);
  std::vector<std::optional<std::string>> aside;
  for (size_t i = 1; i < entries.size(); i++) {
    const std::string* why = r.aside_reason(entries[i].hash);
    aside.push_back(why ? std::optional<std::string>(*why) : std::nullopt);
  }
  h.states = page(std::move(states), limit, offset);
  h.edits = page(std::vector<LogEntry>(entries.begin() + 1, entries.end()), limit, offset);
  h.aside = page(std::move(aside), limit, offset);
  return std::optional<VersionHistory>(std::move(h));
}

}  // namespace ds
