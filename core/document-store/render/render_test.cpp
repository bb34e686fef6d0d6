/*
 * Checks, without a database, how document states become rows: the flat row of a document, and the
 * archive and insert items for array fields whose elements are tracked over time. The temporal
 * tests pass an old and a new value through rows, which calls temporal_rows with a fixed document
 * hash and time, and compare the items as a short string from Rows::shape. The last tests cover
 * whole documents, encoding failures and the canonical form of values.
 */
#include "document-store/render.h"

#include <gtest/gtest.h>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;


// Keeps order and repeats, so a comparison also catches an entry that is misplaced or appended
// twice.
std::vector<std::string> keys(const Document& d) {
  std::vector<std::string> out;
  for (auto& e : d.entries()) out.push_back(e.key.text);
  return out;
}

const Hash32 kDoc = filled(7);

TEST(RenderFlat, KeepsUserEntriesAndAppendsTimesAndLuid) {
  Document d = doc({{"_type", t("post")}, {"title", t("x")}, {"time", int_value(5)}, {"hash", bytes_value(Bytes{1})},
                    {"createdAt", int_value(99)}, {"luid", bytes_value(Bytes{9})}, {"signed", a({})},
                    {"parent", bytes_value(Bytes{2})}, {"root", bytes_value(Bytes{3})}, {"updatedAt", int_value(98)}});
  // Added directly to the entries because the key is not text; render_flat must drop it.
  d.entries().push_back({int_value(1), t("non-text key")});
  Document row = render_flat(d, TimeFieldName::by_default(), TimeFieldName::by_default(), 42, Bytes{4});
  // The kept entries come first in their old order, then the appended ones. The document's own
  // createdAt, updatedAt and luid are dropped, so none of the three appears twice.
  EXPECT_EQ(keys(row), (std::vector<std::string>{"title", "hash", "parent", "createdAt", "updatedAt", "luid"}));
  // The value comes from "time", which is 5, and not from the document's createdAt of 99.
  EXPECT_EQ(*row.get("createdAt"), int_value(5));
  EXPECT_EQ(*row.get("updatedAt"), int_value(42));
  EXPECT_EQ(*row.get("luid"), bytes_value(Bytes{4}));
}

TEST(RenderFlat, CreatedTimeAndSettings) {
  struct Case {
    const char* what;
    std::optional<Value> time;
    TimeFieldName created;
    std::vector<std::string> keys;
    // -1 means that no created entry is expected and skips the value check.
    int64_t created_value;
  };
  // A missing, negative or non-integer time gives 0 and still produces the entry; only omit leaves
  // it out.
  const Case cases[] = {
      {"no time", std::nullopt, TimeFieldName::by_default(), {"createdAt", "updatedAt", "luid"}, 0},
      {"negative", int_value(-5), TimeFieldName::by_default(), {"createdAt", "updatedAt", "luid"}, 0},
      {"float", float_value(5.0), TimeFieldName::by_default(), {"createdAt", "updatedAt", "luid"}, 0},
      {"custom", int_value(8), TimeFieldName::custom("born"), {"born", "updatedAt", "luid"}, 8},
      {"omit", int_value(8), TimeFieldName::omit(), {"updatedAt", "luid"}, -1},
  };
  for (auto& c : cases) {
    Document d;
    if (c.time) d.set("time", *c.time);
    Document row = render_flat(d, c.created, TimeFieldName::by_default(), 1, {});
    EXPECT_EQ(keys(row), c.keys) << c.what;
    // These documents hold at most "time", which is not kept, so the created entry is the first
    // one in the row.
    if (c.created_value >= 0) {
      EXPECT_EQ(row.entries()[0].value, int_value(c.created_value)) << c.what;
    }
  }
  // A custom name is appended even when the row already has that entry.
  Document d = doc({{"born", t("user field")}});
  // Unlike createdAt, a custom name is not removed from the user's entries, so "born" appears
  // twice. The luid entry is appended even though its bytes are empty.
  EXPECT_EQ(keys(render_flat(d, TimeFieldName::custom("born"), TimeFieldName::omit(), 1, {})),
            (std::vector<std::string>{"born", "born", "luid"}));
}

// In order: the document field that holds the array, the table for its rows, and the entry that
// identifies an element.
const TemporalField kMembers{"members", "discussion_members", "userId"};

struct Rows {
  std::vector<RenderItem> items;
  // Writes the items in order as text, such as "archive(A)insert(B)". It reads the keys as text
  // and needs a userId in every inserted row, so it suits elements with text keys.
  std::string shape() const {
    std::string s;
    for (auto& i : items) {
      if (i.kind == RenderItem::Kind::TemporalArchive) s += "archive(" + i.key.text + ")";
      if (i.kind == RenderItem::Kind::TemporalInsert) s += "insert(" + i.row.get("userId")->text + ")";
    }
    return s;
  }
};

// An absent value is passed as a null pointer, which stands for a document that did not exist
// before or no longer exists. The time is 100 in every call.
Rows rows(std::optional<Value> old_value, std::optional<Value> new_value, std::optional<Bytes> by = Bytes{5}) {
  auto r = temporal_rows(kMembers, kDoc, old_value ? &*old_value : nullptr, new_value ? &*new_value : nullptr, 100, by);
  EXPECT_TRUE(r);
  return Rows{r ? r.value() : std::vector<RenderItem>{}};
}

