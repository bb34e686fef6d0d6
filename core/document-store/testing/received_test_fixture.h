// A write fixture whose identities sign with real Ed25519 keys, with helpers
// that make genesis documents and the signed bytes of received edits the way
// a peer sends them.
#pragma once

#include <map>

#include "document-store/cbor.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/received.h"
#include "document-store/testing/edit_test_fixture.h"
#include "quor-core/crypto/ed25519/ed25519.h"

namespace ds {
inline void PrintTo(const InboundOutcome& o, std::ostream* os) {
  *os << (o.kind == InboundOutcome::Kind::Applied ? "Applied"
          : o.kind == InboundOutcome::Kind::AlreadyKnown ? "AlreadyKnown"
                                                          : "Rejected(\"" + o.reason + "\")");
}
}  // namespace ds

namespace ds::testing_fixture {

struct Identity {
  Bytes uid;
  uint8_t pub[32];
  uint8_t priv[64];
};

// Signs hash || payload; accepts a signature only by the key of check.uid.
class Ed25519Keys : public DocumentVerifier {
 public:
  const Identity& add(uint8_t seed_byte) {
    Identity id;
    uint8_t seed[32];
    std::fill(seed, seed + 32, seed_byte);
    quor_ed25519_keypair(id.pub, id.priv, seed);
    Hash32 uid = sha256_digest(std::span<const uint8_t>(id.pub, 32));
    id.uid = Bytes(uid.begin(), uid.end());
    return ids_[id.uid] = id;
  }
  SignatureEntry sign(const Identity& id, const Hash32& hash, const Bytes& payload) const {
    Bytes msg(hash.begin(), hash.end());
    msg.insert(msg.end(), payload.begin(), payload.end());
    SignatureEntry e;
    e.uid = id.uid;
    e.algo = "ed25519";
    e.sign.resize(64);
    quor_ed25519_sign(e.sign.data(), msg.data(), msg.size(), id.priv);
    e.claim = payload;
    return e;
  }
  platform::Result<bool, std::string> verify(const SignatureCheck& check) override {
    auto it = ids_.find(check.uid);
    if (it == ids_.end() || check.entry.sign.size() != 64) return false;
    Bytes msg(check.hash.begin(), check.hash.end());
    msg.insert(msg.end(), check.payload.begin(), check.payload.end());
    return quor_ed25519_verify(check.entry.sign.data(), msg.data(), msg.size(), it->second.pub) == 1;
  }

 private:
  std::map<Bytes, Identity> ids_;
};

// One edit as it travels: its bytes and its signatures.
struct Received {
  Bytes bytes;
  std::vector<SignatureEntry> signatures;
  Hash32 hash{};
};

class ReceivedFixture : public WriteFixture {
 protected:
  using WriteFixture::WriteFixture;
  void SetUp() override {
    WriteFixture::SetUp();
    keys = std::make_shared<Ed25519Keys>();
    store->verifier = keys;
    alice = keys->add(1);
    bob = keys->add(2);
  }

  // A genesis as the create road takes it, not yet stored.
  static Genesis genesis_of(Document doc, int64_t time = 5) {
    Genesis g;
    g.cbor = hashable_view(doc).value();
    g.hash = sha256_digest(g.cbor);
    g.doc = std::move(doc);
    g.time = time;
    g.received_at = 7;
    g.luid = Bytes(32, 0x5a);
    return g;
  }

  // Logs and stores a genesis under `luid`, as the create road does.
  Hash32 genesis(Document doc, const Bytes& luid = Bytes(32, 0x5a), int64_t received_at = 1) {
    Bytes bytes = hashable_view(doc).value();
    Hash32 root = sha256_digest(bytes);
    LogEntry e;
    e.hash = root;
    e.root = root;
    if (auto t = doc.doc_type()) e.doc_type = std::string(*t);
    e.time = int64_t(doc.time().value_or(0));
    e.received_at = received_at;
    e.cbor = bytes;
    EXPECT_TRUE(persistence->append_log(e).ok());
    Document stored = decode_cbor(bytes).value();
    EXPECT_TRUE(persistence->put_document(root, DocumentRow{stored, luid, std::nullopt}).ok());
    return root;
  }

  // The signed bytes of an edit envelope; `fields` replaces or drops
  // envelope entries (a null value drops the key).
  Received make_edit(const Identity& by, const Hash32& root, const Hash32& prev, int64_t time,
                     const char* update_json, const char* fields_json = "{}") {
    return make_edit_of(by, root, prev, time, js(update_json), fields_json);
  }
  // The same with an update that has no JSON text form.
  Received make_edit_of(const Identity& by, const Hash32& root, const Hash32& prev, int64_t time,
                        const Value& update, const char* fields_json = "{}") {
    Document env;
    env.set("root", hv(root));
    env.set("prev", hv(prev));
    env.set("uid", bytes_value(by.uid));
    env.set("time", int_value(time));
    env.set("_type", text_value("note"));
    env.set("update", update);
    Map kept;
    Value fields = js(fields_json);
    for (MapEntry& e : env.entries()) {
      const Value* f = map_get(fields.map, e.key.text);
      if (!f) kept.push_back(e);
      else if (!f->is_null()) kept.push_back({e.key, *f});
    }
    for (const MapEntry& f : fields.map)
      if (!map_get(kept, f.key.text) && !f.value.is_null()) kept.push_back(f);
    env.entries() = kept;
    Received r;
    r.bytes = canonical_cbor_bytes(env).value();
    r.hash = sha256_digest(r.bytes);
    const Hash32 signed_root = env.root().value_or(env.prev().value_or(Hash32{}));
    int64_t signed_time = 0;
    if (const Value* t = env.get("time"); t && t->is_integer() && t->integer >= 0) signed_time = int64_t(t->integer);
    r.signatures.push_back(keys->sign(by, r.hash, signing_payload(signed_root, signed_time).value()));
    return r;
  }

  // A genesis as it travels, signed by `by` (its `uid`).
  Received make_genesis(const Identity& by, const Document& doc) {
    Received r;
    r.bytes = hashable_view(doc).value();
    r.hash = sha256_digest(r.bytes);
    const Value* t = doc.get("time");
    const int64_t time = t && t->is_integer() ? int64_t(t->integer) : 0;
    r.signatures.push_back(keys->sign(by, r.hash, signing_payload(std::string(*doc.doc_type()), time).value()));
    return r;
  }

  platform::Result<InboundOutcome, StoreError> receive(const Received& r, const Bytes& luid = Bytes(32, 0x5a)) {
    return apply_received_edit(*store, r.bytes, r.signatures, luid);
  }

  std::shared_ptr<Ed25519Keys> keys;
  Identity alice, bob;
};

// Anyone may edit or delete it, and add, edit or delete a note below it.
inline const char* const OPEN_RULES =
    R"({"*":"any","$delete":"any","$child":{"note":{"$create":"any","*":"any","$delete":"any"}}})";

inline Document note_doc(const std::string& title, int64_t time = 1, const char* rules = OPEN_RULES) {
  Document d = jdoc(R"({"_type":"note","members":[]})");
  d.set("title", text_value(title));
  d.set("time", int_value(time));
  d.set("write", js(rules));
  return d;
}

}  // namespace ds::testing_fixture
