/*
 * Completes a set of store queries: a field the caller left empty gets a closure over the document
 * store's own peer query, or, for a page read, one over the caller's whole-list query. The order
 * of the steps carries the logic, since the page fields are settled by looking at which list
 * fields the caller gave. The list fields therefore get their defaults only after that.
 */
#include "quor-sdk/sync/sync_store_ops.h"

#include "document-store/peer_query.h"

namespace quor {

SyncStoreOps with_store_defaults(SyncStoreOps ops) {
  // Shared by the default page reads of these ops: pages of one share reuse
  // what the first page found.
  auto cache = std::make_shared<ds::PeerQueryCache>();
  // Must run before pull_page and pull are filled below, or the test would see the defaults and
  // never hold. With either given by the caller, this field stays empty, so that a batched read
  // does not bypass the caller's query.
  if (!ops.pull_roots_page && !ops.pull_page && !ops.pull)
    ops.pull_roots_page = [cache](ds::DocumentStore& store, const std::vector<ds::RootAsk>& asked, int64_t upto,
                                  std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                                  const ds::PageLimits& limits) {
      // The raw pointer stays valid because the closure holds its own reference to the cache,
      // which outlives this function.
      return ds::peer_pull_roots_page(store, asked, upto, viewer, luid, limits, cache.get());
    };
  // Copies the caller's pull into the closure, so moving or changing ops later does not affect it.
  if (!ops.pull_page && ops.pull)
    ops.pull_page = [pull = ops.pull](ds::DocumentStore& store, const ds::Hash32& root, int64_t since, int64_t upto,
                                      std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                                      const std::optional<std::string>& type, const std::optional<uint64_t>& limit,
                                      const ds::PageLimits& limits) -> platform::Result<ds::PeerPage, ds::StoreError> {
      auto all = pull(store, root, since, viewer, luid, type, limit);
      if (!all) return platform::fail(all.error());
      // The whole-list query takes no upper bound, so it is applied here, inclusively: with upto
      // 20, entries received at 10 and 20 stay and one at 25 goes. This comes before the cut, so
      // that the page is made only from entries within the bound.
      std::erase_if(all.value(), [upto](const ds::LogEntry& e) { return e.received_at > upto; });
      return ds::cut_page(std::move(all.value()), since, limits);
    };
  // Still empty here only if the caller gave neither pull_page nor pull.
  if (!ops.pull_page)
    ops.pull_page = [cache](ds::DocumentStore& store, const ds::Hash32& root, int64_t since, int64_t upto,
                            std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                            const std::optional<std::string>& type, const std::optional<uint64_t>& limit,
                            const ds::PageLimits& limits) {
      return ds::peer_pull_page(store, root, since, upto, viewer, luid, ds::PullOptions{type, limit}, limits,
                                cache.get());
    };
  if (!ops.discover_page && ops.discover)
    ops.discover_page = [discover = ops.discover](ds::DocumentStore& store, std::span<const uint8_t> viewer,
                                                  std::span<const uint8_t> luid, int64_t since, int64_t upto,
                                                  const ds::PageLimits& limits)
        -> platform::Result<ds::PeerPage, ds::StoreError> {
      // An error is passed on as it is, before the list is touched; otherwise the bound and cut
      // work as for pull_page.
      auto all = discover(store, viewer, luid, since);
      if (!all) return platform::fail(all.error());
      std::erase_if(all.value(), [upto](const ds::LogEntry& e) { return e.received_at > upto; });
      return ds::cut_page(std::move(all.value()), since, limits);
    };
  if (!ops.discover_page)
    ops.discover_page = [cache](ds::DocumentStore& store, std::span<const uint8_t> viewer,
                                std::span<const uint8_t> luid, int64_t since, int64_t upto,
                                const ds::PageLimits& limits) {
      return ds::peer_discover_page(store, viewer, luid, since, upto, limits, &cache->contexts);
    };
  // Unlike discover_page, this does not depend on discover: a caller who replaces only discover
  // still gets the store's own changes and held answers.
  if (!ops.changes_page)
    ops.changes_page = [cache](ds::DocumentStore& store, std::span<const uint8_t> viewer,
                               std::span<const uint8_t> luid, int64_t since, int64_t upto,
                               const ds::PageLimits& limits) {
      return ds::peer_changes_page(store, viewer, luid, since, upto, limits, &cache->contexts);
    };
  if (!ops.held)
    ops.held = [cache](ds::DocumentStore& store, std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                       const std::vector<ds::Hash32>& roots, int64_t stamp) {
      return ds::peer_held(store, viewer, luid, roots, stamp, &cache->contexts);
    };
  // Filled after discover_page, which would otherwise wrap this default and read the whole list
  // for each page.
  if (!ops.discover)
    ops.discover = [](ds::DocumentStore& store, std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                      int64_t since) { return ds::peer_discover(store, viewer, luid, since); };
  if (!ops.pull)
    ops.pull = [](ds::DocumentStore& store, const ds::Hash32& root, int64_t since, std::span<const uint8_t> viewer,
                  std::span<const uint8_t> luid, const std::optional<std::string>& type,
                  const std::optional<uint64_t>& limit) {
      return ds::peer_pull(store, root, since, viewer, luid, ds::PullOptions{type, limit});
    };
  if (!ops.find)
    ops.find = [](ds::DocumentStore& store, const std::string& type, std::span<const uint8_t> author, int64_t since,
                  std::span<const uint8_t> viewer, std::span<const uint8_t> luid) {
      return ds::peer_find(store, type, author, since, viewer, luid);
    };
  return ops;
}

}  // namespace quor
