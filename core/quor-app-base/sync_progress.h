// Sync cursors: for every (local identity, document root, peer) the
// received-at time from which the next pull of that root from that peer
// starts.
//
// MemoryProgress forgets everything at exit. SqliteSyncProgress keeps the
// cursors in sync_progress.db, table _ds_sync_progress: it reads the whole
// table once, on the first get or set, answers from memory afterwards, and
// writes the changed cursors only on flush, in one transaction on the
// flushing thread. A cursor set but not flushed is lost at exit; the pull then
// starts again from the last flushed value.
//
// No operation fails towards its caller: failures are written to stderr
// ("[sync_progress] load failed: {}", "[sync_progress] flush failed: {}",
// "[sync_progress] flush join failed: {}") and get answers 0. A poisoned
// lock throws PoisonedLock. All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "document-store/errors.h"
#include "document-store/sqlite.h"
#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"

namespace appbase {

class SyncProgress {
 public:
  virtual ~SyncProgress() = default;
  // 0 when no cursor is known.
  virtual uint64_t get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) = 0;
  // Overwrites; moving a cursor only forward is the caller's business.
  virtual void set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) = 0;
  virtual void flush() = 0;
  // Forgets every cursor, stored ones included: the next pulls start over.
  virtual void clear() = 0;
};

// "{uid hex}:{root hex}:{peer}".
std::string progress_key(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer);

class MemoryProgress : public SyncProgress {
 public:
  uint64_t get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) override;
  void set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) override;
  void flush() override {}
  void clear() override;

 private:
  platform::Guarded<std::unordered_map<std::string, uint64_t>> cursors_{"memory progress"};
};

using SharedSqlite = std::shared_ptr<platform::Guarded<ds::SqliteConnection>>;

class SqliteSyncProgress : public SyncProgress {
 public:
  // Creates the table when missing; reads no row yet. The SQLite error text
  // on failure.
  static platform::Result<std::shared_ptr<SqliteSyncProgress>, std::string> create(SharedSqlite conn);

  uint64_t get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) override;
  void set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) override;
  void flush() override;
  void clear() override;

  struct State {
    std::unordered_map<std::string, uint64_t> cursors;  // every cursor read or set
    std::unordered_set<std::string> dirty;              // changed since last written
    bool loaded = false;
  };

 private:
  explicit SqliteSyncProgress(SharedSqlite conn) : conn_(std::move(conn)) {}
  // Reads the table into `cursors` unless done already; the error text on failure.
  platform::Result<void, std::string> load();

  SharedSqlite conn_;  // lock order: state_, then the connection
  platform::Guarded<State> state_{"sync_progress state"};
};

// Opens (creating when missing) a SQLite file in WAL journal mode with
// synchronous NORMAL.
platform::Result<ds::SqliteConnection, std::string> open_wal_connection(const std::string& path);
// sync_progress.db in the state directory as a SqliteSyncProgress:
// "spawn_blocking: {}", "open sync_progress.db: {}" or "init sync_progress: {}".
platform::Result<std::shared_ptr<SyncProgress>, std::string> open_sync_progress(const std::string& state_dir);

}  // namespace appbase
