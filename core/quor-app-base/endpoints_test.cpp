// The document, debug, schema and core.signals methods on a store with no
// core behind it (no signer): arguments, codes and replies.
#include <gtest/gtest.h>

#include <filesystem>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "quor-app-base/core_status.h"
#include "quor-app-base/debug_endpoints.h"
#include "quor-app-base/ds_endpoints.h"
#include "quor-app-base/schema_endpoints.h"
#include "quor-app-base/services.h"
#include "quor-app-base/testing/test_support.h"
#include "quor-core/testing/quor_test_client.h"

namespace appbase {
namespace {

using namespace appbase::testing;

ds::Value txt(const char* s) { return ds::text_value(s); }
ds::Value arr(ds::Array a) { return ds::array_value(std::move(a)); }
ds::Value map(ds::Map m) { return ds::map_value(std::move(m)); }
// Repeats one byte, which is enough to tell ids apart: bytes(32, 1) and bytes(32, 9) are two
// users, while bytes(31) is one byte too short for a hash.
ds::Value bytes(size_t n, uint8_t fill = 7) { return ds::bytes_value(ds::Bytes(n, fill)); }

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_services_store(dir_ + "/state", nullptr, nullptr);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store.
    ASSERT_TRUE(store.ok()) << store.error().display();
    services_ = std::make_shared<Services>(Services{dir_ + "/state", store.value(), nullptr});
    bus_ = SignalBus::create();
    bus_->add_listener([this](const std::string& t, const std::vector<ds::Value>&) {
      // Other topics pass through the same bus and are not counted.
      if (t == "peer.notify") ++notified_;
    });
    server_ = std::make_shared<quor::RpcServer>();
    register_ds_endpoints(server_, services_, bus_);
    register_debug_endpoints(server_, services_);
    register_schema_endpoints(server_, services_);
    register_core_signals(server_, services_, "core.signals");
    window_ = std::make_unique<Window>(std::make_shared<RpcBridge>(server_, server_->add_session()));
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error_code does not throw, so a directory that can't be removed does
    // not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  ds::Value call(const std::string& op, ds::Value args) {
    auto r = window_->call(op, std::move(args));
    // Records the missing answer and goes on with null, because a fatal ASSERT can't be used in a
    // function that returns a value.
    EXPECT_TRUE(r) << op << " got no answer";
    return r ? *r : ds::null_value();
  }
  // Adds a "note" as uid_ and returns its hash, which is also the document's root in the later
  // calls.
  ds::Hash32 add(ds::Value doc) {
    auto r = call("document.add", arr({uid_, txt("note"), std::move(doc)}));
    ds::Hash32 h{};
    const ds::Value d = ack_data(r);
    EXPECT_TRUE(d.is_bytes() && d.bytes.size() == 32) << r;
    // Tested again because EXPECT does not stop the function, and the copy would overrun `h` if
    // the reply were longer than 32 bytes.
    if (d.is_bytes() && d.bytes.size() == 32) std::copy(d.bytes.begin(), d.bytes.end(), h.begin());
    return h;
  }
  // Reads the store directly, past the endpoints, so a test can compare a reply with what was
  // really written. A store error and a missing document both come back as nothing.
  std::optional<ds::Document> stored(const ds::Hash32& h) {
    auto row = services_->store->persistence->get_document(h);
    if (!row.ok() || !row.value()) return std::nullopt;
    return row.value()->doc;
  }

  std::string dir_ = quor_test::make_temp_dir("appbase-ep-");
  ds::Value uid_ = bytes(32, 1);
  std::shared_ptr<Services> services_;
  std::shared_ptr<SignalBus> bus_;
  std::shared_ptr<quor::RpcServer> server_;
  std::unique_ptr<Window> window_;
  // Atomic because the endpoints run as tasks, so the listener may be called on another thread
  // than the one that reads the count.
  std::atomic<int> notified_{0};
};

