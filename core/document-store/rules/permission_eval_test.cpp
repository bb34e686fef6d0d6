/*
 * Exercises the permission evaluator through tables of short JSON texts. Small helpers turn the
 * texts into documents, run one step and flatten its result to a string, so a row compares the
 * decision, the wording and the order of entries at once. The tests start with whole checks and go
 * on to the parts beneath them: rule lookup, resolving a permission, the `unless` condition and
 * the diff. On a mismatch the row's name or input is printed, which tells the rows of a loop
 * apart.
 */
#include "document-store/permission_eval.h"

#include <gtest/gtest.h>

#include "document-store/json_form.h"
#include "document-store/rules/permission.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;


const Bytes A(32, 0xaa), B(32, 0xbb);
const std::string A_HEX = to_hex(A), B_HEX = to_hex(B);
const std::string P_HEX(64, '7');  // the parent's id

// JSON with {A} / {B} standing for the two identities as byte strings.
std::string with_ids(std::string text) {
  // Each mark is three characters long, hence the 3 in replace. The inserted object contains no
  // mark itself, so the search ends after the last one.
  for (auto [mark, hex] : {std::pair{"{A}", A_HEX}, std::pair{"{B}", B_HEX}, std::pair{"{P}", P_HEX}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, 3, R"({"__buf":")" + hex + R"("})");
  }
  return text;
}
Document idoc(const std::string& text) { return jdoc(with_ids(text)); }

// A fetch hook that finds no parent and counts its calls, so a test can see whether a fetch took
// place.
class NoParent : public FetchParent {
 public:
  std::optional<Document> fetch(const Bytes& id) override {
    ++calls;
    return std::nullopt;
  }
  int calls = 0;
};

// Runs one check and returns "ok" or the full error text. A version given as an empty string is
// absent, which selects the operation: no old text is a creation, no new text a deletion. "{}" is
// different, a document that exists but has no fields.
std::string verdict(const char* old_json, const char* new_json, const char* rules_json, const Bytes& uid,
                    const PermissionContext& ctx) {
  std::optional<Document> o, n;
  if (*old_json) o = idoc(old_json);
  if (*new_json) n = idoc(new_json);
  auto v = check_permission(o ? &*o : nullptr, n ? &*n : nullptr, js(with_ids(rules_json)), uid, ctx);
  return v.empty() ? "ok" : StoreError::write_rule_violation(v).display();
}

