/*
 * Checks share_check on single documents and resolve_share on small ancestor chains kept in
 * memory. Tree plays the storage and counts loads, while CountingDecider plays the application's
 * resolver and records what it was asked. Case tables build a fresh ShareContext per row, so held
 * tokens, token source and resolver do not leak from one case to the next.
 */
#include "document-store/rules/share_resolution.h"

#include <gtest/gtest.h>

#include <map>

#include "document-store/json_form.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;

const Bytes kViewer(32, 0xab);
// Built from kViewer, so it must stay below it: globals in one file are initialised in order of
// definition.
const std::string kHex = to_hex(kViewer);

// Keeps the hash of each question, so a test can prove both how often the resolver was asked and
// about which document.
class CountingDecider : public ShareResolver {
 public:
  explicit CountingDecider(bool answer) : answer_(answer) {}
  bool resolve(const Value*, std::span<const uint8_t>, const Hash32& hash, const Document&) override {
    asked.push_back(hash);
    return answer_;
  }
  std::vector<Hash32> asked;

 private:
  bool answer_;
};

// Documents by hash, each with an optional parent and share.
struct Tree {
  std::map<Hash32, Document> docs;
  // Counts failed loads and misses too, since it is raised before either is decided.
  int loads = 0;
  bool fail = false;
  ParentLoader loader() {
    // The lambda holds a pointer to this Tree, so the Tree must outlive the loader. Changes to
    // docs or fail made after loader() still take effect.
    return [this](const Hash32& h) -> platform::Result<std::optional<Document>, StoreError> {
      loads++;
      if (fail) return platform::fail(StoreError(PersistenceError::backend("disk gone")));
      auto it = docs.find(h);
      // A missing document is a success with an empty optional; only fail gives an error.
      if (it == docs.end()) return std::optional<Document>();
      return std::optional<Document>(it->second);
    };
  }
};

// The type is note in every document built here, which the token source in OwnEntries relies on.
Document with_share(const char* share_json, std::optional<Hash32> parent = std::nullopt) {
  Document d = jdoc(R"({"_type":"note"})");
  d.set("share", js(share_json));
  if (parent) d.set("parent", hv(*parent));
  return d;
}

TEST(ShareCheckTest, OwnEntries) {
  Document authored = with_share("{}");
  authored.set("uid", bytes_value(kViewer));
  Document other_author = with_share(R"({"users":{}})");
  other_author.set("uid", bytes_value(Bytes(32, 0x22)));
  // Same digits as kHex with the letters raised, so the case using it fails on letter case alone.
  const std::string upper = [] {
    std::string s = kHex;
    for (char& c : s) c = char(toupper(c));
    return s;
  }();
  // The pieces join to {"users":{"abab...ab":1}}, with the viewer's hex as the key.
  std::string users_json = R"({"users":{")" + kHex + R"(":1}})";
  std::string upper_json = R"({"users":{")" + upper + R"(":1}})";

  struct Case {
    const char* name;
    Bytes viewer;
    Hash32 hash;
    Document doc;
    std::vector<std::string> held;
    bool with_source;
    bool visible;
  } cases[] = {
      {"wildcard sees a document without share", Bytes{'*'}, filled(1), jdoc(R"({"_type":"note"})"), {}, false, true},
      {"public false is public", kViewer, filled(1), with_share(R"({"public":false})"), {}, false, true},
      {"users in lower case", kViewer, filled(1), with_share(users_json.c_str()), {}, false, true},
      {"users in upper case", kViewer, filled(1), with_share(upper_json.c_str()), {}, false, false},
      {"the author", kViewer, filled(1), authored, {}, false, true},
      {"another author", kViewer, filled(1), other_author, {}, false, false},
      {"viewer is the hash", kViewer, filled(0xab), jdoc("{}"), {}, false, true},
      {"empty share", kViewer, filled(1), with_share("{}"), {}, false, false},
      {"share not a map", kViewer, filled(1), with_share("[1]"), {}, false, false},
      {"held token in share.tokens", kViewer, filled(1), with_share(R"({"tokens":[1,"t1"]})"), {"t1"}, false, true},
      {"other token", kViewer, filled(1), with_share(R"({"tokens":["t2"]})"), {"t1"}, false, false},
      {"no held tokens: share.tokens ignored", kViewer, filled(1), with_share(R"({"tokens":["t1"]})"), {}, true, false},
      {"token source grants", kViewer, filled(1), with_share("{}"), {"user_x", "grant"}, true, true},
  };
  for (const Case& c : cases) {
    ShareContext ctx;
    ctx.held_tokens = c.held;
    // In the row without held tokens the source is installed but must not grant, because
    // share_check returns before calling it.
    if (c.with_source)
      ctx.token_source = [](const Document&, const Hash32&, const std::optional<std::string>& type) {
        EXPECT_EQ(type, "note");
        return std::vector<std::string>{"grant"};
      };
    EXPECT_EQ(share_check(c.viewer, c.hash, c.doc, ctx), c.visible) << c.name;
    // These contexts have no loader and no resolver, so the full resolution must agree with the
    // single check.
    EXPECT_EQ(resolve_share(c.viewer, c.hash, c.doc, ctx).value(), c.visible) << c.name;
  }
}

