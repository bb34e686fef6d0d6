#include "document-store/delete_restore.h"

#include <gtest/gtest.h>

#include "document-store/cbor.h"
#include "document-store/testing/edit_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

const std::string MEMBER_HEX(64, 'c');

// A typed document with one member, below `parent` when given.
Document node(const std::string& title, const std::optional<Hash32>& parent, const char* rules) {
  Document d = jdoc(R"({"_type":"note","members":[{"uid":{"__buf":")" + MEMBER_HEX + R"("}}]})");
  d.set("title", text_value(title));
  if (parent) d.set("parent", hv(*parent));
  d.set("write", js(rules));
  return d;
}

const char* const OPEN =
    R"({"*":"any","$delete":"any","$child":{"note":{"$create":"any","$delete":"any","*":"any"}}})";

class DeleteRestoreTest : public WriteFixture {
 protected:
  // top <- a <- a1, top <- b
  void seed_tree() {
    top = seed(node("top", std::nullopt, OPEN));
    a = seed(node("a", top, OPEN));
    a1 = seed(node("a1", a, OPEN));
    b = seed(node("b", top, OPEN));
    // A change of a descendant before the deletion, to see its prev_edit kept.
    auto changed = edit(a1, R"({"$set":{"note":1}})");
    ASSERT_TRUE(changed.ok()) << changed.error().display();
    a1_prev = changed->hash;
    renderer->batches.clear();
  }
  int64_t active_members() { return rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"); }

  Hash32 top{}, a{}, a1{}, b{}, a1_prev{};
};

TEST_F(DeleteRestoreTest, DeletionTrashesTheSubtreeUnderOneGroup) {
  seed_tree();
  ASSERT_EQ(rendered_count("SELECT count(*) FROM note"), 4);
  ASSERT_EQ(active_members(), 4);
  const Bytes author(32, 0xaa);
  auto out = edit(top, R"({"$delete":true})", author);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_TRUE(out->tombstone);

  auto group = persistence->trash_by_group(out->hash).value();
  ASSERT_EQ(group.size(), 4u);
  for (const TrashEntry& t : group) {
    EXPECT_EQ(t.deleted_by, author);
    EXPECT_EQ(t.deleted_at, group[0].deleted_at);
    EXPECT_EQ(t.doc_type, "note");
    EXPECT_FALSE(has_row(t.root));
  }
  EXPECT_EQ(persistence->get_trash(a1).value()->prev_edit, a1_prev);
  EXPECT_EQ(persistence->get_trash(top).value()->prev_edit, out->hash);  // its head is the deletion

  // The tombstone is the group's log row; its root is the named document.
  auto tomb = persistence->get_log_entry(out->hash).value();
  ASSERT_TRUE(tomb.has_value());
  EXPECT_EQ(tomb->root, top);
  EXPECT_EQ(*decode_cbor(tomb->cbor).value().get("update"), js(R"({"$delete":true})"));

  // Descendants render before their parents, the named document last.
  ASSERT_EQ(renderer->batches.size(), 1u);
  std::vector<Hash32> deleted;
  for (const RenderItem& i : renderer->batches[0])
    if (i.kind == RenderItem::Kind::Delete) deleted.push_back(i.hash);
  ASSERT_EQ(deleted.size(), 4u);
  auto pos = [&](const Hash32& h) { return std::find(deleted.begin(), deleted.end(), h) - deleted.begin(); };
  EXPECT_LT(pos(a1), pos(a));
  EXPECT_EQ(pos(top), 3);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 0);
  EXPECT_EQ(active_members(), 0);

  // A trashed document cannot be edited, not even by its log hashes.
  EXPECT_EQ(edit(a1, R"({"$set":{"x":1}})").error().display(), "document not found");
  EXPECT_EQ(edit(a1_prev, R"({"$set":{"x":1}})").error().display(), "document not found");
}

TEST_F(DeleteRestoreTest, RestoreThroughADescendantBringsTheGroupBack) {
  seed_tree();
  auto del = edit(top, R"({"$delete":true})");
  ASSERT_TRUE(del.ok());
  const Hash32 group = del->hash;
  renderer->batches.clear();

  // Other operators and predicates are ignored on this road.
  auto out = edit(a1, R"({"$restore":true,"$set":{"title":"zzz"}})", Bytes(32, 0xaa),
                  {FilterPredicate::eq("title", text_value("nope"))});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_FALSE(out->tombstone);

  auto logged = persistence->get_log_entry(out->hash).value();
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->root, top);
  EXPECT_EQ(logged->prev, group);
  auto env = decode_cbor(logged->cbor).value();
  EXPECT_EQ(*env.get("update"), js(R"({"$restore":true})"));
  EXPECT_FALSE(env.get("share") || env.get("write"));

  for (const Hash32& h : {top, a, a1, b}) {
    EXPECT_TRUE(has_row(h));
    EXPECT_FALSE(persistence->get_trash(h).value().has_value());
  }
  EXPECT_TRUE(row(a1).doc.get("title")->is_text("a1"));
  EXPECT_EQ(row(top).prev_edit, out->hash);
  EXPECT_EQ(row(a1).prev_edit, a1_prev);
  EXPECT_FALSE(row(b).prev_edit.has_value());
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 4);
  EXPECT_EQ(active_members(), 4);  // members are visible again

  // The top document continues its history from the restore.
  auto next = edit(top, R"({"$set":{"title":"again"}})");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(persistence->get_log_entry(next->hash).value()->prev, out->hash);
}

