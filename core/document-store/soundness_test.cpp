// What every accepted edit must leave behind, local or received: rows that
// read back as written, schemas that both roads apply alike, saves that store
// exactly what was saved, deletions that no concurrent edit slips past.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "document-store/delete_restore.h"
#include "document-store/diff.h"
#include "document-store/json_form.h"
#include "document-store/operators.h"
#include "document-store/peer_query.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

// Adds log lookups and a whole-store read check to the fixture for received edits, so a test can
// tell a refused edit that was still logged from one that left no trace.
class SoundnessTest : public ReceivedFixture {
 protected:
  bool logged(const Hash32& hash) { return persistence->get_log_entry(hash).value().has_value(); }
  // The genesis counts as an entry, so a document that was never edited has one.
  size_t logged_count(const Hash32& root) { return persistence->log_for_root(root).value().size(); }

  // Every row reads back, and its value has the canonical bytes it had when
  // it was stored.
  void expect_rows_read_back() {
    // The empty filter selects all rows; each is then fetched again by its hash, so the query and
    // the single read must agree.
    auto rows = persistence->query_documents({});
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    for (const auto& [hash, stored] : rows.value()) {
      auto again = persistence->get_document(hash);
      ASSERT_TRUE(again.ok()) << again.error().display();
      ASSERT_TRUE(again.value());
      // Encoded bytes are compared because == on doubles would take -0.0 for 0.0 and find NaN
      // unequal to itself.
      EXPECT_EQ(canonical_cbor_bytes(again.value()->doc.value()).value(),
                canonical_cbor_bytes(stored.doc.value()).value());
    }
  }
};

// path_of(3) is "a.a.a". The smallest result is one segment, for 0 as well as for 1.
std::string path_of(size_t segments) {
  std::string p = "a";
  for (size_t i = 1; i < segments; i++) p += ".a";
  return p;
}

TEST_F(SoundnessTest, AMapShapedLikeBytesIsRefusedOnBothRoads) {
  const Hash32 root = genesis(note_doc("a"));
  // The child names root as its parent, so the delete at the end has a second row to read and take
  // along.
  const Hash32 child = seed([&] {
    Document d = note_doc("child");
    d.set("parent", hv(root));
    return d;
  }());
  // {"$set":{"v":{"__buf":<text>}}} with v a CBOR map, and the same by path.
  auto set_v = [](Value v) { return map_value({{text_value("$set"), map_value({{text_value("v"), std::move(v)}})}}); };
  auto buf_map = [](const char* text) { return map_value({{text_value("__buf"), text_value(text)}}); };
  // "zz" is not hex and "00ab" is, so the refusal cannot depend on whether the text would decode
  // to bytes.
  const Value updates[] = {set_v(buf_map("zz")), set_v(buf_map("00ab")), js(R"({"$set":{"v.__buf":"00"}})")};
  for (const Value& update : updates) {
    // Each edit can name the genesis as its predecessor because none of the earlier ones was
    // applied.
    const Received e = make_edit_of(alice, root, root, 10, update);
    auto r = receive(e);
    // A refusal is an outcome, not an error: receive succeeds and the kind and reason say what
    // happened.
    ASSERT_TRUE(r.ok()) << diagnostic(update) << ": " << r.error().display();
    EXPECT_EQ(r->kind, InboundOutcome::Kind::Rejected) << diagnostic(update);
    EXPECT_NE(r->reason.find("a map whose only key is \"__buf\""), std::string::npos) << r->reason;
    // A map in the update is refused outright; a dotted path makes the map
    // only in the state it meets, so that edit is kept aside.
    EXPECT_EQ(logged(e.hash), r->reason.rfind("kept aside: ", 0) == 0) << diagnostic(update);

    // The same update parses without complaint on the local road; the refusal comes when the edit
    // is applied, as an error this time.
    auto local = edit_document(*store, eq_hash({}, root), parse_update(update).value(), Bytes(32, 0xaa));
    ASSERT_FALSE(local.ok()) << diagnostic(update);
    EXPECT_EQ(local.error().kind, StoreError::Kind::InvalidShape) << local.error().display();
  }
  EXPECT_EQ(row(root).prev_edit, std::nullopt);  // the genesis state alone
  EXPECT_TRUE(persistence->get_document(root).ok());
  // A sibling key, or a value that is not text, keeps the map a map.
  ASSERT_TRUE(edit(root, R"({"$set":{"v":{"__buf":"zz","x":1},"w":{"__buf":7}}})").ok());
  Document want = note_doc("a");
  want.set("v", map_value({{text_value("__buf"), text_value("zz")}, {text_value("x"), int_value(1)}}));
  want.set("w", map_value({{text_value("__buf"), int_value(7)}}));
  EXPECT_EQ(canonical_cbor_bytes(row(root).doc.value()).value(), canonical_cbor_bytes(want.value()).value())
      << diagnostic(row(root).doc.value());
  expect_rows_read_back();
  // The parent's delete and peer discovery still read every row.
  ASSERT_TRUE(edit(root, R"({"$delete":true})").ok());
  // The child went with its parent, so the delete had to find and read its row.
  EXPECT_FALSE(has_row(child));
  EXPECT_TRUE(peer_discover(*store, alice.uid, Bytes(32, 0x5a), 0).ok());
}

