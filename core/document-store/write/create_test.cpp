// Creating a document: row and log entry land together, rendered, and a
// state the stored form cannot hold leaves nothing behind.
#include <gtest/gtest.h>

#include <cmath>

#include "document-store/create.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

class CreateTest : public ReceivedFixture {
 protected:
  bool logged(const Hash32& hash) { return persistence->get_log_entry(hash).value().has_value(); }
};

TEST_F(CreateTest, StoresTheRowAndItsLogEntryAndRendersIt) {
  Document doc = note_doc("made");
  doc.set("members", array_value({map_value({{text_value("uid"), bytes_value(alice.uid)},
                                              {text_value("role"), text_value("owner")}})}));
  Genesis g = genesis_of(doc);
  g.signatures = std::vector<SignatureEntry>{keys->sign(alice, g.hash, Bytes{1})};
  const Hash32 root = g.hash;
  const Bytes cbor = g.cbor;
  ASSERT_TRUE(create_document(*store, g).ok());

  const DocumentRow stored = row(root);
  EXPECT_EQ(canonical_cbor_bytes(stored.doc).value(), canonical_cbor_bytes(doc).value());
  EXPECT_EQ(stored.luid, Bytes(32, 0x5a));
  EXPECT_EQ(stored.prev_edit, root);
  auto entry = persistence->get_log_entry(root).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->root, root);
  EXPECT_EQ(entry->cbor, cbor);
  EXPECT_EQ(entry->doc_type, "note");
  EXPECT_EQ(entry->time, 5);
  ASSERT_TRUE(entry->signatures);
  EXPECT_EQ(entry->signatures->size(), 1u);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 1);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), 1);
  // The new document takes edits on both roads.
  auto edited = edit(root, R"({"$set":{"x":1}})");
  ASSERT_TRUE(edited.ok()) << edited.error().display();
}

TEST_F(CreateTest, RefusesWhatCannotBeStoredAndWritesNothing) {
  struct Case {
    const char* name;
    Value v;
  } cases[] = {
      {"NaN", float_value(std::nan(""))},
      {"an integer past 64 bits", int_value(Int(1) << 64)},
      {"a map shaped like bytes", map_value({{text_value("__buf"), text_value("zz")}})},
  };
  for (const Case& c : cases) {
    Document doc = note_doc(c.name);
    doc.set("v", c.v);
    Genesis g = genesis_of(doc);
    const Hash32 root = g.hash;
    auto r = create_document(*store, std::move(g));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, StoreError::Kind::InvalidShape) << c.name << ": " << r.error().display();
    EXPECT_FALSE(has_row(root)) << c.name;
    EXPECT_FALSE(logged(root)) << c.name;
  }
  Genesis untyped = genesis_of(jdoc(R"({"title":"t"})"));
  auto r = create_document(*store, untyped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StoreError::Kind::MissingField);
  EXPECT_FALSE(logged(untyped.hash));
  EXPECT_TRUE(renderer->batches.empty());
}

// The renderer is what tells the interface that documents changed, and the
// interface then reads them from ds.db: when it runs, the new document's row
// and log entry are there. A failing renderer leaves nothing in ds.db, and the
// same genesis is taken again once it renders.
TEST_F(CreateTest, RendersOnlyWhatReadsBackAndTakesBackWhatFailedToRender) {
  Genesis g = genesis_of(note_doc("seen"));
  const Hash32 root = g.hash;
  bool had_row = false, had_log = false;
  renderer->on_render = [&](const std::vector<RenderItem>&) {
    had_row = has_row(root);
    had_log = logged(root);
  };
  renderer->fail_with = "disk full";
  auto failed = create_document(*store, g);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::RenderHandler);
  EXPECT_TRUE(had_row);
  EXPECT_TRUE(had_log);
  EXPECT_FALSE(has_row(root));
  EXPECT_FALSE(logged(root));

  renderer->fail_with.reset();
  had_row = had_log = false;
  ASSERT_TRUE(create_document(*store, g).ok());
  EXPECT_TRUE(had_row);
  EXPECT_TRUE(had_log);
  EXPECT_TRUE(has_row(root));
  EXPECT_TRUE(logged(root));
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 1);
}

