/*
 * Decides whether one user may create, edit or delete a document; an empty result means the write
 * is allowed, otherwise each entry gives a path and a reason. check_permission hands both versions
 * to a Checker, which works with the caller's rules or, for a child document, with those in its
 * parent's `write` map. An edit is first reduced to changed paths, each path is matched to a rule,
 * and the rule's permission is resolved to a set of identities that is compared with the uid.
 * Violations collect in `out_`, so one call can report several fields.
 */
#include "document-store/permission_eval.h"

#include <cstdio>
#include <cstdlib>

#include "document-store/json_form.h"
#include "document-store/operators.h"
#include "document-store/rules/permission.h"

namespace ds {

namespace {

// Follows a dotted path through maps by text key.
const Value* resolve_field(const Value& start, std::string_view path) {
  const Value* cur = &start;
  for (std::string_view piece : split_path(path)) {
    // Arrays are not indexed: for {"items":[1]} the path "items.0" reaches the array, the next
    // piece needs a map, and the result is null.
    if (!cur->is_map()) return nullptr;
    cur = map_get(cur->map, piece);
    if (!cur) return nullptr;
  }
  return cur;
}

// A byte string or an array of byte strings, as identities.
std::optional<std::vector<Bytes>> identities_at(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_bytes()) return std::vector<Bytes>{v->bytes};
  if (v->is_array()) {
    // One element of another kind rejects the whole array instead of giving a partial set. An
    // empty array passes and yields an empty list, which matches no uid.
    for (const Value& item : v->array)
      if (!item.is_bytes()) return std::nullopt;
    return byte_string_items(v->array);
  }
  return std::nullopt;
}

// `members` decides when present; `signers` only when it is absent.
const Array* member_list(const Document& doc) {
  const Value* list = doc.get("members");
  if (!list) list = doc.get("signers");
  if (!list || !list->is_array()) return nullptr;
  return &list->array;
}

// Takes the first of the three keys that holds a byte string, so {"uid":"t","userId":A} gives A.
// `member` must be a map, which the callers check.
std::optional<Bytes> member_identity(const Value& member) {
  for (const char* key : {"uid", "userId", "id"}) {
    const Value* v = map_get(member.map, key);
    if (v && v->is_bytes()) return v->bytes;
  }
  return std::nullopt;
}

// Counts occurrences of the text, not path segments, stepping over the five letters just found.
// "write.writer.rewrite" therefore counts 3, the same as "write.write.write".
size_t count_write(std::string_view path) {
  size_t n = 0;
  for (size_t at = path.find("write"); at != std::string_view::npos; at = path.find("write", at + 5)) ++n;
  return n;
}

// The dot after the name keeps siblings apart: "share" and "share.a" are under "share", "shared"
// is not.
bool is_under(std::string_view path, std::string_view name) {
  return path == name || (path.size() > name.size() && path.substr(0, name.size()) == name &&
                          path[name.size()] == '.');
}

// The rule of change path `path`: the path, its element wildcard and array,
// its enclosing paths, then "*".
std::optional<FieldRule> lookup_rule(const Document& rules, const std::string& path) {
  // For "meta.tags[1]" the keys tried are "meta.tags[1]", "meta.tags[*]", "meta.tags", "meta" and
  // "*". An entry that does not parse as a rule yields nothing, so the search moves on to the next
  // key instead of stopping.
  if (auto r = parse_field_rule_entry(rules, path)) return r;
  if (size_t b = path.rfind('['); b != std::string::npos) {
    std::string q = path.substr(0, b);
    if (auto r = parse_field_rule_entry(rules, q + "[*]")) return r;
    if (auto r = parse_field_rule_entry(rules, q)) return r;
  }
  std::string cut = path;
  for (size_t dot = cut.rfind('.'); dot != std::string::npos; dot = cut.rfind('.')) {
    cut.resize(dot);
    if (auto r = parse_field_rule_entry(rules, cut)) return r;
  }
  return parse_field_rule_entry(rules, "*");
}

// Holds the state of one check. The uid and context are kept by reference and must outlive it, and
// run() moves `out_` away, so an instance serves one call.
class Checker {
 public:
  Checker(const Bytes& uid, const PermissionContext& ctx) : uid_(uid), ctx_(ctx) {}