struct ErrCase {
  const char* op;
  ds::Value args;
  int64_t code;
  std::string msg;  // exact, or a prefix when it ends in ": "
};

// Takes `call` as a function because the fixture's own is protected: a free function can't reach
// it, but a lambda written inside a TEST_F body can.
void expect_errors(Endpoints* t, const std::vector<ErrCase>& cases,
                   const std::function<ds::Value(const std::string&, ds::Value)>& call) {
  for (const auto& c : cases) {
    ds::Value r = call(c.op, c.args);
    EXPECT_EQ(err_code(r), ds::int_value(c.code)) << c.op << " " << c.args << " -> " << r;
    const std::string msg = err_msg(r);
    // An expected text such as "document.edit: invalid filter: " is compared only as a prefix,
    // since the rest is the store's wording. rfind with position 0 can match at the start only.
    if (c.msg.size() >= 2 && c.msg.compare(c.msg.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << c.op << " " << c.args << " -> " << msg;
    } else {
      EXPECT_EQ(msg, c.msg) << c.op << " " << c.args;
    }
  }
}

TEST_F(Endpoints, ArgumentErrors) {
  // An empty map is a valid document argument, so the cases that use it fail for the reason they
  // name and not for the document.
  const ds::Value doc = map({});
  // The codes show how far a request got. 400 mostly comes from the argument checks, before the
  // store is asked; the exception is the filter on `title` alone, which the store itself calls
  // invalid. The 500s passed those checks and were turned down by the store, like the 31-byte
  // parent. The same short hash gives two texts, because only debug.ds.get names the length it
  // got.
  const std::vector<ErrCase> cases = {
      {"document.add", map({}), 400, "args must be an array (arg 0)"},
      {"document.add", arr({uid_}), 400, "missing argument at index 1"},
      {"document.add", arr({txt("u"), txt("note"), doc}), 400, "arg 0: expected bytes, got text"},
      {"document.add", arr({uid_, ds::int_value(1), doc}), 400, "arg 1: expected text, got integer"},
      {"document.add", arr({uid_, txt("note"), arr({})}), 400, "arg 2: document: NotAMap"},
      {"document.add", arr({uid_, txt("note"), map({{txt("parent"), txt("p")}})}), 500,
       "document.add: invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
      {"document.add", arr({uid_, txt("note"), map({{txt("parent"), bytes(31)}})}), 500,
       "document.add: invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
      {"document.edit", arr({uid_, bytes(31), map({})}), 400, "arg 1: hash must be 32 bytes, got 31"},
      {"document.edit", arr({uid_, ds::int_value(3), map({})}), 400,
       "arg 1: expected filter object or hash bytes, got integer"},
      {"document.edit", arr({uid_, map({{ds::int_value(1), txt("x")}}), map({})}), 400,
       "arg 1: filter keys must be strings"},
      {"document.edit", arr({uid_, map({{txt("hash"), txt("x")}}), map({})}), 400,
       "arg 1: filter.hash must be bytes, got text"},
      {"document.edit", arr({uid_, bytes(32)}), 400, "missing argument at index 2"},
      {"document.edit", arr({uid_, bytes(32), txt("nope")}), 400, "update: Invalid(\"update must be a CBOR map\")"},
      {"document.edit", arr({uid_, map({{txt("title"), txt("x")}}), map({})}), 400, "document.edit: invalid filter: "},
      {"document.edit", arr({uid_, bytes(32), map({{txt("$set"), map({{txt("a"), ds::int_value(1)}})}})}), 500,
       "document.edit: document not found"},
      {"document.save", arr({uid_, bytes(3), doc}), 400, "arg 1: hash must be 32 bytes, got 3"},
      {"document.save", arr({uid_, bytes(32), doc}), 500, "document.save: document not found"},
      {"document.delete", arr({uid_}), 400, "missing argument at index 1"},
      {"debug.ds.get", map({}), 400, "args must be array"},
      {"debug.ds.get", arr({}), 400, "expected [hash: bytes]"},
      {"debug.ds.get", arr({bytes(31)}), 400, "hash must be 32 bytes, got 31"},
      {"debug.document.edits", arr({}), 400, "missing [hash: bytes]"},
      {"debug.document.edits", arr({txt("h")}), 400, "expected [hash: bytes]"},
      {"debug.document.edits", arr({bytes(31)}), 400, "hash must be 32 bytes"},
      {"debug.document.inspect", arr({bytes(31)}), 400, "hash must be 32 bytes"},
      {"debug.document.edits", arr({bytes(32)}), 404, "document not found"},
      {"debug.document.inspect", arr({bytes(32)}), 404, "document not found"},
      {"schema.get", arr({}), 400, "expected [type: string]"},
      {"schema.get", arr({ds::int_value(42)}), 400, "expected [type: string]"},
      {"schema.get", map({}), 400, "args must be array"},
      {"schema.capabilities", arr({txt("Note")}), 404, "Unknown document type: Note"},
      {"schema.writeRules", arr({txt("nope"), txt("extra")}), 404, "Unknown document type: nope"},
  };
  expect_errors(this, cases, [this](const std::string& op, ds::Value a) { return call(op, std::move(a)); });
  // No request that fails may tell the peers that something changed.
  EXPECT_EQ(notified_.load(), 0);
}

// What the caller sends is kept only when it is usable: a uid in bytes and a time that is an
// integer of at least 0. Other values are replaced, the uid by the caller's and the time by the
// clock.
TEST_F(Endpoints, AddCompletesTheDocument) {
  struct Case {
    const char* name;
    ds::Map extra;
    bool keeps_time;   // the given time stays
    bool keeps_uid;    // the given uid stays
  };
  const Case cases[] = {
      {"empty", {}, false, false},
      {"own bytes uid stays", {{txt("uid"), bytes(32, 9)}}, false, true},
      {"text uid replaced", {{txt("uid"), txt("me")}}, false, false},
      {"negative time replaced", {{txt("time"), ds::int_value(-5)}}, false, false},
      {"float time replaced", {{txt("time"), ds::float_value(1.5)}}, false, false},
      {"time 0 stays", {{txt("time"), ds::int_value(0)}}, true, false},
  };
  for (const auto& c : cases) {
    // Taken before the add, so a time set by the store can't be smaller.
    const uint64_t before = ds::now_millis();
    const ds::Hash32 h = add(map(c.extra));
    auto doc = stored(h);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->doc_type(), std::optional<std::string_view>("note")) << c.name;
    EXPECT_EQ(*doc->uid(), c.keeps_uid ? ds::Bytes(32, 9) : uid_.bytes) << c.name;
    if (c.keeps_time) {
      // Zero counts as a given time, not as a missing one.
      EXPECT_EQ(doc->time(), 0u) << c.name;
    } else {
      EXPECT_GE(*doc->time(), before) << c.name;
    }
    EXPECT_FALSE(doc->get("signed")) << c.name;  // no signer
    auto row = services_->store->persistence->get_document(h);
    // The row's `luid` is the caller, also in the case where the document keeps the foreign uid of
    // nines.
    EXPECT_EQ(row.value()->luid, uid_.bytes) << c.name;
    // A new document is its own latest change: `prev_edit` holds the genesis, whose hash is the
    // document's.
    EXPECT_EQ(row.value()->prev_edit, h) << c.name;
    // The receive time is the local clock, also when the author picked 0.
    auto entry = services_->store->persistence->get_log_entry(h);
    ASSERT_TRUE(entry.ok() && entry.value()) << c.name;
    EXPECT_GE(entry.value()->received_at, int64_t(before)) << c.name;
    EXPECT_FALSE(entry.value()->signatures) << c.name;
  }
  // One signal for each successful add.
  EXPECT_EQ(notified_.load(), int(std::size(cases)));
}

// The write rules let anyone set the title and delete the document, so a test that uses it can
// edit without being stopped by them.
ds::Value editable(const char* title) {
  return map({{txt("title"), txt(title)},
              {txt("write"), map({{txt("title"), txt("any")}, {txt("$delete"), txt("any")}})}});
}

TEST_F(Endpoints, EditHistoryThroughTheDebugMethods) {
  const ds::Hash32 root = add(editable("a"));
  const ds::Value rootv = ds::bytes_value(std::span<const uint8_t>(root.data(), root.size()));
  // Two edits on top of the genesis make a log of three. The update is written with "@set":
  // edit_filter rewrites only filter keys, so this also shows that parse_update takes the '@'
  // form.
  for (const char* t : {"b", "c"}) {
    auto r = call("document.edit", arr({uid_, map({{txt("hash"), rootv}}), map({{txt("@set"), map({{txt("title"), txt(t)}})}})}));
    ASSERT_TRUE(ack_data(r).is_bytes()) << r;
  }
  auto title_of = [](const ds::Value& state) {
    const ds::Value* t = entry(state, "title");
    return t && t->is_text() ? t->text : std::string("?");
  };
  struct Case {
    ds::Array extra;
    std::vector<std::string> titles;  // newest first
  };
  // The extra arguments are limit and offset. Without them 50 and 0 apply, and all three states
  // come back. Limit 1 leaves the newest and limit 0 nothing. Limit 50 with offset 2 skips "c" and
  // "b". The text "10" is not an integer, so the limit falls back to 50.
  const Case cases[] = {
      {{}, {"c", "b", "a"}},
      {{ds::int_value(1)}, {"c"}},
      {{ds::int_value(0)}, {}},
      {{ds::int_value(50), ds::int_value(2)}, {"a"}},
      {{txt("10")}, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    ds::Array args{rootv};
    for (const auto& e : c.extra) args.push_back(e);
    auto r = call("debug.document.edits", arr(args));
    const ds::Value h = ack_data(r);
    ASSERT_TRUE(h.is_map()) << r;
    // The count covers the whole log, whatever the window.
    EXPECT_EQ(*entry(h, "editCount"), ds::int_value(3));
    std::vector<std::string> titles;
    for (const auto& s : entry(h, "states")->array) titles.push_back(title_of(s));
    EXPECT_EQ(titles, c.titles) << arr(args);
    // States and edits are cut by the same window, so both lists have the same length.
    EXPECT_EQ(entry(h, "edits")->array.size(), c.titles.size());
    for (const auto& e : entry(h, "edits")->array) {
      EXPECT_TRUE(entry(e, "hash") && entry(e, "receivedAt") && entry(e, "updatedAt"));
      EXPECT_FALSE(entry(e, "signed"));  // logged without signatures
    }
  }

  auto got = call("debug.ds.get", arr({rootv}));
  EXPECT_EQ(title_of(ack_data(got)), "c");
  // An unknown hash is an ack with null for this method, where the history methods give 404.
  EXPECT_TRUE(ack_data(call("debug.ds.get", arr({bytes(32, 0xEE)}))).is_null());

  auto inspect = ack_data(call("debug.document.inspect", arr({rootv})));
  ASSERT_TRUE(inspect.is_map());
  std::vector<std::string> keys;
  for (const auto& e : inspect.map) keys.push_back(e.key.text);
  // Compares the order as well as the names, so a key moved in debug_document_inspect fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "type", "owner", "createdAt", "updatedAt", "raw", "rendered",
                                            "share", "signed", "versions", "signatures"}));
  EXPECT_EQ(*entry(inspect, "type"), txt("note"));
  EXPECT_EQ(*entry(inspect, "signed"), *entry(inspect, "signatures"));
  EXPECT_EQ(title_of(*entry(inspect, "rendered")), "c");
}

