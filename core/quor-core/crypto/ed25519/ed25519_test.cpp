/*
 * Checks the signature code against published vectors, then against altered input, badly encoded
 * keys and keys of small order, and finally with random keys. The vector table serves several
 * tests: as expected output, as valid signatures to damage, and as ordinary keys that must not be
 * taken for small-order ones. The refusal tests build inputs that would satisfy the curve equation
 * if one particular check in quor_ed25519_verify were dropped, so they guard those checks and not
 * just the final comparison.
 */
#include "quor-core/crypto/ed25519/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor-core/crypto/ed25519/point.h"
#include "quor-core/crypto/ed25519/sha512.h"

namespace {

// Takes two digits per byte, so "af82" gives 0xaf, 0x82. A single digit left at the end is
// ignored, and text that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// All fields but the name are hex text for unhex. The signature holds R in its first 64 digits and
// S in the last 64.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const Vector kVectors[] = {
    {"empty message",
     "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"one byte",
     "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"two bytes",
     "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"1023 bytes",
     "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
     "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
     "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
     "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
     "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
     "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
     "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
     "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
     "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
     "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
     "c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b"
     "5e8fcd4f681e30a6ac00a9704a188a03"},
    {"SHA-512 of abc",
     "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

// L, little-endian.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// a + b of 32-byte little-endian numbers (no overflow for the values used here).
void add_le(uint8_t out[32], const uint8_t a[32], const uint8_t b[32]) {
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    // At most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0xed + 0x20 = 0x10d stores
    // 0x0d and carries 1.
    unsigned s = a[i] + b[i] + carry;
    out[i] = (uint8_t)s;
    carry = s >> 8;
  }
}

TEST(Ed25519, Rfc8032VectorsKeypairSignVerify) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> seed = unhex(v.seed), pk = unhex(v.public_key), msg = unhex(v.message),
                         sig = unhex(v.signature);
    uint8_t got_pk[32], got_sk[64], got_sig[64];
    quor_ed25519_keypair(got_pk, got_sk, seed.data());
    EXPECT_EQ(std::vector<uint8_t>(got_pk, got_pk + 32), pk);
    // The private key is the seed followed by the public key; this line and the next check the two
    // halves.
    EXPECT_EQ(std::vector<uint8_t>(got_sk, got_sk + 32), seed);
    EXPECT_EQ(std::vector<uint8_t>(got_sk + 32, got_sk + 64), pk);
    quor_ed25519_sign(got_sig, msg.data(), msg.size(), got_sk);
    // Signing is deterministic, which is why the result can be compared byte for byte.
    EXPECT_EQ(std::vector<uint8_t>(got_sig, got_sig + 64), sig);
    // Uses the vector's own signature and key, so this check does not depend on what was derived
    // or signed above.
    EXPECT_EQ(quor_ed25519_verify(sig.data(), msg.data(), msg.size(), pk.data()), 1);
  }
}

TEST(Ed25519, AbcVectorSignsTheDigestOfAbc) {
  uint8_t digest[64];
  ASSERT_EQ(quor_sha512((const uint8_t*)"abc", 3, digest), 0);
  // The message of the last vector is this digest, so a wrong hash shows up here apart from any
  // signature error.
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 64), unhex(kVectors[4].message));
  // The streaming form gives the same digest across split updates.
  quor_sha512_ctx ctx;
  uint8_t streamed[64];
  ASSERT_EQ(quor_sha512_init(&ctx), 0);
  ASSERT_EQ(quor_sha512_update(&ctx, (const uint8_t*)"a", 1), 0);
  ASSERT_EQ(quor_sha512_update(&ctx, (const uint8_t*)"bc", 2), 0);
  ASSERT_EQ(quor_sha512_final(&ctx, streamed), 0);
  EXPECT_EQ(0, memcmp(digest, streamed, 64));
  // Misuse is reported by a return of 1: a null context here, and a null input with a nonzero
  // length below.
  EXPECT_EQ(quor_sha512_init(nullptr), 1);
  EXPECT_EQ(quor_sha512(nullptr, 3, digest), 1);
}

