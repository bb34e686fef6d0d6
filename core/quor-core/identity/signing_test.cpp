/*
 * Tests key records, the identity signature, the certificate and the derived host id against a
 * core opened by the fixture. Every test starts with an emptied identity database and a fresh key
 * pair in keys_. Expected values are recomputed with SHA-256 and Ed25519 directly, so a change of
 * scheme shows up even if signing and verifying still agree with each other. Log output is
 * collected in g_log, which tests clear before a call whose message they look for.
 */
#include "quor-core/identity/signing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Grows with every captured line until a test clears it.
std::string g_log;

// Takes the place of the core's log output. Text beyond 1023 characters is cut in g_log, though
// the return value is still the full length.
int capture_vprintf(const char* fmt, va_list ap) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

Bytes sha256(const Bytes& b) {
  Bytes out(32);
  mbedtls_sha256_ret(b.data(), b.size(), out.data(), 0);
  return out;
}

class Signing : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes SetUp stop as
    // well instead of going on without an open core.
    ASSERT_NO_FATAL_FAILURE(open_core("signing_", capture_vprintf));
    g_log.clear();
    quor_identity_db_clear(&core_);
    ASSERT_EQ(quor_identity_keypair_create(&core_, &keys_, "laptop"), QUOR_OK);
  }
  void TearDown() override { close_core(); }

  // A local identity holding keys_ as its only signer.
  void add_local_identity(uint8_t n) {
    quor_identity id;
    // Zeroes the fields this helper does not set, which would otherwise be saved with stack
    // contents.
    memset(&id, 0, sizeof id);
    memset(id.uid, n, 32);
    strcpy(id.name, "alice");
    memcpy(id.signers[0].pubkey, keys_.pubkey, 32);
    memcpy(id.signers[0].privkey, keys_.privkey, 64);
    // The flag is set on the signer here and on the identity below, so that the saved identity
    // counts as a local one that can sign.
    id.signers[0].has_privkey = 1;
    id.num_signers = 1;
    id.has_privkey = 1;
    ASSERT_EQ(quor_identity_save(&core_, &id), 0);
  }

  quor_signer_keys keys_;
};

TEST_F(Signing, KeypairRecord) {
  EXPECT_EQ(keys_.has_privkey, 1);
  EXPECT_EQ(Bytes(keys_.signer_id, keys_.signer_id + 32), sha256(Bytes(keys_.pubkey, keys_.pubkey + 32)));
  // The second half of the 64-byte private key repeats the public key; the first half is the seed.
  EXPECT_EQ(Bytes(keys_.privkey + 32, keys_.privkey + 64), Bytes(keys_.pubkey, keys_.pubkey + 32));
  EXPECT_STREQ(keys_.name, "laptop");
  EXPECT_STREQ(keys_.transports[0], "");  // no relay configured, no default relay set
  // With no relay listed, the default must end up in slot 0 as a URL.
  strcpy(core_.default_relay, "10.1.2.9:40000");
  quor_signer_keys k1;
  ASSERT_EQ(quor_identity_keypair_create(&core_, &k1, "x"), QUOR_OK);
  EXPECT_STREQ(k1.transports[0], "quor://10.1.2.9:40000");
  core_.default_relay[0] = 0;

  strcpy(core_.relay_texts[0], "10.1.2.3:40001");
  // A malformed entry between two good ones: it must be skipped without leaving an empty slot.
  strcpy(core_.relay_texts[1], "not an address");
  strcpy(core_.relay_texts[2], "10.1.2.4:40002");
  core_.relay_count = 3;
  quor_signer_keys k2;
  ASSERT_EQ(quor_identity_keypair_create(&core_, &k2, std::string(60, 'x').c_str()), QUOR_OK);
  EXPECT_STREQ(k2.transports[0], "quor://10.1.2.3:40001");
  EXPECT_STREQ(k2.transports[1], "quor://10.1.2.4:40002");
  EXPECT_STREQ(k2.transports[2], "");
  // The 60-character name is cut to 47, which leaves room for the terminator.
  EXPECT_EQ(strlen(k2.name), 47u);
  // A second key pair comes from a new seed, so its public key must differ from that of the
  // fixture.
  EXPECT_NE(0, memcmp(k2.pubkey, keys_.pubkey, 32));
}

