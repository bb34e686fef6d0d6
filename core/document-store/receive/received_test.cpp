/*
 * Tests what a store does with signed records from peers: each test builds records with the
 * fixture's make_edit or by hand, feeds them in through receive or receive_record, and then reads
 * back the outcome, the log, the stored row, the trash and the rendered note table. The first
 * group checks single outcomes: applied, already known, refused outright, or refused by the state
 * but logged. The later groups deliver one set of records in many orders to fresh stores and
 * expect the same end state from each. The yardstick throughout is replay_log, which rebuilds a
 * document from its log alone and has to agree with the stored row.
 */
#include "document-store/received.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "document-store/envelope.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

// The helpers read through persistence, so a test compares what was stored with what receive
// returned.
class ReceivedTest : public ReceivedFixture {
 protected:
  // Empty when the hash is not in the log. The tests use this to tell an edit that was kept aside
  // from one refused outright.
  std::optional<LogEntry> logged(const Hash32& h) { return persistence->get_log_entry(h).value(); }
  // A row without prev_edit has had no edit applied yet, and its head is then the root itself. An
  // edit made with this value as prev continues the stored state.
  Hash32 logged_head(const Hash32& root) { return row(root).prev_edit.value_or(root); }
  // A missing title and a title that is not text both come back as an empty string.
  std::string title(const Hash32& root) {
    const Value* t = row(root).doc.get("title");
    return t && t->is_text() ? t->text : "";
  }
  // The bytes of `r` with the first encoding of `placeholder` (a text value)
  // replaced by `with`, signed again by `by`.
  Received splice(const Identity& by, Received r, const Hash32& root, int64_t time,
                  const std::string& placeholder, const Bytes& with) {
    // The needle is the whole encoded item with its length header: "HOLE" is 64 48 4f 4c 45.
    // Replacing the header too means `with` has to bring its own, and lets a test put in an item
    // of another kind or bytes that are no item at all. The placeholder must occur in `r`.
    Bytes needle = canonical_cbor_bytes(text_value(placeholder)).value();
    auto at = std::search(r.bytes.begin(), r.bytes.end(), needle.begin(), needle.end());
    EXPECT_NE(at, r.bytes.end());
    // Taken as an index before the erase, because erasing invalidates the iterator.
    const size_t pos = size_t(at - r.bytes.begin());
    r.bytes.erase(r.bytes.begin() + pos, r.bytes.begin() + pos + needle.size());
    r.bytes.insert(r.bytes.begin() + pos, with.begin(), with.end());
    // Hash and signature are made again over the new bytes, so the record still passes the author
    // check and is judged by its content. The root and time given here must be those of the edit,
    // since the signature covers them.
    r.hash = sha256_digest(r.bytes);
    r.signatures = {keys->sign(by, r.hash, signing_payload(root, time).value())};
    return r;
  }
};

// Refused outright: nothing written. Refused by the state it meets: logged
// (served to peers, judged again when an earlier edit arrives), the state
// and the rendered tables unchanged.
TEST_F(ReceivedTest, RefusalsChangeNoState) {
  const Hash32 root = genesis(note_doc("a"));
  // The rule "none" on title refuses a change that is otherwise well signed and fits the schema,
  // so the write rules are the one thing left to refuse it.
  const Hash32 locked = genesis(note_doc("a", 1, R"({"title":"none","$delete":"any"})"));
  Hash32 unknown{};
  unknown.fill(0x77);
  // Carries the bytes of alice's edit with the signatures of bob's edit of the same update: the
  // signatures are real, but they belong to another identity than the author.
  Received forged = make_edit(alice, root, root, 5, R"({"$set":{"title":"b"}})");
  forged.signatures = make_edit(bob, root, root, 5, R"({"$set":{"title":"b"}})").signatures;
  Received unsigned_edit = make_edit(alice, root, root, 5, R"({"$set":{"title":"c"}})");
  unsigned_edit.signatures.clear();
  // Here the signer is the author, but the signature was made for the edit that sets "e" while the
  // bytes set "d". The hash differs, so the signature does not cover these bytes.
  Received tampered = make_edit(alice, root, root, 5, R"({"$set":{"title":"d"}})");
  tampered.signatures = make_edit(alice, root, root, 5, R"({"$set":{"title":"e"}})").signatures;
  // A null in the last argument leaves that field out of the envelope, so there is no author to
  // check a signature against.
  Received anonymous = make_edit(alice, root, root, 5, R"({"$set":{"title":"f"}})", R"({"uid":null})");

  struct Case {
    const char* name;
    Received edit;
    std::string reason;
    bool kept = false;  // refused by the state it meets: kept aside, logged
  } cases[] = {
      {"unknown root", make_edit(alice, unknown, unknown, 5, R"({"$set":{"title":"b"}})"),
       "edit references unknown root " + hash_hex(unknown)},
      {"signed by another identity", forged, "edit is not signed by its author"},
      {"no signature", unsigned_edit, "edit is not signed by its author"},
      {"signature of other bytes", tampered, "edit is not signed by its author"},
      {"no author", anonymous, "edit is not signed by its author"},
      {"schema", make_edit(alice, root, root, 5, R"({"$unset":{"title":""}})"),
       "kept aside: schema validation failed: 1 error(s)", true},
      {"write rules", make_edit(alice, locked, locked, 5, R"({"$set":{"title":"b"}})"),
       "kept aside: edit validation failed: 1 error(s)", true},
  };
  // A refusal is an outcome and not an error, so ok() holds for all of these cases. An error would
  // mean that the store itself failed.
  for (const Case& c : cases) {
    auto r = receive(c.edit);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.value(), InboundOutcome::rejected(c.reason)) << c.name;
    EXPECT_EQ(logged(c.edit.hash).has_value(), c.kept) << c.name;
  }
  EXPECT_EQ(title(root), "a");
  // Still empty: the edits that were logged and kept aside did not become the head of the
  // document.
  EXPECT_FALSE(row(root).prev_edit);
  // This also needs the two genesis calls above to have sent nothing to the renderer, so it holds
  // as long as the fixture stores a genesis without rendering it.
  EXPECT_TRUE(renderer->batches.empty());
}

