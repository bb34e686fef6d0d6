/*
 * Pins down how documents and values behave: which kinds the typed getters accept, how repeated
 * and non-text keys are looked up, when two values are equal, how they print, and which entries
 * the hashed and user-facing views keep. Several tests run a table of cases through one check and
 * stream the case into the failure message, so a broken row can be told from its neighbours. No
 * state is shared between tests; each builds its own values through bytes_of, kv and the fixture's
 * builders.
 */
#include "document-store/value.h"
#include "document-store/testing/values.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ds {
namespace {

using namespace ds::testing_fixture;

Value bytes_of(size_t n, uint8_t fill = 7) { return bytes_value(Bytes(n, fill)); }


// Text keys only; a test that needs another kind of key writes the entry out as a brace pair.
MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }

TEST(DocumentTest, HashFieldsNeedExactly32Bytes) {
  struct Case {
    const char* name;
    Value v;
    bool present;
  };
  // One byte short and one byte long bracket the accepted length. The 32-character text shows that
  // the right length does not rescue a value of the wrong kind.
  const Case cases[] = {
      {"32 bytes", bytes_of(32), true},  {"31 bytes", bytes_of(31), false},
      {"33 bytes", bytes_of(33), false}, {"text", text_value(std::string(32, 'a')), false},
      {"integer", int_value(5), false},
  };
  for (const auto& c : cases) {
    for (const char* key : {"prev", "root", "parent"}) {
      Document d;
      d.set(key, c.v);
      // `parent` is the fallback branch, so a key added to the list above needs its own branch
      // here, or it would be checked through parent().
      std::optional<Hash32> got = std::string(key) == "prev"   ? d.prev()
                                  : std::string(key) == "root" ? d.root()
                                                               : d.parent();
      EXPECT_EQ(got.has_value(), c.present) << c.name << " " << key;
    }
  }
}

TEST(DocumentTest, TimeReadsOnlyUnsigned64) {
  struct Case {
    const char* name;
    Value v;
    std::optional<uint64_t> want;
  };
  // UINT64_MAX is read whole, while 2^64 and -1 give none instead of wrapping to 0 and UINT64_MAX.
  // A float is refused even when its value is whole, as 5.0 is.
  const Case cases[] = {
      {"zero", int_value(0), 0},
      {"max", int_value(Int(UINT64_MAX)), UINT64_MAX},
      {"minus one", int_value(-1), std::nullopt},
      {"2^64", int_value(Int(UINT64_MAX) + 1), std::nullopt},
      {"float", float_value(5.0), std::nullopt},
  };
  for (const auto& c : cases) {
    Document d;
    d.set("time", c.v);
    EXPECT_EQ(d.time(), c.want) << c.name;
  }
}

TEST(DocumentTest, FirstEntryByNameDecidesEvenIfWrongType) {
  // The lookup stops at the first `root`, a text, so the 32 bytes in the second never count.
  Document d = doc_of({kv("root", text_value("x")), kv("root", bytes_of(32)),
                       {int_value(1), text_value("int key")}, kv("_type", text_value("post"))});
  EXPECT_FALSE(d.root().has_value());
  EXPECT_EQ(d.doc_type(), "post");
  EXPECT_EQ(d.get("1"), nullptr);  // non-text keys are never found by name
  // An array cannot serve as rules and reads as an empty map, not as an error; the map set next
  // comes back as it was given.
  d.set("write", array_value());
  EXPECT_EQ(d.write_rules(), map_value());
  d.set("write", map_value({kv("title", text_value("owner"))}));
  EXPECT_EQ(d.write_rules(), map_value({kv("title", text_value("owner"))}));
  d.set_uid(Bytes{1, 2, 3});
  EXPECT_EQ(d.uid(), (Bytes{1, 2, 3}));
}

TEST(DocumentTest, WithHashKeepsPositionOrAppends) {
  Hash32 h;
  h.fill(9);
  // The old `hash` is an integer, so this also shows that the value is replaced whatever its kind:
  // slot 0 is kept and the size stays 2.
  Document had = doc_of({kv("hash", int_value(1)), kv("a", int_value(2))});
  Document out = with_hash(had, h);
  ASSERT_EQ(out.entries().size(), 2u);
  EXPECT_TRUE(out.entries()[0].key.is_text("hash"));
  EXPECT_EQ(out.get_hash("hash"), h);
  EXPECT_EQ(had.get("hash")->integer, 1);  // the original is untouched

  // With no `hash` to replace, the entry goes after `a`, into slot 1, and the size grows from 1 to
  // 2.
  Document none = doc_of({kv("a", int_value(2))});
  out = with_hash(none, h);
  ASSERT_EQ(out.entries().size(), 2u);
  EXPECT_TRUE(out.entries()[1].key.is_text("hash"));
}

