// Sync between in-process nodes: discover, pull, injection, the protocol
// server's answers, peers that come and go, and the pull driver's cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "document-store/cbor.h"
#include "quor-sdk/sync/sync_protocol.h"
#include "quor-sdk/sync/sync_record.h"
#include "quor-sdk/sync/sync_test_net.h"

namespace quor {
namespace {

using testing::SyncNet;
using testing::SyncNode;
using testing::wait_until;

// The refusal lines are diagnostics: switched on for this whole program
// before anything reads the switch.
const bool sync_log_on = [] {
  setenv("QUOR_SYNC_LOG", "", 1);
  return true;
}();

ds::Document note(const std::string& title, int64_t time, std::vector<const SyncNode*> shared_with) {
  ds::Document d = ds::testing_fixture::jdoc(R"({"_type":"note","write":{"*":"any","$delete":"any"}})");
  d.set("title", ds::text_value(title));
  d.set("time", ds::int_value(time));
  ds::Map users;
  for (auto* n : shared_with) users.push_back({ds::text_value(ds::to_hex(n->id.uid)), ds::bool_value(true)});
  d.set("share", ds::map_value({{ds::text_value("users"), ds::map_value(std::move(users))}}));
  return d;
}

void edit_title(SyncNode& node, const ds::Hash32& root, const std::string& title) {
  auto plan = ds::parse_update(ds::testing_fixture::js(R"({"$set":{"title":")" + title + R"("}})"));
  ASSERT_TRUE(plan.ok());
  auto r = ds::edit_document(*node.store, {ds::FilterPredicate::eq("hash", ds::testing_fixture::hv(root))}, plan.value(), node.id.uid);
  ASSERT_TRUE(r.ok()) << r.error().display();
}

TEST(SyncNodes, SharedDocumentIsDiscoveredVerifiedInjectedAndRendered) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  SyncNode& stranger = net.add_node("c", 3);
  const ds::Hash32 root = a.add(note("hello", 100, {&b}), *net.keys, 10);
  net.link(a, b);
  net.link(a, stranger);
  ASSERT_TRUE(wait_until(
      [&] {
        auto logged = b.persistence->get_log_entry(root);
        return b.title(root) == "hello" && b.rendered(root) && logged && logged.value();
      },
      std::chrono::seconds(2)));
  // Stored under B's own identity, with B's receive time.
  auto row = b.persistence->get_document(root).value();
  EXPECT_EQ(row->luid, b.id.uid);
  auto entry = b.persistence->get_log_entry(root).value();
  ASSERT_TRUE(entry.has_value());
  EXPECT_GT(entry->received_at, 10);
  // Not shared with the third node: it pulls and gets nothing.
  ASSERT_TRUE(wait_until([&] { return stranger.changed_calls.load() >= 1; }));
  EXPECT_EQ(stranger.title(root), "");
}

TEST(SyncNodes, EditOnOneSideGivesExactlyOneMorePull) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  const ds::Hash32 root = a.add(note("v1", 100, {&b}), *net.keys, 10);
  b.follow(root);
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.title(root) == "v1" && b.changed_calls.load() == 1; }));
  const uint64_t before = b.state->pulls_started();

  edit_title(a, root, "v2");
  a.server->broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
  ASSERT_TRUE(wait_until([&] { return b.title(root) == "v2"; }));
  ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() == 2; }));
  // Wait out anything still queued: no further pull follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b.state->pulls_started(), before + 1);
  // The root's cursor has passed the edit, so the next pull fetches nothing new.
  const std::string key = SyncNet::key_on(b, a);
  EXPECT_GT(b.cursors->get(b.id.uid, root, key), 0u);
}

TEST(SyncNodes, EditReachesThirdNodeThroughTheMiddleOne) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  SyncNode& c = net.add_node("c", 3);
  const ds::Hash32 root = a.add(note("v1", 100, {&b, &c}), *net.keys, 10);
  b.follow(root);
  c.follow(root);
  net.link(a, b);
  net.link(b, c);  // a and c never meet
  ASSERT_TRUE(wait_until([&] { return c.title(root) == "v1"; }));
  edit_title(a, root, "v2");
  a.server->broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
  // b applies it, announces its change, and c pulls it from b.
  ASSERT_TRUE(wait_until([&] { return c.title(root) == "v2"; }));
  EXPECT_EQ(net.sends.load() > 0, true);
}

TEST(SyncNodes, LostCoreLinkTakesEveryPeerOffline) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  net.link(a, b);
  const std::string key = SyncNet::key_on(b, a);
  ASSERT_TRUE(wait_until([&] { return b.state->has_peer(key); }));
  b.core->close_connection();
  EXPECT_TRUE(wait_until([&] { return !b.state->has_peer(key); }));
}

// After b subscribed again to a: an edit on a and its notice reach b. Ends
// the stderr capture the test started and looks for b's log line.
void expect_later_notice_heard(SyncNode& a, SyncNode& b, const ds::Hash32& root, bool resubscribed,
                               const std::string& log_line) {
  ASSERT_NO_FATAL_FAILURE(edit_title(a, root, "v2"));
  a.server->broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
  const bool heard = wait_until([&] { return b.title(root) == "v2"; }, std::chrono::seconds(20));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(resubscribed);
  EXPECT_TRUE(heard);
  EXPECT_NE(log.find(log_line), std::string::npos);
}

// One side sees the other go offline and come back at once (as when two
// links for the pair race) while the other sees nothing: its "signals"
// stream on the dropped session is ended, it subscribes again, pulls once,
// and later notices reach it.
TEST(SyncNodes, FollowerWhosePeerDroppedItsSessionHearsLaterNotices) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  const ds::Hash32 root = a.add(note("v1", 100, {&b}), *net.keys, 10);
  b.follow(root);
  ::testing::internal::CaptureStderr();
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.title(root) == "v1" && b.changed_calls.load() >= 1; }));
  const uint64_t before = b.state->pulls_started();
  net.flap_one_side(a, b);
  // The pull that follows b's new subscription.
  const bool resubscribed = wait_until([&] { return b.state->pulls_started() > before; }, std::chrono::seconds(20));
  expect_later_notice_heard(a, b, root, resubscribed, "subscribing again");
}

// A subscription lost on its way gets no first item: the follower asks
// again once a request would have timed out, and hears later notices.
TEST(SyncNodes, LostSubscriptionIsMadeAgain) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  const ds::Hash32 root = a.add(note("v1", 100, {&b}), *net.keys, 10);
  b.follow(root);
  net.lose_requests(b, "signals", 1);
  ::testing::internal::CaptureStderr();
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.title(root) == "v1" && b.changed_calls.load() >= 1; }));
  const uint64_t before = b.state->pulls_started();
  // The pull that follows the second subscription.
  const bool resubscribed = wait_until([&] { return b.state->pulls_started() > before; }, std::chrono::seconds(40));
  expect_later_notice_heard(a, b, root, resubscribed, "no answer to signals");
}

TEST(SyncNodes, PeerOfflineRemovesEntryAndComingBackGoesOnFromTheKeptDiscoverCursor) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  a.add(note("x", 100, {&b}), *net.keys, 10);
  net.link(a, b);
  const std::string key = SyncNet::key_on(b, a);
  ASSERT_TRUE(wait_until([&] { return b.state->last_discover(key) == 10; }));
  EXPECT_EQ(b.cursors->get(b.id.uid, kDiscoverCursor, key), 10u);
  net.link(a, b, false);
  ASSERT_TRUE(wait_until([&] { return !b.state->has_peer(key); }));
  EXPECT_EQ(b.state->last_discover(key), 0u);
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.state->has_peer(key); }));
  EXPECT_EQ(b.state->last_discover(key), 10u);
}

// A share of many pages: every document arrives, the discover cursor stands
// at the last page's end, and a root's log longer than a page is pulled whole.
TEST(SyncNodes, AShareOfManyPagesArrivesWhole) {
  SyncNet net;
  net.page_limits = ds::PageLimits{4, 1 << 20, 20000};
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  SyncNode& c = net.add_node("c", 3);
  std::vector<ds::Hash32> roots;
  for (int i = 0; i < 30; i++) {
    roots.push_back(a.add(note("n" + std::to_string(i), 100 + i, {&b}), *net.keys, 10 + i));
    a.add(note("not for b " + std::to_string(i), 100 + i, {&c}), *net.keys, 1000 + i);
  }
  for (int i = 0; i < 9; i++) edit_title(a, roots[0], "e" + std::to_string(i));
  b.follow(roots[0]);
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.shows_numbered(roots, "n", 1) && b.title(roots[0]) == "e8"; },
                         std::chrono::seconds(60)));
  const std::string key = SyncNet::key_on(b, a);
  // The cursor moves once the last page is stored.
  const uint64_t last = uint64_t(a.persistence->last_received_at().value().value());
  EXPECT_TRUE(wait_until([&] { return b.state->last_discover(key) == last; })) << b.state->last_discover(key);
  EXPECT_EQ(b.persistence->query_documents({}).value().size(), 30u);
}