  std::vector<FieldViolation> run(const Document* old_doc, const Document* new_doc, const Value& write_rules) {
    if (!old_doc && !new_doc) return {{"", "No document provided"}};
    // On an edit the stored version decides whether this is a child and of which type, even when
    // the new version changes `parent` or `_type`.
    const Document& cls = old_doc ? *old_doc : *new_doc;
    const Value* parent = cls.get("parent");
    if (parent && parent->is_bytes()) {
      // The caller's `write_rules` play no part for a child.
      child(old_doc, new_doc, cls, parent->bytes);
      return std::move(out_);
    }
    // If the value gives no document, the rules become an empty map, so whatever needs a rule is
    // denied.
    Document rules = Document::from_value(write_rules).value_or(Document());
    const Document* given_parent = ctx_.parent ? &*ctx_.parent : nullptr;
    if (!old_doc)
      fields_on_create(*new_doc, rules, context(*new_doc, new_doc, given_parent, true, false));
    else if (!new_doc)
      top_delete(*old_doc, rules, given_parent);
    else
      edit(*old_doc, *new_doc, rules, given_parent, false);
    return std::move(out_);
  }

 private:
  // Later steps read the unset members: a deletion has no `proposed`, and without `parent` a "^"
  // reference is denied.
  RuleContext context(const Document& doc, const Document* proposed, const Document* parent, bool create,
                      bool remove) const {
    RuleContext c;
    c.document = doc;
    if (proposed) c.proposed = *proposed;
    if (parent) c.parent = *parent;
    c.uid = uid_;
    c.is_create = create;
    c.is_delete = remove;
    return c;
  }

  RuleVerdict eval(const Permission& p, const RuleContext& c) { return eval_rule(p, c, ctx_.resolver.get()); }

  void add(std::string path, std::string message) { out_.push_back({std::move(path), std::move(message)}); }

  // Treats top-level fields as whole values: a new {"meta":{"title":"a"}} needs a rule for "meta"
  // or "*", and a "meta.title" rule is not read.
  void fields_on_create(const Document& doc, const Document& rules, const RuleContext& c) {
    static const char* const skipped[] = {"uid", "hash", "time", "write", "share", "_type", "parent"};
    for (const MapEntry& e : doc.entries()) {
      if (!e.key.is_text()) continue;
      const std::string& k = e.key.text;
      bool skip = false;
      for (const char* s : skipped) skip = skip || k == s;
      if (skip) continue;
      auto rule = parse_field_rule_entry(rules, k);
      if (!rule) rule = parse_field_rule_entry(rules, "*");
      if (!rule) {
        add(k, "No rule found for path (deny by default)");
        continue;
      }
      if (!rule->allow) continue;  // only allow is consulted on creation
      RuleVerdict v = eval(*rule->allow, c);
      if (v.allowed) continue;
      add(k, v.error ? *v.error : "Not allowed to set this field");
    }
  }

  // Deletion needs an explicit $delete; neither field rules nor "*" stand in for it.
  void top_delete(const Document& old_doc, const Document& rules, const Document* parent) {
    auto p = parse_rule_permission(rules, RuleKey::Delete);
    if (!p) return add("", "No $delete rule - deletion not allowed");
    RuleVerdict v = eval(*p, context(old_doc, nullptr, parent, false, true));
    if (!v.allowed) add("", v.error ? *v.error : "Not allowed to delete this document");
  }

  void edit(const Document& old_doc, const Document& new_doc, const Document& rules, const Document* parent,
            bool is_child) {
    // Permission names are resolved in the old version, so an edit that replaces `owner` is still
    // judged by the previous owner.
    RuleContext c = context(old_doc, &new_doc, parent, false, false);
    for (const FieldChange& ch : diff_documents(old_doc.value(), new_doc.value())) {
      // Tested before the rule lookup, so even "*":"any" does not let a child change the type that
      // selected its rules.
      if (is_child && (ch.path == "type" || ch.path == "_type")) {
        add(ch.path, ch.path + " is immutable");
        continue;
      }
      if (is_under(ch.path, "share")) continue;
      // Also ahead of the lookup, so no rule can permit it. "write.write.x" counts 2 and goes on;
      // "write.write.write.x" counts 3 and is refused.
      if (!is_child && is_under(ch.path, "write") && count_write(ch.path) >= 3) {
        add(ch.path, "Meta-rule depth limit exceeded (max 2 levels of 'write')");
        continue;
      }
      auto rule = lookup_rule(rules, ch.path);
      if (!rule) {
        add(ch.path, "No rule found for path (deny by default)");
        continue;
      }
      check_change(ch, *rule, c);
    }
  }

