// A document store on real ds.db and rendered.db files in a temporary
// directory, with the application's types registered, its tables created and
// a signer that stands in for the core; shared by this directory's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/render.h"
#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "tessra/backend/data/app_types.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data::testing {

// Text that does not parse fails the test but still returns a null value, so the caller runs on to
// its own checks.
inline ds::Value js(std::string_view text) {
  auto v = ds::json_text_to_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : ds::null_value();
}

inline ds::Bytes hb(const ds::Hash32& h) { return ds::Bytes(h.begin(), h.end()); }
inline std::string hx(const ds::Bytes& b) { return hex_encode(b); }
// {"__buf": hex} of 32 bytes of `fill`.
inline std::string buf(uint8_t fill) { return R"({"__buf":")" + hx(ds::Bytes(32, fill)) + R"("})"; }

// Copies the 32 hash bytes into the signature field. The result depends on nothing but uid and
// hash, so runs repeat exactly and no key has to be set up.
class StandInSigner : public ds::DocumentSigner {
 public:
  platform::Result<ds::SignatureEntry, std::string> sign(const ds::Bytes& uid, const ds::Hash32& hash,
                                                         const ds::Bytes&) override {
    ds::SignatureEntry e;
    e.uid = uid;
    e.algo = "ed25519";
    e.sign = ds::Bytes(hash.begin(), hash.end());
    return e;
  }
};

class DataFixture : public ::testing::Test {
 protected:
  // The rendered database opens first because the store is built with its renderer. A failed
  // ASSERT leaves this method at once, so the steps after it do not run.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tessra_data_test_XXXXXX";
    dir = mkdtemp(tmpl);
    auto rendered = ds::open_rendered_db((dir / "rendered.db").string());
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    db = rendered->handle;
    auto opened = ds::open_ds((dir / "state").string(), rendered->renderer, std::make_shared<StandInSigner>());
    ASSERT_TRUE(opened.ok()) << opened.error();
    store = opened.value();
    register_app_types(*store);
    ensure_rendered_tables(db);
  }
  void TearDown() override {
    // The fixture lets go of its handles before the directory is deleted. The error_code overload
    // keeps a failed deletion from throwing out of the teardown.
    store.reset();
    db.reset();
    { std::error_code ignored; std::filesystem::remove_all(dir, ignored); }
  }

  // Stores and renders a document as a create would; `time` becomes createdAt.
  ds::Hash32 seed(const std::string& json, const ds::Bytes& luid = ds::Bytes(32, 0x5a)) {
    // Goes straight to persistence and the renderer without passing add_local_document, so a test
    // can plant a document that refers to something the store does not hold.
    auto doc = ds::Document::from_value(js(json)).value();
    auto hash = ds::content_hash(doc).value();
    EXPECT_TRUE(store->persistence->put_document(hash, ds::DocumentRow{doc, luid, std::nullopt}).ok());
    std::string type(doc.doc_type().value_or(""));
    std::vector<ds::RenderItem> items;
    // The document's own row is put ahead of its temporal changes, and all of them go to the
    // renderer in a single batch.
    items.push_back(ds::RenderItem::upsert(
        ds::render_flat(doc, ds::TimeFieldName::by_default(), ds::TimeFieldName::by_default(), 0, luid), hash, type));
    // A document without a time counts as time 0 here.
    auto temporal = ds::temporal_changes(store->registry.type_meta(type), hash, nullptr, &doc,
                                         static_cast<int64_t>(doc.time().value_or(0)), luid);
    EXPECT_TRUE(temporal.ok());
    for (auto& i : temporal.value()) items.push_back(std::move(i));
    auto r = store->renderer->render(items);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    return hash;
  }

  std::filesystem::path dir;
  ds::RenderedDbHandle db;
  std::shared_ptr<ds::DocumentStore> store;
};

}  // namespace tessra::data::testing