TEST(Ed25519, TamperedSignaturesAreRefused) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> pk = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);

    struct Tamper {
      const char* what;
      std::vector<uint8_t> sig;
      std::vector<uint8_t> msg;
      std::vector<uint8_t> pk;
    };
    std::vector<Tamper> cases;
    std::vector<uint8_t> s = sig;
    s[0] ^= 0x01;
    cases.push_back({"one bit of R flipped", s, msg, pk});
    s = sig;
    // In a valid signature S is below L, so its last byte is at most 0x10 and the sum cannot wrap:
    // 0x0b becomes 0x2b. The added 2^253 alone exceeds L, so the range check on S refuses it.
    s[63] = (uint8_t)(s[63] + 0x20);
    cases.push_back({"0x20 added to the last byte", s, msg, pk});
    s = sig;
    // [L]B is the neutral point, so S + L satisfies the same equation as S. Only the range check
    // tells them apart. S is below L, so the sum stays under 2^254 and fits in 32 bytes.
    add_le(s.data() + 32, sig.data() + 32, kOrder);
    cases.push_back({"S + L (same point, second encoding)", s, msg, pk});
    s = sig;
    // Byte 40 is byte 8 of S. The top byte is unchanged and below 0x10 in these vectors, so S
    // stays in range and the refusal has to come from comparing R.
    s[40] ^= 0x80;
    cases.push_back({"one bit of S flipped", s, msg, pk});
    std::vector<uint8_t> m = msg;
    m.push_back(0);
    cases.push_back({"message one byte longer", sig, m, pk});
    // An empty message has no bit to flip.
    if (!msg.empty()) {
      m = msg;
      m[0] ^= 1;
      cases.push_back({"message bit flipped", sig, m, pk});
    }
    // Takes the key of the next vector, and for index 4 wraps to index 0, so it is never the
    // vector's own. The 5 must match the number of vectors.
    std::vector<uint8_t> other = unhex(kVectors[(&v - kVectors + 1) % 5].public_key);
    cases.push_back({"another key", sig, msg, other});

    for (const Tamper& t : cases) {
      SCOPED_TRACE(t.what);
      EXPECT_EQ(quor_ed25519_verify(t.sig.data(), t.msg.data(), t.msg.size(), t.pk.data()), 0);
    }
  }
}

// With the neutral point as public key, [S]B - [k]A = [S]B for every k, so
// R = B, S = 1 would verify for any message: the key is refused. The neutral
// point's canonical encoding is y = 1; the same point spelled y = p + 1 must not
// decode either.
TEST(Ed25519, PublicKeyMustBeCanonical) {
  // The encoding of the base point B, used as R.
  const std::vector<uint8_t> base = unhex("5866666666666666666666666666666666666666666666666666666666666666");
  uint8_t sig[64] = {0};
  memcpy(sig, base.data(), 32);
  // S is little-endian from byte 32 on, so this makes S = 1.
  sig[32] = 1;
  uint8_t neutral[32] = {1};
  uint8_t neutral_p_plus_1[32];
  // p is 2^255 - 19, in little-endian bytes 0xed, then thirty times 0xff, then 0x7f. Adding 1
  // gives 0xee as the first byte.
  memset(neutral_p_plus_1, 0xff, 32);
  neutral_p_plus_1[0] = 0xee;
  neutral_p_plus_1[31] = 0x7f;
  uint8_t not_a_point[32] = {2};  // y = 2 has no x on the curve
  const uint8_t msg[] = {'h', 'i'};
  // This key decodes and is refused for its small order; the two below already fail to decode.
  EXPECT_EQ(quor_ed25519_verify(sig, msg, sizeof msg, neutral), 0);
  EXPECT_EQ(quor_ed25519_verify(sig, msg, sizeof msg, neutral_p_plus_1), 0);
  EXPECT_EQ(quor_ed25519_verify(sig, msg, sizeof msg, not_a_point), 0);
}