// An edit the replay keeps aside (an $inc on a text) is listed as kept
// aside, with the state before it, and the history still answers.
TEST_F(Endpoints, EditHistoryMarksAnEditKeptAside) {
  const ds::Hash32 root = add(editable("a"));
  const ds::Value rootv = ds::bytes_value(std::span<const uint8_t>(root.data(), root.size()));
  // The envelope of an edit, built by hand. `prev` is the root because the genesis is the only
  // entry so far.
  ds::Document env;
  env.set("root", rootv);
  env.set("prev", rootv);
  env.set("uid", uid_);
  // A minute ahead, so this entry is surely newer than the genesis and the time comparisons at the
  // end can tell the two apart.
  env.set("time", ds::int_value(int64_t(ds::now_millis()) + 60000));
  env.set("_type", txt("note"));
  env.set("update", map({{txt("$inc"), map({{txt("title"), ds::int_value(1)}})}}));
  ds::LogEntry e;
  e.cbor = ds::canonical_cbor_bytes(env).value();
  // The hash is taken over the canonical bytes, so `cbor` has to be set first.
  e.hash = ds::sha256_digest(e.cbor);
  e.prev = root;
  e.root = root;
  e.time = int64_t(env.get("time")->integer);
  // Appended straight to the log, past document.edit and its checks, which leaves it to the replay
  // to judge the entry.
  ASSERT_TRUE(services_->store->persistence->append_log(e).ok());

  auto r = call("debug.document.edits", arr({rootv}));
  const ds::Value h = ack_data(r);
  ASSERT_TRUE(h.is_map()) << r;
  // Edits are listed newest first: the front is the entry just appended, the back is the genesis.
  const ds::Value& newest = entry(h, "edits")->array.front();
  ASSERT_TRUE(entry(newest, "keptAside")) << newest;
  EXPECT_EQ(entry(newest, "keptAside")->text.rfind("operator: $inc", 0), 0u) << newest;
  EXPECT_FALSE(entry(entry(h, "edits")->array.back(), "keptAside"));  // the genesis
  // The list still has a state for the edit kept aside, and it equals the one before it.
  EXPECT_EQ(*entry(entry(h, "states")->array.front(), "title"), txt("a"));
  // The edit kept aside changed nothing, so it is not when the document was updated.
  const ds::Value inspect = ack_data(call("debug.document.inspect", arr({rootv})));
  ASSERT_TRUE(inspect.is_map()) << inspect;
  EXPECT_LT(entry(inspect, "updatedAt")->integer, ds::Int(e.time));
  // Checked apart from the line above because it is worked out another way: from the row's
  // `prev_edit`, not from the list of entries.
  EXPECT_LT(entry(*entry(inspect, "rendered"), "updatedAt")->integer, ds::Int(e.time));
}

