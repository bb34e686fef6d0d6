/*
 * Checks the CBOR encoder and decoder against bytes written out by hand. Encoding tests compare
 * exact hex, key order and the size limit; decoding tests cover round trips, input in
 * non-canonical form, error messages, the nesting limit and memory use. Small helpers build
 * text-keyed entries and convert hex, and most tests walk a table whose case name is printed on
 * failure. Several tests also encode a decoded value again, because a value and its re-read copy
 * must yield the same bytes.
 */
#include "document-store/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>
#include <cstring>
#include <limits>

#include "document-store/json_form.h"

namespace ds {
namespace {

// Shorthand for an entry with a text key; entries with other key kinds are spelled out in the
// tables.
MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }

std::string hex_of(const Bytes& b) { return to_hex(b); }

// Dereferences the result unchecked, so h must be valid hex without spaces.
Bytes unhex(std::string_view h) { return *from_hex(h); }

std::string canonical_hex(const Value& v) {
  auto r = canonical_cbor_bytes(v);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r ? hex_of(*r) : "";
}

TEST(CanonicalCborTest, EncodesKnownBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value v;
    const char* hex;
  };
  // The expected bytes can be worked out by hand. In "keys bytewise", "aa" comes last because its
  // head 62 is greater than 61. In "mixed key kinds", the keys start with 0a, 41 and 61 and sort
  // in that order. The integer cases sit on the limits where the head grows or a bignum takes
  // over: 23 fits in the first byte, 24 needs one more, and 2^64 needs tag 2.
  const Case cases[] = {
      {"keys bytewise", map_value({kv("b", int_value(1)), kv("a", int_value(2)), kv("aa", int_value(3))}),
       "a361610261620162616103"},
      {"mixed key kinds",
       map_value({kv("a", int_value(3)), {bytes_value(Bytes{0}), int_value(2)}, {int_value(10), int_value(1)}}),
       "a30a01410002616103"},
      {"half", float_value(1.5), "f93e00"},
      {"single", float_value(100000.0), "fa47c35000"},
      {"double", float_value(0.1), "fb3fb999999999999a"},
      {"quiet nan", float_value(nan), "f97e00"},
      {"infinity", float_value(INFINITY), "f97c00"},
      {"negative zero", float_value(-0.0), "f98000"},
      {"half subnormal", float_value(std::ldexp(1.0, -24)), "f90001"},
      {"single subnormal", float_value(std::ldexp(1.0, -149)), "fa00000001"},
      {"float max", float_value(double(std::numeric_limits<float>::max())), "fa7f7fffff"},
      {"65504 is half max", float_value(65504.0), "f97bff"},
      {"int 23", int_value(23), "17"},
      {"int 24", int_value(24), "1818"},
      {"int 256", int_value(256), "190100"},
      {"int 2^32", int_value(Int(1) << 32), "1b0000000100000000"},
      {"u64 max", int_value(Int(UINT64_MAX)), "1bffffffffffffffff"},
      {"-1", int_value(-1), "20"},
      {"-2^64", int_value(-(Int(1) << 64)), "3bffffffffffffffff"},
      {"2^64 bignum", int_value(Int(1) << 64), "c249010000000000000000"},
      {"-2^64-1 bignum", int_value(-(Int(1) << 64) - 1), "c349010000000000000000"},
      {"false true null", array_value({bool_value(false), bool_value(true), null_value()}), "83f4f5f6"},
      {"text", text_value("hé"), "6368c3a9"},
      {"bytes", bytes_value(Bytes{1, 2}), "420102"},
      {"tag", tag_value(1, int_value(0)), "c100"},
      {"nested maps in arrays",
       map_value({kv("z", array_value({map_value({kv("y", int_value(1)), kv("x", int_value(2))})})),
                  kv("a", null_value())}),
       "a26161f6617a81a2617802617901"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_hex(c.v), c.hex) << c.name;
}

TEST(CanonicalCborTest, CanonicalizeKeepsDuplicatesAndArrayOrder) {
  // "x" appears twice, with the values 1 and 2, to show that sorting neither merges duplicates nor
  // swaps them.
  Value v = map_value({kv("x", int_value(1)), kv("b", array_value({int_value(3), int_value(2)})),
                       kv("x", int_value(2))});
  Value c = canonicalize_cbor(v);
  ASSERT_EQ(c.map.size(), 3u);
  EXPECT_TRUE(c.map[0].key.is_text("b"));
  // Only map entries are reordered; 3 stays ahead of 2 in the array.
  EXPECT_EQ(c.map[0].value, array_value({int_value(3), int_value(2)}));
  EXPECT_EQ(c.map[1].value, int_value(1));
  EXPECT_EQ(c.map[2].value, int_value(2));
  // Encoding the canonical form plainly gives the canonical bytes.
  EXPECT_EQ(encode_key_bytes(c), *canonical_cbor_bytes(v));
  // Keys are ordered by their own canonical encoding, also when they are maps.
  Value mk = map_value({{map_value({kv("b", int_value(0)), kv("a", int_value(0))}), int_value(1)},
                        {map_value({kv("a", int_value(0)), kv("a", int_value(1))}), int_value(2)}});
  Value cmk = canonicalize_cbor(mk);
  EXPECT_EQ(cmk.map[0].value, int_value(2));  // a2 61 61 00 61 61 .. before a2 61 61 00 61 62 ..
  // Sorting the value and then writing it plainly must match the writer that sorts as it goes,
  // also for keys that are maps.
  EXPECT_EQ(encode_key_bytes(cmk), *canonical_cbor_bytes(mk));
}

TEST(CanonicalCborTest, SizeLimitOnFinalLength) {
  // A map holding one byte string: 1 (map head) + 2 ("b" key) + 5 (bytes head) + payload.
  auto of_size = [](size_t total) {
    // The 8 is the sum of the three overheads above. The bytes head takes 5 bytes only for
    // payloads over 65535 bytes, so total has to be large, as both calls below make it.
    Value v = map_value({kv("b", bytes_value(Bytes(total - 8, 0)))});
    return canonical_cbor_bytes(v);
  };
  // Exactly the limit is accepted; one byte more is refused.
  auto ok = of_size(MAX_ENCODED_SIZE);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), MAX_ENCODED_SIZE);
  auto big = of_size(MAX_ENCODED_SIZE + 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, CodecError::Kind::PayloadTooLarge);
  // The error carries the real encoded length, not the limit.
  EXPECT_EQ(big.error().size, MAX_ENCODED_SIZE + 1);
  EXPECT_EQ(StoreError(big.error()).display(), "cbor: encoded payload exceeds 16777216 bytes (16777217 bytes)");
}

