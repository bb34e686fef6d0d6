/*
 * Runs follow_own_names against a core callback that lists one own identity and one contact, with
 * the store and rendered database of the fixture. The tests change the names or the availability
 * of that core between passes and read the alias back from the rendered profile table. The seen
 * file links one pass to the next, so each rename here comes after a pass that recorded the old
 * name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "document-store/write_rules.h"
#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/own_names.h"

namespace tessra::data {
namespace {

using ds::Bytes;
using ds::Value;
using testing::buf;
using testing::hx;

// Both are 32 bytes long, since own_identities passes over a uid of another length.
const Bytes kMe(32, 0x01);
const Bytes kFriend(32, 0x02);

class OwnNamesTest : public testing::DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    ctx.store = store;
    ctx.rendered = db;
    ctx.seen_file = dir / "own-names.json";
    // The callback reads the members when it is called, so a test changes the next reply by
    // assigning my_name, friend_name or core_down, without rebuilding ctx.
    ctx.core = [this](const std::string& op, const Value&) -> platform::Result<Value, std::string> {
      if (op != "identity.list" || core_down) return platform::fail(std::string("no core attached"));
      return ds::array_value({entry(kMe, my_name, true), entry(kFriend, friend_name, false)});
    };
    ctx.emit = [this](const std::string& topic, const ds::Array&) { topics.push_back(topic); };
    // The content from set_alias has neither type nor time, so both are added before it is seeded
    // as JSON. It must hold a uid, which is dereferenced unchecked.
    ctx.add_document = [this](const std::string& type, const Value& content,
                              const Bytes&) -> platform::Result<ds::Hash32, std::string> {
      auto doc = ds::Document::from_value(content).value();
      doc.set_type(type);
      doc.set("time", ds::int_value(1));
      return seed(ds::value_to_json_text(doc.value()).value(), *doc.uid());
    };
  }
  static Value entry(const Bytes& uid, const std::string& name, bool own) {
    return ds::map_value({{ds::text_value("uid"), ds::bytes_value(uid)},
                          {ds::text_value("name"), ds::text_value(name)},
                          {ds::text_value("privkey"), ds::bool_value(own)}});
  }
  // The alias is pasted into the JSON text as it is, so it must not need escaping.
  void my_profile(const std::string& alias) {
    seed(R"({"_type":"profile","time":1,"uid":)" + buf(0x01) + R"(,"alias":")" + alias + R"(","write":)" +
             ds::value_to_json_text(ds::describe_write_rules(profile_type_definition())).value() + "}",
         kMe);
  }
  std::string column(const std::string& sql) {
    auto conn = db->lock();
    auto rows = run_query(conn.value()->get(), sql, {}).value();
    return rows.empty() ? "<none>" : rows[0][0].text;
  }
  std::string alias_of(const Bytes& uid) {
    return column("SELECT json_extract(content, '$.alias') FROM profile WHERE json_extract(content, '$.uid.__buf') = '" +
                  hx(uid) + "'");
  }
  // A failed pass gives -1, which no successful pass answers, so a comparison with the expected
  // count fails as well.
  int pass() {
    auto r = follow_own_names(ctx);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    return r ? r.value() : -1;
  }

  OwnNamesContext ctx;
  std::string my_name = "alice";
  std::string friend_name = "bob";
  bool core_down = false;
  std::vector<std::string> topics;
};

TEST_F(OwnNamesTest, ARenameBecomesTheProfileAliasOnce) {
  my_profile("alice");
  EXPECT_EQ(pass(), 0) << "a first sight only records";
  my_name = "Alice Liddell";
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(alias_of(kMe), "Alice Liddell");
  EXPECT_EQ(topics, std::vector<std::string>{"peer.notify"}) << "friends are told there is something to pull";
  EXPECT_EQ(pass(), 0) << "a name already followed is not written again";
}

// Each case keeps the own core name at "alice" while the profile says "Chosen". A pass that
// compared the alias with the core name, and not with the recorded one, would overwrite it.
TEST_F(OwnNamesTest, WhatIsNotARenameOfAnOwnIdentityLeavesProfilesAlone) {
  struct Case {
    const char* what;
    bool friend_renamed;
    bool first_sight;
  };
  const Case cases[] = {
      {"an alias chosen in the window stays while the core name does not change", false, false},
      {"a contact's name is the friend's own to change", true, false},
      {"a name seen for the first time", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the record each case starts from a first sight. The extra pass below then records
    // "alice" and "bob", except in the case that tests the first sight itself.
    std::filesystem::remove(ctx.seen_file);
    my_name = "alice";
    friend_name = "bob";
    if (!c.first_sight) pass();
    {
      // Clears the profile of the previous case. The block gives the connection back before
      // my_profile and pass need it.
      auto conn = db->lock();
      ASSERT_TRUE(run_query(conn.value()->get(), "DELETE FROM profile", {}).ok());
    }
    my_profile("Chosen");
    if (c.friend_renamed) friend_name = "Robert";
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(alias_of(kMe), "Chosen");
    // The contact must not be given a profile either, renamed or not.
    EXPECT_EQ(alias_of(kFriend), "<none>");
  }
  // Checked after the loop, so it covers the passes of all the cases.
  EXPECT_TRUE(topics.empty());
}

// No profile is seeded, so the rename takes the branch of set_alias that builds a document.
TEST_F(OwnNamesTest, ARenameWithoutAProfileMakesAPublicOne) {
  pass();
  my_name = "Alice Liddell";
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(alias_of(kMe), "Alice Liddell");
  EXPECT_EQ(column("SELECT json_type(content, '$.share.public') FROM profile"), "object");
  // Both sides go through SQLite's json(), so differences in spacing do not matter.
  EXPECT_EQ(column("SELECT json(json_extract(content, '$.write')) FROM profile"),
            column("SELECT json('" + ds::value_to_json_text(ds::describe_write_rules(profile_type_definition())).value() + "')"));
}

TEST_F(OwnNamesTest, ACoreThatDoesNotAnswerChangesNothingAndTheRenameIsFollowedLater) {
  my_profile("alice");
  pass();
  my_name = "Alice Liddell";
  core_down = true;
  // Called directly, because pass() expects success.
  EXPECT_FALSE(follow_own_names(ctx).ok());
  EXPECT_EQ(alias_of(kMe), "alice");
  core_down = false;
  // The failed pass left "alice" in the record, so the difference is still there to be followed.
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(alias_of(kMe), "Alice Liddell");
}

}  // namespace
}  // namespace tessra::data