// Spoils the render of one document inside a batch: a last item that cannot
// be written, after its upsert went in.
class SpoilingRenderer : public Renderer {
 public:
  SpoilingRenderer(std::shared_ptr<Renderer> inner, Hash32 spoiled) : inner_(std::move(inner)), spoiled_(spoiled) {}
  platform::Result<void, std::string> render(const std::vector<RenderItem>& items) override {
    return inner_->render(items);
  }
  std::vector<platform::Result<void, std::string>> render_each(
      const std::vector<std::vector<RenderItem>>& lists) override {
    auto copy = lists;
    for (auto& items : copy)
      if (!items.empty() && items.front().hash == spoiled_)
        items.push_back(RenderItem::temporal_archive(spoiled_, text_value("k"), 1, std::nullopt, "note_members",
                                                     "not a name"));
    return inner_->render_each(copy);
  }

 private:
  std::shared_ptr<Renderer> inner_;
  Hash32 spoiled_;
};

// The geneses of one reply: committed together, rendered together; the one
// whose render fails is taken back alone (from ds.db and from the rendered
// table its upsert had reached), and one that is logged by the time of the
// commit is left exactly as it is.
TEST_F(CreateTest, GenesesCreatedTogetherTakeBackOnlyTheOneThatFailedToRender) {
  Genesis held = genesis_of(note_doc("held"));
  const Hash32 held_root = held.hash;
  ASSERT_TRUE(create_document(*store, held).ok());
  ASSERT_TRUE(edit(held_root, R"({"$set":{"title":"edited"}})").ok());

  std::vector<Genesis> geneses = {genesis_of(note_doc("a")), genesis_of(note_doc("spoiled")),
                                  genesis_of(note_doc("c")), held};
  store->renderer = std::make_shared<SpoilingRenderer>(store->renderer, geneses[1].hash);
  std::vector<PreparedGenesis> prepared;
  for (const Genesis& g : geneses) prepared.push_back(prepare_genesis(*store, g).value());
  auto created = create_documents(*store, std::move(prepared));
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(created.value(),
            (std::vector<Created>{Created::Stored, Created::Failed, Created::Stored, Created::AlreadyThere}));

  for (size_t i : {0, 2}) {
    EXPECT_TRUE(has_row(geneses[i].hash)) << i;
    EXPECT_TRUE(logged(geneses[i].hash)) << i;
  }
  EXPECT_FALSE(has_row(geneses[1].hash));
  EXPECT_FALSE(logged(geneses[1].hash));
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') = 'spoiled'"), 0);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') IN ('a', 'c')"), 2);
  // The held one keeps its edit, stored and rendered.
  EXPECT_TRUE(row(held_root).doc.get("title")->is_text("edited"));
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') = 'edited'"), 1);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') = 'held'"), 0);

  // Taken back whole, the spoiled one is taken again later.
  store->renderer = renderer;
  ASSERT_TRUE(create_document(*store, geneses[1]).ok());
  EXPECT_TRUE(logged(geneses[1].hash));
}

// A batch of more lists than one planning task takes: the list that fails
// is still the only one taken back, wherever it falls.
TEST_F(CreateTest, InALargeBatchOnlyTheListThatFailedToRenderIsTakenBack) {
  std::vector<Genesis> geneses;
  for (int i = 0; i < 300; i++) geneses.push_back(genesis_of(note_doc("many " + std::to_string(i))));
  const size_t spoiled = 250;
  store->renderer = std::make_shared<SpoilingRenderer>(store->renderer, geneses[spoiled].hash);
  std::vector<PreparedGenesis> prepared;
  for (const Genesis& g : geneses) prepared.push_back(prepare_genesis(*store, g).value());
  auto created = create_documents(*store, std::move(prepared));
  ASSERT_TRUE(created.ok()) << created.error().display();
  ASSERT_EQ(created.value().size(), geneses.size());
  for (size_t i = 0; i < geneses.size(); i++) {
    EXPECT_EQ(created.value()[i], i == spoiled ? Created::Failed : Created::Stored) << i;
    EXPECT_EQ(logged(geneses[i].hash), i != spoiled) << i;
  }
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note"), 299);
  EXPECT_EQ(rendered_count("SELECT count(*) FROM note WHERE json_extract(content, '$.title') = 'many 250'"), 0);
}

}  // namespace
}  // namespace ds