// A share of many parents with a child under each: the pulls of the parents
// B has (for their children) go out while discover's pages are still coming.
// A's last discover page waits for B's first pull of many roots; pulled only
// after discover, it would wait in vain. Every child lands, no parent is
// pulled twice (early and again after discover), and no parent's genesis,
// which discover brought, is sent again by its pull.
TEST(SyncNodes, ChildrenOfAShareArePulledBesideItsDiscoverAndNoRootIsAskedTwice) {
  SyncNet net;
  // 300 parents come in discover pages of 64: 256 of them are in before the last page.
  net.page_limits = ds::PageLimits{64, 1 << 20, 20000};
  std::mutex mu;  // guards pulls_served, pulled_whole and held_in_vain
  std::condition_variable pulled;
  int pulls_served = 0;
  int geneses_sent_again = 0;
  bool held_in_vain = false;
  std::map<ds::Hash32, int> pulled_whole;  // roots served to their end
  SyncStoreOps ops;
  ops.pull_roots_page = [&](ds::DocumentStore& store, const std::vector<ds::RootAsk>& roots, int64_t upto,
                            std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                            const ds::PageLimits& limits) {
    auto pages = ds::peer_pull_roots_page(store, roots, upto, viewer, luid, limits);
    {
      std::lock_guard<std::mutex> l(mu);
      pulls_served++;
      if (pages)
        for (const ds::RootPage& p : pages.value()) {
          if (!p.page.more) pulled_whole[p.root]++;
          for (const ds::LogEntry& e : p.page.entries) geneses_sent_again += e.hash == p.root;
        }
    }
    pulled.notify_all();
    return pages;
  };
  ops.discover_page = [&](ds::DocumentStore& store, std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                          int64_t since, int64_t upto, const ds::PageLimits& limits) {
    auto page = ds::peer_discover_page(store, viewer, luid, since, upto, limits);
    if (page && !page->more) {
      std::unique_lock<std::mutex> l(mu);
      // Shorter than B's wait for the reply: a discover that failed would pull too.
      if (!pulled.wait_for(l, REQUEST_TIMEOUT - std::chrono::seconds(3), [&] { return pulls_served > 0; }))
        held_in_vain = true;
    }
    return page;
  };
  SyncNode& a = net.add_node("a", 1, ops);
  SyncNode& b = net.add_node("b", 2);
  std::vector<ds::Hash32> parents, children;
  for (int i = 0; i < 300; i++) {
    ds::Document parent = note("p" + std::to_string(i), 100 + i, {&b});
    parent.set("write", ds::testing_fixture::js(R"({"*":"any","$child":{"note":{"$create":"any","*":"any"}}})"));
    parents.push_back(a.add(std::move(parent), *net.keys, 10 + 2 * i));
    // Seen through its parent, so it comes with the parent's pull, not with discover.
    ds::Document child = note("c" + std::to_string(i), 100 + i, {});
    child.set("share", ds::testing_fixture::js(R"({"ref":"parent"})"));
    child.set("parent", ds::testing_fixture::hv(parents.back()));
    children.push_back(a.add(std::move(child), *net.keys, 11 + 2 * i));
    b.follow(parents.back());
  }
  net.link(a, b);
  EXPECT_TRUE(wait_until([&] { return b.shows_numbered(children, "c"); }, std::chrono::seconds(90)));
  const std::string key = SyncNet::key_on(b, a);
  EXPECT_TRUE(wait_until([&] { return b.state->pulls_running() == 0; }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_FALSE(held_in_vain) << "no pull of many roots came before discover's last page";
  for (const ds::Hash32& p : parents) EXPECT_EQ(pulled_whole[p], 1) << ds::to_hex(p);
  EXPECT_EQ(geneses_sent_again, 0);
}

// A hole left by an earlier pull (the cursor went past an edit this node
// never got) is filled as soon as an edit names the missing one as its prev:
// the root is pulled again from its start, in the same run.
TEST(SyncNodes, EditWhosePrevIsMissingFetchesItsRootFromTheStart) {
  struct Case {
    const char* name;
    size_t held;    // leading log rows B has already (genesis, v1, ...)
    size_t cursor;  // the row whose receive time B's cursor stands at
  };
  const Case cases[] = {
      {"an edit is missing", 2, 2},       // B has genesis and v1; v2 was skipped
      {"the whole root is missing", 0, 1},  // B's cursor passed genesis and v1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNet net;
    SyncStoreOps no_discover;  // only the root's pull can bring anything
    no_discover.discover = [](ds::DocumentStore&, std::span<const uint8_t>, std::span<const uint8_t>, int64_t) {
      return SyncStoreOps::Entries(std::vector<ds::LogEntry>{});
    };
    SyncNode& a = net.add_node("a", 1, no_discover);
    SyncNode& b = net.add_node("b", 2);
    const ds::Hash32 root = a.add(note("v0", 100, {&b}), *net.keys, 10);
    for (const char* t : {"v1", "v2", "v3"}) {
      // Each edit in a later millisecond, so that a cursor can stand between any two.
      const uint64_t before = ds::now_millis();
      ASSERT_TRUE(wait_until([&] { return ds::now_millis() > before; }));
      ASSERT_NO_FATAL_FAILURE(edit_title(a, root, t));
    }
    std::vector<ds::LogEntry> log = a.persistence->log_since(root, 0).value();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < c.held; i++)
      ASSERT_EQ(b.state->inject(b.id.uid, ds::convert_sync_record(log[i])), InjectResult::Applied);
    const std::string key = SyncNet::key_on(b, a);
    b.cursors->set(b.id.uid, root, key, uint64_t(log[c.cursor].received_at));
    b.follow(root);
    net.link(a, b);
    ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() >= 1; }));
    for (const auto& e : log) {
      auto got = b.persistence->get_log_entry(e.hash);
      EXPECT_TRUE(got.ok() && got.value()) << ds::to_hex(e.hash);
    }
    EXPECT_EQ(b.title(root), "v3");
  }
}

// Verifies through the real keys, except that one record finds no core to
// answer while `away` is set.
class AwayVerifier : public ds::DocumentVerifier {
 public:
  AwayVerifier(std::shared_ptr<ds::DocumentVerifier> inner, ds::Hash32 target) : inner_(std::move(inner)), target_(target) {}
  platform::Result<bool, std::string> verify(const ds::SignatureCheck& check) override {
    if (away && check.hash == target_) return platform::fail(std::string("disconnected from quor-core"));
    return inner_->verify(check);
  }
  std::atomic<bool> away{true};

 private:
  std::shared_ptr<ds::DocumentVerifier> inner_;
  ds::Hash32 target_;
};

// A record that could not be verified for want of a core is no bad record:
// the cursor stays before it although later records went in, and the next
// pull brings it.
TEST(SyncNodes, RecordThatFailedForWantOfACoreIsAskedForAgain) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  const ds::Hash32 first = a.add(note("first", 100, {&b}), *net.keys, 10);
  const ds::Hash32 second = a.add(note("second", 100, {&b}), *net.keys, 20);
  auto verifier = std::make_shared<AwayVerifier>(net.keys, first);
  b.store->verifier = verifier;
  ::testing::internal::CaptureStderr();
  net.link(a, b);
  const std::string key = SyncNet::key_on(b, a);
  ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() >= 1; }));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.title(second), "second");
  EXPECT_EQ(b.title(first), "");
  EXPECT_LT(b.state->last_discover(key), 10u);

  verifier->away = false;
  b.state->trigger_pull(b.id.uid);
  ASSERT_TRUE(wait_until([&] { return b.title(first) == "first"; }));
  ASSERT_TRUE(wait_until([&] { return b.state->last_discover(key) == 20; }));
}

