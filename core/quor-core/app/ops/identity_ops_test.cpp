// The identity and contact handlers inside one process: requests go through
// the real core-from-app server; replies are caught at its send function.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/app/ops/service_ops.h"
#include "quor-core/app/registry.h"
#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Replies caught since the last clear. call_big empties it before each request, so its size
// afterwards is the number of answers to that request.
std::vector<Bytes> g_sent;
// Counts writes by the file layer. Tests compare it before and after a call to see whether the
// handler saved; the absolute value means nothing.
int g_writes = 0;

// Takes the place of the server's send function. The bytes are copied because handlers build
// replies on the stack or free them right after sending.
int capture_send(quor_rpc_request*, const uint8_t* data, size_t len) {
  g_sent.emplace_back(data, data + len);
  return 0;
}

// Passes each write on to the real one, so files do reach the disk and can be loaded again, as the
// contact test does.
ssize_t counting_write(int fd, const void* buf, size_t n) {
  g_writes++;
  return write(fd, buf, n);
}

int quiet_vprintf(const char*, va_list) { return 0; }

// Definite-length CBOR for request arguments.
struct Out {
  Bytes b;
  // Writes a CBOR head: the major type in the top three bits, then the length in its shortest
  // form. A map of 1 is A1, 32 bytes begin with 58 20, and 16385 bytes begin with 59 40 01.
  // Lengths above 65535 are not supported: only the low 16 bits would be written.
  Out& head(uint8_t major, uint64_t n) {
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
      b.push_back(static_cast<uint8_t>(m | n));
    } else if (n < 256) {
      b.push_back(m | 24);
      b.push_back(static_cast<uint8_t>(n));
    } else {
      b.push_back(m | 25);
      b.push_back(static_cast<uint8_t>(n >> 8));
      b.push_back(static_cast<uint8_t>(n));
    }
    return *this;
  }
  // Announces the element count only; the caller must append exactly that many items. A map of n
  // needs n keys and n values.
  Out& array(uint64_t n) { return head(4, n); }
  Out& map(uint64_t n) { return head(5, n); }
  Out& text(const std::string& s) {
    head(3, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Out& bytes(const Bytes& v) {
    head(2, v.size());
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Out& boolean(bool v) {
    b.push_back(v ? 0xF5 : 0xF4);
    return *this;
  }
};

// One captured reply, read by dotted path such as "data.0.uid", where a number picks an array
// element. The readers return a marker for a missing value instead of failing, so the comparison
// in the test reports it.
struct Reply {
  Bytes msg;
  bool ok() const { return find("ack"); }
  bool find(const char* path, quor_cbor_value* out = nullptr) const {
    quor_cbor_reader r;
    quor_cbor_value v;
    if (quor_cbor_find_path(&r, msg.data(), msg.size(), path, &v) != 0) return false;
    if (out) *out = v;
    return true;
  }
  // Returns 0 when the reply has no error code, which the tables below use to mean that the
  // request was allowed.
  int code() const {
    quor_cbor_value v;
    int32_t c = 0;
    if (!find("data.code", &v)) return 0;
    quor_cbor_get_int(&v, &c);
    return c;
  }
  std::string text(const char* path) const {
    quor_cbor_value v;
    char buf[512] = {0};
    size_t n;
    if (!find(path, &v) || quor_cbor_get_text(&v, buf, sizeof buf, &n) != 0) return "<none>";
    return std::string(buf, n);
  }
  Bytes bytes(const char* path) const {
    quor_cbor_value v;
    size_t n;
    if (!find(path, &v)) return {};
    const uint8_t* d = quor_cbor_bytes_ref(&v, &n);
    return d ? Bytes(d, d + n) : Bytes{};
  }
  // Has three results: 1, 0, and -1 for missing or not a boolean, so a missing answer cannot pass
  // for false.
  int boolean(const char* path) const {
    quor_cbor_value v;
    bool b;
    if (!find(path, &v) || quor_cbor_get_bool(&v, &b) != 0) return -1;
    return b;
  }
  // Counts by stepping through the container. In a map the steps cover keys and values alike, so
  // the count is halved. An empty container gives 0, and a missing path gives -1.
  int count(const char* path) const {
    quor_cbor_value v, it;
    if (!find(path, &v) || quor_cbor_value_enter(&v, &it) != 0) return -1;
    int n = 0;
    while (!quor_cbor_value_at_end(&it) && quor_cbor_value_advance(&it) == 0) n++;
    return quor_cbor_value_type(&v) == CBOR_TYPE_MAP ? n / 2 : n;
  }
};

Bytes uid_of(uint8_t n) { return Bytes(32, n); }

// Runs the handlers against a real core with two callers: admin_, which has the admin flag, and
// app_, which has not. Requests enter at the server's receive function, so permission checks and
// argument decoding are part of what is tested.
class IdentityOps : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_core("identity_ops_", quiet_vprintf, 0x55));
    quor_fs_set_write(counting_write);
    // Both tables start empty, so a test can rely on positions in a list, such as its first
    // identity being data.0.
    quor_identity_db_clear(&core_);
    quor_apps_db_clear(&core_);
    quor_host_ops_bind(&core_);
    quor_admin_ops_bind(&core_);
    quor_grant_ops_bind(&core_);
    quor_identity_ops_bind(&core_);
    quor_core_app_rpc_init(&core_);
    ASSERT_NE(core_.app_rpc, nullptr);
    // Can be set only after the server has been created by the init call above, and must be set
    // before the first request.
    core_.app_rpc->send = capture_send;
    admin_ = service(1, true);
    app_ = service(2, false);
    // The service entries alone only describe the caller; grants and contact visibility are kept
    // in the application table, so both callers are registered there too.
    quor_app_get_or_create(&core_, admin_.wsid, "admin", true);
    quor_app_get_or_create(&core_, app_.wsid, "app", false);
    g_sent.clear();
  }
  void TearDown() override {
    quor_identity_db_clear(&core_);
    quor_apps_db_clear(&core_);
    close_core();
  }

  // Builds a caller whose 32-byte wsid is n repeated, so different numbers give different
  // applications.
  static quor_service_entry service(uint8_t n, bool admin) {
    quor_service_entry s;
    memset(&s, 0, sizeof s);
    memset(s.wsid, n, 32);
    snprintf(s.name, sizeof s.name, "app%d", n);
    s.admin = admin ? 1 : 0;
    return s;
  }

  Reply call(quor_service_entry& who, const char* op, const Bytes& args) {
    // Large enough for the oversize cases of 16385 bytes together with the op, args and id around
    // them.
    std::vector<uint8_t> buf(20000);
    return call_big(who, op, args, buf);
  }
  // call with a request buffer of the caller's size.
  Reply call_big(quor_service_entry& who, const char* op, const Bytes& args, std::vector<uint8_t>& buf_) {
    // Wraps the call as a map of op, args and id. The arguments are inserted as raw bytes, so they
    // must already be one complete CBOR array.
    uint8_t* buf = buf_.data();
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, buf, buf_.size());
    quor_cbor_put_text(&w, "op", op);
    quor_cbor_put_raw(&w, "args", args.data(), args.size());
    quor_cbor_put_int(&w, "id", ++next_id_);
    size_t n = quor_cbor_writer_finish(&w);
    g_sent.clear();
    quor_rpc_server_receive(core_.app_rpc, nullptr, &who, buf, n);
    // An EXPECT and not an ASSERT, because a gtest ASSERT cannot be used in a function that
    // returns a value. With no answer at all, an empty Reply goes back and the readers give their
    // missing markers.
    EXPECT_EQ(g_sent.size(), 1u) << op << " must answer exactly once";
    return Reply{g_sent.empty() ? Bytes{} : g_sent.back()};
  }

  // A local identity made through identity.create; its uid.
  Bytes create(const std::string& name) {
    Reply r = call(admin_, "identity.create", Out().array(1).text(name).b);
    EXPECT_TRUE(r.ok());
    return r.bytes("data.uid");
  }

  // A contact identity with one public signer, put straight into the table.
  void add_contact(uint8_t n, const char* name) {
    // The zero fill leaves has_privkey at 0, which is what makes this a contact and not a local
    // identity. Its uid and its signer's public key are both n repeated.
    quor_identity id;
    memset(&id, 0, sizeof id);
    memset(id.uid, n, 32);
    strcpy(id.name, name);
    memset(id.signers[0].pubkey, n, 32);
    id.num_signers = 1;
    ASSERT_EQ(quor_identity_save(&core_, &id), 0);
  }

  // Looks the record up in the core's table on each call, so checks see the state after the last
  // request. Null means the uid is not there.
  const quor_identity* find(const Bytes& uid) {
    quor_identity_entry* e = quor_identity_find(&core_, uid.data());
    return e ? &e->identity : nullptr;
  }

  quor_service_entry admin_, app_;
  int32_t next_id_ = 0;
};