TEST_F(Endpoints, SaveAndDelete) {
  const ds::Hash32 root = add(editable("a"));
  const ds::Value rootv = ds::bytes_value(std::span<const uint8_t>(root.data(), root.size()));
  ds::Value same = editable("a");
  // The uid is not part of the content that save compares, so sending it along makes no
  // difference.
  same.map.push_back({txt("uid"), uid_});
  // Read after the add, which has raised the count by one already.
  const int before = notified_.load();
  EXPECT_TRUE(ack_data(call("document.save", arr({uid_, rootv, same}))).is_null());
  EXPECT_EQ(notified_.load(), before);

  // A parent whose rules say nothing of children refuses them.
  auto child = [](const ds::Value& parent, int n) { return map({{txt("parent"), parent}, {txt("n"), ds::int_value(n)}}); };
  auto refused = call("document.add", arr({uid_, txt("note"), child(rootv, 0)}));
  // 500 and not 403: "note" is not a registered type with a member list, so membership_refusal has
  // no reason to give and the store's text is used.
  EXPECT_EQ(err_code(refused), ds::int_value(500));
  EXPECT_EQ(err_msg(refused).rfind("document.add: write-rule validation failed: ", 0), 0u) << refused;

  // A parent with two children: deleting it trashes all three.
  const ds::Value parent =
      map({{txt("title"), txt("p")},
           {txt("write"), map({{txt("$delete"), txt("any")},
                               {txt("$child"), map({{txt("note"), map({{txt("$create"), txt("any")}, {txt("n"), txt("any")}})}})}})}});
  // Its `$child` rule allows "note" children with a field `n`, the very thing the parent above
  // lacked.
  const ds::Hash32 p = add(parent);
  const ds::Value pv = ds::bytes_value(std::span<const uint8_t>(p.data(), p.size()));
  const ds::Hash32 c1 = add(child(pv, 1));
  const ds::Hash32 c2 = add(child(pv, 2));
  auto r = call("document.delete", arr({uid_, pv}));
  const ds::Value trashed = ack_data(r);
  ASSERT_TRUE(trashed.is_array()) << r;
  std::vector<ds::Value> got = trashed.array;
  // The parent and both children. The loop below looks for each one, so the order of the roots is
  // left open.
  EXPECT_EQ(got.size(), 3u) << r;
  for (const auto& h : {p, c1, c2})
    EXPECT_NE(std::find(got.begin(), got.end(), ds::bytes_value(std::span<const uint8_t>(h.data(), h.size()))), got.end());
}