// Discover pages are rendered while the next one is taken: a page whose
// render failed keeps the cursor before it, whatever was stored after it,
// and the next pull brings what it held.
TEST(SyncNodes, ADiscoverPageWhoseRenderFailedKeepsTheCursorBeforeIt) {
  SyncNet net;
  net.page_limits = ds::PageLimits{4, 1 << 20, 20000};
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  std::vector<ds::Hash32> roots;
  for (int i = 0; i < 16; i++) roots.push_back(a.add(note("n" + std::to_string(i), 100, {&b}), *net.keys, 10 + i));
  // Once, the render of the page holding the sixth note fails.
  const ds::Hash32 target = roots[5];
  std::atomic<bool> failed_once{false};
  b.renderer->fail_list = [&](const std::vector<ds::RenderItem>& items) -> std::optional<std::string> {
    for (const ds::RenderItem& item : items)
      if (item.hash == target && !failed_once.exchange(true)) return std::string("disk full");
    return std::nullopt;
  };
  ::testing::internal::CaptureStderr();
  net.link(a, b);
  const std::string key = SyncNet::key_on(b, a);
  ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() >= 1 && b.state->pulls_running() == 0; }));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed_once.load());
  EXPECT_EQ(b.title(target), "");
  EXPECT_LT(b.state->last_discover(key), uint64_t(15));

  b.state->trigger_pull(b.id.uid);
  ASSERT_TRUE(wait_until([&] { return b.shows_numbered(roots, "n"); }));
  const uint64_t last = uint64_t(a.persistence->last_received_at().value().value());
  EXPECT_TRUE(wait_until([&] { return b.state->last_discover(key) == last; })) << b.state->last_discover(key);
}

// A discover page still rendering does not hold back the next one: A sends
// its second page only once B's render of the first has begun, and that
// render goes on until the second page is in ds.db. Were B to wait for the
// render before taking a page that came after it, neither would move.
TEST(SyncNodes, ADiscoverPageIsTakenWhileThePageBeforeStillRenders) {
  SyncNet net;
  net.page_limits = ds::PageLimits{4, 1 << 20, 20000};
  std::mutex mu;  // guards render_began
  std::condition_variable began;
  bool render_began = false;
  SyncStoreOps ops;
  std::atomic<bool> held_once{false};
  ops.discover_page = [&](ds::DocumentStore& store, std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                          int64_t since, int64_t upto, const ds::PageLimits& limits) {
    if (since > 0 && !held_once.exchange(true)) {
      std::unique_lock<std::mutex> l(mu);
      began.wait_for(l, std::chrono::seconds(20), [&] { return render_began; });
    }
    return ds::peer_discover_page(store, viewer, luid, since, upto, limits);
  };
  SyncNode& a = net.add_node("a", 1, ops);
  SyncNode& b = net.add_node("b", 2);
  std::vector<ds::Hash32> roots;
  for (int i = 0; i < 8; i++) roots.push_back(a.add(note("n" + std::to_string(i), 100, {&b}), *net.keys, 10 + i));
  std::atomic<bool> second_in_during_render{false}, render_went_on{false};
  b.renderer->on_render = [&](const std::vector<ds::RenderItem>& items) {
    bool first_page = false;
    for (const ds::RenderItem& item : items) first_page = first_page || item.hash == roots[0];
    if (!first_page) return;
    {
      std::lock_guard<std::mutex> l(mu);
      render_began = true;
    }
    began.notify_all();
    second_in_during_render = wait_until(
        [&] {
          auto got = b.persistence->get_log_entry(roots[4]);
          return got.ok() && got.value().has_value();
        },
        std::chrono::seconds(20));
    render_went_on = true;
  };
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.shows_numbered(roots, "n"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return render_went_on.load(); }));
  EXPECT_TRUE(second_in_during_render.load());
}

// The same for an edit: the root's cursor stays before it, and neither the
// later edit nor the gap it leaves lets the pull pass it by.
TEST(SyncNodes, EditThatFailedForWantOfACoreIsAskedForAgain) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  const ds::Hash32 root = a.add(note("v0", 100, {&b}), *net.keys, 10);
  ASSERT_EQ(b.state->inject(b.id.uid, ds::convert_sync_record(a.persistence->get_log_entry(root).value().value())),
            InjectResult::Applied);
  for (const char* t : {"v1", "v2"}) ASSERT_NO_FATAL_FAILURE(edit_title(a, root, t));
  const std::vector<ds::LogEntry> log = a.persistence->log_since(root, 0).value();
  ASSERT_EQ(log.size(), 3u);
  auto verifier = std::make_shared<AwayVerifier>(net.keys, log[1].hash);
  b.store->verifier = verifier;
  b.follow(root);
  ::testing::internal::CaptureStderr();
  net.link(a, b);
  const std::string key = SyncNet::key_on(b, a);
  ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() >= 1; }));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(b.persistence->get_log_entry(log[1].hash).value().has_value());
  EXPECT_LT(b.cursors->get(b.id.uid, root, key), uint64_t(log[1].received_at));

  verifier->away = false;
  b.state->trigger_pull(b.id.uid);
  ASSERT_TRUE(wait_until([&] {
    auto got = b.persistence->get_log_entry(log[1].hash);
    return got.ok() && got.value().has_value();
  }));
  EXPECT_TRUE(wait_until([&] { return b.title(root) == "v2"; }));
}

// A logged edit of `root` by `by` with these bytes, signed as the edit road
// signs (an envelope that may not even decode).
ds::LogEntry hostile_entry(SyncNode& node, ds::testing_fixture::Ed25519Keys& keys, const ds::Hash32& root, ds::Bytes bytes,
                           const testing::Identity* signer = nullptr) {
  ds::LogEntry e;
  e.hash = ds::sha256_digest(bytes);
  e.prev = root;
  e.root = root;
  e.doc_type = "note";
  e.time = 150;
  e.received_at = 30;
  e.cbor = std::move(bytes);
  e.signatures = std::vector<ds::SignatureEntry>{
      keys.sign(signer ? *signer : node.id, e.hash, ds::signing_payload(root, 150).value())};
  EXPECT_TRUE(node.persistence->append_log(e).ok());
  return node.persistence->get_log_entry(e.hash).value().value();
}

ds::Bytes envelope_bytes(const SyncNode& by, const ds::Hash32& root, const ds::Value& update,
                         std::optional<ds::Hash32> prev = std::nullopt) {
  ds::Document env;
  env.set("root", ds::testing_fixture::hv(root));
  env.set("prev", ds::testing_fixture::hv(prev.value_or(root)));
  env.set("uid", ds::bytes_value(by.id.uid));
  env.set("time", ds::int_value(150));
  env.set("_type", ds::text_value("note"));
  env.set("update", update);
  return ds::canonical_cbor_bytes(env).value();
}

// A record that would fail the same way on every delivery is refused once:
// the root's cursor moves past it (the last record of the reply), the
// honest edit before it lands, and the next pull does not fetch it again.
TEST(SyncNodes, HostileEditIsRefusedOnceAndNotFetchedAgain) {
  using ds::testing_fixture::js;
  struct Case {
    const char* name;
    std::function<ds::Bytes(const SyncNode&, const ds::Hash32&)> bytes;
    const char* line;
    bool kept = false;
  };
  const Case cases[] = {
      {"undecodable", [](const SyncNode&, const ds::Hash32&) { return ds::Bytes{0xa1, 0x61, 'x', 0xff}; },
       "record does not decode"},
      {"$inc on a text field", [](const SyncNode& n, const ds::Hash32& r) { return envelope_bytes(n, r, js(R"({"$inc":{"title":1}})")); },
       "kept aside", true},
      {"update not a map", [](const SyncNode& n, const ds::Hash32& r) { return envelope_bytes(n, r, ds::int_value(3)); },
       "inbound edit refused"},
      {"1e6-element array",
       [](const SyncNode& n, const ds::Hash32& r) {
         return envelope_bytes(n, r, ds::map_value({{ds::text_value("$set"),
                                                     ds::map_value({{ds::text_value("big"),
                                                                     ds::array_value(ds::Array(1000000, ds::int_value(7)))}})}}));
       },
       "more than 131072 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncNet net;
    SyncNode& a = net.add_node("a", 1);
    SyncNode& b = net.add_node("b", 2);
    const ds::Hash32 root = a.add(note("v0", 100, {&b}), *net.keys, 10);
    // The hostile record comes last: nothing after it moves the cursor.
    ASSERT_NO_FATAL_FAILURE(edit_title(a, root, "honest"));
    const ds::LogEntry bad = hostile_entry(a, *net.keys, root, c.bytes(a, root));
    b.follow(root);
    const std::string key = SyncNet::key_on(b, a);
    ::testing::internal::CaptureStderr();
    net.link(a, b);
    // A 1 MB record is decoded several times on its way: slow on a busy machine.
    ASSERT_TRUE(wait_until([&] { return b.title(root) == "honest"; }, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_until([&] { return b.cursors->get(b.id.uid, root, key) >= uint64_t(bad.received_at); },
                           std::chrono::seconds(60)));
    const std::string first = ::testing::internal::GetCapturedStderr();
    const std::string short_hash = ds::to_hex(bad.hash).substr(0, 12);
    EXPECT_NE(first.find("[sync] refused " + short_hash), std::string::npos) << first;
    EXPECT_NE(first.find(c.line), std::string::npos) << first;
    EXPECT_EQ(first.find("inject failed"), std::string::npos) << first;
    // Refused by the state it meets only: kept aside, logged like any edit.
    EXPECT_EQ(b.persistence->get_log_entry(bad.hash).value().has_value(), c.kept);
    EXPECT_EQ(b.title(root), "honest");

    const int runs = b.changed_calls.load();
    ::testing::internal::CaptureStderr();
    b.state->trigger_pull(b.id.uid);
    ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() > runs; }, std::chrono::seconds(60)));
    const std::string second = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.find(short_hash), std::string::npos) << second;
  }
}