// The cases build on each other: each runs on the identity as the previous one left it, so their
// order matters.
TEST_F(IdentityOps, UpdateAppliesEachChangeAndSavesOnlyWhenSomethingChanged) {
  Bytes uid = create("alice");
  // Gives the identity a host beforehand, so that the hosts case proves that the list is replaced:
  // with merging, two hosts would remain.
  quor_host h;
  memset(&h, 0, sizeof h);
  h.host_id[0] = 9;
  strcpy(h.transports[0], "quor://10.0.0.1:1");
  h.num_transports = 1;
  ASSERT_EQ(quor_identity_host_put(&core_, uid.data(), &h), 0);

  int writes = g_writes;
  Reply r = call(admin_, "identity.update", Out().array(2).bytes(uid).map(0).b);
  EXPECT_EQ(r.boolean("data.success"), 1);
  EXPECT_EQ(g_writes, writes);  // {} writes nothing

  // A change map, a check on the stored record, and whether the file should have been written. A
  // case with saves = false shows that the ignored value left the old one in place.
  struct Case {
    const char* what;
    Bytes changes;
    std::function<void(const quor_identity*)> check;
    bool saves;
  };
  const std::string n48(48, 'x'), n49(49, 'y');
  std::vector<Case> cases = {
      {"name of 48 bytes is cut to 47", Out().map(1).text("name").text(n48).b,
       [&](const quor_identity* id) { EXPECT_EQ(std::string(id->name), n48.substr(0, 47)); }, true},
      {"name of 49 bytes is ignored", Out().map(1).text("name").text(n49).b,
       [&](const quor_identity* id) { EXPECT_EQ(std::string(id->name), n48.substr(0, 47)); }, false},
      {"hosts replace the list (a non-map element is skipped)",
       Out().map(1).text("hosts").array(2).map(3).text("hostId").bytes(Bytes(32, 7)).text("role").text("desktop")
           .text("transports").array(1).text("relay://10.0.0.9:9").boolean(true).b,
       [&](const quor_identity* id) {
         // Two elements were sent, but the second is the boolean true and is skipped, so one host
         // remains. The host put in at the start of the test is gone.
         ASSERT_EQ(id->num_hosts, 1);
         EXPECT_EQ(id->hosts->host_id[0], 7);
         EXPECT_STREQ(id->hosts->role, "desktop");
         EXPECT_STREQ(id->hosts->transports[0], "relay://10.0.0.9:9");
       },
       true},
      {"an empty hosts array clears them", Out().map(1).text("hosts").array(0).b,
       [&](const quor_identity* id) { EXPECT_EQ(id->hosts, nullptr); }, true},
      {"headHash of 32 bytes", Out().map(1).text("headHash").bytes(Bytes(32, 0xCD)).b,
       [&](const quor_identity* id) {
         EXPECT_TRUE(id->has_head_hash);
         EXPECT_EQ(id->head_hash[5], 0xCD);
       },
       true},
      {"headHash of 31 bytes is ignored", Out().map(1).text("headHash").bytes(Bytes(31, 0xEE)).b,
       [&](const quor_identity* id) { EXPECT_EQ(id->head_hash[5], 0xCD); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writes = g_writes;
    // The array head announces two elements but only the uid is written; the encoded changes map
    // appended next is the second.
    Bytes args = Out().array(2).bytes(uid).b;
    args.insert(args.end(), c.changes.begin(), c.changes.end());
    r = call(admin_, "identity.update", args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(g_writes > writes, c.saves);
    c.check(find(uid));
  }
  EXPECT_EQ(call(admin_, "identity.update", Out().array(2).bytes(uid).text("x").b).text("data.msg"),
            "Argument 2 must be object");
  EXPECT_EQ(call(admin_, "identity.update", Out().array(2).bytes(uid_of(3)).map(0).b).code(), 404);
}

// Follows one identity through its signer count: 1 from creation, 3 after two created signers, 16
// after thirteen added keys, then 15 after a removal.
TEST_F(IdentityOps, SignerOperations) {
  Bytes uid = create("alice");
  Reply r = call(admin_, "identity.signer.create", Out().array(2).bytes(uid).text("phone").b);
  ASSERT_TRUE(r.ok());
  Bytes created = r.bytes("data.pubkey");
  ASSERT_EQ(created.size(), 32u);
  ASSERT_EQ(find(uid)->num_signers, 2);
  EXPECT_STREQ(find(uid)->signers[1].name, "phone");
  EXPECT_EQ(find(uid)->signers[1].has_privkey, 1);
  // Without a name argument the signer gets the default name. It is the third signer, at index 2.
  r = call(admin_, "identity.signer.create", Out().array(1).bytes(uid).b);
  EXPECT_STREQ(find(uid)->signers[2].name, "Signer");

  // This key is already present, so the request succeeds but reports that nothing was added; the
  // name "again" does not make it a new signer.
  r = call(admin_, "identity.signer.add", Out().array(3).bytes(uid).bytes(created).text("again").b);
  EXPECT_EQ(r.boolean("data.added"), 0);
  for (uint8_t k = 0; k < 13; k++) {
    // Filler keys; all zero bytes would be a key of small order.
    r = call(admin_, "identity.signer.add", Out().array(2).bytes(uid).bytes(Bytes(32, static_cast<uint8_t>(k + 1))).b);
    EXPECT_EQ(r.boolean("data.added"), 1);
  }
  EXPECT_EQ(find(uid)->num_signers, 16);
  // The identity now has 16 signers, so a new and otherwise acceptable key is refused.
  r = call(admin_, "identity.signer.add", Out().array(2).bytes(uid).bytes(Bytes(32, 0xFE)).b);
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.text("data.msg"), "Failed to add signer to identity");

  Reply list = call(admin_, "identity.list", Out().array(0).b);
  // Signers 0 to 2 were generated, so index 3 is the first filler key. The id is read from the
  // list because the test does not compute signer ids itself.
  Bytes sid = list.bytes("data.0.signers.3.signerId");
  ASSERT_EQ(sid.size(), 32u);
  r = call(admin_, "identity.signer.remove", Out().array(2).bytes(uid).bytes(sid).b);
  EXPECT_EQ(r.boolean("data"), 1);
  EXPECT_EQ(find(uid)->num_signers, 15);
  // Repeating the same removal must find nothing, which shows that the first one really took this
  // signer away.
  r = call(admin_, "identity.signer.remove", Out().array(2).bytes(uid).bytes(sid).b);
  EXPECT_EQ(r.text("data.msg"), "Signer not found in identity");

  struct Bad {
    const char* op;
    Bytes args;
    int code;
    const char* msg;
  };
  // Each row fails at a different check: wrong type, wrong length, unknown identity, second
  // argument wrong, second argument missing. The join operation uses its own code, 8, for a bad
  // uid.
  const Bad bad[] = {
      {"identity.signer.create", Out().array(1).text("x").b, 400, "Argument 1 (identityUid) must be Buffer(32)"},
      {"identity.signer.create", Out().array(1).bytes(Bytes(31, 1)).b, 400, "Argument 1 (identityUid) must be 32 bytes"},
      {"identity.signer.create", Out().array(1).bytes(uid_of(4)).b, 404, "Identity not found"},
      {"identity.signer.add", Out().array(2).bytes(uid).bytes(Bytes(33, 1)).b, 400, "Argument 2 (pubkey) must be 32 bytes"},
      {"identity.signer.remove", Out().array(1).bytes(uid).b, 400, "Argument 2 (signerId) must be Buffer(32)"},
      {"identity.join.enable", Out().array(1).bytes(Bytes(3, 1)).b, 8, "Invalid uid argument"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.msg);
    r = call(admin_, b.op, b.args);
    EXPECT_EQ(r.code(), b.code);
    EXPECT_EQ(r.text("data.msg"), b.msg);
  }
}

// What an app without admin rights sees: its granted identities and, after each
// local one, the contacts it may see.
TEST_F(IdentityOps, ListAndGetForAnAppFollowGrantsAndContactVisibility) {
  Bytes alice = create("alice");
  add_contact(20, "bob");
  add_contact(21, "carol");
  add_contact(22, "dave");  // nobody's contact
  // Alice has two contacts, so the allow list set further down can show one and hide the other.
  ASSERT_EQ(quor_identity_contact_add(&core_, alice.data(), uid_of(20).data()), 0);
  ASSERT_EQ(quor_identity_contact_add(&core_, alice.data(), uid_of(21).data()), 0);

  Reply r = call(app_, "identity.list", Out().array(0).b);
  EXPECT_EQ(r.count("data"), 0);

  // The grant covers alice only. Bob becomes readable through her contact list and not through a
  // grant of his own.
  ASSERT_EQ(quor_app_grant_identity(&core_, app_.wsid, alice.data()), 0);
  const uint8_t allowed[1][32] = {{20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
                                   20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20}};
  ASSERT_EQ(quor_app_set_contacts(&core_, app_.wsid, alice.data(), QUOR_CONTACTS_ALLOW, allowed, 1), 0);
  r = call(app_, "identity.list", Out().array(0).b);
  // Alice and then bob: carol is a contact but is not on the allow list, and dave is not a
  // contact. Her own entry therefore counts one contact as well, although two are stored.
  ASSERT_EQ(r.count("data"), 2);
  EXPECT_EQ(r.bytes("data.0.uid"), alice);
  EXPECT_EQ(r.count("data.0.contacts"), 1);
  EXPECT_FALSE(r.find("data.0.signers"));
  EXPECT_EQ(r.bytes("data.1.uid"), uid_of(20));
  EXPECT_EQ(r.boolean("data.1.privkey"), 0);

  struct Access {
    uint8_t uid;
    int code;  // 0: allowed
  };
  // Bob is allowed as a visible contact, carol is refused because she is hidden from this
  // application, and dave because he is nobody's contact although he is in the table.
  const Access access[] = {{20, 0}, {21, 403}, {22, 403}};
  for (const Access& a : access) {
    SCOPED_TRACE(a.uid);
    r = call(app_, "identity.get", Out().array(1).bytes(uid_of(a.uid)).b);
    EXPECT_EQ(r.code(), a.code);
    if (a.code == 0) {
      // The key exists with an empty array, since a contact has no contact list to show. A missing
      // key would give -1 here.
      EXPECT_EQ(r.count("data.contacts"), 0);
      EXPECT_FALSE(r.find("data.signers"));
    }
  }
  r = call(app_, "identity.get", Out().array(1).bytes(alice).b);
  EXPECT_EQ(r.count("data.contacts"), 1);
  r = call(admin_, "identity.list", Out().array(0).b);
  // An admin sees the whole table, dave included, and both of alice's contacts in the first entry.
  EXPECT_EQ(r.count("data"), 4);
  EXPECT_EQ(r.count("data.0.contacts"), 2);
  EXPECT_EQ(r.count("data.0.signers"), 1);
}

TEST_F(IdentityOps, ImportReadsOnlyWhatAnExportCarries) {
  // A document with more in it than an import may take over: a private key, a signer that is not a
  // map, a host name, and a host without transports. The checks below show what is kept.
  Out doc;
  doc.map(5).text("uid").bytes(uid_of(40)).text("name").text("erin");
  doc.text("signers").array(3);
  doc.map(3).text("signerId").bytes(Bytes(32, 0xAA)).text("pubkey").bytes(Bytes(32, 1)).text("name").text("main");
  // The import must succeed and yet store nothing of this private key; otherwise the identity
  // could count as a local one.
  doc.map(2).text("pubkey").bytes(Bytes(32, 2)).text("privkey").bytes(Bytes(64, 3));
  doc.text("not a signer");
  doc.text("headHash").bytes(Bytes(32, 4));
  doc.text("hosts").array(2);
  doc.map(4).text("host_id").bytes(Bytes(32, 5)).text("name").text("desk").text("role").text("dht");
  doc.text("transports").array(1).text("quor://10.1.1.1:37009");
  doc.map(1).text("host_id").bytes(Bytes(32, 6));  // no transports: not merged
  Reply r = call(admin_, "identity.contact.import", Out().array(1).bytes(doc.b).b);
  ASSERT_TRUE(r.ok()) << r.text("data.msg");
  EXPECT_EQ(r.text("data.name"), "erin");
  const quor_identity* id = find(uid_of(40));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->has_privkey, 0);
  // Three elements were sent, and the text element is passed over without failing the import.
  ASSERT_EQ(id->num_signers, 2);
  EXPECT_EQ(id->signers[1].has_privkey, 0);
  EXPECT_EQ(id->signers[1].privkey[0], 0);
  EXPECT_TRUE(id->has_head_hash);
  ASSERT_EQ(id->num_hosts, 1);
  EXPECT_STREQ(id->hosts->name, "");  // a host name is not imported
  EXPECT_STREQ(id->hosts->role, "dht");

  struct Bad {
    const char* what;
    Bytes arg;
    int code;
    const char* msg;
  };
  const Bad bad[] = {
      {"same uid again", Out().bytes(doc.b).b, 202, "Identity already exists."},
      {"not a buffer", Out().text("x").b, 76, "Expected argument 1 to be Buffer"},
      {"too large", Out().bytes(Bytes(16385, 0xA0)).b, 76, "Import data too large"},
      {"no uid", Out().bytes(Out().map(1).text("name").text("x").b).b, 76,
       "Invalid import format - expected { uid, name, signers }"},
      {"uid of 31", Out().bytes(Out().map(1).text("uid").bytes(Bytes(31, 1)).b).b, 76, "Invalid uid field"},
      {"name of 48", Out().bytes(Out().map(2).text("uid").bytes(uid_of(41)).text("name").text(std::string(48, 'n')).b).b,
       76, "Missing or invalid name field"},
      {"empty signers",
       Out().bytes(Out().map(3).text("uid").bytes(uid_of(41)).text("name").text("f").text("signers").array(0).b).b, 76,
       "Identity has no signers"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // The array head announces one element, and the encoded argument of the case is appended as
    // that element. In all rows but "not a buffer" it is a byte string with the document inside.
    Bytes args = Out().array(1).b;
    args.insert(args.end(), b.arg.begin(), b.arg.end());
    r = call(admin_, "identity.contact.import", args);
    EXPECT_EQ(r.code(), b.code);
    EXPECT_EQ(r.text("data.msg"), b.msg);
  }
  // The name and signer cases used uid 41 and were refused, so nothing of it may be left in the
  // table.
  EXPECT_EQ(find(uid_of(41)), nullptr);
}

TEST_F(IdentityOps, ContactAddRemoveAndExportErrors) {
  Bytes alice = create("alice");
  add_contact(30, "bob");
  const std::string import_first =
      "Remote identity not found in database. Import it first with identity.contact.import.";
  EXPECT_EQ(call(admin_, "identity.contact.add", Out().array(2).bytes(alice).bytes(uid_of(31)).b).text("data.msg"),
            import_first);
  EXPECT_EQ(call(admin_, "identity.contact.add", Out().array(2).bytes(uid_of(31)).bytes(alice).b).text("data.msg"),
            "Local identity not found.");
  // Adding the same contact twice succeeds both times, but the list still holds it once.
  for (int i = 0; i < 2; i++) {
    Reply r = call(admin_, "identity.contact.add", Out().array(2).bytes(alice).bytes(uid_of(30)).b);
    EXPECT_EQ(r.boolean("data"), 1);
  }
  EXPECT_EQ(find(alice)->num_contacts, 1);

  Reply r = call(admin_, "identity.export", Out().array(1).bytes(Bytes(5, 1)).b);
  EXPECT_EQ(r.code(), 8);
  EXPECT_EQ(r.text("data.msg"), "Missing export uid argument, expecting Buffer(32)");
  // An unknown uid gives the general export failure and not a 404.
  r = call(admin_, "identity.export", Out().array(1).bytes(uid_of(31)).b);
  EXPECT_EQ(r.code(), 343);

  r = call(admin_, "identity.remove", Out().array(1).bytes(uid_of(30)).b);
  EXPECT_EQ(r.boolean("data"), 1);
  r = call(admin_, "identity.remove", Out().array(1).bytes(uid_of(30)).b);
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(call(admin_, "identity.remove", Out().array(1).text("x").b).text("data.msg"),
            "Argument 1 (uid) must be Buffer(32)");
  // A contact that left the table is skipped in the list.
  r = call(admin_, "identity.contact.list", Out().array(1).bytes(alice).b);
  // The removal took bob's record, but alice still stores his uid: the list skips it here, while
  // num_contacts below is still 1.
  EXPECT_EQ(r.count("data"), 0);
  // Everything above is on disk.
  quor_identity_db_clear(&core_);
  // The table was emptied just before, so whatever the lookup now returns came from the file.
  EXPECT_EQ(quor_identity_db_load(&core_), 1);
  EXPECT_EQ(find(alice)->num_contacts, 1);
}

// Ed25519 signatures are deterministic, so equal input gives equal bytes. Comparing with the
// signature made without a claim therefore shows whether a claim was signed or dropped.
TEST_F(IdentityOps, SignTakesTheClaimOnlyBetweenFiveAnd512Bytes) {
  Bytes alice = create("alice");
  // A null claim leaves the third argument out altogether, which differs from sending an empty
  // one. Identity and data stay the same in each call, so only the claim can change the result.
  auto sign = [&](const Bytes* claim) {
    Out o;
    o.array(claim ? 3 : 2).bytes(alice).bytes(Bytes(32, 7));
    if (claim) o.bytes(*claim);
    return call(admin_, "identity.sign", o.b).bytes("data.sign");
  };
  const Bytes none = sign(nullptr);
  const Bytes four(4, 1), five(5, 1), max(512, 1), over(513, 1);
  EXPECT_EQ(sign(&four), none);
  EXPECT_EQ(sign(&over), none);
  EXPECT_NE(sign(&five), none);
  EXPECT_NE(sign(&max), none);

  struct Bad {
    Bytes args;
    int code;
    const char* msg;
  };
  // The last row is one byte over the 16384 that may be signed. It shares its message with empty
  // data, while data of the wrong type has a message of its own.
  const Bad bad[] = {
      {Out().array(2).bytes(Bytes(31, 0)).bytes(Bytes(1, 0)).b, 345, "Invalid uid."},
      {Out().array(2).bytes(uid_of(50)).bytes(Bytes(1, 0)).b, 345, "No local signer for identity."},
      {Out().array(2).bytes(alice).text("x").b, 345, "Invalid data: expected Buffer."},
      {Out().array(2).bytes(alice).bytes(Bytes{}).b, 345, "Data too large or empty."},
      {Out().array(2).bytes(alice).bytes(Bytes(16385, 0)).b, 345, "Data too large or empty."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.msg);
    Reply r = call(admin_, "identity.sign", b.args);
    EXPECT_EQ(r.code(), b.code);
    EXPECT_EQ(r.text("data.msg"), b.msg);
  }
}

}  // namespace

namespace {

// A small-order key (the neutral point) and the signature that a check
// without the small-order refusal would take for every message.
const Bytes kNeutralKey = [] {
  // A point is encoded by its y coordinate with the low byte first; the neutral point has y = 1,
  // hence 01 followed by zeros.
  Bytes k(32, 0);
  k[0] = 1;
  return k;
}();
// The first half encodes the neutral point as R, and the second half is S = 0. The check S*B = R +
// h*A then has the neutral point on both sides for any h, so the message would not matter.
const Bytes kNeutralSig = [] {
  Bytes s(64, 0);
  s[0] = 1;
  return s;
}();

}  // namespace

// Checks that false and null stay apart: false means the signature was checked and refused, null
// that the core could not judge the item. One bad item must not spoil its neighbours.
TEST_F(IdentityOps, VerifyManyAnswersEachItemAndBoundsTheBatch) {
  Bytes alice = create("alice");
  // The claim has 8 bytes, which is within the length that identity.sign accepts. A shorter one
  // would be dropped, and the signature would not depend on it as the "other claim" case needs.
  const Bytes hash(32, 0x42), other(32, 0x43), claim(8, 'c');
  Reply signed_ = call(admin_, "identity.sign", Out().array(3).bytes(alice).bytes(hash).bytes(claim).b);
  const Bytes sig = signed_.bytes("data.sign"), sid = signed_.bytes("data.signerId");
  ASSERT_EQ(sig.size(), 64u);
  ASSERT_EQ(sid.size(), 32u);
  Bytes bad_sig = sig;
  // Flips a single bit, so the length stays valid and the item has to fail in the signature check
  // itself.
  bad_sig[10] ^= 1;

  // A contact whose one signer is a key of small order.
  quor_identity small;
  memset(&small, 0, sizeof small);
  memset(small.uid, 9, 32);
  strcpy(small.name, "small");
  // Saved directly into the table, because identity.signer.add refuses such a key and could not
  // set up this case.
  memcpy(small.signers[0].pubkey, kNeutralKey.data(), 32);
  small.num_signers = 1;
  ASSERT_EQ(quor_identity_save(&core_, &small), 0);
  Reply listed = call(admin_, "identity.list", Out().array(0).b);
  Bytes small_sid;
  for (int i = 0; i < listed.count("data"); i++) {
    const std::string at = "data." + std::to_string(i);
    // Found by uid and not by position, so the test does not depend on where this contact stands
    // in the list.
    if (listed.bytes((at + ".uid").c_str()) == uid_of(9)) small_sid = listed.bytes((at + ".signers.0.signerId").c_str());
  }
  ASSERT_EQ(small_sid.size(), 32u);

  struct Item {
    const char* what;
    Bytes item;
    int want;  // 1 true, 0 false, -1 null
  };
  const Item items[] = {
      {"valid", Out().array(5).bytes(alice).bytes(hash).bytes(sig).bytes(sid).bytes(claim).b, 1},
      {"signature changed", Out().array(5).bytes(alice).bytes(hash).bytes(bad_sig).bytes(sid).bytes(claim).b, 0},
      {"other data", Out().array(5).bytes(alice).bytes(other).bytes(sig).bytes(sid).bytes(claim).b, 0},
      {"other claim", Out().array(5).bytes(alice).bytes(hash).bytes(sig).bytes(sid).bytes(Bytes(8, 'd')).b, 0},
      {"small-order key", Out().array(5).bytes(uid_of(9)).bytes(hash).bytes(kNeutralSig).bytes(small_sid).bytes(claim).b, 0},
      {"signer not held here", Out().array(5).bytes(uid_of(50)).bytes(hash).bytes(sig).bytes(sid).bytes(claim).b, -1},
      {"signature of 63 bytes", Out().array(5).bytes(alice).bytes(hash).bytes(Bytes(63, 1)).bytes(sid).bytes(claim).b, -1},
      {"not an array", Out().bytes(alice).b, -1},
      {"empty data", Out().array(4).bytes(alice).bytes(Bytes{}).bytes(sig).bytes(sid).b, -1},
  };
  Out all;
  // Two heads in a row: the argument array with one element, and that element, the array of items.
  // The encoded items follow without anything between them.
  all.array(1).array(std::size(items));
  for (const Item& i : items) all.b.insert(all.b.end(), i.item.begin(), i.item.end());
  // Sent by the application without admin rights and without a grant for alice, so verifying must
  // not need one.
  Reply r = call(app_, "identity.verify.many", all.b);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.count("data"), static_cast<int>(std::size(items)));
  for (size_t k = 0; k < std::size(items); k++) {
    SCOPED_TRACE(items[k].what);
    const std::string at = "data." + std::to_string(k);
    quor_cbor_value v;
    ASSERT_TRUE(r.find(at.c_str(), &v));
    // Null is tested by its type, because boolean() would give -1 for a missing element as well.
    if (items[k].want < 0)
      EXPECT_EQ(quor_cbor_value_type(&v), CBOR_TYPE_NULL);
    else
      EXPECT_EQ(r.boolean(at.c_str()), items[k].want);
  }
  // The one-at-a-time operation agrees on the small-order key.
  EXPECT_EQ(call(app_, "identity.verify",
                 Out().array(5).bytes(uid_of(9)).bytes(hash).bytes(kNeutralSig).bytes(small_sid).bytes(claim).b)
                .boolean("data"),
            0);

  // The bound: QUOR_VERIFY_MANY_MAX items are answered, one more is refused.
  const Bytes valid = items[0].item;
  auto many = [&](size_t n) {
    Out o;
    o.array(1).array(n);
    for (size_t k = 0; k < n; k++) o.b.insert(o.b.end(), valid.begin(), valid.end());
    return o.b;
  };
  // One valid item takes 178 bytes: 1 for the array head, three fields of 34, a signature of 66
  // and a claim of 9. The 257 items come to 45746 bytes, more than the 20000 that call provides.
  std::vector<uint8_t> big(200000);
  Reply full = call_big(app_, "identity.verify.many", many(QUOR_VERIFY_MANY_MAX), big);
  EXPECT_EQ(full.count("data"), QUOR_VERIFY_MANY_MAX);
  // Reads the last item, so a batch that was cut short or left unchecked near its end would be
  // noticed.
  EXPECT_EQ(full.boolean(("data." + std::to_string(QUOR_VERIFY_MANY_MAX - 1)).c_str()), 1);
  Reply over = call_big(app_, "identity.verify.many", many(QUOR_VERIFY_MANY_MAX + 1), big);
  EXPECT_EQ(over.code(), 345);
  EXPECT_EQ(over.text("data.msg"), "Too many items.");
  EXPECT_EQ(call(app_, "identity.verify.many", Out().array(1).bytes(alice).b).text("data.msg"),
            "Invalid items: expected Array.");
  // An empty batch is valid and gives an empty array, which a count of 0 tells apart from an error
  // reply.
  EXPECT_EQ(call(app_, "identity.verify.many", Out().array(1).array(0).b).count("data"), 0);
}