// A write the rules refuse to someone the document's member list does not
// name says so; the store's own text stays for every other refusal.
TEST_F(Endpoints, AWriteBySomeoneNoLongerAMemberIsRefusedWithThatReason) {
  ds::TypeSpec team;
  team.name = "team";
  ds::FieldSpec members;
  members.kind = ds::FieldKind::Array;
  // Each member is a map with the id under "userId" and the role under "role". membership_refusal
  // uses this description to find an author in the list.
  members.members = ds::MemberConfig{"userId", "role", std::vector<std::string>{"admin", "member"}};
  team.fields["members"] = members;
  // Must come before the add: with the type unregistered, membership_refusal would find no member
  // list and all the refusals below would be 500s.
  ASSERT_TRUE(services_->store->register_types(team, ds::TimeFieldName::by_default(), ds::TimeFieldName::by_default()));
  const ds::Value bob = bytes(32, 2), carol = bytes(32, 3);
  auto member = [](const ds::Value& uid, const char* role) { return map({{txt("userId"), uid}, {txt("role"), txt(role)}}); };
  const ds::Value admin = map({{txt("role"), txt("admin")}});
  // uid_ is the admin and Bob a plain member. Changing fields, changing the members and deleting
  // all need the admin role, so Bob's writes are refused even while he is listed.
  const ds::Value doc = map({{txt("title"), txt("t")},
                             {txt("members"), arr({member(uid_, "admin"), member(bob, "member")})},
                             {txt("write"), map({{txt("*"), admin}, {txt("$delete"), admin}, {txt("members"), admin}})}});
  auto r = call("document.add", arr({uid_, txt("team"), doc}));
  const ds::Value hv = ack_data(r);
  ASSERT_TRUE(hv.is_bytes()) << r;
  const ds::Value by_hash = map({{txt("hash"), hv}});
  const ds::Value retitle = map({{txt("$set"), map({{txt("title"), txt("x")}})}});

  // Listed, but the rules refuse a plain member: the store's text.
  auto listed = call("document.edit", arr({bob, by_hash, retitle}));
  // The list names Bob, so membership is not what stopped him, and the code stays 500.
  EXPECT_EQ(err_code(listed), ds::int_value(500));
  EXPECT_EQ(err_msg(listed).rfind("document.edit: write-rule validation failed: ", 0), 0u) << listed;

  // Takes Bob off the list. The state before this edit still names him, and that is what later
  // turns his message into "no longer".
  ASSERT_TRUE(ack_data(call("document.edit",
                            arr({uid_, by_hash, map({{txt("$pull"), map({{txt("members"), map({{txt("userId"), bob}})}})}})})))
                  .is_bytes());
  // Names the team as its parent. The new note has no member list itself, so the reason has to
  // come from the parent's.
  const ds::Value child = map({{txt("parent"), hv}, {txt("n"), ds::int_value(1)}});
  // Bob tries all four methods, which shows that each one hands a hash to reply_refused. Carol was
  // never listed, so she gets the other text for the same edit.
  struct Case {
    const char* op;
    ds::Value args;
    const char* msg;
  } cases[] = {
      {"document.edit", arr({bob, by_hash, retitle}), "You are no longer a member of this team"},
      {"document.save", arr({bob, hv, map({{txt("title"), txt("y")}})}), "You are no longer a member of this team"},
      {"document.delete", arr({bob, hv}), "You are no longer a member of this team"},
      {"document.add", arr({bob, txt("note"), child}), "You are no longer a member of this team"},
      {"document.edit", arr({carol, by_hash, retitle}), "You are not a member of this team"},
  };
  for (const Case& c : cases) {
    auto got = call(c.op, c.args);
    EXPECT_EQ(err_code(got), ds::int_value(403)) << c.op << " " << got;
    EXPECT_EQ(err_msg(got), c.msg) << c.op;
  }
  ds::Hash32 h{};
  std::copy(hv.bytes.begin(), hv.bytes.end(), h.begin());
  // None of the refused writes got through: neither "x" nor "y" has replaced the title.
  EXPECT_EQ(stored(h)->get("title")->text, "t");
}

