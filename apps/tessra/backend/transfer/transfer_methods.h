// "transfer.add" and "transfer.list": how the web interface asks for
// downloads and reads their state. Both answer synchronously, exactly once.
#pragma once

#include <memory>

#include "quor-sdk/rpc_server.h"
#include "tessra/backend/transfer/transfer_queue.h"

namespace tessra::transfer {

// [hash | [hash, ...], priority?]: each hash as bytes (turned into lower-case
// hex) or text (taken as written). Replies true; 400 on malformed arguments,
// in which case nothing is queued.
void transfer_add(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply);
// Replies a map hash -> record (transfer_status_records); arguments ignored.
void transfer_list(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply);

// Registers both on the application's server, replacing earlier handlers.
void register_transfer_methods(quor::RpcServer& server, std::shared_ptr<TransferQueue> queue);

}  // namespace tessra::transfer