TEST_F(SoundnessTest, AStateNestedPastTheReaderIsRefusedBeforeAnythingIsWritten) {
  const Hash32 root = genesis(note_doc("a"));
  // The root map is one level; a path of 255 segments to {} nests 256.
  auto deepest = edit(root, ("{\"$set\":{\"" + path_of(255) + "\":{}}}").c_str());
  ASSERT_TRUE(deepest.ok()) << deepest.error().display();
  // Taken after the accepted edit, so the later comparison shows only what the refused one added.
  const size_t before = logged_count(root);
  // One more segment makes 257 levels, the first depth past the limit.
  auto too_deep = edit(root, ("{\"$set\":{\"" + path_of(256) + "\":{}}}").c_str());
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().display(), "invalid field shape: state cannot be stored: json: nesting exceeds 256 levels");
  EXPECT_EQ(logged_count(root), before);
  expect_rows_read_back();

  // Two received edits, each well within the limits, that together nest 300
  // levels: the second is refused.
  const Hash32 other = genesis(note_doc("b"));
  // The predecessor is the genesis here and the first edit's hash in the second, so the two form a
  // chain and the second meets the deep state the first left.
  const Received first = make_edit(alice, other, other, 10, ("{\"$set\":{\"" + path_of(200) + "\":{}}}").c_str());
  ASSERT_EQ(receive(first).value(), InboundOutcome::applied());
  std::string nested = "{}";
  // The loop wraps {} 99 times, giving 100 maps inside each other. The dotted path is a single
  // flat key in the update, so the update alone nests only 102 levels and passes any check made on
  // it by itself.
  for (int i = 0; i < 99; i++) nested = "{\"k\":" + nested + "}";
  const Received second =
      make_edit(alice, other, first.hash, 11, ("{\"$set\":{\"" + path_of(201) + "\":" + nested + "}}").c_str());
  auto r = receive(second);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->kind, InboundOutcome::Kind::Rejected);
  EXPECT_NE(r->reason.find("nesting exceeds 256 levels"), std::string::npos) << r->reason;
  // Too deep only on the state it meets: kept aside, the state unchanged.
  EXPECT_EQ(r->reason.rfind("kept aside: ", 0), 0u) << r->reason;
  // The head is still the first edit, so one kept aside does not become the predecessor of what
  // follows.
  EXPECT_EQ(row(other).prev_edit, first.hash);
  expect_rows_read_back();
}