  void check_change(const FieldChange& ch, const FieldRule& rule, const RuleContext& c) {
    if (rule.immutable && !c.is_create) return add(ch.path, "Field is immutable");
    const Permission* perm = rule.allow ? &*rule.allow : nullptr;
    const Value* cond = rule.unless ? &*rule.unless : nullptr;
    const std::optional<SubRule>* sub = nullptr;
    if (ch.kind == ChangeKind::ArrayAdd) sub = &rule.add;
    if (ch.kind == ChangeKind::ArrayRemove) sub = &rule.remove;
    // A sub-rule replaces both the permission and the condition of the field rule: with
    // {"allow":"none","add":"any"} an element may be added, and an outer `unless` is not
    // consulted. Without a sub-rule for this kind, the field's own `allow` applies.
    if (sub && sub->has_value()) {
      perm = &(*sub)->allow;
      cond = (*sub)->unless ? &*(*sub)->unless : nullptr;
    }
    if (!perm) return add(ch.path, std::string("No permission specified for change type ") + change_kind_name(ch.kind));
    // Unlike the permission, the condition is tested on the new version: when tags ["x"] becomes
    // ["x","y"], an `unless` of {"tags":["x","y"]} already holds.
    const Document& target = c.proposed ? *c.proposed : c.document;
    if (cond && unless_matches(*cond, target, c.parent ? &*c.parent : nullptr))
      return add(ch.path, "Change denied by 'unless' condition");
    RuleVerdict v = eval(*perm, c);
    if (!v.allowed) add(ch.path, v.error ? *v.error : "Not allowed to modify this field");
  }

  void child(const Document* old_doc, const Document* new_doc, const Document& cls, const Bytes& parent_id) {
    std::optional<Document> parent = ctx_.parent;
    // A parent in the context spares the fetch; the hook is needed only when there is none.
    if (!parent) {
      if (!ctx_.fetch_parent) return add("parent", "Child document requires parent, but no fetch_parent callback provided");
      parent = ctx_.fetch_parent->fetch(parent_id);
      if (!parent) return add("parent", "Parent document not found: " + hex_lower(parent_id));
    }
    auto type = cls.doc_type();
    if (!type) return add("_type", "Child document has no _type");
    const std::string type_name(*type);
    Document parent_rules = Document::from_value(parent->write_rules()).value_or(Document());
    auto rules = child_rule_lookup(parent_rules, type_name);
    if (!rules) return add("type", "Parent has no rules for child type '" + type_name + "'");

    if (!old_doc) {
      auto p = parse_rule_permission(*rules, RuleKey::Create);
      if (!p) return add("", "No $create rule for type '" + type_name + "' - creation not allowed");
      // $create is evaluated with the parent as the document, so {"role":"writer"} searches the
      // parent's members. The field rules below use the new child instead, so "author" there means
      // the child's own field. A refusal returns before they run and stays the single entry.
      RuleVerdict v = eval(*p, context(*parent, new_doc, &*parent, true, false));
      if (!v.allowed) return add("", v.error ? *v.error : "Uid not allowed to create " + type_name + " documents");
      fields_on_create(*new_doc, *rules, context(*new_doc, new_doc, &*parent, true, false));
    } else if (!new_doc) {
      auto p = parse_rule_permission(*rules, RuleKey::Delete);
      if (!p) return add("", "No $delete rule for type '" + type_name + "' - deletion not allowed");
      RuleVerdict v = eval(*p, context(*old_doc, nullptr, &*parent, false, true));
      if (!v.allowed) add("", v.error ? *v.error : "Uid not allowed to delete this " + type_name);
    } else {
      edit(*old_doc, *new_doc, *rules, &*parent, true);
    }
  }

  const Bytes& uid_;
  const PermissionContext& ctx_;
  std::vector<FieldViolation> out_;
};

}  // namespace

std::vector<Bytes> byte_string_items(const Array& items) {
  std::vector<Bytes> out;
  for (const Value& v : items)
    if (v.is_bytes()) out.push_back(v.bytes);
  return out;
}

