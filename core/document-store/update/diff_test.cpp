/*
 * Checks that the plan for saving one content over another has the expected form and, once applied
 * to the old content, gives the new one. Two tables compare the plan's JSON text with a fixed
 * string. A seeded run over random pairs, and the table of keys no path can name, also pass the
 * plan through apply_update and compare the outcome. The random pairs are made by building one
 * document and then mutating a copy of it or drawing a fresh one.
 */
#include "document-store/diff.h"

#include <gtest/gtest.h>

#include <random>

#include "document-store/cbor.h"
#include "document-store/json_form.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;


// No plan reads as none, which no JSON object can equal. A plan without a JSON form reads as ?, so
// its row fails with a visible text instead of reading a value that is absent.
std::string plan_text(const std::optional<UpdatePlan>& plan) {
  if (!plan) return "none";
  auto t = value_to_json_text(update_to_cbor(*plan));
  return t ? t.value() : "?";
}

TEST(DiffToUpdate, Table) {
  struct Case {
    const char* name;
    const char* old_json;
    const char* new_json;
    const char* want;
  };
  // In the nested arrays row, 2 against 3 has no path of its own inside [1,2], so the inner array
  // is refused, then the outer one, and the map above sets m whole. In the row before it the
  // changed element is a map, which can be stored into, so the path items.1.done survives.
  const Case cases[] = {
      {"equal", R"({"a":1})", R"({"a":1})", "none"},
      // A changed element sets its array: $set does not store into arrays.
      {"array element", R"({"title":"a","tags":["x","y"]})", R"({"title":"b","tags":["x","z"]})",
       R"({"$set":{"tags":["x","z"],"title":"b"}})"},
      {"field inside an element", R"({"items":[{"done":false},{"done":false}]})",
       R"({"items":[{"done":false},{"done":true}]})", R"({"$set":{"items.1.done":true}})"},
      {"nested arrays", R"({"m":[[1,2]]})", R"({"m":[[1,3]]})", R"({"$set":{"m":[[1,3]]}})"},
      {"removed field", R"({"a":1,"b":2})", R"({"a":1})", R"({"$unset":{"b":""}})"},
      {"array length", R"({"items":[1,2]})", R"({"items":[1,2,3]})", R"({"$set":{"items":[1,2,3]}})"},
      {"nested key", R"({"settings":{"x":1,"y":2}})", R"({"settings":{"x":5,"y":2}})", R"({"$set":{"settings.x":5}})"},
      {"map to text", R"({"f":{"a":1}})", R"({"f":"t"})", R"({"$set":{"f":"t"}})"},
      {"bytes change", R"({"b":{"__buf":"01"}})", R"({"b":{"__buf":"02"}})", R"({"$set":{"b":{"__buf":"02"}}})"},
      {"four fields: whole set", R"({"a":1,"b":1,"c":1,"d":1})", R"({"a":2,"b":2,"c":2,"d":2})",
       R"({"$set":{"a":2,"b":2,"c":2,"d":2}})"},
      // Replacing wholesale must still drop what the new version no longer has.
      {"whole set unsets dropped keys", R"({"a":1,"b":1,"c":1,"gone":1,"also":1})", R"({"a":2,"b":2,"c":2})",
       R"({"$set":{"a":2,"b":2,"c":2},"$unset":{"also":"","gone":""}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_text(diff_to_update(js(c.old_json), js(c.new_json), MAX_DIFF_CHANGES, MAX_DIFF_DEPTH)), c.want)
        << c.name;
}

// Twelve maps are nested around 1 and 2. The path gains one k per level until the depth limit
// refuses the next map, so ten keys go into the path and the two left over stay in the value being
// set.
TEST(DiffToUpdate, DepthLimitSetsTheMapAtTenSegments) {
  std::string o = "1", n = "2";
  for (int i = 0; i < 12; ++i) {
    o = R"({"k":)" + o + "}";
    n = R"({"k":)" + n + "}";
  }
  auto plan = diff_to_update(js(o), js(n), MAX_DIFF_CHANGES, MAX_DIFF_DEPTH);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->set.size(), 1u);
  const std::string path = plan->set.begin()->first;
  EXPECT_EQ(path, "k.k.k.k.k.k.k.k.k.k");
  EXPECT_EQ(plan->set.begin()->second, js(R"({"k":{"k":2}})"));
}

// A random document over a small key and value space, so pairs share keys.
Value random_value(std::mt19937& rng, int depth) {
  static const char* const keys[] = {"a", "b", "c", "d", "e", "f"};
  // Past depth 3 only the four scalar kinds can be picked, which ends the recursion. Up to there,
  // maps take two of the seven picks and arrays one.
  int pick = int(rng() % (depth > 3 ? 4 : 7));
  switch (pick) {
    case 0: return int_value(Int(rng() % 4));
    case 1: return text_value(std::string(1, char('p' + rng() % 3)));
    case 2: return bytes_value(Bytes(1, uint8_t(rng() % 3)));
    case 3: return bool_value(rng() % 2);
    case 4:
    case 5: {
      Map m;
      size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        std::string k = keys[rng() % 6];
        // A repeated key is skipped, so the map may get fewer than n entries but never holds a key
        // twice; a lookup would see only the first of the two.
        if (map_get(m, k)) continue;
        m.push_back({text_value(k), random_value(rng, depth + 1)});
      }
      return map_value(std::move(m));
    }
    default: {
      Array a;
      size_t n = rng() % 4;
      for (size_t i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return array_value(std::move(a));
    }
  }
}

// A key is left out one time in three, so two documents often differ by whole fields and not just
// by values.
Value random_doc(std::mt19937& rng) {
  Map m;
  for (const char* k : {"a", "b", "c", "d", "e", "f"})
    if (rng() % 3) m.push_back({text_value(k), random_value(rng, 1)});
  return map_value(std::move(m));
}

// Keys sorted at every depth: a save compares content, not entry order.
Value sorted(const Value& v) {
  auto j = value_to_json_text(v);
  // A value without a JSON form is compared in the order it already has.
  return j ? js(j.value()) : v;
}

// B is A mutated in a few places, or an unrelated document.
Value mutate(std::mt19937& rng, const Value& a) {
  if (rng() % 4 == 0) return random_doc(rng);
  Value b = a;
  int edits = 1 + int(rng() % 5);
  for (int i = 0; i < edits; ++i) {
    // Each edit starts again at the root and steps down through maps only. An array or scalar it
    // reaches is replaced whole, while the root, being a map, only has its entries changed, so the
    // result can still be made into a Document.
    Value* cur = &b;
    while (cur->is_map() && !cur->map.empty() && rng() % 2) cur = &cur->map[rng() % cur->map.size()].value;
    if (cur->is_map() && !cur->map.empty() && rng() % 2)
      cur->map.erase(cur->map.begin() + long(rng() % cur->map.size()));
    else if (cur->is_map())
      map_set(cur->map, std::string(1, char('a' + rng() % 6)), random_value(rng, 2));
    else
      *cur = random_value(rng, 3);
  }
  return b;
}

TEST(DiffToUpdate, ApplyingTheDiffGivesTheNewContent) {
  std::mt19937 rng(20261215);
  int applied = 0;
  for (int round = 0; round < 3000; ++round) {
    const Value a = random_doc(rng);
    const Value b = mutate(rng, a);
    auto plan = diff_to_update(a, b, MAX_DIFF_CHANGES, MAX_DIFF_DEPTH);
    if (!plan) {
      // An edit can happen to put back the value it found, so equal pairs do occur, and for them
      // having no plan is the right answer.
      EXPECT_EQ(a, b) << "no plan for different contents";
      continue;
    }
    auto next = apply_update(*Document::from_value(a), *plan);
    ASSERT_TRUE(next.ok()) << next.error().display() << " for " << diagnostic(a) << " -> " << diagnostic(b);
    ASSERT_TRUE(next.value().has_value());
    // Applying a plan may leave keys in another order than b has, so both sides are sorted first.
    EXPECT_EQ(sorted(next.value()->value()), sorted(b))
        << diagnostic(a) << " -> " << diagnostic(b) << " via " << plan_text(plan);
    ++applied;
  }
  // Guards the test itself: if many rounds ended in equal pairs, the loop would pass while
  // comparing little.
  EXPECT_GT(applied, 2000);
}

TEST(DiffToUpdate, KeysNoPathCanNameAreSetFromTheLevelAbove) {
  // The fuzz target's find, kept as it was found: [{"": {}}, {"": {"": ""}}].
  auto pair = decode_cbor_item(std::vector<uint8_t>{0x82, 0xa1, 0x60, 0xa0, 0xa1, 0x60, 0xa1, 0x60, 0x60});
  ASSERT_TRUE(pair.ok());
  // A refused level moves the set upwards. In the dotted row the removed a.b refuses the map at
  // m.n, so m.n is set to an empty map. In the first row the top level itself is refused, so each
  // top-level key is set, the empty one included.
  struct Case {
    const char* name;
    Value old_content, new_content;
    const char* plan;
  } cases[] = {
      {"fuzz find", pair->array[0], pair->array[1], R"({"$set":{"":{"":""}}})"},
      {"empty key inside", js(R"({"m":{"":1,"k":1}})"), js(R"({"m":{"":2,"k":1}})"), R"({"$set":{"m":{"":2,"k":1}}})"},
      {"dotted key inside", js(R"({"m":{"n":{"a.b":1}}})"), js(R"({"m":{"n":{}}})"), R"({"$set":{"m.n":{}}})"},
      {"named keys still diff", js(R"({"m":{"a":1,"b":1}})"), js(R"({"m":{"a":2,"b":1}})"), R"({"$set":{"m.a":2}})"},
  };
  for (const Case& c : cases) {
    auto plan = save_update(c.old_content, c.new_content);
    ASSERT_TRUE(plan.ok()) << c.name;
    EXPECT_EQ(plan_text(plan.value()), c.plan) << c.name;
    ASSERT_TRUE(plan.value()) << c.name;
    // The first star unwraps the Result and the second the optional, both checked above.
    auto next = apply_update(*Document::from_value(c.old_content), **plan);
    ASSERT_TRUE(next.ok() && next.value()) << c.name;
    // Canonical CBOR puts map keys in one fixed order, so entry order does not count here.
    EXPECT_EQ(canonical_cbor_bytes(next.value()->value()).value(), canonical_cbor_bytes(c.new_content).value())
        << c.name << ": " << diagnostic(next.value()->value());
  }
}

}  // namespace
}  // namespace ds
