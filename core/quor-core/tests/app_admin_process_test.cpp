// App administration, pins and permissions as applications see them: real
// quor-core processes, each in a directory of its own, on free loopback ports,
// with local discovery off.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

// Upper limit in milliseconds for one wait on an expected message. A wait ends as soon as the
// message comes, so only a failing run spends it in full.
constexpr int kWaitMs = 30000;

// The four helpers below each encode one item, the form array_of() takes. data() is a reference
// into a temporary builder, so they must return by value: the bytes are copied before the builder
// dies.
Bytes b_(const Bytes& b) { return CborOut().bytes(b).data(); }
Bytes t_(const std::string& s) { return CborOut().text(s).data(); }
Bytes bool_(bool v) { return CborOut().boolean(v).data(); }
Bytes int_(int64_t v) { return CborOut().sint(v).data(); }

// The next signal word on subscription sub that is `word`; false when none comes.
bool wait_signal(AppClient& c, uint32_t sub, const std::string& word) {
  // Signals with another word are read and dropped, so waits must follow the order in which the
  // words are expected. Each turn gets a fresh kWaitMs; it is not a limit on the whole loop.
  for (;;) {
    auto m = c.wait_reply(sub, kWaitMs);
    if (!m) return false;
    // An empty optional compares unequal to the word, so a reply without text at data.0 is passed
    // over like a different word.
    if (m->text("data.0") == word) return true;
  }
}

// One core with its directory, peer port and socket. start() must succeed before app() is used.
// Tests declare their clients after the node, so the clients are destroyed first.
struct Node {
  std::string dir;
  uint16_t peer_port = 0;
  std::unique_ptr<CoreProcess> core;
  std::string sock() const { return dir + "/app.sock"; }

  // ASSERT_TRUE only returns from this function, not from the test that calls it. Callers
  // therefore wrap it in ASSERT_NO_FATAL_FAILURE, without which a test would go on with no running
  // core.
  void start() {
    // Must come first: the core needs an existing directory, and sock() is built from dir.
    dir = make_temp_dir("quor-admin-");
    peer_port = free_tcp_port();
    core = std::make_unique<CoreProcess>(
        QUOR_CORE_BIN, dir, std::vector<std::string>{"-l", "-b", "-p", std::to_string(peer_port), "-t", "unix:" + sock()});
    // Holds the test until the core has logged its app transport, so that app() does not try to
    // connect too early.
    ASSERT_TRUE(core->wait_output("App transport: unix:")) << core->output();
  }
  // Connects and registers one application, or gives null if either step fails. The seed fixes the
  // wsid, so using a seed again after closing its client brings back the same application, not a
  // new one.
  std::unique_ptr<AppClient> app(uint8_t seed, bool ask_admin, const std::string& name = "app") {
    auto c = AppClient::connect_unix(sock());
    if (!c || !c->register_app(wsid_of(seed), name, {"tessra"}, ask_admin)) return nullptr;
    return c;
  }
  ~Node() {
    // The process object goes before its working directory is deleted. A node whose dir is still
    // empty has nothing to remove.
    core.reset();
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
  }
};

// The error of a reply as "code msg", or "ok".
std::string outcome(const std::optional<CborIn>& r) {
  // Three cases: no message at all, a reply without "err", and an error such as code 404 with its
  // text, giving "404 App not found". A reply whose data is false also counts as "ok", so tests
  // that care about the answer read "data" themselves.
  if (!r) return "no reply";
  if (!r->has("err")) return "ok";
  return std::to_string(r->integer("data.code").value_or(-1)) + " " + r->text("data.msg").value_or("");
}