// Returns identities in member order and keeps duplicates. Entries that are not maps or have no
// byte-string identity are passed over, and the role must match exactly, so "Admin" is not
// "admin".
std::vector<Bytes> members_with_role(const Array& members, std::string_view role) {
  std::vector<Bytes> out;
  for (const Value& m : members) {
    if (!m.is_map()) continue;
    const Value* r = nullptr;
    for (const MapEntry& e : m.map) {
      if (e.key.is_text("role") && e.value.is_text()) {
        r = &e.value;
        break;
      }
    }
    if (!r || r->text != role) continue;
    if (auto id = member_identity(m)) out.push_back(std::move(*id));
  }
  return out;
}

std::vector<Bytes> members_with_permission(const Array& members, std::string_view permission) {
  std::vector<Bytes> out;
  for (const Value& m : members) {
    if (!m.is_map()) continue;
    const Value* perms = map_get(m.map, "permissions");
    if (!perms || !perms->is_map()) continue;
    const Value* granted = map_get(perms->map, permission);
    // Only the boolean true grants; the number 1 does not.
    if (!granted || !granted->is_bool() || !granted->boolean) continue;
    if (auto id = member_identity(m)) out.push_back(std::move(*id));
  }
  return out;
}

// A field that cannot be read as identities gives a denial with text, while an empty array gives
// an empty set without one; both refuse everybody. `parent` may be null, which only a "^"
// permission turns into a denial.
ResolvedPermission eval_builtin_permission(const Permission& p, const Document& doc, const Document* parent) {
  switch (p.kind) {
    case Permission::Kind::Any: return ResolvedPermission::anyone();
    case Permission::Kind::None: return ResolvedPermission::nobody();
    case Permission::Kind::Uid: return ResolvedPermission::identities({p.uid});
    case Permission::Kind::Uids: return ResolvedPermission::identities(p.uids);
    case Permission::Kind::Field:
      if (auto ids = identities_at(resolve_field(doc.value(), p.name)))
        return ResolvedPermission::identities(std::move(*ids));
      return ResolvedPermission::denied("Field " + p.name + " is not a Buffer or Buffer[]");
    case Permission::Kind::ParentField:
      if (!parent) return ResolvedPermission::denied("Parent reference ^" + p.name + " but no parent provided");
      if (auto ids = identities_at(resolve_field(parent->value(), p.name)))
        return ResolvedPermission::identities(std::move(*ids));
      return ResolvedPermission::denied("Field ^" + p.name + " is not a Buffer or Buffer[]");
    case Permission::Kind::Role:
      if (const Array* members = member_list(doc))
        return ResolvedPermission::identities(members_with_role(*members, p.name));
      return ResolvedPermission::denied("No members/signers array for role check");
    case Permission::Kind::Require:
      if (const Array* members = member_list(doc))
        return ResolvedPermission::identities(members_with_permission(*members, p.name));
      return ResolvedPermission::denied("No members/signers array for permission check");
    case Permission::Kind::Or:
      break;
  }
  // resolve_permission splits an Or before coming here, so a direct call with one is a programming
  // error and ends the process.
  std::fputs("OR is handled by resolve_permission, not builtin\n", stderr);
  std::abort();
}

ResolvedPermission resolve_permission(const Permission& p, const RuleContext& c, PermissionResolver* resolver) {
  // The resolver's answer is final, denials included; an empty answer leaves the permission to the
  // code below. Through the recursion it is also asked about the items of an Or it declined.
  if (resolver) {
    if (auto answer = resolver->resolve(p, c)) return std::move(*answer);
  }
  if (p.kind != Permission::Kind::Or)
    return eval_builtin_permission(p, c.document, c.parent ? &*c.parent : nullptr);
  std::vector<Bytes> ids;
  for (const Permission& item : p.items) {
    ResolvedPermission r = resolve_permission(item, c, resolver);
    if (r.error) continue;  // an item's denial text is dropped inside an Or
    // No later item can narrow "anyone", so the rest is not evaluated.
    if (r.set.kind == AllowedSet::Kind::Anyone) return ResolvedPermission::anyone();
    for (Bytes& id : r.set.ids) ids.push_back(std::move(id));
  }
  // When the list is empty or each item failed, this is an empty set without an error, and the
  // caller falls back to its generic message.
  return ResolvedPermission::identities(std::move(ids));
}

