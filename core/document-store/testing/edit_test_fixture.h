// A store on real ds.db and rendered.db files in a temporary directory (the
// store fixture of testing/), with a renderer that records what it is handed
// and a signer that records its inputs and signs with a real Ed25519 key;
// shared by the write-road tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "document-store/edit.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/render_sqlite.h"
#include "document-store/sqlite.h"
#include "document-store/testing/recording_signer.h"
#include "document-store/testing/store_fixture.h"
#include "document-store/testing/values.h"

namespace ds::testing_fixture {

// Wraps a real renderer and keeps a copy of what passes through. Both entry points work in one
// order: record, run on_render, apply the failure settings, then forward to inner_. A batch is
// therefore recorded even when its render is made to fail.
class RecordingRenderer : public Renderer {
 public:
  explicit RecordingRenderer(std::shared_ptr<Renderer> inner) : inner_(std::move(inner)) {}
  platform::Result<void, std::string> render(const std::vector<RenderItem>& items) override {
    {
      // mu covers just the append and is released before on_render runs, so a hook may lock mu
      // itself to read batches without deadlocking.
      std::lock_guard<std::mutex> l(mu);
      batches.push_back(items);
    }
    if (on_render) on_render(items);
    if (fail_with) return platform::fail(*fail_with);
    return inner_->render(items);
  }
  // Returns one result per list, in input order. Each list is recorded as its own batch, so a call
  // with two lists adds two entries to batches.
  std::vector<platform::Result<void, std::string>> render_each(
      const std::vector<std::vector<RenderItem>>& lists) override {
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& items : lists) batches.push_back(items);
    }
    // The hook runs for every list before the first one reaches inner_.
    if (on_render)
      for (const auto& items : lists) on_render(items);
    // fail_with takes precedence over fail_list and fails every list without touching inner_.
    if (fail_with) return std::vector<platform::Result<void, std::string>>(lists.size(), platform::fail(*fail_with));
    if (fail_list) {
      std::vector<platform::Result<void, std::string>> out;
      // Lists go to inner_ one at a time here, so one failure leaves the others unaffected. With
      // three lists and a reason for the second, inner_ is called twice and the failure sits at
      // index 1.
      for (const auto& items : lists) {
        if (auto why = fail_list(items)) {
          out.push_back(platform::fail(*why));
        } else {
          auto one = inner_->render_each({items});
          // front() on an empty vector is undefined, so an empty answer becomes a failure, which
          // also keeps results aligned with lists.
          out.push_back(one.empty() ? platform::fail(std::string("no render result")) : std::move(one.front()));
        }
      }
      return out;
    }
    return inner_->render_each(lists);
  }
  std::mutex mu;
  std::vector<std::vector<RenderItem>> batches;
  std::optional<std::string> fail_with;
  // Set: a list of render_each it names a reason for fails with it, alone.
  std::function<std::optional<std::string>(const std::vector<RenderItem>&)> fail_list;
  // Runs where the interface would be told; sees the store as it is then.
  std::function<void(const std::vector<RenderItem>&)> on_render;

 private:
  std::shared_ptr<Renderer> inner_;
};

class WriteFixture : public DsDbFixture {
 protected:
  using DsDbFixture::DsDbFixture;
  void SetUp() override {
    // An ASSERT inside the base SetUp returns only from the function it is in. This wrapper stops
    // here too, before a store is built on a null persistence.
    ASSERT_NO_FATAL_FAILURE(DsDbFixture::SetUp());
    store = std::make_unique<DocumentStore>(persistence);
    auto rendered = open_rendered_db((dir_ / "rendered.db").string());
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    rendered_db = rendered->handle;
    renderer = std::make_shared<RecordingRenderer>(rendered->renderer);
    // The store and the fixture share this object, so a test can set failures or hooks after setup
    // and the store sees them.
    store->renderer = renderer;
    signer = std::make_shared<RecordingSigner>();
    store->signer = signer;
    ASSERT_TRUE(store->register_types(note_type("note"), TimeFieldName::by_default(), TimeFieldName::by_default()));
    ASSERT_TRUE(store->register_types(note_type("task"), TimeFieldName::by_default(), TimeFieldName::by_default()));
  }
  void TearDown() override {
    // The store goes first, while the persistence it was built on is still held by the fixture.
    store.reset();
    DsDbFixture::TearDown();
  }

