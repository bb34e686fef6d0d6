/*
 * Checks the update operators from parsing to the changed document. The parse tests compare error
 * texts and the fields of the plan, and send plans through update_to_cbor and back. The apply
 * tests mostly run a table whose rows go from JSON state and CBOR update to a JSON result or an
 * error text. Cases that JSON text or a parsed update would express poorly, such as repeated keys
 * and entry order, build their documents and plans by hand.
 */
#include "document-store/operators.h"

#include <gtest/gtest.h>

#include "document-store/json_form.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;

MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }
Value obj(Map entries) { return map_value(std::move(entries)); }
Value arr(Array items) { return array_value(std::move(items)); }
Value i(Int n) { return int_value(n); }

// Gives "ok" or the displayed error, so accepted and refused updates fit in one table. The error
// is wrapped in StoreError first, and the expected texts include the "operator: " prefix seen in
// that form.
std::string update_error(const Value& update) {
  auto r = parse_update(update);
  return r ? "ok" : StoreError(r.error()).display();
}

// The numeric rows sit right at the borders of int64_t: 2^63 and -2^63-1 are refused, while -2^63
// passes. In the "first failure wins" row both operators are malformed, and the error names the
// one that comes first in the input.
TEST(UpdateParseTest, Errors) {
  struct Case {
    const char* name;
    Value update;
    const char* text;
  };
  const Case cases[] = {
      {"array", arr({}), "operator: invalid update shape: update must be a CBOR map"},
      {"text", text_value("x"), "operator: invalid update shape: update must be a CBOR map"},
      {"null", null_value(), "operator: invalid update shape: update must be a CBOR map"},
      {"integer key", obj({{i(1), obj({})}}),
       "operator: invalid update shape: update operator key must be text, got Integer(Integer(1))"},
      {"set not a map", obj({kv("$set", arr({}))}), "operator: invalid update shape: $set must be a CBOR map"},
      {"set key not text", obj({kv("$set", obj({{bool_value(true), i(1)}}))}),
       "operator: invalid update shape: $set key must be text, got Bool(true)"},
      {"inc float", obj({kv("$inc", obj({kv("count", float_value(1.0))}))}),
       "operator: invalid update shape: $inc.count must be an integer"},
      {"inc 2^63", obj({kv("$inc", obj({kv("count", i(Int(1) << 63))}))}),
       "operator: invalid update shape: $inc.count value 9223372036854775808 doesn't fit in i64"},
      {"inc below i64", obj({kv("$inc", obj({kv("count", i(-(Int(1) << 63) - 1))}))}),
       "operator: invalid update shape: $inc.count value -9223372036854775809 doesn't fit in i64"},
      {"pullAll text", obj({kv("$pullAll", obj({kv("tags", text_value("a"))}))}),
       "operator: invalid update shape: $pullAll.tags must be an array"},
      {"first failure wins", obj({kv("$pullAll", obj({kv("t", i(1))})), kv("$set", i(1))}),
       "operator: invalid update shape: $pullAll.t must be an array"},
      {"path deeper than the store reads", obj({kv("$set", obj({kv([] {
         std::string p = "a";
         // One segment plus 256 more makes 257, the shortest path that is refused.
         for (int k = 0; k < 256; k++) p += ".a";
         return p;
       }(), i(1))}))}),
       "operator: invalid update shape: $set path has more than 256 segments"},
      {"256 segments accepted", obj({kv("$unset", obj({kv([] {
         std::string p = "a";
         // One segment plus 255 more makes 256, the longest path that is accepted. This row and
         // the one above must change together with MAX_DECODE_DEPTH.
         for (int k = 0; k < 255; k++) p += ".a";
         return p;
       }(), i(1))}))}),
       "ok"},
      {"inc min accepted", obj({kv("$inc", obj({kv("count", i(-(Int(1) << 63)))}))}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_error(c.update), c.text) << c.name;
}

// Puts many spellings and odd arguments into one update, so that a single plan shows what is
// rewritten, merged, kept or ignored. Unknown names such as "$rename", "$min", "set" without its
// sign and the empty key must not cause an error, even where their value isn't a map.
TEST(UpdateParseTest, NormalisesAndFillsThePlan) {
  Value update = obj({
      kv("@set", obj({kv("profile:name", text_value("x")), kv("v", obj({kv("a:b", i(1))})),
                      kv("dup", i(1)), kv("dup", i(2)), kv("c.d", i(1)), kv("c:d", i(2)),
                      kv("t", tag_value(1, obj({kv("k:x", i(1))})))})),
      kv("$unset", obj({kv("gone", i(1)), kv("gone", bool_value(true)), kv("also", text_value(""))})),
      kv("$addToSet", obj({kv("each", obj({kv("x", i(0)), kv("$each", arr({i(1), i(2), i(3)}))})),
                           kv("bad_each", obj({kv("$each", i(5))})), kv("list", arr({i(1)}))})),
      kv("$push", obj({kv("p", obj({kv("$each", arr({i(1)}))}))})),
      kv("$rename", obj({kv("a", text_value("b"))})), kv("$min", i(1)), kv("set", i(1)), kv("", i(1)),
      kv("$delete", i(1)), kv("$restore", bool_value(true)),
  });
  auto plan = parse_update(update);
  // Stops the test here on an error, since the lines below dereference the plan.
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  EXPECT_EQ(plan->set.at("profile.name"), text_value("x"));
  EXPECT_EQ(plan->set.at("v"), obj({kv("a.b", i(1))}));  // keys inside values too
  // The later of two equal keys wins.
  EXPECT_EQ(plan->set.at("dup"), i(2));
  // "c:d" turns into "c.d" and so overwrites the entry that came before it.
  EXPECT_EQ(plan->set.at("c.d"), i(2));
  EXPECT_EQ(plan->set.at("t"), tag_value(1, obj({kv("k:x", i(1))})));  // tags untouched
  // Seven entries give five paths, because "dup" and "c.d" each take two of them.
  EXPECT_EQ(plan->set.size(), 5u);
  // Repeats and input order are kept, and the values given to $unset play no part.
  EXPECT_EQ(plan->unset, (std::vector<std::string>{"gone", "gone", "also"}));
  // The key "x" beside $each leaves no trace in the plan.
  EXPECT_EQ(plan->add_to_set.at("each"), (AddToSetArg{AddToSetArg::Kind::Each, {i(1), i(2), i(3)}}));
  // With a number under $each the map itself becomes the element to add.
  EXPECT_EQ(plan->add_to_set.at("bad_each"),
            (AddToSetArg{AddToSetArg::Kind::Single, {obj({kv("$each", i(5))})}}));
  // A bare array is one element to add, not a list of elements.
  EXPECT_EQ(plan->add_to_set.at("list"), (AddToSetArg{AddToSetArg::Kind::Single, {arr({i(1)})}}));
  // $push gives $each no special meaning, so the map is stored as the value to push.
  EXPECT_EQ(plan->push.at("p"), obj({kv("$each", arr({i(1)}))}));
  // The update has "$delete" with the integer 1, which isn't the boolean true.
  EXPECT_FALSE(plan->delete_);
  EXPECT_TRUE(plan->restore);

  // The recorded form parses back to the same plan.
  auto again = parse_update(update_to_cbor(*plan));
  ASSERT_TRUE(again.ok());
  // Compares whole plans, so an operator that update_to_cbor left out or wrote in another shape
  // would show up here.
  EXPECT_EQ(*again, *plan);
}

TEST(UpdateParseTest, DeleteFlagAndRecordedForm) {
  // False, a number and the text "true" all leave the flag off, and none of them is an error: the
  // result is dereferenced directly.
  for (const Value& v : {bool_value(false), i(1), text_value("true")})
    EXPECT_FALSE(parse_update(obj({kv("$delete", v)}))->delete_);
  // $delete doesn't end parsing, so the $inc next to it still reaches the plan.
  auto plan = parse_update(obj({kv("$delete", bool_value(true)), kv("$inc", obj({kv("n", i(2))}))}));
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->delete_);
  EXPECT_EQ(plan->inc.at("n"), 2);

  // An empty plan and an empty map stand for each other in both directions.
  EXPECT_EQ(update_to_cbor(UpdatePlan{}), map_value());
  EXPECT_EQ(*parse_update(map_value()), UpdatePlan{});

  UpdatePlan p;
  // The repeated path must survive the round trip, which works because a Map may hold one key
  // twice.
  p.unset = {"a", "a"};
  p.add_to_set["s"] = AddToSetArg{AddToSetArg::Kind::Each, {i(1), i(2)}};
  p.delete_ = true;
  Value rec = update_to_cbor(p);
  // Map equality counts entry order, so this also fixes the order in which the operators are
  // written.
  EXPECT_EQ(rec, obj({kv("$unset", obj({kv("a", text_value("")), kv("a", text_value(""))})),
                      kv("$addToSet", obj({kv("s", obj({kv("$each", arr({i(1), i(2)}))}))})),
                      kv("$delete", bool_value(true))}));
  EXPECT_EQ(*parse_update(rec), p);
}

// Empty segments are kept at the start, middle and end of a path, and an empty path is one empty
// segment.
TEST(SplitPathTest, SegmentsAndIndexes) {
  EXPECT_EQ(split_path("a..b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_path(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_path("a."), (std::vector<std::string_view>{"a", ""}));
  // The two long numbers are 2^64-1, the largest index that fits, and 2^64, the first that
  // doesn't. Signs, dots, leading zeros and the empty string give no index.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},   {"7", 7},   {"12", 12}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
      {"07", {}}, {"00", {}}, {"-1", {}}, {"+1", {}}, {"1.5", {}}, {"", {}},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(index_segment(s), want) << s;
}

// One row of the table for apply_update. The result is compared as text, so key order and the
// difference between 1 and 1.0 count.
struct ApplyCase {
  const char* name;
  const char* state;   // JSON
  Value update;        // parsed with parse_update
  const char* result;  // JSON of the new state, or an error display
};

// Runs a row through parsing and applying and turns each outcome into text. A parse error gets its
// own "parse: " prefix, so it can't pass for an error from apply_update.
std::string apply_text(const ApplyCase& c) {
  auto plan = parse_update(c.update);
  if (!plan) return "parse: " + plan.error().display();
  // The state must be a JSON object: from_value gives nothing for other values, and the next line
  // dereferences the result.
  auto doc = Document::from_value(js(c.state));
  auto r = apply_update(*doc, *plan);
  if (!r) return StoreError(r.error()).display();
  // The outer result tells success from failure; an empty optional inside it means the document
  // was deleted.
  if (!*r) return "deleted";
  return *value_to_json_text((*r)->value());
}

// Builds an update with a single operator, which is what most rows of the table need.
Value op(const char* name, Map entries) { return obj({kv(name, obj(std::move(entries)))}); }

// Several rows name operators in an order other than the one in which they run. "set and unset"
// ends without the field, "inc then set" ends with 7 and not 9, and "push then pull keeps" still
// holds the pushed 1, because $pull runs before $push. Rows on blocked paths expect the state back
// unchanged and no error.
TEST(ApplyUpdateTest, Operators) {
  const ApplyCase cases[] = {
      {"delete wins", R"({"a":1})", obj({kv("$delete", bool_value(true)), kv("$set", obj({kv("a", i(2))}))}),
       "deleted"},
      {"empty plan", R"({"a":[1,{"b":2}]})", obj({}), R"({"a":[1,{"b":2}]})"},
      {"set creates maps", R"({"a":1})", op("$set", {kv("x.y.z", i(1))}), R"({"a":1,"x":{"y":{"z":1}}})"},
      {"set through scalar", R"({"a":5})", op("$set", {kv("a.b", i(1))}), R"({"a":5})"},
      {"set array index as field", R"({"tags":["a"]})", op("$set", {kv("tags.0", i(1))}), R"({"tags":["a"]})"},
      {"set inside array element", R"({"items":[{"done":false}]})", op("$set", {kv("items.0.done", bool_value(true))}),
       R"({"items":[{"done":true}]})"},
      {"set beyond array end", R"({"items":[{},{}]})", op("$set", {kv("items.5.done", i(1))}), R"({"items":[{},{}]})"},
      {"at-sign and colons", R"({})", obj({kv("@set", obj({kv("profile:name", text_value("x"))}))}),
       R"({"profile":{"name":"x"}})"},
      {"inc wraps at max", R"({"count":9223372036854775807})", op("$inc", {kv("count", i(1))}),
       R"({"count":-9223372036854775808})"},
      {"inc wraps at min", R"({"count":-9223372036854775808})", op("$inc", {kv("count", i(-1))}),
       R"({"count":9223372036854775807})"},
      {"inc of u64 max", R"({"count":18446744073709551615})", op("$inc", {kv("count", i(1))}), R"({"count":0})"},
      {"inc missing", R"({})", op("$inc", {kv("count", i(1))}), R"({"count":1})"},
      {"inc creates parent", R"({"count":1.5})", op("$inc", {kv("stats.count", i(1))}), R"({"count":1.5,"stats":{"count":1}})"},
      {"inc non-numeric", R"({"stats":{"count":1.5}})", op("$inc", {kv("stats.count", i(1))}),
       "operator: $inc on non-numeric field 'stats.count'"},
      {"inc through scalar", R"({"a":5})", op("$inc", {kv("a.b", i(1))}), R"({"a":5})"},
      {"set and unset", R"({"a":1})", obj({kv("$unset", obj({kv("a", i(1))})), kv("$set", obj({kv("a", i(2))}))}),
       R"({})"},
      {"inc then set", R"({"a":1})", obj({kv("$set", obj({kv("a", i(7))})), kv("$inc", obj({kv("a", i(2))}))}),
       R"({"a":7})"},
      {"unset missing creates nothing", R"({"a":1})", op("$unset", {kv("x.y", i(1))}), R"({"a":1})"},
      {"push array as one element", R"({"a":[0]})", op("$push", {kv("a", arr({i(1), i(2)}))}), R"({"a":[0,[1,2]]})"},
      {"push missing", R"({})", op("$push", {kv("a", i(1))}), R"({"a":[1]})"},
      {"push onto text", R"({"a":"x"})", op("$push", {kv("a", i(1))}), "operator: $push on non-array field 'a'"},
      {"push then pull keeps", R"({"a":[]})",
       obj({kv("$pull", obj({kv("a", i(1))})), kv("$push", obj({kv("a", i(1))}))}), R"({"a":[1]})"},
      {"addToSet each", R"({"a":[2]})", op("$addToSet", {kv("a", obj({kv("$each", arr({i(1), i(1), i(2)}))}))}),
       R"({"a":[2,1]})"},
      {"addToSet each missing", R"({})", op("$addToSet", {kv("a", obj({kv("$each", arr({i(1), i(1), i(2)}))}))}),
       R"({"a":[1,2]})"},
      {"addToSet empty each", R"({})", op("$addToSet", {kv("a", obj({kv("$each", arr({}))}))}), R"({"a":[]})"},
      {"addToSet float beside int", R"({"a":[1]})", op("$addToSet", {kv("a", float_value(1.0))}), R"({"a":[1,1.0]})"},
      {"addToSet non-array", R"({"a":{}})", op("$addToSet", {kv("a", i(1))}),
       "operator: $addToSet on non-array field 'a'"},
      {"pull value", R"({"a":[3,4,3]})", op("$pull", {kv("a", i(3))}), R"({"a":[4]})"},
      {"pull map criterion", R"({"a":[{"id":1,"x":2},{"id":2},7]})", op("$pull", {kv("a", obj({kv("id", i(1))}))}),
       R"({"a":[{"id":2},7]})"},
      {"pull empty criterion", R"({"a":[1,{"b":1},[2]]})", op("$pull", {kv("a", obj({}))}), R"({"a":[]})"},
      {"pull dotted criterion", R"({"a":[{"a":{"b":1}},{"a":[{"b":1}]}]})",
       op("$pull", {kv("a", obj({kv("a.b", i(1))}))}), R"({"a":[{"a":[{"b":1}]}]})"},
      {"pull non-array", R"({"a":{"b":1}})", op("$pull", {kv("a", i(1))}), R"({"a":{"b":1}})"},
      {"pullAll", R"({"a":[1,2,3,2]})", op("$pullAll", {kv("a", arr({i(1), i(2)}))}), R"({"a":[3]})"},
      {"pullAll on map", R"({"a":{"x":1}})", op("$pullAll", {kv("a", arr({i(1)}))}), R"({"a":{"x":1}})"},
  };
  // The row's name is printed on a failure, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(apply_text(c), c.result) << c.name;
}

TEST(ApplyUpdateTest, OrderSensitiveCases) {
  // Map equality counts entry order, so a reordered map is neither pulled nor deduplicated.
  Value ab = obj({kv("a", i(1)), kv("b", i(2))});
  // Holds the same pairs as `ab` in the other order, which makes it a different value.
  Value ba = obj({kv("b", i(2)), kv("a", i(1))});
  Document d;
  d.set("list", arr({ab}));
  UpdatePlan plan;
  // The plan is filled by hand, so none of the checks or rewriting in parse_update apply.
  plan.pull_all["list"] = {ba};
  plan.add_to_set["list"] = AddToSetArg{AddToSetArg::Kind::Single, {ba}};
  auto r = apply_update(d, plan);
  ASSERT_TRUE(r.ok());
  // $pullAll runs first and finds no element equal to `ba`, then $addToSet appends it. If order
  // didn't count, the list would hold only one of the two maps.
  EXPECT_EQ(*(*r)->get("list"), arr({ab, ba}));

  // A failure leaves the input untouched; unset removes only the first of two same-named entries.
  Document twice = *Document::from_value(obj({kv("x", i(1)), kv("x", i(2)), kv("s", text_value("t"))}));
  UpdatePlan bad;
  bad.unset = {"x"};
  // $push runs after $unset and fails on the text in "s", so by then the copy has already lost an
  // entry.
  bad.push["s"] = i(1);
  EXPECT_FALSE(apply_update(twice, bad).ok());
  // Still three entries: the removal of "x" happened only in the copy that was dropped.
  EXPECT_EQ(twice.entries().size(), 3u);
  bad.push.clear();
  // Without the failing $push the same plan succeeds, and the second "x" with the value 2 is what
  // remains.
  EXPECT_EQ((*apply_update(twice, bad))->value(), obj({kv("x", i(2)), kv("s", text_value("t"))}));

  // New fields and maps are appended at the end; existing fields keep their place.
  Document z = *Document::from_value(obj({kv("z", i(1)), kv("m", i(2))}));
  UpdatePlan set;
  // The plan's map is sorted by path, so "x.y" is applied before "z". The new map `x` goes to the
  // end, after which "z" is replaced in its first place.
  set.set["x.y"] = i(3);
  set.set["z"] = i(4);
  EXPECT_EQ((*apply_update(z, set))->value(), obj({kv("z", i(4)), kv("m", i(2)), kv("x", obj({kv("y", i(3))}))}));
}

}  // namespace
}  // namespace ds
