/*
 * Answers four read requests about stored documents, each found by its hash. A handler reads the
 * hash argument, queries the persistence layer or replays the document's log, and sends one reply:
 * an ack with a value tree, or an error coded 400, 404 or 500. The edits and inspect handlers
 * share inspect_versions, which builds a History, and format_edit_history, which turns that into a
 * map. The verify handler works on signatures instead and asks the store's verifier about each.
 * register_debug_endpoints binds the method names and runs each handler as a task that holds its
 * own arguments.
 */
#include "quor-app-base/debug_endpoints.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "document-store/cbor.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/received.h"
#include "document-store/render.h"
#include "document-store/versions.h"
#include "platform/runtime.h"
#include "quor-app-base/method_task.h"

namespace appbase {

using platform::fail;

namespace {

ds::Value key(const char* k) { return ds::text_value(k); }
ds::Value hash_value(const ds::Hash32& h) { return ds::bytes_value(std::span<const uint8_t>(h.data(), h.size())); }

// The hash argument, or the error already answered.
std::optional<ds::Hash32> hash_arg(const ds::Value& args, bool single, const quor::RpcResponder& r) {
  // An empty result means a 400 has already gone out, so a caller must return without replying
  // again. `single` changes only the wording of the errors; the checks are the same. They go from
  // the outside in, so element 0 is read only once the list is known to have one.
  if (!args.is_array()) {
    r.reply_error(400, "args must be array");
    return std::nullopt;
  }
  if (args.array.empty()) {
    r.reply_error(400, single ? "expected [hash: bytes]" : "missing [hash: bytes]");
    return std::nullopt;
  }
  const ds::Value& h = args.array[0];
  if (!h.is_bytes()) {
    r.reply_error(400, "expected [hash: bytes]");
    return std::nullopt;
  }
  if (h.bytes.size() != 32) {
    r.reply_error(400, single ? "hash must be 32 bytes, got " + std::to_string(h.bytes.size()) : "hash must be 32 bytes");
    return std::nullopt;
  }
  ds::Hash32 out;
  // Fits only because of the size check above: std::copy takes its length from the source and
  // never looks at the size of `out`.
  std::copy(h.bytes.begin(), h.bytes.end(), out.begin());
  return out;
}

// A missing, non-integer, negative or too large argument gives `fallback` and no error: for args
// [hash, "10"] the limit is 50, not 10 and not a 400.
uint64_t u64_arg(const ds::Value& args, size_t i, uint64_t fallback) {
  if (i >= args.array.size()) return fallback;
  const ds::Value& v = args.array[i];
  // The range is tested before the cast, which would wrap a negative number: -1 would become
  // UINT64_MAX and pass as an unlimited limit.
  if (!v.is_integer() || v.integer < 0 || v.integer > ds::Int(UINT64_MAX)) return fallback;
  return static_cast<uint64_t>(v.integer);
}

// Drops the first `offset` items, then keeps at most `limit`. From {c, b, a}, limit 50 with offset
// 2 leaves {a}, and limit 0 leaves nothing.
template <class T>
std::vector<T> window(std::vector<T> items, uint64_t limit, uint64_t offset) {
  // Must come before the erase: an offset beyond the end would form an iterator outside the
  // vector, which is undefined behaviour.
  if (offset >= items.size()) return {};
  items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(offset));
  // Only ever shrinks. Without the test, a limit of 50 would pad a list of three with 47 empty
  // items.
  if (items.size() > limit) items.resize(limit);
  return items;
}

ds::Value signature_map(const ds::SignatureEntry& e) {
  ds::Map m{{key("uid"), ds::bytes_value(e.uid)}, {key("sign"), ds::bytes_value(e.sign)}, {key("algo"), ds::text_value(e.algo)}};
  // The two optional fields get a key only when they are set, so a reader can tell an absent claim
  // from an empty one.
  if (e.signer_id) m.push_back({key("signerId"), ds::bytes_value(*e.signer_id)});
  if (e.claim) m.push_back({key("claim"), ds::bytes_value(*e.claim)});
  return ds::map_value(std::move(m));
}

// An unknown hash is acknowledged with null here, while the other three methods answer 404 for it.
void debug_ds_get(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto hash = hash_arg(args, true, r);
  if (!hash) return;
  auto doc = s.store->persistence->persistence_get_converted(*hash);
  if (!doc) return r.reply_error(500, "debug.ds.get: " + ds::StoreError(doc.error()).display());
  if (!doc.value()) return r.reply_ack(ds::null_value());
  r.reply_ack(doc.value()->value());
}

// Takes [hash, limit, offset], where limit falls back to 50 and offset to 0. A root without a log
// comes back as an empty optional and becomes the 404.
void debug_document_edits(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto hash = hash_arg(args, false, r);
  if (!hash) return;
  auto h = appbase::inspect_versions(*s.store, *hash, u64_arg(args, 1, 50), u64_arg(args, 2, 0));
  if (!h) return r.reply_error(500, "debug.document.edits: " + h.error().display());
  if (!h.value()) return r.reply_error(404, "document not found");
  r.reply_ack(format_edit_history(*h.value()));
}

// Reads the document twice: the converted form fills `raw` and the single fields, the stored row
// feeds the rendering. Nothing is acknowledged until the end, so a store failure in one of the
// main reads still gives a single 500.
void debug_document_inspect(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto hash = hash_arg(args, false, r);
  if (!hash) return;
  auto& store = *s.store;
  auto fail500 = [&](const std::string& text) { r.reply_error(500, "debug.document.inspect: " + text); };

  auto got = store.persistence->persistence_get_converted(*hash);
  if (!got) return fail500("get: " + ds::StoreError(got.error()).display());
  if (!got.value()) return r.reply_error(404, "document not found");
  const ds::Document& doc = *got.value();
  const uint64_t created_at = doc.time().value_or(0);

  ds::Value rendered = ds::null_value();
  auto row = store.persistence->get_document(*hash);
  if (!row) return fail500("render_for: " + ds::StoreError(row.error()).display());
  // With no row, `rendered` stays null and the rest is answered all the same.
  if (row.value()) {
    const ds::DocumentRow& dr = *row.value();
    // These keep their default names when the document has no type or its type is not registered.
    ds::TimeFieldName c, u;
    if (auto type = dr.doc.doc_type())
      if (auto info = store.registry.get_type(std::string(*type))) {
        c = info->created_at;
        u = info->updated_at;
      }
    // Starts from the document's own time and moves to the time of the log entry that `prev_edit`
    // names. If that entry can't be read, the first value stands and the request goes on.
    uint64_t updated = dr.doc.time().value_or(0);
    if (dr.prev_edit)
      if (auto head = store.persistence->get_log_entry(*dr.prev_edit); head && head.value())
        updated = static_cast<uint64_t>(head.value()->time);
    rendered = ds::render_flat(dr.doc, c, u, updated, dr.luid).value();
  }

  auto h = appbase::inspect_versions(store, *hash, u64_arg(args, 1, 50), u64_arg(args, 2, 0));
  if (!h) return fail500("inspect_versions: " + h.error().display());
  uint64_t updated_at = created_at;
  // The newest entry applied: one kept aside changed nothing.
  if (h.value())
    for (size_t i = 0; i < h.value()->entries.size(); i++)
      if (i >= h.value()->aside.size() || !h.value()->aside[i]) {
        // Entries come newest first, so the search ends at the first hit. Index i means the same
        // change in `aside`, because both lists were reversed and cut with the same window.
        updated_at = static_cast<uint64_t>(h.value()->entries[i].time);
        break;
      }

  // Each pointer is null when the field is not set, hence the tests below. A type that is not text
  // or an owner that is not bytes is also reported as null, while `share` is passed on whatever
  // its kind.
  const ds::Value* type = doc.get("_type");
  const ds::Value* owner = doc.get("uid");
  const ds::Value* share = doc.get("share");
  const ds::Value* signed_ = doc.get("signed");
  ds::Value signed_value = signed_ ? *signed_ : ds::null_value();
  // The keys keep this order in the reply, and endpoints_test.cpp compares them in order. `signed`
  // and `signatures` carry the same value.
  ds::Map out{
      {key("hash"), hash_value(*hash)},
      {key("type"), type && type->is_text() ? *type : ds::null_value()},
      {key("owner"), owner && owner->is_bytes() ? *owner : ds::null_value()},
      {key("createdAt"), ds::int_value(ds::Int(created_at))},
      {key("updatedAt"), ds::int_value(ds::Int(updated_at))},
      {key("raw"), doc.value()},
      {key("rendered"), std::move(rendered)},
      {key("share"), share ? *share : ds::null_value()},
      {key("signed"), signed_value},
      {key("versions"), h.value() ? format_edit_history(*h.value()) : ds::null_value()},
      {key("signatures"), signed_value},
  };
  r.reply_ack(ds::map_value(std::move(out)));
}

// One element of a `signed` list, or nothing when it is no signature map.
std::optional<ds::SignatureEntry> signature_of(const ds::Value& element) {
  // Wraps the element in a list of one, since decode_signed reads whole lists. Decoding one at a
  // time keeps a bad element from spoiling the result for its neighbours.
  auto bytes = ds::canonical_cbor_bytes(ds::array_value({element}));
  if (!bytes) return std::nullopt;
  auto list = ds::decode_signed(bytes.value());
  if (!list || list->size() != 1) return std::nullopt;
  return list->front();
}

// The document's `signed` list belongs to its genesis: each signature is
// checked over the document's hash with the claim it carries (else the
// payload its type and time give) for the uid it names. A document received
// from a peer keeps its signatures on the logged genesis instead.
void debug_document_verify(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto hash = hash_arg(args, true, r);
  if (!hash) return;
  auto row = s.store->persistence->get_document(*hash);
  if (!row) return r.reply_error(500, "debug.document.verify: " + ds::StoreError(row.error()).display());
  if (!row.value()) return r.reply_error(404, "document not found");
  const ds::Document& doc = row.value()->doc;
  ds::Array results;
  ds::Value signed_list = doc.get("signed") ? *doc.get("signed") : ds::null_value();
  if (!signed_list.is_array()) {
    // The genesis is logged under the document's own hash, so the same key finds it. This path is
    // also taken when `signed` is set to something other than a list.
    auto genesis = s.store->persistence->get_log_entry(*hash);
    if (!genesis) return r.reply_error(500, "debug.document.verify: " + ds::StoreError(genesis.error()).display());
    if (genesis.value() && genesis.value()->signatures)
      signed_list = ds::encode_signed_list(*genesis.value()->signatures);
  }
  if (signed_list.is_array()) {
    for (const auto& element : signed_list.array) {
      ds::Map m;
      auto entry = signature_of(element);
      if (!entry) {
        // A malformed element still gets a result, so results[i] always speaks of element i of the
        // list.
        m.push_back({key("valid"), ds::bool_value(false)});
        m.push_back({key("error"), ds::text_value("not a signature entry")});
        results.push_back(ds::map_value(std::move(m)));
        continue;
      }
      m.push_back({key("uid"), ds::bytes_value(entry->uid)});
      ds::Bytes payload;
      if (entry->claim) {
        payload = *entry->claim;
      } else if (auto p = ds::signing_payload(doc.doc_type_string().value_or(""), int64_t(doc.time().value_or(0)))) {
        payload = p.value();
      }
      // `valid` false without an error means the verifier looked and said no; with an error, the
      // check itself could not be made.
      std::optional<std::string> error;
      bool valid = false;
      if (!s.store->verifier) {
        error = "no verifier attached";
      } else {
        auto checked = s.store->verifier->verify(ds::SignatureCheck{entry->uid, *hash, payload, *entry});
        if (checked) valid = checked.value();
        else error = checked.error();
      }
      m.push_back({key("valid"), ds::bool_value(valid)});
      if (error) m.push_back({key("error"), ds::text_value(*error)});
      results.push_back(ds::map_value(std::move(m)));
    }
  }
  r.reply_ack(ds::map_value({{key("hash"), hash_value(*hash)}, {key("signatures"), ds::array_value(std::move(results))}}));
}

using Handler = void (*)(const Services&, const ds::Value&, const quor::RpcResponder&);

}  // namespace