TEST_F(SoundnessTest, AValueTheStoredFormCannotHoldExactlyIsRefusedOnBothRoads) {
  // Int is wider than 64 bits, so this shift does not overflow and the value can be built at all.
  const Int two_64 = Int(1) << 64;
  struct Case {
    const char* name;
    Value v;
    const char* why;  // in the refusal
  } cases[] = {
      {"NaN", float_value(std::nan("")), "unsupported value: NaN"},
      {"infinity", float_value(HUGE_VAL), "unsupported value: an infinite number"},
      {"minus infinity in a list", array_value({int_value(1), float_value(-HUGE_VAL)}),
       "unsupported value: an infinite number"},
      {"2^64", int_value(two_64), "unsupported value: an integer outside 64 bits"},
      {"-2^64-1 in a map", map_value({{text_value("k"), int_value(-two_64 - 1)}}),
       "unsupported value: an integer outside 64 bits"},
      {"a repeated key", map_value({{text_value("k"), int_value(1)}, {text_value("k"), int_value(2)}}),
       "unsupported value: a repeated key 'k'"},
  };
  auto set_v = [](Value v) { return map_value({{text_value("$set"), map_value({{text_value("v"), std::move(v)}})}}); };
  const Hash32 root = genesis(note_doc("a"));
  for (const Case& c : cases) {
    const Received e = make_edit_of(alice, root, root, 10, set_v(c.v));
    auto r = receive(e);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->kind, InboundOutcome::Kind::Rejected) << c.name;
    EXPECT_NE(r->reason.find(c.why), std::string::npos) << c.name << ": " << r->reason;
    // The value itself is at fault, whatever state it meets, so unlike an edit kept aside this one
    // is not logged.
    EXPECT_FALSE(logged(e.hash)) << c.name;

    // parse_update must accept these values for this line to work; edit_document is what refuses
    // them.
    auto local = edit_document(*store, eq_hash({}, root), parse_update(set_v(c.v)).value(), Bytes(32, 0xaa));
    ASSERT_FALSE(local.ok()) << c.name;
    EXPECT_EQ(local.error().kind, StoreError::Kind::InvalidShape) << c.name << ": " << local.error().display();
    EXPECT_NE(local.error().display().find(c.why), std::string::npos) << local.error().display();
  }
  // The one entry is the genesis, so neither road wrote anything in six cases.
  EXPECT_EQ(logged_count(root), 1u);


  // What the stored form holds exactly is stored, and reads back as it was.
  const Value exact[] = {int_value(Int(UINT64_MAX)), int_value(Int(INT64_MIN)), float_value(-0.0),
                         float_value(1e300), float_value(2.0), float_value(DBL_MIN / 4)};
  int64_t time = 10;
  for (const Value& v : exact) {
    ASSERT_TRUE(edit_document(*store, eq_hash({}, root), parse_update(set_v(v)).value(), Bytes(32, 0xaa)).ok())
        << diagnostic(v);
    EXPECT_EQ(canonical_cbor_bytes(*row(root).doc.get("v")).value(), canonical_cbor_bytes(v).value()) << diagnostic(v);
    // Each value gets a fresh document, so the received edit can name a genesis as its
    // predecessor, while the local edits pile up on root.
    const Hash32 other = genesis(note_doc("b" + diagnostic(v)));
    EXPECT_EQ(receive(make_edit_of(alice, other, other, time++, set_v(v))).value(), InboundOutcome::applied())
        << diagnostic(v);
    EXPECT_EQ(canonical_cbor_bytes(*row(other).doc.get("v")).value(), canonical_cbor_bytes(v).value())
        << diagnostic(v);
  }
  expect_rows_read_back();
}

