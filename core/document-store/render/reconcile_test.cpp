// A crash between the ds.db commit and the render leaves rendered.db behind;
// reconcile_rendered at the next start brings it back into agreement.
#include <gtest/gtest.h>

#include <stdexcept>

#include "document-store/create.h"
#include "document-store/reconcile.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

class ReconcileTest : public ReceivedFixture {
 protected:
  // Every render from now on stops the write road where a kill would: after
  // the ds.db commit, before rendered.db is touched.
  void crash_before_render() {
    renderer->on_render = [](const std::vector<RenderItem>&) { throw std::runtime_error("killed"); };
  }
  // What the next start does: a fresh renderer on the same rendered.db.
  Reconciled restart() {
    renderer->on_render = nullptr;
    SqliteRenderer fresh(rendered_db);
    auto r = reconcile_rendered(*store, fresh);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r.value() : Reconciled{};
  }
  int64_t shown(const Hash32& root, const char* field) {
    return rendered_count("SELECT count(*) FROM note WHERE hash = x'" + to_hex(root) + "' AND json_extract(content, '$." +
                          field + "') IS NOT NULL");
  }
};

TEST_F(ReconcileTest, RendersWhatACrashLeftBehindAndNothingElse) {
  Document doc = note_doc("made");
  doc.set("members", array_value({map_value({{text_value("uid"), bytes_value(alice.uid)},
                                              {text_value("role"), text_value("owner")}})}));
  Genesis untouched = genesis_of(note_doc("kept"), 4);
  const Hash32 kept = untouched.hash;
  ASSERT_TRUE(create_document(*store, untouched).ok());
  // A new document: committed, never rendered.
  crash_before_render();
  Genesis g = genesis_of(doc);
  const Hash32 root = g.hash;
  EXPECT_THROW((void)create_document(*store, g), std::runtime_error);
  ASSERT_TRUE(has_row(root));
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE hash = x'" + to_hex(root) + "'"), 0);

  Reconciled first = restart();
  EXPECT_EQ(first.rendered, 1u);
  EXPECT_EQ(first.removed, 0u);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE hash = x'" + to_hex(root) + "'"), 1);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), 1);

  // An edit that adds a member, committed but not rendered: the row is older.
  crash_before_render();
  EXPECT_THROW((void)edit(root, R"({"$set":{"x":1}})", alice.uid), std::runtime_error);
  EXPECT_EQ(shown(root, "x"), 0);
  Reconciled second = restart();
  EXPECT_EQ(second.rendered, 1u);
  EXPECT_EQ(shown(root, "x"), 1);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), 1);

  // A deletion committed but not rendered: the row goes.
  crash_before_render();
  UpdatePlan del;
  del.delete_ = true;
  EXPECT_THROW((void)edit_document(*store, eq_hash({}, root), del, alice.uid), std::runtime_error);
  ASSERT_FALSE(has_row(root));
  Reconciled third = restart();
  EXPECT_EQ(third.removed, 1u);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE hash = x'" + to_hex(root) + "'"), 0);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), 0);

  // Agreement reached: another start writes nothing, and the untouched
  // document was never rewritten.
  Reconciled again = restart();
  EXPECT_EQ(again.rendered, 0u);
  EXPECT_EQ(again.removed, 0u);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE hash = x'" + to_hex(kept) + "'"), 1);
}

}  // namespace
}  // namespace ds
