// Identity, signing, verification and contact operations as applications see
// them: real quor-core processes on loopback, each in a directory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

// The last argument 0 selects SHA-256 rather than SHA-224, so the digest fills the 32 bytes of out
// exactly.
Bytes sha256(const Bytes& b) {
  Bytes out(32);
  mbedtls_sha256_ret(b.data(), b.size(), out.data(), 0);
  return out;
}

// A core process together with what must outlive it: the directory and both ports stay the same
// across a restart, so a new process finds the files of the one before it and clients can reach it
// on the same port.
struct Core {
  std::string dir;
  uint16_t peer_port = 0;
  uint16_t app_port = 0;
  std::unique_ptr<CoreProcess> proc;

  // Picks the directory and the ports on the first call and reuses them on later ones. A failed
  // ASSERT in here returns from start() alone and the caller carries on, so the tests still have
  // to check the client they get from app().
  void start() {
    if (dir.empty()) dir = make_temp_dir("quor-identity-test-");
    if (!peer_port) peer_port = free_tcp_port();
    if (!app_port) app_port = free_tcp_port();
    proc = std::make_unique<CoreProcess>(
        QUOR_CORE_BIN, dir,
        std::vector<std::string>{"-l", "-b", "-p", std::to_string(peer_port), "-t", "tcp:" + std::to_string(app_port)});
    // The app port can be connected to once this line is printed; without the wait, app() would
    // race the starting process.
    ASSERT_TRUE(proc->wait_output("App transport: tcp:")) << proc->output();
  }
  // Clients connected before this call belong to the dead process, so a test has to replace them
  // through app() afterwards.
  void kill_and_restart() {
    proc->kill_now();
    // Must come before start(): the assignment there builds the new CoreProcess before it drops
    // the old one, so two objects would exist for one directory and one pair of ports.
    proc.reset();
    start();
  }
  // Connects and registers as the application whose id follows from seed, so the same seed is the
  // same application again after a restart. Null if either the connection or the registration
  // fails.
  std::unique_ptr<AppClient> app(uint8_t seed, bool ask_admin) {
    auto c = AppClient::connect_tcp(app_port);
    if (!c || !c->register_app(wsid_of(seed), "identity test", {"tessra"}, ask_admin)) return nullptr;
    return c;
  }
  // The process goes first, so that it is not still using the directory while that is removed.
  ~Core() {
    proc.reset();
    if (!dir.empty()) quor_test::remove_temp_dir(dir);
  }
};

// Wraps what fill appends in one CBOR array, the argument list of a call. A fill that appends
// nothing gives an empty array, which is how the tests leave out an argument.
Bytes args_of(const std::function<void(CborOut&)>& fill) {
  CborOut o;
  o.begin_array();
  fill(o);
  o.end();
  return o.data();
}

// The parts of an identity.create reply: the uid, the genesis bytes as signed, and the signature,
// claim and signer id of its first signature entry.
struct Created {
  Bytes uid, data, sign, claim, signer_id;
};

// Returns a value, so gtest's ASSERT macros cannot be used in it; a failure is recorded with
// ADD_FAILURE and an empty Created goes back to the caller, which runs on with empty fields.
Created create_identity(AppClient& admin, const std::string& name) {
  auto r = admin.call("identity.create", args_of([&](CborOut& o) { o.text(name); }));
  Created c;
  if (!r || !r->has("ack")) {
    ADD_FAILURE() << "identity.create failed";
    return c;
  }
  // A path missing from the reply becomes empty bytes, so a later comparison reports the failure
  // instead of an empty optional being read.
  c.uid = r->bytes("data.uid").value_or(Bytes{});
  c.data = r->bytes("data.data").value_or(Bytes{});
  c.sign = r->bytes("data.signed.0.sign").value_or(Bytes{});
  c.claim = r->bytes("data.signed.0.claim").value_or(Bytes{});
  c.signer_id = r->bytes("data.signed.0.signerId").value_or(Bytes{});
  return c;
}

