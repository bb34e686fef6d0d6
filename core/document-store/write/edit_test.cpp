/*
 * Checks that an edit is logged, signed, stored and rendered as one change, and that a refused one
 * leaves no trace. A test usually seeds a document, sends an update through the edit helper to
 * edit_document, then reads the result back from the log, the document row, the recorded signer
 * calls and the rendered tables. Persistence, signer, renderer and store come from the shared
 * fixture, so a test that needs other conditions changes them before the edit it examines.
 */
#include "document-store/edit.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "document-store/cbor.h"
#include "document-store/envelope.h"
#include "document-store/testing/edit_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

// Permits every change, so a test using these rules fails for some other reason than permissions.
// Tests about permissions pass their own rules.
const char* const OPEN_RULES = R"({"*":"any","$delete":"any"})";

Document note(const std::string& title, const char* rules = OPEN_RULES) {
  Document d = jdoc(R"({"_type":"note","members":[]})");
  d.set("title", text_value(title));
  d.set("write", js(rules));
  return d;
}

using EditTest = WriteFixture;

// Follows one edit through every place it must reach. The log entry, signature and row have to
// agree on the same change hash.
TEST_F(EditTest, AnEditIsLoggedSignedStoredAndRendered) {
  const Hash32 root = seed(note("a"));
  const Bytes author(32, 0xaa);
  auto out = edit(root, R"({"$set":{"title":"b"}})", author);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_FALSE(out->tombstone);

  auto logged = persistence->get_log_entry(out->hash).value();
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->prev, root);  // the row had no prev_edit
  EXPECT_EQ(logged->root, root);
  EXPECT_EQ(logged->doc_type, "note");
  // The change hash is the SHA-256 of the exact stored bytes, so encoding the envelope differently
  // after hashing would break this.
  EXPECT_EQ(sha256_digest(logged->cbor), out->hash);
  EXPECT_EQ(logged->received_at, logged->time);
  // Read after the edit, so it is an upper bound for the entry's time; the lower bound leaves a
  // minute for a slow run.
  const int64_t now = int64_t(now_millis());
  EXPECT_LE(logged->received_at, now);
  EXPECT_GT(logged->received_at, now - 60000);

  auto env = decode_cbor(logged->cbor).value();
  EXPECT_EQ(*env.get("update"), js(R"({"$set":{"title":"b"}})"));
  EXPECT_FALSE(env.get("write"));

  ASSERT_EQ(signer->calls.size(), 1u);
  EXPECT_EQ(signer->calls[0].uid, author);
  EXPECT_EQ(signer->calls[0].hash, out->hash);
  // The signed payload is built from the root and the logged time, so signer and log entry must
  // use the same stamp.
  EXPECT_EQ(signer->calls[0].payload, signing_payload(root, logged->time).value());
  ASSERT_TRUE(logged->signatures && logged->signatures->size() == 1);
  EXPECT_EQ(logged->signatures->front().claim, signer->calls[0].payload);
  const SignatureEntry& sig = logged->signatures->front();
  EXPECT_TRUE(RecordingSigner::verifies(author, out->hash, *sig.claim, sig.sign));
  // The same signature under another uid must fail, otherwise the check above would prove nothing
  // about the author.
  EXPECT_FALSE(RecordingSigner::verifies(Bytes(32, 0xbb), out->hash, *sig.claim, sig.sign));

  DocumentRow r = row(root);
  EXPECT_TRUE(r.doc.get("title")->is_text("b"));
  EXPECT_EQ(r.prev_edit, out->hash);
  // An edit writes a whole new row, so the luid has to be carried over from the old one.
  EXPECT_EQ(r.luid, Bytes(32, 0x5a));
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') = 'b'"), 1);
}

TEST_F(EditTest, AnEarlierChangeHashEditsTheCurrentState) {
  const Hash32 root = seed(note("a"));
  auto first = edit(root, R"({"$set":{"title":"b"}})");
  ASSERT_TRUE(first.ok());
  // The first change's hash has no document row, so find_root takes the root from its log entry.
  // The update then applies to the current state, which is why title stays "b".
  auto second = edit(first->hash, R"({"$set":{"extra":1}})");
  ASSERT_TRUE(second.ok()) << second.error().display();
  auto logged = persistence->get_log_entry(second->hash).value();
  EXPECT_EQ(logged->prev, first->hash);
  DocumentRow r = row(root);
  EXPECT_TRUE(r.doc.get("title")->is_text("b"));
  EXPECT_EQ(*r.doc.get("extra"), int_value(1));
  EXPECT_EQ(r.prev_edit, second->hash);
}

