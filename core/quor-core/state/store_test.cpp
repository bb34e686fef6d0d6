// quor.conf and quor_apps.db on real files in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"
#include "quor-core/testing/quor_test_client.h"

using quor_test::Bytes;
using quor_test::CborIn;
using quor_test::CborOut;

namespace {

// Everything logged since the last clear, run together in one string, so the tests search it for a
// fragment.
std::string logged;
std::vector<std::pair<std::string, Bytes>> replaced;  // file contents at each rename

// Text past 511 characters is cut in logged, while the return value is still the full length, as
// with vprintf.
int capture_vprintf(const char* fmt, va_list ap) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  logged += buf;
  return n;
}

// Reads the source before the rename, because the name is gone afterwards. Each entry therefore
// shows what a save put in place, including versions that a later save has since replaced.
int recording_rename(const char* from, const char* to) {
  replaced.emplace_back(to, quor_test::read_file(from).value_or(Bytes{}));
  return rename(from, to);
}

// The same seed gives the same id, so the tests refer to apps, identities and peers by small
// numbers.
Bytes id32(uint8_t seed) { return quor_test::wsid_of(seed); }
// Returns a pointer into b. In a call such as id(id32(1)) the temporary lives until the end of the
// full expression, so the pointer may be passed on but not stored.
const uint8_t* id(const Bytes& b) { return b.data(); }