// Everything that would fail the same way on every delivery is Rejected
// with its reason (so a cursor moves past it) and writes nothing; an honest
// edit after it lands, on a state no larger than before.
TEST_F(ReceivedTest, HostileRecordsAreRefusedWithTheirReason) {
  const Hash32 root = genesis(note_doc("a"));
  // The update is written as JSON with the text "HOLE" where the hostile value goes, because JSON
  // cannot express broken, very deep or ambiguous CBOR. The root and time 5 are passed to both
  // calls so that the new signature matches the edit.
  auto edit_with = [&](const char* placeholder_update, const Bytes& with) {
    return splice(alice, make_edit(alice, root, root, 5, placeholder_update), root, 5, "HOLE", with);
  };
  // 0x81 opens an array of one element, so this is 1000 arrays inside each other around the
  // integer 0. It takes 1001 bytes, which shows that depth is bounded apart from size.
  Bytes deep_array(1000, 0x81);
  deep_array.push_back(0x00);
  Bytes deep_map;
  // Each round adds a map of one pair (a1) with the key "k" (61 6b), whose value is the next map.
  // After 300 rounds the closing 0x00 is the innermost value.
  for (int i = 0; i < 300; i++) deep_map.insert(deep_map.end(), {0xa1, 0x61, 'k'});
  deep_map.push_back(0x00);
  // 17 MiB is 17825792 bytes, one MiB more than the 16777216 named in the refusal.
  const uint32_t huge = 17u << 20;
  // 0x7a announces a text with a four-byte length, highest byte first: 17 << 20 is 0x01100000, so
  // the length bytes are 01 10 00 00. The length is true to the content, so the item is well
  // formed and its size is what refuses it.
  Bytes huge_text{0x7a, uint8_t(huge >> 24), uint8_t(huge >> 16), uint8_t(huge >> 8), uint8_t(huge)};
  huge_text.resize(huge_text.size() + huge, 'a');
  // The integer 1 encodes to one byte, so this array is about 1 MB and stays far below the byte
  // bound. It is refused by the number of values, 1000000 against 131072.
  Array million(1000000, int_value(1));
  // 100000 pairs alone would fit under 131072. The case is refused because keys and values both
  // count, which makes 200000.
  Map wide;
  for (int i = 0; i < 100000; i++) wide.push_back({text_value("k" + std::to_string(i)), int_value(i)});
  // Two `update` entries: what the signature covers reads two ways.
  Bytes two_updates = make_edit(alice, root, root, 5, R"({"$set":{"title":"x"}})").bytes;
  {
    // The second entry is appended to the decoded pairs directly, since setting the field by its
    // key would replace the first one instead of repeating it.
    Value env = decode_cbor_item(two_updates).value();
    env.map.push_back({text_value("update"), js(R"({"$set":{"title":"y"}})")});
    two_updates = canonical_cbor_bytes(env).value();
  }
  // The "{}" edit just supplies a Received to fill in: bytes, hash and signatures are all
  // replaced, and the signature covers the envelope with both updates.
  Received repeated_update = make_edit(alice, root, root, 5, "{}");
  repeated_update.bytes = two_updates;
  repeated_update.hash = sha256_digest(two_updates);
  repeated_update.signatures = {keys->sign(alice, repeated_update.hash, signing_payload(root, 5).value())};
  // Built from pairs instead of JSON text, so that both titles reach the encoded update.
  Value repeated_set = map_value({{text_value("$set"), map_value({{text_value("title"), text_value("p")},
                                                                  {text_value("title"), text_value("q")}})}});

  struct Case {
    const char* name;
    Received edit;
    std::string reason;  // the start of it
    bool kept = false;   // refused by the state it meets: kept aside, logged
  } cases[] = {
      {"undecodable bytes", splice(alice, make_edit(alice, root, root, 5, "{}"), root, 5, "note", Bytes{0xff}),
       "record does not decode: "},
      {"1000-deep array", edit_with(R"({"$set":{"x":"HOLE"}})", deep_array), "record does not decode: "},
      {"300-deep map", edit_with(R"({"$set":{"x":"HOLE"}})", deep_map), "record does not decode: "},
      {"1e6-element array", make_edit_of(alice, root, root, 5, map_value({{text_value("$set"),
                                                                           map_value({{text_value("x"), array_value(million)}})}})),
       "record refused: invalid field shape: state cannot be stored: more than 131072 values"},
      {"100k-key map", make_edit_of(alice, root, root, 5, map_value({{text_value("$set"),
                                                                      map_value({{text_value("x"), map_value(wide)}})}})),
       "record refused: invalid field shape: state cannot be stored: more than 131072 values"},
      {"17 MiB text", edit_with(R"({"$set":{"x":"HOLE"}})", huge_text),
       "record cannot be stored: larger than 16777216 bytes"},
      {"two update entries", repeated_update, "record refused: invalid field shape: state cannot be stored: "},
      {"$set with a repeated key", make_edit_of(alice, root, root, 5, repeated_set),
       "record refused: invalid field shape: state cannot be stored: "},
      {"$inc on a text field", make_edit(alice, root, root, 5, R"({"$inc":{"title":1}})"),
       "kept aside: operator: $inc on non-numeric field 'title'", true},
      {"update not a map", make_edit(alice, root, root, 5, "{}", R"({"update":3})"),
       "inbound edit refused: operator: invalid update shape: update must be a CBOR map"},
      {"$set of a number", make_edit(alice, root, root, 5, R"({"$set":5})"), "inbound edit refused: "},
      {"no update", make_edit(alice, root, root, 5, "{}", R"({"update":null})"),
       "inbound edit refused: operator: invalid update shape: edit envelope missing `update`"},
      {"neither root nor prev", make_edit(alice, root, root, 5, R"({"$set":{"title":"b"}})", R"({"root":null,"prev":null})"),
       "inbound edit refused: missing required field: root"},
  };
  // The encoded size shows whether a refused record left anything in the state, such as a stray
  // field, which comparing the title alone would miss.
  const size_t before = canonical_cbor_bytes(row(root).doc).value().size();
  for (const Case& c : cases) {
    auto r = receive(c.edit);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.value().kind, InboundOutcome::Kind::Rejected) << c.name;
    // rfind with position 0 can match at the start only, so this is a prefix test. Several of the
    // expected texts stop before the detail that follows the colon.
    EXPECT_EQ(r.value().reason.rfind(c.reason, 0), 0u) << c.name << ": " << r.value().reason;
    EXPECT_EQ(logged(c.edit.hash).has_value(), c.kept) << c.name;
  }
  EXPECT_EQ(title(root), "a");
  EXPECT_EQ(canonical_cbor_bytes(row(root).doc).value().size(), before);
  // Its prev is the root, which is still the head after all the refusals, and it lands as if they
  // had not come.
  auto honest = receive(make_edit(alice, root, root, 6, R"({"$set":{"title":"b"}})"));
  ASSERT_TRUE(honest.ok());
  EXPECT_EQ(honest.value(), InboundOutcome::applied());
  EXPECT_EQ(title(root), "b");

  // A local write past a bound is refused with the same text.
  auto local = edit(root, R"({"$set":{"title":"c"}})", alice.uid);
  ASSERT_TRUE(local.ok());
  // The plan parses without trouble: the bound is on the state an update would leave, so it is met
  // in edit_document.
  auto plan = parse_update(map_value({{text_value("$set"), map_value({{text_value("x"), array_value(million)}})}}));
  ASSERT_TRUE(plan.ok());
  auto big = edit_document(*store, eq_hash({}, root), plan.value(), alice.uid);
  ASSERT_FALSE(big.ok());
  // Searched for anywhere in the text, because the local error puts other words before it than a
  // received edit's refusal does.
  EXPECT_NE(big.error().display().find("state cannot be stored: more than 131072 values"), std::string::npos)
      << big.error().display();
}

// One road for every received record: a genesis is checked and created, an
// edit goes the edit road, each decoded and hashed once.
TEST_F(ReceivedTest, OneRoadTakesNewDocumentsAndEditsAlike) {
  Document doc = note_doc("new", 7);
  // The author has to be the identity that signs below, or the genesis would be refused for its
  // signature.
  doc.set("uid", bytes_value(alice.uid));
  const Bytes bytes = hashable_view(doc).value();
  // The root of a document is the digest of its own genesis bytes, so the bytes sent and the bytes
  // hashed must be the same.
  const Hash32 root = sha256_digest(bytes);
  // A genesis is signed over its type and time, while an edit is signed over its root and time, as
  // in splice.
  const std::vector<SignatureEntry> sigs{keys->sign(alice, root, signing_payload("note", 7).value())};
  auto created = receive_record(*store, bytes, sigs, Bytes(32, 0x5a));
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(created.value(), InboundOutcome::applied());
  EXPECT_EQ(title(root), "new");
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE hash = x'" + to_hex(root) + "'"), 1);
  // The same record again is neither an error nor a refusal, and it creates nothing a second time.
  EXPECT_EQ(receive_record(*store, bytes, sigs, Bytes(32, 0x5a)).value(), InboundOutcome::already_known());

  const Received e = make_edit(alice, root, root, 8, R"({"$set":{"title":"edited"}})");
  // receive_record is given no hash and no hint whether this is a genesis or an edit. It works out
  // both from the bytes.
  EXPECT_EQ(receive_record(*store, e.bytes, e.signatures, Bytes(32, 0x5a)).value(), InboundOutcome::applied());
  EXPECT_EQ(title(root), "edited");

  // The refusals of the genesis road.
  Document other = note_doc("other", 9);
  other.set("uid", bytes_value(alice.uid));
  const Bytes other_bytes = hashable_view(other).value();
  const Hash32 other_root = sha256_digest(other_bytes);
  // The document names alice as its author and bob signs it. The same bytes come back below with
  // alice's signature, so this refusal must leave nothing that blocks or admits them later.
  const std::vector<SignatureEntry> by_bob{keys->sign(bob, other_root, signing_payload("note", 9).value())};
  EXPECT_EQ(receive_record(*store, other_bytes, by_bob, Bytes(32, 0x5a)).value(),
            InboundOutcome::rejected("invalid signature"));
  Document untyped = note_doc("untyped", 9);
  untyped.set("uid", bytes_value(alice.uid));
  untyped.set("title", int_value(3));  // the schema wants text
  const Bytes bad_bytes = hashable_view(untyped).value();
  const Hash32 bad_root = sha256_digest(bad_bytes);
  auto refused = receive_record(*store, bad_bytes, {{keys->sign(alice, bad_root, signing_payload("note", 9).value())}},
                                Bytes(32, 0x5a));
  ASSERT_TRUE(refused.ok());
  // A genesis that fails the schema is refused outright, with no "kept aside" in the reason,
  // unlike an edit that fails it: no earlier record could make it fit.
  EXPECT_EQ(refused.value(), InboundOutcome::rejected("inbound genesis schema validation failed: 1 error(s)"));
  // The ban is set after the signature refusal and the next delivery is signed properly, so the
  // ban is the one reason left to refuse it.
  ASSERT_TRUE(persistence->ban_root(other_root).ok());
  EXPECT_EQ(receive_record(*store, other_bytes, {{keys->sign(alice, other_root, signing_payload("note", 9).value())}},
                           Bytes(32, 0x5a))
                .value(),
            InboundOutcome::rejected("root " + to_hex(other_root) + " is banned on this node"));
  EXPECT_FALSE(has_row(other_root));
  EXPECT_FALSE(has_row(bad_root));
}

TEST_F(ReceivedTest, DirectRoadContinuesTheStoredState) {
  const Hash32 root = genesis(note_doc("a"));
  // Its prev is the stored head, so the edit can be applied to the row as it stands, without a
  // replay.
  const Received e1 = make_edit(alice, root, root, 10, R"({"$set":{"title":"b"}})");
  // The two clock readings bracket the delivery. received_at has to fall between them, while the
  // entry's time stays the 10 written in the edit.
  const int64_t before = int64_t(now_millis());
  ASSERT_EQ(receive(e1).value(), InboundOutcome::applied());
  const int64_t after = int64_t(now_millis());
  DocumentRow r = row(root);
  EXPECT_EQ(title(root), "b");
  EXPECT_EQ(r.prev_edit, e1.hash);
  EXPECT_EQ(r.luid, Bytes(32, 0x5a));
  auto entry = logged(e1.hash);
  ASSERT_TRUE(entry);
  // The log keeps the bytes and signatures exactly as they came, because peers are served from it
  // and have to reach the same hash.
  EXPECT_EQ(entry->cbor, e1.bytes);
  EXPECT_EQ(entry->signatures, e1.signatures);
  EXPECT_EQ(entry->doc_type, "note");
  EXPECT_EQ(entry->time, 10);
  EXPECT_GE(entry->received_at, before);
  EXPECT_LE(entry->received_at, after);
  // updatedAt is the time in the edit, not the moment it arrived.
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') = 'b' AND updatedAt = 10"),
            1);

  // prev without root names the root.
  const Received e3 = make_edit(alice, e1.hash, e1.hash, 12, R"({"$set":{"title":"c"}})", R"({"root":null})");
  // e3 has prev e1 and no root: its root is e1, which is no document here.
  EXPECT_EQ(receive(e3).value(), InboundOutcome::rejected("edit references unknown root " + hash_hex(e1.hash)));
  // No time (or one out of range) would place the edit by each receiver's
  // own clock: refused.
  for (const char* fields : {R"({"time":null})", R"({"time":-4})", R"({"time":"5"})"}) {
    // The prev is the real head, so the missing, negative or text time is all that is wrong with
    // the edit. The time argument 0 is overridden by `fields`.
    const Received e = make_edit(alice, root, logged_head(root), 0, R"({"$inc":{"n":1}})", fields);
    const InboundOutcome got = receive(e).value();
    EXPECT_EQ(got.kind, InboundOutcome::Kind::Rejected) << fields;
    EXPECT_EQ(got.reason.rfind("edit has no time", 0), 0u) << fields << ": " << got.reason;
    // A bad time is part of the signed bytes and stays bad on each delivery, so the edit is
    // refused outright and not logged.
    EXPECT_FALSE(logged(e.hash)) << fields;
  }
}

