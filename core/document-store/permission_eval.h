// Write-permission evaluation: who may create, change or delete a document,
// decided from the rule maps carried by the document (top-level documents) or
// by its parent under `$child` (child documents).
//
// check_permission never fails: it returns the violations it found, and an
// empty list allows the change. Permission expressions are first offered to
// the store's resolver when one is installed; what it leaves is evaluated by
// the built-in rules, `Or` by resolving its items in order.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document-store/errors.h"
#include "document-store/store.h"
#include "document-store/type_def.h"
#include "document-store/value.h"

namespace ds {

// The identities an expression allows.
struct AllowedSet {
  enum class Kind { Anyone, Nobody, Identities };
  Kind kind = Kind::Nobody;
  std::vector<Bytes> ids;  // Identities: in the order found, duplicates kept
  bool operator==(const AllowedSet&) const = default;
};

// One expression resolved: a set, or a denial text (with an empty set).
struct ResolvedPermission {
  AllowedSet set;
  std::optional<std::string> error;
  bool operator==(const ResolvedPermission&) const = default;

  static ResolvedPermission anyone() { return {{AllowedSet::Kind::Anyone, {}}, std::nullopt}; }
  static ResolvedPermission nobody() { return {{AllowedSet::Kind::Nobody, {}}, std::nullopt}; }
  static ResolvedPermission identities(std::vector<Bytes> ids) {
    return {{AllowedSet::Kind::Identities, std::move(ids)}, std::nullopt};
  }
  static ResolvedPermission denied(std::string text) {
    return {{AllowedSet::Kind::Identities, {}}, std::move(text)};
  }
};

// What one decision sees.
struct RuleContext {
  Document document;                // where fields, roles and requirements are read
  std::optional<Document> proposed;  // the state after the change; absent on deletion
  std::optional<Document> parent;    // for ^ references
  Bytes uid;                         // the acting identity
  bool is_create = false;
  bool is_delete = false;
};

// The hook installed in DocumentStore::permission_resolver. Nothing means it
// does not handle the expression.
class PermissionResolver {
 public:
  virtual ~PermissionResolver() = default;
  virtual std::optional<ResolvedPermission> resolve(const Permission& permission, const RuleContext& context) = 0;
};

// Built-in meaning of every kind but Or; handing it an Or is a programming
// error that stops the program.
ResolvedPermission eval_builtin_permission(const Permission& permission, const Document& doc,
                                           const Document* parent);

// The resolver first (when there is one), then the built-in rules; an
// Or unions its items, stopping at the first that allows anyone.
ResolvedPermission resolve_permission(const Permission& permission, const RuleContext& context,
                                      PermissionResolver* resolver);

struct RuleVerdict {
  bool allowed = false;
  std::optional<std::string> error;  // a denial text that replaces the caller's own
};
RuleVerdict eval_rule(const Permission& permission, const RuleContext& context, PermissionResolver* resolver);

// True when every entry's dotted path (^ for the parent) resolves through maps
// to an equal value; a non-map condition never holds, an empty one always.
bool unless_matches(const Value& condition, const Document& doc, const Document* parent);

// Building blocks of the built-in rules.
std::vector<Bytes> byte_string_items(const Array& items);
std::vector<Bytes> members_with_role(const Array& members, std::string_view role);
std::vector<Bytes> members_with_permission(const Array& members, std::string_view permission);

enum class ChangeKind { Set, Delete, ArrayAdd, ArrayRemove };
const char* change_kind_name(ChangeKind kind);

// One difference: map keys joined with ".", array elements as "[index]".
struct FieldChange {
  std::string path;
  ChangeKind kind = ChangeKind::Set;
  bool operator==(const FieldChange&) const = default;
};

// Old keys in order (Delete, or recursion), then new-only keys (Set); arrays
// compare as sets of whole elements (ArrayRemove, then ArrayAdd).
std::vector<FieldChange> diff_documents(const Value& old_value, const Value& new_value);
void diff_values(const Value& old_value, const Value& new_value, const std::string& prefix,
                 std::vector<FieldChange>& out);

std::string hex_lower(std::span<const uint8_t> bytes);

// What every check of the write roads is given besides the documents.
struct PermissionContext {
  std::optional<Document> parent;  // a parent supplied in advance
  std::shared_ptr<FetchParent> fetch_parent;
  std::shared_ptr<PermissionResolver> resolver;
};

// No parent; the store's fetch_parent hook and permission resolver.
PermissionContext permission_context(const DocumentStore& store);

// The violations of one transition: creation (old absent), deletion (new
// absent) or edit. `write_rules` governs top-level documents.
std::vector<FieldViolation> check_permission(const Document* old_doc, const Document* new_doc,
                                             const Value& write_rules, const Bytes& uid,
                                             const PermissionContext& context);

}  // namespace ds
