#include "document-store/received.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "document-store/cbor.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

class StoredRowsTest : public ReceivedFixture {
 protected:
  // The stored row or trash row matches the replay: state, head, trash place.
  void expect_replayed(const Hash32& root) {
    auto r = replay_log(*store, root);
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto live = persistence->get_document(root).value();
    auto trashed = persistence->get_trash(root).value();
    ASSERT_NE(live.has_value(), trashed.has_value());
    const Document& doc = live ? live->doc : trashed->doc;
    EXPECT_EQ(canonical_cbor_bytes(doc).value(), canonical_cbor_bytes(r->state).value());
    EXPECT_EQ((live ? live->prev_edit : trashed->prev_edit).value_or(root), r->last_hash);
    EXPECT_EQ(trashed.has_value(), r->deleted);
  }
  void stale_title(const Hash32& root) {
    DocumentRow stale = row(root);
    stale.doc.set("title", text_value("stale"));
    ASSERT_TRUE(persistence->put_document(root, stale).ok());
  }
  // Takes away the record a new file starts with, as in a file an older
  // build wrote.
  void as_an_older_file() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ds_db_path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM _ds_meta WHERE key = 'rows_are_replays'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
};

// A ds.db whose rows an older judgment wrote: a row with a state its log
// does not give, a live row its log deletes, a trash row its log restores.
// The start-up pass places each one as replayed, leaves the rest alone, and
// runs once: a later start reads that it is done and touches nothing.
TEST_F(StoredRowsTest, RowsThatDifferFromTheirReplayArePlacedOnce) {
  const Hash32 edited = genesis(note_doc("a", 5));
  ASSERT_EQ(receive(make_edit(bob, edited, edited, 100, R"({"$set":{"title":"b"}})")).value(),
            InboundOutcome::applied());
  const Hash32 deleted = genesis(note_doc("d", 6));
  const Received del = make_edit(alice, deleted, deleted, 100, R"({"$delete":true})");
  ASSERT_EQ(receive(del).value(), InboundOutcome::applied());
  const Hash32 restored = genesis(note_doc("r", 7));
  const Received del2 = make_edit(alice, restored, restored, 100, R"({"$delete":true})");
  ASSERT_EQ(receive(del2).value(), InboundOutcome::applied());
  const TrashEntry in_trash = persistence->get_trash(restored).value().value();
  ASSERT_EQ(receive(make_edit(alice, restored, del2.hash, 200, R"({"$restore":true})")).value(),
            InboundOutcome::applied());
  const Hash32 untouched = genesis(note_doc("u", 8));

  stale_title(edited);
  const TrashEntry gone = persistence->get_trash(deleted).value().value();
  ASSERT_TRUE(persistence->delete_trash(deleted).ok());
  ASSERT_TRUE(persistence->put_document(deleted, DocumentRow{gone.doc, gone.luid, deleted}).ok());
  ASSERT_TRUE(persistence->delete_document(restored).ok());
  ASSERT_TRUE(persistence->put_trash(in_trash).ok());

  // A new file holds nothing an older build wrote: the pass does nothing.
  auto fresh = settle_stored_rows(*store);
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  EXPECT_EQ(fresh.value(), 0u);
  EXPECT_EQ(row(edited).doc.get("title")->text, "stale");

  as_an_older_file();
  auto placed = settle_stored_rows(*store);
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  EXPECT_EQ(placed.value(), 3u);
  for (const Hash32& root : {edited, deleted, restored, untouched}) expect_replayed(root);
  EXPECT_EQ(row(edited).doc.get("title")->text, "b");
  EXPECT_TRUE(persistence->get_trash(deleted).value().has_value());
  EXPECT_TRUE(has_row(restored));

  stale_title(edited);
  auto again = settle_stored_rows(*store);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
  EXPECT_EQ(row(edited).doc.get("title")->text, "stale");
}

}  // namespace
}  // namespace ds
