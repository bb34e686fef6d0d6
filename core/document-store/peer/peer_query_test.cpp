#include "document-store/peer_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "document-store/delete_restore.h"
#include "document-store/testing/received_test_fixture.h"

namespace ds {
namespace {

using namespace testing_fixture;

const Bytes kLocal(32, 0x5a);
const Bytes kOtherLocal(32, 0x5b);
const Bytes kViewer(32, 0xab);
const Bytes kStranger(32, 0xcd);

class PeerQueryTest : public ReceivedFixture {
 protected:
  void SetUp() override {
    ReceivedFixture::SetUp();
    TypeSpec group;
    group.name = "group";
    FieldSpec members;
    members.kind = FieldKind::Array;
    members.members = MemberConfig{"uid", "role", std::vector<std::string>{"owner", "editor", "viewer"}};
    group.fields["members"] = members;
    ASSERT_TRUE(store->register_types(group, TimeFieldName::by_default(), TimeFieldName::by_default()));
  }

  // A note with the given share, stored (and logged) under luid.
  Hash32 put(const std::string& title, const std::string& share_json, int64_t received_at,
             std::optional<Hash32> parent = std::nullopt, const Bytes& luid = kLocal, const Bytes& author = Bytes(32, 1)) {
    Document d = note_doc(title);
    d.set("uid", bytes_value(author));
    if (!share_json.empty()) d.set("share", js(share_json));
    if (parent) d.set("parent", hv(*parent));
    return genesis(d, luid, received_at);
  }
  // A document moved to the trash as a deletion would leave it.
  void trash(const Hash32& root) {
    std::vector<RenderItem> items;
    Hash32 group{};
    group.fill(0xee);
    ASSERT_TRUE(trash_subtree(*store, root, group, items, Bytes(32, 1), 9).ok());
  }
  void log_more(const Hash32& root, uint8_t id, int64_t received_at, const char* type = "note") {
    LogEntry e;
    e.hash.fill(id);
    e.prev = root;
    e.root = root;
    e.doc_type = type;
    e.received_at = received_at;
    e.time = received_at;
    e.cbor = {0xa0};
    ASSERT_TRUE(persistence->append_log(e).ok());
  }
  void break_table(const char* table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "ds.db").string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, (std::string("DROP TABLE ") + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  static std::vector<Hash32> roots(const std::vector<LogEntry>& entries) {
    std::vector<Hash32> out;
    for (const LogEntry& e : entries) out.push_back(e.root);
    return out;
  }
  static std::vector<int64_t> received(const std::vector<LogEntry>& entries) {
    std::vector<int64_t> out;
    for (const LogEntry& e : entries) out.push_back(e.received_at);
    return out;
  }
  std::string users(const Bytes& who, const char* value = "true") {
    return R"({"users":{")" + to_hex(who) + "\":" + value + "}}";
  }
};

TEST_F(PeerQueryTest, HeldTokensFollowMembershipRoles) {
  Document g = jdoc(R"({"_type":"group"})");
  Array members;
  auto member = [](const Bytes& uid, const char* role) {
    Map m{{text_value("uid"), bytes_value(uid)}};
    if (role) m.push_back({text_value("role"), text_value(role)});
    return map_value(m);
  };
  const Bytes owner(32, 0x01), editor(32, 0x02), guest(32, 0x03), plain(32, 0x04);
  members.push_back(member(owner, "owner"));
  members.push_back(member(editor, "editor"));
  members.push_back(member(guest, "guest"));
  members.push_back(member(plain, nullptr));
  members.push_back(member(editor, "owner"));  // only the first match counts
  g.set("members", array_value(members));
  const Hash32 gh = genesis(g);
  const std::string p = "group_" + hash_hex(gh);

  struct Case {
    Bytes viewer;
    std::vector<std::string> tokens;
  } cases[] = {
      {kStranger, {"user_" + to_hex(kStranger)}},
      {owner, {"user_" + to_hex(owner), p + ":owner", p + ":editor", p + ":viewer"}},
      {editor, {"user_" + to_hex(editor), p + ":editor", p + ":viewer"}},
      {guest, {"user_" + to_hex(guest), p + ":viewer"}},
      {plain, {"user_" + to_hex(plain), p}},
  };
  for (const Case& c : cases) {
    auto ctx = store_peer_query(*store, c.viewer);
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    std::vector<std::string> want = c.tokens;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ctx->held_tokens, want) << to_hex(c.viewer);
    EXPECT_TRUE(ctx->held_sorted);
  }