TEST_F(ReceivedTest, ADuplicateDeliveryIsAppliedOnce) {
  const Hash32 root = genesis(note_doc("a"));
  // $inc is used because applying it twice would show as n = 2, while a repeated $set would leave
  // no trace.
  const Received e = make_edit(alice, root, root, 10, R"({"$inc":{"n":1}})");
  std::vector<std::thread> threads;
  std::atomic<int> applied{0}, known{0};
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      // Four deliveries race for one root. Finding that the hash is not logged and logging it have
      // to be one step under the root's lock, or two threads could both apply the edit.
      auto r = receive(e);
      if (r.ok() && r.value() == InboundOutcome::applied()) applied++;
      if (r.ok() && r.value() == InboundOutcome::already_known()) known++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(applied.load(), 1);
  // The losers are told that the edit is known. A lost race is no failure for the caller.
  EXPECT_EQ(known.load(), 3);
  EXPECT_EQ(row(root).doc.get("n")->integer, 1);
}

TEST_F(ReceivedTest, PrevWithoutRootTakesTheDirectRoad) {
  const Hash32 root = genesis(note_doc("a"));
  // Without a root the edit is taken to belong to the document its prev names, which works here
  // because prev is the genesis itself.
  const Received e = make_edit(alice, root, root, 10, R"({"$set":{"title":"b"}})", R"({"root":null})");
  ASSERT_EQ(receive(e).value(), InboundOutcome::applied());
  EXPECT_EQ(title(root), "b");
  EXPECT_EQ(row(root).prev_edit, e.hash);
  // The entry is logged under the root that was found, so a replay of this root includes it
  // although its envelope names none.
  EXPECT_EQ(logged(e.hash)->root, root);
}

TEST_F(ReceivedTest, ConcurrentEditsReplayFromTheGenesis) {
  // The genesis has a later time than the edits: the replay still starts
  // from it, not from the edit with the earliest time.
  const Hash32 root = genesis(note_doc("a", 1000));
  const Received e1 = make_edit(alice, root, root, 20, R"({"$set":{"title":"b"}})");
  // Made beside e1 with an earlier time but delivered after it. The replay order is the genesis,
  // e2 at 10, e1 at 20, and as they set different fields both results must survive.
  const Received e2 = make_edit(bob, root, root, 10, R"({"$set":{"body":"x"}})");
  ASSERT_EQ(receive(e1).value(), InboundOutcome::applied());
  ASSERT_EQ(receive(e2).value(), InboundOutcome::applied());  // prev is the root, but the head moved on
  DocumentRow r = row(root);
  EXPECT_EQ(title(root), "b");
  ASSERT_TRUE(r.doc.get("body"));
  EXPECT_EQ(r.doc.get("body")->text, "x");
  EXPECT_EQ(r.doc.get("_type")->text, "note");
  EXPECT_EQ(r.prev_edit, e1.hash);  // the last entry of the replay
  // The row shows 20, the time of the last entry in the replay, and not 10 from the edit that
  // arrived last or 1000 from the genesis.
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE updatedAt = 20 AND json_extract(content, '$.body') = 'x'"), 1);

  // The stored row must be what the log gives when replayed from scratch. Otherwise the next edit
  // off the head would change fields it never touched.
  auto replayed = replay_log(*store, root);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(canonical_cbor_bytes(replayed->state).value(), canonical_cbor_bytes(r.doc).value());
  EXPECT_FALSE(replayed->deleted);
}

TEST_F(ReceivedTest, DeletionsTrashTheSubtree) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "replay");
    // The title differs per pass because both use one store: with equal content the second genesis
    // would have the root that the first pass put in the trash.
    const Hash32 root = genesis(note_doc(direct ? "p" : "q"));
    Document child = note_doc("child");
    child.set("parent", hv(root));
    const Hash32 kid = genesis(child);
    // Stays the root on both passes. It is the head in the direct pass, and one edit behind the
    // head once e1 has been applied.
    Hash32 prev = root;
    if (!direct) {
      const Received e1 = make_edit(alice, root, root, 20, R"({"$set":{"title":"b"}})");
      ASSERT_EQ(receive(e1).value(), InboundOutcome::applied());
    }
    // Off the head on the replay road: its prev is the root, the head is e1.
    const Received del = make_edit(bob, root, prev, 30, R"({"$delete":true})");
    ASSERT_EQ(receive(del).value(), InboundOutcome::applied());
    EXPECT_FALSE(has_row(root));
    EXPECT_FALSE(has_row(kid));
    // The child was not named by any edit, yet its trash row carries the same group, author and
    // time as its parent's. The shared group is what lets a restore bring back all that one
    // deletion took.
    for (const Hash32& h : {root, kid}) {
      auto t = persistence->get_trash(h).value();
      ASSERT_TRUE(t);
      EXPECT_EQ(t->grp, del.hash);  // the deleting edit, on both roads
      EXPECT_EQ(t->deleted_by, bob.uid);
      // The deletion's own time, which is the same on each store, and not the local time of the
      // delivery.
      EXPECT_EQ(t->deleted_at, 30);
    }
    // An edit of a document in the trash is logged (served to peers) and
    // kept aside until a restore stands before it.
    const Received late = make_edit(alice, root, del.hash, 40, R"({"$set":{"title":"z"}})");
    EXPECT_EQ(receive(late).value(), InboundOutcome::rejected("kept aside: the document is in the trash"));
    EXPECT_TRUE(logged(late.hash));
    EXPECT_FALSE(has_row(root));
    // The kept-aside edit must not touch the trash row: its group still names the deletion, which
    // a restore needs as its prev.
    EXPECT_EQ(persistence->get_trash(root).value()->grp, del.hash);
  }
}

TEST_F(ReceivedTest, ReplayKeepsADeletionUntilARestore) {
  const Hash32 root = genesis(note_doc("a"));
  // Logged directly, as if they had arrived earlier by another road.
  auto log_edit = [&](const Received& r, const Hash32& prev, int64_t time) {
    // The entry goes into the log and nothing else: the row stays as the genesis left it and no
    // signature is checked, so what follows depends on replay_log alone.
    LogEntry e;
    e.hash = r.hash;
    e.prev = prev;
    e.root = root;
    e.time = time;
    e.cbor = r.bytes;
    ASSERT_TRUE(persistence->append_log(e).ok());
  };
  const Received del = make_edit(alice, root, root, 10, R"({"$delete":true})");
  const Received after_del = make_edit(alice, root, del.hash, 20, R"({"$set":{"title":"b"}})");
  log_edit(del, root, 10);
  log_edit(after_del, del.hash, 20);
  auto r = replay_log(*store, root);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->deleted);
  EXPECT_EQ(r->deleted_by_entry, del.hash);
  // An entry that is kept aside does not move the head, so the deletion stays last although
  // after_del has a later time.
  EXPECT_EQ(r->last_hash, del.hash);
  // An edit after the deletion is kept aside: the trash holds the state the
  // deletion left.
  EXPECT_EQ(r->state.get("title")->text, "a");
  EXPECT_NE(r->aside_reason(after_del.hash), nullptr);

  // A restore names the deleting edit as its prev. That is how it says which deletion it undoes.
  const Received restore = make_edit(alice, root, del.hash, 30, R"({"$restore":true})");
  log_edit(restore, del.hash, 30);
  const Received later = make_edit(alice, root, restore.hash, 40, R"({"$set":{"body":"y"}})");
  log_edit(later, restore.hash, 40);
  // The order is now del at 10, after_del at 20, restore at 30 and later at 40. Each entry is
  // judged by what stands before it, so the restore does not reach back to the edit at 20.
  r = replay_log(*store, root);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->deleted);
  EXPECT_EQ(r->state.get("title")->text, "a");  // still aside: no restore stands before it
  EXPECT_EQ(r->state.get("body")->text, "y");   // after the restore: applied
  EXPECT_EQ(r->last_time, 40);
}

