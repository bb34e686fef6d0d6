#include "document-store/versions.h"

#include <algorithm>

#include "document-store/cbor.h"
#include "document-store/operators.h"

namespace ds {

using platform::fail;

std::vector<LogEntry> replay_order(std::vector<LogEntry> entries, const Hash32& root) {
  auto genesis = std::find_if(entries.begin(), entries.end(),
                              [&](const LogEntry& e) { return !e.prev && e.hash == root; });
  if (genesis == entries.end())
    genesis = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) { return !e.prev; });
  if (genesis != entries.end()) std::rotate(entries.begin(), genesis, genesis + 1);
  auto rest = entries.begin() + (genesis != entries.end() ? 1 : 0);
  std::stable_sort(rest, entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.hash < b.hash;
  });
  return entries;
}

platform::Result<std::optional<Document>, StoreError> apply_logged_edit(const LogEntry& entry, const Document& state,
                                                                        bool* restores) {
  auto envelope = decode_cbor(entry.cbor);
  if (!envelope) return fail(StoreError(envelope.error()));
  const Value* update = envelope->get("update");
  if (!update) return fail(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto plan = parse_update(*update);
  if (!plan) return fail(StoreError(plan.error()));
  if (restores) *restores = plan->restore;
  auto next = apply_update(state, plan.value());
  if (!next) return fail(StoreError(next.error()));
  return std::move(next.value());
}

platform::Result<std::optional<Document>, StoreError> store_get_document(DocumentStore& store, const Hash32& hash) {
  auto doc = store.persistence->persistence_get_converted(hash);
  if (!doc) return fail(StoreError(doc.error()));
  return std::move(doc.value());
}

namespace {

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
  if (log->empty()) return std::optional<VersionHistory>();
  std::vector<LogEntry> entries = replay_order(std::move(log.value()), root);

  auto genesis = decode_cbor(entries.front().cbor);
  if (!genesis) return fail(StoreError(genesis.error()));
  VersionHistory h;
  h.original = genesis.value();
  h.edit_count = entries.size() - 1;

  std::vector<std::optional<Document>> states{genesis.value()};
  std::optional<Document> state = std::move(genesis.value());
  for (size_t i = 1; i < entries.size(); i++) {
    if (state) {
      auto next = apply_logged_edit(entries[i], *state, nullptr);
      if (!next) return fail(next.error());
      state = std::move(next.value());
    }
    states.push_back(state);
  }
  h.states = page(std::move(states), limit, offset);
  h.edits = page(std::vector<LogEntry>(entries.begin() + 1, entries.end()), limit, offset);
  return std::optional<VersionHistory>(std::move(h));
}

}  // namespace ds