  // The group's own tokens and a share naming one grant the document.
  const Hash32 doc = put("for editors", R"({"tokens":[")" + p + R"(:editor"]})", 5);
  for (const auto& [viewer, visible] : {std::pair{editor, true}, {guest, false}, {kStranger, false}}) {
    EXPECT_EQ(peer_pull(*store, doc, 0, viewer, kLocal, {}).value().size(), visible ? 1u : 0u) << to_hex(viewer);
    EXPECT_EQ(peer_find(*store, "group", Bytes(), 0, viewer, kLocal).value().size(), 0u);
  }
}

// The rows read for tokens are cut to those whose member list mentions the
// viewer: every form a member may take still counts, a mere mention elsewhere
// does not.
TEST_F(PeerQueryTest, HeldTokensComeFromEveryMemberForm) {
  const Bytes who(32, 0x07);
  const std::string hex = to_hex(who);
  struct Case {
    const char* what;
    Value members;
    bool member;
  } cases[] = {
      {"bare bytes", array_value({bytes_value(who)}), true},
      {"bare hex text", array_value({text_value(hex)}), true},
      {"map with hex text", array_value({map_value({{text_value("uid"), text_value(hex)}})}), true},
      {"someone else", array_value({bytes_value(kStranger)}), false},
      {"upper-case hex is no uid", array_value({text_value("user " + std::string(64, 'A'))}), false},
  };
  std::vector<std::string> want{"user_" + hex};
  for (const Case& c : cases) {
    Document g = jdoc(R"({"_type":"group"})");
    g.set("members", c.members);
    g.set("title", text_value(std::string(c.what) + " " + hex));  // a mention outside the list
    const Hash32 gh = genesis(g);
    if (c.member) want.push_back("group_" + hash_hex(gh));
  }
  std::sort(want.begin(), want.end());
  auto ctx = store_peer_query(*store, who);
  ASSERT_TRUE(ctx.ok()) << ctx.error().display();
  EXPECT_EQ(ctx->held_tokens, want);
}

TEST_F(PeerQueryTest, APeerViewerMustBeAUid) {
  const Hash32 root = put("a", R"({"public":true})", 5);
  for (const Bytes& viewer : {Bytes{'*'}, Bytes(31, 1), Bytes(33, 1)}) {
    const std::string want = "invalid field shape: viewer uid must be 32 bytes";
    EXPECT_EQ(store_peer_query(*store, viewer).error().display(), want);
    EXPECT_EQ(peer_discover(*store, viewer, kLocal, 0).error().display(), want);
    EXPECT_EQ(peer_pull(*store, root, 0, viewer, kLocal, {}).error().display(), want);
    EXPECT_EQ(peer_find(*store, "note", Bytes(32, 1), 0, viewer, kLocal).error().display(), want);
  }
}

TEST_F(PeerQueryTest, DiscoverFindsEachSharedDocumentOnce) {
  // Logged in stamp order: this node stamps its log rows rising.
  Document both = note_doc("both");
  both.set("uid", bytes_value(kViewer));
  both.set("share", js(R"({"self":true,"users":{")" + to_hex(kViewer) + R"(":1}})"));
  const Hash32 twice = genesis(both, kLocal, 10);
  const Hash32 self_author = put("self", R"({"self":true})", 20, std::nullopt, kLocal, kViewer);
  const Hash32 self_other = put("self other", R"({"self":true})", 21);
  const Hash32 by_users = put("users", users(kViewer), 30);
  const Hash32 null_entry = put("null", users(kViewer, "null"), 31);
  const Hash32 elsewhere = put("other luid", users(kViewer), 32, std::nullopt, kOtherLocal);
  const Hash32 open = put("public", R"({"public":{"license":"SRL"}})", 33);
  const Hash32 closed = put("private parent", "", 34);
  const Hash32 open_child = put("public child", R"({"public":{"license":"SRL"}})", 35, closed);
  const Hash32 open_elsewhere = put("public other luid", R"({"public":true})", 36, std::nullopt, kOtherLocal);
  const Hash32 trashed_null = put("trashed null", users(kViewer, "null"), 40);
  trash(trashed_null);
  const Hash32 trashed_elsewhere = put("trashed elsewhere", users(kViewer), 41, std::nullopt, kOtherLocal);
  trash(trashed_elsewhere);
  (void)null_entry;
  (void)self_other;
  (void)elsewhere;
  (void)open_child;
  (void)open_elsewhere;

  auto all = peer_discover(*store, kViewer, kLocal, 0);
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(roots(all.value()), (std::vector<Hash32>{twice, self_author, by_users, open, trashed_null}));
  EXPECT_EQ(received(all.value()), (std::vector<int64_t>{10, 20, 30, 33, 40}));

  // The stranger sees only the public root: `self` needs the author, `users` the hex,
  // and a public child is found by pulling its root.
  EXPECT_EQ(roots(peer_discover(*store, kStranger, kLocal, 0).value()), std::vector<Hash32>{open});

  log_more(by_users, 0x61, 50);
  auto newer = peer_discover(*store, kViewer, kLocal, 40);
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(received(newer.value()), std::vector<int64_t>{50});

  // Read page by page from the log, discover gives the same entries, in
  // pages no larger than asked, also when a page is cut by its scan bound.
  for (const PageLimits limits : {PageLimits{2, 1 << 20, 20000}, PageLimits{100, 1 << 20, 3}, PageLimits{}}) {
    for (std::span<const uint8_t> viewer : {std::span<const uint8_t>(kViewer), std::span<const uint8_t>(kStranger)}) {
      std::vector<LogEntry> walked;
      int64_t since = 0;
      for (int guard = 0; guard < 100; guard++) {
        auto page = peer_discover_page(*store, viewer, kLocal, since, INT64_MAX, limits);
        ASSERT_TRUE(page.ok()) << page.error().display();
        EXPECT_LE(page.value().entries.size(), limits.max_entries);
        for (auto& e : page.value().entries) walked.push_back(std::move(e));
        if (!page.value().more) break;
        ASSERT_GT(page.value().next, since);
        since = page.value().next;
      }
      EXPECT_EQ(walked, peer_discover(*store, viewer, kLocal, 0).value()) << limits.max_entries << " " << limits.max_scan;
    }
  }
  // Nothing stamped after `upto` is read.
  EXPECT_EQ(received(peer_discover_page(*store, kViewer, kLocal, 0, 33, PageLimits{}).value().entries),
            (std::vector<int64_t>{10, 20, 30, 33}));
  // A document whose hash is the viewer's uid names him through `self`,
  // though nothing in it mentions him.
  const Hash32 own = put("own", R"({"self":true})", 60);
  const std::span<const uint8_t> own_uid(own);
  EXPECT_EQ(roots(peer_discover(*store, own_uid, kLocal, 50).value()), std::vector<Hash32>{own});
  EXPECT_EQ(roots(peer_discover_page(*store, own_uid, kLocal, 50, INT64_MAX, PageLimits{}).value().entries),
            std::vector<Hash32>{own});
}

// A context is built once while no document that gives tokens changes, and
// every asker gets that one object; a row of a type with members written or
// removed builds it again, a row of any other type does not.
TEST_F(PeerQueryTest, ShareContextCacheFollowsTheDocumentsThatGiveTokens) {
  TypeSpec memo;
  memo.name = "memo";
  ASSERT_TRUE(store->register_types(memo, TimeFieldName::by_default(), TimeFieldName::by_default()));
  const Bytes viewer(32, 0x02);
  const std::vector<std::string> alone{"user_" + to_hex(viewer)};
  ShareContextCache cache;
  auto first = cache.get(*store, viewer);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first.value()->held_tokens, alone);
  EXPECT_EQ(cache.get(*store, viewer).value(), first.value());
  (void)genesis(jdoc(R"({"_type":"memo","n":1})"));
  log_more(filled(9), 0x44, 50);
  EXPECT_EQ(cache.get(*store, viewer).value(), first.value());
  EXPECT_EQ(cache.built(), 1u);