  // title: required text; members: a temporal array keyed by uid.
  static TypeSpec note_type(const std::string& name) {
    TypeSpec type_def;
    type_def.name = name;
    FieldSpec title;
    title.required = true;
    type_def.fields["title"] = title;
    FieldSpec members;
    members.kind = FieldKind::Array;
    members.members = MemberConfig{"uid", "role", std::nullopt};
    // The type name prefixes the table, giving note_members and task_members, so the two
    // registered types do not share one.
    members.temporal = TemporalConfig{name + "_members", "uid"};
    members.items_form = FieldSpec::ItemsForm::Properties;
    FieldSpec uid;
    uid.kind = FieldKind::Uid;
    members.item_properties["uid"] = uid;
    type_def.fields["members"] = members;
    return type_def;
  }

  // Stores a document row as a create would, rendering it like the edit road.
  Hash32 seed(Document doc, const Bytes& luid = Bytes(32, 0x5a)) {
    Hash32 root = content_hash(doc).value();
    // Writes the row directly and appends no log entry.
    EXPECT_TRUE(persistence->put_document(root, DocumentRow{doc, luid, std::nullopt}).ok());
    // A document without a type is stored but not rendered.
    if (auto t = doc.doc_type()) {
      std::vector<RenderItem> items;
      items.push_back(RenderItem::upsert(render_flat(doc, {}, {}, 0, luid), root, std::string(*t)));
      auto temporal = temporal_changes(store->registry.type_meta(std::string(*t)), root, nullptr, &doc, 0, luid);
      for (auto& i : temporal.value()) items.push_back(std::move(i));
      EXPECT_TRUE(renderer->render(items).ok());
      // Drops the seeding batch so a test sees only what its own edits render. It does not take
      // mu, so seed must not overlap a render on another thread.
      renderer->batches.clear();
    }
    return root;
  }

  platform::Result<EditOutcome, StoreError> edit(const Hash32& target, const char* update_json,
                                                 const Bytes& author = Bytes(32, 0xaa), Filter extra = {}) {
    auto plan = parse_update(js(update_json));
    EXPECT_TRUE(plan.ok()) << update_json;
    // `extra` lets a test add conditions beside the target hash.
    Filter f = eq_hash(std::move(extra), target);
    return edit_document(*store, std::move(f), plan.value(), author);
  }

  DocumentRow row(const Hash32& root) {
    auto r = persistence->get_document(root);
    EXPECT_TRUE(r.ok() && r.value().has_value());
    // A missing row has already failed the test above; the empty row lets it continue without
    // dereferencing an empty optional.
    return r.ok() && r.value() ? *r.value() : DocumentRow{};
  }
  bool has_row(const Hash32& root) { return persistence->get_document(root).value().has_value(); }

  // One integer from rendered.db.
  int64_t rendered_count(const std::string& sql) {
    auto db = rendered_db->lock();
    EXPECT_TRUE(db.ok());
    sqlite3_stmt* st = nullptr;
    // Stays -1 on failure, which a test can tell from a real count of 0.
    int64_t out = -1;
    // A query that yields no row counts as a failure too; COUNT(*) yields one even on an empty
    // table.
    if (sqlite3_prepare_v2((**db).get(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    else
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg((**db).get());
    // Also runs after a failed prepare, where st is null and finalizing does nothing. It must come
    // before `db` leaves scope and gives up the connection.
    sqlite3_finalize(st);
    return out;
  }

  std::unique_ptr<DocumentStore> store;
  RenderedDbHandle rendered_db;
  std::shared_ptr<RecordingRenderer> renderer;
  std::shared_ptr<RecordingSigner> signer;
};

}  // namespace ds::testing_fixture