TEST_F(DeleteRestoreTest, ParentCyclesEnd) {
  Document self = node("self", std::nullopt, OPEN);
  const Hash32 self_root = content_hash(self).value();
  self.set("parent", hv(self_root));  // its own parent
  ASSERT_TRUE(persistence->put_document(self_root, DocumentRow{self, Bytes{1}, std::nullopt}).ok());
  auto out = edit(self_root, R"({"$delete":true})");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(persistence->trash_by_group(out->hash).value().size(), 1u);

  // x and y name each other as parent.
  const Hash32 x = content_hash(jdoc(R"({"k":"x"})")).value(), y = content_hash(jdoc(R"({"k":"y"})")).value();
  Document dx = node("x", y, OPEN), dy = node("y", x, OPEN);
  ASSERT_TRUE(persistence->put_document(x, DocumentRow{dx, Bytes{1}, std::nullopt}).ok());
  ASSERT_TRUE(persistence->put_document(y, DocumentRow{dy, Bytes{1}, std::nullopt}).ok());
  store->validation = false;  // a child's rules live in a parent that is itself a child
  auto cycle = edit(x, R"({"$delete":true})");
  ASSERT_TRUE(cycle.ok()) << cycle.error().display();
  EXPECT_EQ(persistence->trash_by_group(cycle->hash).value().size(), 2u);
  EXPECT_FALSE(has_row(x));
  EXPECT_FALSE(has_row(y));
}

TEST_F(DeleteRestoreTest, RefusedRestores) {
  const Hash32 keep = seed(node("keep", std::nullopt, R"({"*":"any"})"));  // no $delete rule
  const std::string only_a = R"({"*":"any","$delete":[{"__buf":")" + std::string(64, 'a') + R"("}]})";
  const Hash32 gone = seed(node("gone", std::nullopt, only_a.c_str()));
  // Not in the trash: nothing is logged.
  auto missing = edit(keep, R"({"$restore":true})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "document not found");
  EXPECT_TRUE(persistence->log_for_root(keep).value().empty());

  // Deleting needs the $delete rule, and so does restoring.
  EXPECT_EQ(edit(keep, R"({"$delete":true})").error().display(),
            "write-rule validation failed: No $delete rule - deletion not allowed");
  ASSERT_TRUE(edit(gone, R"({"$delete":true})", Bytes(32, 0xaa)).ok());
  auto denied = edit(gone, R"({"$restore":true})", Bytes(32, 0xbb));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(), "write-rule validation failed: Not allowed to delete this document");
  EXPECT_TRUE(persistence->get_trash(gone).value().has_value());
  ASSERT_TRUE(edit(gone, R"({"$restore":true})", Bytes(32, 0xaa)).ok());
  // A second restore of the same group finds nothing left in the trash.
  EXPECT_EQ(edit(gone, R"({"$restore":true})", Bytes(32, 0xaa)).error().display(), "document not found");
}

TEST_F(DeleteRestoreTest, ShareTravelsWithTheTombstone) {
  Document d = node("s", std::nullopt, OPEN);
  d.set("share", js(R"({"tokens":["t"]})"));
  const Hash32 root = seed(d);
  auto out = edit(root, R"({"$delete":true})");
  ASSERT_TRUE(out.ok());
  auto env = decode_cbor(persistence->get_log_entry(out->hash).value()->cbor).value();
  EXPECT_EQ(*env.get("share"), js(R"({"tokens":["t"]})"));
  EXPECT_FALSE(env.get("write"));
}

TEST_F(DeleteRestoreTest, UntypedDocumentsAreTrashedWithoutRendering) {
  Document d = jdoc(R"({"x":1})");
  d.set("write", js(OPEN));
  const Hash32 root = seed(d);
  auto out = edit(root, R"({"$delete":true})");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(renderer->batches.empty());
  auto t = persistence->get_trash(root).value();
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->doc_type.has_value());
}

}  // namespace
}  // namespace ds
