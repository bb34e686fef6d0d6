// DocumentStore: the one object through which the program keeps documents.
//
// It owns the persistence, the type registry and the compiled validators, and
// carries the optional hooks that connect it to the platform core (signer,
// verifier), to the renderer and to policy code. Built once at start; hooks are
// replaced only before the store is shared, after which no member is replaced
// and the maps change only through their locks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "document-store/render.h"
#include "document-store/schema/validator.h"
#include "document-store/type_def.h"
#include "document-store/types.h"
#include "platform/guarded.h"
#include "platform/result.h"

namespace ds {

// Loads a parent document for the permission checks of child documents.
class FetchParent {
 public:
  virtual ~FetchParent() = default;
  virtual std::optional<Document> fetch(const Bytes& parent_hash) = 0;
};

// The default hook: the parent's stored row, with `hash` set to the parent
// hash. A hash that is not 32 bytes, a missing row and a storage failure all
// give no document.
class PersistenceFetchParent : public FetchParent {
 public:
  explicit PersistenceFetchParent(std::shared_ptr<Persistence> persistence);
  std::optional<Document> fetch(const Bytes& parent_hash) override;

 private:
  std::shared_ptr<Persistence> persistence_;
};

// Policy hooks this application never installs, defined where they are
// consulted: the rule evaluation (permission_eval.h) and the share
// resolution (share_resolution.h).
class PermissionResolver;
class ShareResolver;

// Supplies member lists and access keys in place of the store's own reading.
class StoreMemberHook {
 public:
  virtual ~StoreMemberHook() = default;
  // Nothing: the store reads the document itself.
  virtual std::optional<std::vector<Member>> members(const Document& doc) = 0;
  // Empty: the store derives the keys itself.
  virtual std::vector<std::string> access_keys(const Document& doc, const Hash32& id,
                                               const std::optional<std::string>& type_name,
                                               const std::vector<std::string>& roles) = 0;
};

// Signs the edit envelopes of local writes.
class DocumentSigner {
 public:
  virtual ~DocumentSigner() = default;
  virtual platform::Result<SignatureEntry, std::string> sign(const Bytes& uid, const Hash32& envelope_hash,
                                                             const Bytes& payload) = 0;
};

// The signature data of one received edit.
struct SignatureCheck {
  Bytes uid;            // the author the signature must belong to
  Hash32 hash{};        // what was signed
  Bytes payload;        // the signing payload, when the edit carries one
  SignatureEntry entry;
};

// Checks the signatures of received edits.
class DocumentVerifier {
 public:
  virtual ~DocumentVerifier() = default;
  virtual platform::Result<bool, std::string> verify(const SignatureCheck& check) = 0;
  // How many verify_many calls are worth running side by side; 0: one per
  // processor.
  virtual size_t side_by_side() const { return 0; }
  // The checks in order, one answer each; by default one verify after
  // another. A verifier that can answer many in one go overrides it.
  virtual std::vector<platform::Result<bool, std::string>> verify_many(const std::vector<SignatureCheck>& checks) {
    std::vector<platform::Result<bool, std::string>> out;
    out.reserve(checks.size());
    for (const SignatureCheck& c : checks) out.push_back(verify(c));
    return out;
  }
};

struct Hash32Hasher {
  size_t operator()(const Hash32& h) const;
};

// One root's turn: held by one injection at a time. Unlike a mutex it may be
// given back on another thread than the one that took it: a received page is
// committed on its sync lane and may be rendered, and its roots let go, on
// another.
class RootGate {
 public:
  void take();
  bool try_take();
  void give();

 private:
  std::mutex mu_;
  std::condition_variable given_;
  bool taken_ = false;
};

// The gates of the roots held or waited for, by root. A gate leaves with its
// last holder or waiter, so the map follows what is held, not every root
// ever received.
using RootGates = platform::Guarded<std::unordered_map<Hash32, std::shared_ptr<RootGate>, Hash32Hasher>>;

// Held while received edits of one root are applied; another injection for
// the same root waits for it, other roots do not.
class RootLock {
 public:
  // Takes root's gate in `gates`, waiting for it.
  RootLock(std::shared_ptr<RootGates> gates, const Hash32& root);
  ~RootLock();
  RootLock(RootLock&& other) noexcept = default;
  RootLock& operator=(RootLock&&) = delete;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  std::shared_ptr<RootGates> gates_;
  Hash32 root_{};
  std::shared_ptr<RootGate> gate_;
};

// The root locks of several documents at once, taken in hash order, so two
// holders of overlapping sets never wait on each other. Whoever takes more
// than one root lock takes them this way and holds no other root lock.
class RootLocks {
 public:
  bool holds(const Hash32& root) const { return roots_.count(root) > 0; }
  const std::set<Hash32>& roots() const { return roots_; }