TEST(TemporalRows, EmitsOnlyWhatChanged) {
  Value a_member = m({{"userId", t("A")}, {"role", t("member")}});
  Value a_reordered = m({{"role", t("member")}, {"userId", t("A")}});
  Value a_admin = m({{"userId", t("A")}, {"role", t("admin")}});
  Value b_member = m({{"userId", t("B")}});
  struct Case {
    const char* what;
    std::optional<Value> old_value, new_value;
    std::string shape;
  };
  // Elements are compared by content, so neither map order nor array position counts as a change.
  // A changed role archives the whole element and inserts it anew; nothing is updated in place.
  // Elements without a usable key, and values that are not arrays, give no items and no error.
  const Case cases[] = {
      {"entry order does not matter", a({a_member}), a({a_reordered}), ""},
      {"position does not matter", a({a_member, b_member}), a({b_member, a_member}), ""},
      {"changed content archives then inserts", a({a_member}), a({a_admin}), "archive(A)insert(A)"},
      {"archives before inserts", a({a_member}), a({b_member}), "archive(A)insert(B)"},
      {"creation inserts every element", std::nullopt, a({a_member, b_member}), "insert(A)insert(B)"},
      {"removal archives every element", a({a_member, b_member}), std::nullopt, "archive(A)archive(B)"},
      {"elements without key or not maps", std::nullopt, a({m({{"role", t("x")}}), t("A"), int_value(1)}), ""},
      {"duplicate keys insert twice", std::nullopt, a({b_member, b_member}), "insert(B)insert(B)"},
      {"non-array values", t("x"), m({{"userId", t("A")}}), ""},
  };
  for (auto& c : cases) EXPECT_EQ(rows(c.old_value, c.new_value).shape(), c.shape) << c.what;
}

TEST(TemporalRows, InsertRowCarriesHashAndAddedEntries) {
  Value member = m({{"userId", bytes_value(Bytes{1, 2})}, {"hash", t("overwritten in place")}});
  auto with_by = rows(std::nullopt, a({member}));
  ASSERT_EQ(with_by.items.size(), 1u);
  const RenderItem& ins = with_by.items[0];
  EXPECT_EQ(ins.table, "discussion_members");
  // The element's own "hash" keeps its place and gets a new value, while the other three entries
  // are appended at the end.
  EXPECT_EQ(keys(ins.row), (std::vector<std::string>{"userId", "hash", "docHash", "addedAt", "addedBy"}));

  // The row hash is SHA-256 over the 32 raw document hash bytes followed by the canonical CBOR of
  // the key, the element and the time. The key {1, 2} encodes as 42 01 02 and the time 100 as 18
  // 64. The element goes in as it was given, still with its old "hash" text, so it must be encoded
  // before that entry is overwritten.
  Bytes pre(kDoc.begin(), kDoc.end());
  for (const Value& part : {bytes_value(Bytes{1, 2}), member, int_value(100)}) {
    Bytes enc = canonical_cbor_bytes(part).value();
    pre.insert(pre.end(), enc.begin(), enc.end());
  }
  Hash32 want = sha256_digest(pre);
  EXPECT_EQ(*ins.row.get("hash"), bytes_value(Bytes(want.begin(), want.end())));
  EXPECT_EQ(*ins.row.get("docHash"), bytes_value(Bytes(kDoc.begin(), kDoc.end())));
  EXPECT_EQ(*ins.row.get("addedAt"), int_value(100));
  EXPECT_EQ(*ins.row.get("addedBy"), bytes_value(Bytes{5}));

  // No writer named: no addedBy, and an archive without `by`.
  EXPECT_FALSE(rows(std::nullopt, a({member}), std::nullopt).items[0].row.get("addedBy"));
  // auto copies the item out of the temporary Rows, which is gone after this statement.
  auto archive = rows(a({member}), std::nullopt, std::nullopt).items.at(0);
  EXPECT_FALSE(archive.by);
  EXPECT_EQ(archive.key_field, "userId");
  EXPECT_EQ(archive.hash, kDoc);
}

TEST(TemporalChanges, WalksTheTypesFieldsAndWrapsFailures) {
  Document old_state = doc({{"members", a({m({{"userId", t("A")}})})}});
  Document new_state = doc({{"members", a({m({{"userId", t("B")}})})}});
  // Without temporal fields the two states are not compared, and the result is an empty success.
  auto none = temporal_changes({}, kDoc, &old_state, &new_state, 1, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = temporal_changes({kMembers}, kDoc, &old_state, &new_state, 1, std::nullopt);
  ASSERT_TRUE(two);
  // A was replaced by B, which takes one archive and one insert.
  EXPECT_EQ(two->size(), 2u);
  auto removed = temporal_removals({kMembers}, kDoc, &old_state, 1, std::nullopt);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].kind, RenderItem::Kind::TemporalArchive);

  // An element too large to encode fails the call with the wrapped text.
  Document huge = doc({{"members", a({m({{"userId", t("A")}, {"blob", bytes_value(Bytes(16777300, 0))}})})}});
  // With no old state the element is an insert, and an insert needs the element's encoding for its
  // hash, so the encoding error surfaces here.
  auto failed = temporal_changes({kMembers}, kDoc, nullptr, &huge, 1, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("persistence: backend: temporal item encode: ", 0), 0u)
      << failed.error().display();
}

// Key "a" encodes as 61 61 and "bb" as 62 62 62, so "a" comes first. The map inside the array is
// sorted too, and of the two "bb" entries the later value 2 stays.
TEST(CanonicalValue, OrdersMapsByKeyEncodingAndKeepsTheLastDuplicate) {
  Value v = m({{"bb", int_value(1)}, {"a", a({m({{"z", int_value(1)}, {"y", int_value(2)}})})}, {"bb", int_value(2)}});
  EXPECT_EQ(canonical_value(v), m({{"a", a({m({{"y", int_value(2)}, {"z", int_value(1)}})})}, {"bb", int_value(2)}}));
}

}  // namespace
}  // namespace ds