// Encodings of points of order 1, 2, 4 and 8, each checked here to be one.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
};

// The encoding of [n]P.
std::vector<uint8_t> times(uint8_t n, const quor_ed25519::ge_p3& P) {
  // Scalars are little-endian, so n in the first byte is the number n. The zero scalar removes the
  // base point's share and leaves [n]P.
  uint8_t a[32] = {n}, zero[32] = {0}, out[32];
  quor_ed25519::ge_double_scalarmult_vartime_tobytes(out, a, P, zero);
  return std::vector<uint8_t>(out, out + 32);
}

TEST(Ed25519, SmallOrderKeysAreRefused) {
  const std::vector<uint8_t> neutral = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  std::vector<int> orders;
  for (const char* hex : kSmallOrder) {
    SCOPED_TRACE(hex);
    const std::vector<uint8_t> key = unhex(hex);
    quor_ed25519::ge_p3 P;
    // Decoding must succeed, or verify would refuse the key for its encoding and the small-order
    // check would go untested.
    ASSERT_TRUE(quor_ed25519::ge_frombytes(P, key.data()));
    int order = 0;
    // The divisors are tried in rising order and the first hit is kept, so order is the exact
    // order: a point of order 4 also gives the neutral point for 8, but is recorded as 4.
    for (int d : {1, 2, 4, 8})
      if (!order && times(static_cast<uint8_t>(d), P) == neutral) order = d;
    ASSERT_NE(order, 0) << "not of small order";
    orders.push_back(order);
    EXPECT_EQ(quor_ed25519_small_order(key.data()), 1);
    // R = the neutral point, S = 0 passes whenever [k]A vanishes: for every
    // message under the neutral key, for some under the others.
    uint8_t sig[64] = {1};
    // One message would not be enough. Under a key of order 8, [k]A vanishes only when k is a
    // multiple of 8, about one message in eight, so roughly four of these 32 would pass without
    // the small-order check.
    for (uint8_t m = 0; m < 32; m++) EXPECT_EQ(quor_ed25519_verify(sig, &m, 1, key.data()), 0) << int(m);
  }
  EXPECT_EQ(orders, (std::vector<int>{1, 2, 4, 4, 8, 8}));
  // Ordinary keys must not be flagged, or valid signatures would be refused.
  for (const auto& v : kVectors) EXPECT_EQ(quor_ed25519_small_order(unhex(v.public_key).data()), 0) << v.name;
  // With y = 2 there is no point to have an order, so the answer is 0 although the key is
  // unusable.
  const std::vector<uint8_t> off_curve = unhex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(quor_ed25519_small_order(off_curve.data()), 0);
}

TEST(Ed25519, RandomKeysRoundTrip) {
  for (int i = 0; i < 32; i++) {
    uint8_t seed[32], pk[32], sk[64], sig[64];
    ASSERT_EQ(quor_ed25519_random_seed(seed), 0);
    quor_ed25519_keypair(pk, sk, seed);
    // Lengths run from 0 to 31 * 37 = 1147 bytes, which covers the empty message and messages of
    // several hash blocks.
    std::vector<uint8_t> msg(i * 37, (uint8_t)i);
    quor_ed25519_sign(sig, msg.data(), msg.size(), sk);
    EXPECT_EQ(quor_ed25519_verify(sig, msg.data(), msg.size(), pk), 1);
    // i stays below 32, so the flipped bit is in R, in a different byte each round.
    sig[i % 32] ^= 0x10;
    EXPECT_EQ(quor_ed25519_verify(sig, msg.data(), msg.size(), pk), 0);
  }
  uint8_t a[32], b[32];
  ASSERT_EQ(quor_ed25519_random_seed(a), 0);
  ASSERT_EQ(quor_ed25519_random_seed(b), 0);
  // Two equal 32-byte seeds are practically impossible by chance; equality would mean the
  // generator returns constant output.
  EXPECT_NE(0, memcmp(a, b, 32));
}

}  // namespace