// The identity signature is plain Ed25519 over SHA-256(data), XORed with
// SHA-256(claim) when a claim is given: check it with the primitive itself.
TEST_F(Signing, IdentitySignatureScheme) {
  // The claim is used as raw bytes; its last byte matters below, where a claim one byte shorter
  // must fail.
  const Bytes data(32, 0x11), claim = {0xA1, 0x61, 0x74, 0x01, 0x02, 0x03};
  uint8_t sig[64], sig_no_claim[64], sig_empty_claim[64];
  uint32_t len = 0;
  ASSERT_EQ(quor_identity_sign_hash(&core_, &keys_, data.data(), 32, claim.data(), claim.size(), sig, &len),
            QUOR_OK);
  EXPECT_EQ(len, 64u);
  // Builds the signed message by hand, without the code under test.
  Bytes m = sha256(data), c = sha256(claim);
  for (int i = 0; i < 32; i++) m[i] ^= c[i];
  EXPECT_EQ(quor_ed25519_verify(sig, m.data(), 32, keys_.pubkey), 1);

  ASSERT_EQ(quor_identity_sign_hash(&core_, &keys_, data.data(), 32, nullptr, 0, sig_no_claim, &len), QUOR_OK);
  ASSERT_EQ(quor_identity_sign_hash(&core_, &keys_, data.data(), 32, claim.data(), 0, sig_empty_claim, &len),
            QUOR_OK);
  // Ed25519 signatures are deterministic, so equal bytes show that a null claim and a zero-length
  // claim lead to the same message.
  EXPECT_EQ(0, memcmp(sig_no_claim, sig_empty_claim, 64));

  struct Case {
    const char* what;
    const uint8_t* sig;
    const uint8_t* claim;
    uint32_t claim_len;
    int want;
  };
  // Each signature is checked with its own claim and with a wrong one, so both leaving out a claim
  // and adding one must be noticed.
  const Case cases[] = {
      {"with claim", sig, claim.data(), static_cast<uint32_t>(claim.size()), QUOR_OK},
      {"claim signature checked without claim", sig, nullptr, 0, QUOR_ERR_BAD_SIGNATURE},
      {"plain signature checked with claim", sig_no_claim, claim.data(), static_cast<uint32_t>(claim.size()),
       QUOR_ERR_BAD_SIGNATURE},
      {"plain", sig_no_claim, nullptr, 0, QUOR_OK},
      {"other claim", sig, claim.data(), static_cast<uint32_t>(claim.size() - 1), QUOR_ERR_BAD_SIGNATURE},
  };
  // The private half is removed to show that verifying works with the public key alone; the same
  // record then serves to provoke QUOR_ERR_NO_PRIVKEY.
  quor_signer_keys pub = keys_;
  pub.has_privkey = 0;
  memset(pub.privkey, 0, 64);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(quor_identity_verify_hash(&core_, &pub, data.data(), 32, k.claim, k.claim_len, k.sig), k.want);
  }
  // sig is passed as the output here, but these failing calls return before they write to it.
  EXPECT_EQ(quor_identity_sign_hash(&core_, &pub, data.data(), 32, nullptr, 0, sig, &len), QUOR_ERR_NO_PRIVKEY);
  EXPECT_EQ(quor_identity_sign_hash(&core_, &keys_, data.data(), 0, nullptr, 0, sig, &len), QUOR_ERR_ARG);
  EXPECT_EQ(quor_identity_verify_hash(&core_, &pub, nullptr, 0, nullptr, 0, sig), QUOR_ERR_ARG);
}