// One long scenario in which each step builds on the grants and flags left by the steps before it;
// moving a step changes the counts and answers expected later.
TEST(AppAdmin, GrantsRevokesAndAdminFlagsOfOtherApps) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  auto admin = n.app(1, true, "admin");
  auto other = n.app(2, false, "other");
  ASSERT_TRUE(admin && other);
  // send_request() returns the request id without waiting, and that id then marks the signals of
  // the subscription. Both "ok" answers are awaited before anything changes, so no later signal
  // can precede its subscription.
  const uint32_t admin_sub = admin->send_request("signals");
  const uint32_t other_sub = other->send_request("signals");
  ASSERT_TRUE(wait_signal(*admin, admin_sub, "ok"));
  ASSERT_TRUE(wait_signal(*other, other_sub, "ok"));
  auto created = admin->call("identity.create", array_of({t_("Alice")}));
  ASSERT_TRUE(created && created->bytes("data.uid"));
  const Bytes uid = *created->bytes("data.uid");

  // Seed 1 is the caller itself, seed 2 the other application, and seed 9 is not registered in
  // this test. All of these are refused, so the list read afterwards still holds two applications.
  struct Refusal {
    const char* op;
    Bytes args;
    const char* expect;
  } refusals[] = {
      {"app.remove", array_of({b_(wsid_of(1))}), "400 Cannot remove yourself"},
      {"app.remove", array_of({b_(wsid_of(9))}), "404 App not found"},
      {"app.remove", array_of({b_(Bytes(31, 1))}), "400 Argument 0 must be wsid Buffer(32)"},
      {"app.grantIdentity", array_of({b_(wsid_of(2)), t_("uid")}), "400 Argument 1 must be uid Buffer(32)"},
      {"app.revokeIdentity", array_of({int_(2), b_(uid)}), "400 Argument 0 must be wsid Buffer(32)"},
      {"app.setAdmin", array_of({b_(wsid_of(2)), int_(1)}), "400 Argument 1 must be boolean"},
      {"app.setAdmin", array_of({b_(wsid_of(1)), bool_(false)}), "400 Cannot remove admin from the last admin app"},
  };
  for (const auto& r : refusals) EXPECT_EQ(outcome(admin->call(r.op, r.args)), r.expect) << r.op;
  EXPECT_EQ(outcome(other->call("app.list")), "403 Admin permission required");

  auto list = admin->call("app.list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count("data"), 2u);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(list->keys("data.0"), (std::vector<std::string>{"wsid", "name", "admin", "online", "protocol", "identities"}));
  EXPECT_EQ(list->boolean("data.0.admin"), true);
  // Entry 0 is the admin and entry 1 the other application, the order in which they registered.
  // Later checks on data.1 rely on this.
  EXPECT_EQ(list->text("data.1.name"), "other");
  EXPECT_EQ(list->text("data.1.protocol"), "tessra");
  EXPECT_EQ(list->count("data.1.identities"), 0u);

  // A grant answers true (again when repeated), tells the app "identity" and
  // the admin apps "app"; the app's own view follows.
  for (int round = 0; round < 2; round++) {
    auto g = admin->call("app.grantIdentity", array_of({b_(wsid_of(2)), b_(uid)}));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->boolean("data"), true) << outcome(g);
    EXPECT_TRUE(wait_signal(*other, other_sub, "identity")) << "round " << round;
    EXPECT_TRUE(wait_signal(*admin, admin_sub, "app")) << "round " << round;
  }
  // A change to an identity (a rename here, a new contact alike) reaches the other
  // application too, as the bare word: what it may read of it is up to identity.list.
  auto renamed = admin->call("identity.update", array_of({b_(uid), CborOut().begin_map().text("name").text("Alice B.").end().data()}));
  ASSERT_TRUE(renamed && renamed->boolean("data.success").value_or(false)) << outcome(renamed);
  EXPECT_TRUE(wait_signal(*other, other_sub, "identity"));
  // Asked by the application itself, without admin rights. The single identity also shows that
  // granting twice left one entry, not two.
  auto perms = other->call("permissions");
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->keys("data"), (std::vector<std::string>{"admin", "identities"}));
  EXPECT_EQ(perms->boolean("data.admin"), false);
  ASSERT_EQ(perms->count("data.identities"), 1u);
  EXPECT_EQ(perms->bytes("data.identities.0"), uid);
  EXPECT_EQ(admin->call("app.list")->bytes("data.1.identities.0"), uid);

  // No entry, or a ninth identity: false, not an error.
  EXPECT_EQ(admin->call("app.grantIdentity", array_of({b_(wsid_of(9)), b_(uid)}))->boolean("data"), false);
  // Alice is the first grant, and the fillers 0xA0 to 0xA6 make eight, so 0xB0 below would be the
  // ninth. The fillers are made-up uids with no identity behind them, yet each grant answers true.
  for (uint8_t i = 0; i < 7; i++)
    EXPECT_EQ(admin->call("app.grantIdentity", array_of({b_(wsid_of(2)), b_(Bytes(32, 0xA0 + i))}))->boolean("data"), true);
  EXPECT_EQ(admin->call("app.grantIdentity", array_of({b_(wsid_of(2)), b_(Bytes(32, 0xB0))}))->boolean("data"), false);

  auto revoked = admin->call("app.revokeIdentity", array_of({b_(wsid_of(2)), b_(uid)}));
  EXPECT_EQ(revoked->boolean("data"), true) << outcome(revoked);
  EXPECT_TRUE(wait_signal(*other, other_sub, "identity"));
  EXPECT_TRUE(wait_signal(*admin, admin_sub, "app"));
  // Unlike a repeated grant, a repeated revoke answers false, as there is nothing left to take
  // away.
  EXPECT_EQ(admin->call("app.revokeIdentity", array_of({b_(wsid_of(2)), b_(uid)}))->boolean("data"), false);
  // Eight grants less Alice leave the seven fillers.
  EXPECT_EQ(other->call("permissions")->count("data.identities"), 7u);

  // With a second admin the first may step down; it keeps its right until it
  // registers again.
  EXPECT_EQ(admin->call("app.setAdmin", array_of({b_(wsid_of(9)), bool_(true)}))->boolean("data"), false);
  EXPECT_EQ(admin->call("app.setAdmin", array_of({b_(wsid_of(2)), bool_(true)}))->boolean("data"), true);
  // The same call was refused earlier because app 1 was the last admin. It passes now only because
  // app 2 received the flag on the line before.
  EXPECT_EQ(admin->call("app.setAdmin", array_of({b_(wsid_of(1)), bool_(false)}))->boolean("data"), true);
  EXPECT_EQ(outcome(admin->call("app.list")), "ok");
  EXPECT_EQ(outcome(other->call("app.list")), "403 Admin permission required") << "not before it registers again";
  // Both connections are closed so that the same wsids can register afresh, which is when the
  // changed flags take effect.
  admin.reset();
  other.reset();
  // The requests run against the stored flags on purpose: app 1 asks for admin and is denied it,
  // while app 2 does not ask and has it. The entry decides, not the request.
  auto former = n.app(1, true, "admin");
  auto promoted = n.app(2, false, "other");
  ASSERT_TRUE(former && promoted);
  EXPECT_EQ(outcome(former->call("app.list")), "403 Admin permission required");
  EXPECT_EQ(former->call("permissions")->boolean("data.admin"), false);
  EXPECT_EQ(outcome(promoted->call("app.list")), "ok");

  // Removing an app ends its registration and its entry.
  const uint32_t sub = promoted->send_request("signals");
  // The earlier subscription ended with its connection, so the new one needs its own id and its
  // own "ok".
  ASSERT_TRUE(wait_signal(*promoted, sub, "ok"));
  // App 1 is still connected as `former` here, so this removes an application that is running.
  EXPECT_EQ(promoted->call("app.remove", array_of({b_(wsid_of(1))}))->boolean("data"), true);
  EXPECT_TRUE(wait_signal(*promoted, sub, "app"));
  EXPECT_EQ(promoted->call("app.list")->count("data"), 1u);
  // Asking for the peers of a removed application is no error; the answer is an empty list.
  EXPECT_EQ(outcome(promoted->call("app.peers", array_of({b_(wsid_of(1))}))), "ok");
  EXPECT_EQ(promoted->call("app.peers", array_of({b_(wsid_of(1))}))->count("data"), 0u) << "not registered";
}