// Pins the exact wording, as `want` is compared with the whole message. The child rows pass "{}"
// as rules and are still answered from the parent's rules.
TEST(CheckPermission, FixedTexts) {
  // A is a writer and may create comments; a comment's `author` may delete it or change `text`,
  // and "*" opens its other fields to anyone. B is no member, so B fails the role check yet may
  // edit `n`.
  const std::string parent_rules = R"({"_type":"thread","write":{"$child":{"comment":{
      "$create":{"role":"writer"},"$delete":"author","text":"author","*":"any"}}},
      "members":[{"uid":{A},"role":"writer"}]})";
  PermissionContext with_parent;
  with_parent.parent = idoc(parent_rules);
  // Knows the type but has neither $create nor $delete, which leads to the two "no rule for type"
  // messages; its field rule does not replace them.
  PermissionContext empty_parent;
  empty_parent.parent = idoc(R"({"write":{"$child":{"comment":{"text":"any"}}}})");
  // With neither a parent nor a hook, a child check stops before any rule is read.
  PermissionContext no_hook;
  PermissionContext missing;
  missing.fetch_parent = std::make_shared<NoParent>();

  // `ctx` points to one of the contexts above, so they must outlive the table.
  struct Case {
    const char* name;
    const char* old_json;
    const char* new_json;
    const char* rules;
    Bytes uid;
    const PermissionContext* ctx;
    std::string want;
  };
  // Stands once before the whole list; several violations are joined by "; ", as in the row with
  // `a` and `b`.
  const std::string W = "write-rule validation failed: ";
  // In "create allowed" the `uid` field needs no rule because creation skips it. "meta depth two
  // is a path" changes "write.write.x", which counts 2 and passes the limit; cutting at the dots
  // then leads past "write.write" to the rule "write". "edit no permission for kind" has an empty
  // `unless` that would hold, but the missing permission is reported first.
  const Case cases[] = {
      {"nothing given", "", "", "{}", A, &no_hook, W + "No document provided"},
      // top-level creation
      {"create allowed", "", R"({"title":"t","uid":{A}})", R"({"title":"any"})", A, &no_hook, "ok"},
      {"create no rule", "", R"({"title":"t"})", "{}", A, &no_hook, W + "title: No rule found for path (deny by default)"},
      {"create denied", "", R"({"title":"t"})", R"({"*":"none"})", A, &no_hook, W + "title: Not allowed to set this field"},
      {"create rule without allow", "", R"({"title":"t"})", R"({"title":{"immutable":true}})", A, &no_hook, "ok"},
      // top-level deletion
      {"delete no rule", R"({"x":1})", "", "{}", A, &no_hook, W + "No $delete rule - deletion not allowed"},
      {"delete denied", R"({"x":1})", "", R"({"$delete":[{B}]})", A, &no_hook, W + "Not allowed to delete this document"},
      {"delete by owner field", R"({"owner":{A}})", "", R"({"$delete":"owner"})", A, &no_hook, "ok"},
      {"delete eval error", R"({"x":1})", "", R"({"$delete":"owner"})", A, &no_hook,
       W + "Field owner is not a Buffer or Buffer[]"},
      // top-level edit
      {"edit no permission for kind", R"({"title":"a"})", R"({"title":"b"})", R"({"title":{"unless":{}}})", A, &no_hook,
       W + "title: No permission specified for change type Set"},
      {"edit immutable", R"({"title":"a"})", R"({"title":"b"})", R"({"title":{"allow":"any","immutable":true}})", A,
       &no_hook, W + "title: Field is immutable"},
      {"edit unless holds", R"({"title":"a","locked":true})", R"({"title":"b","locked":true})",
       R"({"title":{"allow":"any","unless":{"locked":true}}})", A, &no_hook, W + "title: Change denied by 'unless' condition"},
      {"edit denied", R"({"title":"a"})", R"({"title":"b"})", R"({"title":[{B}]})", A, &no_hook,
       W + "title: Not allowed to modify this field"},
      {"edit share needs no rule", R"({"share":{"a":1}})", R"({"share":{"a":2},"x":1})", R"({"x":"any"})", A, &no_hook, "ok"},
      {"meta depth three", R"({"write":{"write":{"write":{"x":1}}}})", R"({"write":{"write":{"write":{"x":2}}}})",
       R"({"*":"any"})", A, &no_hook,
       W + "write.write.write.x: Meta-rule depth limit exceeded (max 2 levels of 'write')"},
      {"meta depth inside a word", R"({"write":{"writer":{"rewrite":1}}})", R"({"write":{"writer":{"rewrite":2}}})",
       R"({"*":"any"})", A, &no_hook,
       W + "write.writer.rewrite: Meta-rule depth limit exceeded (max 2 levels of 'write')"},
      {"meta depth two is a path", R"({"write":{"write":{"x":1}}})", R"({"write":{"write":{"x":2}}})",
       R"({"write":"any"})", A, &no_hook, "ok"},
      {"two violations", R"({"a":1,"b":1})", R"({"a":2,"b":2})", "{}", A, &no_hook,
       W + "a: No rule found for path (deny by default); b: No rule found for path (deny by default)"},
      {"parent ref without parent", R"({"t":1})", R"({"t":2})", R"({"t":"^owner"})", A, &no_hook,
       W + "t: Parent reference ^owner but no parent provided"},
      // child documents
      {"child _type immutable", R"({"parent":{P},"_type":"comment","text":"a"})",
       R"({"parent":{P},"_type":"note","text":"a"})", "{}", A, &with_parent, W + "_type: _type is immutable"},
      {"child create by role", "", R"({"parent":{P},"_type":"comment","author":{A},"text":"a"})", "{}", A, &with_parent,
       "ok"},
      {"child create denied", "", R"({"parent":{P},"_type":"comment","text":"a"})", "{}", B, &with_parent,
       W + "Uid not allowed to create comment documents"},
      {"child create no rule", "", R"({"parent":{P},"_type":"comment"})", "{}", A, &empty_parent,
       W + "No $create rule for type 'comment' - creation not allowed"},
      {"child delete no rule", R"({"parent":{P},"_type":"comment"})", "", "{}", A, &empty_parent,
       W + "No $delete rule for type 'comment' - deletion not allowed"},
      {"child delete denied", R"({"parent":{P},"_type":"comment","author":{A}})", "", "{}", B, &with_parent,
       W + "Uid not allowed to delete this comment"},
      {"child delete by author", R"({"parent":{P},"_type":"comment","author":{A}})", "", "{}", A, &with_parent, "ok"},
      {"child without type", R"({"parent":{P}})", "", "{}", A, &with_parent, W + "_type: Child document has no _type"},
      {"child type without rules", R"({"parent":{P},"_type":"poll"})", "", "{}", A, &with_parent,
       W + "type: Parent has no rules for child type 'poll'"},
      {"child without hook", R"({"parent":{P},"_type":"comment"})", "", "{}", A, &no_hook,
       W + "parent: Child document requires parent, but no fetch_parent callback provided"},
      {"child parent missing", R"({"parent":{P},"_type":"comment"})", "", "{}", A, &missing,
       W + "parent: Parent document not found: " + P_HEX},
      {"child edit falls back to star", R"({"parent":{P},"_type":"comment","n":1})", R"({"parent":{P},"_type":"comment","n":2})",
       "{}", B, &with_parent, "ok"},
      {"child edit by field", R"({"parent":{P},"_type":"comment","author":{A},"text":"a"})",
       R"({"parent":{P},"_type":"comment","author":{A},"text":"b"})", "{}", B, &with_parent,
       W + "text: Not allowed to modify this field"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(c.old_json, c.new_json, c.rules, c.uid, *c.ctx), c.want) << c.name;
}