// The window limits only what is returned: the log is loaded and replayed in full on each call.
// For a log of three entries, limit 1 and offset 1 return the middle one, with an edit_count of 3.
platform::Result<std::optional<History>, ds::StoreError> inspect_versions(ds::DocumentStore& store,
                                                                          const ds::Hash32& root, uint64_t limit,
                                                                          uint64_t offset) {
  auto log = store.persistence->log_for_root(root);
  if (!log) return fail(ds::StoreError(log.error()));
  // Also guards the front() below, which needs at least one entry.
  if (log->empty()) return std::optional<History>();
  // The store's replay order: the genesis first, whatever time its author chose.
  std::vector<ds::LogEntry> entries = ds::replay_order(std::move(log.value()), root);

  auto first = ds::decode_cbor(entries.front().cbor);
  if (!first) return fail(ds::StoreError(first.error()));
  History h;
  h.original = first.value();
  // Counted before the window is cut, and the genesis counts too: one add and two edits make 3.
  h.edit_count = entries.size();
  // The store's judged replay, the one the row is: an entry kept aside
  // leaves the state before it and says why.
  auto replayed = ds::replay_log(store, root, nullptr, true);
  if (!replayed) return fail(replayed.error());
  std::vector<std::optional<ds::Document>> states;
  for (const ds::Replay::Step& s : replayed->steps) states.push_back(s.state);
  std::vector<std::optional<std::string>> aside;
  // Built in the order of `entries` and looked up by hash, so it has to run before `entries` is
  // reversed and moved away below.
  for (const ds::LogEntry& e : entries) {
    const std::string* why = replayed->aside_reason(e.hash);
    aside.push_back(why ? std::optional<std::string>(*why) : std::nullopt);
  }
  std::reverse(aside.begin(), aside.end());
  h.aside = window(std::move(aside), limit, offset);
  std::reverse(states.begin(), states.end());
  std::reverse(entries.begin(), entries.end());
  h.states = window(std::move(states), limit, offset);
  h.entries = window(std::move(entries), limit, offset);
  return std::optional<History>(std::move(h));
}

