#include "tessra/backend/transfer/transfer_methods.h"

#include <string>
#include <vector>

#include "quor-sdk/value_readers.h"

namespace tessra::transfer {

namespace {

constexpr const char* kExpected = "expected [hash|hashes, priority?]";

}  // namespace

void transfer_add(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply) {
  const ds::Value& args = request.args;
  if (!args.is_array()) return reply.reply_error(400, "args must be array");
  if (args.array.empty()) return reply.reply_error(400, kExpected);

  // Every entry is converted before the first is queued, so a bad entry
  // queues nothing.
  std::vector<std::string> hashes;
  const ds::Value& first = args.array[0];
  if (first.is_bytes()) {
    hashes.push_back(quor::hex_bytes(first.bytes));
  } else if (first.is_text()) {
    hashes.push_back(first.text);
  } else if (first.is_array()) {
    for (const ds::Value& e : first.array) {
      if (e.is_bytes())
        hashes.push_back(quor::hex_bytes(e.bytes));
      else if (e.is_text())
        hashes.push_back(e.text);
      else
        return reply.reply_error(400, "hash entries must be bytes|hex");
    }
  } else {
    return reply.reply_error(400, kExpected);
  }

  int64_t priority = 0;
  if (args.array.size() >= 2 && args.array[1].is_integer()) {
    ds::Int p = args.array[1].integer;
    // An integer past the signed range keeps its low 64 bits, as a cast would.
    priority = static_cast<int64_t>(static_cast<uint64_t>(p));
  }
  for (const std::string& h : hashes) queue.enqueue_transfer(h, priority);
  reply.reply_ack(ds::bool_value(true));
}

void transfer_list(TransferQueue& queue, const quor::RpcRequest&, const quor::RpcResponder& reply) {
  auto snapshot = queue.transfer_snapshot();
  ds::Map out;
  for (auto& [hash, record] : transfer_status_records(snapshot)) out.push_back({std::move(hash), std::move(record)});
  reply.reply_ack(ds::map_value(std::move(out)));
}

void register_transfer_methods(quor::RpcServer& server, std::shared_ptr<TransferQueue> queue) {
  server.register_method("transfer.add", [queue](quor::RpcRequest req, quor::RpcResponder reply) {
    transfer_add(*queue, req, reply);
  });
  server.register_method("transfer.list", [queue](quor::RpcRequest req, quor::RpcResponder reply) {
    transfer_list(*queue, req, reply);
  });
}

}  // namespace tessra::transfer