// Sets both a parent and a hook to show which one is used; the hook would find nothing and so
// change the message.
TEST(CheckPermission, SuppliedParentSkipsFetchAndCreateDenialStopsAtOneEntry) {
  auto hook = std::make_shared<NoParent>();
  PermissionContext ctx;
  ctx.fetch_parent = hook;
  ctx.parent = idoc(R"({"write":{"$child":{"comment":{"$create":"none"}}}})");
  // Every field would lack a rule; the refused $create is the only entry.
  EXPECT_EQ(verdict("", R"({"parent":{P},"_type":"comment","a":1,"b":2})", "{}", A, ctx),
            "write-rule validation failed: Uid not allowed to create comment documents");
  EXPECT_EQ(hook->calls, 0);
}

// Shows which rule wins when several could apply. The rows are edits of top-level documents by A,
// without a parent.
TEST(CheckPermission, RuleLookupOrder) {
  struct Case {
    const char* name;
    const char* old_json;
    const char* new_json;
    const char* rules;
    const char* want;
  };
  // Adding "y" to ["x"] is a change at "tags[1]"; "tags[*]" is tried before "tags", so "any" beats
  // "none" in the first row. In "number skips a candidate" the 5 is no rule, and the search goes
  // on from "meta.title" to "meta". "remove sub-rule denies" reports tags[0], an index in the old
  // array. A reorder gives no change and so needs no rule.
  const Case cases[] = {
      {"element wildcard", R"({"tags":["x"]})", R"({"tags":["x","y"]})", R"({"tags[*]":"any","tags":"none"})", "ok"},
      {"array rule", R"({"tags":["x"]})", R"({"tags":["x","y"]})", R"({"tags":"any","*":"none"})", "ok"},
      {"add sub-rule", R"({"tags":["x"]})", R"({"tags":["x","y"]})", R"({"tags":{"allow":"none","add":"any"}})", "ok"},
      {"remove sub-rule denies", R"({"tags":["x"]})", R"({"tags":[]})", R"({"tags":{"allow":"any","remove":"none"}})",
       "write-rule validation failed: tags[0]: Not allowed to modify this field"},
      {"add unless on sub-rule", R"({"tags":["x"]})", R"({"tags":["x","y"]})",
       R"({"tags":{"add":{"allow":"any","unless":{"tags":["x","y"]}}}})",
       "write-rule validation failed: tags[1]: Change denied by 'unless' condition"},
      {"nested falls back to enclosing", R"({"meta":{"title":"a"}})", R"({"meta":{"title":"b"}})",
       R"({"meta":"any","*":"none"})", "ok"},
      {"then star", R"({"meta":{"title":"a"}})", R"({"meta":{"title":"b"}})", R"({"*":"any"})", "ok"},
      {"number skips a candidate", R"({"meta":{"title":"a"}})", R"({"meta":{"title":"b"}})",
       R"({"meta.title":5,"meta":"any"})", "ok"},
      {"reorder needs no rule", R"({"tags":["x","y"]})", R"({"tags":["y","x","x"]})", "{}", "ok"},
      {"rule without allow refuses Set", R"({"t":1})", R"({"t":2})", R"({"t":{"immutable":false}})",
       "write-rule validation failed: t: No permission specified for change type Set"},
      {"delete kind", R"({"t":1})", R"({})", R"({"t":{"add":"any"}})",
       "write-rule validation failed: t: No permission specified for change type Delete"},
      {"array add kind", R"({"t":[1]})", R"({"t":[1,2]})", R"({"t":{"remove":"any"}})",
       "write-rule validation failed: t[1]: No permission specified for change type ArrayAdd"},
  };
  PermissionContext ctx;
  for (const Case& c : cases) EXPECT_EQ(verdict(c.old_json, c.new_json, c.rules, A, ctx), c.want) << c.name;
}