// A request that failed (here answered with an error) leaves the peer short:
// the pull is tried again by itself, with nothing more happening on the
// other side. Twice in a row, so the second, longer pause is taken too.
TEST(SyncNodes, FailedRequestIsTriedAgainWithoutAnyFurtherChange) {
  struct Case {
    const char* name;
    int discover_failures;
    int pull_failures;
    bool via_root;  // the missing record can only come through the root's pull
  };
  for (const Case c : {Case{"discover fails twice", 2, 0, false},
                       // discover would bring the edit too: it keeps failing
                       Case{"root pull fails twice", 1000, 2, true}}) {
    SCOPED_TRACE(c.name);
    SyncNet net;
    SyncNode& a = net.add_node("a", 1);
    SyncNode& b = net.add_node("b", 2);
    const ds::Hash32 root = a.add(note("v1", 100, {&b}), *net.keys, 10);
    std::string want = "v1";
    if (c.via_root) {
      ASSERT_EQ(b.state->inject(b.id.uid, ds::convert_sync_record(a.persistence->get_log_entry(root).value().value())),
                InjectResult::Applied);
      ASSERT_NO_FATAL_FAILURE(edit_title(a, root, "v2"));
      want = "v2";
      b.follow(root);
    }
    net.fail_requests(b, "document.discover", c.discover_failures);
    net.fail_requests(b, "document.pull", c.pull_failures);
    // Roots are pulled many a request where the peer answers it.
    net.fail_requests(b, "document.pull.roots", c.pull_failures);
    ::testing::internal::CaptureStderr();
    net.link(a, b);
    const bool arrived = wait_until([&] { return b.title(root) == want; }, std::chrono::seconds(20));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(arrived);
    EXPECT_NE(log.find("injected failure"), std::string::npos);
    EXPECT_GE(b.state->pulls_started(), 3u);
  }
}

// ---- injection ----

class InjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = &net.add_node("a", 1);
    b = &net.add_node("b", 2);
    mallory = net.keys->add(9);
  }
  // The genesis as a peer hands it over.
  SyncRecord genesis_record(const std::string& title, int64_t received_at) {
    const ds::Hash32 root = a->add(note(title, 100, {b}), *net.keys, received_at);
    return ds::convert_sync_record(a->persistence->get_log_entry(root).value().value());
  }
  SyncNet net;
  SyncNode* a = nullptr;
  SyncNode* b = nullptr;
  testing::Identity mallory;
};

TEST_F(InjectTest, RefusesTamperedUnsignedAndForgedRecordsWithALogLine) {
  struct Case {
    const char* name;
    std::function<void(SyncRecord&)> spoil;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"tampered bytes", [](SyncRecord& r) { r.data.back() ^= 1; }, "data does not match its hash"},
      {"unsigned", [](SyncRecord& r) { r.signatures.reset(); }, "invalid signature"},
      {"empty signature list", [](SyncRecord& r) { r.signatures = std::vector<ds::SignatureEntry>{}; },
       "invalid signature"},
      {"forged author",
       [this](SyncRecord& r) {
         // A valid signature, but by someone other than the document's author.
         auto payload = ds::signing_payload("note", 100).value();
         r.signatures = std::vector<ds::SignatureEntry>{net.keys->sign(mallory, r.hash, payload)};
       },
       "invalid signature"},
      {"broken signature", [](SyncRecord& r) { (*r.signatures)[0].sign[3] ^= 1; }, "invalid signature"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SyncRecord r = genesis_record(std::string("doc ") + std::to_string(n++), 5);
    c.spoil(r);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(b->state->inject(b->id.uid, r), InjectResult::Refused) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sync] refused"), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(b->persistence->get_document(r.hash).value().has_value()) << c.name;
  }
}

TEST_F(InjectTest, GenesisThatFailedHalfWayIsTakenAgain) {
  SyncRecord r = genesis_record("half", 5);
  b->renderer->fail_with = "disk full";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(b->state->inject(b->id.uid, r), InjectResult::Failed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[sync] inject failed:"), std::string::npos);
  EXPECT_FALSE(b->persistence->get_log_entry(r.hash).value().has_value());
  b->renderer->fail_with.reset();
  EXPECT_EQ(b->state->inject(b->id.uid, r), InjectResult::Applied);
  EXPECT_TRUE(b->rendered(r.hash));
  EXPECT_EQ(b->state->inject(b->id.uid, r), InjectResult::Held);
}

// An edit on a prev that no peer holds makes its root be fetched from the
// start once, not on every later run: whether it landed or was refused, the
// cursors pass it and nothing names the hole again.
TEST(SyncNodes, AnEditOnAPrevNoPeerHoldsIsFetchedWholeOnce) {
  using ds::testing_fixture::js;
  for (const bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "refused" : "landed");
    SyncNet net;
    SyncNode& a = net.add_node("a", 1);
    SyncNode& b = net.add_node("b", 2);
    const ds::Hash32 root = a.add(note("v0", 100, {&b}), *net.keys, 10);
    ds::Hash32 nowhere{};
    nowhere.fill(0x6b);
    // Forged: signed by a key not the author's, refused by every receiver.
    const testing::Identity other = net.keys->add(9);
    const ds::LogEntry e = hostile_entry(a, *net.keys, root, envelope_bytes(a, root, js(R"({"$set":{"x":1}})"), nowhere),
                                         forged ? &other : nullptr);
    b.follow(root);
    ::testing::internal::CaptureStderr();
    net.link(a, b);
    ASSERT_TRUE(wait_until([&] { return b.title(root) == "v0"; }, std::chrono::seconds(20)));
    const std::string short_root = ds::to_hex(root).substr(0, 12);
    ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() >= 1; }, std::chrono::seconds(20)));
    const std::string first = ::testing::internal::GetCapturedStderr();

    for (const char* t : {"v1", "v2"}) {
      const int runs = b.changed_calls.load();
      ::testing::internal::CaptureStderr();
      ASSERT_NO_FATAL_FAILURE(edit_title(a, root, t));
      b.state->trigger_pull(b.id.uid);
      ASSERT_TRUE(wait_until([&] { return b.title(root) == t && b.changed_calls.load() > runs; },
                             std::chrono::seconds(20)));
      const std::string later = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(later.find("gap in " + short_root), std::string::npos) << t << ":\n" << later;
    }
    EXPECT_EQ(b.persistence->get_log_entry(e.hash).value().has_value(), !forged);
    EXPECT_NE(first.find("gap in " + short_root), std::string::npos) << first;
  }
}

// A record that keeps failing for a passing cause is asked for again, but
// only so many times in a row: then it counts as refused, so it cannot hold
// a cursor back for good. Another record's failures are counted apart.
TEST_F(InjectTest, RecordThatKeepsFailingIsRefusedInTheEnd) {
  SyncRecord r = genesis_record("always away", 5);
  SyncRecord other = genesis_record("away once", 6);
  b->store->verifier = std::make_shared<AwayVerifier>(net.keys, r.hash);
  ::testing::internal::CaptureStderr();
  std::vector<InjectResult> got;
  for (int i = 0; i < 8; i++) got.push_back(b->state->inject(b->id.uid, r));
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 7; i++) EXPECT_EQ(got[i], InjectResult::Failed) << i;
  EXPECT_EQ(got[7], InjectResult::Refused);
  EXPECT_NE(err.find("failed 8 times"), std::string::npos) << err;
  EXPECT_EQ(b->state->inject(b->id.uid, other), InjectResult::Applied);
}

