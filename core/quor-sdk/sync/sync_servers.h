// The protocol servers of sync by protocol name, and the peer behind each
// server session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/guarded.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/value_readers.h"

namespace quor {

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

}  // namespace quor