// Resolves one permission without a resolver and writes the result as text. Identities keep their
// order and duplicates, and "ids:" alone is an empty set, which stays distinct from "nobody" and
// from an error.
std::string builtin(const char* perm_json, const char* doc_json, const char* parent_json) {
  auto p = parse_permission(js(with_ids(perm_json)));
  // A row whose text is no permission shows up as a mismatch instead of dereferencing an empty
  // optional.
  if (!p) return "no permission";
  std::optional<Document> parent;
  if (*parent_json) parent = idoc(parent_json);
  RuleContext c;
  c.document = idoc(doc_json);
  c.parent = parent;
  ResolvedPermission r = resolve_permission(*p, c, nullptr);
  if (r.error) return "error: " + *r.error;
  switch (r.set.kind) {
    case AllowedSet::Kind::Anyone: return "anyone";
    case AllowedSet::Kind::Nobody: return "nobody";
    case AllowedSet::Kind::Identities: break;
  }
  std::string out = "ids:";
  for (const Bytes& id : r.set.ids) out += id == A ? "A" : id == B ? "B" : "?";
  return out;
}

TEST(ResolvePermission, BuiltinKindsAndOr) {
  struct Case {
    const char* perm;
    const char* doc;
    const char* parent;
    const char* want;
  };
  // The row ending in "ids:ABA" takes A from `uid`, B from `userId`, and A again because a text
  // `uid` is passed over for `userId`; "Admin" differs in case and 7 is not a map. A `members`
  // that is no array fails even though `signers` would match. Inside a list, "none" or a missing
  // field adds nobody and raises no error, while "any" gives "anyone" even after identities were
  // found.
  const Case cases[] = {
      {R"("any")", "{}", "", "anyone"},
      {R"("none")", "{}", "", "nobody"},
      {R"([{A},{B}])", "{}", "", "ids:AB"},
      {R"("owners")", R"({"owners":[]})", "", "ids:"},
      {R"("owner")", R"({"owner":{A}})", "", "ids:A"},
      {R"("owner")", R"({"owner":"text"})", "", "error: Field owner is not a Buffer or Buffer[]"},
      {R"("share.owner")", R"({"share":{"owner":{B}}})", "", "ids:B"},
      {R"("items.0")", R"({"items":[{A}]})", "", "error: Field items.0 is not a Buffer or Buffer[]"},
      {R"("^owner")", "{}", "", "error: Parent reference ^owner but no parent provided"},
      {R"("^owner")", "{}", R"({"owner":{B}})", "ids:B"},
      {R"("^owner")", "{}", R"({})", "error: Field ^owner is not a Buffer or Buffer[]"},
      {R"({"role":"admin"})", R"({"members":{"x":1},"signers":[{"uid":{A},"role":"admin"}]})", "",
       "error: No members/signers array for role check"},
      {R"({"role":"admin"})", R"({"signers":[{"uid":{A},"role":"admin"}]})", "", "ids:A"},
      {R"({"role":"admin"})",
       R"({"members":[{"uid":{A},"role":"admin"},{"userId":{B},"role":"admin"},{"uid":"t","userId":{A},"role":"admin"},
           {"uid":{B},"role":"Admin"},7]})",
       "", "ids:ABA"},
      {R"({"require":"edit"})",
       R"({"members":[{"uid":{A},"permissions":{"edit":true}},{"uid":{B},"permissions":{"edit":1}},
           {"uid":{B},"permissions":{"edit":false}}]})",
       "", "ids:A"},
      {R"({"require":"edit"})", "{}", "", "error: No members/signers array for permission check"},
      {R"(["none","any"])", "{}", "", "anyone"},
      {R"(["none",{A}])", "{}", "", "ids:A"},
      {R"([])", "{}", "", "ids:"},
      {R"(["missing"])", "{}", "", "ids:"},
      {R"(["owner",[{B}],"any"])", R"({"owner":{A}})", "", "anyone"},
      {R"(["owner",[{B}]])", R"({"owner":{A}})", "", "ids:AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(builtin(c.perm, c.doc, c.parent), c.want) << c.perm << " on " << c.doc;
}

