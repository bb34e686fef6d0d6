// Permission expressions and field rules: the vocabulary of a document's `write`
// rule map, and the parsers that read it from values.
//
// Parsers never fail: a value that is not a valid expression yields nothing,
// which the evaluation treats as a missing rule (deny by default). Every lookup
// takes the first entry whose key matches; later duplicates are never read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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
