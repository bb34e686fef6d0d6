/*
 * Tests the store against a real SQLite database in a temporary directory, and the render notifier
 * over both a fake and the SQLite renderer. The StoreTest cases share a fixture that opens a fresh
 * store for each, then register types through member_type and look at what the registry, the
 * validators, the access keys and the root locks do with them. The remaining tests open their own
 * stores or need none, as they are about failing to open and about when a render is signalled.
 */
#include "document-store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "document-store/json_form.h"
#include "document-store/render_notifier.h"
#include "document-store/render_sqlite.h"
#include "document-store/sqlite.h"
#include "document-store/testing/temp_dir.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;

namespace fs = std::filesystem;


// A type with a required title and a member list whose entries need a userId. The two roles
// declared here are the ones that reappear in the expected access keys, and the two fields are
// what the schema's field count is compared with.
TypeSpec member_type(const std::string& name) {
  TypeSpec type_def;
  type_def.name = name;
  FieldSpec members;
  members.kind = FieldKind::Array;
  members.members = MemberConfig{"userId", "role", std::vector<std::string>{"admin", "member"}};
  members.items_form = FieldSpec::ItemsForm::Properties;
  FieldSpec uid;
  uid.kind = FieldKind::Uid;
  uid.required = true;
  members.item_properties["userId"] = uid;
  type_def.fields["members"] = members;
  FieldSpec title;
  title.required = true;
  type_def.fields["title"] = title;
  return type_def;
}

// store_ is declared after dir_ and so is released first, before the directory object goes. A
// failed open in SetUp is fatal, so no test body runs with a null store_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_ds(dir_.path().string());
    ASSERT_TRUE(opened) << opened.error();
    store_ = opened.value();
  }
  TempDir dir_;
  std::shared_ptr<DocumentStore> store_;
};

TEST_F(StoreTest, FreshStoreDefaults) {
  EXPECT_TRUE(store_->validation);
  EXPECT_TRUE(store_->fetch_parent);
  EXPECT_TRUE(store_->validators);
  EXPECT_FALSE(store_->signer || store_->verifier || store_->renderer || store_->member_hook ||
               store_->permission_resolver);
  EXPECT_TRUE(fs::exists(dir_.path() / "ds.db"));
}

TEST_F(StoreTest, ASecondRegistrationIsRefusedAndTheFirstStays) {
  ASSERT_TRUE(store_->register_types(member_type("x"), TimeFieldName::custom("born"), TimeFieldName::by_default()));
  // The second call asks for other time fields on purpose: had it overwritten the first,
  // created_at would no longer be "born" below.
  auto again = store_->register_types(member_type("x"), TimeFieldName::omit(), TimeFieldName::omit());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreError::Kind::TypeAlreadyRegistered);
  EXPECT_EQ(again.error().display(), "type 'x' is already registered");
  EXPECT_EQ(store_->registry.get_type("x")->created_at, TimeFieldName::custom("born"));
  EXPECT_EQ(store_->registry.type_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(store_->registry.get_schema("x")->fields.size(), 2u);
}