TEST(AppAdmin, PinsNeedTheIdentityGrantAndListNewestFirst) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  auto admin = n.app(1, true, "admin");
  auto app = n.app(2, false, "pinner");
  ASSERT_TRUE(admin && app);
  auto created = admin->call("identity.create", array_of({t_("Alice")}));
  ASSERT_TRUE(created && created->bytes("data.uid"));
  const Bytes uid = *created->bytes("data.uid");
  // Made-up ids of valid length. h1 and h2 serve as hosts of Alice's own identity, which passes
  // the contact check; stranger is neither a contact nor Alice.
  const Bytes h1(32, 0x61), h2(32, 0x62), stranger(32, 0x77);

  // The policy comes already encoded so that a case can pass a number in place of text. Without a
  // priority the array has four arguments, with one it has five.
  auto pin = [&](const Bytes& luid, const Bytes& ruid, const Bytes& rhid, const Bytes& policy,
                 std::optional<int64_t> priority = std::nullopt) {
    CborOut a;
    a.begin_array().bytes(luid).bytes(ruid).bytes(rhid).raw(policy);
    if (priority) a.sint(*priority);
    a.end();
    return app->call("peer.pin", a.data());
  };
  // The ruid and rhid lengths and the policy type are all wrong here, yet the answer is the
  // missing grant.
  EXPECT_EQ(outcome(pin(uid, Bytes(3, 0), Bytes(1, 0), int_(7))), "403 Identity not granted")
      << "the grant is checked before the other arguments";
  ASSERT_EQ(admin->call("app.grantIdentity", array_of({b_(wsid_of(2)), b_(uid)}))->boolean("data"), true);

  // The calls are made while the table is being filled, from top to bottom, and need the grant
  // above. The loop below only compares the stored replies.
  struct Case {
    const char* what;
    std::optional<CborIn> reply;
    const char* expect;
  } cases[] = {
      {"luid text", app->call("peer.pin", array_of({t_("x")})), "400 Argument 0 must be luid Buffer(32)"},
      {"luid short", app->call("peer.pin", array_of({b_(Bytes(31, 1))})), "400 luid must be 32 bytes"},
      {"ruid short", pin(uid, Bytes(33, 0), h1, t_("always")), "400 ruid must be 32 bytes"},
      {"not a contact", pin(uid, stranger, h1, t_("always")), "400 ruid must be a contact of luid or same identity"},
      {"rhid text", pin(uid, uid, Bytes{}, t_("always")), "400 rhid must be 32 bytes"},
      {"policy number", pin(uid, uid, h1, int_(0)), "400 Argument 3 must be policy string"},
      {"other policy", pin(uid, uid, h1, t_("sometimes")), "400 Policy must be 'always' or 'eager'"},
      {"long policy", pin(uid, uid, h1, t_("alwaysalwaysalways")), "400 Policy must be 'always' or 'eager'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.reply), c.expect) << c.what;

  // Both priorities lie outside the range the core keeps: 300 is read back below as 255, and -4 as
  // 0.
  EXPECT_EQ(outcome(pin(uid, uid, h1, t_("always"), 300)), "ok");
  EXPECT_EQ(outcome(pin(uid, uid, h2, t_("eager"), -4)), "ok");
  auto pins = app->call("peer.pins");
  ASSERT_TRUE(pins);
  // Exactly two pins also shows that none of the refused calls left one behind.
  ASSERT_EQ(pins->count("data"), 2u);
  EXPECT_EQ(pins->keys("data.0"), (std::vector<std::string>{"luid", "ruid", "rhid", "policy", "priority"}));
  // h2 was pinned second and is listed first, although its priority is the lower of the two.
  EXPECT_EQ(pins->bytes("data.0.rhid"), h2);
  EXPECT_EQ(pins->text("data.0.policy"), "eager");
  EXPECT_EQ(pins->integer("data.0.priority"), 0);
  EXPECT_EQ(pins->bytes("data.1.rhid"), h1);
  EXPECT_EQ(pins->text("data.1.policy"), "always");
  EXPECT_EQ(pins->integer("data.1.priority"), 255);
  EXPECT_EQ(admin->call("peer.pins")->count("data"), 0u) << "pins are per app";

  // A pin is named by luid, ruid and rhid together. Here only rhid varies, so removing h1 must
  // leave h2 in place.
  auto unpin = [&](const Bytes& rhid) { return app->call("peer.unpin", array_of({b_(uid), b_(uid), b_(rhid)})); };
  EXPECT_EQ(outcome(unpin(h1)), "ok");
  EXPECT_EQ(outcome(unpin(h1)), "404 Pin not found");
  EXPECT_EQ(app->call("peer.pins")->count("data"), 1u);

  // An app that holds nothing.
  auto bare = n.app(3, false, "bare");
  ASSERT_TRUE(bare);
  auto perms = bare->call("permissions");
  EXPECT_EQ(perms->boolean("data.admin"), false);
  EXPECT_EQ(perms->count("data.identities"), 0u);
  EXPECT_EQ(bare->call("peer.pins")->count("data"), 0u);
}

TEST(AppAdmin, NearbyOperationsWithDiscoveryOff) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  auto admin = n.app(1, true, "admin");
  auto other = n.app(2, false, "other");
  ASSERT_TRUE(admin && other);
  const Bytes id(32, 7);
  // Each row gets one check further than the row before: type, then length, then the second and
  // third arguments, until the last row is well formed and fails at the lookup. These messages
  // count arguments from 1, while the app and peer operations count from 0.
  struct Case {
    const char* op;
    Bytes args;
    const char* expect;
  } cases[] = {
      {"nearby.contactRequest", array_of({t_("x")}), "307 Argument 1 not Buffer."},
      {"nearby.contactRequest", array_of({b_(Bytes(31, 7))}), "307 Argument 1 not Buffer(32)."},
      {"nearby.contactRequest", array_of({b_(id), int_(1)}), "307 Argument 2 not Buffer."},
      {"nearby.contactRequest", array_of({b_(id), b_(id), b_(Bytes(33, 7))}), "307 Argument 3 not Buffer(32)."},
      {"nearby.contactRequest", array_of({b_(id), b_(id), b_(id)}), "304 Nearby entry not found."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(admin->call(c.op, c.args)), c.expect) << c.expect;
  // The same operations work for the admin below, so the refusal comes from the caller's missing
  // right and not from discovery being off.
  for (const char* op : {"nearby.list", "nearby.announce", "nearby.clear"})
    EXPECT_EQ(outcome(other->call(op)), "403 Admin permission required") << op;
  // With -l -b nothing is heard and an announcement sends nothing, yet answers true.
  EXPECT_EQ(admin->call("nearby.announce")->boolean("data"), true);
  EXPECT_EQ(admin->call("nearby.clear")->boolean("data"), true);
  EXPECT_EQ(admin->call("nearby.list")->count("data"), 0u);
}

// The next peer notice an app receives about rsid, or nothing within the wait.
std::optional<CborIn> peer_notice(AppClient& c, const Bytes& rsid, int timeout_ms) {
  // One deadline covers the whole search, however many unrelated messages arrive, unlike
  // wait_signal(), where each message starts a new wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // Short waits let the loop look at the deadline again, so it overruns by about 200 ms at most.
    // Frames set aside during earlier calls come out first, so a notice that arrived meanwhile is
    // still found. Messages that do not match are dropped.
    auto m = c.next_message(200);
    if (m && m->text("type") == "peer" && m->bytes("peer.rsid") == rsid) return m;
  }
  return std::nullopt;
}

