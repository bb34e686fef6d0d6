// The type registry: what the store derives from each registered TypeSpec.
//
// Two maps, each behind its own lock: `types` (name -> TypeInfo, read on every
// write and render) and `schemas` (name -> the shared, never-changed TypeSpec,
// read by the schema description endpoints). Lookups copy what they return, so
// no lock is held while the caller works. Iteration order is unspecified.
//
// A lock whose holder failed midway ("types lock poisoned", "schemas lock
// poisoned") stops the operation with a std::runtime_error carrying that text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/type_def.h"
#include "platform/guarded.h"
#include "platform/result.h"

namespace ds {

struct TypeInfo {
  std::vector<TemporalField> temporal;  // in field-name order
  std::optional<MemberSpec> members;
  TimeFieldName created_at;
  TimeFieldName updated_at;
};

class TypeRegistry {
 public:
  TypeRegistry();

  // Fails with TypeAlreadyRegistered when the name is present; tests and
  // inserts under one lock, so of two racing registrations one is refused.
  platform::Result<void, StoreError> insert_types(const std::string& name, TypeInfo info);
  // Inserts, replacing any earlier entry of the name.
  void insert_schema(const std::string& name, std::shared_ptr<const TypeSpec> type_def);

  bool has_type(const std::string& name) const;
  std::optional<TypeInfo> get_type(const std::string& name) const;
  std::shared_ptr<const TypeSpec> get_schema(const std::string& name) const;  // null when absent
  std::vector<std::string> type_names() const;
  // The type's temporal list; empty for an unregistered type.
  std::vector<TemporalField> type_meta(const std::string& name) const;
  // Of the types whose member list names a field the document holds as an
  // array, the one with the smallest name: (type name, member list).
  std::optional<std::pair<std::string, MemberSpec>> member_type_for(const Document& doc) const;

 private:
  using TypeMap = platform::Guarded<std::unordered_map<std::string, TypeInfo>>;
  using SchemaMap = platform::Guarded<std::unordered_map<std::string, std::shared_ptr<const TypeSpec>>>;
  std::shared_ptr<TypeMap> types_;
  std::shared_ptr<SchemaMap> schemas_;
};

TypeInfo build_type_info(const TypeSpec& type_def, const TimeFieldName& created_at, const TimeFieldName& updated_at);

// Decided by the first array field in name order: its member configuration,
// with roles ["owner", "admin", "member"] when it names none; no member list
// when that field has no configuration or there is no array field.
std::optional<MemberSpec> member_spec_of(const TypeSpec& type_def);

}  // namespace ds