TEST_F(EditTest, PositionalUpdateIsRecordedBound) {
  Document d = note("a");
  // Two elements have id 5, so the result shows which one the positional path binds to: the first
  // match, at index 1.
  d.set("items", js(R"([{"id":4},{"id":5},{"id":5}])"));
  const Hash32 root = seed(d);
  auto out = edit(root, R"({"$set":{"items.$.done":true}})", Bytes(32, 0xaa),
                  {FilterPredicate::eq("items.id", int_value(5))});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*row(root).doc.get("items"), js(R"([{"id":4},{"done":true,"id":5},{"id":5}])"));
  auto env = decode_cbor(persistence->get_log_entry(out->hash).value()->cbor).value();
  // The log holds the bound path, items.1.done instead of items.$.done, because the envelope is
  // built from the bound plan and the filter's match is not needed to read it.
  EXPECT_EQ(*env.get("update"), js(R"({"$set":{"items.1.done":true}})"));
}

TEST_F(EditTest, RefusalsLeaveLogAndRowAsTheyWere) {
  // Only title is closed while other fields stay open, so the last case is refused for that field
  // alone.
  const Hash32 root = seed(note("a", R"({"title":"none","*":"any"})"));
  // The hash of a document that was not seeded, so it matches neither a row nor a log entry.
  const Hash32 stranger = content_hash(jdoc(R"({"x":1})")).value();
  struct Case {
    const char* name;
    Filter filter;
    const char* update;
    const char* want;
  };
  // The cases follow the order of the checks in edit_document. The schema case also touches the
  // closed title, yet reports the schema error because the state is checked before the write
  // rules.
  const Case cases[] = {
      {"no hash predicate", {FilterPredicate::eq("title", text_value("a"))}, R"({"$set":{"x":1}})",
       "filter: invalid filter: edit filter must contain a 'hash' predicate"},
      {"hash of another kind", {FilterPredicate::is_null("hash")}, R"({"$set":{"x":1}})",
       "filter: invalid filter: edit filter must contain a 'hash' predicate"},
      {"hash too short", {FilterPredicate::eq("hash", bytes_value(Bytes{1, 2}))}, R"({"$set":{"x":1}})",
       "filter: invalid filter: edit filter 'hash' must be 32 bytes, got Bytes([1, 2])"},
      {"restore with delete", eq_hash({}, root), R"({"$restore":true,"$delete":true})",
       "operator: invalid update shape: $restore and $delete are mutually exclusive"},
      {"unknown document", eq_hash({}, stranger), R"({"$set":{"x":1}})", "document not found"},
      {"filter mismatch", eq_hash({FilterPredicate::eq("title", text_value("zz"))}, root), R"({"$set":{"x":1}})",
       "filter: filter mismatch: 'title' does not match"},
      {"unbound positional", eq_hash({}, root), R"({"$set":{"members.$.role":"x"}})",
       "filter: invalid filter: cannot resolve $ in 'members.$.role': no filter predicate matched an element of 'members'"},
      {"operator failure", eq_hash({}, root), R"({"$push":{"title":1}})",
       "operator: $push on non-array field 'title'"},
      {"schema", eq_hash({}, root), R"({"$set":{"title":5}})", "schema validation failed: 1 error(s)"},
      {"write rules", eq_hash({}, root), R"({"$set":{"title":"b"}})",
       "write-rule validation failed: title: Not allowed to modify this field"},
  };
  for (const Case& c : cases) {
    auto plan = parse_update(js(c.update));
    ASSERT_TRUE(plan.ok()) << c.name;
    auto out = edit_document(*store, c.filter, plan.value(), Bytes(32, 0xaa));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().display(), c.want) << c.name;
  }
  // All cases share one root and return before record_change, so after the whole loop there must
  // be no log entry, no new state and no signature.
  EXPECT_TRUE(persistence->log_for_root(root).value().empty());
  EXPECT_TRUE(row(root).doc.get("title")->is_text("a"));
  EXPECT_FALSE(row(root).prev_edit.has_value());
  EXPECT_TRUE(signer->calls.empty());
}

