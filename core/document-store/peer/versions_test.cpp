/*
 * Exercises the history and document reads against a real log filled through the fixture. SetUp
 * leaves one document created, edited twice and deleted, and tests that need another shape start
 * their own genesis. Edits are chained by passing the previous entry's hash, then received, so the
 * histories checked come from the same replay the store uses. Damaged records are appended to the
 * persistence directly.
 */
#include "document-store/versions.h"

#include <gtest/gtest.h>

#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

class VersionsTest : public ReceivedFixture {
 protected:
  // Created, edited twice and deleted; the genesis time is later than every
  // edit's, which must not move it from the start.
  void SetUp() override {
    // The base fixture has to be set up first, as the calls below already use its store and
    // identities.
    ReceivedFixture::SetUp();
    root = genesis(note_doc("g", 1000));
    e1 = make_edit(alice, root, root, 10, R"({"$set":{"title":"one"}})");
    e2 = make_edit(alice, root, e1.hash, 20, R"({"$set":{"title":"two"}})");
    del = make_edit(alice, root, e2.hash, 30, R"({"$delete":true})");
    // Received in chain order, and each must be applied outright; otherwise the expected states in
    // the tests would not hold.
    for (const Received* r : {&e1, &e2, &del}) ASSERT_EQ(receive(*r).value(), InboundOutcome::applied());
  }
  // A state without a document, as after a delete, becomes nullopt, so a whole history can be
  // compared as one list of titles.
  static std::optional<std::string> title_of(const std::optional<Document>& d) {
    if (!d) return std::nullopt;
    return d->get("title")->text;
  }
  Hash32 root;
  Received e1, e2, del;
};