RuleVerdict eval_rule(const Permission& p, const RuleContext& c, PermissionResolver* resolver) {
  ResolvedPermission r = resolve_permission(p, c, resolver);
  if (r.error) return {false, r.error};
  // Anyone is decided without looking at the uid, so an empty one passes too; an identity list
  // needs an equal byte string.
  switch (r.set.kind) {
    case AllowedSet::Kind::Anyone: return {true, std::nullopt};
    case AllowedSet::Kind::Nobody: return {false, std::nullopt};
    case AllowedSet::Kind::Identities:
      for (const Bytes& id : r.set.ids)
        if (id == c.uid) return {true, std::nullopt};
      return {false, std::nullopt};
  }
  return {false, std::nullopt};
}

// All entries must match. An empty map has nothing that can fail and is true, so `unless: {}`
// refuses the change.
bool unless_matches(const Value& condition, const Document& doc, const Document* parent) {
  if (!condition.is_map()) return false;
  for (const MapEntry& e : condition.map) {
    if (!e.key.is_text()) return false;
    std::string_view key = e.key.text;
    const Value* start = &doc.value();
    if (!key.empty() && key[0] == '^') {
      if (!parent) return false;
      start = &parent->value();
      key.remove_prefix(1);
    }
    const Value* found = resolve_field(*start, key);
    // A missing field equals nothing, not even a null value in the condition.
    if (!found || !(*found == e.value)) return false;
  }
  return true;
}

const char* change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Set: return "Set";
    case ChangeKind::Delete: return "Delete";
    case ChangeKind::ArrayAdd: return "ArrayAdd";
    case ChangeKind::ArrayRemove: return "ArrayRemove";
  }
  return "";
}

void diff_values(const Value& o, const Value& n, const std::string& prefix, std::vector<FieldChange>& out) {
  if (o == n) return;
  if (o.is_array() && n.is_array()) {
    // Arrays are compared by membership, so ["x","y"] to ["y","x","x"] reports nothing. For
    // ["x","y"] to ["y","z"], "x" is removed at old index 0 and "z" added at new index 1: the two
    // kinds of index refer to different arrays.
    auto contains = [](const Array& a, const Value& v) {
      for (const Value& x : a)
        if (x == v) return true;
      return false;
    };
    for (size_t i = 0; i < o.array.size(); ++i)
      if (!contains(n.array, o.array[i]))
        out.push_back({prefix + "[" + std::to_string(i) + "]", ChangeKind::ArrayRemove});
    for (size_t j = 0; j < n.array.size(); ++j)
      if (!contains(o.array, n.array[j]))
        out.push_back({prefix + "[" + std::to_string(j) + "]", ChangeKind::ArrayAdd});
    return;
  }
  if (o.is_map() && n.is_map()) {
    auto child = [&](const std::string& key) { return prefix.empty() ? key : prefix + "." + key; };
    for (const MapEntry& e : o.map) {
      if (!e.key.is_text()) continue;
      const Value* nv = map_get(n.map, e.key.text);
      if (!nv)
        out.push_back({child(e.key.text), ChangeKind::Delete});
      else if (!(*nv == e.value))
        diff_values(e.value, *nv, child(e.key.text), out);
    }
    // A key new to the map is one Set, even if its value is a nested map.
    for (const MapEntry& e : n.map) {
      if (!e.key.is_text() || map_get(o.map, e.key.text)) continue;
      out.push_back({child(e.key.text), ChangeKind::Set});
    }
    return;
  }
  // Reached by unequal values that are not both arrays or both maps, so 1 becoming [1] is a single
  // Set.
  out.push_back({prefix, ChangeKind::Set});
}

std::vector<FieldChange> diff_documents(const Value& old_value, const Value& new_value) {
  std::vector<FieldChange> out;
  diff_values(old_value, new_value, "", out);
  return out;
}

std::string hex_lower(std::span<const uint8_t> bytes) { return to_hex(bytes); }

// Leaves `parent` unset, so a child's parent is fetched through the store's hook.
PermissionContext permission_context(const DocumentStore& store) {
  PermissionContext c;
  c.fetch_parent = store.fetch_parent;
  c.resolver = store.permission_resolver;
  return c;
}

std::vector<FieldViolation> check_permission(const Document* old_doc, const Document* new_doc,
                                             const Value& write_rules, const Bytes& uid,
                                             const PermissionContext& context) {
  return Checker(uid, context).run(old_doc, new_doc, write_rules);
}

}  // namespace ds