// Random values, odd ones included, set by random edits on both roads: what
// the store accepts it keeps exactly as the edit made it.
TEST_F(SoundnessTest, RandomEditsOnBothRoadsStoreExactlyWhatTheyMade) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing round comes
  // back on the next run. Adding or moving a call to pick changes every later value.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  // The first six atoms must stay integers, since $inc draws its amount from them by index. Two of
  // the six lie outside 64 bits.
  const Value atoms[] = {int_value(0), int_value(-1), int_value(Int(UINT64_MAX)), int_value(Int(INT64_MIN)),
                         int_value(Int(1) << 64), int_value(-(Int(1) << 64) - 1), float_value(0.5),
                         float_value(-0.0), float_value(std::nan("")), float_value(HUGE_VAL),
                         float_value(-HUGE_VAL), float_value(1e308), text_value(""), text_value("__buf"),
                         text_value("zz"), bytes_value({0, 0xff}), bool_value(true), null_value()};
  // With so few keys, repeated keys and maps whose only key is "__buf" turn up often, and both are
  // forms the store refuses.
  const char* const keys[] = {"a", "b", "__buf", ""};
  // A std::function rather than auto, because the lambda calls itself by name.
  std::function<Value(int)> random_value = [&](int depth) -> Value {
    // Depths 0 to 3 may open a list or a map and depth 4 gives only atoms, which ends the
    // recursion. Picks 0 and 3 both land in the default, so about half of the values above that
    // depth are atoms.
    switch (depth > 3 ? 0 : pick(4)) {
      case 1: {
        Value a = array_value();
        for (size_t i = pick(3); i > 0; i--) a.array.push_back(random_value(depth + 1));
        return a;
      }
      case 2: {
        Value m = map_value();
        for (size_t i = pick(3); i > 0; i--) m.map.push_back({text_value(keys[pick(4)]), random_value(depth + 1)});
        return m;
      }
      default: return atoms[pick(std::size(atoms))];
    }
  };
  const char* const fields[] = {"v", "w", "n"};
  auto random_update = [&]() {
    const char* op = pick(3) == 0 ? "$inc" : "$set";
    // The second character tells "$inc" from "$set". An increment takes an integer atom, while a
    // set takes a value of any shape.
    Value arg = op[1] == 'i' ? atoms[pick(6)] : random_value(0);
    return map_value({{text_value(op), map_value({{text_value(fields[pick(3)]), std::move(arg)}})}});
  };

  Document start = note_doc("random");
  // Two below the unsigned limit, so adding UINT64_MAX to it leaves the 64-bit range and must be
  // refused, while adding -1 fits.
  start.set("n", int_value(Int(UINT64_MAX) - 2));
  const Hash32 local_root = genesis(start);
  const Hash32 received_root = genesis(note_doc("random received"));
  // The last applied received edit. The next one names it as predecessor, so it moves only on
  // success; a refused edit must not become the head.
  Hash32 head = received_root;
  int64_t time = 10;
  size_t accepted = 0;
  for (int i = 0; i < 300; i++) {
    const bool local = i % 2 == 0;
    const Hash32 root = local ? local_root : received_root;
    const Value update = random_update();
    auto plan = parse_update(update);
    if (!plan) continue;  // an $inc by more than 64 bits
    const Document before = row(root).doc;
    // The expected state is worked out in memory from the row as it was, before the store sees the
    // update. A failure here matters only if the store then accepts the edit.
    auto made = apply_update(before, *plan);
    bool ok = false;
    if (local) {
      ok = edit_document(*store, eq_hash({}, root), *plan, Bytes(32, 0xaa)).ok();
    } else {
      const Received e = make_edit_of(alice, root, head, time++, update);
      auto r = receive(e);  // an $inc of a field that is no number fails outright
      ok = r.ok() && r->kind == InboundOutcome::Kind::Applied;
      if (ok) head = e.hash;
    }
    const Document after = row(root).doc;
    if (!ok) {
      // A refused edit must leave the row as it was, on either road.
      EXPECT_EQ(canonical_cbor_bytes(after).value(), canonical_cbor_bytes(before).value()) << diagnostic(update);
      continue;
    }
    accepted++;
    // The result wraps an optional document, so both layers are checked before the double
    // dereference.
    ASSERT_TRUE(made.ok() && made.value()) << diagnostic(update);
    EXPECT_EQ(canonical_cbor_bytes(after).value(), canonical_cbor_bytes(**made).value())
        << diagnostic(update) << " stored as " << diagnostic(after.value());
    // The stored text reads back as the same value once more.
    EXPECT_EQ(canonical_cbor_bytes(json_text_to_value(value_to_json_text(after.value()).value()).value()).value(),
              canonical_cbor_bytes(after.value()).value());
  }
  // Without this floor the test would still pass if the store refused nearly everything.
  EXPECT_GT(accepted, 50u);
  expect_rows_read_back();
}

