/*
 * Sends restore edits through the inbound receive path and checks what they do to live rows,
 * trash, log and render batches. The tests that bring documents back share one sequence: plant
 * genesis documents, receive a delete edit, then receive a restore whose prev is that delete
 * edit's hash. That hash ties the steps together, since trash rows carry it as their group and a
 * restore must name the group that stands. A restore that fails is either refused outright and
 * left out of the log, or kept aside and logged without changing any document.
 */
#include "document-store/received.h"

#include <gtest/gtest.h>

#include "document-store/delete_restore.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

class ReceivedRestoreTest : public ReceivedFixture {
 protected:
  // The 0x6b luid differs from the 0x5a expected on the root, so a restore that gave the whole
  // group one luid would be caught.
  Hash32 child_of(const Hash32& parent, const std::string& title, int64_t time = 2) {
    Document d = note_doc(title, time);
    d.set("parent", hv(parent));
    return genesis(d, Bytes(32, 0x6b));
  }
  // Call this while the root is still live, because its row supplies the prev. With no edit yet,
  // prev falls back to the root's own hash. The check is EXPECT, since ASSERT cannot be used in a
  // function that returns a value; a failed deletion is therefore reported but its hash still
  // comes back.
  Hash32 deleted(const Hash32& root, int64_t time = 50) {
    const Received del = make_edit(alice, root, row(root).prev_edit.value_or(root), time, R"({"$delete":true})");
    EXPECT_EQ(receive(del).value(), InboundOutcome::applied());
    return del.hash;
  }
  // Time 60 falls after the default deletion time of 50. The fields JSON can override parts of the
  // envelope, such as prev.
  Received restore(const Hash32& root, const Hash32& tomb, const char* fields = "{}") {
    return make_edit(alice, root, tomb, 60, R"({"$restore":true})", fields);
  }
  bool in_trash(const Hash32& h) { return persistence->get_trash(h).value().has_value(); }
  bool logged(const Hash32& h) { return persistence->get_log_entry(h).value().has_value(); }
};

TEST_F(ReceivedRestoreTest, ARestoreBringsItsGroupBack) {
  const Hash32 top = genesis(note_doc("top", 7));
  const Hash32 a = child_of(top, "a", 8);
  const Hash32 b = child_of(top, "b", 9);
  // A made-up prev_edit is written straight into the row of a. After the restore it must be
  // replaced by a's genesis hash, which shows that the value is worked out again and not carried
  // through the trash.
  Hash32 a_edit{};
  a_edit.fill(0x21);
  ASSERT_TRUE(persistence->put_document(a, DocumentRow{row(a).doc, Bytes(32, 0x6b), a_edit}).ok());
  const Hash32 tomb = deleted(top);
  ASSERT_TRUE(in_trash(top) && in_trash(a) && in_trash(b));
  // Dropping the earlier batches makes the count below cover the restore alone.
  renderer->batches.clear();

  const Received r = restore(top, tomb);
  ASSERT_EQ(receive(r).value(), InboundOutcome::applied());
  for (const Hash32& h : {top, a, b}) EXPECT_FALSE(in_trash(h));
  EXPECT_EQ(row(top).prev_edit, r.hash);  // the tombstone's root
  EXPECT_EQ(row(a).prev_edit, a);         // each child is its own replay: its genesis
  EXPECT_FALSE(row(b).prev_edit);
  EXPECT_EQ(row(a).luid, Bytes(32, 0x6b));
  auto entry = persistence->get_log_entry(r.hash).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->prev, tomb);
  EXPECT_EQ(entry->doc_type, "note");

  // The whole group must reach the renderer in one batch, not one batch per document.
  ASSERT_EQ(renderer->batches.size(), 1u);
  int upserts = 0;
  for (const RenderItem& item : renderer->batches[0]) {
    if (item.kind != RenderItem::Kind::Upsert) continue;
    upserts++;
    // The restore names only top, which was created at 7, deleted at 50 and restored at 60, so it
    // shows 60. The children keep their creation times, 8 and 9.
    const int64_t want = item.hash == top ? 60 : item.hash == a ? 8 : 9;  // each one's last edit applied
    EXPECT_EQ(item.row.get("updatedAt")->integer, want);
    EXPECT_EQ(item.row.get("luid")->bytes, item.hash == top ? Bytes(32, 0x5a) : Bytes(32, 0x6b));
  }
  EXPECT_EQ(upserts, 3);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 3);
}

TEST_F(ReceivedRestoreTest, ARestoreMayUndoOnlyItsOwnRootsDeletion) {
  const Hash32 victim = genesis(note_doc("victim"));
  const Hash32 victim_tomb = deleted(victim);
  const Hash32 live = genesis(note_doc("live"));
  const Hash32 mine = genesis(note_doc("mine"));
  const Hash32 mine_tomb = deleted(mine);
  const Hash32 parent = genesis(note_doc("parent"));
  const Hash32 kid = child_of(parent, "kid");
  const Hash32 parent_tomb = deleted(parent);

  // Logged and kept aside, the same on every peer: each is judged again at
  // its place whenever the log changes.
  struct Case {
    const char* name;
    Hash32 root, tomb;
    const char* why;
  } cases[] = {
      {"a live root naming another root's group", live, victim_tomb, "restore of a document not in the trash"},
      {"a trashed root naming another root's group", mine, victim_tomb,
       "restore names another deletion than the one that stands"},
      {"a child naming its ancestor's group", kid, parent_tomb, "its parent is in the trash"},
  };
  // The first root has no trash row. The second is in the trash, but under mine_tomb. The third
  // went in with its parent and names the right deletion, yet cannot come back ahead of that
  // parent.
  for (const Case& c : cases) {
    const Received r = restore(c.root, c.tomb);
    EXPECT_EQ(receive(r).value(), InboundOutcome::rejected(std::string("kept aside: ") + c.why)) << c.name;
    EXPECT_TRUE(logged(r.hash)) << c.name;
  }
  // A restore kept aside must leave both the group it names and its own root as they were.
  EXPECT_TRUE(in_trash(victim));
  EXPECT_TRUE(in_trash(mine));
  EXPECT_TRUE(in_trash(parent) && in_trash(kid));
  EXPECT_TRUE(has_row(live));

  // Each root's own tombstone still works.
  EXPECT_EQ(receive(restore(mine, mine_tomb)).value(), InboundOutcome::applied());
  // The kid returns through its parent's restore, and the restores logged above do not block these
  // later ones.
  EXPECT_EQ(receive(restore(parent, parent_tomb)).value(), InboundOutcome::applied());
  EXPECT_TRUE(has_row(mine) && has_row(parent) && has_row(kid));
}

