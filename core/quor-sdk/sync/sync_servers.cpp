/*
 * Keeps one shared server per protocol name: server_for creates it on first use, while find
 * returns null for an unknown name.
 */
#include "quor-sdk/sync/sync_servers.h"

namespace quor {

std::shared_ptr<RpcServer> ServerRegistry::server_for(const std::string& name) {
  auto& slot = servers_[name];
  if (!slot) slot = std::make_shared<RpcServer>();
  return slot;
}

std::shared_ptr<RpcServer> ServerRegistry::find(const std::string& name) const {
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

}  // namespace quor