TEST_F(SoundnessTest, BothRoadsRefuseTheSameRetyping) {
  struct Case {
    const char* update;
    const char* why;
  } cases[] = {
      {R"({"$set":{"_type":"nosuchtype"},"$unset":{"title":""}})", "to an unregistered type, dropping a required field"},
      {R"({"$set":{"_type":"nosuchtype"}})", "to an unregistered type"},
      {R"({"$set":{"_type":"task"},"$unset":{"title":""}})", "to a registered type, against both schemas"},
      {R"({"$unset":{"_type":"","title":""}})", "dropping the type keeps its schema"},
  };
  // The second case drops nothing and is still refused, so the unregistered type is enough by
  // itself. Each case gets its own note, and the local attempt must leave its head at the genesis
  // for the received one to follow.
  for (const Case& c : cases) {
    const Hash32 root = genesis(note_doc(c.why));
    auto local = edit(root, c.update);
    ASSERT_FALSE(local.ok()) << c.why;
    EXPECT_EQ(local.error().kind, StoreError::Kind::SchemaViolation) << c.why << ": " << local.error().display();
    const Received e = make_edit(alice, root, root, 10, c.update);
    auto received = receive(e);
    ASSERT_TRUE(received.ok()) << c.why << ": " << received.error().display();
    EXPECT_EQ(received->kind, InboundOutcome::Kind::Rejected) << c.why;
    // The schema can only be checked against the state the edit meets, so the received edit is
    // kept aside and not refused outright.
    EXPECT_EQ(received->reason.rfind("kept aside: schema validation failed", 0), 0u) << received->reason;
    EXPECT_EQ(row(root).prev_edit, std::nullopt) << c.why;
    EXPECT_EQ(row(root).doc.doc_type_string(), "note") << c.why;
  }
  // A retyping both schemas accept lands on both roads.
  const Hash32 root = genesis(note_doc("fine"));
  // Two notes are used because the first local edit moves its document's head, which a received
  // edit naming the genesis would no longer follow.
  ASSERT_TRUE(edit(root, R"({"$set":{"_type":"task"}})").ok());
  const Hash32 other = genesis(note_doc("fine too"));
  EXPECT_EQ(receive(make_edit(alice, other, other, 10, R"({"$set":{"_type":"task"}})")).value(),
            InboundOutcome::applied());
}

