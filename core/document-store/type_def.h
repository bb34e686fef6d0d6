// TypeSpec: a document type as the application declares it (with the
// permission expressions of its rules and the shape of its member list), and
// the small per-type settings of its rendered rows.
//
// Plain data. Every map is ordered by the byte order of its keys, which is the
// order every walk over fields and rules follows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/value.h"

namespace ds {

// An expression naming a set of identities.
struct Permission {
  enum class Kind { Any, None, Uid, Uids, Field, ParentField, Role, Require, Or };
  Kind kind = Kind::None;
  Bytes uid;                      // Uid
  std::vector<Bytes> uids;        // Uids
  std::string name;               // Field, ParentField: the path; Role: the role; Require: the name
  std::vector<Permission> items;  // Or

  static Permission any() { return of(Kind::Any); }
  static Permission none() { return of(Kind::None); }
  static Permission of_uid(Bytes u) { Permission p = of(Kind::Uid); p.uid = std::move(u); return p; }
  static Permission of_uids(std::vector<Bytes> u) { Permission p = of(Kind::Uids); p.uids = std::move(u); return p; }
  static Permission field(std::string path) { return named(Kind::Field, std::move(path)); }
  static Permission parent_field(std::string path) { return named(Kind::ParentField, std::move(path)); }
  static Permission role(std::string r) { return named(Kind::Role, std::move(r)); }
  static Permission require(std::string n) { return named(Kind::Require, std::move(n)); }
  static Permission any_of(std::vector<Permission> items) { Permission p = of(Kind::Or); p.items = std::move(items); return p; }

  bool operator==(const Permission&) const = default;

 private:
  static Permission of(Kind k) { Permission p; p.kind = k; return p; }
  static Permission named(Kind k, std::string n) { Permission p = of(k); p.name = std::move(n); return p; }
};

// How a document type lists its members.
struct MemberSpec {
  std::string field;                    // top-level array holding the members
  std::string id_key;                   // inside a member map: the member's uid
  std::vector<std::string> roles;       // highest first
  std::optional<std::string> role_key;  // inside a member map: the member's role
};

struct Member {
  std::string uid_hex;  // lower-case hex
  std::optional<std::string> role;
  bool operator==(const Member&) const = default;
};

// Language code ("en") -> text.
using LangMap = std::map<std::string, std::string>;

enum class FieldKind : uint8_t {
  String = 0,
  Number = 1,
  Boolean = 2,
  Uid = 3,
  Hash = 4,
  PlainNumber = 5,
  Array = 6,
  Object = 7,
  Enum = 8,
};

struct MemberConfig {
  std::string id_key;
  std::optional<std::string> role_key;
  std::optional<std::vector<std::string>> roles;
};

struct TemporalConfig {
  std::string table;
  std::string key;
};

struct FieldSpec;
using FieldMap = std::map<std::string, FieldSpec>;

struct FieldSpec {
  FieldKind kind = FieldKind::String;
  bool required = false;
  std::optional<uint64_t> max_length, min_length;
  std::optional<double> minimum, maximum;
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> values;  // Enum

  // Elements of an array field: none, one element definition, or the properties of
  // map elements.
  enum class ItemsForm : uint8_t { None, One, Properties };
  ItemsForm items_form = ItemsForm::None;
  std::vector<FieldSpec> items;  // One: exactly one element definition
  FieldMap item_properties;      // Properties

  std::optional<FieldMap> properties;  // Object

  std::optional<LangMap> label, description, placeholder;
  std::optional<std::string> icon;
  std::optional<MemberConfig> members;
  std::optional<TemporalConfig> temporal;
  // A Hash field that names a document of type ref_doc, shown by its ref_display field;
  // for descriptions only, never validated.
  std::optional<std::string> ref_doc, ref_display;
};

enum class Category : uint8_t { Content = 0, Settings = 1, Access = 2, Danger = 3, None = 4 };

struct ActionSpec {
  std::optional<LangMap> label, description, confirm;
  Permission rule;
  std::optional<std::string> icon;
  Category category = Category::None;
};

struct FieldRuleSpec {
  std::optional<LangMap> label, description, confirm;
  std::optional<std::string> icon;
  Category category = Category::None;
  Permission allow;
  std::optional<std::map<std::string, Value>> unless;
  std::optional<ActionSpec> add, remove;
  bool immutable = false;
};

struct ChildRules {
  std::optional<ActionSpec> create, remove;  // remove: the child's "$delete"
  std::map<std::string, FieldRuleSpec> fields;
};

struct TypeMeta {
  LangMap label;
  std::optional<LangMap> description;
  std::optional<std::string> icon;
};

struct TypeSpec {
  std::string name;
  FieldMap fields;
  TypeMeta meta;
  std::optional<ActionSpec> remove;  // the type's "$delete" action
  std::map<std::string, ChildRules> children;
  std::map<std::string, FieldRuleSpec> field_rules;
  Value share;  // sharing settings, copied unchanged into descriptions
};

// The name of one time entry of a type's rendered rows.
struct TimeFieldName {
  enum class Kind : uint8_t { Default, Custom, Omit };
  Kind kind = Kind::Default;
  std::string name;  // Custom

  static TimeFieldName by_default() { return {}; }
  static TimeFieldName custom(std::string n) { return {Kind::Custom, std::move(n)}; }
  static TimeFieldName omit() { return {Kind::Omit, {}}; }
  bool operator==(const TimeFieldName&) const = default;
};

// An array field whose elements are mirrored into a temporal table.
struct TemporalField {
  std::string field;
  std::string table;
  std::string key;
  bool operator==(const TemporalField&) const = default;
};

}  // namespace ds
