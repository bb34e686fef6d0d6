// Field rules of a document's `write` rule map, and the parsers that read them
// and permission expressions (`Permission`, type_def.h) from values.
//
// Parsers never fail: a value that is not a valid expression yields nothing,
// which the evaluation treats as a missing rule (deny by default). Every lookup
// takes the first entry whose key matches; later duplicates are never read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/type_def.h"
#include "document-store/value.h"

namespace ds {

// Who may add elements to, or remove them from, an array field.
struct SubRule {
  Permission allow;
  std::optional<Value> unless;  // any kind
};

// The rule of one field.
struct FieldRule {
  std::optional<Permission> allow;
  std::optional<SubRule> add;
  std::optional<SubRule> remove;
  std::optional<Value> unless;  // always a map
  bool immutable = false;
};

std::optional<Permission> parse_permission(const Value& v);
std::optional<SubRule> parse_sub_rule(const Value& v);
std::optional<FieldRule> parse_field_rule(const Value& v);

// The two reserved permission keys of a rule map.
enum class RuleKey { Create, Delete };  // "$create", "$delete"
std::optional<Permission> parse_rule_permission(const Document& rules, RuleKey key);

// The rule stored under `key` (compared bytewise).
std::optional<FieldRule> parse_field_rule_entry(const Document& rules, std::string_view key);

// A copy of the rule map under $child for `child_type`, when both levels are maps.
std::optional<Document> child_rule_lookup(const Document& rules, std::string_view child_type);

}  // namespace ds