// Expected canonical genesis, written out head by head.
Bytes expected_genesis(const std::string& name, uint64_t time, const Bytes& pubkey, const Bytes& signer_id) {
  Bytes o;
  // Writes a CBOR head: the major type in the top three bits, then the value in the shortest of
  // the forms handled. head(5, 6) gives 0xA6, head(3, 255) gives 0x78 0xFF. Values from 65536 up
  // go straight to the 8-byte form; the lengths written here stay below that.
  auto head = [&](uint8_t major, uint64_t n) {
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (n < 24) {
      o.push_back(static_cast<uint8_t>(m | n));
    } else if (n < 256) {
      o.push_back(m | 24);
      o.push_back(static_cast<uint8_t>(n));
    } else if (n < 65536) {
      o.push_back(m | 25);
      o.push_back(static_cast<uint8_t>(n >> 8));
      o.push_back(static_cast<uint8_t>(n));
    } else {
      o.push_back(m | 27);
      for (int i = 7; i >= 0; i--) o.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
  };
  auto text = [&](const std::string& s) {
    head(3, s.size());
    o.insert(o.end(), s.begin(), s.end());
  };
  auto bytes = [&](const Bytes& b) {
    head(2, b.size());
    o.insert(o.end(), b.begin(), b.end());
  };
  // Six pairs, with keys ordered by length and then bytewise: name and time (4), then _type, share
  // and write (5, '_' sorting before the letters), then signers (7). The statements below must
  // keep this order.
  head(5, 6);
  text("name");
  text(name);
  text("time");
  // Written without head(), so the time takes 8 bytes whatever its value; head() would shorten a
  // small one, for example 1000 to 0x19 0x03 0xE8.
  o.push_back(0x1B);
  for (int i = 7; i >= 0; i--) o.push_back(static_cast<uint8_t>(time >> (8 * i)));
  text("_type");
  text("identity");
  text("share");
  head(5, 1);
  text("self");
  // 0xF5 is the CBOR simple value true.
  o.push_back(0xF5);
  text("write");
  // Length decides before byte value here too: "*" precedes "$delete" although '$' (0x24) is lower
  // than '*' (0x2A).
  head(5, 2);
  text("*");
  text("hash");
  text("$delete");
  text("hash");
  text("signers");
  head(4, 1);
  head(5, 2);
  text("pubkey");
  bytes(pubkey);
  text("signerId");
  bytes(signer_id);
  return o;
}

// Gives each test a core of its own in a new directory, with one application already registered on
// it that asked for the admin right.
class IdentityProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    one_.start();
    admin_ = one_.app(1, true);
    ASSERT_TRUE(admin_);
  }
  Core one_;
  // Declared after one_ so that it is destroyed first: the client closes while its core is still
  // running.
  std::unique_ptr<AppClient> admin_;
};

// The uid is the hash of the encoded genesis, so a change of key order, head length or time width
// would change the uid of the same identity. Hence the comparison of whole encodings as well as of
// single fields.
TEST_F(IdentityProcess, CreateMakesCanonicalGenesisWhoseHashIsTheUid) {
  // 255 bytes is the longest name taken, as the 256-byte row below shows, and it needs the
  // two-byte head 0x78 0xFF.
  const std::string name(255, 'q');
  Created c = create_identity(*admin_, name);
  ASSERT_EQ(c.uid.size(), 32u);
  EXPECT_EQ(c.uid, sha256(c.data));

  CborIn g(c.data);
  EXPECT_EQ(g.keys(""), (std::vector<std::string>{"name", "time", "_type", "share", "write", "signers"}));
  // Has to be an ASSERT: the time is dereferenced further down to build the expected bytes.
  ASSERT_TRUE(g.integer("time").has_value());
  const Bytes pubkey = g.bytes("signers.0.pubkey").value_or(Bytes{});
  ASSERT_EQ(pubkey.size(), 32u);
  // A signer id is the SHA-256 of the signer's public key, and the genesis and the signature entry
  // must both carry it.
  EXPECT_EQ(g.bytes("signers.0.signerId"), sha256(pubkey));
  EXPECT_EQ(c.signer_id, sha256(pubkey));
  // Byte for byte: definite lengths, shortest heads, keys in canonical order,
  // the 8-byte form of the millisecond time and the whole 255-byte name.
  EXPECT_EQ(c.data, expected_genesis(name, static_cast<uint64_t>(*g.integer("time")), pubkey, sha256(pubkey)));

  CborIn claim(c.claim);
  EXPECT_EQ(claim.keys(""), (std::vector<std::string>{"time", "type", "intent"}));
  // The claim repeats the time of the genesis, which ties the two together.
  EXPECT_EQ(claim.integer("time"), g.integer("time"));
  EXPECT_EQ(claim.text("type"), "identity");
  EXPECT_EQ(claim.text("intent"), "create");
  // 0xA3 is a map of definite length with three pairs; an indefinite one would begin with 0xBF.
  EXPECT_EQ(c.claim[0], 0xA3);

  auto r = admin_->call("identity.create", args_of([&](CborOut& o) { o.text(name); }));
  ASSERT_TRUE(r);
  auto got = admin_->call("identity.get", args_of([&](CborOut& o) { o.bytes(c.uid); }));
  ASSERT_TRUE(got && got->has("ack"));
  // identity.get shows the first 47 bytes of the name, while the genesis checked above keeps the
  // full 255.
  EXPECT_EQ(got->text("data.name"), name.substr(0, 47));
  EXPECT_EQ(got->boolean("data.privkey"), true);

  struct Bad {
    Bytes args;
    int code;
    const char* msg;
  };
  // One byte too long, the wrong type, and no argument at all; the last two get the same message.
  const Bad bad[] = {
      {args_of([](CborOut& o) { o.text(std::string(256, 'q')); }), 400, "Argument 1 (name) too long"},
      {args_of([](CborOut& o) { o.uint(5); }), 400, "Argument 1 (name) must be string"},
      {args_of([](CborOut&) {}), 400, "Argument 1 (name) must be string"},
  };
  for (const Bad& b : bad) {
    auto e = admin_->call("identity.create", b.args);
    ASSERT_TRUE(e && e->has("err"));
    EXPECT_EQ(e->integer("data.code"), b.code);
    EXPECT_EQ(e->text("data.msg"), b.msg);
  }
}