  Document g = jdoc(R"({"_type":"group"})");
  g.set("members", array_value({map_value({{text_value("uid"), bytes_value(viewer)}})}));
  const Hash32 gh = genesis(g);
  auto joined = cache.get(*store, viewer);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value()->held_tokens, (std::vector<std::string>{"group_" + hash_hex(gh), alone[0]}));
  EXPECT_EQ(cache.get(*store, kStranger).value()->held_tokens, std::vector<std::string>{"user_" + to_hex(kStranger)});
  ASSERT_TRUE(persistence->delete_document(gh).ok());
  EXPECT_EQ(cache.get(*store, viewer).value()->held_tokens, alone);
  EXPECT_EQ(cache.built(), 4u);

  // Askers that come together after a change share one build.
  Document g2 = jdoc(R"({"_type":"group","n":2})");
  g2.set("members", array_value({map_value({{text_value("uid"), bytes_value(viewer)}})}));
  (void)genesis(g2);
  std::vector<ShareContextCache::Shared> got(8);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < got.size(); i++)
    askers.emplace_back([&, i] {
      auto r = cache.get(*store, viewer);
      if (r) got[i] = r.value();
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(cache.built(), 5u);
  for (const auto& c : got) {
    ASSERT_TRUE(c);
    EXPECT_EQ(c, got[0]);
    EXPECT_EQ(c->held_tokens.size(), 2u);
  }
}

TEST_F(PeerQueryTest, PullServesTheVisibleSubtree) {
  const char* ref = R"({"ref":"parent"})";
  const Hash32 root = put("root", users(kViewer), 1);
  const Hash32 child = put("child", ref, 2, root);
  const Hash32 grandchild = put("grandchild", ref, 3, child);
  const Hash32 hidden = put("hidden", "", 4, root);
  const Hash32 other_luid = put("other luid", ref, 5, root, kOtherLocal);
  const Hash32 gone = put("gone", ref, 6, root);
  // Inheritance climbs live parents only, so a trashed grandchild is served
  // through its own share.
  const Hash32 gone_below = put("gone below", R"({"ref":"parent","users":{")" + to_hex(kViewer) + R"(":1}})", 7, gone);
  const Hash32 gone_hidden = put("gone hidden", "", 8, root);
  const Hash32 gone_hidden_kid = put("gone hidden kid", ref, 9, gone_hidden);
  trash(gone);
  trash(gone_hidden);
  (void)hidden;
  (void)other_luid;
  (void)gone_hidden_kid;
  log_more(root, 0x71, 10, "other");

  auto all = peer_pull(*store, root, 0, kViewer, kLocal, {});
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(roots(all.value()), (std::vector<Hash32>{root, child, grandchild, gone, gone_below, root}));

  // The type is a plain pointer here: a table of std::optional<std::string>
  // draws a false -Wmaybe-uninitialized from GCC 12 at its destruction.
  struct Case {
    const char* name;
    const char* type;
    std::optional<uint64_t> limit;
    int64_t since;
    std::vector<int64_t> received;
  } cases[] = {
      {"limit keeps the oldest", nullptr, 3, 0, {1, 2, 3}},
      {"type", "other", std::nullopt, 0, {10}},
      {"since", nullptr, std::nullopt, 3, {6, 7, 10}},
  };
  PeerQueryCache cache;
  for (const Case& row : cases) {
    struct {
      const char* name;
      PullOptions options;
      int64_t since;
      const std::vector<int64_t>& received;
    } c{row.name, {row.type ? std::optional<std::string>(row.type) : std::nullopt, row.limit}, row.since, row.received};
    auto r = peer_pull(*store, root, c.since, kViewer, kLocal, c.options);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(received(r.value()), c.received) << c.name;
    // One request from the log keeps to its limit, and ends there.
    auto one = peer_pull_page(*store, root, c.since, 1000, kViewer, kLocal, c.options, PageLimits{}, &cache);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(received(one.value().entries), c.received) << c.name;
    EXPECT_FALSE(one.value().more) << c.name;
    if (c.options.limit) continue;
    // Page by page, with and without the cache, the same entries.
    for (PeerQueryCache* with : {static_cast<PeerQueryCache*>(nullptr), &cache}) {
      std::vector<LogEntry> walked;
      int64_t since = c.since;
      for (int guard = 0; guard < 100; guard++) {
        auto page = peer_pull_page(*store, root, since, 1000, kViewer, kLocal, c.options, PageLimits{2, 1 << 20, 20000}, with);
        ASSERT_TRUE(page.ok()) << page.error().display();
        EXPECT_LE(page.value().entries.size(), 2u);
        for (auto& e : page.value().entries) walked.push_back(std::move(e));
        if (!page.value().more) break;
        since = page.value().next;
      }
      EXPECT_EQ(received(walked), c.received) << c.name << (with ? " cached" : "");
    }
  }

  // A root the viewer may not see hides its visible descendants; so does a
  // root stored under another local identity.
  EXPECT_TRUE(peer_pull(*store, root, 0, kStranger, kLocal, {}).value().empty());
  EXPECT_TRUE(peer_pull(*store, root, 0, kViewer, kOtherLocal, {}).value().empty());
  EXPECT_TRUE(peer_pull(*store, hidden, 0, kViewer, kLocal, {}).value().empty());

  // A deleted root is served from the trash with the descendants it served
  // live: those that inherit its share still inherit it from the trash, so
  // the deletion and what they take meanwhile reach the same peers.
  auto live = peer_pull(*store, root, 0, kViewer, kLocal, {});
  ASSERT_TRUE(live.ok());
  const std::vector<Hash32> live_roots = roots(live.value());
  trash(root);
  auto from_trash = peer_pull(*store, root, 0, kViewer, kLocal, {});
  ASSERT_TRUE(from_trash.ok());
  std::set<Hash32> trashed_set;
  for (const Hash32& h : roots(from_trash.value())) trashed_set.insert(h);
  EXPECT_EQ(trashed_set, std::set<Hash32>(live_roots.begin(), live_roots.end()));
  EXPECT_GT(trashed_set.size(), 1u);
  EXPECT_TRUE(peer_pull(*store, root, 0, kStranger, kLocal, {}).value().empty());
}

// A request for many roots answers each with what a pull of that root alone
// serves, whatever the page limits cut: roots read in bulk (with children,
// grandchildren and trashed descendants), a root inside another asked root's
// subtree, a trashed root, a root the viewer may not see and an unknown one.
TEST_F(PeerQueryTest, APullOfManyRootsServesEachRootAsItsOwnPull) {
  const char* ref = R"({"ref":"parent"})";
  const Hash32 first = put("first", users(kViewer), 1);
  const Hash32 child = put("child", ref, 2, first);
  (void)put("grandchild", ref, 3, child);
  (void)put("hidden child", "", 4, first);
  const Hash32 gone = put("gone", ref, 5, first);
  trash(gone);
  const Hash32 second = put("second", users(kViewer), 6);
  (void)put("second's child", ref, 7, second);
  log_more(second, 0x72, 8);
  log_more(first, 0x71, 9);
  const Hash32 trashed_root = put("trashed root", users(kViewer), 10);
  (void)put("its child", ref, 11, trashed_root);
  trash(trashed_root);
  const Hash32 hidden = put("hidden", "", 12);
  (void)put("hidden's child", ref, 13, hidden);
  const Hash32 other_luid = put("other luid", users(kViewer), 14, std::nullopt, kOtherLocal);
  Hash32 unknown{};
  unknown.fill(0x99);
  const Hash32 third = put("third", users(kViewer), 15);

  const std::vector<RootAsk> asked = {{first, 0},  {second, 0},      {child, 0},   {trashed_root, 0},
                                      {hidden, 0}, {other_luid, 0},  {unknown, 0}, {third, 0},
                                      };
  std::map<Hash32, std::vector<int64_t>> alone;
  for (const RootAsk& a : asked) {
    auto r = peer_pull(*store, a.root, a.since, kViewer, kLocal, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    alone[a.root] = received(r.value());
  }
  ASSERT_EQ(alone[first].size(), 5u);  // first, child, grandchild, gone, and its later edit
  ASSERT_FALSE(alone[trashed_root].empty());
  ASSERT_TRUE(alone[hidden].empty());

  for (const PageLimits limits : {PageLimits{}, PageLimits{2, 1 << 20, 20000}, PageLimits{100, 250, 20000}}) {
    PeerQueryCache cache;
    std::vector<RootAsk> pending = asked;
    std::map<Hash32, std::vector<int64_t>> walked;
    for (int guard = 0; guard < 200 && !pending.empty(); guard++) {
      auto pages = peer_pull_roots_page(*store, pending, 1000, kViewer, kLocal, limits, &cache);
      ASSERT_TRUE(pages.ok()) << pages.error().display();
      ASSERT_FALSE(pages.value().empty());
      std::vector<RootAsk> rest;
      size_t at = 0;
      for (const RootAsk& a : pending) {
        if (at == pages.value().size() || pages.value()[at].root != a.root) {
          rest.push_back(a);  // left out: asked again
          continue;
        }
        const PeerPage& page = pages.value()[at++].page;
        for (int64_t t : received(page.entries)) walked[a.root].push_back(t);
        if (page.more && page.next > a.since) rest.push_back({a.root, page.next});
      }
      EXPECT_EQ(at, pages.value().size()) << "answered in the order asked";
      pending = std::move(rest);
    }
    EXPECT_TRUE(pending.empty());
    for (const RootAsk& a : asked)
      EXPECT_EQ(walked[a.root], alone[a.root]) << to_hex(a.root).substr(0, 8) << " with max_entries "
                                               << limits.max_entries << ", max_bytes " << limits.max_bytes;
  }

  // A later cursor serves what came after it, as a pull from there does.
  auto later = peer_pull_roots_page(*store, {{first, 3}, {second, 7}}, 1000, kViewer, kLocal, PageLimits{});
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later.value().size(), 2u);
  EXPECT_EQ(received(later.value()[0].page.entries), (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(received(later.value()[1].page.entries), (std::vector<int64_t>{8}));
  EXPECT_FALSE(later.value()[0].page.more);
  EXPECT_EQ(later.value()[0].page.next, 1000);

  // An asker that holds a root's genesis is not sent it again, but the rest
  // of the root's log from its cursor is.
  const Hash32 late = put("late parent", users(kViewer), 20);
  (void)put("its child", ref, 21, late);
  auto held = peer_pull_roots_page(*store, {{late, 0, true}, {third, 0, true}, {second, 0}}, 1000, kViewer, kLocal,
                                   PageLimits{});
  ASSERT_TRUE(held.ok()) << held.error().display();
  ASSERT_EQ(held.value().size(), 3u);
  EXPECT_EQ(received(held.value()[0].page.entries), (std::vector<int64_t>{21}));
  EXPECT_TRUE(held.value()[1].page.entries.empty());
  EXPECT_FALSE(held.value()[1].page.more);
  EXPECT_EQ(held.value()[1].page.next, 1000);
  EXPECT_EQ(received(held.value()[2].page.entries), alone[second]);
}

// A member removed from a document is served the edits made while he could
// see it, his removal among them, and nothing after it: not a later edit, and
// not an edit of his own that would list him again but was kept aside.
TEST_F(PeerQueryTest, ARemovedMemberIsServedHisRemovalAndNothingAfter) {
  auto member = [](const Bytes& uid, const char* role) {
    return map_value({{text_value("uid"), bytes_value(uid)}, {text_value("role"), text_value(role)}});
  };
  TypeSpec team;
  team.name = "team";
  FieldSpec members;
  members.kind = FieldKind::Array;
  members.members = MemberConfig{"uid", "role", std::vector<std::string>{"owner", "viewer"}};
  team.fields["members"] = members;
  ASSERT_TRUE(store->register_types(team, TimeFieldName::by_default(), TimeFieldName::by_default()));
  Document g = jdoc(R"({"_type":"team","title":"start","share":{"self":true},)"
                    R"("write":{"*":{"role":"owner"},"$delete":{"role":"owner"}}})");
  g.set("uid", bytes_value(alice.uid));
  g.set("members", array_value({member(alice.uid, "owner"), member(bob.uid, "viewer")}));
  const Hash32 root = genesis(g, kLocal, 1);
  const char* group = R"({"_type":"team"})";
  const std::string bob_entry = R"({"uid":{"__buf":")" + to_hex(bob.uid) + R"("}})";
  const std::string readd = R"({"$push":{"members":{"uid":{"__buf":")" + to_hex(bob.uid) + R"("},"role":"owner"}}})";
  const Received renamed = make_edit(alice, root, root, 10, R"({"$set":{"title":"one"}})", group);
  const Received removed = make_edit(alice, root, renamed.hash, 20, (R"({"$pull":{"members":)" + bob_entry + "}}").c_str(), group);
  const Received forged = make_edit(bob, root, removed.hash, 25, readd.c_str(), group);
  const Received later = make_edit(alice, root, removed.hash, 30, R"({"$set":{"title":"after"}})", group);
  for (const Received* r : {&renamed, &removed, &forged, &later}) {
    auto got = receive(*r, kLocal);
    ASSERT_TRUE(got.ok()) << got.error().display();
  }
  ASSERT_EQ(persistence->get_document(root).value()->doc.get("title")->text, "after");

  auto hashes = [](const std::vector<LogEntry>& entries) {
    std::set<Hash32> out;
    for (const LogEntry& e : entries) out.insert(e.hash);
    return out;
  };
  const std::set<Hash32> while_shared{root, renamed.hash, removed.hash};
  auto pulled = peer_pull(*store, root, 0, bob.uid, kLocal, {});
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  EXPECT_EQ(hashes(pulled.value()), while_shared);
  PeerQueryCache cache;
  auto page = peer_pull_page(*store, root, 0, INT64_MAX - 1, bob.uid, kLocal, {}, PageLimits{}, &cache);
  ASSERT_TRUE(page.ok()) << page.error().display();
  EXPECT_EQ(hashes(page.value().entries), while_shared);
  // The walk of the changes names the root to him, as the pull serves it.
  auto changes = peer_changes_page(*store, bob.uid, kLocal, 0, INT64_MAX - 1, PageLimits{});
  ASSERT_TRUE(changes.ok()) << changes.error().display();
  EXPECT_EQ(changes.value().roots, std::vector<Hash32>{root});
  // A member now is served all of it; one who never was, nothing.
  EXPECT_EQ(peer_pull(*store, root, 0, alice.uid, kLocal, {}).value().size(), 5u);
  EXPECT_TRUE(peer_pull(*store, root, 0, kStranger, kLocal, {}).value().empty());
  EXPECT_TRUE(peer_pull_page(*store, root, 0, INT64_MAX - 1, kStranger, kLocal, {}, PageLimits{}, &cache).value().entries.empty());
}

// A new peer's first walk of the changes meets every root it may not see:
// one that was only ever its genesis is judged by its row alone, without a
// replay of its log (none is decoded), and is named nowhere.
TEST_F(PeerQueryTest, AChangesWalkReplaysNoRootThatWasOnlyEverItsGenesis) {
  for (int i = 0; i < 5; i++) put("private " + std::to_string(i), "", 10 + i);
  const Hash32 shared = put("shared", users(kViewer), 20);
  CodecCounts counts;
  count_codec_calls(&counts);
  auto page = peer_changes_page(*store, kViewer, kLocal, 0, INT64_MAX - 1, PageLimits{});
  count_codec_calls(nullptr);
  ASSERT_TRUE(page.ok()) << page.error().display();
  EXPECT_TRUE(page.value().roots.empty());
  EXPECT_EQ(page.value().named, std::vector<Hash32>{shared});
  EXPECT_EQ(counts.decodes.load(), 0u);
}

// Children that do not name the viewer are reported through their parents,
// live ones as read ahead with them, a trashed one as the trash holds it.
TEST_F(PeerQueryTest, AChangesWalkSeesChildrenThroughTheirParents) {
  const char* ref = R"({"ref":"parent"})";
  const Hash32 shared = put("shared", users(kViewer), 1);
  const Hash32 child = put("child", ref, 2, shared);
  const Hash32 hidden = put("hidden", "", 3);
  const Hash32 hidden_child = put("hidden child", ref, 4, hidden);
  const Hash32 gone = put("gone", users(kViewer), 5);
  const Hash32 gone_child = put("gone child", ref, 6, gone);
  trash(gone);
  auto page = peer_changes_page(*store, kViewer, kLocal, 0, INT64_MAX - 1, PageLimits{});
  ASSERT_TRUE(page.ok()) << page.error().display();
  const std::vector<Hash32>& roots = page.value().roots;
  auto reported = [&](const Hash32& h) { return std::find(roots.begin(), roots.end(), h) != roots.end(); };
  EXPECT_TRUE(reported(child));
  EXPECT_TRUE(reported(gone_child));
  EXPECT_FALSE(reported(hidden_child));
  EXPECT_FALSE(reported(hidden));
}

TEST_F(PeerQueryTest, FindByTypeAndAuthor) {
  const Bytes author(32, 0x0a);
  const Hash32 shared = put("shared", users(kViewer), 3, std::nullopt, kLocal, author);
  const Hash32 open = put("open", R"({"public":1})", 1, std::nullopt, kLocal, author);
  put("private", "", 2, std::nullopt, kLocal, author);
  put("elsewhere", users(kViewer), 4, std::nullopt, kOtherLocal, author);
  put("someone else's", users(kViewer), 5);
  log_more(open, 0x81, 6);
  auto found = peer_find(*store, "note", author, 0, kViewer, kLocal);
  ASSERT_TRUE(found.ok()) << found.error().display();
  // Grouped by document, each group in arrival order.
  std::vector<Hash32> got = roots(found.value());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::count(got.begin(), got.end(), shared), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), open), 2);
  EXPECT_TRUE(got[0] == shared || got[2] == shared);
  EXPECT_TRUE(peer_find(*store, "note", author, 5, kViewer, kLocal).value().size() == 1);
}

