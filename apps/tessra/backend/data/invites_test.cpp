#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "document-store/edit.h"
#include "document-store/operators.h"
#include "document-store/write_rules.h"
#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/invites.h"

namespace tessra::data {
namespace {

using ds::Bytes;
using ds::Value;
using testing::buf;
using testing::hb;
using testing::hx;
using testing::js;

ds::Hash32 hash32_of(const Bytes& b) {
  ds::Hash32 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

const Bytes kInviter(32, 0x01);
const Bytes kInvitee(32, 0x02);

class InvitesTest : public testing::DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    ctx.store = store;
    ctx.rendered = db;
    ctx.emit = [this](const std::string& topic, const ds::Array& payload) {
      std::lock_guard<std::mutex> l(mu);
      signals.emplace_back(topic, payload);
    };
    // Stands in for the store's add path: stores and renders the new document.
    ctx.add_document = [this](const std::string& type, const Value& content,
                              const Bytes&) -> platform::Result<ds::Hash32, std::string> {
      auto doc = ds::Document::from_value(content).value();
      doc.set_type(type);
      doc.set("time", ds::int_value(++clock));
      std::lock_guard<std::mutex> l(seed_mu);
      return seed(ds::value_to_json_text(doc.value()).value(), *doc.uid());
    };
    ctx.is_local_identity = [](const Bytes& uid) { return uid == kInviter; };
  }

  static std::string rules(const ds::TypeSpec& type) {
    return ds::value_to_json_text(ds::describe_write_rules(type)).value();
  }
  ds::Hash32 context_discussion(uint8_t tag = 0x10, const std::string& extra_members = "") {
    return seed(R"({"_type":"discussion","name":"ctx","time":)" + std::to_string(tag) + R"(,"uid":)" + buf(0x01) +
                    R"(,"members":[{"userId":)" + buf(0x01) + R"(,"role":"admin"})" + extra_members + R"(],"write":)" +
                    rules(discussion_type_definition()) + "}",
                kInviter);
  }
  ds::Hash32 invite(const std::string& context_json, const std::string& status = R"("pending")",
                    const std::string& type = "discussion", int time = 1) {
    std::string s = status.empty() ? "" : R"(,"status":)" + status;
    return seed(R"({"_type":"invite","uid":)" + buf(0x01) + R"(,"invitee":)" + buf(0x02) + R"(,"context":)" +
                    context_json + R"(,"contextType":")" + type + R"(")" + s + R"(,"time":)" + std::to_string(time) +
                    R"(,"write":)" + rules(invite_type_definition()) + "}",
                kInvitee);
  }
  static std::string buf_of(const ds::Hash32& h) { return R"({"__buf":")" + hx(hb(h)) + R"("})"; }
  static Value accept_args(const Bytes& uid, const ds::Hash32& h) {
    return ds::array_value({ds::bytes_value(uid), ds::bytes_value(hb(h))});
  }
  std::string column(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto conn = db->lock();
    auto rows = run_query(conn.value()->get(), sql, params).value();
    return rows.empty() ? "<none>" : rows[0][0].text;
  }
  int count(const std::string& sql) {
    auto conn = db->lock();
    return static_cast<int>(run_query(conn.value()->get(), sql, {}).value()[0][0].integer);
  }
  std::vector<std::string> topics() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& [t, p] : signals) out.push_back(t);
    return out;
  }

  InviteContext ctx;
  std::mutex mu, seed_mu;
  std::vector<std::pair<std::string, ds::Array>> signals;
  std::atomic<int> clock{1000};
};

