// Read-only views into the store for the web interface: "debug.ds.get",
// "debug.document.edits", "debug.document.inspect" and "debug.document.verify"
// (each signature of a document's `signed` list checked by the store's
// verifier). One task per request; nothing is written or emitted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "document-store/persistence.h"
#include "document-store/store.h"
#include "platform/result.h"
#include "quor-app-base/services.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

void register_debug_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services);

// A document's history: the store's judged replay from its genesis (the
// entry without `prev`, whatever the times the authors chose), the states
// its row went through; states and entries newest first, `offset` skipped,
// at most `limit` kept. A state is absent while the document stands deleted;
// an entry kept aside left the state before it, and `aside` says why.
struct History {
  ds::Document original;
  uint64_t edit_count = 0;
  std::vector<std::optional<ds::Document>> states;
  std::vector<ds::LogEntry> entries;
  std::vector<std::optional<std::string>> aside;  // per entry
};

// Nothing when the root has no log.
platform::Result<std::optional<History>, ds::StoreError> inspect_versions(ds::DocumentStore& store,
                                                                          const ds::Hash32& root, uint64_t limit,
                                                                          uint64_t offset);
// {original, states, edits, editCount}; an edit kept aside carries
// `keptAside`, the reason.
ds::Value format_edit_history(const History& h);

}  // namespace appbase
