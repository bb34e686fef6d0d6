/*
 * Runs the signer and the verifier against an in-process fake core and checks both the requests
 * they send and what they make of the replies. Each test builds a core with a scripted handler,
 * connects a client through the core's app end, and hands the shared client to a CoreSigner or
 * CoreVerifier. The handlers log requests under a mutex, so a test can compare the operation name
 * and arguments after the call returns. Later tests cover overlapping requests, batches with their
 * fallback to single checks, use through the store's base types, and a lock whose holder threw.
 */
#include "quor-sdk/signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "quor-sdk/testing/fake_core.h"

namespace quor {
namespace {

using ds::Bytes;
using ds::Value;
using ds::text_value;
using testing::FakeCore;

Value bytes_v(size_t n, uint8_t fill) { return ds::bytes_value(Bytes(n, fill)); }
// Entries go in as listed, with no sorting and no merging of equal keys. The signer test needs
// that: it sends a reply holding `sign` twice.
Value kv(std::vector<std::pair<std::string, Value>> entries) {
  ds::Map m;
  for (auto& [k, v] : entries) m.push_back({text_value(k), std::move(v)});
  return ds::map_value(std::move(m));
}

// A core whose every reply is `reply` (an ack with that data, or an error
// when code is set); it records the requests.
struct ScriptedCore {
  // In the error case only its text part is used, as the message, so a core with a code needs a
  // text value here.
  Value reply;
  int64_t code = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> requests;
  // Declared after the mutex and the request list because the handler uses both: members are
  // destroyed in reverse order, so the client goes first, then the core, then what the handler
  // touches.
  std::unique_ptr<FakeCore> core;
  SharedAppClient app;