 private:
  friend class DocumentStore;
  std::set<Hash32> roots_;
  std::vector<RootLock> held_;
};

class DocumentStore {
 public:
  // Empty registry and validators, the default fetch_parent hook, validation
  // on, every other hook empty.
  explicit DocumentStore(std::shared_ptr<Persistence> persistence);

  // Registers a type: compiles its schema first, and refuses the type when the
  // schema does not compile (SchemaViolation with one "schema_compile" issue)
  // or the name is taken (TypeAlreadyRegistered); either way nothing changes.
  platform::Result<void, StoreError> register_types(TypeSpec type_def, const TimeFieldName& created_at,
                                                    const TimeFieldName& updated_at);

  // SchemaViolation unless the document satisfies its type's schema; documents
  // of unregistered types are not checked.
  platform::Result<void, StoreError> validate_against_schema(const std::string& type_name, const Document& doc);

  // The access keys standing for membership of this document.
  std::vector<std::string> document_access_keys(const Document& doc, const Hash32& id,
                                                const std::optional<std::string>& type_hint);

  // Waits until no other injection holds the root, then holds it.
  RootLock lock_root_for_injection(const Hash32& root);
  // Every root of the set, in hash order.
  RootLocks lock_roots(std::set<Hash32> roots);

  // Members, in declaration order (the order they are released in).
  std::shared_ptr<Persistence> persistence;
  std::shared_ptr<PermissionResolver> permission_resolver;
  std::shared_ptr<FetchParent> fetch_parent;
  std::shared_ptr<DocumentSigner> signer;
  std::shared_ptr<DocumentVerifier> verifier;
  TypeRegistry registry;  // the `types` and `schemas` maps
  std::shared_ptr<platform::Guarded<std::shared_ptr<ShareResolver>>> share_resolver;
  std::shared_ptr<StoreMemberHook> member_hook;
  std::shared_ptr<Renderer> renderer;
  std::shared_ptr<ValidatorMap> validators;
  std::shared_ptr<RootGates> inject_queues;
  bool validation = true;
};

// The size bounds of what is stored: a state's encoding (the CBOR bound) and
// the count of values in it (each costs every later edit of the document).
inline constexpr size_t kMaxStateBytes = 16777216;  // MAX_ENCODED_SIZE
inline constexpr size_t kMaxStateValues = 131072;

// InvalidShape "state cannot be stored: {}" unless the state's stored form
// reads back as the same value (too deep, a map shaped like a byte string,
// NaN, an infinity, an integer outside 64 bits, a repeated key) and it is
// within the bounds: "larger than 16777216 bytes" or "more than 131072
// values". The same text on every road.
platform::Result<void, StoreError> check_storable(const Document& state);
platform::Result<void, StoreError> check_storable(const Value& state);

// What every road (local and received) checks of the state an edit leaves,
// before anything is written or logged:
// - check_storable;
// - SchemaViolation with one "unregistered_type" issue when the edit sets
//   `_type` to a type that is not registered;
// - SchemaViolation unless it satisfies the schema of the type it had and,
//   when the edit changed the type, of the new one.
platform::Result<void, StoreError> check_edited_state(DocumentStore& store, const Document& old_doc,
                                                      const Document& new_state);

// Creates the state directory (with its parents), opens ds.db in it and builds
// the store on it; installs the renderer (behind clearing_render_marks, so a
// render clears the marks its commit left), signer and verifier when given.
// Fails with "create state dir: {}" or "open ds: {}".
platform::Result<std::shared_ptr<DocumentStore>, std::string> open_ds(
    const std::string& state_dir, std::shared_ptr<Renderer> renderer = nullptr,
    std::shared_ptr<DocumentSigner> signer = nullptr, std::shared_ptr<DocumentVerifier> verifier = nullptr);

}  // namespace ds
