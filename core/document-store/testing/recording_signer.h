// The test signer: records what it is asked to sign and signs with a real
// Ed25519 key derived from the author's uid, so tests can verify the result.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document-store/hash.h"
#include "document-store/store.h"
#include "platform/result.h"
#include "quor-core/crypto/ed25519/ed25519.h"

namespace ds::testing_fixture {

class RecordingSigner : public DocumentSigner {
 public:
  platform::Result<SignatureEntry, std::string> sign(const Bytes& uid, const Hash32& hash,
                                                     const Bytes& payload) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back({uid, hash, payload});
    if (fail_with) return platform::fail(*fail_with);
    SignatureEntry e;
    e.uid = uid;
    e.algo = "ed25519";
    e.claim = claim;
    const Bytes message = signed_message(hash, payload);
    uint8_t pub[32], priv[64], sig[64];
    key_of(uid, pub, priv);
    quor_ed25519_sign(sig, message.data(), message.size(), priv);
    e.sign = Bytes(sig, sig + 64);
    return e;
  }

  // Each author's key is derived from its uid, so tests can verify what was signed.
  static void key_of(const Bytes& uid, uint8_t pub[32], uint8_t priv[64]) {
    const Hash32 seed = sha256_digest(uid);
    quor_ed25519_keypair(pub, priv, seed.data());
  }
  static Bytes signed_message(const Hash32& hash, const Bytes& payload) {
    Bytes m(hash.begin(), hash.end());
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
  }
  static bool verifies(const Bytes& uid, const Hash32& hash, const Bytes& payload, const Bytes& sign) {
    if (sign.size() != 64) return false;
    uint8_t pub[32], priv[64];
    key_of(uid, pub, priv);
    const Bytes message = signed_message(hash, payload);
    return quor_ed25519_verify(sign.data(), message.data(), message.size(), pub) == 1;
  }
  struct Call {
    Bytes uid;
    Hash32 hash;
    Bytes payload;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::optional<Bytes> claim;            // the claim each signature carries
  std::optional<std::string> fail_with;  // set: every sign fails with it
};

}  // namespace ds::testing_fixture