TEST_F(InjectTest, ReceiveTimeIsTheLocalClockNotTheSenders) {
  SyncRecord r = genesis_record("future", 5);
  r.received_at = int64_t(4102444800000);  // 2100
  const int64_t before = int64_t(ds::now_millis());
  ASSERT_EQ(b->state->inject(b->id.uid, r), InjectResult::Applied);
  auto entry = b->persistence->get_log_entry(r.hash).value().value();
  EXPECT_GE(entry.received_at, before);
  EXPECT_LE(entry.received_at, int64_t(ds::now_millis()));
}

TEST_F(InjectTest, BannedRootIsRefusedEvenWhenSigned) {
  SyncRecord r = genesis_record("banned", 5);
  ASSERT_TRUE(b->persistence->ban_root(r.hash).ok());
  EXPECT_EQ(b->state->inject(b->id.uid, r), InjectResult::Refused);
}

TEST_F(InjectTest, SameGenesisFromTwoPeersAtOnceIsAppliedOnce) {
  SyncRecord r = genesis_record("twice", 5);
  std::atomic<int> applied{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      if (b->state->inject(b->id.uid, r) == InjectResult::Applied) applied++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(applied.load(), 1);
}

// A reply longer than one window, mixing what a peer may send: each record
// gets the result the one-by-one road gives it, in its place, and every
// accepted genesis is stored, logged and rendered once.
TEST_F(InjectTest, AWholeReplyGivesEachRecordItsOwnResult) {
  std::vector<SyncRecord> reply;
  for (int i = 0; i < 260; i++) reply.push_back(genesis_record("note " + std::to_string(i), 10 + i));
  const SyncRecord held = reply[3];
  ASSERT_EQ(b->state->inject(b->id.uid, held), InjectResult::Applied);
  reply[10].data.push_back(0);                      // tampered
  (*reply[20].signatures)[0].sign[3] ^= 1;          // broken signature
  ASSERT_TRUE(b->persistence->ban_root(reply[30].hash).ok());
  {
    // A note without its required title: refused by B's schema.
    ds::Document untitled = note("untitled", 100, {b});
    std::erase_if(untitled.entries(), [](const ds::MapEntry& e) { return e.key.is_text("title"); });
    const ds::Hash32 root = a->add(std::move(untitled), *net.keys, 60);
    reply[50] = ds::convert_sync_record(a->persistence->get_log_entry(root).value().value());
  }
  reply.push_back(reply[40]);                       // the same genesis twice in one reply
  reply.push_back(reply[250]);                      // and once more across the window edge

  ds::ReceivedBatch batch;
  ::testing::internal::CaptureStderr();
  const std::vector<InjectResult> got = inject_reply(*b->store, reply, b->id.uid, batch);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), reply.size());
  for (size_t i = 0; i < reply.size(); i++) {
    InjectResult want = InjectResult::Applied;
    if (i == 3 || i >= 260) want = InjectResult::Held;
    if (i == 10 || i == 20 || i == 30 || i == 50) want = InjectResult::Refused;
    EXPECT_EQ(got[i], want) << i;
    const bool stored = want != InjectResult::Refused;
    EXPECT_EQ(b->persistence->get_log_entry(reply[i].hash).value().has_value(), stored) << i;
    if (stored && i != 3) {
      EXPECT_TRUE(b->rendered(reply[i].hash)) << i;
    }
  }
  EXPECT_EQ(batch.landed, 255u);
  EXPECT_EQ(batch.failed, 0u);
  EXPECT_TRUE(batch.geneses.empty());
}

// From the reply's bytes to ds.db, each received record (a genesis, or an
// edit that continues what is held) is decoded once and hashed once: the
// store's checks take the decoding sync made, not the bytes again.
TEST_F(InjectTest, EachRecordOfAReplyIsDecodedOnceAndHashedOnce) {
  constexpr int kDocs = 20;
  std::vector<ds::Hash32> roots;
  for (int i = 0; i < kDocs; i++) roots.push_back(a->add(note("once " + std::to_string(i), 100, {b}), *net.keys, 10 + i));
  for (const ds::Hash32& root : roots) edit_title(*a, root, "edited");
  std::vector<SyncRecord> sent;
  for (const ds::Hash32& root : roots) {
    auto log = a->persistence->log_for_root(root);
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(log.value().size(), 2u);
    for (const ds::LogEntry& e : log.value()) sent.push_back(ds::convert_sync_record(e));
  }
  std::stable_partition(sent.begin(), sent.end(), [](const SyncRecord& r) {
    return !ds::decode_cbor(r.data).value().prev();  // the geneses first
  });
  const ds::Bytes wire = encode_sync_record_bytes(sent);

  ds::CodecCounts counts;
  ds::count_codec_calls(&counts);
  auto item = ds::decode_cbor_item(wire);  // as the frame reader does
  ASSERT_TRUE(item.ok());
  auto page = decode_reply_page(item.value(), 0);
  ASSERT_TRUE(page.ok());
  ds::ReceivedBatch batch;
  const std::vector<InjectResult> got = inject_reply(*b->store, page.value().records, b->id.uid, batch);
  ds::count_codec_calls(nullptr);

  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], InjectResult::Applied) << i;
  for (const ds::Hash32& root : roots) EXPECT_EQ(b->title(root), "edited");
  EXPECT_EQ(counts.decodes.load(), sent.size());
  EXPECT_EQ(counts.hashes.load(), sent.size());
}

// A reply left rendering (as a discover page is while the next one is
// taken): committed when inject_reply returns, its roots held until the
// render ends, and a render that fails takes its geneses back and counts.
TEST_F(InjectTest, AReplyLeftRenderingIsCommittedAndHoldsItsRootsUntilItsRenderEnds) {
  std::vector<SyncRecord> reply;
  for (int i = 0; i < 3; i++) reply.push_back(genesis_record("later " + std::to_string(i), 10 + i));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> rendering{false};
  b->renderer->on_render = [&](const std::vector<ds::RenderItem>&) {
    rendering = true;
    released.wait();
  };
  ds::ReceivedBatch batch;
  batch.render_later = true;
  const std::vector<InjectResult> got = inject_reply(*b->store, reply, b->id.uid, batch);
  ASSERT_EQ(got.size(), reply.size());
  for (size_t i = 0; i < reply.size(); i++) {
    EXPECT_EQ(got[i], InjectResult::Applied) << i;
    EXPECT_TRUE(b->persistence->get_log_entry(reply[i].hash).value().has_value()) << i;
  }
  // Here while the render waits on another thread.
  ASSERT_TRUE(wait_until([&] { return rendering.load(); }));
  {
    auto queues = b->store->inject_queues->lock();
    ASSERT_TRUE(queues);
    ds::RootGate& gate = *(**queues).at(reply[0].hash);
    const bool free = gate.try_take();
    if (free) gate.give();
    EXPECT_FALSE(free) << "a root is let go before its render";
  }
  // An edit of the root waits for the render, on whichever thread it ends.
  std::atomic<bool> edit_in{false};
  std::thread edit([&] {
    ds::RootLock l = b->store->lock_root_for_injection(reply[0].hash);
    edit_in = true;
  });
  release.set_value();
  ASSERT_TRUE(batch.wait_rendered());
  edit.join();
  EXPECT_TRUE(edit_in);
  EXPECT_EQ(batch.landed, reply.size());
  EXPECT_EQ(batch.failed, 0u);
  for (const SyncRecord& r : reply) EXPECT_TRUE(b->rendered(r.hash));

  b->renderer->on_render = nullptr;
  b->renderer->fail_with = "disk full";
  std::vector<SyncRecord> failing_reply;
  for (int i = 0; i < 2; i++) failing_reply.push_back(genesis_record("fails " + std::to_string(i), 20 + i));
  ds::ReceivedBatch failing;
  failing.render_later = true;
  ::testing::internal::CaptureStderr();
  (void)inject_reply(*b->store, failing_reply, b->id.uid, failing);
  ASSERT_TRUE(failing.wait_rendered());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failing.landed, 0u);
  EXPECT_EQ(failing.failed, failing_reply.size());
  for (const SyncRecord& r : failing_reply)
    EXPECT_FALSE(b->persistence->get_log_entry(r.hash).value().has_value());
}