TEST(AppAdmin, AnAppGrantedWhileItRunsLearnsOfItsLocalPeers) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start());
  auto admin = n.app(1, true, "admin");
  auto early = n.app(2, false, "early");
  auto late = n.app(3, false, "late");
  ASSERT_TRUE(admin && early && late);
  auto created = admin->call("identity.create", array_of({t_("Alice")}));
  ASSERT_TRUE(created && created->bytes("data.uid"));
  const Bytes uid = *created->bytes("data.uid");
  ASSERT_EQ(admin->call("app.grantIdentity", array_of({b_(wsid_of(2)), b_(uid)}))->boolean("data"), true);

  // Both run the same protocol on the same identity once the late one holds it too.
  ASSERT_EQ(admin->call("app.grantIdentity", array_of({b_(wsid_of(3)), b_(uid)}))->boolean("data"), true);
  // The late application was already registered when it got the grant, so the notice must come
  // from the grant itself, without a new registration.
  auto seen = peer_notice(*late, wsid_of(2), kWaitMs);
  ASSERT_TRUE(seen);
  // Local and remote uid are equal because both applications hold the same identity on one core;
  // only the rsid tells them apart.
  EXPECT_EQ(seen->bytes("peer.luid"), uid);
  EXPECT_EQ(seen->bytes("peer.ruid"), uid);
  EXPECT_EQ(seen->boolean("peer.online"), true);
  EXPECT_TRUE(peer_notice(*early, wsid_of(3), kWaitMs)) << "and the early one of the late one";
}

