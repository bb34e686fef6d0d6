/*
 * Checks hashing and the signature codec against fixed digests, hand-ordered CBOR and deliberately
 * odd input. The hash tests show which document keys count, that entry order does not, and which
 * hash a received edit resolves to. The signature tests cover the round trip and what decoding
 * skips or refuses. Documents and hashes are built with small helpers, so the expected values stay
 * independent of the functions under test wherever a literal or a hand-built value is used.
 */
#include "document-store/hash.h"

#include <gtest/gtest.h>

#include "document-store/cbor.h"
#include "document-store/json_form.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;

MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }
// Gives a byte string of 32 equal bytes, the length of a hash, so it can stand as a root or prev
// value and compare equal to filled(b).
Value h32(uint8_t b) { return bytes_value(Bytes(32, b)); }

TEST(HashTest, Sha256KnownVectors) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(sha256_digest(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty input has a digest of its own and is not an error.
  EXPECT_EQ(to_hex(sha256_digest({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashTest, ContentHashCoversHashableEntriesOnly) {
  Document base = doc_of({kv("_type", text_value("post")), kv("title", text_value("hi")), kv("time", int_value(5)),
                          {int_value(1), text_value("int key")}});
  Hash32 h = *content_hash(base);
  // Of {"_type": "post", "title": "hi", "time": 5, 1: "int key"} in canonical order.
  Value expected = map_value({{int_value(1), text_value("int key")}, kv("time", int_value(5)),
                              kv("_type", text_value("post")), kv("title", text_value("hi"))});
  // The order written above follows the encoded keys: the integer 1 is the byte 01, "time" starts
  // with 64, and "_type" and "title" both start with 65, where '_' (5f) sorts before 't' (74).
  EXPECT_EQ(h, sha256_digest(encode_key_bytes(expected)));

  // Same four entries with the last two swapped; the hash must not change.
  Document reordered = doc_of({{int_value(1), text_value("int key")}, kv("time", int_value(5)),
                               kv("title", text_value("hi")), kv("_type", text_value("post"))});
  EXPECT_EQ(*content_hash(reordered), h);

  // These keys stay outside the hash, so adding them to a finished document leaves its identity
  // alone.
  for (const char* ignored : {"luid", "hash", "_id", "signed"}) {
    Document d = base;
    d.set(ignored, h32(1));
    EXPECT_EQ(*content_hash(d), h) << ignored;
  }
  // Here "time" and "_type" already have a value in base while the rest are new; either way the
  // hash must react.
  for (const char* covered : {"time", "_type", "root", "prev", "parent", "uid", "share", "write", "update"}) {
    Document d = base;
    d.set(covered, h32(1));
    EXPECT_NE(*content_hash(d), h) << covered;
  }
}

TEST(HashTest, ContentHashFailsBeyondSizeLimit) {
  Document d;
  // The value alone already has the maximum size, so the map header, the key and the length prefix
  // push the encoding over the limit.
  d.set("b", bytes_value(Bytes(MAX_ENCODED_SIZE, 0)));
  auto r = content_hash(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecError::Kind::PayloadTooLarge);
}

TEST(HashTest, ParseReceivedEditFindsRoot) {
  auto encode = [](Map entries) { return encode_key_bytes(map_value(std::move(entries))); };
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<Hash32> want;  // nothing: SHA-256 of raw
  };
  // The first row lists prev before root to show that precedence, not position, decides. In the
  // second, root has 31 bytes, which does not count as a hash, so prev is taken.
  const Case cases[] = {
      {"root", encode({kv("prev", h32(2)), kv("root", h32(1))}), filled(1)},
      {"short root falls back to prev", encode({kv("root", bytes_value(Bytes(31, 1))), kv("prev", h32(2))}),
       filled(2)},
      // Non-canonical order and a long-form length: the digest is over the bytes as received.
      {"genesis", *from_hex("a2617a0161611801"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_received_edit(c.raw);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.want ? *c.want : sha256_digest(c.raw)) << c.name;
  }
  // An empty CBOR array decodes well but is not a map, so this is refused for its shape and not
  // for its syntax.
  auto arr = parse_received_edit(Bytes{0x80});
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().display(), "document: document must be a CBOR map at the top level");
  // No input at all is reported as a Document error too, not as a hash of nothing.
  auto empty = parse_received_edit(Bytes{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, StoreError::Kind::Document);
}

TEST(SignatureEntryTest, EncodeAndCanonicalKeyOrder) {
  SignatureEntry e{Bytes{1}, "ed25519", Bytes{2}, Bytes{3}, std::nullopt};
  Value m = encode_signed(e);
  // uid, algo, sign and signerId make four; the claim is absent and leaves no key.
  ASSERT_EQ(m.map.size(), 4u);
  e.signer_id.reset();
  EXPECT_EQ(encode_signed(e).map.size(), 3u);
  e.signer_id = Bytes{3};
  e.claim = Bytes{4};
  // Encoding appends signerId before claim. Canonical order puts the shorter "claim" first, and
  // "algo" before "sign" because they are equally long and 'a' sorts first.
  Value c = canonicalize_cbor(encode_signed_list({e}));
  std::vector<std::string> keys;
  for (const auto& kv : c.array[0].map) keys.push_back(kv.key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "algo", "sign", "claim", "signerId"}));
  // The default entry proves that empty uid, algo and sign survive the round trip while absent
  // optionals stay absent.
  auto back = decode_signed(*canonical_cbor_bytes(encode_signed_list({e, SignatureEntry{}})));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<SignatureEntry>{e, SignatureEntry{}}));
}

TEST(SignatureEntryTest, DecodeSkipsWhatDoesNotFit) {
  // The integer element vanishes, leaving two entries. In the last map algo and uid have the wrong
  // type and one key is not text; of the claims, 2 replaces 1 and the text one is ignored.
  Value list = array_value({
      int_value(5),
      map_value({kv("sign", bytes_value(Bytes{9}))}),
      map_value({kv("algo", bytes_value(Bytes{1})), kv("uid", text_value("x")), {int_value(1), int_value(1)},
                 kv("claim", bytes_value(Bytes{1})), kv("claim", bytes_value(Bytes{2})),
                 kv("claim", text_value("ignored"))}),
  });
  auto r = decode_signed(encode_key_bytes(list));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (SignatureEntry{{}, "", Bytes{9}, std::nullopt, std::nullopt}));
  EXPECT_EQ((*r)[1], (SignatureEntry{{}, "", {}, std::nullopt, Bytes{2}}));

  EXPECT_TRUE(decode_signed(Bytes{0x80})->empty());
  auto not_array = decode_signed(Bytes{0xa0});
  ASSERT_FALSE(not_array.ok());
  EXPECT_EQ(not_array.error().display(), "backend: signed not array");
  // The array announces two items and holds one. Only the prefix is compared, since the rest of
  // the message is the CBOR decoder's.
  auto broken = decode_signed(Bytes{0x82, 0x01});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display().rfind("backend: decode signed: ", 0), 0u) << broken.error().display();
}

}  // namespace
}  // namespace ds