ds::Value format_edit_history(const History& h) {
  ds::Array states;
  // An absent state becomes null instead of being dropped, which keeps the states in step with the
  // edits.
  for (const auto& s : h.states) states.push_back(s ? s->value() : ds::null_value());
  ds::Array edits;
  for (size_t i = 0; i < h.entries.size(); i++) {
    const ds::LogEntry& e = h.entries[i];
    ds::Map m;
    // The envelope's own fields come first and the store's follow. If the bytes don't decode to a
    // map, the edit is listed with the store's fields alone.
    if (auto v = ds::decode_cbor_item(e.cbor); v && v.value().is_map()) m = std::move(v.value().map);
    m.push_back({key("hash"), hash_value(e.hash)});
    m.push_back({key("receivedAt"), ds::int_value(e.received_at)});
    m.push_back({key("updatedAt"), ds::int_value(e.time)});
    if (i < h.aside.size() && h.aside[i]) m.push_back({key("keptAside"), ds::text_value(*h.aside[i])});
    if (e.signatures) {
      ds::Array sigs;
      for (const auto& s : *e.signatures) sigs.push_back(signature_map(s));
      m.push_back({key("signed"), ds::array_value(std::move(sigs))});
    }
    edits.push_back(ds::map_value(std::move(m)));
  }
  return ds::map_value({{key("original"), h.original.value()},
                        {key("states"), ds::array_value(std::move(states))},
                        {key("edits"), ds::array_value(std::move(edits))},
                        {key("editCount"), ds::int_value(ds::Int(h.edit_count))}});
}

void register_debug_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services) {
  const std::pair<const char*, Handler> table[] = {
      {"debug.ds.get", debug_ds_get},
      {"debug.document.inspect", debug_document_inspect},
      {"debug.document.edits", debug_document_edits},
      {"debug.document.verify", debug_document_verify},
  };
  for (const auto& [name, handler] : table) {
    // `handler = handler` makes a real variable of the structured binding, which C++ before C++20
    // does not let a lambda capture directly.
    server->register_method(name, [services, handler = handler](quor::RpcRequest req, quor::RpcResponder r) {
      run_task(std::move(r), [services, handler, args = std::move(req.args)](const quor::RpcResponder& responder) {
        handler(*services, args, responder);
      });
    });
  }
}

}  // namespace appbase