TEST_F(VersionsTest, HistoryIsNewestFirstAndPaged) {
  using Titles = std::vector<std::optional<std::string>>;
  // Each case gives the page asked for and what it must hold. With limit 10 and offset 3 the three
  // edits are used up but the genesis state is still left, so states holds "g" while edits is
  // empty. A limit of 0 and an offset past the end both give empty lists, yet the history itself
  // is present.
  struct Case {
    uint64_t limit, offset;
    Titles states;
    std::vector<Hash32> edits;
  } cases[] = {
      {50, 0, {std::nullopt, "two", "one", "g"}, {del.hash, e2.hash, e1.hash}},
      {2, 1, {"two", "one"}, {e2.hash, e1.hash}},
      {10, 3, {"g"}, {}},
      {0, 0, {}, {}},
      {5, 9, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto h = inspect_versions(*store, root, c.limit, c.offset);
    ASSERT_TRUE(h.ok()) << h.error().display();
    ASSERT_TRUE(h.value());
    // The original and the edit count describe the whole log, so they stay the same on every page,
    // even an empty one.
    EXPECT_EQ(h.value()->original.get("title")->text, "g");
    EXPECT_EQ(h.value()->edit_count, 3u);
    Titles got;
    for (const auto& s : h.value()->states) got.push_back(title_of(s));
    EXPECT_EQ(got, c.states);
    std::vector<Hash32> edits;
    for (const LogEntry& e : h.value()->edits) edits.push_back(e.hash);
    EXPECT_EQ(edits, c.edits);
  }
}

// The history is the judged replay the row is: an edit kept aside (an $inc
// on a text, an edit of the document in the trash) is listed as such, with
// the state before it; a restore brings the states back.
TEST_F(VersionsTest, KeptAsideEditsAreMarkedAndLeaveTheStateBeforeThem) {
  const Hash32 doc = genesis(note_doc("t", 1));
  const Received inc = make_edit(bob, doc, doc, 10, R"({"$inc":{"title":1}})");
  const Received set = make_edit(alice, doc, inc.hash, 20, R"({"$set":{"title":"u"}})");
  const Received gone = make_edit(alice, doc, set.hash, 30, R"({"$delete":true})");
  const Received in_trash = make_edit(bob, doc, gone.hash, 40, R"({"$set":{"title":"lost"}})");
  // Follows the delete, not the edit made in the trash, so two entries share gone.hash as their
  // previous one. The times 40 and 50 decide which is replayed first.
  const Received back = make_edit(alice, doc, gone.hash, 50, R"({"$restore":true})");
  // Only success is asked for here, not the applied outcome, because two of these edits are kept
  // aside.
  for (const Received* r : {&inc, &set, &gone, &in_trash, &back}) ASSERT_TRUE(receive(*r).ok());

  auto h = inspect_versions(*store, doc, 50, 0);
  ASSERT_TRUE(h.ok()) << h.error().display();
  using Titles = std::vector<std::optional<std::string>>;
  Titles got;
  for (const auto& st : h.value()->states) got.push_back(title_of(st));
  // Newest first: restored, edit in the trash, deleted, title set, $inc kept aside, genesis. The
  // $inc leaves "t" as it was, and the edit in the trash leaves the document deleted.
  EXPECT_EQ(got, (Titles{"u", std::nullopt, std::nullopt, "u", "t", "t"}));
  const std::vector<std::optional<std::string>> aside = h.value()->aside;
  ASSERT_EQ(aside.size(), 5u);
  // Indexes run newest first: 0 is the restore, 1 the edit in the trash, 2 the delete, 3 the $set
  // and 4 the $inc. Only 1 and 4 carry a reason.
  EXPECT_FALSE(aside[0] || aside[2] || aside[3]);
  ASSERT_TRUE(aside[1] && aside[4]);
  EXPECT_EQ(*aside[1], "the document is in the trash");
  // Only the start of the message is compared, so the detail after the operator's name may vary.
  EXPECT_EQ(aside[4]->rfind("operator: $inc", 0), 0u) << *aside[4];
  EXPECT_EQ(row(doc).doc.get("title")->text, "u");  // the row is the newest state
}

TEST_F(VersionsTest, OnlyAGenesisAndNoLog) {
  const Hash32 lone = genesis(note_doc("lone"));
  auto h = inspect_versions(*store, lone, 50, 0);
  ASSERT_TRUE(h.ok() && h.value());
  EXPECT_EQ(h.value()->edit_count, 0u);
  // The genesis has a state but is not counted as an edit, so one state stands beside no edits.
  ASSERT_EQ(h.value()->states.size(), 1u);
  EXPECT_EQ(title_of(h.value()->states[0]), "lone");
  EXPECT_TRUE(h.value()->edits.empty());

  // A hash no log was written for: the call succeeds and returns no history.
  Hash32 none{};
  none.fill(0x12);
  auto missing = inspect_versions(*store, none, 50, 0);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
}

TEST_F(VersionsTest, DamagedEntries) {
  // Appends a record straight to the log without going through receive, so the replay is the first
  // to judge its bytes. The id fills the whole hash, which keeps each entry distinct.
  auto log_raw = [&](const Hash32& r, uint8_t id, const std::optional<Hash32>& prev, int64_t time, Bytes cbor) {
    LogEntry e;
    e.hash.fill(id);
    e.prev = prev;
    e.root = r;
    e.time = time;
    e.cbor = std::move(cbor);
    ASSERT_TRUE(persistence->append_log(e).ok());
  };
  // A damaged entry is kept aside in the replay, so the history lists it
  // with why and answers; only a genesis that does not decode fails.
  log_raw(root, 0x51, del.hash, 40, {0xff});
  auto h = inspect_versions(*store, root, 50, 0);
  ASSERT_TRUE(h.ok()) << h.error().display();
  EXPECT_EQ(h.value()->edit_count, 4u);
  // Time 40 is later than the delete at 30, so the damaged entry is the newest and its reason
  // comes first.
  ASSERT_TRUE(h.value()->aside.front());
  EXPECT_EQ(h.value()->aside.front()->rfind("record does not decode", 0), 0u);

  const Hash32 other = genesis(note_doc("x"));
  // This one decodes but has no update, so it is set aside for a different reason and the title
  // stays "x".
  Document no_update;
  no_update.set("root", hv(other));
  log_raw(other, 0x52, other, 5, canonical_cbor_bytes(no_update).value());
  auto o = inspect_versions(*store, other, 50, 0);
  ASSERT_TRUE(o.ok()) << o.error().display();
  EXPECT_EQ(o.value()->aside.front(), "edit envelope missing `update`");
  EXPECT_EQ(title_of(o.value()->states.front()), "x");

  // With no previous entry and a hash equal to its root, this record is the genesis, so there is
  // no earlier state to fall back on and the whole call fails.
  LogEntry bad_genesis;
  bad_genesis.hash.fill(0x53);
  bad_genesis.root = bad_genesis.hash;
  bad_genesis.cbor = {0xff};
  ASSERT_TRUE(persistence->append_log(bad_genesis).ok());
  EXPECT_EQ(inspect_versions(*store, bad_genesis.hash, 50, 0).error().kind, StoreError::Kind::Document);
}

TEST_F(VersionsTest, GetDocumentReadsTheStoredState) {
  const Hash32 live = genesis(note_doc("here"));
  auto doc = store_get_document(*store, live);
  ASSERT_TRUE(doc.ok() && doc.value());
  EXPECT_EQ(doc.value()->get("title")->text, "here");
  // SetUp deleted this root, so the read succeeds but holds no document, even though its log is
  // still there.
  EXPECT_FALSE(store_get_document(*store, root).value());  // in the trash
}

}  // namespace
}  // namespace ds
