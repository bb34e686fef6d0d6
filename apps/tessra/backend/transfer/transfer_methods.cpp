/*
 * Answers the transfer.* requests by reading their loosely typed arguments and applying them to
 * one shared TransferQueue. Adding and listing work on the queue directly, while retry and cancel
 * go through steer(), which changes an existing record and notes its earlier state, and answer(),
 * which turns that finding into an ack or an error. Queue entries and signals are touched after
 * the record has changed, and not at all when the change was refused. Each handler sends one
 * reply, and argument errors are sent before anything is queued or altered.
 */
#include "tessra/backend/transfer/transfer_methods.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/utf8.h"
#include "quor-sdk/value_readers.h"

namespace tessra::transfer {

namespace {

constexpr const char* kExpected = "expected [hash|hashes, priority?, name?]";
constexpr const char* kExpectedOne = "expected [hash: bytes|hex]";
constexpr const char* kNotFound = "transfer not found";

// The one hash of [hash] as transfer.add keys it, or an error already sent.
std::optional<std::string> one_hash(const quor::RpcRequest& request, const quor::RpcResponder& reply) {
  const ds::Value& args = request.args;
  if (!args.is_array()) {
    reply.reply_error(400, "args must be array");
    return std::nullopt;
  }
  // Bytes become hex, text is taken as it stands with no check of its form. Text that is no hash
  // simply matches no record and ends as a 404. Further arguments are ignored.
  if (!args.array.empty() && args.array[0].is_bytes()) return quor::hex_bytes(args.array[0].bytes);
  if (!args.array.empty() && args.array[0].is_text()) return args.array[0].text;
  reply.reply_error(400, kExpectedOne);
  return std::nullopt;
}

// What a steering call found: the record's state before, or no record.
struct Found {
  bool exists = false;
  // False with exists true means that the record's state did not allow the change.
  bool changed = false;
  TransferState state = TransferState::Queued;
};

// Names the state that stood in the way: cancelling a finished transfer gives a 400 with "transfer
// is " and the name of its completed state.
void answer(const Found& f, const quor::RpcResponder& reply) {
  if (!f.exists) return reply.reply_error(404, kNotFound);
  if (!f.changed) return reply.reply_error(400, std::string("transfer is ") + state_name(f.state));
  reply.reply_ack(ds::bool_value(true));
}

// Runs change on the hash's record; a hash never added gets no record.
template <class F>
Found steer(TransferQueue& queue, const std::string& hash, F&& change) {
  Found f;
  f.exists = queue.update_existing(hash, [&](TransferStatus& st) {
    // Saved before change runs, since change overwrites the state and answer() has to report the
    // old one.
    f.state = st.state;
    f.changed = change(st);
  });
  return f;
}

struct Page {
  uint64_t skip = 0;
  uint64_t limit = kMaxTransferRows;
};

// {"skip", "limit"} from the first argument, as the other list methods read them:
// a value that is not a non-negative integer leaves its default.
Page parse_page(const ds::Value& args) {
  // Arguments of the wrong shape are no error here; they give the first page at its full size.
  Page p;
  if (!args.is_array() || args.array.empty() || !args.array[0].is_map()) return p;
  for (const auto& [key, value] : args.array[0].map) {
    if (!key.is_text() || !value.is_integer()) continue;
    // The upper limit makes the casts below lossless. A negative number such as -1 would otherwise
    // turn into a huge skip or limit.
    bool in_range = value.integer >= 0 && value.integer <= static_cast<ds::Int>(UINT64_MAX);
    if (key.text == "limit") p.limit = in_range ? static_cast<uint64_t>(value.integer) : kMaxTransferRows;
    if (key.text == "skip") p.skip = in_range ? static_cast<uint64_t>(value.integer) : 0;
  }
  // The caller can ask for fewer rows than the maximum but not for more. A limit of 0 is kept and
  // gives an empty page.
  p.limit = std::min(p.limit, kMaxTransferRows);
  return p;
}

}  // namespace

std::string display_label(const std::string& raw) { return platform::shown_text(raw, kMaxLabelBytes); }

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
    // For example, 2^63 + 5 ends up as -2^63 + 5.
    ds::Int p = args.array[1].integer;
    // An integer past the signed range keeps its low 64 bits, as a cast would.
    priority = static_cast<int64_t>(static_cast<uint64_t>(p));
  }
  std::string label;
  if (args.array.size() >= 3 && args.array[2].is_text()) {
    // Applies to an empty list too. Without a name, an empty list queues nothing and is still
    // acknowledged.
    if (hashes.size() != 1) return reply.reply_error(400, "a name goes with one hash");
    label = display_label(args.array[2].text);
  }
  for (const std::string& h : hashes) queue.enqueue_transfer(h, priority, label);
  reply.reply_ack(ds::bool_value(true));
}