// Two kinds of refusal are kept apart: well-formed input that does not verify is acknowledged with
// false, while input of the wrong size or shape is an error with code 345.
TEST_F(IdentityProcess, VerifyGenesisAcceptsTheGenesisAndRefusesAnyChange) {
  Created c = create_identity(*admin_, "alice");
  auto verify = [&](const Bytes& data, const Bytes& sign, const Bytes& claim) {
    return admin_->call("identity.verifyGenesis", args_of([&](CborOut& o) { o.bytes(data).bytes(sign).bytes(claim); }));
  };
  auto r = verify(c.data, c.sign, c.claim);
  ASSERT_TRUE(r && r->has("ack"));
  EXPECT_EQ(r->boolean("data"), true);

  Bytes changed = c.data;
  // The offset follows from the encoding: byte 0 is the map head, 1 to 5 are the key "name" with
  // its head, 6 is the head of the value, and 7 is the 'a'. Flipping the low bit gives '`', so the
  // CBOR stays well formed and the signature is what fails.
  changed[7] ^= 0x01;  // a byte of the name text "alice"
  r = verify(changed, c.sign, c.claim);
  ASSERT_TRUE(r && r->has("ack"));
  EXPECT_EQ(r->boolean("data"), false);

  Bytes other_claim = c.claim;
  // The claim ends with the text "create", so this makes it "creatd" and leaves its structure
  // intact.
  other_claim.back() ^= 0x01;
  r = verify(c.data, c.sign, other_claim);
  EXPECT_EQ(r->boolean("data"), false);

  struct Bad {
    const char* what;
    Bytes data, sign, claim;
    const char* msg;
  };
  Bytes no_signers = CborOut().begin_map().kv("name", "x").end().data();
  Bytes signers_map = CborOut().begin_map().text("signers").begin_map().end().end().data();
  Bytes first_not_map = CborOut().begin_map().text("signers").begin_array().uint(1).end().end().data();
  // A key of the wrong length is treated like a missing one, hence the message "No pubkey found"
  // for 31 bytes.
  Bytes short_key =
      CborOut().begin_map().text("signers").begin_array().begin_map().text("pubkey").bytes(Bytes(31, 1)).end().end().end().data();
  // A row spoils one argument and keeps the other two from the genuine identity, so its message
  // can be traced to that argument.
  const Bad bad[] = {
      {"4097 bytes", Bytes(4097, 0xA0), c.sign, c.claim, "Data too large or empty."},
      {"empty data", Bytes{}, c.sign, c.claim, "Data too large or empty."},
      {"short signature", c.data, Bytes(63, 0), c.claim, "Invalid signature: expected Buffer(64)."},
      {"claim of 4 bytes", c.data, c.sign, Bytes(4, 0), "Claim too large or too small."},
      {"claim of 513 bytes", c.data, c.sign, Bytes(513, 0), "Claim too large or too small."},
      {"no signers", no_signers, c.sign, c.claim, "Genesis missing signers array."},
      {"signers not an array", signers_map, c.sign, c.claim, "signers is not an array."},
      {"signers[0] not a map", first_not_map, c.sign, c.claim, "signers[0] is not a map."},
      {"pubkey of 31 bytes", short_key, c.sign, c.claim, "No pubkey found in genesis signers."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    auto e = verify(b.data, b.sign, b.claim);
    ASSERT_TRUE(e && e->has("err"));
    EXPECT_EQ(e->integer("data.code"), 345);
    EXPECT_EQ(e->text("data.msg"), b.msg);
  }
}

// An identity exported on one core becomes a contact on another, and
// signatures made on the first verify on the second.
TEST_F(IdentityProcess, ExportImportSignVerifyAcrossTwoCores) {
  Core two;
  two.start();
  auto admin2 = two.app(1, true);
  ASSERT_TRUE(admin2);

  Created alice = create_identity(*admin_, "alice");
  auto exported = admin_->call("identity.export", args_of([&](CborOut& o) { o.bytes(alice.uid); }));
  ASSERT_TRUE(exported && exported->has("ack"));
  // The exported document is cut out of the reply in its encoded form and later sent as a byte
  // string, so import sees the bytes that export produced.
  const Bytes doc = raw_item(exported->raw(), "data");
  ASSERT_FALSE(doc.empty());
  CborIn export_doc(doc);
  EXPECT_EQ(export_doc.bytes("uid"), alice.uid);
  // The private key must not leave the core with an export.
  EXPECT_FALSE(export_doc.has("signers.0.privkey"));

  auto imported = admin2->call("identity.contact.import", args_of([&](CborOut& o) { o.bytes(doc); }));
  ASSERT_TRUE(imported && imported->has("ack")) << two.proc->output();
  EXPECT_EQ(imported->bytes("data.uid"), alice.uid);
  EXPECT_EQ(imported->text("data.name"), "alice");
  // Importing the same document a second time is refused with 202 rather than taken as an update.
  auto again = admin2->call("identity.contact.import", args_of([&](CborOut& o) { o.bytes(doc); }));
  ASSERT_TRUE(again && again->has("err"));
  EXPECT_EQ(again->integer("data.code"), 202);

  // A local identity on the second core takes alice as a contact.
  Created bob = create_identity(*admin2, "bob");
  // The local identity that gets the contact comes first, the contact's uid second.
  auto added = admin2->call("identity.contact.add", args_of([&](CborOut& o) { o.bytes(bob.uid).bytes(alice.uid); }));
  ASSERT_TRUE(added && added->has("ack"));
  EXPECT_EQ(added->boolean("data"), true);
  auto contacts = admin2->call("identity.contact.list", args_of([&](CborOut& o) { o.bytes(bob.uid); }));
  ASSERT_TRUE(contacts && contacts->has("ack"));
  EXPECT_EQ(contacts->count("data"), 1u);
  EXPECT_EQ(contacts->bytes("data.0.uid"), alice.uid);
  EXPECT_EQ(contacts->text("data.0.name"), "alice");
  // On this core alice is known without her private key, so she is a contact herself and has no
  // list to return; for the same reason privkey reads false and join mode is refused below.
  auto contact_of_contact = admin2->call("identity.contact.list", args_of([&](CborOut& o) { o.bytes(alice.uid); }));
  EXPECT_EQ(contact_of_contact->text("data.msg"), "Contact identity has no contacts list");
  auto got = admin2->call("identity.get", args_of([&](CborOut& o) { o.bytes(alice.uid); }));
  EXPECT_EQ(got->boolean("data.privkey"), false);
  auto join = admin2->call("identity.join.enable", args_of([&](CborOut& o) { o.bytes(alice.uid); }));
  EXPECT_EQ(join->integer("data.code"), 403);
  EXPECT_EQ(join->text("data.msg"), "Cannot enable join mode for a contact (no private key)");

  // Sign on the first core, verify on the second.
  const Bytes hash = sha256(Bytes{'e', 'd', 'i', 't'});
  const Bytes claim = CborOut().begin_map().kv("op", "set").end().data();
  auto signed_reply =
      admin_->call("identity.sign", args_of([&](CborOut& o) { o.bytes(alice.uid).bytes(hash).bytes(claim); }));
  ASSERT_TRUE(signed_reply && signed_reply->has("ack"));
  EXPECT_EQ(signed_reply->keys("data"), (std::vector<std::string>{"uid", "signerId", "sign"}));
  const Bytes sign = signed_reply->bytes("data.sign").value_or(Bytes{});
  const Bytes signer_id = signed_reply->bytes("data.signerId").value_or(Bytes{});
  EXPECT_EQ(signer_id, alice.signer_id);

  // A null claim leaves the fifth argument out altogether; it is not sent as a CBOR null.
  auto verify2 = [&](const Bytes& h, const Bytes& s, const Bytes* c) {
    return admin2->call("identity.verify", args_of([&](CborOut& o) {
                          o.bytes(alice.uid).bytes(h).bytes(s).bytes(signer_id);
                          if (c) o.bytes(*c);
                        }));
  };
  struct Check {
    const char* what;
    Bytes hash;
    const Bytes* claim;
    bool want;
  };
  Bytes other_hash = hash;
  other_hash[0] ^= 1;
  // Four bytes is too short to count as a claim. Verifying with it therefore works like verifying
  // without one, and fails for a signature that was made over a real claim.
  const Bytes short_claim(4, 1);
  // One signature is checked against four inputs; only the hash and claim it was made with may
  // give true.
  const Check checks[] = {
      {"as signed", hash, &claim, true},
      {"other hash", other_hash, &claim, false},
      {"without the claim", hash, nullptr, false},
      {"claim of 4 bytes counts as none", hash, &short_claim, false},
  };
  for (const Check& k : checks) {
    SCOPED_TRACE(k.what);
    auto r = verify2(k.hash, sign, k.claim);
    ASSERT_TRUE(r && r->has("ack"));
    EXPECT_EQ(r->boolean("data"), k.want);
  }

  // The explicit-key form agrees.
  const Bytes pubkey = export_doc.bytes("signers.0.pubkey").value_or(Bytes{});
  auto raw = admin2->call("identity.verifyRaw",
                          args_of([&](CborOut& o) { o.bytes(pubkey).bytes(hash).bytes(sign).bytes(claim); }));
  ASSERT_TRUE(raw && raw->has("ack"));
  EXPECT_EQ(raw->boolean("data"), true);
  // And the genesis created on the first core verifies on the second.
  auto genesis = admin2->call("identity.verifyGenesis",
                              args_of([&](CborOut& o) { o.bytes(alice.data).bytes(alice.sign).bytes(alice.claim); }));
  EXPECT_EQ(genesis->boolean("data"), true);

  // Signed without a claim (a 4-byte claim is ignored), verified without one.
  auto plain =
      admin_->call("identity.sign", args_of([&](CborOut& o) { o.bytes(alice.uid).bytes(hash).bytes(short_claim); }));
  auto r = verify2(hash, plain->bytes("data.sign").value_or(Bytes{}), nullptr);
  EXPECT_EQ(r->boolean("data"), true);
}

// A verification whose signer the core does not know is passed as a signal to an admin
// application, whose answer then completes the waiting call. The id in the signal joins the two
// and can be answered once.
TEST_F(IdentityProcess, VerifyBridgeAsksAdminAppsWhenTheSignerIsUnknown) {
  auto other = one_.app(2, false);
  ASSERT_TRUE(other);
  // Different fill bytes, so that fields swapped on their way into the signal would show.
  const Bytes unknown_uid(32, 9), hash(32, 3), sign(64, 4), signer(32, 5);
  auto verify_args = args_of([&](CborOut& o) { o.bytes(unknown_uid).bytes(hash).bytes(sign).bytes(signer); });

  // No admin app follows signals: answered null at once.
  auto r = other->call("identity.verify", verify_args);
  ASSERT_TRUE(r && r->has("ack"));
  EXPECT_EQ(r->type("data"), CBOR_TYPE_NULL);

  // The subscription stays open: signals keep arriving as further replies to this request id. Its
  // "ok" has to be read before the question is asked, since without a subscriber the answer is
  // null at once.
  uint32_t sub = admin_->send_request("signals");
  ASSERT_EQ(admin_->wait_reply(sub)->text("data.0"), "ok");
  // Sent without waiting: call() would block here for a reply that depends on the admin's
  // response, which this same thread gives further down.
  uint32_t pending = other->send_request("identity.verify", verify_args);
  std::optional<int64_t> id;
  // Other signals may arrive first, so up to ten are read in search of the question.
  for (int i = 0; i < 10 && !id; i++) {
    auto sig = admin_->wait_reply(sub);
    ASSERT_TRUE(sig);
    if (sig->text("data.0") == "identity.verify.request") {
      id = sig->integer("data.1.id");
      EXPECT_EQ(sig->bytes("data.1.uid"), unknown_uid);
      EXPECT_EQ(sig->bytes("data.1.hash"), hash);
      EXPECT_EQ(sig->bytes("data.1.signerId"), signer);
      // The question was asked without a claim, so the key is absent from the signal.
      EXPECT_FALSE(sig->has("data.1.claim"));
    }
  }
  ASSERT_TRUE(id);
  auto respond = [&](int64_t rid) {
    return admin_->call("identity.verify.response", args_of([&](CborOut& o) { o.sint(rid).boolean(true); }));
  };
  auto ok = respond(*id);
  ASSERT_TRUE(ok && ok->has("ack"));
  auto answered = other->wait_reply(pending);
  ASSERT_TRUE(answered && answered->has("ack"));
  EXPECT_EQ(answered->boolean("data"), true);
  // The first response used up the id, so a second one finds nothing to answer.
  auto twice = respond(*id);
  ASSERT_TRUE(twice && twice->has("err"));
  EXPECT_EQ(twice->integer("data.code"), 404);
  EXPECT_EQ(twice->text("data.msg"), "Verify request not found");

  // A pending question whose app went away is dropped.
  uint32_t orphan = other->send_request("identity.verify", verify_args);
  (void)orphan;
  std::optional<int64_t> orphan_id;
  for (int i = 0; i < 10 && !orphan_id; i++) {
    auto sig = admin_->wait_reply(sub);
    ASSERT_TRUE(sig);
    if (sig->text("data.0") == "identity.verify.request") orphan_id = sig->integer("data.1.id");
  }
  ASSERT_TRUE(orphan_id);
  other.reset();
  ASSERT_TRUE(wait_until(
      [&] {
        auto e = respond(*orphan_id);
        return e && e->integer("data.code") == 404;
      },
      5000));

  auto null_signer = admin_->call("identity.verify", args_of([&](CborOut& o) {
                                    o.bytes(unknown_uid).bytes(hash).bytes(sign);
                                    // 0xF6 is CBOR null. A null signer id is rejected as
                                    // malformed, not treated as an unknown signer to ask about.
                                    o.raw(Bytes{0xF6});
                                  }));
  EXPECT_EQ(null_signer->integer("data.code"), 345);
  EXPECT_EQ(null_signer->text("data.msg"), "Invalid signerId: expected Buffer(32).");
}

TEST_F(IdentityProcess, IdentitiesAndKeysSurviveAKilledCore) {
  Created a = create_identity(*admin_, "alice");
  Created b = create_identity(*admin_, "bob");
  auto join = admin_->call("identity.join.enable", args_of([&](CborOut& o) { o.bytes(a.uid); }));
  ASSERT_TRUE(join && join->has("ack"));
  // Waits until the core has logged the join mode, so the kill does not come before that change
  // was handled.
  EXPECT_TRUE(one_.proc->wait_output("join mode enabled for identity 'alice'"));
  // The process gets no orderly shutdown, so whatever is found afterwards must have been on disk
  // already.
  one_.kill_and_restart();
  admin_ = one_.app(1, true);
  ASSERT_TRUE(admin_);
  auto list = admin_->call("identity.list");
  ASSERT_TRUE(list && list->has("ack"));
  ASSERT_EQ(list->count("data"), 2u);
  // The list keeps the order of creation across the restart: alice first, then bob.
  EXPECT_EQ(list->bytes("data.0.uid"), a.uid);
  EXPECT_EQ(list->bytes("data.1.uid"), b.uid);
  EXPECT_EQ(list->bytes("data.0.signers.0.signerId"), a.signer_id);
  // Keys survived too: the restarted core still signs for alice.
  auto s = admin_->call("identity.sign", args_of([&](CborOut& o) { o.bytes(a.uid).bytes(Bytes(32, 1)); }));
  ASSERT_TRUE(s && s->has("ack"));
  EXPECT_EQ(s->bytes("data.signerId"), a.signer_id);
}

// The uid used here exists, so the refusals come from the missing grant and not from an unknown
// identity.
TEST_F(IdentityProcess, AppsWithoutGrantsSeeNothingAndCannotSign) {
  Created a = create_identity(*admin_, "alice");
  auto other = one_.app(2, false);
  ASSERT_TRUE(other);
  auto list = other->call("identity.list");
  ASSERT_TRUE(list && list->has("ack"));
  // Listing is no error without grants: the reply is an empty list, whereas signing, reading and
  // creating get 403.
  EXPECT_EQ(list->count("data"), 0u);
  auto sign = other->call("identity.sign", args_of([&](CborOut& o) { o.bytes(a.uid).bytes(Bytes(32, 1)); }));
  ASSERT_TRUE(sign && sign->has("err"));
  EXPECT_EQ(sign->integer("data.code"), 403);
  EXPECT_EQ(sign->text("data.msg"), "Identity not granted");
  auto get = other->call("identity.get", args_of([&](CborOut& o) { o.bytes(a.uid); }));
  EXPECT_EQ(get->integer("data.code"), 403);
  auto create = other->call("identity.create", args_of([&](CborOut& o) { o.text("mallory"); }));
  EXPECT_EQ(create->integer("data.code"), 403);
}

// Contact settings: what a non-admin application may see of an identity's
// contacts. Refusals first, then a round trip of each mode.
TEST_F(IdentityProcess, ContactSettingsOfAGrantedIdentityRoundTrip) {
  Created a = create_identity(*admin_, "alice");
  Created b = create_identity(*admin_, "bob");
  auto other = one_.app(2, false);
  ASSERT_TRUE(other);
  // Only alice is granted; bob stays ungranted for the last row of refusals below.
  ASSERT_TRUE(admin_->call("app.grantIdentity", args_of([&](CborOut& o) { o.bytes(wsid_of(2)).bytes(a.uid); })));
  // Returns a writer for the settings map. It captures by value because mode and contacts are
  // parameters that are gone by the time the writer runs.
  auto settings = [](const std::string& mode, std::vector<Bytes> contacts, bool with_list) {
    return [=](CborOut& o) {
      o.begin_map().kv("mode", mode);
      if (with_list) {
        o.text("contacts").begin_array();
        for (const auto& c : contacts) o.bytes(c);
        o.end();
      }
      o.end();
    };
  };
  struct Refused {
    std::function<void(CborOut&)> args;
    int code;
    const char* msg;
  };
  // The rows go through the arguments from left to right, each valid up to the one it spoils, then
  // on to an application that is not registered and an identity that is not granted.
  const Refused refused[] = {
      {[](CborOut& o) { o.bytes(Bytes(31, 2)); }, 400, "Argument 0 must be wsid Buffer(32)"},
      {[&](CborOut& o) { o.bytes(wsid_of(2)).text("x"); }, 400, "Argument 1 must be uid Buffer(32)"},
      {[&](CborOut& o) { o.bytes(wsid_of(2)).bytes(a.uid).text("all"); }, 400, "Argument 2 must be settings object"},
      {[&](CborOut& o) { o.bytes(wsid_of(2)).bytes(a.uid).begin_map().text("mode").uint(1).end(); }, 400,
       "settings.mode must be string"},
      {[&](CborOut& o) { o.bytes(wsid_of(9)).bytes(a.uid); settings("all", {}, false)(o); }, 404, "App not found"},
      {[&](CborOut& o) { o.bytes(wsid_of(2)).bytes(b.uid); settings("all", {}, false)(o); }, 400,
       "Identity not granted to app"},
  };
  for (const auto& r : refused) {
    auto reply = admin_->call("app.setContacts", args_of(r.args));
    ASSERT_TRUE(reply && reply->has("err"));
    EXPECT_EQ(reply->integer("data.code"), r.code);
    EXPECT_EQ(reply->text("data.msg"), r.msg);
  }
  auto denied = other->call("app.setContacts",
                            args_of([&](CborOut& o) { o.bytes(wsid_of(2)).bytes(a.uid); settings("all", {}, false)(o); }));
  EXPECT_EQ(denied->integer("data.code"), 403);

  auto get = [&] {
    return admin_->call("app.getContacts", args_of([&](CborOut& o) { o.bytes(wsid_of(2)).bytes(a.uid); }));
  };
  // Read before anything was set: the default is mode "none" with an empty list.
  auto none = get();
  ASSERT_TRUE(none && none->has("ack"));
  EXPECT_EQ(none->text("data.mode"), "none");
  EXPECT_EQ(none->count("data.contacts"), 0u);

  // An allow list keeps its 32-byte entries in order, skips others and stops at 32.
  std::vector<Bytes> many;
  // Entry i is filled with the byte i, and entry 1 has 5 bytes instead of 32. That leaves 39 valid
  // entries, of which 0 and 2 to 32 are kept, so position 1 reads back many[2] and position 31
  // many[32].
  for (int i = 0; i < 40; i++) many.push_back(Bytes(i == 1 ? 5 : 32, static_cast<uint8_t>(i)));
  // The order of the rows matters: "deny" without a list follows an "allow" that stored 32 entries
  // and must read back none, so leaving the list out clears the old one. The unknown mode
  // "sometimes" is accepted but reads back as "none".
  struct Case {
    std::string mode;
    bool with_list;
    const char* read_back;
    size_t contacts;
  } cases[] = {{"allow", true, "allow", 32}, {"deny", false, "deny", 0}, {"all", true, "all", 32},
               {"sometimes", false, "none", 0}, {"none", false, "none", 0}};
  for (const auto& c : cases) {
    auto set = admin_->call("app.setContacts", args_of([&](CborOut& o) {
                              o.bytes(wsid_of(2)).bytes(a.uid);
                              settings(c.mode, many, c.with_list)(o);
                            }));
    ASSERT_TRUE(set && set->has("ack")) << c.mode;
    EXPECT_EQ(set->boolean("data"), true);
    auto read = get();
    EXPECT_EQ(read->text("data.mode"), c.read_back) << c.mode;
    EXPECT_EQ(read->count("data.contacts"), c.contacts) << c.mode;
    if (c.contacts) {
      EXPECT_EQ(read->bytes("data.contacts.0"), many[0]);
      EXPECT_EQ(read->bytes("data.contacts.1"), many[2]);
      EXPECT_EQ(read->bytes("data.contacts.31"), many[32]);
    }
  }
}

}  // namespace