TEST_F(EditTest, ValidationFlagOffSkipsRulesNotSchema) {
  // Empty rules grant nothing, so the title edit below can succeed only because validation is off.
  const Hash32 root = seed(note("a", R"({})"));
  store->validation = false;
  ASSERT_TRUE(edit(root, R"({"$set":{"title":"b"}})").ok());
  auto bad = edit(root, R"({"$set":{"title":5}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, StoreError::Kind::SchemaViolation);

  // An empty plan still records a change and moves prev_edit.
  const auto before = row(root).prev_edit;
  auto empty = edit(root, "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(row(root).prev_edit, before);
  EXPECT_EQ(row(root).prev_edit, empty->hash);
  // Two entries: the title change and the empty plan. The edit refused by the schema between them
  // added none.
  EXPECT_EQ(persistence->log_for_root(root).value().size(), 2u);
}

TEST_F(EditTest, NoSignerLogsWithoutSignatures) {
  store->signer = nullptr;
  const Hash32 root = seed(note("a"));
  auto out = edit(root, R"({"$set":{"title":"b"}})");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(persistence->get_log_entry(out->hash).value()->signatures.has_value());
}

// The commit comes before rendering, so a renderer error does not undo the change. A caller that
// simply retries after this error would log a second change.
TEST_F(EditTest, FailingRendererReportsAfterStoring) {
  const Hash32 root = seed(note("a"));
  renderer->fail_with = "disk full";
  auto out = edit(root, R"({"$set":{"title":"b"}})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "render handler: disk full");
  EXPECT_EQ(persistence->log_for_root(root).value().size(), 1u);
  EXPECT_TRUE(row(root).doc.get("title")->is_text("b"));
}

TEST_F(EditTest, UntypedDocumentIsStoredButNotRendered) {
  Document d = jdoc(R"({"x":1})");
  d.set("write", js(OPEN_RULES));
  const Hash32 root = seed(d);
  auto out = edit(root, R"({"$set":{"x":2}})");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(persistence->get_log_entry(out->hash).value()->doc_type.has_value());
  EXPECT_EQ(*row(root).doc.get("x"), int_value(2));
  // With no type before or after the edit there are no render items, and run_change_hook returns
  // without calling the renderer.
  EXPECT_TRUE(renderer->batches.empty());
}

TEST_F(EditTest, ChangingTheTypeMovesTheRenderedRows) {
  Document d = note("a");
  // One member gives the member table an active row, so its removal from the old type can be seen
  // as well as the document's.
  d.set("members", js(R"([{"uid":{"__buf":")" + std::string(64, 'c') + R"("}}])"));
  const Hash32 root = seed(d);
  ASSERT_EQ(rendered_count("SELECT count(*) FROM note"), 1);
  ASSERT_EQ(rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), 1);

  // The old type's removals are placed before the new type's upsert in the same batch, so the
  // document moves from one set of tables to the other.
  auto moved = edit(root, R"({"$set":{"_type":"task"}})");
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 0);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), 0);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM task"), 1);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM task_members WHERE removed_at IS NULL"), 1);

  // Dropping the type keeps the state under its old schema...
  auto invalid = edit(root, R"({"$unset":{"_type":"","title":""}})");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().kind, StoreError::Kind::SchemaViolation);
  // ...and a valid untyped state leaves no row behind in the old table.
  auto untyped = edit(root, R"({"$unset":{"_type":""}})");
  ASSERT_TRUE(untyped.ok()) << untyped.error().display();
  EXPECT_EQ(rendered_count("SELECT count(*) FROM task"), 0);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM task_members WHERE removed_at IS NULL"), 0);
}

// Edits of one root must run one after another under its lock. Without that, two could start from
// the same state and one would overwrite the other.
TEST_F(EditTest, ConcurrentEditsOfOneDocumentAllLand) {
  Document d = note("a");
  d.set("n", int_value(0));
  d.set("seen", array_value());
  const Hash32 root = seed(d);
  constexpr int kThreads = 8, kEdits = 50;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each number below 50 goes to exactly one thread. Each of the 8 threads stops on its first
      // number of 50 or more, so the counter ends at 58.
      for (int i; (i = next.fetch_add(1)) < kEdits;) {
        // For i = 7 this is {"$inc":{"n":1},"$push":{"seen":7}}: n counts the edits, and seen
        // tells which ones landed.
        std::string update = R"({"$inc":{"n":1},"$push":{"seen":)" + std::to_string(i) + "}}";
        if (!edit(root, update.c_str()).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto log = persistence->log_for_root(root).value();
  EXPECT_EQ(log.size(), size_t(kEdits));
  // One chain: every change follows a different one.
  std::set<Hash32> prevs;
  for (const LogEntry& e : log) prevs.insert(*e.prev);
  // The first change follows the root and each later one the change before it, giving 50 different
  // values. A fork would repeat one and shrink the set.
  EXPECT_EQ(prevs.size(), size_t(kEdits));
  DocumentRow r = row(root);
  EXPECT_EQ(*r.doc.get("n"), int_value(kEdits));
  std::set<Int> seen;
  for (const Value& v : r.doc.get("seen")->array) seen.insert(v.integer);
  EXPECT_EQ(seen.size(), size_t(kEdits));
  // Rendering happens while the root lock is held, so the last rendered state is also the last
  // stored one, with n at 50.
  EXPECT_EQ(rendered_count("SELECT json_extract(content, '$.n') FROM note"), kEdits);
}

}  // namespace
}  // namespace ds