TEST_F(ReceivedRestoreTest, RefusedAndLoggedOnlyRestores) {
  const Hash32 locked = genesis(note_doc("locked", 1, R"({"*":"any","$delete":"none"})"));
  const Hash32 live = genesis(note_doc("live"));
  Hash32 unknown{};
  unknown.fill(0x99);

  // The logged flag separates an edit that cannot be placed, for want of a prev or a known root,
  // from one that can be placed but does not hold. Neither locked nor live was ever deleted, so
  // both give the same reason.
  struct Case {
    const char* name;
    Received edit;
    InboundOutcome outcome;
    bool logged;
  } cases[] = {
      {"no prev", restore(live, live, R"({"prev":null})"),
       InboundOutcome::rejected("restore envelope missing prev (tombstone)"), false},
      {"unknown root", restore(unknown, unknown), InboundOutcome::rejected("edit references unknown root " + hash_hex(unknown)),
       false},
      {"deletion rule refuses", restore(locked, locked),
       InboundOutcome::rejected("kept aside: restore of a document not in the trash"), true},
      {"live root without trash row", restore(live, live),
       InboundOutcome::rejected("kept aside: restore of a document not in the trash"), true},
  };
  for (const Case& c : cases) {
    auto r = receive(c.edit);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.value(), c.outcome) << c.name;
    EXPECT_EQ(logged(c.edit.hash), c.logged) << c.name;
  }
  EXPECT_FALSE(row(live).prev_edit);  // logged, the document untouched
  EXPECT_EQ(row(live).doc.get("title")->text, "live");
}

// A child that arrives while its parent is in the trash (a comment written
// before its writer saw the deletion) is kept in the parent's trash group
// and comes back with the parent; nothing of it shows meanwhile.
TEST_F(ReceivedRestoreTest, AChildReceivedWhileItsParentIsInTheTrashComesBackWithIt) {
  // The child below arrives through receive_record, and top's rules carry a $child entry that
  // allows a note to be created under it.
  const Hash32 top = genesis(note_doc("top", 7, R"({"*":"any","$delete":"any","$child":{"note":{"$create":"any","*":"any"}}})"));
  const Hash32 tomb = deleted(top);
  Document kid = note_doc("late", 9);
  kid.set("parent", hv(top));
  // The uid has to be set before the view is hashed, because the signature covers that hash. The
  // signing payload repeats the document's type and its time, 9.
  kid.set("uid", bytes_value(alice.uid));
  const Bytes bytes = hashable_view(kid).value();
  const Hash32 hash = sha256_digest(bytes);
  renderer->batches.clear();
  auto r = receive_record(*store, bytes, std::vector<SignatureEntry>{keys->sign(alice, hash, signing_payload("note", 9).value())},
                          Bytes(32, 0x5a));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The outcome is applied even though the document goes to the trash and gets no live row.
  ASSERT_EQ(r.value(), InboundOutcome::applied());
  EXPECT_FALSE(has_row(hash));
  ASSERT_TRUE(in_trash(hash));
  // Sharing the parent's tombstone as its group is what lets the single restore of top bring this
  // child back too.
  EXPECT_EQ(persistence->get_trash(hash).value()->grp, tomb);
  EXPECT_TRUE(renderer->batches.empty());

  ASSERT_EQ(receive(restore(top, tomb)).value(), InboundOutcome::applied());
  EXPECT_TRUE(has_row(top) && has_row(hash));
  EXPECT_FALSE(in_trash(hash));
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 2);
}

TEST_F(ReceivedRestoreTest, AReplayedDeletionIsRestoredByItsTombstone) {
  const Hash32 root = genesis(note_doc("a"));
  // Moves the title from "a" to "b" at time 20, with the genesis as prev, just as the deletion
  // below has.
  const Received e1 = make_edit(alice, root, root, 20, R"({"$set":{"title":"b"}})");
  ASSERT_EQ(receive(e1).value(), InboundOutcome::applied());
  // Concurrent with e1 and later than it: the replay road deletes.
  const Received del = make_edit(bob, root, root, 30, R"({"$delete":true})");
  ASSERT_EQ(receive(del).value(), InboundOutcome::applied());
  ASSERT_TRUE(in_trash(root));
  // The group is the deletion's own hash on this road too, so a restore names it in the usual way.
  EXPECT_EQ(persistence->get_trash(root).value()->grp, del.hash);
  const Received r = restore(root, del.hash);
  ASSERT_EQ(receive(r).value(), InboundOutcome::applied());
  // The title is "b", not the genesis "a": e1 survives the deletion and the restore, although the
  // deletion's prev did not include it.
  EXPECT_EQ(row(root).doc.get("title")->text, "b");
  EXPECT_EQ(row(root).prev_edit, r.hash);
}

}  // namespace
}  // namespace ds