TEST_F(InvitesTest, AcceptingAddsThePullRootMarksTheInviteAndNotifies) {
  auto context = context_discussion();
  auto profile = seed(R"({"_type":"profile","uid":)" + buf(0x02) + R"(,"alias":"me"})", kInvitee);
  auto inv = invite(buf_of(context));
  auto r = accept_invite(ctx, accept_args(kInvitee, inv));
  ASSERT_TRUE(r.ok) << r.msg;
  EXPECT_EQ(r.data, ds::map_value({{ds::text_value("accepted"), ds::bool_value(true)},
                                   {ds::text_value("context"), ds::bytes_value(hb(context))}}));
  EXPECT_EQ(count("SELECT count(*) FROM pullRoots"), 1);
  EXPECT_EQ(column("SELECT json_extract(content, '$.roots') FROM pullRoots"), "[" + buf_of(context) + "]");
  EXPECT_EQ(column("SELECT json_extract(content, '$.status') FROM invite"), "accepted");
  EXPECT_EQ(column("SELECT json_extract(content, '$.profileHash.__buf') FROM invite"), hx(hb(profile)));
  EXPECT_EQ(topics(), (std::vector<std::string>{"sync.trigger_pull", "peer.notify"}));
  EXPECT_EQ(signals[0].second, (ds::Array{ds::bytes_value(kInvitee)}));

  // A second invite to the same context: no new root, no pull trigger, still accepted.
  auto again = invite(buf_of(context), R"("pending")", "discussion", 2);
  signals.clear();
  ASSERT_TRUE(accept_invite(ctx, accept_args(kInvitee, again)).ok);
  EXPECT_EQ(topics(), (std::vector<std::string>{"peer.notify"}));
  EXPECT_EQ(column("SELECT json_extract(content, '$.roots') FROM pullRoots"), "[" + buf_of(context) + "]");
}

TEST_F(InvitesTest, RefusalsWriteNothing) {
  auto context = context_discussion();
  auto pending = invite(buf_of(context));
  auto no_status = invite(buf_of(context), "", "discussion", 3);
  auto short_context = invite(R"({"__buf":")" + hx(Bytes(16, 7)) + R"("})", R"("pending")", "discussion", 4);
  auto done = invite(buf_of(context), R"("accepted")", "discussion", 5);
  struct Case {
    Value args;
    int64_t code;
    std::string msg;
  } cases[] = {
      {js(R"({"a":1})"), 400, "args must be array"},
      {ds::array_value({ds::text_value("u"), ds::text_value("h")}), 400, "expected [uid: bytes, inviteHash: bytes]"},
      {ds::array_value({ds::bytes_value(kInvitee), ds::bytes_value(Bytes(31, 1))}), 400,
       "expected 32-byte hash, got 31 bytes"},
      {accept_args(kInvitee, ds::Hash32{}), 404, "invite not found"},
      {accept_args(kInvitee, done), 400, "invite is already accepted"},
      {accept_args(kInvitee, no_status), 400, "invite is already (no status)"},
      {accept_args(kInvitee, short_context), 400, "expected 32-byte hash, got 16 bytes"},
      // Someone else cannot accept on the invitee's behalf, nor add a pull root by trying.
      {accept_args(Bytes(32, 0x03), pending), 403, "uid is not the invitee"},
  };
  for (const auto& c : cases) {
    auto r = accept_invite(ctx, c.args);
    EXPECT_FALSE(r.ok) << c.msg;
    EXPECT_EQ(r.code, c.code) << c.msg;
    EXPECT_EQ(r.msg, c.msg);
  }
  EXPECT_EQ(count("SELECT count(*) FROM pullRoots"), 0);
  EXPECT_TRUE(topics().empty());
  EXPECT_EQ(column("SELECT json_extract(content, '$.status') FROM invite WHERE hash = ?1", {hb(pending)}), "pending");
}

TEST_F(InvitesTest, WithoutAProfileTheInviteIsAcceptedWithoutProfileHash) {
  auto inv = invite(buf_of(context_discussion()));
  ASSERT_TRUE(accept_invite(ctx, accept_args(kInvitee, inv)).ok);
  EXPECT_EQ(count("SELECT json_type(content, '$.profileHash') IS NULL FROM invite"), 1);
}

