// Write-rule and capability descriptions of a registered type.
//
// describe_write_rules writes a type's declared rules as a rule map in the form
// of a document's `write` entry; describe_capabilities lists every action a user
// may be offered, one per rule key, with its texts. Both are pure functions of
// the TypeSpec and walk every map in key order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/type_def.h"
#include "document-store/value.h"

namespace ds {

struct Capability {
  std::string key;  // the rule key: "$delete", "$child.comment.$create", "members.add", ...
  LangMap label;
  std::optional<LangMap> description;
  std::optional<LangMap> confirm;
  std::optional<std::string> icon;
  Category category = Category::None;
};

struct FieldTexts {
  std::optional<LangMap> label, description, placeholder;
  std::optional<std::string> icon;
  std::optional<TemporalConfig> temporal;
};

struct TypeCapabilities {
  TypeMeta meta;
  Value share;
  std::string name;
  std::vector<Capability> capabilities;
  std::map<std::string, FieldTexts> fields;
};

// The written form of a permission: "any", "none", bytes, an array of bytes,
// the path, "^" + path, {"role": r}, {"require": n}, or an array of items.
Value permission_value(const Permission& p);

// The bare permission when the rule has only `allow`; otherwise a map of allow,
// immutable, unless, add, remove (each only when set).
Value field_rule_value(const FieldRuleSpec& rule);

Value describe_write_rules(const TypeSpec& type_def);

// The label defaults to {"en": key}.
Capability capability_of_action(const std::string& key, const ActionSpec& action);
Capability capability_of_field_rule(const std::string& key, const FieldRuleSpec& rule);

TypeCapabilities describe_capabilities(const TypeSpec& type_def);

// "content", "settings", "access", "danger", or nothing for Category::None.
std::optional<std::string> category_name(Category c);

// {"key", "label", "description", "icon", "category", "confirm"}, leaving out
// what is not set.
nlohmann::json capability_json(const Capability& c);

}  // namespace ds