TEST_F(ReceivedTest, ReplayFailures) {
  Hash32 none{};
  none.fill(0x31);
  // A root with no genesis is an error, in contrast to a bad entry under a known root, which is
  // set aside.
  EXPECT_EQ(replay_log(*store, none).error().display(), "document not found");
  const Hash32 root = genesis(note_doc("a"));
  LogEntry bad;
  bad.hash.fill(0x32);
  bad.prev = root;
  bad.root = root;
  bad.time = 5;
  bad.cbor = {0xff};
  ASSERT_TRUE(persistence->append_log(bad).ok());
  // A logged entry that does not decode is kept aside, like any other that
  // cannot apply: the replay goes on past it.
  auto r = replay_log(*store, root);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_NE(r->aside_reason(bad.hash), nullptr);
  EXPECT_EQ(r->aside_reason(bad.hash)->rfind("record does not decode: ", 0), 0u);
  // With no edit applied the replay names the root itself as the last entry, where a stored row
  // has an empty prev_edit. Code that compares the two has to allow for this.
  EXPECT_EQ(r->last_hash, root);
}

TEST_F(ReceivedTest, ValidationOffSkipsOnlyTheWriteRules) {
  store->validation = false;
  // The same rule on title refuses an edit in RefusalsChangeNoState. With validation off it is not
  // consulted.
  const Hash32 root = genesis(note_doc("a", 1, R"({"title":"none"})"));
  EXPECT_EQ(receive(make_edit(alice, root, root, 5, R"({"$set":{"title":"b"}})")).value(), InboundOutcome::applied());
  EXPECT_EQ(title(root), "b");
  // Removing the title breaks the schema, which is still checked: the switch does not let a
  // malformed state into the store.
  const Received bad = make_edit(alice, root, root, 6, R"({"$unset":{"title":""}})");
  EXPECT_EQ(receive(bad).value(), InboundOutcome::rejected("kept aside: schema validation failed: 1 error(s)"));
  EXPECT_EQ(title(root), "b");
}

TEST_F(ReceivedTest, LaterFailuresKeepTheLoggedEdit) {
  const Hash32 root = genesis(note_doc("a"));
  // Makes the last step fail, after the log entry and the row have been written.
  renderer->fail_with = "disk full";
  const Received e = make_edit(alice, root, root, 5, R"({"$set":{"title":"b"}})");
  auto r = receive(e);
  // An error and not a refusal: the edit itself is good, so a caller must not take it for one that
  // was judged and rejected.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "render handler: disk full");
  EXPECT_TRUE(logged(e.hash));
  // A failed render does not take back the edit. The row already shows "b" while the rendered
  // table is behind.
  EXPECT_EQ(title(root), "b");
}

TEST_F(ReceivedTest, ReceivedAndLocalEditsOfOneRootAllLand) {
  const Hash32 root = genesis(note_doc("a"));
  std::vector<Received> received;
  // All four name the root as prev, so once one of the eight edits has landed the others no longer
  // continue the head. Each sets a field of its own, so an edit lost in a race shows as a missing
  // field.
  for (int i = 0; i < 4; i++)
    received.push_back(make_edit(i % 2 ? alice : bob, root, root, 10 + i,
                                 ("{\"$set\":{\"r" + std::to_string(i) + "\":1}}").c_str()));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      auto r = receive(received[i]);
      if (!r.ok() || r.value() != InboundOutcome::applied()) failures++;
    });
    threads.emplace_back([&, i] {
      // Local edits take their turn on the same root. Both kinds read the state and write it back,
      // so without a shared lock one would overwrite the other.
      if (!edit(root, ("{\"$set\":{\"l" + std::to_string(i) + "\":1}}").c_str()).ok()) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const Document doc = row(root).doc;
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(doc.get("r" + std::to_string(i))) << i;
    EXPECT_TRUE(doc.get("l" + std::to_string(i))) << i;
  }
}

// One fresh store that receives a fixed set of edits in a given order.
class ConvergenceRun : public ReceivedFixture {
 public:
  // The same real SQLite files, on tmpfs when there is one: 120 fresh stores
  // would otherwise spend their time waiting for the disk.
  ConvergenceRun() : ReceivedFixture("/dev/shm") {}
  // The fixture is a test class with an abstract body. This empty one lets it be created as a
  // plain object, once per delivery order.
  void TestBody() override {}
  struct Outcome {
    // The row and the rendered table are compared apart, because the table could be stale while
    // the row is right.
    DocumentRow row;
    std::string rendered;
  };
  // A branching history: e1 and e3 both continue the genesis, e2 continues
  // e1, e4 continues e2 with an earlier time than e3, e5 (equal time with
  // e4) continues e3. Edits of one field do not commute, so order matters.
  Outcome deliver(const std::vector<int>& order) {
    // The test framework does not run this object, so setting up and tearing down are called by
    // hand around each delivery.
    SetUp();
    struct EditStep {
      // Points to an earlier step, so its edit and hash exist by the time this step is built.
      int prev;  // -1: the genesis
      int64_t time;
      const char* update;
    } steps[] = {
        {-1, 10, R"({"$set":{"title":"one"}})"},
        {0, 20, R"({"$set":{"title":"two"},"$push":{"tags":"a"}})"},
        {-1, 30, R"({"$set":{"title":"three","body":"x"}})"},
        {1, 25, R"({"$push":{"tags":"b"},"$set":{"body":"y"}})"},
        {2, 25, R"({"$set":{"title":"five"},"$push":{"tags":"c"}})"},
    };
    Document g = note_doc("zero", 5);
    // The genesis starts with an empty list, which gives the $push steps an array to add to.
    g.set("tags", array_value());
    const Hash32 root = genesis(g);
    // genesis() does not render, so the first row is put into the table here, and the edits then
    // update a table that already shows the document.
    EXPECT_TRUE(renderer->render({RenderItem::upsert(render_flat(g, {}, {}, 0, Bytes(32, 0x5a)), root, "note")}).ok());
    std::vector<Received> edits;
    // Odd times are alice's and even ones bob's: the two edits at 25 are by alice, those at 10, 20
    // and 30 by bob.
    for (const EditStep& s : steps)
      edits.push_back(make_edit(s.time % 2 ? alice : bob, root, s.prev < 0 ? root : edits[s.prev].hash, s.time,
                                s.update));
    for (int i : order) {
      // Applied is expected even when an edit arrives before its prev, as e2 does in the orders
      // that deliver it before e1. A missing prev does not hold an edit back.
      auto r = receive(edits[i]);
      EXPECT_TRUE(r.ok() && r.value() == InboundOutcome::applied()) << (r.ok() ? r->reason : r.error().display());
    }
    Outcome out{row(root), {}};
    {
      // The inner block releases the lock on the rendered database before TearDown closes the
      // store.
      auto db = rendered_db->lock();
      sqlite3_stmt* st = nullptr;
      // Sorted by hash, so the text depends on the content of the table and not on the order in
      // which rows were written.
      sqlite3_prepare_v2((**db).get(), "SELECT hex(hash), updatedAt, content FROM note ORDER BY hash", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < 3; c++)
          out.rendered += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "|";
      sqlite3_finalize(st);
    }
    TearDown();
    return out;
  }
};

