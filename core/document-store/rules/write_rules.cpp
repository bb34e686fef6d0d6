/*
 * Turns a type's declared write rules into two outputs: a compact rule map of values, and a list
 * of capabilities carrying the texts a user interface can show. Both walk the same TypeSpec,
 * starting with the type's delete rule, then children, then field rules, so their entries come in
 * a similar order. The rule map keeps only permissions and conditions, while labels, icons and
 * categories go only into the capabilities. Each capability can then be written as JSON on its
 * own.
 */
#include "document-store/write_rules.h"

namespace ds {

namespace {

void append(Map& m, const std::string& key, Value v) { m.push_back({text_value(key), std::move(v)}); }

}  // namespace

// Picks the value shape from the kind: text for keywords and field names, bytes for one uid, an
// array for several, and a one-entry map for role and require. Or recurses, so
// any_of({require("x"), none()}) becomes [{"require":"x"},"none"].
Value permission_value(const Permission& p) {
  switch (p.kind) {
    case Permission::Kind::Any:
      return text_value("any");
    case Permission::Kind::None:
      return text_value("none");
    case Permission::Kind::Uid:
      return bytes_value(p.uid);
    case Permission::Kind::Uids: {
      Value out = array_value();
      for (const Bytes& u : p.uids) out.array.push_back(bytes_value(u));
      return out;
    }
    case Permission::Kind::Field:
      return text_value(p.name);
    case Permission::Kind::ParentField:
      return text_value("^" + p.name);
    case Permission::Kind::Role:
      return map_value({{text_value("role"), text_value(p.name)}});
    case Permission::Kind::Require:
      return map_value({{text_value("require"), text_value(p.name)}});
    case Permission::Kind::Or: {
      Value out = array_value();
      for (const Permission& item : p.items) out.array.push_back(permission_value(item));
      return out;
    }
  }
  // Reached only when kind matches none of the cases above, since each of them returns.
  return null_value();
}

Value field_rule_value(const FieldRuleSpec& rule) {
  // A rule with nothing but a permission is written in short form, as "any" rather than
  // {"allow":"any"}. A new option on the rule must be added to this test, or it would be dropped
  // from the output.
  if (!rule.unless && !rule.add && !rule.remove && !rule.immutable) return permission_value(rule.allow);
  Map m;
  append(m, "allow", permission_value(rule.allow));
  // Written only when true, so a missing entry stands for false.
  if (rule.immutable) append(m, "immutable", bool_value(true));
  if (rule.unless) {
    Map cond;
    for (const auto& [name, v] : *rule.unless) append(cond, name, v);
    append(m, "unless", map_value(std::move(cond)));
  }
  if (rule.add) append(m, "add", permission_value(rule.add->rule));
  if (rule.remove) append(m, "remove", permission_value(rule.remove->rule));
  return map_value(std::move(m));
}

Value describe_write_rules(const TypeSpec& type_def) {
  Map m;
  // Map entries keep the order of these appends: "$delete", "$child", then the field rules. Absent
  // rules add no entry, so an empty type gives an empty map.
  if (type_def.remove) append(m, "$delete", permission_value(type_def.remove->rule));
  if (!type_def.children.empty()) {
    Map children;
    for (const auto& [child, rules] : type_def.children) {
      Map c;
      if (rules.create) append(c, "$create", permission_value(rules.create->rule));
      if (rules.remove) append(c, "$delete", permission_value(rules.remove->rule));
      for (const auto& [field, rule] : rules.fields) append(c, field, field_rule_value(rule));
      append(children, child, map_value(std::move(c)));
    }
    append(m, "$child", map_value(std::move(children)));
  }
  for (const auto& [field, rule] : type_def.field_rules) append(m, field, field_rule_value(rule));
  return map_value(std::move(m));
}

namespace {

// Works for action and field rule specs alike because both have the same text members. Without a
// label the key itself becomes the English one, so a capability has a label even if none was
// declared.
template <class T>
Capability capability_from(const std::string& key, const T& texts) {
  Capability c;
  c.key = key;
  c.label = texts.label ? *texts.label : LangMap{{"en", key}};
  c.description = texts.description;
  c.confirm = texts.confirm;
  c.icon = texts.icon;
  c.category = texts.category;
  return c;
}

}  // namespace

Capability capability_of_action(const std::string& key, const ActionSpec& action) {
  return capability_from(key, action);
}

Capability capability_of_field_rule(const std::string& key, const FieldRuleSpec& rule) {
  return capability_from(key, rule);
}

TypeCapabilities describe_capabilities(const TypeSpec& type_def) {
  TypeCapabilities out;
  for (const auto& [name, f] : type_def.fields) {
    out.fields[name] = FieldTexts{f.label, f.description, f.placeholder, f.icon, f.temporal};
  }
  auto& caps = out.capabilities;
  if (type_def.remove) caps.push_back(capability_of_action("$delete", *type_def.remove));
  for (const auto& [child, rules] : type_def.children) {
    // Child keys follow the nesting of the rule map, joined by dots: creating a comment gives
    // "$child.comment.$create".
    if (rules.create) caps.push_back(capability_of_action("$child." + child + ".$create", *rules.create));
    if (rules.remove) caps.push_back(capability_of_action("$child." + child + ".$delete", *rules.remove));
    for (const auto& [field, rule] : rules.fields) {
      caps.push_back(capability_of_field_rule("$child." + child + "." + field, rule));
    }
  }
  for (const auto& [field, rule] : type_def.field_rules) {
    caps.push_back(capability_of_field_rule(field, rule));
    // The add and remove entries directly follow their field, as in "members", "members.add",
    // "members.remove".
    if (rule.add) caps.push_back(capability_of_action(field + ".add", *rule.add));
    if (rule.remove) caps.push_back(capability_of_action(field + ".remove", *rule.remove));
  }
  out.meta = type_def.meta;
  out.share = type_def.share;
  out.name = type_def.name;
  return out;
}

std::optional<std::string> category_name(Category c) {
  switch (c) {
    case Category::Content:
      return "content";
    case Category::Settings:
      return "settings";
    case Category::Access:
      return "access";
    case Category::Danger:
      return "danger";
    case Category::None:
      break;
  }
  // Category::None ends up here, and capability_json then leaves out the "category" entry.
  return std::nullopt;
}

nlohmann::json capability_json(const Capability& c) {
  nlohmann::json out = {{"key", c.key}, {"label", c.label}};
  if (c.description) out["description"] = *c.description;
  if (c.icon) out["icon"] = *c.icon;
  if (auto name = category_name(c.category)) out["category"] = *name;
  if (c.confirm) out["confirm"] = *c.confirm;
  return out;
}

}  // namespace ds
