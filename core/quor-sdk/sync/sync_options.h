// What the parts of document sync share: the options sync starts with, the
// outbound queue of encoded messages for peers, the registry of protocol
// servers, the map from server session to peer, and the log switch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/peer_query.h"
#include "document-store/persistence.h"
#include "document-store/store.h"
#include "document-store/types.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/value_readers.h"

namespace quor {

// Per (identity uid, root, peer key) pull cursors. The application hands in
// its sync_progress.db store through an adapter; without one the cursors
// live in memory.
class SyncCursorStore {
 public:
  virtual ~SyncCursorStore() = default;
  virtual uint64_t get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) = 0;
  virtual void set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) = 0;
  virtual void flush() = 0;
};

class MemoryCursorStore : public SyncCursorStore {
 public:
  uint64_t get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) override;
  void set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) override;
  void flush() override {}

 private:
  platform::Guarded<std::unordered_map<std::string, uint64_t>> cursors_{"memory cursors"};
};

// What became of one received record.
struct InjectOutcome {
  enum class Kind { Applied, Duplicate, Skipped };
  Kind kind = Kind::Applied;
  std::string cause;  // Skipped
  static InjectOutcome applied() { return {Kind::Applied, {}}; }
  static InjectOutcome duplicate() { return {Kind::Duplicate, {}}; }
  static InjectOutcome skipped(std::string why) { return {Kind::Skipped, std::move(why)}; }
};

// The store's peer queries and its received-edit road, as sync calls them.
// Sync keeps no selection or edit application of its own: start-up fills
// these with the document store's operations.
struct SyncStoreOps {
  using Entries = platform::Result<std::vector<ds::LogEntry>, ds::StoreError>;
  // (store, viewer ruid, local luid, since)
  std::function<Entries(ds::DocumentStore&, std::span<const uint8_t>, std::span<const uint8_t>, int64_t)> discover;
  // One page of discover: (store, viewer ruid, local luid, since, upto,
  // limits). Left unset while `discover` is set, it cuts discover's list.
  std::function<platform::Result<ds::PeerPage, ds::StoreError>(ds::DocumentStore&, std::span<const uint8_t>,
                                                               std::span<const uint8_t>, int64_t, int64_t,
                                                               const ds::PageLimits&)>
      discover_page;
  // One page of pull: (store, root, since, upto, viewer, luid, type filter,
  // limit, limits). Left unset while `pull` is set, it cuts pull's list.
  std::function<platform::Result<ds::PeerPage, ds::StoreError>(
      ds::DocumentStore&, const ds::Hash32&, int64_t, int64_t, std::span<const uint8_t>, std::span<const uint8_t>,
      const std::optional<std::string>&, const std::optional<uint64_t>&, const ds::PageLimits&)>
      pull_page;
  // (store, root, since, viewer, luid, type filter, limit)
  std::function<Entries(ds::DocumentStore&, const ds::Hash32&, int64_t, std::span<const uint8_t>,
                        std::span<const uint8_t>, const std::optional<std::string>&, const std::optional<uint64_t>&)>
      pull;
  // (store, type, author uid, since, viewer, luid)
  std::function<Entries(ds::DocumentStore&, const std::string&, std::span<const uint8_t>, int64_t,
                        std::span<const uint8_t>, std::span<const uint8_t>)>
      find;
  // A received edit (not a genesis) whose signature by its author has been
  // verified: (store, bytes, signatures, local uid).
  std::function<platform::Result<InjectOutcome, ds::StoreError>(ds::DocumentStore&, const ds::Bytes&,
                                                                 const std::vector<ds::SignatureEntry>&,
                                                                 const ds::Bytes&)>
      apply_edit;
};

// The document store's own peer queries and received-edit road; fields
// already set are kept (tests put failing stand-ins there).
SyncStoreOps with_store_defaults(SyncStoreOps ops);

class RpcClient;
struct SyncOptions {
  // (local uid) -> the roots this identity follows.
  std::function<std::vector<ds::Hash32>(const ds::Bytes&)> roots_provider;
  std::shared_ptr<SyncCursorStore> progress;  // null: memory only
  std::function<void(bool)> on_changed;
  std::function<void(const PeerRecord&, std::shared_ptr<RpcClient>)> on_peer_online;
  std::function<void(const PeerRecord&)> on_peer_offline;
  SyncStoreOps store_ops;
  // What one page of a paged discover or pull reply may hold.
  ds::PageLimits page;
};

// Unbounded FIFO of (peer, encoded frame). Senders never wait; a send after
// the receiving end closed fails.
class OutboundQueue {
 public:
  bool send(PeerRecord peer, ds::Bytes bytes);
  std::optional<std::pair<PeerRecord, ds::Bytes>> try_recv();
  // Returns once an item is queued or the queue is closed, at the latest
  // after `limit`; true when an item is there.
  bool wait_for_item(std::chrono::milliseconds limit);
  void close();

 private:
  std::mutex mu_;  // guards items_ and closed_
  std::condition_variable ready_;
  std::deque<std::pair<PeerRecord, ds::Bytes>> items_;
  bool closed_ = false;
};

// Protocol name -> its server; touched only at start and by the event loop.
class ServerRegistry {
 public:
  std::shared_ptr<RpcServer> server_for(const std::string& name);
  std::shared_ptr<RpcServer> find(const std::string& name) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<RpcServer>> servers_;
};

// Server session id -> the peer of that session.
using SessionPeers = platform::Guarded<std::unordered_map<uint64_t, PeerRecord>>;

// True when QUOR_SYNC_LOG is set (any value, the empty one too); read once.
bool sync_log_enabled();

}  // namespace quor
