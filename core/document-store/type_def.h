// TypeSpec: a document type as the application declares it, and the small
// per-type settings of its rendered rows.
//
// Plain data. Every map is ordered by the byte order of its keys, which is the
// order every walk over fields and rules follows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "document-store/permission.h"
#include "document-store/value.h"

namespace ds {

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