TEST_F(InvitesTest, ConcurrentAdditionsForOneIdentityMakeOneDocument) {
  constexpr int kRoots = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRoots; ++i) {
    threads.emplace_back([this, i] { EXPECT_TRUE(add_pull_root(ctx, kInvitee, Bytes(32, 0x40 + i)).added); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT count(*) FROM pullRoots"), 1);
  EXPECT_EQ(count("SELECT json_array_length(content, '$.roots') FROM pullRoots"), kRoots);
  // A listed root is not added twice; a root of the wrong size is refused.
  EXPECT_FALSE(add_pull_root(ctx, kInvitee, Bytes(32, 0x40)).added);
  auto bad = add_pull_root(ctx, kInvitee, Bytes(5, 1));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.msg, "expected 32-byte hash, got 5 bytes");
}

TEST_F(InvitesTest, TheTaskAddsInviteesForLocalInvitersOnly) {
  auto context = context_discussion();
  auto accepted = invite(buf_of(context), R"("accepted")");
  (void)accepted;
  // Not a context type: passed over.
  invite(buf_of(context), R"("accepted")", "channel", 2);
  auto task = std::make_shared<InvitesTask>(ctx);  // the inviter's key is held here

  // A node without the inviter's key leaves the invite alone.
  ctx.is_local_identity = [](const Bytes&) { return false; };
  std::make_shared<InvitesTask>(ctx)->run_now();
  EXPECT_EQ(count("SELECT json_array_length(content, '$.members') FROM discussion"), 1);
  EXPECT_TRUE(topics().empty());

  task->run_now();
  EXPECT_EQ(count("SELECT json_array_length(content, '$.members') FROM discussion"), 2);
  EXPECT_EQ(column("SELECT json_extract(content, '$.members[1].userId.__buf') FROM discussion"), hx(kInvitee));
  EXPECT_EQ(column("SELECT json_extract(content, '$.members[1].role') FROM discussion"), "member");
  EXPECT_EQ(topics(), (std::vector<std::string>{"peer.notify"}));
  // Later runs find the invitee listed and write nothing.
  task->run_now();
  EXPECT_EQ(count("SELECT json_array_length(content, '$.members') FROM discussion"), 2);
  EXPECT_EQ(topics().size(), 1u);
}

TEST_F(InvitesTest, AnAcceptanceAddsItsInviteeOnceARemovalStandsUntilTheNextInvite) {
  auto context = context_discussion();
  invite(buf_of(context), R"("accepted")");
  auto task = std::make_shared<InvitesTask>(ctx);
  auto members = [&] { return count("SELECT json_array_length(content, '$.members') FROM discussion"); };
  task->run_now();
  ASSERT_EQ(members(), 2);

  // The inviter removes the invitee; any later run (another invite changing
  // somewhere) leaves him out.
  auto pull = ds::parse_update(js(R"({"$pull":{"members":{"userId":)" + buf(0x02) + "}}}"));
  ASSERT_TRUE(pull.ok());
  ASSERT_TRUE(ds::edit_document(*store, ds::eq_hash({}, context), pull.value(), kInviter).ok());
  ASSERT_EQ(members(), 1);
  task->run_now();
  std::make_shared<InvitesTask>(ctx)->run_now();  // a restarted backend remembers it too
  EXPECT_EQ(members(), 1);

  // Invited again and accepted: added again, once.
  invite(buf_of(context), R"("accepted")", "discussion", 2);
  task->run_now();
  EXPECT_EQ(members(), 2);
  EXPECT_EQ(column("SELECT json_extract(content, '$.members[1].userId.__buf') FROM discussion"), hx(kInvitee));
  task->run_now();
  EXPECT_EQ(members(), 2);
}

TEST_F(InvitesTest, AnInviteeListedWhenHisAcceptanceArrivesIsNotAddedAfterARemoval) {
  auto context = context_discussion(0x10, R"(,{"userId":)" + buf(0x02) + R"(,"role":"member"})");
  invite(buf_of(context), R"("accepted")");
  auto task = std::make_shared<InvitesTask>(ctx);
  task->run_now();
  auto pull = ds::parse_update(js(R"({"$pull":{"members":{"userId":)" + buf(0x02) + "}}}"));
  ASSERT_TRUE(pull.ok());
  ASSERT_TRUE(ds::edit_document(*store, ds::eq_hash({}, context), pull.value(), kInviter).ok());
  task->run_now();
  EXPECT_EQ(count("SELECT json_array_length(content, '$.members') FROM discussion"), 1);
}

TEST_F(InvitesTest, RunsNeverOverlapARequestDuringARunFoldsIntoOneFollowUp) {
  invite(buf_of(context_discussion()), R"("accepted")");
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool blocked = false, release = false, overlapped = false;
  int checks = 0;
  // Every run asks once whether the inviter is local; the first run stops
  // there until released, and any other run arriving meanwhile is an overlap.
  ctx.is_local_identity = [&](const Bytes&) {
    std::unique_lock<std::mutex> l(gate_mu);
    ++checks;
    if (blocked) {
      overlapped = true;
      return false;
    }
    if (checks == 1) {
      blocked = true;
      gate_cv.notify_all();
      gate_cv.wait(l, [&] { return release; });
      blocked = false;
    }
    return false;
  };
  auto task = std::make_shared<InvitesTask>(ctx);
  std::thread first([&] { task->run_now(); });
  {
    std::unique_lock<std::mutex> l(gate_mu);
    gate_cv.wait(l, [&] { return blocked; });
  }
  task->run_now();  // returns at once: the working run takes the request over
  task->run_now();  // folds into the same single follow-up
  task->on_changed(false);
  {
    std::lock_guard<std::mutex> l(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  first.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(checks, 2);  // the first run and one follow-up
}

TEST_F(InvitesTest, TheChangeCallbackStartsARunOnlyForChanges) {
  invite(buf_of(context_discussion()), R"("accepted")");
  auto task = std::make_shared<InvitesTask>(ctx);
  task->on_changed(false);
  task->on_changed(true);
  // The run is a detached task: wait until its member edit shows, then
  // until it has finished, so nothing of it outlives the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count("SELECT json_array_length(content, '$.members') FROM discussion") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  while (task->busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(task->busy());
  EXPECT_EQ(count("SELECT json_array_length(content, '$.members') FROM discussion"), 2);
}

TEST_F(InvitesTest, MembersProfilesBecomePullRootsOfTheHoldingIdentity) {
  context_discussion(0x10, R"(,{"userId":)" + buf(0x02) + R"(,"role":"member","profileHash":)" + buf(0x61) +
                               R"(},{"userId":)" + buf(0x03) + R"(,"role":"member","profileHash":)" + buf(0x62) + "}");
  std::make_shared<InvitesTask>(ctx)->run_now();
  EXPECT_EQ(column("SELECT json_extract(content, '$.uid.__buf') FROM pullRoots"), hx(kInviter));
  EXPECT_EQ(column("SELECT json_extract(content, '$.roots') FROM pullRoots"), "[" + buf(0x61) + "," + buf(0x62) + "]");
  EXPECT_EQ(topics(), (std::vector<std::string>{"sync.trigger_pull", "sync.trigger_pull"}));
}

// A run looks only at the member rows written since the one before: once
// looked at, a row leaves the queue, and a later write brings it back.
TEST_F(InvitesTest, ARunLooksOnlyAtMemberRowsWrittenSinceTheLastRun) {
  auto task = std::make_shared<InvitesTask>(ctx);
  context_discussion(0x10, R"(,{"userId":)" + buf(0x02) + R"(,"role":"member","profileHash":)" + buf(0x61) + "}");
  EXPECT_EQ(count("SELECT count(*) FROM members_changed"), 1);
  task->run_now();
  EXPECT_EQ(count("SELECT count(*) FROM members_changed"), 0);
  EXPECT_EQ(column("SELECT json_extract(content, '$.roots') FROM pullRoots"), "[" + buf(0x61) + "]");
  // The pullRoots write is no member row; a second discussion is.
  context_discussion(0x11, R"(,{"userId":)" + buf(0x03) + R"(,"role":"member","profileHash":)" + buf(0x62) + "}");
  EXPECT_EQ(count("SELECT count(*) FROM members_changed"), 1);
  task->run_now();
  EXPECT_EQ(count("SELECT count(*) FROM members_changed"), 0);
  EXPECT_EQ(column("SELECT json_extract(content, '$.roots') FROM pullRoots"), "[" + buf(0x61) + "," + buf(0x62) + "]");
}

// A queue longer than a run reads at once: every entry is looked at in the
// one run, across the chunk boundaries, and leaves the queue.
TEST_F(InvitesTest, AQueueLongerThanAChunkIsGoneThroughInOneRun) {
  constexpr int kRows = 300;
  std::vector<std::string> profiles;
  for (int i = 0; i < kRows; i++) {
    Bytes profile(32, 0x40);
    profile[0] = uint8_t(i >> 8);
    profile[1] = uint8_t(i);
    profiles.push_back(R"({"__buf":")" + hx(profile) + R"("})");
    // Every third row has no profile to add; the rest one each.
    const std::string member =
        i % 3 == 0 ? "" : R"(,{"userId":)" + buf(0x02) + R"(,"role":"member","profileHash":)" + profiles.back() + "}";
    seed(R"({"_type":"discussion","name":"row )" + std::to_string(i) + R"(","time":)" + std::to_string(i) +
             R"(,"uid":)" + buf(0x01) + R"(,"members":[{"userId":)" + buf(0x01) + R"(,"role":"admin"})" + member +
             R"(],"write":)" + rules(discussion_type_definition()) + "}",
         kInviter);
  }
  EXPECT_EQ(count("SELECT count(*) FROM members_changed"), kRows);
  std::make_shared<InvitesTask>(ctx)->run_now();
  EXPECT_EQ(count("SELECT count(*) FROM members_changed"), 0);
  std::string want;
  for (int i = 0; i < kRows; i++)
    if (i % 3 != 0) want += (want.empty() ? "" : ",") + profiles[size_t(i)];
  EXPECT_EQ(column("SELECT json_extract(content, '$.roots') FROM pullRoots"), "[" + want + "]");
}

// Taking a chunk off the queue finds each entry by its key: checked against
// every queued row instead, draining a long queue (every member row of a
// large store at once) held rendered.db for tens of milliseconds a chunk. An
// entry written again since it was read keeps its place.
TEST_F(InvitesTest, TakingEntriesOffTheQueueFindsThemByKeyAndKeepsRewrittenOnes) {
  for (int i = 0; i < 3; i++) context_discussion(uint8_t(0x20 + i));
  auto conn = db->lock();
  sqlite3* c = conn.value()->get();
  auto queued = run_query(c, "SELECT doc_hash, seq FROM members_changed ORDER BY seq", {}).value();
  ASSERT_EQ(queued.size(), 3u);
  std::vector<SqlValue> done;
  for (const auto& row : queued) {
    done.emplace_back(Bytes(row[0].text.begin(), row[0].text.end()));
    done.emplace_back(row[1].integer);
  }
  const std::string sql = queue_done_sql(3);
  auto plan = run_query(c, "EXPLAIN QUERY PLAN " + sql, done).value();
  std::string steps;
  for (const auto& row : plan) steps += row.back().text + "\n";
  EXPECT_NE(steps.find("SEARCH members_changed USING PRIMARY KEY"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("SCAN members_changed"), std::string::npos) << steps;

  // The second entry was written again after the read: a newer seq.
  ASSERT_TRUE(run_query(c, "UPDATE members_changed SET seq = 99 WHERE doc_hash = ?1", {done[2]}));
  ASSERT_TRUE(run_query(c, sql, done));
  auto left = run_query(c, "SELECT seq FROM members_changed", {}).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0].integer, 99);
}

TEST_F(InvitesTest, RootsProviderListsTablesThenPullRoots) {
  auto context = context_discussion();
  ASSERT_TRUE(add_pull_root(ctx, kInvitee, Bytes(32, 0x70)).added);
  ASSERT_TRUE(add_pull_root(ctx, kInvitee, hb(context)).added);
  auto all = followed_roots_since(db, kInvitee, 0);
  ASSERT_EQ(all.roots.size(), 3u);  // the discussion row, then both pull roots (the context twice)
  EXPECT_EQ(all.roots[0], context);
  EXPECT_EQ(hb(all.roots[1]), Bytes(32, 0x70));
  EXPECT_EQ(all.roots[2], context);
  EXPECT_EQ(followed_roots_since(db, Bytes(32, 0x09), 0).roots.size(), 1u);  // no pullRoots document
  // Nothing came since: only the pull roots are named again.
  auto again = followed_roots_since(db, kInvitee, all.mark);
  EXPECT_EQ(again.mark, all.mark);
  EXPECT_EQ(again.roots.size(), 2u);
  const std::vector<ds::Hash32> asked = {context, ds::Hash32{}, hash32_of(Bytes(32, 0x70))};
  EXPECT_EQ(followed_among(db, kInvitee, asked), (std::vector<ds::Hash32>{context, hash32_of(Bytes(32, 0x70))}));
  EXPECT_EQ(followed_among(db, Bytes(32, 0x09), asked), (std::vector<ds::Hash32>{context}));
}

// The roots sync pulls are every document of the types the type table marks
// as roots, nothing of the others, and a mark names what came after it: a
// new document, one written again (edited) not, one removed no more.
TEST_F(InvitesTest, RootsFollowTheTypeTableAndTheMarkNamesWhatCameAfter) {
  auto insert = [&](const std::string& table, const Bytes& hash) {
    auto conn = db->lock();
    ASSERT_TRUE(run_query(conn.value()->get(),
                          "INSERT OR REPLACE INTO " + table + " (hash, content) VALUES (?1, '{}')", {hash})
                    .ok());
  };
  std::vector<ds::Hash32> expected;
  uint8_t fill = 0x30;
  for (const AppType& type : app_types()) {
    const Bytes hash(32, fill++);
    insert(rendered_table(type), hash);
    if (type.sync_root) expected.push_back(hash32_of(hash));
  }
  const FollowedRoots first = followed_roots_since(db, kInvitee, 0);
  EXPECT_EQ(first.roots, expected);

  insert("album", Bytes(32, 0x90));
  insert("discussion", hb(expected[1]));  // a rewrite keeps its place
  insert("comment", Bytes(32, 0x91));     // not a root type
  {
    auto conn = db->lock();
    ASSERT_TRUE(run_query(conn.value()->get(), "DELETE FROM profile WHERE hash = ?1", {hb(expected[0])}).ok());
  }
  const FollowedRoots next = followed_roots_since(db, kInvitee, first.mark);
  EXPECT_EQ(next.roots, (std::vector<ds::Hash32>{hash32_of(Bytes(32, 0x90))}));
  EXPECT_GT(next.mark, first.mark);
  EXPECT_TRUE(followed_among(db, kInvitee, {expected[0]}).empty());
  EXPECT_EQ(followed_roots_since(db, kInvitee, 0).roots.size(), expected.size());  // one gone, one came
  // A document back in its table comes after the mark again.
  insert("profile", hb(expected[0]));
  EXPECT_EQ(followed_roots_since(db, kInvitee, next.mark).roots, (std::vector<ds::Hash32>{expected[0]}));
  // Emptied tables count again from the start: a mark from before still
  // finds what came after.
  const uint64_t before = followed_roots_since(db, kInvitee, 0).mark;
  {
    auto conn = db->lock();
    ASSERT_TRUE(run_query(conn.value()->get(), "DELETE FROM sync_roots", {}).ok());
  }
  insert("channel", Bytes(32, 0x92));
  EXPECT_EQ(followed_roots_since(db, kInvitee, before).roots, (std::vector<ds::Hash32>{hash32_of(Bytes(32, 0x92))}));
}

// A pull run asks once: finding rendered.db busy must not cost it its roots.
TEST_F(InvitesTest, RootsProviderWaitsForABusyRenderedDbInsteadOfAnsweringNone) {
  auto context = context_discussion();
  ASSERT_TRUE(add_pull_root(ctx, kInvitee, Bytes(32, 0x70)).added);
  std::atomic<bool> done{false};
  std::vector<ds::Hash32> roots;
  std::thread puller;
  {
    auto held = db->lock();
    ASSERT_TRUE(held.ok());
    puller = std::thread([&] {
      roots = followed_roots_since(db, kInvitee, 0).roots;
      done = true;
    });
    // Long enough for a provider that gave up on the busy lock to answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(done.load());
  }
  puller.join();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], context);
  EXPECT_EQ(hb(roots[1]), Bytes(32, 0x70));
}

}  // namespace
}  // namespace tessra::data