TEST_F(StoreTest, ATypeWhoseSchemaCannotCompileIsNotRegistered) {
  struct Case {
    const char* what;
    std::function<void(TypeSpec&)> spoil;
  };
  const Case cases[] = {
      {"bad pattern", [](TypeSpec& s) { s.fields["title"].pattern = "[a-"; }},
      {"non-finite bound",
       [](TypeSpec& s) {
         s.fields["n"].kind = FieldKind::Number;
         s.fields["n"].maximum = INFINITY;
       }},
      {"enum without values", [](TypeSpec& s) { s.fields["e"].kind = FieldKind::Enum; }},
  };
  // Each case spoils its own new copy, so exactly one thing is wrong with the type and exactly one
  // issue is expected. The same name is used throughout, which would fail differently if an
  // earlier case had left it registered.
  for (auto& c : cases) {
    TypeSpec type_def = member_type("broken");
    c.spoil(type_def);
    auto r = store_->register_types(type_def, TimeFieldName::by_default(), TimeFieldName::by_default());
    ASSERT_FALSE(r) << c.what;
    ASSERT_EQ(r.error().kind, StoreError::Kind::SchemaViolation) << c.what;
    ASSERT_EQ(r.error().issues.size(), 1u);
    EXPECT_EQ(r.error().issues[0].path, "broken");
    EXPECT_EQ(r.error().issues[0].kind, "schema_compile");
    EXPECT_EQ(r.error().issues[0].message.rfind("failed to compile schema for 'broken': ", 0), 0u)
        << r.error().issues[0].message;
    // Nothing registered: no type, no schema, no unchecked documents.
    EXPECT_FALSE(store_->registry.get_type("broken")) << c.what;
    EXPECT_EQ(store_->registry.get_schema("broken"), nullptr);
    EXPECT_FALSE(validator_lookup(*store_->validators, "broken"));
  }
  // The mended definition registers afterwards, and its documents are checked.
  ASSERT_TRUE(store_->register_types(member_type("broken"), TimeFieldName::by_default(), TimeFieldName::by_default()));
  // The empty document lacks the required title, so an issue at "title" shows that the mended
  // type's validator is in place.
  auto r = store_->validate_against_schema("broken", doc({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().issues.at(0).path, "title");
}

TEST_F(StoreTest, ValidatesDocumentsOfRegisteredTypes) {
  ASSERT_TRUE(store_->register_types(member_type("discussion"), TimeFieldName::by_default(),
                                     TimeFieldName::by_default()));
  Document ok = doc({{"title", t("t")}, {"members", array_value({map_value({{t("userId"), bytes_value(hb(filled(1)))}})})}});
  EXPECT_TRUE(store_->validate_against_schema("discussion", ok));
  // The userId is 31 bytes, one short of the 32 that the issue's kind names. The 0 in the expected
  // path is the entry's index in the list.
  Document short_uid = doc({{"title", t("t")}, {"members", array_value({map_value({{t("userId"), bytes_value(Bytes(31, 1))}})})}});
  auto r = store_->validate_against_schema("discussion", short_uid);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().issues.size(), 1u);
  EXPECT_EQ(r.error().issues[0].path, "members.0.userId");
  EXPECT_EQ(r.error().issues[0].kind, "binaryLength:32");
  // The document just refused passes under a name without a schema.
  EXPECT_TRUE(store_->validate_against_schema("unregistered", short_uid));
}

TEST_F(StoreTest, DocumentAccessKeys) {
  // Three types list members under the same field; the smallest name is taken.
  for (const char* name : {"playlist", "album", "channel"}) {
    // album is registered second of three, so finding it cannot come from taking the first or the
    // last one registered.
    ASSERT_TRUE(store_->register_types(member_type(name), TimeFieldName::by_default(), TimeFieldName::by_default()));
  }
  const Hash32 id = filled(0xAB);
  const std::string hex = to_hex(hb(id));
  // The entry states no role, yet both roles are expected in the keys: they follow the type's
  // declaration, not what a member holds.
  Value one_member = array_value({map_value({{t("userId"), bytes_value(hb(filled(1)))}})});
  struct Case {
    const char* what;
    Document d;
    std::optional<std::string> hint;
    std::vector<std::string> want;
  };
  // The cases walk the choice of type from the document's own type to the hint and then to the
  // member field. In the hint case "other" is not registered, and in the "photo" case with members
  // only the field can lead to album. The last three give no keys: an empty list, an entry that is
  // text instead of a map, and no list at all.
  const Case cases[] = {
      {"own type", doc({{"_type", t("album")}, {"members", one_member}}), std::nullopt,
       {"album_" + hex + ":admin", "album_" + hex + ":member"}},
      {"hint wins over _type", doc({{"_type", t("other")}, {"members", one_member}}), std::string("album"),
       {"album_" + hex + ":admin", "album_" + hex + ":member"}},
      {"unregistered type with a member field of a registered one", doc({{"_type", t("photo")}, {"members", one_member}}),
       std::nullopt, {"album_" + hex + ":admin", "album_" + hex + ":member"}},
      {"empty member list", doc({{"_type", t("album")}, {"members", array_value()}}), std::nullopt, {}},
      {"no readable member", doc({{"_type", t("album")}, {"members", array_value({t("nope")})}}), std::nullopt, {}},
      {"no member field anywhere", doc({{"_type", t("photo")}}), std::nullopt, {}},
  };
  for (auto& c : cases) EXPECT_EQ(store_->document_access_keys(c.d, id, c.hint), c.want) << c.what;

  struct Hook : StoreMemberHook {
    std::optional<std::string> seen_type;
    std::vector<std::string> seen_roles;
    std::vector<std::string> answer;
    std::optional<std::vector<Member>> members(const Document&) override { return std::nullopt; }
    std::vector<std::string> access_keys(const Document&, const Hash32&, const std::optional<std::string>& type,
                                         const std::vector<std::string>& roles) override {
      seen_type = type;
      seen_roles = roles;
      return answer;
    }
  };
  auto hook = std::make_shared<Hook>();
  store_->member_hook = hook;
  hook->answer = {"from hook"};
  // With neither a hint nor a `_type`, the type the hook sees can only come from the member field.
  EXPECT_EQ(store_->document_access_keys(doc({{"members", one_member}}), id, std::nullopt),
            std::vector<std::string>{"from hook"});
  EXPECT_EQ(hook->seen_type, "album");  // the prefix found by the member field
  EXPECT_EQ(hook->seen_roles, (std::vector<std::string>{"admin", "member"}));
  hook->answer = {};  // an empty answer falls back to the store's own keys
  EXPECT_EQ(store_->document_access_keys(doc({{"members", one_member}}), id, std::nullopt).size(), 2u);
}

TEST_F(StoreTest, DefaultFetchParent) {
  Document parent = doc({{"title", t("p")}});
  ASSERT_TRUE(store_->persistence->put_document(filled(3), DocumentRow{parent, {}, std::nullopt}));
  auto found = store_->fetch_parent->fetch(hb(filled(3)));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, with_hash(parent, filled(3)));
  // One byte short of a hash; the next line asks for a full hash that was never stored.
  EXPECT_FALSE(store_->fetch_parent->fetch(Bytes(31, 3)));
  EXPECT_FALSE(store_->fetch_parent->fetch(hb(filled(4))));
}

