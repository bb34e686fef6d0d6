// "transfer.add", "transfer.list", "transfer.retry" and "transfer.cancel":
// how the web interface asks for downloads, reads their state and steers
// them. All answer synchronously, exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quor-sdk/rpc_server.h"
#include "tessra/backend/transfer/transfer_queue.h"

namespace tessra::transfer {

// [hash | [hash, ...], priority?, name?]: each hash as bytes (turned into
// lower-case hex) or text (taken as written). The name (text, with a single
// hash only) is the page's label for a download the sender has not named yet
// (display_label). Replies true; 400 on malformed arguments, in which case
// nothing is queued.
void transfer_add(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply);
// [{"skip", "limit"}?]: replies a map hash -> record (transfer_status_records)
// of at most kMaxTransferRows records in hash order, from the skip-th on. The
// limit defaults to kMaxTransferRows and is never more; a caller wanting more
// asks again with skip.
inline constexpr uint64_t kMaxTransferRows = 1000;
void transfer_list(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply);

// [hash]: a failed or waiting ("nopeer") download is queued again at once,
// with one more retry counted and its retries after dropped links renewed.
// Replies true; 404 "transfer not found" for a hash never added, 400
// "transfer is {status}" for one queued, active or completed.
void transfer_retry(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply);
// [hash]: a queued, waiting or active download stops (a running attempt
// within the worker's cancel poll, its partial file removed) and is listed
// "failed" with the cause "cancelled"; transfer.retry or transfer.add start
// it again. Replies true; 404 and 400 as for transfer.retry (400 for one
// completed or failed).
void transfer_cancel(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply);

// A page's name made fit to list: control characters and ill-formed UTF-8
// left out, cut to at most kMaxLabelBytes on a character boundary.
inline constexpr size_t kMaxLabelBytes = 255;
std::string display_label(const std::string& raw);

// Registers the four on the application's server, replacing earlier handlers.
void register_transfer_methods(quor::RpcServer& server, std::shared_ptr<TransferQueue> queue);

}  // namespace tessra::transfer