TEST(DecodeCborTest, RoundTripsEveryKind) {
  // Includes both ends of Int. The minimum is stored as -1 minus the value, which equals the
  // maximum, so both use the same 16 magnitude bytes and differ in the tag.
  Value v = map_value({
      kv("ints", array_value({int_value(0), int_value(-1), int_value(Int(UINT64_MAX)), int_value(-(Int(1) << 64)),
                              int_value(Int(1) << 64), int_value(-(Int(1) << 64) - 1),
                              int_value(std::numeric_limits<Int>::max()),
                              int_value(std::numeric_limits<Int>::min())})),
      kv("floats", array_value({float_value(1.5), float_value(0.1), float_value(-INFINITY), float_value(1e300),
                                float_value(std::ldexp(1.0, -1074))})),
      kv("other", array_value({text_value("ü"), bytes_value(Bytes{}), tag_value(42, null_value()),
                               bool_value(true)})),
      {int_value(7), map_value()},
  });
  auto bytes = canonical_cbor_bytes(v);
  ASSERT_TRUE(bytes.ok());
  auto doc = decode_cbor(*bytes);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  // Compared with the canonicalized value because the decoder keeps the order in which entries
  // were written: 7 (07), then "ints" (64), "other" (65) and "floats" (66).
  EXPECT_EQ(doc->value(), canonicalize_cbor(v));
}

TEST(DecodeCborTest, NanPayloadSurvives) {
  // One NaN for each width. The last two have their lowest payload bit set, so neither fits a
  // narrower form and each must come back at its own width.
  for (const char* hex : {"f97e00", "fa7fc00001", "fb7ff8000000000001"}) {
    auto v = decode_cbor_item(unhex(hex));
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(std::isnan(v->number));
    // Compares bytes, since a NaN is not equal to itself.
    EXPECT_EQ(hex_of(*canonical_cbor_bytes(*v)), hex) << hex;
  }
}