// Two peers handing over the same reply at once: each genesis lands once.
TEST_F(InjectTest, SameReplyFromTwoPeersAtOnceLandsOnce) {
  std::vector<SyncRecord> reply;
  for (int i = 0; i < 40; i++) reply.push_back(genesis_record("both " + std::to_string(i), 10 + i));
  ds::ReceivedBatch batches[2];
  std::vector<std::thread> ts;
  for (auto& batch : batches)
    ts.emplace_back([&] { inject_reply(*b->store, reply, b->id.uid, batch); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(batches[0].landed + batches[1].landed, reply.size());
  for (const auto& r : reply) {
    auto rows = b->persistence->log_for_root(r.hash);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.value().size(), 1u);
  }
}

// A reply that brings a document and a child of it: the child is checked
// against its parent, which must be written first, not refused for good;
// also when the two fall in different windows of the reply (the later
// window is looked at and checked before the earlier one is written).
TEST_F(InjectTest, ParentAndItsChildInOneReplyBothLand) {
  struct Layout {
    const char* name;
    int before;   // records ahead of the parent
    int between;  // records between parent and child
  };
  for (const Layout& l : {Layout{"side by side", 1, 0}, Layout{"across the window edge", 255, 3}}) {
    SCOPED_TRACE(l.name);
    const std::string tag = l.name;
    ds::Document root_doc = note("root " + tag, 1, {b});
    root_doc.set("write", ds::testing_fixture::js(R"({"*":"any","$child":{"note":{"$create":"any","*":"any"}}})"));
    const ds::Hash32 root = a->add(std::move(root_doc), *net.keys, 10);
    ds::Document child_doc = note("child " + tag, 2, {b});
    child_doc.set("parent", ds::testing_fixture::hv(root));
    const ds::Hash32 child = a->add(std::move(child_doc), *net.keys, 20);
    auto record_of = [&](const ds::Hash32& h) {
      return ds::convert_sync_record(a->persistence->get_log_entry(h).value().value());
    };
    std::vector<SyncRecord> reply;
    for (int i = 0; i < l.before; i++) reply.push_back(genesis_record("before " + tag + std::to_string(i), 5));
    reply.push_back(record_of(root));
    for (int i = 0; i < l.between; i++) reply.push_back(genesis_record("between " + tag + std::to_string(i), 15));
    reply.push_back(record_of(child));
    reply.push_back(genesis_record("after " + tag, 30));

    ds::ReceivedBatch batch;
    const std::vector<InjectResult> got =
        inject_reply(*b->store, reply, b->id.uid, batch);
    ASSERT_EQ(got.size(), reply.size());
    for (size_t i = 0; i < reply.size(); i++) {
      EXPECT_EQ(got[i], InjectResult::Applied) << i;
      EXPECT_TRUE(b->rendered(reply[i].hash)) << i;
    }
    EXPECT_EQ(batch.landed, reply.size());
  }
}

// A reply that edits a parent and then brings a child only the edit lets
// in: the child is judged against the parent as the edit left it, not as it
// was read for the reply's window before the edit landed.
TEST_F(InjectTest, AChildAfterAnEditOfItsParentInOneReplyIsJudgedAfterTheEdit) {
  ds::Document gate = note("gate", 1, {b});
  gate.set("write", ds::testing_fixture::js(R"({"*":"any","$child":{"note":{"$create":"^editors","*":"any"}}})"));
  gate.set("editors", ds::array_value({}));
  const ds::Hash32 root = a->add(std::move(gate), *net.keys, 10);
  auto record_of = [&](const ds::Hash32& h) {
    return ds::convert_sync_record(a->persistence->get_log_entry(h).value().value());
  };
  ASSERT_EQ(b->state->inject(b->id.uid, record_of(root)), InjectResult::Applied);
  // A names itself an editor, then writes the child.
  auto plan = ds::parse_update(
      ds::testing_fixture::js(R"({"$set":{"editors":[{"__buf":")" + ds::to_hex(a->id.uid) + R"("}]}})"));
  ASSERT_TRUE(plan.ok());
  auto edited = ds::edit_document(*a->store, {ds::FilterPredicate::eq("hash", ds::testing_fixture::hv(root))},
                                  plan.value(), a->id.uid);
  ASSERT_TRUE(edited.ok()) << edited.error().display();
  auto log = a->persistence->log_for_root(root);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log.value().size(), 2u);
  ds::Document child_doc = note("child", int64_t(ds::now_millis()) + 60000, {b});
  child_doc.set("parent", ds::testing_fixture::hv(root));
  const ds::Hash32 child = a->add(std::move(child_doc), *net.keys, 30);

  const std::vector<SyncRecord> reply = {ds::convert_sync_record(log.value()[1]), record_of(child)};
  ds::ReceivedBatch batch;
  const std::vector<InjectResult> got = inject_reply(*b->store, reply, b->id.uid, batch);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], InjectResult::Applied);
  EXPECT_EQ(got[1], InjectResult::Applied);
  EXPECT_TRUE(b->rendered(child));
}

TEST_F(InjectTest, HeldRecordsMoveTheRootCursor) {
  // B already holds the genesis (from discover); pulling the root again
  // must still move its cursor over it, or every pull would fetch it anew.
  SyncRecord r = genesis_record("held", 5);
  ASSERT_EQ(b->state->inject(b->id.uid, r), InjectResult::Applied);
  b->follow(r.hash);
  net.link(*a, *b);
  const std::string key = SyncNet::key_on(*b, *a);
  ASSERT_TRUE(wait_until([&] { return b->changed_calls.load() >= 1; }));
  EXPECT_EQ(b->cursors->get(b->id.uid, r.hash, key), 5u);
}

// ---- protocol server ----

struct Captured {
  std::mutex mu;
  std::vector<ds::Value> frames;
  FrameSink sink() {
    return [this](const ds::Value& f) -> platform::Result<void, RpcError> {
      std::lock_guard<std::mutex> l(mu);
      frames.push_back(f);
      return {};
    };
  }
  std::optional<ds::Value> first() {
    if (!wait_until([&] {
          std::lock_guard<std::mutex> l(mu);
          return !frames.empty();
        }))
      return std::nullopt;
    std::lock_guard<std::mutex> l(mu);
    return frames.front();
  }
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = &net.add_node("a", 1);
    b = &net.add_node("b", 2);
  }
  // Dispatches one request on a fresh server for `ops`; the first reply.
  ds::Value call(const std::string& op, ds::Value args, bool known_session = true, SyncStoreOps ops = {}) {
    ServerRegistry registry;
    auto peers = std::make_shared<SessionPeers>("session_peers");
    SyncOptions options;
    options.store_ops = std::move(ops);
    options.page = page;
    register_sync_methods(registry, "tessra", a->store, std::move(options), peers);
    auto server = registry.server_for("tessra");
    const uint64_t session = server->add_session();
    if (known_session)
      (**peers->lock())[session] = PeerRecord{a->id.uid, b->id.uid, b->host, b->service, "tessra", true};
    Captured cap;
    server->dispatch(request_map(op, std::move(args), 7), cap.sink(), session);
    auto f = cap.first();
    EXPECT_TRUE(f.has_value());
    return f ? *f : ds::null_value();
  }
  static std::string error_of(const ds::Value& reply) {
    const ds::Value* data = ds::map_get(reply.map, "data");
    if (!ds::map_get(reply.map, "err") || !data) return "";
    return ds::int_to_string(ds::map_get(data->map, "code")->integer) + " " + ds::map_get(data->map, "msg")->text;
  }
  static size_t records_in(const ds::Value& reply) {
    const ds::Value* data = ds::map_get(reply.map, "data");
    EXPECT_TRUE(ds::map_get(reply.map, "ack") && data) << ds::diagnostic(reply);
    auto r = decode_sync_records(data ? *data : ds::null_value());
    EXPECT_TRUE(r.ok());
    return r ? r->size() : 0;
  }
  // Walks a paged op from `since` to its end: the pages' record counts and
  // every record hash met.
  struct Walk {
    std::vector<size_t> pages;
    std::vector<ds::Hash32> hashes;
    std::string error;
  };
  Walk walk(const std::string& op, const std::function<ds::Value(uint64_t)>& args) {
    Walk w;
    uint64_t since = 0;
    for (int guard = 0; guard < 1000; guard++) {
      ds::Value reply = call(op, args(since));
      if (!(w.error = error_of(reply)).empty()) return w;
      const ds::Value* data = ds::map_get(reply.map, "data");
      EXPECT_TRUE(data && data->is_map()) << ds::diagnostic(reply);
      if (!data || !data->is_map()) return w;
      auto page = decode_reply_page(*data, since);
      EXPECT_TRUE(page.ok());
      if (!page) return w;
      w.pages.push_back(page->records.size());
      for (const auto& r : page->records) w.hashes.push_back(r.hash);
      if (!page->more) return w;
      EXPECT_GT(page->next, since);
      since = page->next;
    }
    ADD_FAILURE() << "no last page";
    return w;
  }
  static ds::Value paged() { return ds::map_value({{ds::text_value("page"), ds::bool_value(true)}}); }
  SyncNet net;
  SyncNode* a = nullptr;
  SyncNode* b = nullptr;
  ds::PageLimits page;
};

