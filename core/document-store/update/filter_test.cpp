/*
 * Checks the matching of edit filters and the replacing of `$`, first each alone and then over
 * whole plans. Tables compare results and error texts as strings, so the wording of a message and
 * the choice of which error comes first are both fixed here. One test passes real bindings from
 * matching to resolving; the plan tests write theirs by hand.
 */
#include "document-store/update/filter.h"

#include <gtest/gtest.h>

#include "document-store/json_form.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;


// Bindings are written one after another as (prefix,index), so their order is checked too, and no
// bindings give an empty text. Wrapping the error in a StoreError puts the leading filter: before
// its message.
std::string match_text(const Document& d, const Filter& f) {
  auto r = match_edit_filter(d, f);
  if (!r) return StoreError(r.error()).display();
  std::string out;
  for (const auto& b : r.value()) out += "(" + b.prefix + "," + std::to_string(b.index) + ")";
  return out;
}

TEST(MatchEditFilter, Table) {
  const Document d = jdoc(R"({"tags":["x","y","z"],"items":[{"id":4},{"id":5,"sub":[{"id":9}]},{"id":5}],
                             "a":3,"m":{"k":1,"j":2},"odd":[{"01":"v"}]})");
  struct Case {
    const char* name;
    Filter filter;
    const char* want;
  };
  // For items.id equal to 5, element 0 holds 4 and is passed over, element 1 matches, and element
  // 2 is not looked at. For items.sub.id the search reaches the array sub inside element 1, where
  // id is no index, so that element fails like the others. The two rows on m show that the fixture
  // stores j before k although the JSON text writes k first.
  const Case cases[] = {
      {"empty filter", {}, ""},
      {"hash only", {FilterPredicate::eq("hash", bytes_value(Bytes(32, 1)))}, ""},
      {"is-null on hash", {FilterPredicate::is_null("hash")},
       "filter: invalid filter: edit filters support only equality predicates, got IsNull(\"hash\")"},
      {"index equal, no binding", {FilterPredicate::eq("tags.0", text_value("x"))}, ""},
      {"index out of range", {FilterPredicate::eq("tags.5", text_value("x"))},
       "filter: filter mismatch: 'tags.5' does not match: index 5 out of range"},
      {"whole array against text", {FilterPredicate::eq("tags", text_value("x"))},
       "filter: filter mismatch: 'tags' does not match"},
      {"array search binds the first match", {FilterPredicate::eq("items.id", int_value(5))}, "(items,1)"},
      {"no search inside an element", {FilterPredicate::eq("items.sub.id", int_value(9))},
       "filter: filter mismatch: 'items.sub.id' does not match: no element of 'items' matches"},
      {"01 is a key, not an index", {FilterPredicate::eq("odd.01", text_value("v"))}, "(odd,0)"},
      {"scalar traversal", {FilterPredicate::eq("a.b", int_value(1))},
       "filter: filter mismatch: 'a.b' does not match: 'b' traverses a non-container"},
      {"missing field", {FilterPredicate::eq("nope", int_value(1))},
       "filter: filter mismatch: 'nope' does not match: no field 'nope'"},
      {"map order counts", {FilterPredicate::eq("m", map_value({{text_value("k"), int_value(1)}, {text_value("j"), int_value(2)}}))},
       "filter: filter mismatch: 'm' does not match"},
      {"map same order", {FilterPredicate::eq("m", map_value({{text_value("j"), int_value(2)}, {text_value("k"), int_value(1)}}))}, ""},
      {"two bindings, same prefix", {FilterPredicate::eq("items.id", int_value(5)), FilterPredicate::eq("items.id", int_value(4))},
       "(items,1)(items,0)"},
      {"first failure ends", {FilterPredicate::eq("a", int_value(3)), FilterPredicate::eq("a", int_value(4)), FilterPredicate::is_null("x")},
       "filter: filter mismatch: 'a' does not match"},
  };
  // The last row also fixes the order of evaluation: its null test would be refused as invalid,
  // but the mismatch of the second predicate returns before it is reached.
  for (const Case& c : cases) EXPECT_EQ(match_text(d, c.filter), c.want) << c.name;
}

