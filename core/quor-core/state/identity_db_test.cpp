/*
 * Runs the identity table against real files named relative to the working directory, checking
 * what stays in memory and what reaches the disk. SetUp empties the table and resets three globals
 * that the log, write and change hooks feed; tests compare those globals before and after a call
 * to tell a real save from a call that changed nothing. Changes go in through put or the signer,
 * contact and host calls, and are looked up again with find, often after a reload. Def encodes
 * damaged or odd files by hand. The last test forks a child and kills it between or during saves.
 */
#include "quor-core/state/identity_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Globals, because the hooks that fill them are plain function pointers with no argument to carry
// a test object. SetUp resets them, so nothing carries over between tests.
std::string g_log;
int g_writes = 0;
int g_signals = 0;

// A message longer than 1023 bytes is cut in g_log, while the return value is its full length, as
// vprintf would report.
int capture_vprintf(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

// Counts calls, not bytes or files: one save may need several, so tests only ask whether the count
// moved.
ssize_t counting_write(int fd, const void* buf, size_t n) {
  g_writes++;
  return write(fd, buf, n);
}

// An absent file reads as empty too, so a test that cares about the difference must also call
// exists.
Bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Definite-length CBOR, to write identity files by hand.
struct Def {
  // The encoded bytes so far. Each call appends and returns the object for chaining; nothing
  // checks that as many items follow as a map or array head announced, so the caller must count.
  Bytes out;
  // The major type goes in the top three bits of the first byte and the count, or a length code,
  // in the low five. A map of 2 is A2; a 32-byte string has 2 << 5 = 40, or 24 gives 58, and then
  // the length byte 20 (hex).
  Def& head(uint8_t major, uint64_t n) {
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
      out.push_back(static_cast<uint8_t>(m | n));
    } else if (n < 256) {
      out.push_back(m | 24);
      out.push_back(static_cast<uint8_t>(n));
    } else {
      // From 256 up the count takes four bytes, high byte first, even where two would do: 300
      // becomes 1A 00 00 01 2C (hex). The loop writes just the low 32 bits, so n must be below
      // 2^32.
      out.push_back(m | 26);
      for (int i = 3; i >= 0; i--) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    return *this;
  }
  Def& map(uint64_t n) { return head(5, n); }
  Def& array(uint64_t n) { return head(4, n); }
  Def& text(const std::string& s) {
    // The length is in bytes, not characters, as CBOR text requires.
    head(3, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Def& bytes(const Bytes& b) {
    head(2, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Def& uint(uint64_t v) { return head(0, v); }
  Def& boolean(bool v) {
    // True and false are major type 7 with the values 21 and 20: E0 + 15 = F5 and E0 + 14 = F4
    // (hex).
    out.push_back(v ? 0xF5 : 0xF4);
    return *this;
  }
};

// Returns a temporary, so uid_of(n).data() is valid until the end of the full expression: fine as
// a call argument, dangling if stored.
Bytes uid_of(uint8_t n) { return Bytes(32, n); }

// Fills each field with a different byte so that a mix-up shows: n = 1 gives a uid of 1s, a public
// key of 101s and a private key of 51s. memset keeps the low byte, so n = 200 gives a public key
// of 300 - 256 = 44s. These are patterns, not working key pairs. The record owns no memory until a
// test attaches contacts or genesis.
quor_identity make_identity(uint8_t n, const char* name, bool with_private) {
  quor_identity id;
  memset(&id, 0, sizeof id);
  memset(id.uid, n, 32);
  quor_identity_copy_field(id.name, sizeof id.name, name, strlen(name));
  memset(id.signers[0].pubkey, n + 100, 32);
  if (with_private) {
    memset(id.signers[0].privkey, n + 50, 64);
    // The private key is flagged on the signer and on the identity; both are set here so that the
    // record agrees with itself.
    id.signers[0].has_privkey = 1;
    id.has_privkey = 1;
  }
  quor_identity_copy_field(id.signers[0].name, sizeof id.signers[0].name, "main", 4);
  id.num_signers = 1;
  return id;
}

// The list may hold at most QUOR_HOST_TRANSPORTS_MAX entries, because the loop indexes the fixed
// array without a check. Clearing the struct first leaves name and role empty and next null.
quor_host make_host(uint8_t n, std::vector<std::string> transports, uint32_t last_seen = 0, bool pub = false) {
  quor_host h;
  memset(&h, 0, sizeof h);
  memset(h.host_id, n, 32);
  for (const auto& t : transports) {
    quor_identity_copy_field(h.transports[h.num_transports], QUOR_TRANSPORT_FIELD, t.c_str(), t.size());
    h.num_transports++;
  }
  h.last_seen = last_seen;
  h.is_public = pub ? 1 : 0;
  return h;
}

class IdentityDb : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside open_core would only leave that function; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(open_core("identity_db_", capture_vprintf, 0x77));
    quor_fs_set_write(counting_write);
    // Reset after open_core, so that whatever opening the core logged or wrote is not counted
    // against the test.
    g_log.clear();
    g_writes = 0;
    g_signals = 0;
    // Identity changes reach the app layer through this hook; count them.
    core_.hooks.identity_changed = [](quor_core*) { g_signals++; };
    quor_identity_db_clear(&core_);
  }
  void TearDown() override { close_core(); }

  // Takes the record by value, but its pointers are shared with the caller's copy. The save hands
  // contacts, hosts and genesis to the table, so the caller must neither free nor reuse them
  // afterwards. A failure here ends put, not the calling test.
  void put(quor_identity id) { ASSERT_EQ(quor_identity_save(&core_, &id), 0); }
  // The pointer goes stale at the next add, replace or remove, which is why tests look the
  // identity up afresh instead of keeping it across such calls.
  const quor_identity* find(uint8_t n) {
    quor_identity_entry* e = quor_identity_find(&core_, uid_of(n).data());
    return e ? &e->identity : nullptr;
  }

};

TEST_F(IdentityDb, AbsentFileGivesEmptyTableAndLeavesEmptyFile) {
  EXPECT_EQ(quor_identity_db_load(&core_), 0);
  EXPECT_EQ(quor_identity_table(&core_), nullptr);
  // Needed beside the next check, since read_all returns nothing for an absent file as well.
  EXPECT_TRUE(exists(QUOR_IDENTITY_DB_FILE));
  EXPECT_TRUE(read_all(QUOR_IDENTITY_DB_FILE).empty());
}

// Every file that fails to load is moved aside whole; the table stays empty,
// and the next save writes a new file without touching the set-aside one.
TEST_F(IdentityDb, UnloadableFilesAreSetAsideNeverOverwritten) {
  Def good;
  good.map(2).text("version").uint(1).text("identities").array(1);
  good.map(5).text("uid").bytes(uid_of(1)).text("name").text("kept").text("has_privkey").boolean(false);
  good.text("num_signers").uint(0).text("signers").array(0);
  // The last five bytes are the empty array's head and the letters "ners", so the file ends inside
  // the text "signers". The identity before the cut is readable, yet the load must reject the
  // whole file and add nothing.
  Bytes truncated(good.out.begin(), good.out.end() - 5);

  struct Case {
    const char* what;
    Bytes file;
    const char* log;
  };
  // The first file is one byte over QUOR_IDENTITY_DB_MAX, 262144 + 1, so it meets the size check
  // at its nearest failing value.
  std::vector<Case> cases = {
      {"262145 bytes", Bytes(262145, 0xA0), "Invalid identity DB size: 262145"},
      {"root is an array", Def().array(1).uint(1).out, "Invalid identity DB format"},
      {"truncated map", truncated, "Invalid identity DB format"},
      {"not CBOR at all", Bytes{0xFF, 0xFF, 0x00}, "Invalid identity DB format"},
  };
  // Every damaged file in turn, within the same second too: each is kept
  // under a name of its own, and none replaces one kept before.
  std::vector<Bytes> kept;
  // Returns the contents of the set-aside copies, sorted, so the comparison depends neither on
  // their names nor on the order in which they are listed.
  auto kept_now = [] {
    std::vector<Bytes> out;
    for (const std::string& p : quor_test::set_aside_copies(".", QUOR_IDENTITY_DB_FILE)) out.push_back(read_all(p));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(QUOR_IDENTITY_DB_FILE);
    write_all(QUOR_IDENTITY_DB_FILE, c.file);
    g_log.clear();
    EXPECT_LT(quor_identity_db_load(&core_), 0);
    EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log;
    EXPECT_NE(g_log.find("Failed to load identity database"), std::string::npos);
    EXPECT_EQ(quor_identity_table(&core_), nullptr);
    kept.push_back(c.file);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept_now(), kept);
    // The core's list grows by one per case, from 1 to 4, since emptying the table does not
    // shorten it. The check is fatal because the next line indexes by this count.
    ASSERT_EQ(core_.set_aside_count, static_cast<int>(kept.size()));
    const quor_set_aside_file& last = core_.set_aside[core_.set_aside_count - 1];
    EXPECT_STREQ(last.file, QUOR_IDENTITY_DB_FILE);
    EXPECT_EQ(read_all(last.kept_as), c.file);
    EXPECT_NE(g_log.find(std::string("it was kept as ") + last.kept_as), std::string::npos) << g_log;
    // The first save after a failed load is the moment the damaged data could be lost: it must
    // create a new main file and leave the kept copies as they were.
    put(make_identity(9, "new", true));
    EXPECT_EQ(kept_now(), kept);
    quor_identity_db_clear(&core_);
    // Loading into an emptied table shows that the new file holds just the identity saved above,
    // with nothing from the damaged one.
    EXPECT_EQ(quor_identity_db_load(&core_), 1);
    EXPECT_NE(find(9), nullptr);
    quor_identity_db_clear(&core_);
  }
}

// A missing identities key counts as an empty table, not as damage: the load returns 0 and sets
// nothing aside.
TEST_F(IdentityDb, RootMapWithoutIdentitiesGivesEmptyTable) {
  write_all(QUOR_IDENTITY_DB_FILE, Def().map(1).text("version").uint(1).out);
  EXPECT_EQ(quor_identity_db_load(&core_), 0);
  EXPECT_EQ(quor_identity_table(&core_), nullptr);
  EXPECT_TRUE(quor_test::set_aside_copies(".", QUOR_IDENTITY_DB_FILE).empty());
}

TEST_F(IdentityDb, SaveAndLoadKeepEveryFieldOrderAndMode) {
  quor_identity a = make_identity(1, "alice", true);
  // Two uids of 32 bytes. The table takes ownership of this block and of genesis below, so both
  // come from the core's platform allocator and the test does not free them.
  a.contacts = static_cast<uint8_t(*)[32]>(quor_platform_malloc(64));
  memset(a.contacts[0], 2, 32);
  memset(a.contacts[1], 3, 32);
  a.num_contacts = 2;
  a.genesis = static_cast<uint8_t*>(quor_platform_malloc(3));
  memcpy(a.genesis, "\xA1\x61\x78", 3);
  a.genesis_len = 3;
  memset(a.head_hash, 0xAB, 32);
  a.has_head_hash = 1;
  // Set so that the 0 found after the load proves the flag was not carried through the file.
  a.join_enabled = 1;
  put(a);
  put(make_identity(2, "bob", false));
  put(make_identity(3, "carol", false));
  quor_host h1 = make_host(5, {"quor://10.0.0.1:37009", "relay://10.0.0.2:40000"}, 42, true);
  quor_identity_copy_field(h1.name, sizeof h1.name, "laptop", 6);
  quor_identity_copy_field(h1.role, sizeof h1.role, "desktop", 7);
  ASSERT_EQ(quor_identity_host_put(&core_, uid_of(1).data(), &h1), 0);
  quor_host h2 = make_host(6, {});
  ASSERT_EQ(quor_identity_host_put(&core_, uid_of(1).data(), &h2), 0);
  // Replacing bob keeps his place in the order.
  put(make_identity(2, "bobby", false));

  struct stat st;
  ASSERT_EQ(stat(QUOR_IDENTITY_DB_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Bytes first = read_all(QUOR_IDENTITY_DB_FILE);
  // Saving an unchanged table must give the same bytes again, so the encoding depends on the
  // table's contents and order alone.
  ASSERT_EQ(quor_identity_db_save(&core_), 0);
  EXPECT_EQ(read_all(QUOR_IDENTITY_DB_FILE), first);
  EXPECT_FALSE(exists("quor_identity_db.cbor.tmp"));

  // The load empties the table first, so the checks below see what the file held and not what was
  // left in memory.
  EXPECT_EQ(quor_identity_db_load(&core_), 3);
  std::vector<std::string> names;
  for (quor_identity_entry* e = quor_identity_table(&core_); e; e = static_cast<quor_identity_entry*>(e->hh.next))
    names.push_back(e->identity.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bobby", "carol"}));

  const quor_identity* got = find(1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->has_privkey, 1);
  EXPECT_EQ(got->join_enabled, 0);
  ASSERT_EQ(got->num_signers, 1);
  // Alice was made with n = 1, so the key bytes are 1 + 50 = 51.
  EXPECT_EQ(Bytes(got->signers[0].privkey, got->signers[0].privkey + 64), Bytes(64, 51));
  EXPECT_STREQ(got->signers[0].name, "main");
  ASSERT_EQ(got->num_contacts, 2);
  EXPECT_EQ(got->contacts[1][0], 3);
  EXPECT_EQ(Bytes(got->genesis, got->genesis + got->genesis_len), (Bytes{0xA1, 0x61, 0x78}));
  EXPECT_TRUE(got->has_head_hash);
  ASSERT_EQ(got->num_hosts, 2);
  const quor_host* front = got->hosts;  // the newest host goes first
  EXPECT_EQ(front->host_id[0], 6);
  const quor_host* h = front->next;
  EXPECT_STREQ(h->name, "laptop");
  EXPECT_STREQ(h->role, "desktop");
  EXPECT_EQ(h->last_seen, 42u);
  EXPECT_EQ(h->is_public, 1);
  ASSERT_EQ(h->num_transports, 2);
  EXPECT_STREQ(h->transports[1], "relay://10.0.0.2:40000");
  EXPECT_EQ(find(2)->has_privkey, 0);
  EXPECT_EQ(quor_identity_count_local(&core_), 1);
}

TEST_F(IdentityDb, ReadingToleratesOddFieldsAsDocumented) {
  // One byte more than the 47 that fit before the NUL. The load drops such a name whole instead of
  // cutting it, so the name comes back empty.
  const std::string name48(48, 'n');
  auto signer = [](Def& d, uint8_t k) {
    d.map(3).text("pubkey").bytes(Bytes(32, k)).text("has_privkey").boolean(false).text("name").text("s");
  };
  Def d;
  // Three identities and one bare number; the number is skipped, so the load reports 3.
  d.map(2).text("version").uint(1).text("identities").array(4);
  // name of 48 bytes, num_signers 5 with two signer maps
  d.map(5).text("uid").bytes(uid_of(1)).text("name").text(name48).text("has_privkey").boolean(false);
  d.text("num_signers").uint(5).text("signers").array(2);
  signer(d, 1);
  signer(d, 2);
  // num_signers 1 with two signer maps, head hash of 31 bytes
  d.map(6).text("uid").bytes(uid_of(2)).text("name").text("two").text("has_privkey").boolean(false);
  d.text("num_signers").uint(1).text("signers").array(2);
  signer(d, 3);
  signer(d, 4);
  d.text("head_hash").bytes(Bytes(31, 9));
  // unknown keys and wrongly typed values are skipped; keys in another order
  d.map(5).text("some_future_key").text("x").text("name").uint(7).text("uid").bytes(uid_of(3));
  // The number is passed over and the uid after it still counts, which leaves one contact. The
  // hosts array below mixes a number and a map in the same way.
  d.text("contacts").array(2).uint(1).bytes(uid_of(1));
  d.text("hosts").array(2).uint(0);
  d.map(2).text("host_id").bytes(Bytes(32, 8)).text("transports").array(5);
  // One transport more than a host can hold: the fifth is dropped and the host itself is kept.
  for (int i = 0; i < 5; i++) d.text("quor://1.2.3.4:" + std::to_string(i));
  // a non-map element of the identities array is skipped
  d.uint(12);
  write_all(QUOR_IDENTITY_DB_FILE, d.out);

  EXPECT_EQ(quor_identity_db_load(&core_), 3);
  ASSERT_NE(find(1), nullptr);
  EXPECT_STREQ(find(1)->name, "");
  // The smaller of the stated number and the signer maps present wins: 5 stated with 2 present
  // gives 2, and 1 stated with 2 present gives 1.
  EXPECT_EQ(find(1)->num_signers, 2);
  EXPECT_EQ(find(2)->num_signers, 1);
  EXPECT_EQ(find(2)->has_head_hash, 0);
  const quor_identity* three = find(3);
  EXPECT_STREQ(three->name, "");
  ASSERT_EQ(three->num_contacts, 1);
  EXPECT_EQ(three->contacts[0][0], 1);
  ASSERT_EQ(three->num_hosts, 1);
  EXPECT_EQ(three->hosts->num_transports, 4);
}

TEST_F(IdentityDb, SignersAddRemoveAndPrivateKeyFlag) {
  put(make_identity(1, "alice", true));
  const int writes_before = g_writes;
  quor_signer same = find(1)->signers[0];
  EXPECT_EQ(quor_identity_signer_add(&core_, uid_of(1).data(), &same), 0);
  EXPECT_EQ(g_writes, writes_before);  // nothing written for a known key

  quor_signer pub;
  memset(&pub, 0, sizeof pub);
  // Fifteen keys that differ in their first byte, 1 to 15, join the signer from make_identity and
  // fill all 16 slots.
  for (int i = 1; i < QUOR_SIGNERS_MAX; i++) {
    pub.pubkey[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(quor_identity_signer_add(&core_, uid_of(1).data(), &pub), 0);
  }
  pub.pubkey[0] = 200;
  EXPECT_EQ(quor_identity_signer_add(&core_, uid_of(1).data(), &pub), QUOR_ERR_FULL);  // a 17th

  uint8_t sid[32];
  // A signer id is the SHA-256 of the public key; the last argument, 0, selects SHA-256 over
  // SHA-224.
  mbedtls_sha256_ret(find(1)->signers[3].pubkey, 32, sid, 0);
  EXPECT_EQ(quor_identity_find_signer(&core_, uid_of(1).data(), sid), &find(1)->signers[3]);

  // Removing the only private-key signer clears the flag; later slots move down.
  EXPECT_EQ(quor_identity_signer_remove(&core_, uid_of(1).data(), find(1)->signers[0].pubkey), 0);
  EXPECT_EQ(find(1)->has_privkey, 0);
  EXPECT_EQ(find(1)->num_signers, 15);
  // Slot 0 now holds the key that was added first and sat in slot 1, so the remaining signers keep
  // their order.
  EXPECT_EQ(find(1)->signers[0].pubkey[0], 1);
  EXPECT_EQ(quor_identity_local_signer(&core_, uid_of(1).data()), nullptr);
  EXPECT_EQ(quor_identity_signer_remove(&core_, uid_of(1).data(), Bytes(32, 0xEE).data()), QUOR_ERR_NOT_FOUND);
  // Without a private key the identity no longer counts as local, but it stays in the table, and
  // the reload below still finds it with its 15 signers.
  EXPECT_EQ(quor_identity_count_local(&core_), 0);
  EXPECT_EQ(quor_identity_db_load(&core_), 1);
  EXPECT_EQ(find(1)->num_signers, 15);
}

TEST_F(IdentityDb, HostMergeRules) {
  put(make_identity(1, "alice", true));
  quor_host h = make_host(5, {"quor://10.0.0.1:1", "quor://10.0.0.2:2"}, 10);
  quor_identity_copy_field(h.name, sizeof h.name, "first", 5);
  ASSERT_EQ(quor_identity_host_put(&core_, uid_of(1).data(), &h), 0);
  EXPECT_EQ(g_signals, 1);

  // The steps run in order on one stored host, so each is judged against what the earlier ones
  // left behind.
  struct Step {
    const char* what;
    quor_host host;
    int writes;  // files written by this step
  };
  quor_host lower = h;
  lower.last_seen = 3;
  quor_host renamed = h;
  quor_identity_copy_field(renamed.name, sizeof renamed.name, "second", 6);
  quor_host made_public = h;
  made_public.is_public = 1;
  // Carries no name, a last_seen of 0 and no public flag, so one merge tests that these gaps leave
  // "first", 10 and public in place while the two transports give way to one.
  quor_host only_c = make_host(5, {"relay://10.0.0.3:3"});
  quor_host not_public_again = only_c;
  std::vector<Step> steps = {
      {"lower last_seen changes nothing", lower, 0},
      {"a set name is never replaced", renamed, 0},
      {"public is taken", made_public, 1},
      {"transports are replaced by C alone", only_c, 1},
      {"public is never cleared", not_public_again, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int w = g_writes, sig = g_signals;
    EXPECT_EQ(quor_identity_host_put(&core_, uid_of(1).data(), &s.host), 0);
    // A save may call write more than once, so any rise counts as 1. Change signals are compared
    // exactly below: one for a step that saved, none for one that changed nothing.
    EXPECT_EQ(g_writes > w ? 1 : 0, s.writes);
    EXPECT_EQ(g_signals - sig, s.writes);
  }
  const quor_host* got = quor_identity_host_find(&core_, uid_of(1).data(), Bytes(32, 5).data());
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name, "first");
  EXPECT_EQ(got->is_public, 1);
  EXPECT_EQ(got->last_seen, 10u);
  ASSERT_EQ(got->num_transports, 1);
  EXPECT_STREQ(got->transports[0], "relay://10.0.0.3:3");

  // The merged host has one transport. Adding the same one again succeeds without using a slot,
  // three new ones fill the four slots, and the next is refused.
  EXPECT_EQ(quor_identity_host_add_transport(&core_, uid_of(1).data(), got->host_id, "relay://10.0.0.3:3"), 0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(quor_identity_host_add_transport(&core_, uid_of(1).data(), got->host_id,
                                               ("quor://1.1.1.1:" + std::to_string(i)).c_str()),
              0);
  EXPECT_EQ(quor_identity_host_add_transport(&core_, uid_of(1).data(), got->host_id, "quor://9.9.9.9:9"), QUOR_ERR_FULL);
  EXPECT_EQ(quor_identity_host_put(&core_, uid_of(7).data(), &h), QUOR_ERR_NOT_FOUND);
}

TEST_F(IdentityDb, PublishOwnHostGoesToLocalIdentitiesOnly) {
  // Must be set before publishing, which takes the host's name from the core at the time of the
  // call.
  strcpy(core_.host_name, "workstation");
  put(make_identity(1, "alice", true));
  put(make_identity(2, "contact", false));
  quor_core_publish_own_host(&core_);
  const quor_host* h = quor_identity_host_find(&core_, uid_of(1).data(), core_.host_id);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "workstation");
  EXPECT_EQ(h->is_public, 1);
  // Publishing supplies id, name and the public flag but no transports.
  EXPECT_EQ(h->num_transports, 0);
  EXPECT_EQ(quor_identity_host_list(&core_, uid_of(2).data()), nullptr);
}

TEST_F(IdentityDb, ContactsAndRemoval) {
  put(make_identity(1, "alice", true));
  put(make_identity(2, "bob", false));
  EXPECT_EQ(quor_identity_contact_add(&core_, uid_of(1).data(), uid_of(2).data()), 0);
  const int w = g_writes;
  EXPECT_EQ(quor_identity_contact_add(&core_, uid_of(1).data(), uid_of(2).data()), 0);
  // Adding a known contact succeeds, so the unchanged write count is what shows that nothing was
  // saved.
  EXPECT_EQ(g_writes, w);
  EXPECT_TRUE(quor_identity_is_contact(&core_, uid_of(1).data(), uid_of(2).data()));
  EXPECT_EQ(quor_identity_contact_add(&core_, uid_of(5).data(), uid_of(2).data()), QUOR_ERR_NOT_FOUND);
  EXPECT_EQ(quor_identity_contact_add(&core_, nullptr, uid_of(2).data()), QUOR_ERR_ARG);

  // A deep copy survives the removal of the table's record.
  quor_identity copy;
  // The get clears its output first, so copy may be uninitialized here.
  ASSERT_EQ(quor_identity_get(&core_, uid_of(1).data(), &copy), QUOR_OK);
  EXPECT_EQ(quor_identity_remove(&core_, uid_of(1).data()), 0);
  EXPECT_EQ(quor_identity_remove(&core_, uid_of(1).data()), QUOR_ERR_NOT_FOUND);
  EXPECT_EQ(copy.num_contacts, 1);
  // Reads the contact block after the table's own was released, so it holds only if the copy has
  // memory of its own; the test must then free that copy.
  EXPECT_EQ(copy.contacts[0][0], 2);
  quor_identity_record_free(&copy);
  EXPECT_EQ(quor_identity_get(&core_, uid_of(1).data(), &copy), QUOR_ERR_NOT_FOUND);
  // Bob alone is left in the file, so the removal was saved and not just made in memory.
  EXPECT_EQ(quor_identity_db_load(&core_), 1);
}

TEST_F(IdentityDb, ExportCarriesNoPrivateKey) {
  put(make_identity(1, "alice", true));
  uint8_t buf[2048];
  size_t n = 0;
  ASSERT_EQ(quor_identity_export(&core_, uid_of(1).data(), buf, sizeof buf, &n), 0);
  quor_cbor_reader r;
  quor_cbor_value v;
  ASSERT_EQ(quor_cbor_reader_init(&r, buf, n), 0);
  int pairs = 0;
  quor_cbor_value it;
  ASSERT_EQ(quor_cbor_value_enter(&r.top, &it), 0);
  while (!quor_cbor_value_at_end(&it)) {
    // Inside a map the reader meets keys and values as separate items, so one pair takes two
    // advances.
    quor_cbor_value_advance(&it);
    quor_cbor_value_advance(&it);
    pairs++;
  }
  EXPECT_EQ(pairs, 3);  // uid, name, signers: no hosts, no head hash
  ASSERT_EQ(quor_cbor_find_path(&r, buf, n, "signers.0.pubkey", &v), 0);
  EXPECT_EQ(quor_cbor_find_path(&r, buf, n, "signers.0.privkey", &v), -1);
  // Searches the raw output for 16 bytes of the private key, which would find it under any field
  // name. The key is all 51s while the uid is 1s and the public key 101s, so neither can match by
  // chance.
  const Bytes needle(find(1)->signers[0].privkey, find(1)->signers[0].privkey + 16);
  EXPECT_EQ(std::search(buf, buf + n, needle.begin(), needle.end()), buf + n);
  // The map head, the key "uid" and its value alone take 1 + 4 + 34 = 39 bytes, so 40 cannot hold
  // the document.
  EXPECT_EQ(quor_identity_export(&core_, uid_of(1).data(), buf, 40, &n), QUOR_ERR_FULL);
  EXPECT_EQ(quor_identity_export(&core_, uid_of(2).data(), buf, sizeof buf, &n), QUOR_ERR_NOT_FOUND);
}

// A process that saves as fast as it can is killed at some point of its burst;
// the file it leaves must load and hold every identity whose save returned.
TEST_F(IdentityDb, KillDuringBurstOfSavesNeverLosesAnIdentity) {
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    // Removes the previous round's file, so that what loads below was saved in this round.
    unlink(QUOR_IDENTITY_DB_FILE);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipefd[0]);
      // The fork copies the parent's table, so the child empties its copy and numbers its
      // identities from 0 again.
      quor_identity_db_clear(&core_);
      for (int i = 0; i < 250; i++) {
        quor_identity id = make_identity(static_cast<uint8_t>(i), "burst", true);
        // Leaves through _exit, so the child runs no test or exit handlers inherited from the
        // parent. An exit code here makes the WIFSIGNALED check fail in the parent.
        if (quor_identity_save(&core_, &id) != 0) _exit(2);
        uint8_t done = static_cast<uint8_t>(i);
        // Sent after the save has returned, so the number of bytes in the pipe never exceeds the
        // number of finished saves.
        if (write(pipefd[1], &done, 1) != 1) _exit(3);
      }
      // Keeps the child alive once its burst is over, so that it still ends by the signal.
      for (;;) pause();
    }
    // The parent must drop its own write end, or the read loop after the kill would wait forever
    // instead of seeing the end of the pipe.
    close(pipefd[1]);
    // Kill after a different number of completed saves in each round.
    const int kill_after = 20 + round * 60;
    int completed = 0;
    uint8_t b;
    while (completed < kill_after && read(pipefd[0], &b, 1) == 1) completed++;
    kill(child, SIGKILL);
    while (read(pipefd[0], &b, 1) == 1) completed++;  // saves that finished before the kill
    close(pipefd[0]);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    quor_identity_db_clear(&core_);
    int loaded = quor_identity_db_load(&core_);
    // May be more than completed: the kill can fall after a save replaced the file but before its
    // byte was sent.
    EXPECT_GE(loaded, completed);
    // The uids were saved in rising order from 0, so the first completed ones are exactly those
    // whose saves returned.
    for (int i = 0; i < completed; i++) EXPECT_NE(find(static_cast<uint8_t>(i)), nullptr) << i;
    EXPECT_TRUE(quor_test::set_aside_copies(".", QUOR_IDENTITY_DB_FILE).empty());
  }
}

}  // namespace