TEST(ResolvePermission, InstalledResolverHasTheFirstWord) {
  // Names B for all kinds but Field and records what it was asked, so the test can tell whether it
  // or the built-in rules decided.
  struct Everyone : PermissionResolver {
    std::optional<ResolvedPermission> resolve(const Permission& p, const RuleContext&) override {
      seen.push_back(p.kind);
      if (p.kind == Permission::Kind::Field) return std::nullopt;  // left to the built-in rules
      return ResolvedPermission::identities({B});
    }
    std::vector<Permission::Kind> seen;
  };
  auto resolver = std::make_shared<Everyone>();
  RuleContext c;
  c.document = idoc(R"({"owner":{A}})");
  c.uid = B;
  // An Or is offered whole first; the resolver answers for it.
  EXPECT_TRUE(eval_rule(*parse_permission(js(R"(["none","any"])")), c, resolver.get()).allowed);
  // The single entry shows that "none" and "any" were not offered one by one after the Or was
  // answered. The test has to come before later calls add to `seen`.
  EXPECT_EQ(resolver->seen, (std::vector<Permission::Kind>{Permission::Kind::Or}));
  // A field it declines is resolved by the built-in rules.
  c.uid = A;
  // `owner` holds A while the resolver's own answer names B, so success for A can come only from
  // the built-in rule.
  EXPECT_TRUE(eval_rule(Permission::field("owner"), c, resolver.get()).allowed);
  // "none" would deny, but the resolver's answer stands.
  c.uid = B;
  EXPECT_TRUE(eval_rule(Permission::none(), c, resolver.get()).allowed);
}

TEST(EvalRule, AnyoneAllowsAnEmptyUidAndErrorsCarryTheirText) {
  RuleContext c;
  EXPECT_TRUE(eval_rule(Permission::any(), c, nullptr).allowed);
  EXPECT_FALSE(eval_rule(Permission::none(), c, nullptr).allowed);
  RuleVerdict v = eval_rule(Permission::field("x"), c, nullptr);
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.error, "Field x is not a Buffer or Buffer[]");
  // The same failing field inside an Or: its text is dropped and an empty set remains, so the
  // refusal carries no error.
  RuleVerdict in_or = eval_rule(Permission::any_of({Permission::field("x")}), c, nullptr);
  EXPECT_FALSE(in_or.allowed);
  EXPECT_FALSE(in_or.error.has_value());
}