// Paged discover and pull give every record once, in pages no larger than
// asked; the older form gets the whole list while it fits and 413 after.
TEST_F(ProtocolTest, PagedRepliesWalkTheShareAndTheOlderFormIsRefusedPastTheCap) {
  page = ds::PageLimits{4, 1 << 20, 20000};
  std::set<ds::Hash32> shared;
  ds::Hash32 first{};
  for (int i = 0; i < 10; i++) {
    const ds::Hash32 h = a->add(note("n" + std::to_string(i), 100 + i, {b}), *net.keys, 10 + 2 * i);
    if (i == 0) first = h;
    shared.insert(h);
    a->add(note("other", 100 + i, {}), *net.keys, 11 + 2 * i);
  }
  for (int i = 0; i < 6; i++) edit_title(*a, first, "e" + std::to_string(i));
  const Walk d = walk("document.discover", [](uint64_t since) { return ds::array_value({ds::int_value(ds::Int(since)), paged()}); });
  EXPECT_EQ(d.error, "");
  for (size_t n : d.pages) EXPECT_LE(n, 4u);
  EXPECT_EQ(d.hashes.size(), 16u);  // ten geneses and six edits
  std::set<ds::Hash32> geneses;
  for (const auto& h : d.hashes)
    if (shared.count(h)) geneses.insert(h);
  EXPECT_EQ(geneses, shared);
  EXPECT_EQ(std::set<ds::Hash32>(d.hashes.begin(), d.hashes.end()).size(), d.hashes.size());

  const Walk p = walk("document.pull", [&](uint64_t since) {
    return ds::array_value({ds::testing_fixture::hv(first), ds::int_value(ds::Int(since)), paged()});
  });
  EXPECT_EQ(p.pages, (std::vector<size_t>{4, 3}));

  // A page that would pass its bound of bytes ends before it; an unpaged
  // list that would pass the frame cap is refused whole.
  page = ds::PageLimits{};
  std::vector<int64_t> big_at;
  for (int i = 0; i < 4; i++) {
    const ds::Hash32 h = a->add(note(std::string(900 * 1024, char('a' + i)), 200 + i, {b}), *net.keys, 100 + i);
    big_at.push_back(a->persistence->log_since(h, 0).value().front().received_at);
  }
  EXPECT_EQ(error_of(call("document.discover", ds::array_value({ds::int_value(0)}))), std::string("413 ") + kSyncTooLargeText);
  EXPECT_EQ(records_in(call("document.discover", ds::array_value({ds::int_value(big_at[0])}))), 3u);
  const Walk big = walk("document.discover", [](uint64_t since) { return ds::array_value({ds::int_value(ds::Int(since)), paged()}); });
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.hashes.size(), 20u);
  for (size_t i = 1; i < big.pages.size(); i++) EXPECT_LE(big.pages[i], 1u);
}

// What changed is named by root for the asker alone: a child's change names
// its visible root, a shared document's own change is named apart (discover
// brings it), a document the asker may not see appears nowhere; held answers
// only what is here and visible; pull.roots answers each root's page.
TEST_F(ProtocolTest, ChangesHeldAndPullOfManyRootsAnswerOnlyWhatTheAskerMaySee) {
  const ds::Hash32 shared = a->add(note("shared", 100, {b}), *net.keys, 10);
  const ds::Hash32 hidden = a->add(note("hidden", 101, {}), *net.keys, 11);
  ds::Document child = ds::testing_fixture::jdoc(R"({"_type":"note","share":{"ref":"parent"}})");
  child.set("parent", ds::testing_fixture::hv(shared));
  child.set("time", ds::int_value(102));
  const ds::Hash32 reply = a->add(child, *net.keys, 12);
  const ds::Hash32 absent{0x42};
  auto hashes = [](const ds::Value* list) {
    std::set<ds::Hash32> out;
    if (list && list->is_array())
      for (const auto& v : list->array)
        if (v.is_bytes() && v.bytes.size() == 32) {
          ds::Hash32 h{};
          std::copy(v.bytes.begin(), v.bytes.end(), h.begin());
          out.insert(h);
        }
    return out;
  };
  struct Case {
    uint64_t since;
    std::set<ds::Hash32> roots, named;
  };
  const int64_t shared_at = a->persistence->get_log_entry(shared).value()->received_at;
  for (const Case& c : {Case{0, {shared, reply}, {shared}}, Case{uint64_t(shared_at), {shared, reply}, {}}}) {
    ds::Value r = call("document.changes", ds::array_value({ds::int_value(ds::Int(c.since)), paged()}));
    const ds::Value* data = ds::map_get(r.map, "data");
    ASSERT_TRUE(data && data->is_map()) << ds::diagnostic(r);
    EXPECT_EQ(hashes(ds::map_get(data->map, "roots")), c.roots) << c.since;
    EXPECT_EQ(hashes(ds::map_get(data->map, "named")), c.named) << c.since;
    const ds::Value* more = ds::map_get(data->map, "more");
    EXPECT_TRUE(more && more->is_bool() && !more->boolean);
  }
  ds::Value held = call("document.held",
                        ds::array_value({ds::array_value({ds::testing_fixture::hv(shared), ds::testing_fixture::hv(hidden),
                                                          ds::testing_fixture::hv(absent)})}));
  const ds::Value* held_data = ds::map_get(held.map, "data");
  EXPECT_EQ(hashes(held_data), std::set<ds::Hash32>{shared}) << ds::diagnostic(held);

  ds::Value pulled = call("document.pull.roots",
                          ds::array_value({ds::array_value({ds::array_value({ds::testing_fixture::hv(hidden), ds::int_value(0)}),
                                                            ds::array_value({ds::testing_fixture::hv(shared), ds::int_value(0)})})}));
  const ds::Value* pdata = ds::map_get(pulled.map, "data");
  const ds::Value* pulls = pdata && pdata->is_map() ? ds::map_get(pdata->map, "pulls") : nullptr;
  ASSERT_TRUE(pulls && pulls->is_array() && pulls->array.size() == 2) << ds::diagnostic(pulled);
  std::vector<size_t> counts;
  std::set<ds::Hash32> got;
  for (const auto& item : pulls->array) {
    auto recs = decode_sync_records(*ds::map_get(item.map, "records"));
    ASSERT_TRUE(recs.ok());
    counts.push_back(recs->size());
    for (const auto& rec : recs.value()) got.insert(rec.hash);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(got, (std::set<ds::Hash32>{shared, reply}));
}

TEST_F(ProtocolTest, BadArgumentsAndUnknownSessions) {
  const ds::Value root32 = ds::bytes_value(ds::Bytes(32, 1));
  struct Case {
    const char* op;
    ds::Value args;
    bool known;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"document.pull", ds::text_value("x"), true, "400 args must be array"},
      {"document.pull", ds::array_value({ds::bytes_value(ds::Bytes(31, 1))}), true,
       "400 expected [root: 32 bytes, since?, opts?]"},
      {"document.pull", ds::array_value(), true, "400 expected [root: 32 bytes, since?, opts?]"},
      {"document.find", ds::array_value({ds::text_value("post")}), true, "400 expected [type, uid: bytes, since?]"},
      {"document.find", ds::array_value({ds::int_value(5), ds::bytes_value(ds::Bytes(2, 1))}), true,
       "400 expected [type: string, uid: bytes, since?]"},
      {"document.find", ds::int_value(1), true, "400 args must be array"},
      {"document.discover", ds::array_value(), false, "403 unknown session"},
      {"document.pull", ds::text_value("bad"), false, "403 unknown session"},
      {"document.find", ds::array_value(), false, "403 unknown session"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.op, c.args, c.known)), c.error) << c.op;
}