TEST_F(PeerQueryTest, APullCursorMissesNoRowCommittedAfterIt) {
  // Writers read the clock before they commit, so rows commit out of clock
  // order: here the writer that read 300 commits before the one that read
  // 200. A pull whose cursor is the highest stamp it saw must still get the
  // later commit.
  const char* ref = R"({"ref":"parent"})";
  const Hash32 root = put("root", users(kViewer), 100);
  const Hash32 late_clock = put("late clock", ref, 300, root);
  auto first = peer_pull(*store, root, 0, kViewer, kLocal, {});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(roots(first.value()), (std::vector<Hash32>{root, late_clock}));
  const int64_t cursor = received(first.value()).back();

  const Hash32 early_clock = put("early clock", ref, 200, root);
  log_more(root, 0x91, 250);
  auto next = peer_pull(*store, root, cursor, kViewer, kLocal, {});
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(roots(next.value()), (std::vector<Hash32>{early_clock, root}));
  for (int64_t stamp : received(next.value())) EXPECT_GT(stamp, cursor);
}

TEST_F(PeerQueryTest, PullsBetweenConcurrentWritersMissNothing) {
  // Several writers add children to one shared root, each reading its clock
  // before it commits the child's log row and document row together, as the
  // create road does; a puller follows with the highest stamp it has seen.
  // Every logged row reaches the puller.
  const char* ref = R"({"ref":"parent"})";
  const Hash32 root = put("root", users(kViewer), 1);
  constexpr int kWriters = 4, kEach = 40;
  std::atomic<int> running{kWriters};
  std::mutex logged_lock;
  std::set<Hash32> logged{root};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        Document d = note_doc("w" + std::to_string(w) + " #" + std::to_string(i));
        d.set("share", js(ref));
        d.set("parent", hv(root));
        const int64_t clock = int64_t(now_millis());
        Bytes bytes = hashable_view(d).value();
        LogEntry e;
        e.hash = sha256_digest(bytes);
        e.root = e.hash;
        e.doc_type = "note";
        e.received_at = clock;
        e.cbor = bytes;
        ChangeBatch batch;
        batch.log = e;
        batch.put_documents.emplace_back(e.hash, DocumentRow{decode_cbor(bytes).value(), kLocal, std::nullopt});
        EXPECT_TRUE(persistence->commit_change(std::move(batch)).ok());
        std::lock_guard<std::mutex> g(logged_lock);
        logged.insert(e.hash);
      }
      running--;
    });
  }
  std::set<Hash32> seen;
  int64_t cursor = 0;
  auto pull_once = [&] {
    auto got = peer_pull(*store, root, cursor, kViewer, kLocal, {});
    ASSERT_TRUE(got.ok()) << got.error().display();
    for (const LogEntry& e : got.value()) {
      seen.insert(e.hash);
      cursor = std::max(cursor, e.received_at);
    }
  };
  while (running.load() > 0) pull_once();
  for (auto& t : writers) t.join();
  pull_once();
  EXPECT_EQ(seen.size(), logged.size());
  EXPECT_EQ(seen, logged);
}