TEST_F(StoreTest, InjectionsWaitOnlyForTheSameRoot) {
  // Held in an optional so that it can be let go midway. The temporary it is moved from has no
  // gate left, so its destructor gives nothing back.
  std::optional<RootLock> first(store_->lock_root_for_injection(filled(1)));
  std::atomic<bool> second_has_it{false};
  std::thread second([&] {
    RootLock l = store_->lock_root_for_injection(filled(1));
    second_has_it = true;
  });
  // Another root is free at once while root 1 is held.
  { RootLock other = store_->lock_root_for_injection(filled(2)); }
  {
    // This block must end before first.reset(), because the lock's destructor takes the map's lock
    // too. try_take answers at once, where take would wait for ever on this thread's own hold.
    auto queues = store_->inject_queues->lock();
    ASSERT_TRUE(queues);
    EXPECT_FALSE((**queues).at(filled(1))->try_take());
  }
  // True whether the second thread is already waiting or has not started yet, so the check does
  // not depend on timing.
  EXPECT_FALSE(second_has_it);
  first.reset();
  second.join();
  EXPECT_TRUE(second_has_it);
  // Nothing is kept for a root nobody holds or waits for.
  auto queues = store_->inject_queues->lock();
  ASSERT_TRUE(queues);
  // If the second thread was waiting when the first lock went, its copy kept the gate in the map
  // and its own release removed it. If it came later, the first release removed the gate and the
  // second made and removed a new one. Either way join comes after that release.
  EXPECT_TRUE((**queues).empty());
}

TEST(OpenDs, CreatesTheStateDirectoryOrSaysWhyNot) {
  TempDir dir;
  auto nested = open_ds((dir.path() / "a" / "b").string());
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "ds.db"));

  // A plain file in the middle of the path, below which no directory can be created.
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = open_ds((dir.path() / "file" / "sub").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("create state dir: ", 0), 0u) << blocked.error();

  fs::create_directory(dir.path() / "dbdir");
  fs::create_directory(dir.path() / "dbdir" / "ds.db");  // a directory where the file should be
  auto bad_db = open_ds((dir.path() / "dbdir").string());
  ASSERT_FALSE(bad_db);
  EXPECT_EQ(bad_db.error().rfind("open ds: ", 0), 0u) << bad_db.error();
}

// Counts its calls, failed ones included. fail_next stays set after a failure until the test
// clears it.
struct FakeRenderer : Renderer {
  bool fail_next = false;
  int calls = 0;
  platform::Result<void, std::string> render(const std::vector<RenderItem>&) override {
    calls++;
    if (fail_next) return platform::fail(std::string("upsert: disk I/O error"));
    return {};
  }
};

TEST(RenderNotifier, SignalsOnlyAfterANonEmptySuccessfulBatch) {
  auto inner = std::make_shared<FakeRenderer>();
  std::vector<std::pair<std::string, std::string>> signals;
  RenderNotifier notifier(inner, [&](const std::string& topic, const std::string& payload) {
    signals.emplace_back(topic, payload);
  });
  std::vector<RenderItem> one = {RenderItem::remove("post", filled(1))};

  ASSERT_TRUE(notifier.render({}));
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(inner->calls, 1);  // forwarded even when empty

  ASSERT_TRUE(notifier.render(one));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], (std::pair<std::string, std::string>{"document.changed", ""}));

  inner->fail_next = true;
  // The inner error comes through unchanged, and the count of signals stays at the one from the
  // earlier success.
  auto r = notifier.render(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "upsert: disk I/O error");
  EXPECT_EQ(signals.size(), 1u);
}

TEST(RenderNotifier, InstalledOverTheSqliteRendererInTheStore) {
  TempDir dir;
  auto rendered = open_rendered_db((dir.path() / "rendered.db").string());
  ASSERT_TRUE(rendered) << rendered.error();
  int changed = 0;
  // The store wraps this notifier once more, so the render below passes through the store's
  // wrapper and the notifier before it reaches SQLite. Both the signal and the row are checked, to
  // show that neither layer swallows the batch.
  auto notifier = std::make_shared<RenderNotifier>(rendered->renderer,
                                                   [&](const std::string&, const std::string&) { changed++; });
  auto store = open_ds(dir.path().string(), notifier);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store.value()->renderer->render({RenderItem::upsert(doc({{"title", t("x")}}), filled(1), "post")}));
  EXPECT_EQ(changed, 1);
  auto conn = rendered->handle->lock();
  ASSERT_TRUE(conn);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2((**conn).get(), "SELECT count(*) FROM post", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // A count query gives a row even for an empty table, so it is this value that proves the upsert
  // was written.
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
}

}  // namespace
}  // namespace ds