namespace {

// A core killed in the middle of a burst of identity.create calls keeps every
// identity whose creation it had answered, and its file still loads.
TEST_F(IdentityProcess, KillDuringABurstOfCreatesLosesNoAnsweredIdentity) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<uint32_t> ids;
    // All sixty requests go out before any reply is read, so creations can still be under way when
    // the core is killed.
    for (int i = 0; i < 60; i++)
      ids.push_back(admin_->send_request("identity.create",
                                         args_of([&](CborOut& o) { o.text("burst " + std::to_string(i)); })));
    std::vector<Bytes> answered;
    // The rounds stop reading after 10, 30 and 50 answers, so the kill falls at different points
    // of the burst.
    for (size_t i = 0; i < ids.size() && answered.size() < static_cast<size_t>(10 + 20 * round); i++) {
      auto r = admin_->wait_reply(ids[i]);
      ASSERT_TRUE(r && r->has("ack"));
      answered.push_back(r->bytes("data.uid").value_or(Bytes{}));
    }
    one_.kill_and_restart();
    EXPECT_TRUE(set_aside_copies(one_.dir, "quor_identity_db.cbor").empty());
    admin_ = one_.app(1, true);
    ASSERT_TRUE(admin_);
    auto list = admin_->call("identity.list");
    ASSERT_TRUE(list && list->has("ack"));
    std::vector<Bytes> present;
    for (size_t i = 0; i < list->count("data").value_or(0); i++)
      present.push_back(list->bytes("data." + std::to_string(i) + ".uid").value_or(Bytes{}));
    // Checks one direction only: answered identities must be present. The list may hold more, both
    // from earlier rounds and from creations carried out but not yet seen as answered.
    for (const Bytes& uid : answered) EXPECT_NE(std::find(present.begin(), present.end(), uid), present.end());
  }
}

}  // namespace