TEST_F(PeerQueryTest, StoreFailuresAreErrors) {
  const Hash32 root = put("root", users(kViewer), 1);
  ASSERT_EQ(peer_pull(*store, root, 0, kViewer, kLocal, {}).value().size(), 1u);
  break_table("_ds_trash");
  auto pull = peer_pull(*store, root, 0, kViewer, kLocal, {});
  ASSERT_FALSE(pull.ok());
  EXPECT_EQ(pull.error().kind, StoreError::Kind::Persistence);
  EXPECT_FALSE(peer_discover(*store, kViewer, kLocal, 0).ok());
  break_table("_ds_log");
  EXPECT_FALSE(peer_find(*store, "note", Bytes(32, 1), 0, kViewer, kLocal).ok());
}

// The rows a discover page checks are read a slice at a time: a failed read
// of the live rows or of the trash is the page's error, never a short page.
TEST_F(PeerQueryTest, ADiscoverPageWhoseRowReadFailsIsAnError) {
  put("live", users(kViewer), 1);
  const Hash32 gone = put("trashed", users(kViewer), 2);
  trash(gone);
  ASSERT_EQ(peer_discover_page(*store, kViewer, kLocal, 0, INT64_MAX, PageLimits{}).value().entries.size(), 2u);
  for (const char* table : {"_ds_trash", "_ds_documents"}) {
    SCOPED_TRACE(table);
    break_table(table);
    auto page = peer_discover_page(*store, kViewer, kLocal, 0, INT64_MAX, PageLimits{});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().kind, StoreError::Kind::Persistence);
  }
}

// The logs of a discover are read together: a failed read is the answer's
// error, with no part of the list.
TEST_F(PeerQueryTest, ADiscoverWhoseLogReadFailsIsAnError) {
  put("one", users(kViewer), 1);
  put("two", users(kViewer), 2);
  ASSERT_EQ(peer_discover(*store, kViewer, kLocal, 0).value().size(), 2u);
  break_table("_ds_log");
  auto found = peer_discover(*store, kViewer, kLocal, 0);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind, StoreError::Kind::Persistence);
}

}  // namespace
}  // namespace ds