TEST(DecodeCborTest, AcceptsNonCanonicalInput) {
  struct Case {
    const char* name;
    const char* hex;
    Value want;
  };
  // The bignum cases follow the byte arithmetic. Tag 3 over 0a is -1 - 10 = -11, and the chunks 01
  // and 02 join to 0x0102 = 258, which gives -259. A magnitude with its top bit set in 16 bytes
  // exceeds Int and stays a tag, as does a 17-byte string even when it is mostly leading zeros.
  const Case cases[] = {
      {"indefinite map", "bf616101616202ff", map_value({kv("a", int_value(1)), kv("b", int_value(2))})},
      {"indefinite array and strings", "a1616b9f7f61616162ff5f4101420203ffff",
       map_value({kv("k", array_value({text_value("ab"), bytes_value(Bytes{1, 2, 3})}))})},
      {"long-form argument", "a16161190001", map_value({kv("a", int_value(1))})},
      {"duplicate keys kept in order", "a2617801617802",
       map_value({kv("x", int_value(1)), kv("x", int_value(2))})},
      {"small bignum reads as integer", "a16161c24101", map_value({kv("a", int_value(1))})},
      {"negative bignum", "a16161c3410a", map_value({kv("a", int_value(-11))})},
      {"bignum beyond 128 bits stays a tag", "a16161c25080000000000000000000000000000000",
       map_value({kv("a", tag_value(2, bytes_value(unhex("80000000000000000000000000000000"))))})},
      {"bignum of 17 bytes stays a tag", "a16161c2510000000000000000000000000000000001",
       map_value({kv("a", tag_value(2, bytes_value(unhex("0000000000000000000000000000000001"))))})},
      {"trailing bytes ignored", "a0ffff", map_value()},
      {"bignum over indefinite bytes", "a16161c25f423862ff", map_value({kv("a", int_value(14434))})},
      {"negative bignum over chunks", "a16161c35f41014102ff", map_value({kv("a", int_value(-259))})},
      {"empty indefinite bignum", "a16161c25fff", map_value({kv("a", int_value(0))})},
      {"indefinite bignum of 17 bytes stays a tag", "a16161c25f48000000000000000049000000000000000001ff",
       map_value({kv("a", tag_value(2, bytes_value(unhex("0000000000000000000000000000000001"))))})},
  };
  for (const auto& c : cases) {
    auto doc = decode_cbor(unhex(c.hex));
    // A failed ASSERT leaves the whole test, so the loop below can dereference these decode
    // results without checking them again.
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().display();
    EXPECT_EQ(doc->value(), c.want) << c.name << ": " << diagnostic(doc->value());
  }
  // Decoding is a fixed point of canonical encoding, bignums over chunked
  // strings included: the re-read copy hashes like the first.
  for (const auto& c : cases) {
    auto first = canonical_cbor_bytes(decode_cbor(unhex(c.hex))->value());
    ASSERT_TRUE(first.ok()) << c.name;
    auto again = decode_cbor(*first);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(hex_of(*canonical_cbor_bytes(again->value())), hex_of(*first)) << c.name;
  }
  // Re-encoding an indefinite map writes it with a definite length.
  EXPECT_EQ(hex_of(*canonical_cbor_bytes(*decode_cbor(unhex("bf616202616101ff")))), "a2616101616202");
}

// Builds hex for a map with the key "a" holding depth one-element arrays (81) around a 0. With
// depth 2 that is a1 61 61 81 81 00, three levels counting the map.
std::string nested_arrays(size_t depth) {
  std::string hex = "a16161";
  for (size_t i = 0; i < depth; i++) hex += "81";
  return hex + "00";
}

