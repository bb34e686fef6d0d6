/*
 * Registers document types, checks states before they are stored, derives access keys and lets one
 * injection at a time work on a root. Registration fills the validators and the registry that
 * later checks read. check_edited_state runs check_storable before any schema, so a state that
 * cannot be stored is never matched against one. A root's gate sits in the shared inject_queues
 * map from its first taker to its last, and RootLock both adds and removes it. open_ds builds the
 * store on its database and sets the hooks before handing it out.
 */
#include "document-store/store.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "document-store/json_form.h"
#include "document-store/reconcile.h"
#include "document-store/rules/share.h"
#include "document-store/sqlite.h"

namespace ds {

using platform::fail;

PersistenceFetchParent::PersistenceFetchParent(std::shared_ptr<Persistence> persistence)
    : persistence_(std::move(persistence)) {}

std::optional<Document> PersistenceFetchParent::fetch(const Bytes& parent_hash) {
  // The copy below reads exactly 32 bytes, so a shorter hash, say one of 31, would be read past
  // its end.
  if (parent_hash.size() != 32) return std::nullopt;
  Hash32 h;
  std::memcpy(h.data(), parent_hash.data(), 32);
  auto row = persistence_->get_document(h);
  if (!row || !row.value()) return std::nullopt;  // a failed read counts as no parent
  return with_hash(row.value()->doc, h);
}

size_t Hash32Hasher::operator()(const Hash32& h) const {
  size_t out;
  // The key is a hash already, so its leading bytes (8 where size_t has 64 bits) serve as they
  // are. Roots that share them only meet in a bucket, where the map compares whole keys.
  std::memcpy(&out, h.data(), sizeof out);
  return out;
}

DocumentStore::DocumentStore(std::shared_ptr<Persistence> p)
    : persistence(std::move(p)),
      fetch_parent(std::make_shared<PersistenceFetchParent>(persistence)),
      share_resolver(std::make_shared<platform::Guarded<std::shared_ptr<ShareResolver>>>("share_resolver")),
      validators(std::make_shared<ValidatorMap>("validator mutex")),
      inject_queues(std::make_shared<RootGates>("inject_queues lock")) {}

platform::Result<void, StoreError> DocumentStore::register_types(TypeSpec type_def, const TimeFieldName& created_at,
                                                                 const TimeFieldName& updated_at) {
  const std::string name = type_def.name;
  TypeInfo info = build_type_info(type_def, created_at, updated_at);
  // Asked before anything is installed: a refused second registration must not reach
  // install_validator with a name whose first type is in use.
  if (registry.has_type(name)) return fail(StoreError::type_already_registered(name));
  // A type whose schema does not compile is refused outright: registered
  // without a validator, its documents would never be checked.
  if (validators) {
    auto validator = build_type_validator(type_def);
    if (!validator) return fail(StoreError::schema_violation({{name, "schema_compile", validator.error()}}));
    // The validator goes in before the type becomes visible, so no reader
    // ever finds the type unguarded.
    install_validator(*validators, name, std::move(validator.value()));
  }
  if (auto r = registry.insert_types(name, std::move(info)); !r) return r;
  registry.insert_schema(name, std::make_shared<const TypeSpec>(std::move(type_def)));
  return {};
}

platform::Result<void, StoreError> DocumentStore::validate_against_schema(const std::string& type_name,
                                                                          const Document& doc) {
  return validate_document(validators.get(), type_name, doc);
}

// The type comes from the hint, else from the document. If that type is not registered with
// members, the registered type whose member field the document carries is used. Keys are built
// from the type, the id and the declared roles, not from who the members are, but a document
// without a readable member gets none.
std::vector<std::string> DocumentStore::document_access_keys(const Document& doc, const Hash32& id,
                                                             const std::optional<std::string>& type_hint) {
  std::optional<std::string> type_name = type_hint;
  if (!type_name) {
    if (auto t = doc.doc_type()) type_name = std::string(*t);
  }
  std::optional<MemberSpec> members_def;
  std::string prefix;
  if (type_name) {
    if (auto info = registry.get_type(*type_name); info && info->members) {
      members_def = info->members;
      prefix = *type_name;
    }
  }
  // Also reached when the named type is unknown: a document of unregistered type "photo" that
  // carries album's member field gets its keys under "album".
  if (!members_def) {
    if (auto found = registry.member_type_for(doc)) {
      prefix = found->first;
      members_def = std::move(found->second);
    }
  }
  if (member_hook) {
    std::optional<std::string> hook_type = type_name;
    if (!hook_type && members_def) hook_type = prefix;
    auto keys =
        member_hook->access_keys(doc, id, hook_type, members_def ? members_def->roles : std::vector<std::string>{});
    if (!keys.empty()) return keys;
  }
  if (!members_def) return {};
  auto members = members_of(doc, *members_def);
  if (!members || members->empty()) return {};
  return context_access_keys(id, prefix, members_def->roles);
}

void RootGate::take() {
  std::unique_lock<std::mutex> l(mu_);
  // The condition is tested again on each wake-up, as a thread can wake unasked or find the gate
  // taken by someone quicker.
  given_.wait(l, [this] { return !taken_; });
  taken_ = true;
}

bool RootGate::try_take() {
  std::lock_guard<std::mutex> l(mu_);
  if (taken_) return false;
  taken_ = true;
  return true;
}

void RootGate::give() {
  {
    std::lock_guard<std::mutex> l(mu_);
    taken_ = false;
  }
  given_.notify_one();
}

RootLock::RootLock(std::shared_ptr<RootGates> gates, const Hash32& root) : gates_(std::move(gates)), root_(root) {
  {
    auto queues = gates_->lock();
    if (!queues) throw std::runtime_error(queues.error().message);
    // A root nobody holds gets an empty slot here. gate_ copies the pointer while the map is still
    // locked, and that raised use count keeps a leaving holder from erasing a gate this thread is
    // about to wait on.
    auto& slot = (**queues)[root];
    if (!slot) slot = std::make_shared<RootGate>();
    gate_ = slot;
  }
  // Waited for outside the map's lock: the holder needs that lock to leave, so waiting under it
  // would never end.
  gate_->take();
}

RootLock::~RootLock() {
  if (!gate_) return;  // moved from
  // Under the map's lock every copy of a gate is made, so the last one out
  // sees the map's own copy alone and takes the gate out.
  auto queues = gates_->lock();
  // Given back even when the map could not be locked, so waiters still get their turn and only the
  // removal below is skipped.
  gate_->give();
  gate_.reset();
  if (!queues) return;
  auto it = (**queues).find(root_);
  // With one waiter left the count is 2, the map's copy and the waiter's, and the gate stays; with
  // none it is 1.
  if (it != (**queues).end() && it->second.use_count() == 1) (**queues).erase(it);
}

RootLock DocumentStore::lock_root_for_injection(const Hash32& root) { return RootLock(inject_queues, root); }

RootLocks DocumentStore::lock_roots(std::set<Hash32> roots) {
  RootLocks out;
  // std::set iterates in hash order: the one order every holder of several
  // root locks uses.
  for (const Hash32& root : roots) out.held_.push_back(lock_root_for_injection(root));
  out.roots_ = std::move(roots);
  return out;
}

namespace {

// Values and (at least) encoded bytes of v; stops counting past the bounds.
// Runs after the depth check, so the recursion is bounded.
void measure(const Value& v, size_t& values, size_t& bytes) {
  // A total equal to its bound is still allowed. Once past a bound the totals are no longer exact,
  // only known to be too large.
  if (values > kMaxStateValues || bytes > kMaxStateBytes) return;
  values++;
  // One byte is the least a value's head takes in CBOR. An array of the texts "ab" and "c" comes
  // to 3 values and 3 + 3 = 6 bytes.
  bytes += 1;
  switch (v.kind) {
    case Value::Kind::Text: bytes += v.text.size(); break;
    case Value::Kind::Bytes: bytes += v.bytes.size(); break;
    case Value::Kind::Array:
    case Value::Kind::Tag:  // the inner value is its one element
      for (const Value& e : v.array) measure(e, values, bytes);
      break;
    case Value::Kind::Map:
      for (const auto& e : v.map) {
        measure(e.key, values, bytes);
        measure(e.value, values, bytes);
      }
      break;
    default: break;
  }
}

}  // namespace

platform::Result<void, StoreError> check_storable(const Value& state) {
  // The depth check comes first: the exactness walk recurses.
  if (auto stored = value_to_json(state); !stored)
    return fail(StoreError::invalid_shape("state cannot be stored: " + stored.error().display()));
  size_t values = 0, bytes = 0;
  measure(state, values, bytes);
  if (bytes > kMaxStateBytes)
    return fail(StoreError::invalid_shape("state cannot be stored: larger than " + std::to_string(kMaxStateBytes) +
                                          " bytes"));
  if (values > kMaxStateValues)
    return fail(StoreError::invalid_shape("state cannot be stored: more than " + std::to_string(kMaxStateValues) +
                                          " values"));
  if (auto exact = check_exact_json_form(state); !exact)
    return fail(StoreError::invalid_shape("state cannot be stored: " + exact.error().display()));
  return {};
}

platform::Result<void, StoreError> check_storable(const Document& state) { return check_storable(state.value()); }

platform::Result<void, StoreError> check_edited_state(DocumentStore& store, const Document& old_doc,
                                                      const Document& new_state) {
  if (auto r = check_storable(new_state); !r) return r;
  const auto old_type = old_doc.doc_type_string();
  const auto new_type = new_state.doc_type_string();
  // Dropping `_type` is no retype, so only the old schema applies then. A first type is one, as it
  // differs from having none. A change from "a" to "b" must satisfy both schemas.
  const bool retyped = new_type && new_type != old_type;
  if (retyped && !store.registry.has_type(*new_type))
    return fail(StoreError::schema_violation(
        {{"_type", "unregistered_type", "type '" + *new_type + "' is not registered"}}));
  // Held to the type it had, as every peer checks it, so dropping or
  // changing the type cannot carry an invalid state past that schema.
  if (old_type) {
    if (auto v = store.validate_against_schema(*old_type, new_state); !v) return v;
  }
  if (retyped) {
    if (auto v = store.validate_against_schema(*new_type, new_state); !v) return v;
  }
  return {};
}

platform::Result<std::shared_ptr<DocumentStore>, std::string> open_ds(const std::string& state_dir,
                                                                      std::shared_ptr<Renderer> renderer,
                                                                      std::shared_ptr<DocumentSigner> signer,
                                                                      std::shared_ptr<DocumentVerifier> verifier) {
  std::error_code ec;
  // A directory that already exists is no error, so opening the same state again passes here.
  // Failures arrive in ec instead of being thrown.
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return fail("create state dir: " + ec.message());
  auto persistence = open_sqlite_persistence((std::filesystem::path(state_dir) / "ds.db").string());
  if (!persistence) return fail("open ds: " + persistence.error().display());
  auto store = std::make_shared<DocumentStore>(persistence.value());
  if (renderer) store->renderer = clearing_render_marks(store->persistence, std::move(renderer));
  if (signer) store->signer = std::move(signer);
  if (verifier) store->verifier = std::move(verifier);
  return store;
}

}  // namespace ds