void transfer_list(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply) {
  Page page = parse_page(request.args);
  auto snapshot = queue.transfer_snapshot();
  // Hash order, so that pages asked one after another neither repeat nor miss a record.
  std::vector<std::string> hashes;
  hashes.reserve(snapshot.size());
  for (const auto& entry : snapshot) hashes.push_back(entry.first);
  std::sort(hashes.begin(), hashes.end());
  // Clamping skip to the record count keeps the subtraction below from wrapping. With 10 records,
  // skip 8 and limit 5 give the range 8 to 10; skip 20 gives 10 to 10, an empty page.
  const size_t first = size_t(std::min<uint64_t>(page.skip, hashes.size()));
  const size_t last = first + size_t(std::min<uint64_t>(page.limit, hashes.size() - first));
  std::unordered_map<std::string, TransferStatus> chosen;
  // The snapshot is this call's own copy, so its entries can be moved out; each hash occurs once
  // as a key, so none is moved twice.
  for (size_t i = first; i < last; i++) chosen.emplace(hashes[i], std::move(snapshot.at(hashes[i])));
  auto records = transfer_status_records(chosen);
  // Sorted a second time because chosen is unordered and loses the order that picked the page.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first.text < b.first.text; });
  ds::Map out;
  for (auto& [hash, record] : records) out.push_back({std::move(hash), std::move(record)});
  reply.reply_ack(ds::map_value(std::move(out)));
}

void transfer_retry(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply) {
  auto hash = one_hash(request, reply);
  if (!hash) return;
  Found f = steer(queue, *hash, [](TransferStatus& st) {
    // Queued, running and completed transfers are refused. A cancelled one is in state Failed, so
    // it can be retried, which is why the cancelled flag is cleared below.
    if (st.state != TransferState::Failed && st.state != TransferState::NoPeer) return false;
    st.state = TransferState::Queued;
    st.cancelled = false;
    st.error_cause.reset();
    // Manual retries add up over the life of the record, while the count of link retries starts
    // afresh.
    st.retry_count++;
    st.link_retries = 0;
    return true;
  });
  if (f.changed) {
    queue.drop_retry(*hash);
    queue.push_back_once(*hash);  // a "nopeer" hash is often still queued
  }
  answer(f, reply);
}

void transfer_cancel(TransferQueue& queue, const quor::RpcRequest& request, const quor::RpcResponder& reply) {
  auto hash = one_hash(request, reply);
  if (!hash) return;
  ds::Value failed;
  Found f = steer(queue, *hash, [&](TransferStatus& st) {
    // A second cancel finds the state Failed and gets a 400, so it sends no second signal. A
    // transfer without a peer can still be cancelled.
    if (st.state == TransferState::Completed || st.state == TransferState::Failed) return false;
    st.state = TransferState::Failed;
    st.cancelled = true;
    st.error_cause = "cancelled";
    // Built inside the callback, after the fields are set, so the signal describes exactly this
    // change even if the record changes again before it is sent.
    failed = download_failed_map(*hash, st);
    return true;
  });
  // The record is marked cancelled first and its queue entries are taken out afterwards; the
  // signal goes out before the ack.
  if (f.changed) {
    queue.remove_queued(*hash);
    queue.drop_retry(*hash);
    queue.emit("download.failed", {std::move(failed)});
  }
  answer(f, reply);
}

// Each handler captures its own shared_ptr, so the queue lives at least as long as the server
// keeps the handlers.
void register_transfer_methods(quor::RpcServer& server, std::shared_ptr<TransferQueue> queue) {
  server.register_method("transfer.add", [queue](quor::RpcRequest req, quor::RpcResponder reply) {
    transfer_add(*queue, req, reply);
  });
  server.register_method("transfer.list", [queue](quor::RpcRequest req, quor::RpcResponder reply) {
    transfer_list(*queue, req, reply);
  });
  server.register_method("transfer.retry", [queue](quor::RpcRequest req, quor::RpcResponder reply) {
    transfer_retry(*queue, req, reply);
  });
  server.register_method("transfer.cancel", [queue](quor::RpcRequest req, quor::RpcResponder reply) {
    transfer_cancel(*queue, req, reply);
  });
}

}  // namespace tessra::transfer