TEST_F(Endpoints, SchemaListsWithNoTypes) {
  // The arguments are a map here and null below; both methods answer all the same, with an empty
  // list and an empty map.
  EXPECT_EQ(ack_data(call("schema.list", map({}))), arr({}));
  EXPECT_EQ(ack_data(call("schema.allCapabilities", ds::null_value())), map({}));
}

TEST_F(Endpoints, CoreSignalsWithoutAClientEndsWith500) {
  // `send` gives back an id at once. The same id then fetches both the final reply and the items
  // that were streamed before it.
  const uint64_t id = window_->send("core.signals", arr({}));
  auto r = window_->final_reply(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(err_code(*r), ds::int_value(500));
  EXPECT_EQ(err_msg(*r), "core unavailable");
  // The stream reports the state of the connection once as an item, and only then ends with the
  // error.
  EXPECT_EQ(window_->items(id), (std::vector<ds::Value>{arr({txt("core.connected"), ds::bool_value(false)})}));
}

TEST_F(Endpoints, StatusLoopWithoutAClientReportsTheErrorOnce) {
  // Guards `seen`, which the listener fills while the test reads it.
  std::mutex mu;
  std::vector<ds::Value> seen;
  bus_->add_listener([&](const std::string& t, const std::vector<ds::Value>& p) {
    // Puts the topic in front of its payload, so one comparison covers both.
    ds::Array a{txt(t.c_str())};
    a.insert(a.end(), p.begin(), p.end());
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(arr(a));
  });
  spawn_core_status_loop(bus_, services_);
  // The loop runs in the background, so the test waits up to five seconds for two signals instead
  // of reading the list at once.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> l(mu);
    return seen.size() >= 2;
  }, std::chrono::seconds(5)));
  std::lock_guard<std::mutex> l(mu);
  // Compares the whole list, so the order counts, and a signal repeated by this point would fail
  // the test.
  EXPECT_EQ(seen, (std::vector<ds::Value>{arr({txt("core.connected"), ds::bool_value(false)}),
                                          arr({txt("core.error"), txt("core unavailable")})}));
}

}  // namespace
}  // namespace appbase
