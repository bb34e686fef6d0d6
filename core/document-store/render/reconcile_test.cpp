// A crash between the ds.db commit and the render leaves rendered.db behind;
// reconcile_rendered at the next start brings it back into agreement.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "document-store/create.h"
#include "document-store/reconcile.h"
#include "document-store/sqlite.h"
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

// The store as the program keeps it: renders clear the marks their commits
// left, and a restart closes ds.db and opens it again.
class RestartTest : public ReconcileTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReconcileTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(reopen());
    // A new ds.db kept no marks yet: the first start compares it whole.
    Reconciled first = restart();
    EXPECT_TRUE(first.full);
  }
  void reopen() {
    store.reset();
    persistence.reset();
    ASSERT_NO_FATAL_FAILURE(open_ds_db());
    store = std::make_unique<DocumentStore>(persistence);
    store->verifier = keys;
    store->renderer = clearing_render_marks(persistence, renderer);
    ASSERT_TRUE(store->register_types(note_type("note"), TimeFieldName::by_default(), TimeFieldName::by_default()));
    ASSERT_TRUE(store->register_types(note_type("task"), TimeFieldName::by_default(), TimeFieldName::by_default()));
  }
  // `count` notes with a member each, in received-reply batches.
  std::vector<Hash32> make_notes(int count) {
    std::vector<Hash32> roots;
    for (int from = 0; from < count; from += 1000) {
      std::vector<PreparedGenesis> batch;
      for (int i = from; i < std::min(count, from + 1000); i++) {
        Document doc = note_doc("n" + std::to_string(i));
        doc.set("members", array_value({map_value({{text_value("uid"), bytes_value(alice.uid)},
                                                    {text_value("role"), text_value("owner")}})}));
        auto prepared = prepare_genesis(*store, genesis_of(std::move(doc)));
        EXPECT_TRUE(prepared.ok()) << prepared.error().display();
        if (!prepared.ok()) return roots;
        roots.push_back(prepared.value().root);
        batch.push_back(std::move(prepared.value()));
      }
      auto made = create_documents(*store, std::move(batch));
      EXPECT_TRUE(made.ok()) << made.error().display();
      if (made.ok())
        for (Created c : made.value()) EXPECT_EQ(c, Created::Stored);
    }
    return roots;
  }
  bool marks_kept() { return persistence->render_marks().value().kept; }
};

TEST_F(RestartTest, ACleanStartRendersNothingAndACrashCostsOnlyWhatItLeft) {
  const std::vector<Hash32> roots = make_notes(10000);
  ASSERT_EQ(roots.size(), 10000u);
  ASSERT_EQ(rendered_count("SELECT count(*) FROM note"), 10000);

  // Ten thousand clean documents: none is looked at, none written again.
  ASSERT_NO_FATAL_FAILURE(reopen());
  Reconciled clean = restart();
  EXPECT_FALSE(clean.full);
  EXPECT_EQ(clean.checked, 0u);
  EXPECT_EQ(clean.rendered, 0u);
  EXPECT_EQ(clean.removed, 0u);

  // An edit and a deletion that did render, then an edit that crashed
  // before its render: the next start looks at that one document alone.
  ASSERT_TRUE(edit(roots[1], R"({"$set":{"x":1}})", alice.uid).ok());
  UpdatePlan del;
  del.delete_ = true;
  ASSERT_TRUE(edit_document(*store, eq_hash({}, roots[2]), del, alice.uid).ok());
  crash_before_render();
  EXPECT_THROW((void)edit(roots[3], R"({"$set":{"x":2}})", alice.uid), std::runtime_error);
  ASSERT_NO_FATAL_FAILURE(reopen());
  Reconciled crashed = restart();
  EXPECT_FALSE(crashed.full);
  EXPECT_EQ(crashed.checked, 1u);
  EXPECT_EQ(crashed.rendered, 1u);
  EXPECT_EQ(shown(roots[3], "x"), 1);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 9999);

  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(restart().checked, 0u);
}

// A received page's render clears its marks in one ds.db transaction, not
// one per few dozen documents: each one costs a journal and its syncs.
TEST_F(RestartTest, APageOfRendersClearsItsMarksInOneTransaction) {
  static std::atomic<int> commits{0};
  auto hook = [this](bool on) {
    return run_on_connection(persistence->connection(), [on](sqlite3* db) -> platform::Result<void, std::string> {
      int (*count)(void*) = [](void*) {
        commits++;
        return 0;
      };
      sqlite3_commit_hook(db, on ? count : nullptr, nullptr);
      return {};
    });
  };
  ASSERT_TRUE(hook(true).ok());
  const std::vector<Hash32> roots = make_notes(1000);
  ASSERT_TRUE(hook(false).ok());
  ASSERT_EQ(roots.size(), 1000u);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 1000);
  // The page's commit, then its marks' clear.
  EXPECT_EQ(commits.load(), 2);
  EXPECT_TRUE(persistence->render_marks().value().marked.empty());
}

TEST_F(RestartTest, AStoreWrittenWithoutMarksIsComparedWholeOnce) {
  const std::vector<Hash32> roots = make_notes(20);
  // What an older version leaves: no record that marks are kept, and a
  // document committed but never rendered, with no mark.
  ASSERT_TRUE(run_on_connection(persistence->connection(), [](sqlite3* db) -> platform::Result<void, std::string> {
                if (sqlite3_exec(db, "DELETE FROM _ds_meta", nullptr, nullptr, nullptr) != SQLITE_OK)
                  return platform::fail(std::string(sqlite3_errmsg(db)));
                return {};
              }).ok());
  EXPECT_FALSE(marks_kept());
  ASSERT_EQ(rendered_count("SELECT count(*) FROM note"), 20);
  {
    auto db = rendered_db->lock();
    ASSERT_TRUE(db.ok());
    const std::string sql = "DELETE FROM note WHERE hash = x'" + to_hex(roots[7]) + "'";
    ASSERT_EQ(sqlite3_exec((**db).get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  ASSERT_NO_FATAL_FAILURE(reopen());
  Reconciled first = restart();
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.checked, 20u);
  EXPECT_EQ(first.rendered, 1u);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 20);
  EXPECT_TRUE(marks_kept());

  ASSERT_NO_FATAL_FAILURE(reopen());
  Reconciled second = restart();
  EXPECT_FALSE(second.full);
  EXPECT_EQ(second.checked, 0u);
}

}  // namespace
}  // namespace ds