TEST(UnlessMatches, Table) {
  struct Case {
    const char* cond;
    const char* doc;
    const char* parent;
    bool want;
  };
  // The empty map holds for any document. "^locked" reads the parent and is false when there is
  // none. "a.0" does not reach into an array, and a condition that is not a map is false.
  const Case cases[] = {
      {R"({"status":"closed"})", R"({"status":"closed"})", "", true},
      {R"({"status":"closed"})", R"({"status":"open"})", "", false},
      {R"({})", R"({})", "", true},
      {R"({"^locked":true})", R"({})", "", false},
      {R"({"^locked":true})", R"({})", R"({"locked":true})", true},
      {R"({"a.b":1})", R"({"a":{"b":1}})", "", true},
      {R"({"a.0":1})", R"({"a":[1]})", "", false},
      {R"("closed")", R"({})", "", false},
  };
  for (const Case& c : cases) {
    std::optional<Document> parent;
    if (*c.parent) parent = jdoc(c.parent);
    EXPECT_EQ(unless_matches(js(c.cond), jdoc(c.doc), parent ? &*parent : nullptr), c.want) << c.cond << c.doc;
  }
  // Built by hand because JSON object keys are always text. A key of another kind makes the
  // condition false before a field is read.
  Value int_key = map_value({{int_value(1), int_value(1)}});
  EXPECT_FALSE(unless_matches(int_key, jdoc("{}"), nullptr));
}

// Writes each change as path:kind and a space, so the expected texts end in a space and also fix
// the order of changes.
std::string changes(const Value& a, const Value& b) {
  std::string out;
  for (const FieldChange& c : diff_documents(a, b)) out += c.path + ":" + change_kind_name(c.kind) + " ";
  return out;
}

TEST(DiffDocuments, Table) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // In the first row `a` comes before `c` because the old map's keys are visited before keys found
  // only in the new one. Removals likewise precede additions, and their indices count in the old
  // array. In the last row the root itself is an array, so the paths start with the bracket.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"c":3})", "a:Delete c:Set "},
      {R"({"tags":["x","y"]})", R"({"tags":["y","z"]})", "tags[0]:ArrayRemove tags[1]:ArrayAdd "},
      {R"({"n":1})", R"({"n":[1]})", "n:Set "},
      {R"({"m":{"k":{"j":1}}})", R"({"m":{"k":{"j":2}}})", "m.k.j:Set "},
      {R"({"t":["x"]})", R"({"t":["x","x"]})", ""},
      {R"([1,2])", R"([3])", "[0]:ArrayRemove [1]:ArrayRemove [0]:ArrayAdd "},
  };
  for (const Case& c : cases) EXPECT_EQ(changes(js(c.a), js(c.b)), c.want) << c.a << " -> " << c.b;
  // The same entries in another order differ as values but give no change.
  Value ab = map_value({{text_value("a"), int_value(1)}, {text_value("b"), int_value(2)}});
  Value ba = map_value({{text_value("b"), int_value(2)}, {text_value("a"), int_value(1)}});
  // Since the maps are unequal as values, diff_values does not return at its first test; the empty
  // result comes from comparing them key by key.
  EXPECT_FALSE(ab == ba);
  EXPECT_EQ(changes(ab, ba), "");
}

// EXPECT_DEATH runs the call in a separate process and matches its stderr, so both the message and
// the abort are needed. An Or without items is enough, as the kind alone leads there.
TEST(EvalBuiltinPermissionDeathTest, OrIsAProgrammingError) {
  EXPECT_DEATH(eval_builtin_permission(Permission::any_of({}), Document(), nullptr),
               "OR is handled by resolve_permission, not builtin");
}

}  // namespace
}  // namespace ds
