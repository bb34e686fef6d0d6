// The write methods of the web interface: "document.add", "document.edit",
// "document.save" and "document.delete".
//
// Each handler starts one task per request on the runtime and returns at
// once; the task answers exactly once (also when something throws). After
// every successful write "peer.notify" (empty payload) goes on the SignalBus.
//
// Codes: 400 argument errors and an invalid edit filter, 409 an edit filter
// that no longer matches the stored document, 403 a change the write rules
// refused to an author whom the document's (or the new child's parent's)
// member list does not name: "You are no longer a member of this {type}" when
// an earlier state of it named him, "You are not a member of this {type}"
// otherwise; 500 every other store failure. The arguments are read with
// quor-sdk's argument readers (value_readers.h).
// The receive time logged for a new document is this node's clock, never the
// document's own `time`.
#pragma once

#include <memory>
#include <string>

#include "document-store/errors.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

void register_ds_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services,
                           std::shared_ptr<SignalBus> bus);

// The add path of "document.add" for callers inside the backend: the
// store's ds::add_document under the local identity `uid`.
platform::Result<ds::Hash32, ds::StoreError> add_local_document(ds::DocumentStore& store, const ds::Bytes& uid,
                                                                const std::string& type, ds::Document doc);

}  // namespace appbase