// All rows share one Tree and resolve a document under the hash filled(0x70), which is not in the
// tree.
TEST(ResolveShareTest, Inheritance) {
  const std::string users = R"({"users":{")" + kHex + R"(":true}})";
  const char* ref = R"({"ref":"parent"})";
  Tree t;
  t.docs[filled(1)] = with_share(users.c_str());                 // top, names the viewer
  t.docs[filled(2)] = with_share(ref, filled(1));                   // middle, inherits
  t.docs[filled(3)] = with_share("{}", filled(1));                  // middle, does not inherit
  t.docs[filled(4)] = with_share("{}");                          // a parent not shared
  t.docs[filled(5)] = with_share(ref, filled(6));                   // loop
  t.docs[filled(6)] = with_share(ref, filled(5));

  Document short_parent = with_share(ref);
  // The tree's filled(1) names the viewer. A reader that cut 33 bytes of 0x01 down to 32 would
  // land on it and grant, so both wrong lengths must count as no parent.
  short_parent.set("parent", bytes_value(Bytes(31, 0x01)));
  Document long_parent = with_share(ref);
  long_parent.set("parent", bytes_value(Bytes(33, 0x01)));

  struct Case {
    const char* name;
    Document doc;
    bool resolver;  // a resolver that answers true is installed
    bool visible;
  } cases[] = {
      {"child of a shared parent", with_share(ref, filled(1)), false, true},
      {"child without ref", with_share("{}", filled(1)), false, false},
      {"child of an unshared parent", with_share(ref, filled(4)), false, false},
      {"child of an unshared parent, resolver", with_share(ref, filled(4)), true, true},
      {"chain through an inheriting middle", with_share(ref, filled(2)), false, true},
      {"chain stops at a middle without ref", with_share(ref, filled(3)), false, false},
      {"loop", with_share(ref, filled(5)), false, false},
      {"parent of 31 bytes", short_parent, false, false},
      {"parent of 33 bytes", long_parent, false, false},
      {"missing parent", with_share(ref, filled(9)), false, false},
  };
  for (const Case& c : cases) {
    ShareContext ctx;
    // A token is held so that the token checks run at each level; none of these documents lists
    // tokens, so it never grants.
    ctx.held_tokens = {"user_" + kHex};
    ctx.fetch_parent = t.loader();
    auto decider = std::make_shared<CountingDecider>(true);
    if (c.resolver) ctx.share_resolver = decider;
    // The Tree is shared between rows, so its counter starts again for each.
    t.loads = 0;
    auto r = resolve_share(kViewer, filled(0x70), c.doc, ctx);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.value(), c.visible) << c.name;
    // Bounds the climb. The loop row loads 5, then 6, finds 5 already visited and stops after two
    // loads.
    EXPECT_LE(t.loads, 3) << c.name;
    if (c.resolver) {
      // Exactly one question, about the document itself, although its parent was loaded and
      // checked too.
      EXPECT_EQ(decider->asked, std::vector<Hash32>{filled(0x70)}) << c.name;  // never an ancestor
    }
  }
  // Bad parent lengths end the climb before any load.
  ShareContext ctx;
  ctx.fetch_parent = t.loader();
  t.loads = 0;
  EXPECT_FALSE(resolve_share(kViewer, filled(0x70), short_parent, ctx).value());
  EXPECT_EQ(t.loads, 0);
}

TEST(ResolveShareTest, ALoadFailureIsAnError) {
  Tree t;
  t.fail = true;
  ShareContext ctx;
  ctx.fetch_parent = t.loader();
  // This resolver would answer false. If the failure were swallowed, the result would be a plain
  // false and the ok() test below would catch it.
  ctx.share_resolver = std::make_shared<CountingDecider>(false);
  auto r = resolve_share(kViewer, filled(0x70), with_share(R"({"ref":"parent"})", filled(1)), ctx);
  ASSERT_FALSE(r.ok());
  // Matches the whole display text, so the backend's message must come through the climb
  // unchanged.
  EXPECT_EQ(r.error().display(), "persistence: backend: disk gone");
}

}  // namespace
}  // namespace ds
