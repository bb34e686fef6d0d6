/*
 * Turns write requests into changes of the document store. A handler checks its arguments in order
 * and answers 400 at the first bad one, then calls the store, signals peers and acknowledges.
 * Edit, save and delete all end in ds::edit_document: save first derives an update from the
 * difference between two documents, and delete sends a plan that only deletes and then trashes
 * what belongs to it. Failures of the store go through reply_refused, which asks
 * membership_refusal for a clearer reason when a write rule was broken.
 */
#include "quor-app-base/ds_endpoints.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "document-store/create.h"
#include "document-store/diff.h"
#include "document-store/edit.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/operators.h"
#include "document-store/permission_eval.h"
#include "document-store/render.h"
#include "document-store/versions.h"
#include "platform/quote.h"
#include "platform/runtime.h"
#include "quor-app-base/method_task.h"
#include "quor-sdk/value_readers.h"

namespace appbase {

using platform::fail;

namespace {

ds::Value hash_value(const ds::Hash32& h) { return ds::bytes_value(std::span<const uint8_t>(h.data(), h.size())); }

// Gives the error as Kind("text"), for example Invalid("update must be a CBOR map"). Clients see
// this text after "update: ", and the tests compare it exactly.
std::string operator_debug(const ds::OperatorError& e) {
  const char* name = "Invalid";
  switch (e.kind) {
    case ds::OperatorError::Kind::IncNonNumeric: name = "IncNonNumeric"; break;
    case ds::OperatorError::Kind::PushNonArray: name = "PushNonArray"; break;
    case ds::OperatorError::Kind::AddToSetNonArray: name = "AddToSetNonArray"; break;
    case ds::OperatorError::Kind::Invalid: name = "Invalid"; break;
  }
  return std::string(name) + "(" + platform::quote_text(e.text) + ")";
}

// Whether a state of a member-list document lists `uid` under its members.
bool lists_member(const ds::Document& doc, const ds::MemberSpec& members, const ds::Bytes& uid) {
  const ds::Value* list = doc.get(members.field);
  // A missing member field, or one that is not a list, counts as naming nobody.
  if (!list || !list->is_array()) return false;
  for (const ds::Value& m : list->array) {
    if (!m.is_map()) continue;
    // The key that holds the id is set per type, such as "userId" for the team type in the tests.
    // Only an id stored as bytes can match.
    const ds::Value* id = ds::map_get(m.map, members.id_key);
    if (id && id->is_bytes() && id->bytes == uid) return true;
  }
  return false;
}

// The reason to give for a write the rules refused, when the document (found
// by its root or any change logged for it) keeps a member list that does not
// name the author and the author does not own it: "You are no longer a member
// of this album" when an earlier state listed him, "You are not a member of
// this album" otherwise. None in every other case, the store's text stands.
std::optional<std::string> membership_refusal(ds::DocumentStore& store, const ds::Hash32& hash,
                                              const ds::Bytes& author) {
  // `hash` is first taken for a root. If no document has it, it is looked up as a log entry and
  // that entry's root is loaded. A store error skips the second lookup and ends in "no reason"
  // below, so the caller still reports its original error.
  ds::Hash32 root = hash;
  auto row = store.persistence->get_document(root);
  if (row && !row.value()) {
    auto entry = store.persistence->get_log_entry(hash);
    if (!entry || !entry.value()) return std::nullopt;
    root = entry.value()->root;
    row = store.persistence->get_document(root);
  }
  if (!row || !row.value()) return std::nullopt;
  const ds::Document& doc = row.value()->doc;
  auto type = doc.doc_type_string();
  if (!type) return std::nullopt;
  auto info = store.registry.get_type(*type);
  // Only a registered type with a member list can give a membership reason; for other documents
  // the store's text is used.
  if (!info || !info->members) return std::nullopt;
  const ds::Value* owner = doc.get("uid");
  // An owner missing from the list was refused for some other reason, so talk of membership would
  // mislead him.
  if (owner && owner->is_bytes() && owner->bytes == author) return std::nullopt;
  if (lists_member(doc, *info->members, author)) return std::nullopt;
  bool was_member = false;
  // This is the store's own inspect_versions, asked for every state with no limit. The cost arises
  // only after a refusal, and only for an author the current list does not name. States absent
  // through deletion are skipped, and if the history can't be read the answer is "not a member".
  if (auto history = ds::inspect_versions(store, root, UINT64_MAX, 0); history && history.value()) {
    for (const auto& state : history.value()->states)
      if (state && lists_member(*state, *info->members, author)) was_member = true;
  }
  return std::string(was_member ? "You are no longer a member of this " : "You are not a member of this ") + *type;
}

// The reply to a refused write: 403 with the membership reason when there is
// one, else 500 with the store's text after `method`.
void reply_refused(const quor::RpcResponder& r, ds::DocumentStore& store, const std::string& method,
                   const ds::StoreError& e, const std::optional<ds::Hash32>& hash, const ds::Bytes& author) {
  // `hash` is empty for an add without a usable parent and for an edit whose filter names no hash.
  // There is then no document to look up, and the 500 follows.
  if (e.kind == ds::StoreError::Kind::WriteRuleViolation && hash)
    if (auto reason = membership_refusal(store, *hash, author)) return r.reply_error(403, *reason);
  r.reply_error(500, method + ": " + e.display());
}

// ---- document.add ----

void document_add(const std::shared_ptr<Services>& services, const std::shared_ptr<SignalBus>& bus,
                  const ds::Value& args, const quor::RpcResponder& r) {
  // Takes [uid, type, document].
  auto uid = quor::arg_bytes(args, 0);
  if (!uid) return r.reply_error(400, uid.error());
  auto type_arg = quor::arg_required(args, 1);
  if (!type_arg) return r.reply_error(400, type_arg.error());
  const ds::Value* type = type_arg.value();
  if (!type->is_text()) return r.reply_error(400, std::string("arg 1: expected text, got ") + ds::kind_name(*type));
  auto doc = quor::arg_document(args, 2);
  if (!doc) return r.reply_error(400, doc.error());
  std::optional<ds::Hash32> parent;
  // The parent is kept only to explain a refusal, because a new child is judged by its parent's
  // rules. It has to be read before `doc` is moved into the store call. A malformed parent is not
  // reported here: the store rejects it with its own text, as a 500.
  if (const ds::Value* p = doc->get("parent"); p && p->is_bytes() && p->bytes.size() == 32) {
    parent.emplace();
    std::copy(p->bytes.begin(), p->bytes.end(), parent->begin());
  }
  auto hash = ds::add_document(*services->store, uid.value(), type->text, std::move(doc.value()));
  if (!hash) return reply_refused(r, *services->store, "document.add", hash.error(), parent, uid.value());
  // Comes after the error return, so a refused add sends no signal to the peers.
  bus->emit("peer.notify");
  r.reply_ack(hash_value(hash.value()));
}

// ---- document.edit ----

platform::Result<ds::Filter, std::string> edit_filter(const ds::Value& args) {
  // Accepts two forms: 32 plain bytes, short for {hash: bytes}, or a map in which each entry
  // demands that a field equals a value. An empty map passes as an empty filter and is left to the
  // store to judge.
  auto arg = quor::arg_required(args, 1);
  if (!arg) return fail(arg.error());
  const ds::Value* v = arg.value();
  ds::Filter filter;
  if (v->is_bytes()) {
    if (v->bytes.size() != 32) return fail("arg 1: hash must be 32 bytes, got " + std::to_string(v->bytes.size()));
    filter.push_back(ds::FilterPredicate::eq("hash", *v));
    return filter;
  }
  if (!v->is_map()) return fail(std::string("arg 1: expected filter object or hash bytes, got ") + ds::kind_name(*v));
  for (const auto& e : v->map) {
    if (!e.key.is_text()) return fail(std::string("arg 1: filter keys must be strings"));
    std::string key = e.key.text;
    // Keys may be written with '@' for '$' and ':' for '.', and each occurrence is replaced:
    // "@a:b" becomes "$a.b". This comes before the comparison with "hash" and leaves the values
    // alone.
    for (auto& c : key)
      if (c == '@') c = '$';
    for (auto& c : key)
      if (c == ':') c = '.';
    if (key == "hash") {
      // Checked here so that a bad hash is answered as an argument error, with the length or kind
      // that was found.
      if (!e.value.is_bytes())
        return fail(std::string("arg 1: filter.hash must be bytes, got ") + ds::kind_name(e.value));
      if (e.value.bytes.size() != 32)
        return fail("arg 1: hash must be 32 bytes, got " + std::to_string(e.value.bytes.size()));
    }
    filter.push_back(ds::FilterPredicate::eq(std::move(key), e.value));
  }
  return filter;
}

void document_edit(const std::shared_ptr<Services>& services, const std::shared_ptr<SignalBus>& bus,
                   const ds::Value& args, const quor::RpcResponder& r) {
  // Takes [uid, filter or hash, update].
  auto uid = quor::arg_bytes(args, 0);
  if (!uid) return r.reply_error(400, uid.error());
  auto filter = edit_filter(args);
  if (!filter) return r.reply_error(400, filter.error());
  auto update = quor::arg_required(args, 2);
  if (!update) return r.reply_error(400, update.error());
  auto plan = ds::parse_update(*update.value());
  if (!plan) return r.reply_error(400, "update: " + operator_debug(plan.error()));

  // Taken out before the filter is moved into edit_document; it serves only to explain a refusal.
  std::optional<ds::Hash32> filter_hash;
  for (const auto& p : filter.value()) {
    if (p.kind == ds::FilterPredicate::Kind::Eq && p.field == "hash" && p.value.is_bytes() && p.value.bytes.size() == 32) {
      filter_hash.emplace();
      std::copy(p.value.bytes.begin(), p.value.bytes.end(), filter_hash->begin());
    }
  }
  auto out = ds::edit_document(*services->store, std::move(filter.value()), plan.value(), uid.value());
  if (!out) {
    const auto& e = out.error();
    // Filter errors are told apart before reply_refused, which would turn both into a 500. An
    // invalid filter is the caller's mistake, while a stale one means the document has changed
    // since it was read.
    if (const auto* fe = e.filter()) {
      if (fe->kind == ds::FilterError::Kind::Invalid) return r.reply_error(400, "document.edit: invalid filter: " + fe->text);
      return r.reply_error(409, "document.edit: stale filter: " + fe->text);
    }
    return reply_refused(r, *services->store, "document.edit", e, filter_hash, uid.value());
  }
  bus->emit("peer.notify");
  r.reply_ack(hash_value(out->hash));
}

// ---- document.save ----

platform::Result<std::optional<ds::Hash32>, ds::StoreError> save_document(ds::DocumentStore& store,
                                                                         const ds::Bytes& uid, const ds::Hash32& hash,
                                                                         const ds::Document& doc) {
  // Saves a whole document as an edit. An empty optional means the new content equals the stored
  // one and nothing was written.
  auto row = store.persistence->get_document(hash);
  if (!row) return fail(ds::StoreError(row.error()));
  if (!row.value()) return fail(ds::StoreError::not_found());
  const ds::Document& current = row.value()->doc;
  // A type may give its created and updated times names of its own. Those fields are left out on
  // both sides, so a time sent back with the document does not count as a change.
  std::vector<std::string> exclude;
  if (auto type = current.doc_type()) {
    if (auto info = store.registry.get_type(std::string(*type))) {
      for (const auto* t : {&info->created_at, &info->updated_at})
        if (t->kind == ds::TimeFieldName::Kind::Custom) exclude.push_back(t->name);
    }
  }
  auto plan = ds::save_update(ds::user_content(current, exclude), ds::user_content(doc, exclude));
  if (!plan) return fail(plan.error());
  if (!plan.value()) return std::optional<ds::Hash32>();
  // The first star opens the Result and the second the optional, both checked just above.
  auto out = ds::edit_document(store, ds::eq_hash({}, hash), **plan, uid);
  if (!out) return fail(out.error());
  return std::optional<ds::Hash32>(out->hash);
}

void document_save(const std::shared_ptr<Services>& services, const std::shared_ptr<SignalBus>& bus,
                   const ds::Value& args, const quor::RpcResponder& r) {
  // Takes [uid, hash, document].
  auto uid = quor::arg_bytes(args, 0);
  if (!uid) return r.reply_error(400, uid.error());
  auto hash = quor::arg_hash32(args, 1);
  if (!hash) return r.reply_error(400, hash.error());
  auto doc = quor::arg_document(args, 2);
  if (!doc) return r.reply_error(400, doc.error());
  auto out = save_document(*services->store, uid.value(), hash.value(), doc.value());
  if (!out) return reply_refused(r, *services->store, "document.save", out.error(), hash.value(), uid.value());
  // Nothing was written, so the answer is null and the peers are not signalled.
  if (!out.value()) return r.reply_ack(ds::null_value());
  bus->emit("peer.notify");
  r.reply_ack(hash_value(*out.value()));
}

// ---- document.delete ----

platform::Result<ds::Array, ds::StoreError> delete_document(ds::DocumentStore& store, const ds::Bytes& uid,
                                                            const ds::Hash32& hash) {
  ds::UpdatePlan plan;
  // Deleting is an ordinary edit with this flag, so it passes through the same edit path, and a
  // write rule for `$delete` can refuse it.
  plan.delete_ = true;
  auto out = ds::edit_document(store, ds::eq_hash({}, hash), plan, uid);
  if (!out) return fail(out.error());
  if (!out->tombstone) return fail(ds::StoreError::invalid_shape("delete(): edit did not produce a tombstone"));
  // The tombstone's hash names the group, which is why the tombstone is checked first. The result
  // covers more than the document itself: a parent with two children gives three roots.
  auto trashed = store.persistence->trash_by_group(out->hash);
  if (!trashed) return fail(ds::StoreError(trashed.error()));
  ds::Array roots;
  for (const auto& t : trashed.value()) roots.push_back(hash_value(t.root));
  return roots;
}

void document_delete(const std::shared_ptr<Services>& services, const std::shared_ptr<SignalBus>& bus,
                     const ds::Value& args, const quor::RpcResponder& r) {
  // Takes [uid, hash] and answers with the list of trashed roots.
  auto uid = quor::arg_bytes(args, 0);
  if (!uid) return r.reply_error(400, uid.error());
  auto hash = quor::arg_hash32(args, 1);
  if (!hash) return r.reply_error(400, hash.error());
  auto out = delete_document(*services->store, uid.value(), hash.value());
  if (!out) return reply_refused(r, *services->store, "document.delete", out.error(), hash.value(), uid.value());
  bus->emit("peer.notify");
  r.reply_ack(ds::array_value(std::move(out.value())));
}

using Endpoint = void (*)(const std::shared_ptr<Services>&, const std::shared_ptr<SignalBus>&, const ds::Value&,
                          const quor::RpcResponder&);

}  // namespace

platform::Result<ds::Hash32, ds::StoreError> add_local_document(ds::DocumentStore& store, const ds::Bytes& uid,
                                                                const std::string& type, ds::Document doc) {
  // Leaves the SignalBus alone, unlike document_add, so no "peer.notify" follows from this call.
  return ds::add_document(store, uid, type, std::move(doc));
}

void register_ds_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services,
                           std::shared_ptr<SignalBus> bus) {
  const std::pair<const char*, Endpoint> table[] = {
      {"document.add", document_add},
      {"document.edit", document_edit},
      {"document.save", document_save},
      {"document.delete", document_delete},
  };
  for (const auto& [name, endpoint] : table) {
    server->register_method(name, [services, bus, endpoint = endpoint](quor::RpcRequest req, quor::RpcResponder r) {
      // The task holds its own shares of the services and the bus and takes over the arguments,
      // because it may still run after this callback has returned and `req` is gone.
      run_task(std::move(r), [services, bus, endpoint, args = std::move(req.args)](const quor::RpcResponder& responder) {
        endpoint(services, bus, args, responder);
      });
    });
  }
}

}  // namespace appbase