TEST(ValueTest, EqualityIsStructuralAndKindSensitive) {
  Value ab = map_value({kv("a", int_value(1)), kv("b", int_value(2))});
  Value ba = map_value({kv("b", int_value(2)), kv("a", int_value(1))});
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  // Floats compare as IEEE doubles do: NaN differs from itself and 0.0 equals -0.0. Nothing
  // converts between kinds, so 1 and 1.0 differ, and so do the text and the bytes of one letter.
  // 2^100 checks integers wider than 64 bits.
  const Case cases[] = {
      {"map order counts", ab, ba, false},
      {"same map", ab, ab, true},
      {"int vs float", int_value(1), float_value(1.0), false},
      {"nan", float_value(nan), float_value(nan), false},
      {"signed zero", float_value(0.0), float_value(-0.0), true},
      {"tag number", tag_value(1, int_value(1)), tag_value(2, int_value(1)), false},
      {"tag inner", tag_value(1, int_value(1)), tag_value(1, int_value(1)), true},
      {"array length", array_value({null_value()}), array_value({null_value(), null_value()}), false},
      {"text vs bytes", text_value("a"), bytes_value(Bytes{'a'}), false},
      {"big ints", int_value(Int(1) << 100), int_value(Int(1) << 100), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(ValueTest, DiagnosticForm) {
  // Minus 2^70 must print all its digits, a whole float keeps its `.0`, and a quote inside a text
  // is escaped. A map prints as a list of pairs, which keeps its entry order visible.
  const std::pair<Value, std::string> cases[] = {
      {int_value(7), "Integer(Integer(7))"},
      {int_value(-(Int(1) << 70)), "Integer(Integer(-1180591620717411303424))"},
      {bytes_value(Bytes{1, 2}), "Bytes([1, 2])"},
      {bool_value(true), "Bool(true)"},
      {null_value(), "Null"},
      {float_value(1.0), "Float(1.0)"},
      {text_value("a\"b"), "Text(\"a\\\"b\")"},
      {tag_value(1, int_value(5)), "Tag(1, Integer(Integer(5)))"},
      {map_value({kv("a", array_value({null_value()}))}), "Map([(Text(\"a\"), Array([Null]))])"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(diagnostic(v), text);
}

TEST(ValueTest, KindNamesInBothWordSets) {
  struct Case {
    Value v;
    const char* plain;
    const char* decoder;
  };
  const Case cases[] = {
      {int_value(1), "integer", "integer"},   {bytes_value(Bytes{1}), "bytes", "byte array"},
      {float_value(1.5), "float", "floating point"}, {text_value("x"), "text", "string"},
      {bool_value(false), "bool", "boolean"},  {null_value(), "null", "null"},
      {tag_value(1, null_value()), "tag", "tag"}, {array_value(), "array", "sequence"},
      {map_value(), "map", "map"},
  };
  for (const auto& c : cases) {
    // Compared as C strings, since EXPECT_EQ on two `const char*` would compare addresses.
    EXPECT_STREQ(kind_name(c.v), c.plain) << diagnostic(c.v);
    EXPECT_STREQ(kind_name(c.v, KindWords::Decoder), c.decoder) << diagnostic(c.v);
  }
}

TEST(ValueTest, EntryViews) {
  Map entries;
  for (const char* k : {"_id", "_type", "hash", "time", "luid", "root", "prev", "parent", "signed", "createdAt",
                        "updatedAt", "uid", "share", "write", "update", "title", "secret"})
    entries.push_back(kv(k, int_value(1)));
  entries.push_back({int_value(1), text_value("int key")});

  // A non-text key is shown in its diagnostic form, so the integer key can be checked in the same
  // list.
  auto names = [](const Map& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(e.key.is_text() ? e.key.text : diagnostic(e.key));
    return out;
  };
  // Of the 18 entries, `_id`, `hash`, `luid` and `signed` drop out and 14 stay in their order.
  // Adding a signature therefore leaves this view unchanged.
  EXPECT_EQ(names(hashable_entries(entries)),
            (std::vector<std::string>{"_type", "time", "root", "prev", "parent", "createdAt", "updatedAt", "uid",
                                      "share", "write", "update", "title", "secret", "Integer(Integer(1))"}));
  // Beyond those four, this view drops the type, time, link and timestamp entries and the name
  // passed in, which leaves 6 of the 18.
  EXPECT_EQ(names(user_fields(entries, {"secret"})),
            (std::vector<std::string>{"uid", "share", "write", "update", "title", "Integer(Integer(1))"}));
  Document d = doc_of(entries);
  EXPECT_EQ(user_content(d, {"secret"}).map.size(), 6u);
  EXPECT_EQ(user_content(Document(), {}), map_value());
}

TEST(ValueTest, NowMillisIsCurrentEpochTime) {
  uint64_t t = now_millis();
  // A clock counting seconds would read about 1.6 billion and fail here, so this checks the unit
  // too.
  EXPECT_GT(t, 1600000000000ull);  // after 2020
  EXPECT_LE(t, now_millis());
}

}  // namespace
}  // namespace ds