TEST_F(SoundnessTest, ASaveStoresExactlyTheSavedContentWhateverItsKeys) {
  struct Case {
    const char* name;
    const char* old_json;  // user content, added to a note
    const char* new_json;
  } cases[] = {
      // Found by the diff's fuzz target: CBOR 82 a1 60 a0 a1 60 a1 60 60.
      {"empty keys nested", R"({"":{}})", R"({"":{"":""}})"},
      {"empty key below a named one", R"({"m":{"":1,"k":1}})", R"({"m":{"":2,"k":1}})"},
      {"dotted key below a named one", R"({"m":{"a.b":1}})", R"({"m":{"a.b":2}})"},
      {"dotted key dropped", R"({"m":{"a.b":1,"a":{"b":1}}})", R"({"m":{"a":{"b":1}}})"},
      {"dotted key added deep", R"({"m":{"n":{"x":1}}})", R"({"m":{"n":{"x":1,"y.z":{"":3}}}})"},
      {"empty top-level key", R"({"":1})", R"({"":2,"x":1})"},
      {"unchanged dotted top-level key", R"({"a.b":1,"x":1})", R"({"a.b":1,"x":2})"},
  };
  // A path m.a.b means b inside a inside m, so it cannot name the key "a.b" held by m. Changing
  // that key from 1 to 2 must be saved some other way, without creating or touching m's "a".
  for (const Case& c : cases) {
    Document before = note_doc("t");
    for (const MapEntry& e : js(c.old_json).map) before.set(e.key.text, e.value);
    Document after = before;
    // Old keys are taken out before the new ones go in, so a key missing from new_json would be
    // gone from after. The lookup cannot come up empty, since before was given the same keys just
    // above.
    for (const MapEntry& e : js(c.old_json).map) after.entries().erase(std::find_if(
        after.entries().begin(), after.entries().end(), [&](const MapEntry& x) { return x.key == e.key; }));
    for (const MapEntry& e : js(c.new_json).map) after.set(e.key.text, e.value);
    const Hash32 root = genesis(before);

    // The plan comes from the stored row and not from the document in memory, as a save made after
    // reading the row would.
    auto plan = save_update(user_content(row(root).doc), user_content(after));
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().display();
    ASSERT_TRUE(plan.value()) << c.name;
    auto saved = edit_document(*store, eq_hash({}, root), **plan, Bytes(32, 0xaa));
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().display();
    // The whole document is compared and not only its user content, so the save must leave the
    // note's other fields alone.
    EXPECT_EQ(canonical_cbor_bytes(row(root).doc.value()).value(), canonical_cbor_bytes(after.value()).value())
        << c.name << ": " << diagnostic(row(root).doc.value());
  }
  // A top-level key holding a dot that changes cannot be named by any
  // update: the save is refused rather than storing something else.
  Document before = note_doc("t");
  before.set("a.b", int_value(1));
  Document after = before;
  after.set("a.b", int_value(2));
  // The last case above keeps its dotted top-level key unchanged and saves well, so it is the
  // change from 1 to 2 that is refused. The refusal comes from the planning step, before any store
  // is involved.
  auto refused = save_update(user_content(before), user_content(after));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid field shape: a top-level key holding a dot cannot be saved: 'a.b'");
}

TEST_F(SoundnessTest, ADeleteRacingChildEditsLeavesEachDocumentLiveOrTrashedAndLosesNoEdit) {
  store->validation = false;  // the write rules are not what this is about
  // The interleaving differs from run to run, so many short rounds give the delete a chance to
  // land before, between and after the increments.
  for (int round = 0; round < 60; round++) {
    const Hash32 parent = genesis(note_doc("parent " + std::to_string(round)));
    Document c = note_doc("child " + std::to_string(round));
    c.set("parent", hv(parent));
    c.set("n", int_value(0));
    const Hash32 child = genesis(c);

    // Both threads spin on this flag until it is set, so that the time spent creating the second
    // one does not let the first finish alone.
    std::atomic<bool> go{false};
    // Counts only increments that returned ok; one that comes after the child is trashed is
    // expected to fail and is left out.
    std::atomic<int> acked{0};
    std::thread incs([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 4; i++)
        if (edit(child, R"({"$inc":{"n":1}})").ok()) acked++;
    });
    std::thread deletion([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_TRUE(edit(parent, R"({"$delete":true})").ok());
    });
    go = true;
    // Both threads must be done before the rows and the count are read, or the checks would race
    // with them.
    incs.join();
    deletion.join();

    const bool live = has_row(child);
    const bool trashed = persistence->get_trash(child).value().has_value();
    EXPECT_FALSE(live && trashed) << "round " << round;
    // The delete succeeds in each round and takes the child along, so finding it live, or in
    // neither place, would mean an edit slipped past the delete.
    EXPECT_TRUE(trashed) << "round " << round;
    // The restore brings back the state with every acknowledged edit in it.
    ASSERT_TRUE(edit(parent, R"({"$restore":true})").ok()) << "round " << round;
    ASSERT_TRUE(has_row(child)) << "round " << round;
    // If two of the four increments were acknowledged, n must be 2. Less means an edit was lost on
    // the way through the trash, and more means one that reported failure was applied after all.
    EXPECT_EQ(row(child).doc.get("n")->integer, Int(acked.load())) << "round " << round;
    // The restore moves the child rather than copying it, so no trash entry stays behind beside
    // the live row.
    EXPECT_FALSE(persistence->get_trash(child).value().has_value()) << "round " << round;
  }
}

}  // namespace
}  // namespace ds