// The age in seconds of the one running link of an admin client, or -1.
int64_t link_age(AppClient& admin) {
  auto l = admin.call("connection.list");
  // No link and more than one link both give -1, so callers that poll simply keep waiting until
  // exactly one is left.
  if (!l || l->count("data").value_or(0) != 1) return -1;
  return l->integer("data.0.age").value_or(-1);
}

TEST(AppAdmin, PinnedPeerReconnectsAfterDisconnect) {
  // Two separate cores, each with its own directory and port. Using seed 1 on both is therefore no
  // clash.
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  auto app_a = a.app(1, true), app_b = b.app(1, true);
  ASSERT_TRUE(app_a && app_b);
  auto ia = make_reachable_identity(*app_a, "Alice", a.peer_port);
  auto ib = make_reachable_identity(*app_b, "Bob", b.peer_port);
  ASSERT_TRUE(ia && ib);
  // Does the same on both sides with the roles swapped: first import the other's exported
  // document, then add that identity as a contact of one's own.
  for (auto [app, me, them] : {std::tuple{app_a.get(), &*ia, &*ib}, std::tuple{app_b.get(), &*ib, &*ia}}) {
    ASSERT_EQ(outcome(app->call("identity.contact.import", array_of({b_(them->exported)}))), "ok");
    ASSERT_EQ(outcome(app->call("identity.contact.add", array_of({b_(me->uid), b_(them->uid)}))), "ok");
  }
  // Pinning connects at once.
  ASSERT_EQ(outcome(app_a->call("peer.pin", array_of({b_(ia->uid), b_(ib->uid), b_(ib->hid), t_("always")}))), "ok");
  // The link must be at least 3 seconds old before it is cut, or the age test at the end could not
  // tell it from its successor.
  ASSERT_TRUE(wait_until([&] { return link_age(*app_a) >= 3; }, 60000)) << a.core->output();

  auto l = app_a->call("connection.list");
  ASSERT_TRUE(l && l->integer("data.0.cid"));
  // Taken before the disconnect request, so that a link made after the cut cannot be older than
  // the time counted from here.
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(outcome(app_a->call("connection.disconnect", array_of({int_(*l->integer("data.0.cid"))}))), "ok");
  // A link younger than the time since the cut is a new one.
  auto since_cut = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut).count();
  };
  ASSERT_TRUE(wait_until(
      [&] {
        // Ages are whole seconds, hence the spare second. A link aged 3 at the cut would show
        // about 13 ten seconds later, above the limit of 11, so the old link cannot pass; one made
        // since then can. The -1 for no single link is ruled out first.
        int64_t age = link_age(*app_a);
        return age >= 0 && age <= since_cut() + 1;
      },
      120000))
      << a.core->output();
}

}  // namespace
