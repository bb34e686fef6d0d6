/*
 * Turns the rule values of a document into typed permissions and field rules. The functions at the
 * end look up an entry by key and hand it to the parsers, which build on parse_permission for
 * every permission they contain. An empty result stands both for a missing entry and for one that
 * cannot be read, so callers cannot tell the two apart.
 */
#include "document-store/rules/permission.h"

namespace ds {

std::optional<Permission> parse_permission(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      if (v.text == "any") return Permission::any();
      if (v.text == "none") return Permission::none();
      // "^author" names the field "author" of the parent. The words "any" and "none" are taken
      // before this point, so a field with such a name cannot be meant by plain text.
      if (!v.text.empty() && v.text[0] == '^') return Permission::parent_field(v.text.substr(1));
      return Permission::field(v.text);
    case Value::Kind::Bytes:
      return Permission::of_uid(v.bytes);
    case Value::Kind::Array: {
      // An empty array does not count as a list of uids; it falls through and gives any_of with no
      // alternatives.
      bool all_bytes = !v.array.empty();
      for (const Value& item : v.array) all_bytes = all_bytes && item.is_bytes();
      if (all_bytes) {
        std::vector<Bytes> uids;
        for (const Value& item : v.array) uids.push_back(item.bytes);
        return Permission::of_uids(std::move(uids));
      }
      std::vector<Permission> items;
      for (const Value& item : v.array) {
        // Items that cannot be read are left out, and the rest of the array still counts.
        if (auto p = parse_permission(item)) items.push_back(std::move(*p));
      }
      return Permission::any_of(std::move(items));
    }
    case Value::Kind::Map: {
      // A text "role" wins when both entries are present; a role of another kind falls through to
      // "require".
      const Value* role = map_get(v.map, "role");
      if (role && role->is_text()) return Permission::role(role->text);
      const Value* req = map_get(v.map, "require");
      if (req && req->is_text()) return Permission::require(req->text);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<SubRule> parse_sub_rule(const Value& v) {
  if (v.is_map()) {
    // Once "allow" is present it decides: if it cannot be read, the whole sub-rule is empty.
    if (const Value* allow = map_get(v.map, "allow")) {
      auto p = parse_permission(*allow);
      if (!p) return std::nullopt;
      SubRule r{std::move(*p), std::nullopt};
      if (const Value* unless = map_get(v.map, "unless")) r.unless = *unless;
      return r;
    }
  }
  // A map without "allow", such as {role: "admin"}, is read as a plain permission.
  auto p = parse_permission(v);
  if (!p) return std::nullopt;
  return SubRule{std::move(*p), std::nullopt};
}

std::optional<FieldRule> parse_field_rule(const Value& v) {
  auto is_rule_key = [](const Value& k) {
    return k.is_text("add") || k.is_text("allow") || k.is_text("unless") || k.is_text("remove") ||
           k.is_text("immutable");
  };
  bool body = false;
  if (v.is_map()) {
    // One rule key is enough to make the map a rule body. {role: "admin"} has none and is short
    // for allow, while in {role: "admin", immutable: true} the role is ignored.
    for (const MapEntry& e : v.map) body = body || is_rule_key(e.key);
  }
  if (!body) {
    auto p = parse_permission(v);
    if (!p) return std::nullopt;
    FieldRule r;
    r.allow = std::move(*p);
    return r;
  }
  FieldRule r;
  for (const MapEntry& e : v.map) {
    if (e.key.is_text("add")) {
      // An unreadable part leaves its member empty, but the rule itself is still returned.
      r.add = parse_sub_rule(e.value);
    } else if (e.key.is_text("allow")) {
      r.allow = parse_permission(e.value);
    } else if (e.key.is_text("unless")) {
      if (e.value.is_map()) r.unless = e.value;
    } else if (e.key.is_text("remove")) {
      r.remove = parse_sub_rule(e.value);
    } else if (e.key.is_text("immutable")) {
      r.immutable = e.value.is_bool() && e.value.boolean;
    }
  }
  return r;
}

std::optional<Permission> parse_rule_permission(const Document& rules, RuleKey key) {
  const Value* v = rules.get(key == RuleKey::Create ? "$create" : "$delete");
  if (!v) return std::nullopt;
  return parse_permission(*v);
}

std::optional<FieldRule> parse_field_rule_entry(const Document& rules, std::string_view key) {
  const Value* v = rules.get(key);
  if (!v) return std::nullopt;
  return parse_field_rule(*v);
}

std::optional<Document> child_rule_lookup(const Document& rules, std::string_view child_type) {
  const Value* child = rules.get("$child");
  if (!child || !child->is_map()) return std::nullopt;
  const Value* entry = map_get(child->map, child_type);
  if (!entry || !entry->is_map()) return std::nullopt;
  return Document::from_value(*entry);
}

}  // namespace ds