TEST(MatchEditFilter, FoundElementBindsPositionalPath) {
  const Document d = jdoc(R"({"items":[{"id":4},{"id":5},{"id":5}]})");
  // The hash predicate matches nothing in the document and adds no binding, which is why exactly
  // one is expected below.
  auto b = match_edit_filter(d, {FilterPredicate::eq("hash", bytes_value(Bytes(32, 7))),
                                 FilterPredicate::eq("items.id", int_value(5))});
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(b->front(), (PositionalBinding{"items", 1}));
  auto p = resolve_positional_path("items.$.done", b.value());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), "items.1.done");
}

TEST(ResolvePositionalPath, Table) {
  // The prefix items stands here twice, and items.$.done must take the 2 that comes first, not the
  // 7. The prefix a.b shows that a path of several segments is compared as one text.
  const std::vector<PositionalBinding> b = {{"items", 2}, {"a.b", 0}, {"items", 7}};
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"items.$.done", "items.2.done"},
      {"a.b.$", "a.b.0"},
      {"plain.path", "plain.path"},
      {"items.$x.y", "items.$x.y"},
      {"$", "filter: invalid filter: cannot resolve $ at root of path '$'"},
      {"$.name", "filter: invalid filter: cannot resolve $ at root of path '$.name'"},
      {"a.$.b.$", "filter: invalid filter: at most one positional $ per path: 'a.$.b.$'"},
      {"$.$", "filter: invalid filter: at most one positional $ per path: '$.$'"},
      {"other.$", "filter: invalid filter: cannot resolve $ in 'other.$': no filter predicate matched an element of 'other'"},
  };
  for (const Case& c : cases) {
    auto r = resolve_positional_path(c.path, b);
    // Both outcomes become text, so a path that resolves where an error is expected fails with the
    // resolved path shown.
    EXPECT_EQ(r ? r.value() : StoreError(r.error()).display(), c.want) << c.path;
  }
}

TEST(BindPositionalPaths, NoPositionalPathKeepsThePlan) {
  UpdatePlan plan;
  plan.set["title"] = text_value("t");
  plan.unset = {"x"};
  // Even with no bindings this succeeds, because they are needed only when a path holds `$`.
  auto r = bind_positional_paths(plan, {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
}

TEST(BindPositionalPaths, LiteralIndexBeatsPositionalAndFlagsCarryOver) {
  UpdatePlan plan;
  // Both paths become items.1.done. The one with `$` sorts first, so its false is written and then
  // overwritten by the true of the literal path, leaving a single entry.
  plan.set["items.$.done"] = bool_value(false);
  plan.set["items.1.done"] = bool_value(true);
  plan.inc["items.$.n"] = 2;
  plan.unset = {"items.$.x", "items.1.x"};
  plan.delete_ = true;
  auto r = bind_positional_paths(plan, {{"items", 1}});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().has_value());
  // Refers into r, which has to outlive the checks below.
  const UpdatePlan& out = *r.value();
  ASSERT_EQ(out.set.size(), 1u);
  EXPECT_EQ(out.set.at("items.1.done"), bool_value(true));
  EXPECT_EQ(out.inc.at("items.1.n"), 2);
  // The unset paths are a list, so the two that become equal are both kept, unlike the entries of
  // set.
  EXPECT_EQ(out.unset, (std::vector<std::string>{"items.1.x", "items.1.x"}));
  EXPECT_TRUE(out.delete_);
}

TEST(BindPositionalPaths, FirstFailureInOperatorOrder) {
  // Neither path can be resolved without bindings. The set path is named in the error because set
  // is rebuilt before unset.
  UpdatePlan plan;
  plan.set["a.$"] = int_value(1);
  plan.unset = {"b.$"};
  auto r = bind_positional_paths(plan, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid filter: cannot resolve $ in 'a.$': no filter predicate matched an element of 'a'");

  // Here the set path does resolve, with the binding for items, so the failure has to come from
  // the unset path.
  UpdatePlan only_unset;
  only_unset.set["items.$"] = int_value(1);
  only_unset.unset = {"b.$"};
  auto u = bind_positional_paths(only_unset, {{"items", 0}});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().display(), "invalid filter: cannot resolve $ in 'b.$': no filter predicate matched an element of 'b'");
}

}  // namespace
}  // namespace ds