TEST(ConvergenceTest, EveryDeliveryOrderGivesTheSameStateAndRows) {
  // next_permutation returns false after the last order in sorted sequence, so starting sorted is
  // what makes the loop visit all 5! = 120.
  std::vector<int> order{0, 1, 2, 3, 4};
  std::optional<ConvergenceRun::Outcome> first;
  int runs = 0;
  do {
    ConvergenceRun run;
    ConvergenceRun::Outcome got = run.deliver(order);
    // A fatal failure inside deliver leaves only that function, so it has to be looked for here to
    // stop the loop.
    if (::testing::Test::HasFatalFailure()) return;
    if (!first) {
      first = got;
      // The order is by time, not by prev: e1 at 10, e2 at 20, e4 and e5 at 25, e3 at 30. e5 was
      // made on top of e3 and still sorts before it, so "three" overrides "five", and "x"
      // overrides the "y" of e4.
      EXPECT_EQ(got.row.doc.get("title")->text, "three");  // e3 has the latest time
      EXPECT_NE(got.rendered.find("three"), std::string::npos);
      EXPECT_EQ(got.row.doc.get("body")->text, "x");
    } else {
      EXPECT_EQ(got.row.doc, first->row.doc) << ::testing::PrintToString(order);
      // The head must agree too, or stores with equal fields would build their next edit on
      // different prevs.
      EXPECT_EQ(got.row.prev_edit, first->row.prev_edit) << ::testing::PrintToString(order);
      EXPECT_EQ(got.rendered, first->rendered) << ::testing::PrintToString(order);
    }
    runs++;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 120);
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

using namespace testing_fixture;

class TrustAll : public DocumentVerifier {
 public:
  // Used on stores that take records made on another Node. What those tests examine is order and
  // state, so each signature counts as good.
  platform::Result<bool, std::string> verify(const SignatureCheck&) override { return true; }
};

// A store with its fixture's helpers in reach, for tests of several stores.
class Node : public ReceivedFixture {
 public:
  // Set up in the constructor and torn down in the destructor, so a Node declared inside a loop is
  // a fresh store on each pass.
  Node() : ReceivedFixture("/dev/shm") { SetUp(); }
  ~Node() override { TearDown(); }
  void TestBody() override {}
  using ReceivedFixture::edit;
  using ReceivedFixture::genesis;
  using ReceivedFixture::make_edit;
  using ReceivedFixture::make_genesis;
  using ReceivedFixture::receive;
  using ReceivedFixture::row;
  using ReceivedFixture::alice;
  using ReceivedFixture::bob;
  using ReceivedFixture::keys;
  using ReceivedFixture::persistence;
  using ReceivedFixture::rendered_db;
  using ReceivedFixture::store;
  std::string title(const Hash32& root) {
    const Value* t = row(root).doc.get("title");
    return t && t->is_text() ? t->text : "";
  }
  // The title as the log alone gives it. Compared with title(), it shows whether the stored row
  // has drifted from its replay.
  std::string replayed_title(const Hash32& root) {
    auto r = replay_log(*store, root);
    EXPECT_TRUE(r.ok());
    const Value* t = r.ok() ? r->state.get("title") : nullptr;
    return t && t->is_text() ? t->text : "";
  }
  // Every logged edit of root as it travels to a peer.
  std::vector<Received> edits_of(const Hash32& root) {
    std::vector<Received> out;
    // Kept in a named variable so that the entries outlive the temporary result while the loop
    // runs over them.
    const std::vector<LogEntry> log = persistence->log_for_root(root).value();
    // An entry without prev is the genesis and is left out, since a peer in these tests stores it
    // with its own genesis(). An entry logged without signatures travels with an empty list.
    for (const LogEntry& e : log)
      if (e.prev) out.push_back(Received{e.cbor, e.signatures.value_or(std::vector<SignatureEntry>{}), e.hash});
    return out;
  }
};

// A received edit stamped later than this node's clock (a fast peer, or a
// time far in the future), then a local edit: the local edit sorts after it,
// so the writer's row, its own replay and a peer that receives both all show
// the local edit; and a later edit changes the field again.
TEST(ClockTest, ALocalEditIsStampedAfterTheHeadItWasMadeOn) {
  const int64_t now = int64_t(now_millis());
  struct Case {
    const char* name;
    // One time is a plausible clock error, the other so far ahead that no clock catches up with
    // it. 2^62 still leaves room in 64 bits for later stamps.
    int64_t time;
  } cases[] = {{"a peer 60 s fast", now + 60000}, {"2^62", int64_t(1) << 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node writer;
    const Hash32 root = writer.genesis(note_doc("a"));
    auto fast = writer.receive(writer.make_edit(writer.bob, root, root, c.time, R"({"$set":{"title":"fast"}})"));
    ASSERT_TRUE(fast.ok() && fast.value() == InboundOutcome::applied());
    // This node's clock is behind the head it edits. Stamped by the clock alone, the edit would
    // sort before "fast" and vanish at the next replay.
    auto local = writer.edit(root, R"({"$set":{"title":"local"}})", writer.alice.uid);
    ASSERT_TRUE(local.ok()) << local.error().display();
    // Strictly greater: at an equal time the order would not be settled by which edit was made on
    // the other.
    EXPECT_GT(writer.persistence->get_log_entry(local->hash).value()->time, c.time);
    EXPECT_EQ(writer.title(root), "local");
    EXPECT_EQ(writer.replayed_title(root), "local");

    // A peer that takes both, in either order, shows the same.
    for (bool reversed : {false, true}) {
      Node peer;
      peer.store->verifier = std::make_shared<TrustAll>();
      // The same content gives the same root, which is why the writer's edits fit the peer's
      // document.
      ASSERT_EQ(peer.genesis(note_doc("a")), root);
      std::vector<Received> edits = writer.edits_of(root);
      // Reversed, the local edit arrives while its prev is still unknown to the peer. It is
      // applied all the same, and "fast" then has to slot in before it.
      if (reversed) std::reverse(edits.begin(), edits.end());
      for (const Received& e : edits) {
        auto r = peer.receive(e);
        ASSERT_TRUE(r.ok() && r.value() == InboundOutcome::applied()) << (r.ok() ? r->reason : r.error().display());
      }
      EXPECT_EQ(peer.title(root), "local");
      EXPECT_EQ(peer.replayed_title(root), "local");
    }

    // Nothing pins the field: the next edit changes it again.
    auto again = writer.edit(root, R"({"$set":{"title":"again"}})", writer.alice.uid);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(writer.title(root), "again");
    EXPECT_EQ(writer.replayed_title(root), "again");
  }
}

// A received time past the bound that does not continue its prev by one
// millisecond would pin the field for good: logged, kept aside.
TEST(ClockTest, AReceivedTimePastTheBoundIsKeptAside) {
  Node node;
  const Hash32 root = node.genesis(note_doc("a"));
  // No 64-bit time can come after INT64_MAX, so no later edit could override this one. Its prev is
  // the genesis with a small time, so it does not qualify as the next millisecond after it.
  auto r = node.receive(node.make_edit(node.bob, root, root, INT64_MAX, R"({"$set":{"title":"pinned"}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), InboundOutcome::rejected("kept aside: time past " + std::to_string(kMaxRecordTime) +
                                                " that does not continue its prev"));
  EXPECT_EQ(node.title(root), "a");
  // The rejected edit is in the log but is not the head, so it has no say in the stamp of the
  // local edit, which lands and stays.
  auto local = node.edit(root, R"({"$set":{"title":"local"}})", node.alice.uid);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(node.title(root), "local");
  EXPECT_EQ(node.replayed_title(root), "local");
}

// One set of edits, delivered in many orders to fresh stores: forks of the
// root, an edit on a prev no store holds, a member added and an edit of his
// that needs him added, a member removed with edits of his made before and
// after (the last far in the future). Every order keeps the same edits (all
// of them are logged, the same one kept aside), ends in the same state and
// the same rendered row, and each store's row is its own replay.
TEST(ConvergenceTest, EveryOrderKeepsTheSameEditsAndShowsTheSameDocument) {
  // Each $inc adds its own power of ten, so the final n shows which edits counted: a digit 1 for
  // applied, 0 for kept aside, 2 for applied twice.
  struct Step {
    int by;    // 0 alice, 1 bob, 2 carol
    int prev;  // index of an earlier step; -1 the genesis; -2 a hash no store holds
    int64_t time;
    const char* update;  // {A} {B} {C}: the uids
  } steps[] = {
      {1, -1, 3000, R"({"$inc":{"n":1}})"},
      {1, -1, 3001, R"({"$inc":{"n":10}})"},
      {0, 0, 3100, R"({"$set":{"members":[{"uid":{A},"role":"owner"},{"uid":{B},"role":"writer"},{"uid":{C},"role":"writer"}]}})"},
      {2, -2, 3200, R"({"$inc":{"n":100}})"},
      {0, 3, 3500, R"({"$set":{"members":[{"uid":{A},"role":"owner"},{"uid":{C},"role":"writer"}]}})"},
      {1, 1, 3400, R"({"$inc":{"n":1000}})"},
      {1, 5, int64_t(1) << 62, R"({"$inc":{"n":10000}})"},
  };
  constexpr int kSteps = 7;
  // Members may be changed by an owner, and the other fields by an owner or a writer. Whether an
  // edit of n is allowed thus depends on the member list at its place in the order.
  const char* rules = R"({"members":{"role":"owner"},"*":[{"role":"owner"},{"role":"writer"}]})";

  struct Outcome {
    DocumentRow row;
    std::set<Hash32> logged;
    std::string rendered;
  };
  // Taken from the first delivery and used to name an edit by its step. The edits come out the
  // same on each Node, because identities, times and contents are fixed.
  std::vector<Hash32> hashes;
  auto deliver = [&](const std::vector<int>& order) -> Outcome {
    Node node;
    // The fixed argument gives carol the same identity on each Node. A different one would change
    // the hashes and make the sets of logged edits incomparable.
    const Identity carol = node.keys->add(3);
    const Identity* who[] = {&node.alice, &node.bob, &carol};
    // JSON has no byte strings, so a uid is written as a map with the key __buf and the hex text,
    // which js() turns into bytes.
    auto uid_text = [](const Identity& id) { return "{\"__buf\":\"" + to_hex(id.uid) + "\"}"; };
    auto with_uids = [&](std::string text) {
      // Each mark is three characters long, and the text put in its place contains no mark, so the
      // inner loop ends.
      for (auto [mark, id] : {std::pair{"{A}", who[0]}, std::pair{"{B}", who[1]}, std::pair{"{C}", who[2]}})
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, uid_text(*id));
      return text;
    };
    Document g = note_doc("t", 5, rules);
    g.set("n", int_value(0));
    g.set("members", js(with_uids(R"([{"uid":{A},"role":"owner"},{"uid":{B},"role":"writer"}])")));
    const Hash32 root = node.genesis(g);
    Hash32 unknown{};
    unknown.fill(0x5e);
    std::vector<Received> edits;
    for (const Step& s : steps) {
      // The hash of 0x5e bytes stands for a prev that no store will ever receive, so carol's edit
      // can never be tied to its predecessor.
      const Hash32 prev = s.prev == -1 ? root : s.prev == -2 ? unknown : edits[size_t(s.prev)].hash;
      edits.push_back(node.make_edit(*who[s.by], root, prev, s.time, with_uids(s.update).c_str()));
    }
    if (hashes.empty())
      for (const Received& e : edits) hashes.push_back(e.hash);
    for (int i : order) {
      // The outcome is left open because it depends on the order: carol's edit is kept aside when
      // it comes before the edit that adds her, and is judged again once that one arrives. It must
      // not be an error.
      auto r = node.receive(edits[size_t(i)]);
      EXPECT_TRUE(r.ok()) << r.error().display();
    }
    Outcome out{node.row(root), {}, {}};
    const std::vector<LogEntry> log = node.persistence->log_for_root(root).value();
    for (const LogEntry& e : log) out.logged.insert(e.hash);
    auto replayed = replay_log(*node.store, root);
    EXPECT_TRUE(replayed.ok());
    if (replayed.ok()) {
      // Checked within each order, apart from the comparison between orders: stores could agree
      // with each other and still differ from their own logs.
      EXPECT_EQ(canonical_cbor_bytes(replayed->state).value(), canonical_cbor_bytes(out.row.doc).value())
          << ::testing::PrintToString(order);
      EXPECT_EQ(replayed->last_hash, out.row.prev_edit) << ::testing::PrintToString(order);
    }
    // Declared after the node, so on return the lock is released before the node is torn down.
    auto db = node.rendered_db->lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2((**db).get(), "SELECT hex(hash), updatedAt, content FROM note ORDER BY hash", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      for (int c = 0; c < 3; c++) {
        // SQLite gives a null pointer for a NULL column, which a std::string cannot be built from.
        const unsigned char* text = sqlite3_column_text(st, c);
        out.rendered += std::string(text ? reinterpret_cast<const char*>(text) : "") + "|";
      }
    sqlite3_finalize(st);
    return out;
  };

  std::vector<int> order(kSteps);
  for (int i = 0; i < kSteps; i++) order[size_t(i)] = i;
  std::optional<Outcome> first;
  int runs = 0, k = 0;
  do {
    // Every 35th of the 5040 orders (the first, in time order, among them)
    // and the reverse of the time order.
    const bool last = std::is_sorted(order.rbegin(), order.rend());
    // 5040 / 35 gives 144 orders, and the fully reversed one is added because its index, 5039, is
    // no multiple of 35: 145 runs. In a do loop, continue goes to the condition, so a skipped
    // order still advances the permutation.
    if (k++ % 35 != 0 && !last) continue;
    Outcome got = deliver(order);
    if (::testing::Test::HasFatalFailure()) return;
    runs++;
    if (!first) {
      first = got;
      const Value* n = got.row.doc.get("n");
      ASSERT_TRUE(n && n->is_integer());
      // 1 + 10 + 100 + 1000. Carol's 100 at 3200 counts because she is added at 3100, bob's 1000
      // at 3400 because he is removed at 3500, and his 10000 at 2^62 comes after that.
      EXPECT_EQ(n->integer, 1111);  // bob's edit after his removal is kept aside
      EXPECT_EQ(got.row.doc.get("members")->array.size(), 2u);
      EXPECT_EQ(got.logged.size(), size_t(kSteps) + 1);  // every edit is kept, with the genesis
      // The kept-aside edit has the latest time of all and still does not become the head.
      EXPECT_EQ(got.row.prev_edit, hashes[4]);            // the removal is the last edit applied
      continue;
    }
    EXPECT_EQ(canonical_cbor_bytes(got.row.doc).value(), canonical_cbor_bytes(first->row.doc).value())
        << ::testing::PrintToString(order);
    EXPECT_EQ(got.row.prev_edit, first->row.prev_edit) << ::testing::PrintToString(order);
    // The kept-aside edit is in the log in each order. Were it dropped when refused, a store could
    // not judge it again or pass it on.
    EXPECT_EQ(got.logged, first->logged) << ::testing::PrintToString(order);
    EXPECT_EQ(got.rendered, first->rendered) << ::testing::PrintToString(order);
  } while (std::next_permutation(order.begin(), order.end()));
  // Guards against a change to the skipping that would leave next to nothing tested.
  EXPECT_GE(runs, 24);
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

using namespace testing_fixture;

// Where one document ends up on one store: its row or trash row, the edits
// kept aside, and whether that is what its replay gives.
struct Placed {
  bool trashed = false;
  // When this is set, just `aside` is filled in as well: there is no state, head or group to
  // report.
  bool waiting = false;  // a genesis kept aside: neither row nor trash row
  Bytes state;  // canonical bytes of the row's or trash row's state
  std::optional<Hash32> prev_edit;
  std::optional<Hash32> group;  // trashed: its trash group
  // The hashes alone are kept and not the reasons, so the comparison is about which edits are
  // aside.
  std::set<Hash32> aside;
  // Compares all the fields, so a field added later takes part in the comparison between orders
  // without more code.
  bool operator==(const Placed&) const = default;
};

// The test framework finds this by its name and argument type, and uses it to show a Placed when a
// comparison fails.
void PrintTo(const Placed& p, std::ostream* os) {
  *os << (p.trashed ? "trashed " : "live ") << diagnostic(decode_cbor_item(p.state).value())
      << " head " << (p.prev_edit ? to_hex(*p.prev_edit).substr(0, 8) : "none") << " aside " << p.aside.size();
}

Placed placed(Node& node, const Hash32& root) {
  Placed p;
  auto row = node.persistence->get_document(root).value();
  auto trash = node.persistence->get_trash(root).value();
  // Neither row nor trash row is allowed in one case: a genesis that its parent's rules refuse at
  // its place in time. It has to be on record as kept aside, and its replay has to say refused.
  if (!row && !trash) {
    EXPECT_TRUE(node.persistence->get_aside_genesis(root).value().has_value());
    auto replayed = replay_log(*node.store, root);
    EXPECT_TRUE(replayed.ok() && replayed->refused);
    p.waiting = true;
    if (replayed.ok())
      for (const auto& [h, why] : replayed->aside) p.aside.insert(h);
    return p;
  }
  // Past the branch above at least one of the two exists, so this rules out both: a document is
  // either live or in the trash.
  EXPECT_TRUE(row.has_value() != trash.has_value());
  // Once a document has a row or trash row, the kept-aside copy of its genesis must be gone, or it
  // would count as waiting and placed at once.
  EXPECT_FALSE(node.persistence->get_aside_genesis(root).value().has_value());
  p.trashed = trash.has_value();
  const Document& doc = row ? row->doc : trash->doc;
  p.state = canonical_cbor_bytes(doc).value();
  // No prev_edit names the genesis (the fixture stores geneses so).
  p.prev_edit = (row ? row->prev_edit : trash->prev_edit).value_or(root);
  if (trash) p.group = trash->grp;
  auto replayed = replay_log(*node.store, root);
  EXPECT_TRUE(replayed.ok());
  if (!replayed.ok()) return p;
  for (const auto& [h, why] : replayed->aside) p.aside.insert(h);
  // The row (or trash row) is its replay: the same state, head and deletion.
  EXPECT_EQ(canonical_cbor_bytes(replayed->state).value(), p.state);
  EXPECT_EQ(replayed->last_hash, p.prev_edit);
  // Checked in one direction only. A document can be in the trash because its parent was deleted,
  // and then its own log holds no deletion.
  if (replayed->deleted) {
    EXPECT_TRUE(p.trashed);
    EXPECT_EQ(replayed->deleted_by_entry, p.group);
  }
  return p;
}

// One set of edits fed in every order (at most `cap` of them, spread over
// all) to fresh stores: one final state and one trash state per document,
// one kept-aside set, every row and trash row its replay. `make` builds the
// geneses (stored as they are on every store) and the edits, on a writer
// store of its own for sets with local edits; `check` looks at the first.
struct EditSet {
  const char* name;
  // Records the writer made or received itself are added through edits_of, and geneses that should
  // arrive as records go into `edits`, not into `geneses`.
  std::function<void(Node& writer, std::vector<Document>& geneses, std::vector<Received>& edits)> make;
  // The places come in the order of `geneses`, followed by the received geneses. In the sets with
  // a parent and a child, p[0] is the parent and p[1] the child.
  std::function<void(const std::vector<Placed>&, const std::vector<Received>&)> check;
};

// A text or integer field of a placed state; empty when absent.
std::string field_of(const Placed& p, const char* key) {
  // Numbers come back as decimal text, so one comparison serves both kinds. "?" stands for a field
  // that exists with another kind of value.
  const Value v = decode_cbor_item(p.state).value();
  const Value* f = map_get(v.map, key);
  return !f ? "" : f->is_text() ? f->text : f->is_integer() ? std::to_string(int64_t(f->integer)) : "?";
}

std::string uid_json(const Identity& id) { return "{\"__buf\":\"" + to_hex(id.uid) + "\"}"; }
std::string with_uids(std::string text, const Identity& a, const Identity& b, const Identity& c) {
  for (auto [mark, id] : {std::pair{"{A}", &a}, std::pair{"{B}", &b}, std::pair{"{C}", &c}})
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, uid_json(*id));
  return text;
}

TEST(ConvergenceTest, EachSetGivesOneDocumentAndOneTrashInEveryOrder) {
  // Deleting takes an owner, while a writer may still change other fields. An owner demoted to
  // writer thus loses the one right and keeps the other.
  const char* const owners = R"({"members":{"role":"owner"},"$delete":{"role":"owner"},)"
                             R"("*":[{"role":"owner"},{"role":"writer"}]})";
  auto field = field_of;
  const EditSet sets[] = {
      {"delete, edits, restore and an edit after the restore",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // In time order: bob at 150, deletion at 200, bob at 250, restore at 300, carol at 350.
         // The title at 150 was part of the state when it went to the trash, so the restore brings
         // it back, and the edit at 250 fell in the gap.
         const Identity carol = w.keys->add(3);
         g.push_back(note_doc("t", 5));
         const Hash32 root = w.genesis(g[0]);
         const Received del = w.make_edit(w.alice, root, root, 200, R"({"$delete":true})");
         e = {del,
              w.make_edit(w.alice, root, del.hash, 300, R"({"$restore":true})"),
              w.make_edit(w.bob, root, root, 150, R"({"$set":{"title":"bob150"}})"),
              w.make_edit(w.bob, root, root, 250, R"({"$set":{"body":"bob250"}})"),
              w.make_edit(carol, root, root, 350, R"({"$set":{"tag":"carol350"}})")};
       },
       [&](const std::vector<Placed>& p, const std::vector<Received>& e) {
         EXPECT_FALSE(p[0].trashed);
         EXPECT_EQ(field(p[0], "title"), "bob150");
         EXPECT_EQ(field(p[0], "body"), "");  // made while it was in the trash
         EXPECT_EQ(field(p[0], "tag"), "carol350");
         EXPECT_EQ(p[0].aside, std::set<Hash32>{e[3].hash});
       }},
      {"a deletion by an owner demoted concurrently",
       [&](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // Alice demotes bob at 200, so his deletion at 250 is refused. Where the deletion is
         // delivered first, bob is still an owner and the document goes to the trash. The demotion
         // must then bring it back.
         const Identity carol = w.keys->add(3);
         Document d = note_doc("t", 5, owners);
         d.set("n", int_value(0));
         d.set("members", js(with_uids(R"([{"uid":{A},"role":"owner"},{"uid":{B},"role":"owner"}])", w.alice,
                                       w.bob, carol)));
         g.push_back(d);
         const Hash32 root = w.genesis(d);
         e = {w.make_edit(w.alice, root, root, 200,
                          with_uids(R"({"$set":{"members":[{"uid":{A},"role":"owner"},{"uid":{B},"role":"writer"}]}})",
                                    w.alice, w.bob, carol).c_str()),
              w.make_edit(w.bob, root, root, 250, R"({"$delete":true})"),
              w.make_edit(w.bob, root, root, 300, R"({"$inc":{"n":1}})"),
              w.make_edit(w.alice, root, root, 400, R"({"$inc":{"n":10}})")};
       },
       [&](const std::vector<Placed>& p, const std::vector<Received>& e) {
         EXPECT_FALSE(p[0].trashed);
         // 1 from bob at 300, which a writer may do, and 10 from alice at 400.
         EXPECT_EQ(field(p[0], "n"), "11");
         EXPECT_EQ(p[0].aside, std::set<Hash32>{e[1].hash});
       }},
      {"a restore stamped before its deletion",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // At 200 there is no deletion yet for the restore to undo, so it is kept aside, even
         // though it names the deletion as its prev. The deletion at 300 then stands, and alice's
         // edit at 400 finds the document in the trash.
         g.push_back(note_doc("t", 5));
         const Hash32 root = w.genesis(g[0]);
         const Received del = w.make_edit(w.alice, root, root, 300, R"({"$delete":true})");
         e = {del, w.make_edit(w.alice, root, del.hash, 200, R"({"$restore":true})"),
              w.make_edit(w.bob, root, root, 250, R"({"$set":{"title":"bob250"}})"),
              w.make_edit(w.alice, root, del.hash, 400, R"({"$set":{"title":"alice400"}})")};
       },
       [](const std::vector<Placed>& p, const std::vector<Received>& e) {
         EXPECT_TRUE(p[0].trashed);
         EXPECT_EQ(p[0].group, e[0].hash);
         EXPECT_EQ(field_of(p[0], "title"), "bob250");
         EXPECT_EQ(p[0].aside, (std::set<Hash32>{e[1].hash, e[3].hash}));
       }},
      {"a child under a parent whose rules change concurrently",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // The "^editors" in the parent's child rules looks up the editors of the parent. An edit
         // of the parent at 200 thus decides about edits of another document, and its arrival has
         // to make the child be judged again.
         const Identity carol = w.keys->add(3);
         Document parent = note_doc("p", 5, R"({"*":"any","$child":{"note":{"$create":"any","*":"^editors"}}})");
         parent.set("editors", js(with_uids("[{A},{B}]", w.alice, w.bob, carol)));
         g.push_back(parent);
         const Hash32 p = w.genesis(parent);
         // The child's own rules are empty, so the right to edit it comes from the parent.
         Document child = note_doc("c", 6, R"({})");
         child.set("parent", hv(p));
         child.set("uid", bytes_value(w.alice.uid));
         g.push_back(child);
         const Hash32 c = w.genesis(child);
         e = {w.make_edit(w.alice, p, p, 200, with_uids(R"({"$set":{"editors":[{A}]}})", w.alice, w.bob, carol).c_str()),
              w.make_edit(w.bob, c, c, 150, R"({"$set":{"title":"bob150"}})"),
              w.make_edit(w.bob, c, c, 250, R"({"$set":{"body":"bob250"}})"),
              w.make_edit(w.alice, c, c, 300, R"({"$set":{"tag":"alice300"}})")};
       },
       [](const std::vector<Placed>& p, const std::vector<Received>& e) {
         EXPECT_EQ(field_of(p[1], "title"), "bob150");  // an editor then
         EXPECT_EQ(field_of(p[1], "body"), "");         // no longer
         EXPECT_EQ(field_of(p[1], "tag"), "alice300");
         EXPECT_TRUE(p[0].aside.empty());
         EXPECT_EQ(p[1].aside, std::set<Hash32>{e[2].hash});
       }},
      {"a child deleted by an editor removed concurrently from its parent's editors",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // As in the set before, but what loses its right is a deletion. If bob's deletion at 250
         // arrives before the removal at 200, the child is already in the trash and has to come
         // back out.
         const Identity carol = w.keys->add(3);
         Document parent = note_doc(
             "p", 5, R"({"*":"any","$child":{"note":{"$create":"any","*":"^editors","$delete":"^editors"}}})");
         parent.set("editors", js(with_uids("[{A},{B}]", w.alice, w.bob, carol)));
         g.push_back(parent);
         const Hash32 p = w.genesis(parent);
         Document child = note_doc("c", 6, R"({})");
         child.set("parent", hv(p));
         child.set("uid", bytes_value(w.alice.uid));
         g.push_back(child);
         const Hash32 c = w.genesis(child);
         e = {w.make_edit(w.alice, p, p, 200, with_uids(R"({"$set":{"editors":[{A}]}})", w.alice, w.bob, carol).c_str()),
              w.make_edit(w.bob, c, c, 250, R"({"$delete":true})"),
              w.make_edit(w.alice, c, c, 300, R"({"$set":{"tag":"alice300"}})"),
              w.make_edit(w.bob, c, c, 150, R"({"$set":{"title":"bob150"}})")};
       },
       [](const std::vector<Placed>& p, const std::vector<Received>& e) {
         EXPECT_FALSE(p[1].trashed);  // bob was no editor any more
         EXPECT_EQ(field_of(p[1], "tag"), "alice300");
         EXPECT_EQ(field_of(p[1], "title"), "bob150");
         EXPECT_EQ(p[1].aside, std::set<Hash32>{e[1].hash});
       }},
      {"a local edit of a parent before a child's later edit",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // The writer makes one of the edits itself, so this also covers a local edit of a parent,
         // which has to trigger the same second look at the child as a received one.
         const Identity carol = w.keys->add(3);
         Document parent = note_doc("p", 5, R"({"*":"any","$child":{"note":{"$create":"any","*":"^editors"}}})");
         parent.set("editors", js(with_uids("[{A},{B}]", w.alice, w.bob, carol)));
         g.push_back(parent);
         const Hash32 p = w.genesis(parent);
         Document child = note_doc("c", 6, R"({})");
         child.set("parent", hv(p));
         child.set("uid", bytes_value(w.alice.uid));
         g.push_back(child);
         const Hash32 c = w.genesis(child);
         // 2^50 milliseconds is about 1.1e15, far past a present clock of some 1.7e12. The local
         // removal is stamped by the clock and sorts before this edit although it is made after
         // it.
         const Received later = w.make_edit(w.bob, c, c, int64_t(1) << 50, R"({"$set":{"body":"bob later"}})");
         ASSERT_EQ(w.receive(later).value(), InboundOutcome::applied());
         auto removal = w.edit(p, with_uids(R"({"$set":{"editors":[{A}]}})", w.alice, w.bob, carol).c_str(),
                               w.alice.uid);
         ASSERT_TRUE(removal.ok()) << removal.error().display();
         // On the writer too the child's later edit meets the removal before it.
         const Placed on_writer = placed(w, c);
         EXPECT_EQ(field_of(on_writer, "body"), "");
         EXPECT_EQ(on_writer.aside, std::set<Hash32>{later.hash});
         // The removal and bob's later edit are taken from the writer's log, with the stamp and
         // signature they really got. The two edits added below are new to the writer too.
         e = w.edits_of(p);
         for (const Received& r : w.edits_of(c)) e.push_back(r);
         e.push_back(w.make_edit(w.bob, c, c, 150, R"({"$set":{"title":"bob150"}})"));
         e.push_back(w.make_edit(w.alice, c, c, (int64_t(1) << 50) + 5, R"({"$set":{"tag":"alice later"}})"));
       },
       [](const std::vector<Placed>& p, const std::vector<Received>&) {
         EXPECT_EQ(field_of(p[1], "body"), "");
         EXPECT_EQ(field_of(p[1], "title"), "bob150");
         EXPECT_EQ(field_of(p[1], "tag"), "alice later");
         EXPECT_EQ(p[1].aside.size(), 1u);
       }},
      {"a child created by a member its parent adds concurrently",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // Bob is added at 100, creates the child at 200, edits it at 300 and is removed at 400.
         // Both of his records fall inside his time as an editor. When the child arrives before
         // the edit at 100 it has to wait and be created later.
         const Identity carol = w.keys->add(3);
         Document parent =
             note_doc("p", 5, R"({"*":"any","$child":{"note":{"$create":"^editors","*":"^editors"}}})");
         parent.set("editors", js(with_uids("[{A}]", w.alice, w.bob, carol)));
         g.push_back(parent);
         const Hash32 p = w.genesis(parent);
         Document child = note_doc("c", 200, R"({})");
         child.set("parent", hv(p));
         child.set("uid", bytes_value(w.bob.uid));
         // Made as a signed record that travels with the edits, not stored beforehand like the
         // parent.
         const Received c = w.make_genesis(w.bob, child);
         e = {w.make_edit(w.alice, p, p, 100, with_uids(R"({"$set":{"editors":[{A},{B}]}})", w.alice, w.bob, carol).c_str()),
              c,
              w.make_edit(w.bob, c.hash, c.hash, 300, R"({"$set":{"body":"bob300"}})"),
              w.make_edit(w.alice, p, p, 400, with_uids(R"({"$set":{"editors":[{A}]}})", w.alice, w.bob, carol).c_str()),
              w.make_edit(carol, p, p, 50, R"({"$set":{"body":"carol50"}})")};
       },
       [](const std::vector<Placed>& p, const std::vector<Received>&) {
         ASSERT_EQ(p.size(), 2u);
         EXPECT_FALSE(p[1].trashed);
         EXPECT_EQ(field_of(p[1], "body"), "bob300");  // bob was an editor then
         EXPECT_TRUE(p[0].aside.empty());
         EXPECT_TRUE(p[1].aside.empty());
       }},
      {"a child created by a member its parent removes before",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // The mirror of the set before: bob is removed at 100 and added again at 400. He is an
         // editor in the end, but was none at 200, so the child stays refused, and his edit at 300
         // goes aside with it.
         const Identity carol = w.keys->add(3);
         Document parent =
             note_doc("p", 5, R"({"*":"any","$child":{"note":{"$create":"^editors","*":"^editors"}}})");
         parent.set("editors", js(with_uids("[{A},{B}]", w.alice, w.bob, carol)));
         g.push_back(parent);
         const Hash32 p = w.genesis(parent);
         Document child = note_doc("c", 200, R"({})");
         child.set("parent", hv(p));
         child.set("uid", bytes_value(w.bob.uid));
         const Received c = w.make_genesis(w.bob, child);
         e = {w.make_edit(w.alice, p, p, 100, with_uids(R"({"$set":{"editors":[{A}]}})", w.alice, w.bob, carol).c_str()),
              c,
              w.make_edit(w.bob, c.hash, c.hash, 300, R"({"$set":{"body":"bob300"}})"),
              w.make_edit(w.alice, p, p, 400, with_uids(R"({"$set":{"editors":[{A},{B}]}})", w.alice, w.bob, carol).c_str()),
              w.make_edit(carol, p, p, 50, R"({"$set":{"body":"carol50"}})")};
       },
       [](const std::vector<Placed>& p, const std::vector<Received>& e) {
         ASSERT_EQ(p.size(), 2u);
         EXPECT_TRUE(p[1].waiting);  // refused at its place: kept aside, no row
         EXPECT_EQ(p[1].aside, (std::set<Hash32>{e[1].hash, e[2].hash}));
       }},
      {"a member's edit at the time bound, then local edits",
       [](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // The bound itself is still accepted. The local edits then go past it, to kMaxRecordTime
         // + 1 and + 2, and peers take them because each continues its prev by exactly one
         // millisecond.
         g.push_back(note_doc("t", 5));
         const Hash32 root = w.genesis(g[0]);
         const Received bound = w.make_edit(w.bob, root, root, kMaxRecordTime, R"({"$set":{"title":"bound"}})");
         ASSERT_EQ(w.receive(bound).value(), InboundOutcome::applied());
         for (const char* t : {R"({"$set":{"title":"local1"}})", R"({"$set":{"title":"local2"}})"}) {
           auto local = w.edit(root, t, w.alice.uid);
           ASSERT_TRUE(local.ok()) << local.error().display();
         }
         ASSERT_EQ(w.title(root), "local2");
         e = w.edits_of(root);
         // A late arrival with an early time forces a replay, in which the edits past the bound
         // must pass the same test again.
         e.push_back(w.make_edit(w.bob, root, root, 1000, R"({"$set":{"body":"early"}})"));
       },
       [](const std::vector<Placed>& p, const std::vector<Received>&) {
         EXPECT_EQ(field_of(p[0], "title"), "local2");
         EXPECT_EQ(field_of(p[0], "body"), "early");
         EXPECT_TRUE(p[0].aside.empty());
       }},
      {"a non-member's kept-aside edit at 2^62, then local edits",
       [&](Node& w, std::vector<Document>& g, std::vector<Received>& e) {
         // Carol is no member, so her edit is logged but not applied. Local stamps follow the
         // head, not the latest time in the log, so they stay near the clock and her edit sorts
         // after them.
         const Identity carol = w.keys->add(3);
         Document d = note_doc("t", 5, owners);
         d.set("members", js(with_uids(R"([{"uid":{A},"role":"owner"}])", w.alice, w.bob, carol)));
         g.push_back(d);
         const Hash32 root = w.genesis(d);
         const Received far = w.make_edit(carol, root, root, int64_t(1) << 62, R"({"$set":{"title":"far"}})");
         ASSERT_EQ(w.receive(far).value().kind, InboundOutcome::Kind::Rejected);
         for (const char* t : {R"({"$set":{"title":"local1"}})", R"({"$set":{"title":"local2"}})"}) {
           auto local = w.edit(root, t, w.alice.uid);
           ASSERT_TRUE(local.ok()) << local.error().display();
           // Kept aside, it moves no local stamp.
           EXPECT_LT(w.persistence->get_log_entry(local->hash).value()->time, int64_t(1) << 61);
         }
         e = w.edits_of(root);
         e.push_back(w.make_edit(w.alice, root, root, 1000, R"({"$set":{"body":"early"}})"));
       },
       [](const std::vector<Placed>& p, const std::vector<Received>& e) {
         EXPECT_EQ(field_of(p[0], "title"), "local2");
         EXPECT_EQ(field_of(p[0], "body"), "early");
         ASSERT_EQ(p[0].aside.size(), 1u);
         // The refused edit's hash is not at hand here, so it is recognised by the time in its
         // envelope.
         bool far = false;
         for (const Received& r : e)
           if (p[0].aside.count(r.hash)) far = decode_cbor(r.bytes).value().get("time")->integer == Int(int64_t(1) << 62);
         EXPECT_TRUE(far);
       }},
  };

  for (const EditSet& set : sets) {
    SCOPED_TRACE(set.name);
    std::vector<Document> geneses;
    std::vector<Received> edits;
    {
      // The writer lives in a block of its own: only the geneses and the edits leave it, and no
      // receiving store shares anything with it.
      Node writer;
      writer.store->verifier = std::make_shared<TrustAll>();
      set.make(writer, geneses, edits);
      // A failed assertion inside `make` returns from that function alone, so the incomplete set
      // has to be caught here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A received genesis among the records: its edits never come before it
    // (a peer serves a document's genesis first).
    std::vector<Hash32> received_roots;
    // For each record, the index of the genesis that must be delivered before it, or -1 when its
    // document is stored in advance or it is a genesis itself.
    std::vector<int> after(edits.size(), -1);
    for (size_t i = 0; i < edits.size(); i++) {
      const Document d = decode_cbor(edits[i].bytes).value();
      if (!d.prev()) received_roots.push_back(edits[i].hash);
      for (size_t k = 0; k < edits.size(); k++)
        if (d.prev() && d.root() == edits[k].hash) after[i] = int(k);
    }
    std::vector<int> order(edits.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = int(i);
    std::optional<std::vector<Placed>> first;
    int runs = 0;
    do {
      bool served = true;
      for (size_t at = 0; at < order.size(); at++) {
        const int k = after[size_t(order[at])];
        // Looks for the genesis among the positions before this one. With five records and one
        // such pair, half of the 120 orders remain.
        if (k >= 0) served = served && std::find(order.begin(), order.begin() + ptrdiff_t(at), k) != order.begin() + ptrdiff_t(at);
      }
      if (!served) continue;
      Node node;
      node.store->verifier = std::make_shared<TrustAll>();
      std::vector<Hash32> roots;
      // Stored geneses come first and received ones after, the same in each order, so the index of
      // a document in the results is fixed.
      for (const Document& g : geneses) roots.push_back(node.genesis(g));
      for (const Hash32& h : received_roots) roots.push_back(h);
      for (int i : order) {
        auto r = receive_record(*node.store, edits[size_t(i)].bytes, edits[size_t(i)].signatures, Bytes(32, 0x5a));
        ASSERT_TRUE(r.ok()) << r.error().display();
        // Applied and Rejected are both possible here, as that depends on what has arrived so far.
        // AlreadyKnown would mean that two records of the set are the same.
        ASSERT_NE(r->kind, InboundOutcome::Kind::AlreadyKnown);
      }
      std::vector<Placed> got;
      for (const Hash32& root : roots) got.push_back(placed(node, root));
      // Also stops after a non-fatal failure, since placed() reports with those. The order is
      // named once and the remaining orders are not run.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "order " << ::testing::PrintToString(order);
        return;
      }
      runs++;
      if (!first) {
        first = got;
        set.check(got, edits);
        continue;
      }
      // The first order's result is checked by the set itself, so equality carries that check over
      // to all the other orders.
      EXPECT_EQ(got, *first) << ::testing::PrintToString(order);
    } while (std::next_permutation(order.begin(), order.end()));
    // The smallest sets have four records without a constraint, which makes 4! = 24 orders.
    EXPECT_GE(runs, 24);
  }
}

}  // namespace
}  // namespace ds