namespace {

// Two digits make one byte, so the 64-digit keys below become 32 bytes; a single digit left at the
// end is dropped.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Encodings of points of order 1, 2, 4 and 8.
const char* const kSmallOrderKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
};

// R = the neutral point, S = 0: under the neutral key it fits every message.
Bytes forged_signature() {
  // Bytes 0 to 31 are R and 32 to 63 are S. The check S*B = R + h*A then has the neutral point on
  // both sides whenever h*A is neutral, whatever the message was.
  Bytes sig(64, 0);
  sig[0] = 1;
  return sig;
}

}  // namespace

TEST_F(IdentityProcess, SmallOrderKeysAreRefusedAtImportAndVerification) {
  // Long enough to be taken as a claim: with 4 bytes verifyGenesis would return an error instead
  // of the false expected here.
  const Bytes claim = {'c', 'l', 'a', 'i', 'm', '!'};
  for (const char* hex : kSmallOrderKeys) {
    SCOPED_TRACE(hex);
    const Bytes key = unhex(hex);
    // With a key of order 8 the signature would fit only where the hash factor is a multiple of 8,
    // roughly one message in eight, so several messages are tried for each key.
    for (uint8_t m = 0; m < 8; m++) {
      const Bytes hash(32, m);
      auto raw = admin_->call("identity.verifyRaw", args_of([&](CborOut& o) {
        o.bytes(key).bytes(hash).bytes(forged_signature()).bytes(claim);
      }));
      ASSERT_TRUE(raw && raw->has("ack"));
      EXPECT_EQ(raw->boolean("data"), false) << "verifyRaw, message " << int(m);
    }
    // A genesis with just the parts verifyGenesis looks for, so it passes the checks of shape and
    // the answer depends on the key itself.
    CborOut genesis;
    genesis.begin_map().kv("name", "mallory").text("signers").begin_array().begin_map();
    genesis.text("pubkey").bytes(key).end().end().end();
    auto g = admin_->call("identity.verifyGenesis", args_of([&](CborOut& o) {
      o.bytes(genesis.data()).bytes(forged_signature()).bytes(claim);
    }));
    ASSERT_TRUE(g && g->has("ack"));
    EXPECT_EQ(g->boolean("data"), false) << "verifyGenesis";

    CborOut doc;
    // The uid is the hash of the key, which also serves below to look the identity up and show
    // that the refused import stored nothing.
    doc.begin_map().text("uid").bytes(sha256(key)).kv("name", "mallory").text("signers").begin_array().begin_map();
    doc.text("pubkey").bytes(key).end().end().end();
    auto imp = admin_->call("identity.contact.import", args_of([&](CborOut& o) { o.bytes(doc.data()); }));
    ASSERT_TRUE(imp);
    EXPECT_EQ(imp->integer("data.code"), 76);
    EXPECT_EQ(imp->text("data.msg"), "Signer key of small order");
    auto listed = admin_->call("identity.get", args_of([&](CborOut& o) { o.bytes(sha256(key)); }));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->integer("data.code"), 404) << "the refused identity was kept";
  }
  Created own = create_identity(*admin_, "alice");
  // The same kind of key must not get in as an additional signer of an existing identity either.
  auto add = admin_->call("identity.signer.add", args_of([&](CborOut& o) {
    o.bytes(own.uid).bytes(unhex(kSmallOrderKeys[0])).text("neutral");
  }));
  ASSERT_TRUE(add);
  EXPECT_EQ(add->integer("data.code"), 400);
}

