// Pull cursors: per (identity uid, root, peer key), the receive time a pull
// goes on from. The application hands in its sync_progress.db store through
// an adapter; without one the cursors live in memory.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "document-store/errors.h"
#include "document-store/value.h"
#include "platform/guarded.h"

namespace quor {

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

}  // namespace quor
