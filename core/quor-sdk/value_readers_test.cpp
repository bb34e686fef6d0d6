/*
 * Pins down which forms the readers accept and the exact wording of their refusals. Most tests are
 * tables: small lambdas turn a result into one string, the value on success or "error: " plus the
 * text on failure, so a single comparison per row covers both outcomes. The peer tests start from
 * peer_map, a complete valid record that each row bends in one way.
 */
#include "quor-sdk/value_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quor {
namespace {

using ds::Value;
using ds::text_value;

// Builds a valid peer map without the keys in `drop`, then appends `extra`. Nothing is replaced:
// an extra key that was not dropped appears twice, which is how the duplicate case is made. To
// change a field, name it in both lists.
Value peer_map(std::vector<std::pair<std::string, Value>> extra = {}, std::vector<std::string> drop = {}) {
  // Each id is filled with its own byte, so swapped fields would show in the key test, and 0xab
  // supplies hex letters for the lower-case check.
  std::vector<std::pair<std::string, Value>> fields = {
      {"luid", ds::bytes_value(ds::Bytes(32, 1))}, {"ruid", ds::bytes_value(ds::Bytes(32, 2))},
      {"rhid", ds::bytes_value(ds::Bytes(32, 0xab))}, {"rsid", ds::bytes_value(ds::Bytes(32, 4))},
      {"protocol", text_value("tessra")},          {"online", ds::bool_value(true)},
  };
  ds::Map m;
  for (auto& [k, v] : fields)
    if (std::find(drop.begin(), drop.end(), k) == drop.end()) m.push_back({text_value(k), v});
  for (auto& [k, v] : extra) m.push_back({text_value(k), v});
  return ds::map_value(std::move(m));
}

TEST(ValueReaders, AcceptedFormsAndErrorTexts) {
  auto tag = [](uint64_t t, Value v) { return ds::tag_value(t, std::move(v)); };
  // Every reader's refusal reads "invalid type: {found}, expected {word}".
  struct Case {
    const char* name;
    // Called in the loop below, not while the table is built.
    std::function<std::string()> run;  // the value as text, or "error: ..."
    std::string want;
  };
  // The prefix keeps a refusal from being mistaken for a successfully read string.
  auto text = [](const Value& v) {
    auto r = value_as_text(v);
    return r ? *r : "error: " + r.error();
  };
  auto u64 = [](const Value& v) {
    auto r = value_as_u64(v);
    return r ? std::to_string(*r) : "error: " + r.error();
  };
  auto boolean = [](const Value& v) {
    auto r = value_as_bool(v);
    return r ? std::string(*r ? "true" : "false") : "error: " + r.error();
  };
  // Shown as hex so that zero bytes stay visible in the comparison.
  auto bytes = [](const Value& v) {
    auto r = value_as_bytes(v);
    return r ? hex_bytes(*r) : "error: " + r.error();
  };
  const Case cases[] = {
      {"tags around text are removed", [&] { return text(tag(32, tag(1, text_value("x")))); }, "x"},
      {"text from an integer", [&] { return text(ds::int_value(7)); }, "error: invalid type: integer `7`, expected str"},
      {"bytes of any length", [&] { return bytes(tag(9, ds::bytes_value(ds::Bytes{0, 0xab}))); }, "00ab"},
      {"bytes from text", [&] { return bytes(text_value("a\"b")); },
       "error: invalid type: string \"a\\\"b\", expected bytes"},
      {"bool from an integer", [&] { return boolean(ds::int_value(1)); },
       "error: invalid type: integer `1`, expected bool"},
      {"bool from null", [&] { return boolean(ds::null_value()); }, "error: invalid type: null, expected bool"},
      {"largest u64", [&] { return u64(ds::int_value(ds::Int(UINT64_MAX))); }, "18446744073709551615"},
      {"u64 from -1", [&] { return u64(ds::int_value(-1)); }, "error: invalid type: integer `-1`, expected u64"},
      {"u64 below -2^63", [&] { return u64(ds::int_value(-(ds::Int(1) << 64))); },
       "error: invalid type: large integer, expected u64"},
      {"bignum 00 00 05", [&] { return u64(tag(2, ds::bytes_value(ds::Bytes{0, 0, 5}))); }, "5"},
      {"bignum beyond 64 bits", [&] { return u64(tag(2, ds::bytes_value(ds::Bytes(9, 1)))); },
       "error: invalid type: tag, expected u64"},
      {"bignum of 17 significant bytes", [&] { return u64(tag(2, ds::bytes_value(ds::Bytes(17, 1)))); },
       "error: bigint too large"},
      {"bignum with leading zeros down to 16", [&] {
         // Twenty bytes with only the last one set: the reader drops four zeros, is left with
         // exactly the 16 it can take, and reads 9.
         ds::Bytes b(20, 0);
         b.back() = 9;
         return u64(tag(2, ds::bytes_value(b)));
       }, "9"},
      {"bignum of text", [&] { return u64(tag(2, text_value("5"))); },
       "error: invalid type: string \"5\", expected bytes"},
      {"negative bignum", [&] { return u64(tag(3, ds::bytes_value(ds::Bytes{1}))); },
       "error: invalid type: tag, expected u64"},
      {"u64 from text", [&] { return u64(text_value("5")); }, "error: invalid type: string \"5\", expected (big)int"},
      {"u64 keeps other tags", [&] { return u64(tag(1, ds::int_value(5))); },
       "error: invalid type: tag, expected (big)int"},
      {"u64 from a float", [&] { return u64(ds::float_value(1.5)); },
       "error: invalid type: floating point `1.5`, expected (big)int"},
      {"u64 from a map", [&] { return u64(ds::map_value()); }, "error: invalid type: map, expected (big)int"},
      {"u64 from an array", [&] { return u64(ds::array_value()); },
       "error: invalid type: sequence, expected (big)int"},
  };
  // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// These readers leave tags in place, so the table has a tagged byte string refused where
// value_as_bytes would accept it.
TEST(ArgumentReaders, AcceptedFormsAndErrorTexts) {
  // The texts the methods answer with code 400, which the page and the
  // method tests read.
  const Value uid = ds::bytes_value(ds::Bytes{1, 2});
  // Filled with 0xcd so it cannot be confused with `uid`, whose two bytes also serve as the hash
  // that is too short.
  const Value hash = ds::bytes_value(ds::Bytes(32, 0xcd));
  const Value doc = ds::map_value({{text_value("a"), ds::int_value(1)}});
  auto args = [](ds::Array items) { return ds::array_value(std::move(items)); };
  // Takes the success formatter as a parameter because the argument readers return different
  // types; the failure side is the same for all.
  auto show = [](const auto& r, auto ok) { return r ? ok(*r) : "error: " + r.error(); };
  auto bytes = [&](const Value& a, size_t i) {
    return show(arg_bytes(a, i), [](const ds::Bytes& b) { return hex_bytes(b); });
  };
  auto hash32 = [&](const Value& a, size_t i) {
    return show(arg_hash32(a, i), [](const ds::Hash32& h) { return hex_bytes(h); });
  };
  auto document = [&](const Value& a, size_t i) {
    return show(arg_document(a, i), [](const ds::Document& d) { return ds::diagnostic(d.value()); });
  };
  struct Case {
    const char* name;
    // Filled while the table is built, so every reader has run before the first comparison.
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"bytes", bytes(args({uid}), 0), "0102"},
      {"args not an array", bytes(ds::map_value(), 0), "error: args must be an array (arg 0)"},
      {"missing", bytes(args({uid}), 1), "error: missing argument at index 1"},
      {"bytes from text", bytes(args({text_value("u")}), 0), "error: arg 0: expected bytes, got text"},
      {"bytes from a tag", bytes(args({ds::tag_value(2, uid)}), 0), "error: arg 0: expected bytes, got tag"},
      {"hash", hash32(args({uid, hash}), 1), hex_bytes(hash.bytes)},
      {"short hash", hash32(args({uid, uid}), 1), "error: arg 1: hash must be 32 bytes, got 2"},
      {"hash from an integer", hash32(args({uid, ds::int_value(1)}), 1), "error: arg 1: expected bytes, got integer"},
      {"document", document(args({uid, uid, doc}), 2), "Map([(Text(\"a\"), Integer(Integer(1)))])"},
      {"document from an array", document(args({uid, uid, args({})}), 2), "error: arg 2: document: NotAMap"},
      {"document missing", document(args({uid}), 2), "error: missing argument at index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Options maps and positions are looked at, never refused.
  const Value list = args({uid, doc});
  // Compares addresses: the reader must hand back the element itself, not a copy.
  EXPECT_EQ(arg_at(list, 1), &list.array[1]);
  // The list has two items, so index 2 is the first one past its end.
  EXPECT_EQ(arg_at(list, 2), nullptr);
  // A map is not a positional list, so even index 0 finds nothing.
  EXPECT_EQ(arg_at(doc, 0), nullptr);
  EXPECT_EQ(arg_map(list, 1), &list.array[1]);
  // Index 0 holds bytes, which counts as having no options map.
  EXPECT_EQ(arg_map(list, 0), nullptr);
  EXPECT_EQ(arg_map(list, 5), nullptr);
}

TEST(ValueReaders, HashAsBytesOrHex) {
  // Sixty-four digits "a" spell 32 bytes of 0xaa, so the byte form and the upper-case text form
  // must both print as this string.
  const std::string hex(64, 'a');
  auto shown = [](const Value& v) {
    auto r = value_as_hash(v);
    return r ? hex_bytes(*r) : "error: " + r.error();
  };
  EXPECT_EQ(shown(ds::bytes_value(ds::Bytes(32, 0xaa))), hex);
  EXPECT_EQ(shown(text_value(std::string(64, 'A'))), hex);
  // One value per way to fail: a byte short, a digit short, the right length with a non-hex
  // letter, and a wrong kind.
  for (const Value& bad : {ds::bytes_value(ds::Bytes(31, 1)), text_value(std::string(63, 'a')),
                           text_value(std::string(64, 'g')), ds::int_value(1)})
    EXPECT_EQ(shown(bad), "error: hash must be 32 bytes or 64 hex digits") << ds::diagnostic(bad);
}

TEST(PeerRecord, DecodesAndRefuses) {
  struct Case {
    const char* name;
    Value v;
    std::string error;  // empty: decodes
  };
  ds::Map reversed = peer_map().map;
  std::reverse(reversed.begin(), reversed.end());
  // A full record plus an integer key, to show that only unknown text keys are passed over.
  ds::Map int_key = peer_map().map;
  int_key.push_back({ds::int_value(3), ds::null_value()});
  // luid is dropped and added back as five bytes inside two tags, which shows that tags are
  // stripped from field values and that ids need not be 32 bytes long.
  ds::Map tagged = peer_map({}, {"luid"}).map;
  tagged.push_back({text_value("luid"), ds::tag_value(24, ds::tag_value(7, ds::bytes_value(ds::Bytes(5, 9))))});
  const Case cases[] = {
      {"any order", ds::map_value(reversed), ""},
      {"unknown key with a nested map, twice",
       peer_map({{"x", ds::map_value({{text_value("y"), ds::array_value()}})}, {"x", ds::null_value()}}), ""},
      {"tagged 5-byte luid", ds::map_value(tagged), ""},
      {"online as integer", peer_map({{"online", ds::int_value(1)}}, {"online"}),
       "invalid type: integer `1`, expected bool"},
      {"missing protocol", peer_map({}, {"protocol"}), "missing field `protocol`"},
      {"online twice", peer_map({{"online", ds::bool_value(false)}}), "duplicate field `online`"},
      {"integer key", ds::map_value(int_key), "invalid type: integer `3`, expected str"},
      {"not a map", ds::array_value(), "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure in this pass.
    SCOPED_TRACE(c.name);
    auto r = PeerRecord::from_value(c.v);
    if (c.error.empty()) {
      // ASSERT, because the lines after it read through `r`, which holds no record on failure.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->protocol, "tessra");
      EXPECT_TRUE(r->online);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The table checks only protocol and online, so the tagged record is decoded again to look at
  // its luid.
  auto r = PeerRecord::from_value(ds::map_value(tagged));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->luid, ds::Bytes(5, 9));
  // A frame's peer map may come without "online".
  EXPECT_FALSE(PeerRecord::from_value(peer_map({}, {"online"})).ok());
  // The same map passes once the flag is optional.
  EXPECT_TRUE(PeerRecord::from_value(peer_map({}, {"online"}), false).ok());
}

TEST(PeerRecord, KeyIsLowerHexAndIgnoresOnline) {
  auto a = PeerRecord::from_value(peer_map());
  ASSERT_TRUE(a.ok());
  // A copy differing only in `online` must give the same key.
  PeerRecord b = *a;
  b.online = false;
  std::string key = peer_key(*a);
  EXPECT_EQ(key, peer_key(b));
  // Each id is one byte repeated 32 times, so its hex is the same two digits 32 times over.
  auto rep = [](const char* two) {
    std::string out;
    for (int i = 0; i < 32; i++) out += two;
    return out;
  };
  EXPECT_EQ(key, rep("01") + ">" + rep("02") + "@" + rep("ab") + "/" + rep("04") + "/tessra");
  // Works on the whole key because the protocol used here has no capitals.
  EXPECT_EQ(key.find_first_of("ABCDEF"), std::string::npos);
  // A zero byte keeps both digits, so the length is twice the byte count.
  EXPECT_EQ(hex_bytes(ds::Bytes{0x00, 0xab}), "00ab");
  EXPECT_EQ(hex_bytes(ds::Bytes{}), "");
}

}  // namespace
}  // namespace quor