// Gives each test its own directory and an empty core. The state files are opened by relative
// name, so the working directory is what decides where they go.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = quor_test::make_temp_dir("quor-store-test-");
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The standard hooks go in first and the recording ones replace two of them; in the other
    // order the recorders would be overwritten.
    quor_platform_install_host_hooks();
    quor_platform_set_vprintf(capture_vprintf);
    quor_fs_set_rename(recording_rename);
    logged.clear();
    replaced.clear();
    core_ = quor_core{};
    quor_apps_db_clear(&core_);
  }
  void TearDown() override {
    quor_apps_db_clear(&core_);
    // Leaves the directory before it is removed, so that the next test does not start in a deleted
    // one.
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    quor_test::remove_temp_dir(dir_);
  }
  // Writes directly, past the platform hooks, so a file planted by a test does not appear in
  // replaced.
  void write(const char* name, const Bytes& b) {
    FILE* f = fopen(name, "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
  }
  // A missing file reads as empty, so this cannot tell the two apart.
  Bytes file(const char* name) { return quor_test::read_file(name).value_or(Bytes{}); }
  bool exists(const char* name) { return access(name, F_OK) == 0; }
  // The contents of the copies of name set aside here, sorted.
  std::vector<Bytes> kept(const char* name) {
    std::vector<Bytes> out;
    for (const std::string& p : quor_test::set_aside_copies(".", name)) out.push_back(file(p.c_str()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Loops over several cases call this so that kept() shows only the copy made by the current one.
  void clear_kept(const char* name) {
    for (const std::string& p : quor_test::set_aside_copies(".", name)) remove(p.c_str());
  }

  std::string dir_, old_cwd_;
  quor_core core_;
};

}  // namespace

TEST_F(StoreTest, EmptyDirectoryWritesZeroIdThenTheDerivedOne) {
  EXPECT_EQ(quor_config_load(&core_), QUOR_ERR_NOT_FOUND);
  uint8_t hid[32];
  quor_core_get_host_id(&core_, hid);
  quor_core_get_host_id(&core_, hid);  // derived once only
  // Two writes for three calls: the load stores a zero id, the first request for the host id
  // stores the derived one, and the second request writes nothing.
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].first, "quor.conf");
  EXPECT_EQ(replaced[0].second.size(), 52u);
  EXPECT_EQ(CborIn(replaced[0].second).bytes("id"), Bytes(32, 0));
  EXPECT_EQ(replaced[1].second.size(), 52u);
  EXPECT_EQ(CborIn(replaced[1].second).bytes("id"), Bytes(hid, hid + 32));
  EXPECT_NE(Bytes(hid, hid + 32), Bytes(32, 0));
  struct stat st {};
  ASSERT_EQ(stat("quor.conf", &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ConfigEntriesAreReadWithTheirLimits) {
  CborOut relays;
  relays.begin_array();
  for (int i = 0; i < 6; i++) {
    relays.text("10.0.0." + std::to_string(i) + ":40000");
    if (i == 1) relays.uint(7);
  }
  relays.end();
  write("quor.conf", CborOut()
                         .begin_map()
                         .kv("version", "8163")
                         .text("id")
                         .bytes(id32(3))
                         .kv("host_name", std::string(47, 'h'))
                         .text("relay")
                         .raw(relays.data())
                         .end()
                         .data());
  EXPECT_EQ(quor_config_load(&core_), 0);
  EXPECT_EQ(Bytes(core_.host_id, core_.host_id + 32), id32(3));
  EXPECT_EQ(std::string(core_.host_name), std::string(47, 'h'));
  ASSERT_EQ(core_.relay_count, 4);
  EXPECT_STREQ(core_.relay_texts[1], "10.0.0.1:40000");
  EXPECT_STREQ(core_.relay_texts[2], "10.0.0.2:40000");
  // Success is a positive result here, unlike quor_apps_db_save, which returns 0.
  ASSERT_GT(quor_config_save(&core_), 0);
  CborIn saved(file("quor.conf"));
  EXPECT_EQ(saved.text("host_name"), std::string(47, 'h'));
  EXPECT_EQ(saved.count("relay"), 4u);
}

TEST_F(StoreTest, AppStuckBoundIsReadInRangeAndSavedOnlyWhenNotTheDefault) {
  // The accepted range is 1 to 86400 seconds. Anything outside it, of another type or absent loads
  // as the default of 30, and the load itself still succeeds.
  struct Case {
    const char* what;
    Bytes value;  // empty: no entry
    uint32_t loaded;
  } cases[] = {
      {"absent", {}, 30},
      {"lowered", CborOut().uint(3).data(), 3},
      {"a day", CborOut().uint(86400).data(), 86400},
      {"zero", CborOut().uint(0).data(), 30},
      {"negative", CborOut().sint(-5).data(), 30},
      {"over a day", CborOut().uint(86401).data(), 30},
      {"text", CborOut().text("3").data(), 30},
  };
  for (const auto& c : cases) {
    CborOut conf;
    conf.begin_map().kv("version", "8163").text("id").bytes(id32(4));
    if (!c.value.empty()) conf.text("app_stuck_seconds").raw(c.value);
    write("quor.conf", conf.end().data());
    // Cleared first, so that a 30 found afterwards must come from this load and not from the
    // previous case.
    core_.app_stuck_seconds = 0;
    EXPECT_EQ(quor_config_load(&core_), 0) << c.what;
    EXPECT_EQ(core_.app_stuck_seconds, c.loaded) << c.what;
    ASSERT_GT(quor_config_save(&core_), 0) << c.what;
    CborIn saved(file("quor.conf"));
    // The default is left out of the file, so the cases that fell back to 30 must not save an
    // entry.
    if (c.loaded == 30) {
      EXPECT_FALSE(saved.has("app_stuck_seconds")) << c.what;
    } else {
      EXPECT_EQ(saved.integer("app_stuck_seconds"), c.loaded) << c.what;
    }
  }
}

TEST_F(StoreTest, UnusableConfigIsSetAsideBeforeANewIdReplacesIt) {
  struct Case {
    // The first content is one byte over the 4096 limit and fails the load. The other two return 0
    // although no id could be read from them, so the result alone does not tell whether the file
    // was usable.
    Bytes content;
    int rc;
    std::string log;
  } cases[] = {
      {Bytes(4097, 0xA0), QUOR_ERR_SIZE, "Configuration load, file too large (4KiB limit). Found: 4097 bytes."},
      {CborOut().begin_map().text("id").bytes(Bytes(31, 1)).end().data(), 0, "Failed reading hostid - wrong length!"},
      {Bytes{0xFF, 0x00, 0x13}, 0, "Failed reading hostid!"},
  };
  for (const auto& c : cases) {
    clear_kept("quor.conf");
    // A fresh core for each case, since an id already derived would not be derived and written
    // again.
    core_ = quor_core{};
    logged.clear();
    write("quor.conf", c.content);
    EXPECT_EQ(quor_config_load(&core_), c.rc);
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    uint8_t hid[32];
    quor_core_get_host_id(&core_, hid);
    // There must be exactly one copy, and it must match the unusable file byte for byte, while
    // quor.conf itself now carries the new id.
    EXPECT_EQ(kept("quor.conf"), std::vector<Bytes>{c.content});
    EXPECT_EQ(CborIn(file("quor.conf")).bytes("id"), Bytes(hid, hid + 32));
  }
}

TEST_F(StoreTest, AdminGoesOnlyToTheFirstAppThatAsks) {
  ASSERT_EQ(quor_apps_db_load(&core_), 0);
  // App 1 does not ask and gets nothing; app 2 is the first to ask and becomes admin; app 3 and
  // then app 1 ask too late. In the last step app 2 does not ask, yet keeps what it has.
  struct Case {
    uint8_t app;
    bool ask;
    bool admin;
  } steps[] = {{1, false, false}, {2, true, true}, {3, true, false}, {1, true, false}, {2, false, true}};
  for (const auto& s : steps) {
    quor_app_entry* e = quor_app_get_or_create(&core_, id(id32(s.app)), "app", s.ask);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->admin, s.admin) << int(s.app);
  }
  // No save is called before this reload, so the three apps and the one admin show that each
  // change was stored when it was made.
  quor_apps_db_load(&core_);
  EXPECT_EQ(quor_apps_count(&core_), 3);
  EXPECT_EQ(quor_apps_admin_count(&core_), 1);
  EXPECT_TRUE(quor_app_find(&core_, id(id32(2)))->admin);
}

TEST_F(StoreTest, IdentityGrantsAndTheirLimits) {
  quor_app_get_or_create(&core_, id(id32(1)), "a", false);
  // Identities 50 to 57 fill all eight places. A further grant of 50 still succeeds because it
  // adds nothing, while 99 would be the ninth and is refused.
  for (uint8_t i = 0; i < 8; i++) EXPECT_EQ(quor_app_grant_identity(&core_, id(id32(1)), id(id32(50 + i))), 0);
  replaced.clear();
  EXPECT_EQ(quor_app_grant_identity(&core_, id(id32(1)), id(id32(50))), 0);  // already granted: no rewrite
  EXPECT_TRUE(replaced.empty());
  EXPECT_EQ(quor_app_grant_identity(&core_, id(id32(1)), id(id32(99))), QUOR_ERR_FULL);
  EXPECT_NE(logged.find("App has reached max identities limit"), std::string::npos);
  EXPECT_EQ(quor_app_grant_identity(&core_, id(id32(9)), id(id32(50))), QUOR_ERR_NOT_FOUND);

  // Revoking the second of the first three keeps the order and drops its setting.
  ASSERT_EQ(quor_app_set_contacts(&core_, id(id32(1)), id(id32(51)), 1, nullptr, 0), 0);
  // With 51 gone, 52 moves from index 1 + 1 to index 1, and seven grants remain.
  ASSERT_EQ(quor_app_revoke_identity(&core_, id(id32(1)), id(id32(51))), 0);
  quor_app_entry* e = quor_app_find(&core_, id(id32(1)));
  EXPECT_EQ(e->identity_count, 7);
  EXPECT_EQ(Bytes(e->identities[0], e->identities[0] + 32), id32(50));
  EXPECT_EQ(Bytes(e->identities[1], e->identities[1] + 32), id32(52));
  EXPECT_EQ(quor_app_contact_setting(&core_, id(id32(1)), id(id32(51))), nullptr);
  EXPECT_EQ(quor_app_revoke_identity(&core_, id(id32(1)), id(id32(51))), QUOR_ERR_NOT_FOUND);
}

TEST_F(StoreTest, ContactSettingsDecideVisibility) {
  quor_app_get_or_create(&core_, id(id32(1)), "a", false);
  quor_app_get_or_create(&core_, id(id32(2)), "admin", true);
  const Bytes luid = id32(10), friend_ = id32(11), stranger = id32(12);
  quor_app_grant_identity(&core_, id(id32(1)), id(luid));
  // A contact setting needs a grant first: app 1 has identity 10 but not 77.
  EXPECT_EQ(quor_app_set_contacts(&core_, id(id32(1)), id(id32(77)), 1, nullptr, 0), QUOR_ERR_DENIED);

  uint8_t list[40][32];
  // Forty contacts, the first of them overwritten with the friend. The cases pass at most one, so
  // the friend is listed when the count is 1, and the stranger is in none of the lists.
  for (int i = 0; i < 40; i++) memcpy(list[i], id32(static_cast<uint8_t>(100 + i)).data(), 32);
  memcpy(list[0], friend_.data(), 32);
  // An empty deny list hides nobody and an empty allow list hides everybody. With the friend
  // listed, allow shows only the friend and deny hides only the friend; the last two modes ignore
  // the list.
  struct Case {
    int mode;
    int count;
    bool friend_visible;
    bool stranger_visible;
  } cases[] = {
      {QUOR_CONTACTS_DENY, 0, true, true},   {QUOR_CONTACTS_ALLOW, 0, false, false},
      {QUOR_CONTACTS_ALLOW, 1, true, false}, {QUOR_CONTACTS_DENY, 1, false, true},
      {QUOR_CONTACTS_ALL, 0, true, true},    {QUOR_CONTACTS_NONE, 1, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(quor_app_set_contacts(&core_, id(id32(1)), id(luid), c.mode, list, c.count), 0);
    EXPECT_EQ(quor_app_contact_visible(&core_, id(id32(1)), id(luid), id(friend_)), c.friend_visible) << c.mode;
    EXPECT_EQ(quor_app_contact_visible(&core_, id(id32(1)), id(luid), id(stranger)), c.stranger_visible) << c.mode;
    EXPECT_TRUE(quor_app_contact_visible(&core_, id(id32(2)), id(luid), id(stranger)));  // admin sees all
  }
  // The setting left by the last case shows no contacts, yet the identity may still reach itself.
  // The next check fails because the app holds no grant for the local identity, even though both
  // sides are the same there too.
  EXPECT_TRUE(quor_app_peer_permitted(&core_, id(id32(1)), id(luid), id(luid)));  // itself on another host
  EXPECT_FALSE(quor_app_peer_permitted(&core_, id(id32(1)), id(stranger), id(stranger)));

  ASSERT_EQ(quor_app_set_contacts(&core_, id(id32(1)), id(luid), QUOR_CONTACTS_ALLOW, list, 40), 0);
  // Of the 40 contacts passed, the first limit of 32 is kept and the call still succeeds.
  EXPECT_EQ(quor_app_contact_setting(&core_, id(id32(1)), id(luid))->contact_count, 32);
  // Mode 0 removes the setting, so the lookup finds none.
  ASSERT_EQ(quor_app_set_contacts(&core_, id(id32(1)), id(luid), 0, nullptr, 0), 0);
  EXPECT_EQ(quor_app_contact_setting(&core_, id(id32(1)), id(luid)), nullptr);
}

TEST_F(StoreTest, PinsAreLimitedAndMergeByPeer) {
  quor_app_get_or_create(&core_, id(id32(1)), "a", false);
  quor_app_get_or_create(&core_, id(id32(2)), "b", false);
  const Bytes l = id32(20), r = id32(21), h(32, 0);
  // Peers 60 to 91 fill the 32 places, so the next new peer is refused while pinning 60 again only
  // changes its policy and priority.
  for (uint8_t i = 0; i < 32; i++) ASSERT_EQ(quor_app_pin(&core_, id(id32(1)), id(l), id(id32(60 + i)), id(h), 1, 9), 0);
  EXPECT_EQ(quor_app_pin(&core_, id(id32(1)), id(l), id(r), id(h), 1, 9), QUOR_ERR_FULL);
  EXPECT_NE(logged.find("App has reached max pins limit (32)"), std::string::npos);
  EXPECT_EQ(quor_app_pin(&core_, id(id32(1)), id(l), id(id32(60)), id(h), 0, 3), 0);  // update in place
  ASSERT_EQ(quor_app_unpin(&core_, id(id32(1)), id(l), id(id32(61)), id(h)), 0);
  EXPECT_EQ(quor_app_unpin(&core_, id(id32(1)), id(l), id(id32(61)), id(h)), QUOR_ERR_NOT_FOUND);

  // app 1 now pins (l, 60) "always" with priority 3; app 2 pins it "eager" with 5.
  ASSERT_EQ(quor_app_pin(&core_, id(id32(2)), id(l), id(id32(60)), id(h), 1, 5), 0);
  ASSERT_EQ(quor_app_pin(&core_, id(id32(2)), id(l), id(id32(62)), id(h), 0, 1), 0);
  // App 1 has 31 pins left after the unpin, and both pins of app 2 are for peers that app 1 pins
  // as well, so the merged list has 31 entries and not 33.
  quor_pin* all = quor_app_pins_collect(&core_);
  int n = 0;
  for (quor_pin* p = all; p; p = p->next) {
    n++;
    Bytes ruid(p->ruid, p->ruid + 32);
    if (ruid == id32(60) || ruid == id32(62)) {
      EXPECT_EQ(p->policy, 0);  // "always" wins
      // Policy and priority are merged separately. Peer 60 has priorities 3 and 5 and gets 3; peer
      // 62 has 9 and 1 and gets 1, with each app supplying policy 0 once.
      EXPECT_EQ(p->priority, ruid == id32(60) ? 3 : 1);  // the smaller priority wins
    }
  }
  EXPECT_EQ(n, 31);
  // The merged list belongs to the caller and has to be released with its own function.
  quor_app_pins_free(all);
}

// Fills one app completely: a name of 31 characters, 8 identities with 32 contacts each, which
// makes 256 contacts, and 32 pins.
TEST_F(StoreTest, AnEntryAtEveryLimitSavesAndLoadsWhole) {
  const Bytes w = id32(1);
  quor_app_get_or_create(&core_, id(w), std::string(31, 'n').c_str(), true);
  uint8_t contacts[32][32];
  for (int i = 0; i < 32; i++) memcpy(contacts[i], id32(static_cast<uint8_t>(200 + i)).data(), 32);
  for (uint8_t i = 0; i < 8; i++) {
    quor_app_grant_identity(&core_, id(w), id(id32(30 + i)));
    ASSERT_EQ(quor_app_set_contacts(&core_, id(w), id(id32(30 + i)), QUOR_CONTACTS_ALLOW, contacts, 32), 0);
  }
  for (uint8_t i = 0; i < 32; i++) quor_app_pin(&core_, id(w), id(id32(30)), id(id32(100 + i)), id(id32(150 + i)), 1, 200);
  logged.clear();
  ASSERT_EQ(quor_apps_db_save(&core_), 0) << logged;
  Bytes saved = file("quor_apps.db");
  EXPECT_GT(saved.size(), 13136u);  // more than a fixed per-entry buffer would hold
  quor_apps_db_load(&core_);
  quor_app_entry* e = quor_app_find(&core_, id(w));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->admin);
  EXPECT_EQ(e->identity_count, 8);
  int settings = 0, pins = 0;
  for (quor_contact_setting* s = e->settings; s; s = s->next, settings++) EXPECT_EQ(s->contact_count, 32);
  for (quor_pin* p = e->pins; p; p = p->next) pins++;
  EXPECT_EQ(settings, 8);
  EXPECT_EQ(pins, 32);
  ASSERT_EQ(quor_apps_db_save(&core_), 0);
  // Saving what was loaded must give identical bytes, which also covers fields and orders that the
  // counts above do not look at.
  EXPECT_EQ(file("quor_apps.db"), saved);
  EXPECT_TRUE(kept("quor_apps.db").empty());
}

TEST_F(StoreTest, AFileThatDoesNotLoadWholeIsKeptAside) {
  // Builds one app entry. Without its wsid the entry cannot be loaded, while the CBOR around it
  // stays well-formed.
  auto app = [](uint8_t seed, bool with_wsid) {
    CborOut o;
    o.begin_map();
    if (with_wsid) o.text("wsid").bytes(id32(seed));
    o.kv("name", "app" + std::to_string(seed)).text("admin").boolean(false).text("identities").begin_array().end();
    return o.end().data();
  };
  // The unusable app stands between two good ones, so a loader that stopped at the first bad entry
  // would find one app instead of two.
  const Bytes partial = CborOut().begin_map().text("apps").begin_array().raw(app(1, true)).raw(app(2, false)).raw(app(3, true)).end().end().data();
  struct Case {
    Bytes content;
    int apps;
  } cases[] = {
      {partial, 2},
      {Bytes{0xBF, 0x64, 'a', 'p', 'p', 's', 0x9F, 0xBF}, 0},  // cut short
      {Bytes{'n', 'o', 't', ' ', 'c', 'b', 'o', 'r'}, 0},
  };
  for (const auto& c : cases) {
    clear_kept("quor_apps.db");
    // Set-aside records are appended, so the count is reset for each case to expect exactly one at
    // index 0.
    core_.set_aside_count = 0;
    write("quor_apps.db", c.content);
    // The load returns 0 even for a damaged file; the loss shows only in the number of apps and in
    // the copy set aside.
    EXPECT_EQ(quor_apps_db_load(&core_), 0);
    EXPECT_EQ(quor_apps_count(&core_), c.apps);
    EXPECT_EQ(kept("quor_apps.db"), std::vector<Bytes>{c.content});
    ASSERT_EQ(core_.set_aside_count, 1);
    EXPECT_STREQ(core_.set_aside[0].file, "quor_apps.db");
    // The next change writes a fresh file and leaves the kept one alone.
    quor_app_get_or_create(&core_, id(id32(9)), "new", false);
    EXPECT_EQ(CborIn(file("quor_apps.db")).count("apps"), static_cast<size_t>(c.apps + 1));
    EXPECT_EQ(kept("quor_apps.db"), std::vector<Bytes>{c.content});
  }
  // Removing an app shortens the file; loading it yields exactly the rest.
  write("quor_apps.db", partial);
  clear_kept("quor_apps.db");
  quor_apps_db_load(&core_);
  // The copy is the whole original with its three entries. After the removal only app 3 is stored,
  // so the file has to be shorter, with no old bytes left at its end.
  size_t before = kept("quor_apps.db").at(0).size();
  ASSERT_EQ(quor_app_remove(&core_, id(id32(1))), 0);
  EXPECT_LT(file("quor_apps.db").size(), before);
  quor_apps_db_load(&core_);
  EXPECT_EQ(quor_apps_count(&core_), 1);
  EXPECT_TRUE(quor_app_find(&core_, id(id32(3))));
}

// A change the disk refuses answers the error and is undone: the table still
// saves to exactly what the file held before.
TEST_F(StoreTest, AChangeThatCannotBeStoredAnswersAnErrorAndIsUndone) {
  ASSERT_EQ(quor_apps_db_load(&core_), 0);
  const Bytes w = id32(1), a = id32(2), b = id32(3), c = id32(4);
  ASSERT_TRUE(quor_app_get_or_create(&core_, id(w), "app", false));
  ASSERT_EQ(quor_app_grant_identity(&core_, id(w), id(a)), 0);
  ASSERT_EQ(quor_app_grant_identity(&core_, id(w), id(c)), 0);
  const uint8_t list[1][32] = {{7}};
  ASSERT_EQ(quor_app_set_contacts(&core_, id(w), id(a), QUOR_CONTACTS_ALLOW, list, 1), 0);
  ASSERT_EQ(quor_app_pin(&core_, id(w), id(a), id(b), id(c), 0, 5), 0);
  const Bytes before = file("quor_apps.db");

  // Each change starts from the state built above and differs from it: b is not granted yet, c has
  // no contact setting, and the existing pin gets another policy and priority. A change that
  // altered nothing might succeed without writing and would prove nothing.
  struct Case {
    const char* what;
    std::function<int()> change;
  } cases[] = {
      {"grant", [&] { return quor_app_grant_identity(&core_, id(w), id(b)); }},
      {"revoke", [&] { return quor_app_revoke_identity(&core_, id(w), id(a)); }},
      {"admin", [&] { return quor_app_set_admin(&core_, id(w), true); }},
      {"contacts changed", [&] { return quor_app_set_contacts(&core_, id(w), id(a), QUOR_CONTACTS_ALL, nullptr, 0); }},
      {"contacts cleared", [&] { return quor_app_set_contacts(&core_, id(w), id(a), QUOR_CONTACTS_NONE, nullptr, 0); }},
      {"contacts new", [&] { return quor_app_set_contacts(&core_, id(w), id(c), QUOR_CONTACTS_ALL, nullptr, 0); }},
      {"pin new", [&] { return quor_app_pin(&core_, id(w), id(c), id(b), id(a), 1, 9); }},
      {"pin changed", [&] { return quor_app_pin(&core_, id(w), id(a), id(b), id(c), 1, 9); }},
      {"unpin", [&] { return quor_app_unpin(&core_, id(w), id(a), id(b), id(c)); }},
      {"remove", [&] { return quor_app_remove(&core_, id(w)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every write now fails as on a full disk.
    quor_fs_set_write([](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(k.change(), QUOR_ERR_IO);
    // Brings back the working write. This also puts back the standard log output, so the capture
    // has to be set again.
    quor_platform_install_host_hooks();
    quor_platform_set_vprintf(capture_vprintf);
    // Checked twice on purpose: first that the failed change left the file alone, then, after a
    // save that works, that the table in memory was rolled back as well. This also gives the next
    // case the same start.
    EXPECT_EQ(file("quor_apps.db"), before);
    ASSERT_EQ(quor_apps_db_save(&core_), 0);
    EXPECT_EQ(file("quor_apps.db"), before);
  }
}