TEST_F(IdentityProcess, HostIdsMustBe32BytesAndEveryAcceptedHostReadsBack) {
  Created c = create_identity(*admin_, "alice");
  // Builds the change map {"hosts": [...]} from what the callback writes and appends it, already
  // encoded, as the second argument after the uid.
  auto update = [&](const std::function<void(CborOut&)>& hosts) {
    CborOut ch;
    ch.begin_map().text("hosts").begin_array();
    hosts(ch);
    ch.end().end();
    return admin_->call("identity.update", args_of([&](CborOut& o) { o.bytes(c.uid).raw(ch.data()); }));
  };
  auto get = [&] { return admin_->call("identity.get", args_of([&](CborOut& o) { o.bytes(c.uid); })); };
  // One byte too few, one too many, and an empty id.
  for (size_t n : {31u, 33u, 0u}) {
    auto r = update([&](CborOut& h) { h.begin_map().text("hostId").bytes(Bytes(n, 0xAB)).end(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->integer("data.code"), 400) << n << " bytes";
  }
  auto text_id = update([&](CborOut& h) { h.begin_map().kv("hostId", "not bytes").end(); });
  ASSERT_TRUE(text_id);
  EXPECT_EQ(text_id->integer("data.code"), 400);
  auto g = get();
  ASSERT_TRUE(g && g->has("ack"));
  EXPECT_EQ(g->count("data.hosts"), 0u) << "a refused update changed the hosts";

  // As many hosts as an identity holds, every field at its largest.
  const std::string t(63, 't');
  // A host encodes to roughly 400 bytes, the four 63-byte transports being most of it, so 255 of
  // them come to about 100 KB that identity.get and identity.export must each return whole.
  auto full = update([&](CborOut& h) {
    for (int i = 0; i < 255; i++) {
      // Byte 0 is the same for all hosts and the other 31 carry the index, which keeps the ids
      // distinct; that is why host 254 is recognised below by byte 1.
      Bytes id(32, static_cast<uint8_t>(i));
      id[0] = 0xC0;
      h.begin_map().text("hostId").bytes(id).kv("name", std::string(47, 'n')).kv("role", std::string(15, 'r'));
      h.text("public").boolean(true).text("transports").begin_array().text(t).text(t).text(t).text(t).end().end();
    }
  });
  ASSERT_TRUE(full && full->boolean("data.success").value_or(false));
  g = get();
  ASSERT_TRUE(g && g->has("ack")) << (g ? g->text("data.msg").value_or("") : "no reply");
  ASSERT_EQ(g->count("data.hosts"), 255u);
  EXPECT_EQ(g->bytes("data.hosts.254.hostId").value_or(Bytes{}).at(1), 254);
  EXPECT_EQ(g->count("data.hosts.254.transports"), 4u);
  auto e = admin_->call("identity.export", args_of([&](CborOut& o) { o.bytes(c.uid); }));
  ASSERT_TRUE(e && e->has("ack"));
  EXPECT_EQ(e->count("data.hosts"), 255u);
}
