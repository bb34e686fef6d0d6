// document.get, trash.list, trash.restore, document.purge and
// debug.document.verify on a real ds.db, with a signer and verifier that
// stand in for the core.
#include "quor-app-base/local_endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "document-store/json_form.h"
#include "quor-app-base/debug_endpoints.h"
#include "quor-app-base/ds_endpoints.h"
#include "quor-app-base/testing/test_support.h"
#include "quor-core/testing/quor_test_client.h"

namespace appbase {
namespace {

using namespace appbase::testing;

ds::Value txt(const char* s) { return ds::text_value(s); }
ds::Value arr(ds::Array a) { return ds::array_value(std::move(a)); }
ds::Value bytes(size_t n, uint8_t fill) { return ds::bytes_value(ds::Bytes(n, fill)); }
// Takes the parsed value without checking, so the text must be valid JSON. The tests write byte
// values in it as {"__buf": "<hex>"}.
ds::Value js(const std::string& text) { return ds::json_text_to_value(text).value(); }
ds::Value hv(const ds::Hash32& h) { return ds::bytes_value(ds::Bytes(h.begin(), h.end())); }

// Signs with the hash itself; a signature verifies when it equals what was
// signed, so a changed byte shows as invalid.
class EchoSigner : public ds::DocumentSigner {
 public:
  // The signature is the 32 bytes of the hash itself, and the key argument is ignored.
  // EchoVerifier can therefore judge a signature by plain comparison, without keys or a running
  // core.
  platform::Result<ds::SignatureEntry, std::string> sign(const ds::Bytes& uid, const ds::Hash32& hash,
                                                         const ds::Bytes&) override {
    return ds::SignatureEntry{uid, "ed25519", ds::Bytes(hash.begin(), hash.end()), std::nullopt, std::nullopt};
  }
};
class EchoVerifier : public ds::DocumentVerifier {
 public:
  // A mismatch is the answer false, not an error, so a forged signature reaches the endpoint as a
  // verdict rather than as a failed check.
  platform::Result<bool, std::string> verify(const ds::SignatureCheck& c) override {
    return c.entry.sign == ds::Bytes(c.hash.begin(), c.hash.end());
  }
};

// Each test drives the endpoints through a Window, as the interface would, over a store in its own
// temporary directory. Some checks go past the endpoints to services_->store, to see what was
// really written or to plant a row.
class LocalEndpoints : public ::testing::Test {
 protected:
  // The signer and verifier go in before a test adds its first document, since the verify test
  // expects the added document to carry a signature. Three method groups are registered because
  // the tests also need document.add, document.delete and debug.document.verify.
  void SetUp() override {
    auto store = open_services_store(dir_ + "/state", nullptr, nullptr);
    ASSERT_TRUE(store.ok()) << store.error().display();
    store.value()->signer = std::make_shared<EchoSigner>();
    store.value()->verifier = std::make_shared<EchoVerifier>();
    services_ = std::make_shared<Services>(Services{dir_ + "/state", store.value(), nullptr});
    bus_ = SignalBus::create();
    auto server = std::make_shared<quor::RpcServer>();
    register_ds_endpoints(server, services_, bus_);
    register_debug_endpoints(server, services_);
    register_local_endpoints(server, services_, bus_);
    window_ = std::make_unique<Window>(std::make_shared<RpcBridge>(server, server->add_session()));
  }
  // The overload with an error code does not report failure by throwing, so a directory that
  // cannot be removed does not fail the test.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A missing answer is recorded as a failure and turned into null, so the caller can go on
  // reading the result without touching an empty optional.
  ds::Value call(const std::string& op, ds::Value args) {
    auto r = window_->call(op, std::move(args));
    EXPECT_TRUE(r) << op << " got no answer";
    return r ? *r : ds::null_value();
  }
  // Adds a document of type "note" signed by uid and returns the hash from the ack. The size is
  // tested again before the copy, because EXPECT_TRUE does not stop the function and more than 32
  // bytes would run past h. On failure the hash stays all zero.
  ds::Hash32 add(const ds::Value& uid, const std::string& json) {
    ds::Value r = call("document.add", arr({uid, txt("note"), js(json)}));
    ds::Value d = ack_data(r);
    ds::Hash32 h{};
    EXPECT_TRUE(d.is_bytes() && d.bytes.size() == 32) << json << " -> " << r;
    if (d.is_bytes() && d.bytes.size() == 32) std::copy(d.bytes.begin(), d.bytes.end(), h.begin());
    return h;
  }
  // Asks the persistence layer directly, so the result does not depend on the endpoints under
  // test. A read that fails counts as not stored.
  bool stored(const ds::Hash32& h) {
    auto row = services_->store->persistence->get_document(h);
    return row.ok() && row.value().has_value();
  }