TEST(DecodeCborTest, RefusesBadInputWithClearError) {
  struct Case {
    const char* name;
    std::string hex;
    std::string text;  // substring of the display
  };
  // The offset in "bad utf-8" is 3 because the map head and the key take bytes 0 to 2 and the
  // message names the start of the string. The huge counts claim 2^60 items and must be refused by
  // comparison with the remaining input, before any storage is requested. In "truncated text", 64
  // promises four bytes and one follows.
  const Case cases[] = {
      {"empty", "", "document: cbor: decode: unexpected end of input at offset 0"},
      {"array", "80", "document: document must be a CBOR map at the top level"},
      {"truncated text", "a1616b6461", "unexpected end of input"},
      {"truncated map", "a2616101", "unexpected end of input"},
      {"huge array count", "a161619b1000000000000000", "unexpected end of input"},
      {"huge map count", "bb1000000000000000", "unexpected end of input"},
      {"huge string", "a161615b1000000000000000", "unexpected end of input"},
      {"unterminated indefinite", "bf6161", "unexpected end of input"},
      {"bad utf-8", "a16161 62c328", "invalid UTF-8 in text string at offset 3"},
      {"overlong utf-8", "a1616162c0af", "invalid UTF-8"},
      {"surrogate", "a1616163eda080", "invalid UTF-8"},
      {"bad utf-8 across chunks", "a161617f61c361a9ff", ""},  // valid once joined
      {"reserved info", "a161611c", "reserved additional information 28"},
      {"stray break", "a16161ff", "unexpected break"},
      {"undefined", "a16161f7", "unsupported simple value 23"},
      {"bad simple encoding", "a16161f801", "invalid simple value encoding"},
      {"indefinite integer", "a161611f", "indefinite length on major type 0"},
      {"mixed chunk", "a161615f6161ff", "bad chunk in indefinite string"},
      {"nested indefinite chunk", "a161617f7f6161ffff", "bad chunk in indefinite string"},
      {"key without value", "bf6161ff", "map key without value"},
      {"too deep", nested_arrays(300), "nesting exceeds 256 levels"},
      {"tags count toward depth", "a16161" + [] {
         std::string s;
         for (int i = 0; i < 300; i++) s += "c1";
         return s + "00";
       }(), "nesting exceeds 256 levels"},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    // One case has a space in its hex for readability, and it has to go before unhex.
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    auto doc = decode_cbor(unhex(hex));
    // An empty text marks input that must decode: there c3 and a9 arrive in separate chunks and
    // form one valid character.
    if (c.text.empty()) {
      EXPECT_TRUE(doc.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(doc.ok()) << c.name;
    // Wrapping the error in StoreError adds the "document: " prefix that the expected texts at the
    // top of the table include.
    EXPECT_NE(StoreError(doc.error()).display().find(c.text), std::string::npos)
        << c.name << ": " << StoreError(doc.error()).display();
  }
}

TEST(DecodeCborTest, NestingLimit) {
  EXPECT_TRUE(decode_cbor(unhex(nested_arrays(100))).ok());
  EXPECT_TRUE(decode_cbor(unhex(nested_arrays(255))).ok());  // with the map: 256 levels
  // The innermost of 256 arrays would be level 257, one past the limit.
  EXPECT_FALSE(decode_cbor(unhex(nested_arrays(256))).ok());
  auto deep = decode_cbor(unhex(nested_arrays(300)));
  ASSERT_FALSE(deep.ok());
  // The failure must come from decoding, not from the later check that the top level is a map.
  EXPECT_EQ(deep.error().kind, DocumentError::Kind::Cbor);
}

}  // namespace
}  // namespace ds

// Virtual memory of this process in bytes.
static size_t address_space_in_use() {
  unsigned long pages = 0;
  // The first number in statm is the total program size in pages. If it cannot be read, pages
  // stays 0 and so does the result.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

namespace ds {
namespace {

// The child exits with 0 only if decoding ended with the truncation error; an allocation that
// fails under the limit cannot produce that code. The limit is set inside the child, so the other
// tests keep their address space.
TEST(DecodeCborTest, CountsInHeadersDoNotAllocateAhead) {
  // 255 nested arrays under a map, each claiming 60000 elements, which the
  // input could hold: the innermost holds one 69000-byte string and then the
  // input ends. Storage must follow the elements actually read; reserving
  // by the claims would ask for 60000 values at every level.
  Bytes in{0xa1, 0x61, 0x61};
  // 9a announces a four-byte count, and 00 00 ea 60 is 60000. With the outer map, the 255 arrays
  // reach exactly the 256 levels allowed, so the depth check does not end the decode early.
  for (int i = 0; i < 255; i++) in.insert(in.end(), {0x9a, 0x00, 0x00, 0xea, 0x60});
  // 5a announces a four-byte length, and 00 01 0d 88 is 69000.
  in.insert(in.end(), {0x5a, 0x00, 0x01, 0x0d, 0x88});
  // More than 60000 bytes follow each array head, so no claimed count is refused at once. The
  // decoder has to enter all the arrays and read the string before it runs out of input.
  in.resize(in.size() + 69000, 0x00);
  // In a child process with 1 GiB of address space to spare, where
  // reserving by the claims (over 2 GiB) cannot succeed.
  EXPECT_EXIT(
      {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = address_space_in_use() + (size_t(1) << 30);
        setrlimit(RLIMIT_AS, &lim);
        auto doc = decode_cbor(in);
        bool truncated = !doc.ok() && doc.error().display().find("unexpected end of input") != std::string::npos;
        std::_Exit(truncated ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ds