// A pull reads document after document; edits that commit in between must
// not reach the reply ahead of an older one it lacks, or the asker's cursor
// passes that one for good. Here the root's log is read, then the root and
// the child are edited, then the child's log is read.
TEST_F(ProtocolTest, EditsCommittedDuringAPullAreLeftForTheNextOne) {
  ds::Document root_doc = note("root", 1, {b});
  root_doc.set("write", ds::testing_fixture::js(R"({"*":"any","$child":{"note":{"$create":"any","*":"any"}}})"));
  const ds::Hash32 root = a->add(std::move(root_doc), *net.keys, 10);
  ds::Document child_doc = note("child", 2, {b});
  child_doc.set("parent", ds::testing_fixture::hv(root));
  const ds::Hash32 child = a->add(std::move(child_doc), *net.keys, 20);
  SyncStoreOps racing;
  racing.pull = [&](ds::DocumentStore& store, const ds::Hash32& r, int64_t since, std::span<const uint8_t>,
                    std::span<const uint8_t>, const std::optional<std::string>&, const std::optional<uint64_t>&) {
    std::vector<ds::LogEntry> out = store.persistence->log_since(r, since).value();
    edit_title(*a, root, "root, later");
    edit_title(*a, child, "child, later");
    std::vector<ds::LogEntry> children = store.persistence->log_since(child, since).value();
    for (auto& e : children) out.push_back(std::move(e));
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.received_at < y.received_at; });
    return SyncStoreOps::Entries(std::move(out));
  };
  // What a pull driver does: take the reply, move the cursor to its newest
  // record, and ask again from there.
  std::set<ds::Hash32> got;
  uint64_t cursor = 0;
  for (int pull = 0; pull < 2; pull++) {
    ds::Value reply = call("document.pull", ds::array_value({ds::testing_fixture::hv(root), ds::int_value(ds::Int(cursor))}),
                           true, pull == 0 ? racing : SyncStoreOps{});
    const ds::Value* data = ds::map_get(reply.map, "data");
    ASSERT_TRUE(data);
    auto records = decode_sync_records(*data);
    ASSERT_TRUE(records.ok());
    for (const auto& r : records.value()) {
      got.insert(r.hash);
      cursor = std::max(cursor, record_time(r));
    }
  }
  for (const ds::Hash32& doc : {root, child}) {
    const std::vector<ds::LogEntry> logged = a->persistence->log_since(doc, 0).value();
    for (const auto& e : logged) EXPECT_EQ(got.count(e.hash), 1u) << ds::to_hex(e.hash);
  }
  EXPECT_EQ(got.size(), 4u);
}

TEST_F(ProtocolTest, DiscoverSinceAndShapesOfSince) {
  a->add(note("one", 1, {b}), *net.keys, 10);
  a->add(note("two", 2, {b}), *net.keys, 20);
  struct Case {
    ds::Value args;
    size_t records;
  };
  const std::vector<Case> cases = {
      {ds::null_value(), 2},
      {ds::array_value(), 2},
      {ds::array_value({ds::text_value("x")}), 2},
      {ds::array_value({ds::int_value(-1)}), 2},
      {ds::array_value({ds::int_value(10)}), 1},
      {ds::array_value({ds::int_value(9)}), 2},
      {ds::array_value({ds::int_value(20)}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(records_in(call("document.discover", c.args)), c.records) << ds::diagnostic(c.args);
}

TEST_F(ProtocolTest, PullOptionsLimitAndType) {
  const ds::Hash32 root = a->add(note("r", 1, {b}), *net.keys, 10);
  edit_title(*a, root, "r2");
  edit_title(*a, root, "r3");
  const ds::Value r = ds::testing_fixture::hv(root);
  auto opts = [](const char* json) { return ds::testing_fixture::js(json); };
  struct Case {
    ds::Value args;
    size_t records;
  };
  const std::vector<Case> cases = {
      {ds::array_value({r}), 3},
      {ds::array_value({r, ds::int_value(0), opts(R"({"limit":2})")}), 2},
      {ds::array_value({r, ds::int_value(0), opts(R"({"limit":0})")}), 0},
      {ds::array_value({r, ds::int_value(0), opts(R"({"limit":-1})")}), 3},
      {ds::array_value({r, ds::int_value(0), opts(R"({"limit":"5"})")}), 3},
      {ds::array_value({r, ds::int_value(0), opts(R"({"type":"task"})")}), 0},
      {ds::array_value({ds::bytes_value(ds::Bytes(32, 7))}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(records_in(call("document.pull", c.args)), c.records) << ds::diagnostic(c.args);
}

TEST_F(ProtocolTest, FailingStoreAnswersAnEmptyList) {
  SyncStoreOps broken;
  auto fail = [](auto&&...) -> SyncStoreOps::Entries {
    return platform::fail(ds::StoreError::invalid_shape("database disk image is malformed"));
  };
  broken.discover = fail;
  broken.pull = fail;
  broken.find = fail;
  EXPECT_EQ(records_in(call("document.discover", ds::array_value(), true, broken)), 0u);
  EXPECT_EQ(records_in(call("document.pull", ds::array_value({ds::bytes_value(ds::Bytes(32, 1))}), true, broken)), 0u);
  EXPECT_EQ(records_in(call("document.find", ds::array_value({ds::text_value("note"), ds::bytes_value(a->id.uid)}),
                            true, broken)),
            0u);
}

// ---- peer messaging ----

TEST(PeerSend, RetriesOnlyWhileTheCoreBufferIsFull) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // 0: ack, else an error code
    bool ok;
    size_t tries;
  };
  const std::vector<Case> cases = {
      {"accepted", {0}, true, 1},
      {"full once", {507, 0}, true, 2},
      {"no connection", {311}, false, 1},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    size_t tries = 0;
    std::vector<ds::Value> payloads;
    testing::FakeCore core([&](const std::string&, const ds::Value& args, uint64_t id) -> std::optional<ds::Value> {
      std::lock_guard<std::mutex> l(mu);
      payloads.push_back(args);
      int code = c.answers[std::min(tries++, c.answers.size() - 1)];
      return code ? testing::err_reply(id, code, code == 507 ? "Out buffer full, try again later..." : "No connection.")
                  : testing::ack_reply(id, ds::null_value());
    });
    auto app = AppClient::connect_fd(core.take_app_end(), "t", RegisterOptions{{"tessra"}, false}, std::nullopt);
    ASSERT_TRUE(app.ok());
    PeerRecord peer{ds::Bytes(32, 1), ds::Bytes(32, 2), ds::Bytes(32, 3), ds::Bytes(32, 4), "tessra", true};
    auto r = peer_send(*app.value()->rpc(), peer, ds::Bytes{});
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(tries, c.tries) << c.name;
    // An empty payload still travels as an empty byte string.
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads[0].array.at(1), ds::bytes_value(ds::Bytes{})) << c.name;
  }
}

TEST(PeerClientKey, MatchesTheRunnersKeyOfTheRecord) {
  PeerRecord peer{ds::Bytes(32, 1), ds::Bytes(32, 2), ds::Bytes(32, 3), ds::Bytes(32, 4), "tessra", true};
  PeerClient client(std::make_shared<RpcClient>(FrameSink{}), peer);
  EXPECT_EQ(client.peer_key(), peer_key(peer));
  EXPECT_EQ(client.remote_uid(), peer.ruid);
}

TEST(ShortPeerKey, Forms) {
  const std::string id12a = "0123456789ab", id12b = "abcdef012345", id12c = "fedcba987654";
  struct Case {
    std::string key, expected;
  };
  const std::vector<Case> cases = {
      {id12a + ">" + id12b + "@" + id12c + "/74657374000000/tessra", "01234567>abcdef01@fedcba98/test/tessra"},
      {"0123456789", "01234567"},
      {"ab/zz", "ab/zz"},
      {"a/", "a/"},
      {"k/6869/p/q", "k/hi/p/q"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_peer_key(c.key), c.expected) << c.key;
}

TEST(SyncLogSwitch, EmptyValueEnablesAndLaterChangesDoNot) {
  EXPECT_TRUE(sync_log_on);
  EXPECT_TRUE(sync_log_enabled());
  unsetenv("QUOR_SYNC_LOG");
  EXPECT_TRUE(sync_log_enabled());
  setenv("QUOR_SYNC_LOG", "", 1);
}

TEST(ServerRegistryTest, OneServerPerName) {
  ServerRegistry r;
  auto a = r.server_for("tessra");
  EXPECT_EQ(r.server_for("tessra"), a);
  EXPECT_NE(r.server_for("other"), a);
}

}  // namespace
}  // namespace quor