  // The handler captures `this`, so the object must stay where it was built; the mutex member
  // already rules out copying and moving.
  explicit ScriptedCore(Value r, int64_t error_code = 0) : reply(std::move(r)), code(error_code) {
    core = std::make_unique<FakeCore>([this](const std::string& op, const Value& args, uint64_t id) {
      std::lock_guard<std::mutex> l(mu);
      requests.emplace_back(op, args);
      return code ? testing::err_reply(id, code, reply.text) : testing::ack_reply(id, reply);
    });
    auto c = AppClient::connect_fd(core->take_app_end(), "Tessra", RegisterOptions{{"tessra"}, false}, std::nullopt);
    EXPECT_TRUE(c.ok());
    app = make_shared_app_client(std::move(c).value());
  }
};

// Differs from kHash on purpose: a uid equal to the hash would send the verifier down the genesis
// path.
const Bytes kUid(32, 0x11);
const ds::Hash32 kHash = [] {
  ds::Hash32 h;
  h.fill(0x22);
  return h;
}();
const Bytes kClaim = {0xa1, 0x61, 0x61, 0x01, 0x02};

TEST(CoreSigner, RepliesAndTheirEntries) {
  // One core reply and what sign() must return for it. With `error` set the remaining fields are
  // not looked at.
  struct Case {
    const char* name;
    Value reply;
    std::string error;  // empty: an entry
    Bytes uid;
    Bytes sign;
    std::optional<Bytes> signer;
  };
  const Case cases[] = {
      {"full reply", kv({{"uid", bytes_v(32, 7)}, {"signerId", bytes_v(32, 8)}, {"sign", bytes_v(64, 9)}}), "",
       Bytes(32, 7), Bytes(64, 9), Bytes(32, 8)},
      {"only sign", kv({{"sign", bytes_v(64, 9)}}), "", kUid, Bytes(64, 9), std::nullopt},
      {"algo is ignored, the last sign wins",
       kv({{"algo", text_value("rsa")}, {"sign", bytes_v(64, 1)}, {"sign", bytes_v(64, 2)}}), "", kUid, Bytes(64, 2),
       std::nullopt},
      {"sign as text", kv({{"sign", text_value("x")}}), "identity.sign: missing `sign`", {}, {}, std::nullopt},
      {"no sign", kv({{"uid", bytes_v(32, 7)}}), "identity.sign: missing `sign`", {}, {}, std::nullopt},
      {"array reply", ds::array_value(), "identity.sign returned non-map: ", {}, {}, std::nullopt},
      {"boolean reply", ds::bool_value(true), "identity.sign returned non-map: ", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each case, so the request count below is exactly this case's.
    ScriptedCore core(c.reply);
    auto r = CoreSigner(core.app).sign(kUid, kHash, kClaim);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      // A prefix match: rfind from position 0 succeeds only at the start, so a case can leave out
      // the text that follows the colon in the non-map error.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // A reply without a uid yields the uid passed in: "only sign" expects kUid, while "full reply"
    // expects the core's 7s instead.
    EXPECT_EQ(r->uid, c.uid);
    // Expected even in the case whose reply says "rsa", as the reply's algo is not read.
    EXPECT_EQ(r->algo, "ed25519");
    EXPECT_EQ(r->sign, c.sign);
    EXPECT_EQ(r->signer_id, c.signer);
    EXPECT_EQ(r->claim, kClaim);
    ASSERT_EQ(core.requests.size(), 1u);
    EXPECT_EQ(core.requests[0].first, "identity.sign");
    // The argument order is part of the protocol: uid, hash, claim, each as bytes.
    EXPECT_EQ(core.requests[0].second,
              ds::array_value({ds::bytes_value(kUid), bytes_v(32, 0x22), ds::bytes_value(kClaim)}));
  }
  ScriptedCore refusing(text_value("Identity not granted"), 403);
  auto r = CoreSigner(refusing.app).sign(kUid, kHash, kClaim);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "identity.sign: rpc error 403: Identity not granted");
}

TEST(CoreVerifier, ChoosesTheRequestAndReadsTheAnswer) {
  ds::SignatureEntry entry{kUid, "ed25519", Bytes(64, 9), Bytes(32, 8), kClaim};
  ds::SignatureEntry no_signer{kUid, "ed25519", Bytes(64, 9), std::nullopt, kClaim};
  // Its uid holds the same 32 bytes as kHash, which is what makes the verifier choose
  // identity.verifyGenesis and send the data instead of the hash.
  ds::SignatureEntry genesis{Bytes(32, 0x22), "ed25519", Bytes(64, 9), std::nullopt, kClaim};
  ds::SignatureEntry near_genesis = genesis;
  // Only the last byte differs from the hash, so a comparison that stopped short of the full 32
  // bytes would wrongly take this for a genesis.
  near_genesis.uid[31] = 0x23;
  const Bytes data = {1, 2, 3};
  struct Case {
    const char* name;
    ds::SignatureEntry entry;
    Value reply;
    int64_t code;
    bool answer;
    std::string op;
    Value args;
    std::string stderr_text;
  };
  // The arguments identity.verify must get. An absent signer id still takes its place as null, so
  // the claim stays fifth.
  auto verify_args = [&](const ds::SignatureEntry& e) {
    return ds::array_value({ds::bytes_value(e.uid), bytes_v(32, 0x22), ds::bytes_value(e.sign),
                            e.signer_id ? ds::bytes_value(*e.signer_id) : ds::null_value(), ds::bytes_value(kClaim)});
  };
  // Only a boolean true counts as valid: null and the integer 1 both give false, without a log
  // line. A core error gives false too, but is written to stderr.
  const Case cases[] = {
      {"valid", entry, ds::bool_value(true), 0, true, "identity.verify", verify_args(entry), ""},
      {"invalid", entry, ds::bool_value(false), 0, false, "identity.verify", verify_args(entry), ""},
      {"null signerId in fourth place", no_signer, ds::bool_value(true), 0, true, "identity.verify",
       verify_args(no_signer), ""},
      {"uid equal to the hash is a genesis", genesis, ds::bool_value(true), 0, true, "identity.verifyGenesis",
       ds::array_value({ds::bytes_value(data), ds::bytes_value(genesis.sign), ds::bytes_value(kClaim)}), ""},
      {"uid one byte off is not", near_genesis, ds::bool_value(true), 0, true, "identity.verify",
       verify_args(near_genesis), ""},
      {"null answer", entry, ds::null_value(), 0, false, "identity.verify", verify_args(entry), ""},
      {"integer answer", entry, ds::int_value(1), 0, false, "identity.verify", verify_args(entry), ""},
      {"core error", entry, text_value("Invalid uid."), 345, false, "identity.verify", verify_args(entry),
       "[quor-verifier] verify failed: identity.verify: rpc error 345: Invalid uid.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCore core(c.reply, c.code);
    ::testing::internal::CaptureStderr();
    // The first argument is a value found in none of the expected requests, so the comparison
    // fails if it is sent in place of the entry's uid.
    bool answer = CoreVerifier(core.app).verify(Bytes(32, 0x99), kHash, c.entry, kClaim, data);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(answer, c.answer);
    ASSERT_EQ(core.requests.size(), 1u);
    EXPECT_EQ(core.requests[0].first, c.op);
    EXPECT_EQ(core.requests[0].second, c.args);
  }
}

// Checks from several threads are under way together: this core answers the
// first only once the second has arrived, which one request at a time would
// never let happen before the first timed out.
TEST(CoreVerifier, ChecksFromSeveralThreadsGoOutTogether) {
  std::mutex mu;
  // Id of the request held back; empty until one arrives.
  std::optional<uint64_t> first;
  std::unique_ptr<FakeCore> core;
  // Assigned after its declaration because the handler itself uses `core` to push the late reply.
  core = std::make_unique<FakeCore>([&](const std::string&, const Value&, uint64_t id) -> std::optional<Value> {
    std::lock_guard<std::mutex> l(mu);
    if (!first) {
      first = id;
      // No value means no reply for now; the first check stays waiting while the second is sent.
      return std::nullopt;
    }
    // Answers the held request by its id, then the second one through the normal return, so both
    // callers are released.
    core->push(testing::ack_reply(*first, ds::bool_value(true)));
    return testing::ack_reply(id, ds::bool_value(true));
  });
  auto c = AppClient::connect_fd(core->take_app_end(), "Tessra", RegisterOptions{{"tessra"}, false}, std::nullopt);
  ASSERT_TRUE(c.ok());
  SharedAppClient app = make_shared_app_client(std::move(c).value());
  ds::SignatureEntry entry{kUid, "ed25519", Bytes(64, 9), std::nullopt, kClaim};
  // Each thread writes its own element, and both are read only after the join, so no lock is
  // needed.
  bool answers[2] = {false, false};
  std::thread other([&] { answers[1] = CoreVerifier(app).verify(kUid, kHash, entry, kClaim, {}); });
  answers[0] = CoreVerifier(app).verify(kUid, kHash, entry, kClaim, {});
  other.join();
  EXPECT_TRUE(answers[0]);
  EXPECT_TRUE(answers[1]);
  // The client is dropped before its core, while the mutex and the id that the handler refers to
  // still exist.
  app.reset();
  core.reset();
}

// A core that answers "identity.verify.many" with `many` (or error 8, as a
// core from before the operation does, when it is null) and every
// one-at-a-time check with true; it records the ops.
struct ManyCore {
  std::optional<Value> many;
  std::mutex mu;
  std::vector<std::string> ops;
  // How many checks each batch request carried, in order of arrival; 0 if the first argument was
  // missing or not a filled array.
  std::vector<size_t> batch_sizes;
  std::unique_ptr<FakeCore> core;
  SharedAppClient app;

  explicit ManyCore(std::optional<Value> m) : many(std::move(m)) {
    core = std::make_unique<FakeCore>([this](const std::string& op, const Value& args, uint64_t id) {
      std::lock_guard<std::mutex> l(mu);
      ops.push_back(op);
      // Single checks get true whatever the batch said, so a true where the batch gave false or
      // nothing shows that the fallback ran.
      if (op != "identity.verify.many") return testing::ack_reply(id, ds::bool_value(true));
      batch_sizes.push_back(args.is_array() && !args.array.empty() ? args.array[0].array.size() : 0);
      if (!many) return testing::err_reply(id, 8, "Command not found or permission denied.");
      return testing::ack_reply(id, *many);
    });
    auto c = AppClient::connect_fd(core->take_app_end(), "Tessra", RegisterOptions{{"tessra"}, false}, std::nullopt);
    EXPECT_TRUE(c.ok());
    app = make_shared_app_client(std::move(c).value());
  }
  size_t count(const std::string& op) {
    std::lock_guard<std::mutex> l(mu);
    return std::count(ops.begin(), ops.end(), op);
  }
};

TEST(CoreVerifier, ManyChecksGoInOneRequestAndWhatItLeavesOpenOneAtATime) {
  const ds::SignatureEntry entry{kUid, "ed25519", Bytes(64, 9), Bytes(32, 8), kClaim};
  const ds::SignatureEntry genesis{Bytes(32, 0x22), "ed25519", Bytes(64, 9), std::nullopt, kClaim};
  const ds::SignatureCheck check{kUid, kHash, kClaim, entry};
  // Three plain checks and a genesis, so the batch should hold three and the scripted reply has
  // three places.
  const std::vector<ds::SignatureCheck> checks = {check, check, check, {kUid, kHash, kClaim, genesis}};

  // null is left to identity.verify; a genesis never goes in the batch.
  ManyCore current(ds::array_value({ds::bool_value(true), ds::bool_value(false), ds::null_value()}));
  CoreVerifier verifier(current.app);
  auto answers = verifier.verify_many(checks);
  ASSERT_EQ(answers.size(), 4u);
  // The first two come from the batch, the third from identity.verify after the null, the fourth
  // from identity.verifyGenesis.
  const bool want[] = {true, false, true, true};
  for (size_t i = 0; i < 4; i++) {
    ASSERT_TRUE(answers[i].ok()) << i;
    EXPECT_EQ(answers[i].value(), want[i]) << i;
  }
  EXPECT_EQ(current.batch_sizes, std::vector<size_t>{3});
  EXPECT_EQ(current.count("identity.verify"), 1u);
  EXPECT_EQ(current.count("identity.verifyGenesis"), 1u);

  // A reply of the wrong length decides nothing.
  ManyCore short_reply(ds::array_value({ds::bool_value(false)}));
  answers = CoreVerifier(short_reply.app).verify_many({check, check});
  // Had the lone false been applied to the first check, that answer would be false; both true
  // means both were asked singly.
  EXPECT_TRUE(answers[0].ok() && answers[0].value() && answers[1].ok() && answers[1].value());

  // More than the core's bound goes in several requests.
  std::vector<ds::SignatureCheck> lots(300, check);
  // Every batch gets 256 answers. Of 300 checks the first request carries 256 and matches; the
  // second carries 44 and does not, so those 44 are checked one by one.
  std::vector<Value> trues(256, ds::bool_value(true));
  ManyCore split(ds::array_value(trues));
  answers = CoreVerifier(split.app).verify_many(lots);
  EXPECT_EQ(split.batch_sizes, (std::vector<size_t>{256, 44}));
  EXPECT_EQ(split.count("identity.verify"), 44u);  // the second reply had the wrong length

  // A core without the operation is asked for it once.
  ManyCore old(std::nullopt);
  // One verifier serves both rounds: the first meets error 8 and falls back, the second skips the
  // batch. That makes one batch request and 2 x 2 = 4 single checks.
  CoreVerifier on_old(old.app);
  for (int round = 0; round < 2; round++) {
    answers = on_old.verify_many({check, check});
    EXPECT_TRUE(answers[0].ok() && answers[0].value() && answers[1].ok() && answers[1].value());
  }
  EXPECT_EQ(old.count("identity.verify.many"), 1u);
  EXPECT_EQ(old.count("identity.verify"), 4u);
}

TEST(Signing, FillTheStoresSlots) {
  ScriptedCore core(kv({{"sign", bytes_v(64, 3)}}));
  // Held by the base type, as a store would hold it, so the call goes through the virtual
  // interface.
  std::shared_ptr<ds::DocumentSigner> signer = std::make_shared<CoreSigner>(core.app);
  auto entry = signer->sign(kUid, kHash, kClaim);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(entry->sign, Bytes(64, 3));

  ScriptedCore verifying(ds::bool_value(true));
  std::shared_ptr<ds::DocumentVerifier> verifier = std::make_shared<CoreVerifier>(verifying.app);
  // The entry just signed is passed on, so the signer's output is shown to fit the verifier's
  // input.
  auto ok = verifier->verify(ds::SignatureCheck{kUid, kHash, kClaim, *entry});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(verifying.requests.at(0).first, "identity.verify");
}

TEST(Signing, PoisonedAppLockIsReportedNotFatal) {
  ScriptedCore core(kv({{"sign", bytes_v(64, 1)}}));
  try {
    // The exception leaves the scope while the lock is held, which poisons it; later attempts to
    // lock report that instead of proceeding.
    auto held = core.app->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = CoreSigner(core.app).sign(kUid, kHash, kClaim);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "app mutex poisoned");
  ds::SignatureEntry entry{kUid, "ed25519", Bytes(64, 9), std::nullopt, kClaim};
  ::testing::internal::CaptureStderr();
  // This form returns a plain bool, so a check that could not be made comes out as false and only
  // the stderr line tells why.
  EXPECT_FALSE(CoreVerifier(core.app).verify(kUid, kHash, entry, kClaim, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quor-verifier] verify failed: app mutex poisoned\n");
  // The store's form tells "no answer" from "bad signature".
  std::shared_ptr<ds::DocumentVerifier> store_form = std::make_shared<CoreVerifier>(core.app);
  ::testing::internal::CaptureStderr();
  auto asked = store_form->verify(ds::SignatureCheck{kUid, kHash, kClaim, entry});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error(), "app mutex poisoned");
}

}  // namespace
}  // namespace quor
