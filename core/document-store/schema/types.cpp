/*
 * Keeps registered types and their schemas in two maps, each behind its own lock, and derives a
 * TypeInfo from a TypeSpec. Every registry method reaches its map through lock_or_throw, and none
 * takes both locks, so no lock order is needed. Registering in one map does not touch the other.
 * Lookups hand out copies or shared pointers rather than references into a map.
 */
#include "document-store/types.h"

#include <stdexcept>

namespace ds {

using platform::fail;

namespace {

// Turns a failed lock into a std::runtime_error, so callers can use the returned access without
// checking it.
template <class G>
typename G::Access lock_or_throw(G& guarded) {
  auto access = guarded.lock();
  if (!access) throw std::runtime_error(access.error().message);
  return std::move(access.value());
}

}  // namespace

TypeRegistry::TypeRegistry()
    : types_(std::make_shared<TypeMap>("types lock")), schemas_(std::make_shared<SchemaMap>("schemas lock")) {}

// The lookup and the insertion happen under one access, so two callers cannot both register the
// same name.
platform::Result<void, StoreError> TypeRegistry::insert_types(const std::string& name, TypeInfo info) {
  auto types = lock_or_throw(*types_);
  if (types->count(name)) return fail(StoreError::type_already_registered(name));
  types->emplace(name, std::move(info));
  return {};
}

// Unlike insert_types, this replaces an existing entry. Holders of the old shared pointer keep the
// old spec.
void TypeRegistry::insert_schema(const std::string& name, std::shared_ptr<const TypeSpec> type_def) {
  auto schemas = lock_or_throw(*schemas_);
  (*schemas)[name] = std::move(type_def);
}

bool TypeRegistry::has_type(const std::string& name) const {
  auto types = lock_or_throw(*types_);
  return types->count(name) > 0;
}

std::optional<TypeInfo> TypeRegistry::get_type(const std::string& name) const {
  auto types = lock_or_throw(*types_);
  auto it = types->find(name);
  if (it == types->end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const TypeSpec> TypeRegistry::get_schema(const std::string& name) const {
  auto schemas = lock_or_throw(*schemas_);
  auto it = schemas->find(name);
  return it == schemas->end() ? nullptr : it->second;
}

// Names come from the schema map, so a type added only through insert_types is not listed.
std::vector<std::string> TypeRegistry::type_names() const {
  auto schemas = lock_or_throw(*schemas_);
  std::vector<std::string> out;
  for (const auto& [name, _] : *schemas) out.push_back(name);
  return out;
}

// An unknown type and a type without temporal fields both give an empty list.
std::vector<TemporalField> TypeRegistry::type_meta(const std::string& name) const {
  auto info = get_type(name);
  return info ? info->temporal : std::vector<TemporalField>{};
}

std::optional<std::pair<std::string, MemberSpec>> TypeRegistry::member_type_for(const Document& doc) const {
  auto types = lock_or_throw(*types_);
  // Several types may name the same member field; taking the smallest name
  // keeps the answer the same from one run to the next.
  const std::string* best = nullptr;
  const MemberSpec* members_def = nullptr;
  for (const auto& [name, info] : *types) {
    // With "group" and "team" both matching, "group" is returned whichever is visited first.
    if (!info.members || (best && name >= *best)) continue;
    const Value* v = doc.get(info.members->field);
    if (v && v->is_array()) {
      best = &name;
      members_def = &*info.members;
    }
  }
  if (!best) return std::nullopt;
  return std::make_pair(*best, *members_def);
}

std::optional<MemberSpec> member_spec_of(const TypeSpec& type_def) {
  for (const auto& [name, field] : type_def.fields) {
    if (field.kind != FieldKind::Array) continue;
    // The first array field decides: if it has no member configuration, later array fields are not
    // considered.
    if (!field.members) return std::nullopt;
    const MemberConfig& m = *field.members;
    MemberSpec out;
    out.field = name;
    out.id_key = m.id_key;
    // The default roles apply only when none are configured; a configured list is taken as it is.
    out.roles = m.roles ? *m.roles : std::vector<std::string>{"owner", "admin", "member"};
    out.role_key = m.role_key;
    return out;
  }
  return std::nullopt;
}

TypeInfo build_type_info(const TypeSpec& type_def, const TimeFieldName& created_at, const TimeFieldName& updated_at) {
  TypeInfo info;
  for (const auto& [name, field] : type_def.fields) {
    if (field.temporal) info.temporal.push_back({name, field.temporal->table, field.temporal->key});
  }
  info.members = member_spec_of(type_def);
  info.created_at = created_at;
  info.updated_at = updated_at;
  return info;
}

}  // namespace ds