  std::string dir_ = quor_test::make_temp_dir("appbase-local-");
  // Two ids of 32 bytes that differ in their fill, so a rule naming "uid" admits one and refuses
  // the other.
  ds::Value owner_ = bytes(32, 1), other_ = bytes(32, 2);
  std::shared_ptr<Services> services_;
  std::shared_ptr<SignalBus> bus_;
  std::unique_ptr<Window> window_;
};

// A note its owner may delete, with children anyone may add and only the
// parent's owner may delete.
const char* kParentWrite =
    R"("write":{"*":"uid","$delete":"uid","$child":{"note":{"$create":"any","$delete":"^uid","*":"uid"}}})";

TEST_F(LocalEndpoints, DocumentGetAnswersTheEditFormsShape) {
  // kParentWrite is a bare "write" member without outer braces, so each use supplies the braces
  // and the comma before it.
  const ds::Hash32 h = add(owner_, std::string(R"({"title":"t","share":{"self":true},)") + kParentWrite + "}");
  const ds::Hash32 child = add(other_, R"({"title":"c","parent":{"__buf":")" + ds::to_hex(h) + R"("}})");
  // The same document is asked for by raw bytes and by 64 hex digits, and both must give the same
  // answer.
  for (const ds::Value& arg : {hv(h), ds::text_value(ds::to_hex(h))}) {
    ds::Value d = ack_data(call("document.get", arr({arg})));
    ASSERT_TRUE(d.is_map()) << d;
    // Read by position, not by key: "hash" has to be the first entry of the map.
    EXPECT_EQ(d.map[0].key, txt("hash"));
    EXPECT_EQ(d.map[0].value, hv(h));
    EXPECT_EQ(*entry(d, "type"), txt("note"));
    EXPECT_EQ(*entry(d, "uid"), owner_);
    EXPECT_EQ(*entry(d, "title"), txt("t"));
    EXPECT_TRUE(entry(d, "write") && entry(d, "share"));
    EXPECT_FALSE(entry(d, "signed") || entry(d, "_type") || entry(d, "time"));
  }
  // The parent was written as hex text under "__buf" and must come back as the 32 raw bytes.
  EXPECT_EQ(*entry(ack_data(call("document.get", arr({hv(child)}))), "parent"), hv(h));

  // The cases go from the outer shape inwards: not an array, no element, text that is too short,
  // 31 bytes where 32 are needed. The last hash is well formed but belongs to no document, so it
  // passes the shape checks and ends in 404.
  struct Case {
    ds::Value args;
    int64_t code;
    std::string msg;
  } cases[] = {
      {js("{}"), 400, "args must be array"},
      {arr({}), 400, "expected [hash: bytes|hex]"},
      {arr({txt("abc")}), 400, "hash must be 32 bytes or 64 hex digits"},
      {arr({bytes(31, 1)}), 400, "hash must be 32 bytes or 64 hex digits"},
      {arr({bytes(32, 9)}), 404, "document not found"},
  };
  for (const auto& c : cases) {
    ds::Value r = call("document.get", c.args);
    EXPECT_EQ(err_code(r), ds::int_value(c.code)) << c.args;
    EXPECT_EQ(err_msg(r), c.msg) << c.args;
  }
}

TEST_F(LocalEndpoints, TrashListsTheDeletedGroupAndRestoreBringsItAllBack) {
  const ds::Hash32 top = add(owner_, std::string(R"({"title":"top",)") + kParentWrite + "}");
  // The tail of a child document: it follows the title, and its closing braces end both the
  // "__buf" object and the document.
  const std::string under = R"(,"parent":{"__buf":")" + ds::to_hex(top) + R"("}})";
  const ds::Hash32 a = add(other_, R"({"title":"a")" + under);
  const ds::Hash32 b = add(owner_, R"({"title":"b")" + under);
  // This one has no parent and carries its own delete rule, so deleting it later forms a separate
  // group.
  const ds::Hash32 alone = add(owner_, R"({"title":"alone","write":{"$delete":"uid"}})");

  // The options map may be given or left out; an empty trash is an ack with an empty array, not an
  // error.
  EXPECT_TRUE(entry(call("trash.list", arr({js(R"({"limit":100})")})), "ack"));
  EXPECT_TRUE(ack_data(call("trash.list", arr({}))).array.empty());
  // One hash is given but three documents go: the top, a and b. The owner may take a along
  // although other_ wrote it, because "$delete":"^uid" looks at the parent's uid.
  ds::Value deleted = ack_data(call("document.delete", arr({owner_, hv(top)})));
  ASSERT_EQ(deleted.array.size(), 3u) << deleted;
  ASSERT_TRUE(entry(call("document.delete", arr({owner_, hv(alone)})), "ack"));

  ds::Value listed = ack_data(call("trash.list", arr({js(R"({"limit":100})")})));
  // Three from the group and one deleted alone make four.
  ASSERT_EQ(listed.array.size(), 4u) << listed;
  std::map<std::string, ds::Value> by_title;
  for (const auto& e : listed.array) {
    EXPECT_EQ(*entry(e, "type"), txt("note"));
    EXPECT_TRUE(entry(e, "deletedAt")->is_integer());
    // Indexed by title so that the checks below do not depend on the order of the list.
    by_title[entry(*entry(e, "content"), "title")->text] = e;
  }
  // One group for the three deleted together, another for the one alone.
  EXPECT_EQ(*entry(by_title["top"], "group"), *entry(by_title["a"], "group"));
  EXPECT_EQ(*entry(by_title["top"], "group"), *entry(by_title["b"], "group"));
  EXPECT_NE(*entry(by_title["top"], "group"), *entry(by_title["alone"], "group"));
  EXPECT_EQ(*entry(by_title["a"], "hash"), hv(a));
  // Four documents are in the trash, and a limit of 1 cuts the answer to one.
  EXPECT_EQ(ack_data(call("trash.list", arr({js(R"({"limit":1})")}))).array.size(), 1u);

  // Only who may delete the top may bring the group back; the refusal names the rule.
  ds::Value refused = call("trash.restore", arr({other_, hv(a)}));
  EXPECT_EQ(err_code(refused), ds::int_value(500)) << refused;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(err_msg(refused).rfind("trash.restore: ", 0), 0u);
  EXPECT_NE(err_msg(refused).find("Not allowed to delete this document"), std::string::npos) << err_msg(refused);
  // A refused restore leaves the group in the trash; the top must not have come back before the
  // rule was checked.
  EXPECT_FALSE(stored(top));

  // Any document of the group names it; hex text works as well as bytes.
  ds::Value restored = ack_data(call("trash.restore", arr({owner_, ds::text_value(ds::to_hex(b))})));
  const ds::Value* list = entry(restored, "restored");
  ASSERT_TRUE(list && list->is_array()) << restored;
  EXPECT_EQ(list->array.size(), 3u);
  // Membership is searched for rather than compared by position, since the order of the restored
  // hashes is not part of the contract tested here.
  for (const auto& h : {top, a, b}) {
    EXPECT_TRUE(stored(h));
    EXPECT_NE(std::find(list->array.begin(), list->array.end(), hv(h)), list->array.end());
  }
  // Of the four trashed documents three came back, which leaves the one deleted alone.
  EXPECT_EQ(ack_data(call("trash.list", arr({}))).array.size(), 1u);

  // The last case uses the top that was just restored: the hash is valid and the document exists,
  // but it is no longer in the trash, hence 404.
  struct Case {
    ds::Value args;
    int64_t code;
    std::string msg;
  } cases[] = {
      {js("{}"), 400, "args must be array"},
      {arr({owner_}), 400, "expected [uid: bytes, hash: bytes|hex]"},
      {arr({owner_, txt("zz")}), 400, "hash must be 32 bytes or 64 hex digits"},
      {arr({owner_, hv(top)}), 404, "not in trash"},
  };
  for (const auto& c : cases) {
    ds::Value r = call("trash.restore", c.args);
    EXPECT_EQ(err_code(r), ds::int_value(c.code)) << c.args;
    EXPECT_EQ(err_msg(r), c.msg) << c.args;
  }
}

TEST_F(LocalEndpoints, PurgeRemovesTheSubtreeAndItsHistoryFromThisNodeOnly) {
  const ds::Hash32 top = add(owner_, std::string(R"({"title":"top",)") + kParentWrite + "}");
  const ds::Hash32 child = add(other_, R"({"title":"c","parent":{"__buf":")" + ds::to_hex(top) + R"("}})");
  // Deleted but not purged, this document has to survive the purge of the other tree and still be
  // listed in the trash afterwards.
  const ds::Hash32 kept = add(owner_, R"({"title":"kept","write":{"$delete":"uid"}})");
  ASSERT_TRUE(entry(call("document.delete", arr({owner_, hv(kept)})), "ack"));

  ds::Value purged = ack_data(call("document.purge", arr({hv(top)})));
  // Two hashes, the top and its child, although the call names the top alone.
  EXPECT_EQ(entry(purged, "purged")->array.size(), 2u) << purged;
  auto& p = *services_->store->persistence;
  for (const auto& h : {top, child}) {
    EXPECT_FALSE(stored(h));
    // The log is looked up by each document's own hash, so the child's history is checked
    // separately from the top's.
    EXPECT_TRUE(p.log_for_root(h).value().empty());
  }
  EXPECT_EQ(err_code(call("document.get", arr({hv(top)}))), ds::int_value(404));
  // A second purge finds nothing and answers 404 instead of an empty success.
  EXPECT_EQ(err_code(call("document.purge", arr({hv(top)}))), ds::int_value(404));
  EXPECT_EQ(err_msg(call("document.purge", arr({}))), "expected [hash: bytes|hex]");

  // A trashed document is purged from the trash with its log.
  EXPECT_EQ(ack_data(call("trash.list", arr({}))).array.size(), 1u);
  EXPECT_TRUE(entry(call("document.purge", arr({ds::text_value(ds::to_hex(kept))})), "ack"));
  EXPECT_TRUE(ack_data(call("trash.list", arr({}))).array.empty());
  EXPECT_TRUE(p.log_for_root(kept).value().empty());
}

TEST_F(LocalEndpoints, VerifyAnswersOneVerdictPerSignature) {
  const ds::Hash32 h = add(owner_, R"({"title":"signed"})");
  ds::Value good = ack_data(call("debug.document.verify", arr({hv(h)})));
  // The pointer leads into the answer, so each answer is kept in a named variable while its
  // signatures are read.
  const ds::Value* sigs = entry(good, "signatures");
  ASSERT_TRUE(sigs && sigs->array.size() == 1) << good;
  EXPECT_EQ(*entry(sigs->array[0], "valid"), ds::bool_value(true));
  EXPECT_EQ(*entry(sigs->array[0], "uid"), owner_);

  // A second, forged entry and a stray value: each position gets its verdict.
  auto row = services_->store->persistence->get_document(h).value().value();
  ds::Value list = *row.doc.get("signed");
  ds::Value forged = list.array[0];
  // Flipping one bit keeps the length at 32 bytes but breaks the equality EchoVerifier tests. The
  // entry is a copy, so the genuine one at index 0 stays valid.
  ds::map_get(forged.map, "sign")->bytes[0] ^= 1;
  list.array.push_back(forged);
  list.array.push_back(txt("junk"));
  row.doc.set("signed", list);
  // The altered list is written straight to persistence under the unchanged hash, so the endpoint
  // meets a stored row that document.add did not produce.
  ASSERT_TRUE(services_->store->persistence->put_document(h, row).ok());
  ds::Value mixed = ack_data(call("debug.document.verify", arr({hv(h)})));
  sigs = entry(mixed, "signatures");
  // The stray text is not skipped: three positions in give three verdicts out, here true, false,
  // false, so a caller can match them by index.
  ASSERT_TRUE(sigs && sigs->array.size() == 3) << mixed;
  EXPECT_EQ(*entry(sigs->array[0], "valid"), ds::bool_value(true));
  EXPECT_EQ(*entry(sigs->array[1], "valid"), ds::bool_value(false));
  EXPECT_EQ(*entry(sigs->array[2], "valid"), ds::bool_value(false));

  // Stored without its list, as a document received from a peer is: the
  // logged genesis carries the signatures.
  ds::Document bare;
  // Copies the entries in their order and leaves out "signed"; the row is then stored again under
  // the same hash.
  for (const auto& e : row.doc.entries())
    if (!e.key.is_text("signed")) bare.entries().push_back(e);
  row.doc = bare;
  ASSERT_TRUE(services_->store->persistence->put_document(h, row).ok());
  const ds::Value from_log = ack_data(call("debug.document.verify", arr({hv(h)})));
  sigs = entry(from_log, "signatures");
  // One signature, not three: the forged and stray entries were put in the row alone, so the
  // answer must come from the log.
  ASSERT_TRUE(sigs && sigs->array.size() == 1);
  EXPECT_EQ(*entry(sigs->array[0], "valid"), ds::bool_value(true));

  EXPECT_EQ(err_code(call("debug.document.verify", arr({bytes(32, 9)}))), ds::int_value(404));
  EXPECT_EQ(err_msg(call("debug.document.verify", arr({}))), "expected [hash: bytes]");
}

}  // namespace
}  // namespace appbase