TEST_F(Signing, CertificateLayoutAndMetaLimits) {
  add_local_identity(1);
  const Bytes uid(32, 1);
  struct Case {
    const char* what;
    Bytes meta;
    Bytes want_meta;
  };
  // Covers missing meta, which must come out as an empty map, and the largest size accepted; 1025
  // bytes follow further down.
  const Case cases[] = {
      {"no meta", {}, {0xA0}},
      {"1024 bytes of meta", Bytes(1024, 0x42), Bytes(1024, 0x42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[3072];
    size_t n = 0;
    ASSERT_EQ(quor_identity_sign_document(&core_, uid.data(), c.meta.empty() ? nullptr : c.meta.data(), c.meta.size(),
                                          out, sizeof out, &n),
              QUOR_OK);
    quor_cbor_reader r;
    quor_cbor_value v;
    size_t len;
    ASSERT_EQ(quor_cbor_find_path(&r, out, n, "meta", &v), 0);
    const uint8_t* meta = quor_cbor_bytes_ref(&v, &len);
    EXPECT_EQ(Bytes(meta, meta + len), c.want_meta);
    ASSERT_EQ(quor_cbor_find_path(&r, out, n, "data", &v), 0);
    const uint8_t* data = quor_cbor_bytes_ref(&v, &len);
    // Copied because the signature check needs these bytes and their length later, while len is
    // overwritten by the next lookups.
    Bytes data_bytes(data, data + len);
    ASSERT_EQ(quor_cbor_find_path(&r, out, n, "signatures.0.uid", &v), 0);
    const uint8_t* sid = quor_cbor_bytes_ref(&v, &len);
    EXPECT_EQ(Bytes(sid, sid + len), Bytes(keys_.signer_id, keys_.signer_id + 32));
    ASSERT_EQ(quor_cbor_find_path(&r, out, n, "signatures.0.sign", &v), 0);
    const uint8_t* sig = quor_cbor_bytes_ref(&v, &len);
    ASSERT_EQ(len, 64u);
    // Signed over the export bytes themselves.
    EXPECT_EQ(quor_ed25519_verify(sig, data_bytes.data(), data_bytes.size(), keys_.pubkey), 1);
    // The signed bytes are themselves a CBOR document, so a path lookup must work inside them too.
    ASSERT_EQ(quor_cbor_find_path(&r, data_bytes.data(), data_bytes.size(), "name", &v), 0);
  }

  uint8_t out[3072];
  size_t n = 0;
  // One byte over the limit of 1024.
  const Bytes big(1025, 1);
  g_log.clear();
  EXPECT_EQ(quor_identity_sign_document(&core_, uid.data(), big.data(), big.size(), out, sizeof out, &n),
            QUOR_ERR_SIZE);
  EXPECT_NE(g_log.find("Meta data too large: 1025"), std::string::npos);
  g_log.clear();
  // The signature and signer id take 96 bytes and the key "signatures" another 10, so 100 bytes
  // cannot hold the certificate whatever the export's size.
  EXPECT_EQ(quor_identity_sign_document(&core_, uid.data(), nullptr, 0, out, 100, &n), QUOR_ERR_FULL);
  EXPECT_NE(g_log.find("Could not properly write the signed cert CBOR"), std::string::npos);

  // A contact (public keys only) cannot produce a certificate.
  quor_identity contact;
  // Zeroing leaves both has_privkey flags at 0, which makes this a contact although its public key
  // is that of keys_.
  memset(&contact, 0, sizeof contact);
  memset(contact.uid, 2, 32);
  memcpy(contact.signers[0].pubkey, keys_.pubkey, 32);
  contact.num_signers = 1;
  ASSERT_EQ(quor_identity_save(&core_, &contact), 0);
  // Cleared so that the message found below must come from this call and not from an earlier one.
  g_log.clear();
  EXPECT_EQ(quor_identity_sign_document(&core_, Bytes(32, 2).data(), nullptr, 0, out, sizeof out, &n), QUOR_ERR_NO_PRIVKEY);
  EXPECT_NE(g_log.find("Could not find local signer with privkey"), std::string::npos);
}

TEST_F(Signing, HostIdIsAPublicKeyOfTheMaterialsHash) {
  const Bytes material = {1, 2, 3, 4};
  uint8_t a[32], b[32], pub[32], priv[64];
  // Derived twice from the same material to show that nothing random goes into the id.
  quor_host_id_derive(&core_, a, material.data(), material.size());
  quor_host_id_derive(&core_, b, material.data(), material.size());
  EXPECT_EQ(0, memcmp(a, b, 32));
  // Rebuilds the id independently: SHA-256 of the material serves as the Ed25519 seed, and the
  // public key made from it must equal the id.
  Bytes seed = sha256(material);
  quor_ed25519_keypair(pub, priv, seed.data());
  EXPECT_EQ(0, memcmp(a, pub, 32));
}

}  // namespace
