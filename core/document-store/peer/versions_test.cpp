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
    ReceivedFixture::SetUp();
    root = genesis(note_doc("g", 1000));
    e1 = make_edit(alice, root, root, 10, R"({"$set":{"title":"one"}})");
    e2 = make_edit(alice, root, e1.hash, 20, R"({"$set":{"title":"two"}})");
    del = make_edit(alice, root, e2.hash, 30, R"({"$delete":true})");
    for (const Received* r : {&e1, &e2, &del}) ASSERT_EQ(receive(*r).value(), InboundOutcome::applied());
  }
  static std::optional<std::string> title_of(const std::optional<Document>& d) {
    if (!d) return std::nullopt;
    return d->get("title")->text;
  }
  Hash32 root;
  Received e1, e2, del;
};

TEST_F(VersionsTest, HistoryIsNewestFirstAndPaged) {
  using Titles = std::vector<std::optional<std::string>>;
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

TEST_F(VersionsTest, OnlyAGenesisAndNoLog) {
  const Hash32 lone = genesis(note_doc("lone"));
  auto h = inspect_versions(*store, lone, 50, 0);
  ASSERT_TRUE(h.ok() && h.value());
  EXPECT_EQ(h.value()->edit_count, 0u);
  ASSERT_EQ(h.value()->states.size(), 1u);
  EXPECT_EQ(title_of(h.value()->states[0]), "lone");
  EXPECT_TRUE(h.value()->edits.empty());

  Hash32 none{};
  none.fill(0x12);
  auto missing = inspect_versions(*store, none, 50, 0);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
}

TEST_F(VersionsTest, DamagedEntries) {
  auto log_raw = [&](const Hash32& r, uint8_t id, const std::optional<Hash32>& prev, int64_t time, Bytes cbor) {
    LogEntry e;
    e.hash.fill(id);
    e.prev = prev;
    e.root = r;
    e.time = time;
    e.cbor = std::move(cbor);
    ASSERT_TRUE(persistence->append_log(e).ok());
  };
  // After the deletion nothing is decoded, so damage there does not fail.
  log_raw(root, 0x51, del.hash, 40, {0xff});
  auto h = inspect_versions(*store, root, 50, 0);
  ASSERT_TRUE(h.ok()) << h.error().display();
  EXPECT_EQ(h.value()->edit_count, 4u);

  const Hash32 other = genesis(note_doc("x"));
  Document no_update;
  no_update.set("root", hv(other));
  log_raw(other, 0x52, other, 5, canonical_cbor_bytes(no_update).value());
  EXPECT_EQ(inspect_versions(*store, other, 50, 0).error().display(),
            "operator: invalid update shape: edit envelope missing `update`");

  const Hash32 third = genesis(note_doc("y"));
  log_raw(third, 0x53, third, 5, {0xff});
  EXPECT_EQ(inspect_versions(*store, third, 50, 0).error().kind, StoreError::Kind::Document);
}

TEST_F(VersionsTest, GetDocumentReadsTheStoredState) {
  const Hash32 live = genesis(note_doc("here"));
  auto doc = store_get_document(*store, live);
  ASSERT_TRUE(doc.ok() && doc.value());
  EXPECT_EQ(doc.value()->get("title")->text, "here");
  EXPECT_FALSE(store_get_document(*store, root).value());  // in the trash
}

}  // namespace
}  // namespace ds
