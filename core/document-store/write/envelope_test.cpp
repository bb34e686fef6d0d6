/*
 * Checks the path from building an envelope to the finished log entry, mostly without a signer and
 * once with a recording one. Documents are written as JSON and converted by the fixture helpers,
 * then compared by value, by content hash or by the key order of the decoded bytes. The store is
 * there only because record_change takes one and reads its signer from it.
 */
#include "document-store/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "document-store/cbor.h"
#include "document-store/json_form.h"
#include "document-store/testing/recording_signer.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;


// Persistence is never reached by record_change; a store needs one to exist.
class NoPersistence : public Persistence {
 public:
  // Every override reports success with an empty result, or false for is_banned, so no outcome in
  // these tests can come from stored data.
  PResult<void> put_document(Hash32, DocumentRow) override { return {}; }
  PResult<std::optional<DocumentRow>> get_document(const Hash32&) override { return std::optional<DocumentRow>{}; }
  PResult<void> append_log(LogEntry) override { return {}; }
  PResult<std::optional<LogEntry>> get_log_entry(const Hash32&) override { return std::optional<LogEntry>{}; }
  PResult<std::vector<LogEntry>> log_for_root(const Hash32&) override { return std::vector<LogEntry>{}; }
  PResult<std::vector<LogEntry>> log_since(const Hash32&, int64_t) override { return std::vector<LogEntry>{}; }
  PResult<void> delete_document(const Hash32&) override { return {}; }
  PResult<void> put_trash(TrashEntry) override { return {}; }
  PResult<std::optional<TrashEntry>> get_trash(const Hash32&) override { return std::optional<TrashEntry>{}; }
  PResult<std::vector<TrashEntry>> trash_by_group(const Hash32&) override { return std::vector<TrashEntry>{}; }
  PResult<std::vector<TrashEntry>> list_trash() override { return std::vector<TrashEntry>{}; }
  PResult<void> delete_trash(const Hash32&) override { return {}; }
  PResult<void> delete_log(const Hash32&) override { return {}; }
  PResult<void> commit_change(ChangeBatch) override { return {}; }
  PResult<void> ban_root(const Hash32&) override { return {}; }
  PResult<void> unban_root(const Hash32&) override { return {}; }
  PResult<bool> is_banned(const Hash32&) override { return false; }
  PResult<std::vector<Hash32>> list_bans() override { return std::vector<Hash32>{}; }
  PResult<std::vector<std::pair<Hash32, DocumentRow>>> query_documents(const Filter&) override {
    return std::vector<std::pair<Hash32, DocumentRow>>{};
  }
};

TEST(EditEnvelope, KnownHashEqualsDigestOfLoggedBytes) {
  DocumentStore store(std::make_shared<NoPersistence>());
  const Document old_doc = jdoc(R"({"_type":"note","title":"a"})");
  const Document new_doc = jdoc(R"({"_type":"note","title":"b"})");
  // Only title differs and neither document has share or write, so the envelope holds just the
  // four head entries, the type and the update.
  Document env = change_envelope(filled(0x11), filled(0x11), Bytes(32, 0x22), 1700000000000, old_doc, &new_doc,
                                 js(R"({"$set":{"title":"b"}})"));
  auto entry = record_change(store, env, Bytes(32, 0x22), 1700000000000);
  ASSERT_TRUE(entry.ok()) << entry.error().display();
  // This pinned digest changes with any change to the encoding, the entry names or the values
  // above, which would also give a new hash to envelopes of this form.
  EXPECT_EQ(hash_hex(entry->hash), "fd5f48059aef103f783dbca000671bd79588e85c23f8bcbb6c4f535ffaaaae5e");
  // Hash and bytes are obtained by separate calls in record_change; this ties them together, so a
  // reader can verify an entry from its cbor alone.
  EXPECT_EQ(entry->hash, sha256_digest(entry->cbor));
  EXPECT_EQ(entry->root, filled(0x11));
  EXPECT_EQ(entry->prev, filled(0x11));
  EXPECT_EQ(entry->doc_type, "note");
  EXPECT_EQ(entry->time, 1700000000000);
  // The store has no signer here, so the signatures stay unset rather than becoming an empty list.
  EXPECT_FALSE(entry->signatures.has_value());

  // Canonical order of the logged map: uid, prev, root, time, _type, update.
  auto decoded = decode_cbor(entry->cbor);
  ASSERT_TRUE(decoded.ok());
  std::vector<std::string> keys;
  // Shorter keys sort first and equal lengths sort by byte: uid has three letters, then prev, root
  // and time have four, _type five and update six.
  for (const MapEntry& e : decoded->entries()) keys.push_back(e.key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "prev", "root", "time", "_type", "update"}));

  // The order of building never matters.
  Document reordered;
  // Entries are pushed straight into the list from last to first, so the map has the same content
  // in the opposite order.
  for (auto it = env.entries().rbegin(); it != env.entries().rend(); ++it) reordered.entries().push_back(*it);
  // The receive time is 1 here instead of 1700000000000. The equal hash and bytes below therefore
  // also show that received_at stays outside the hashed content.
  auto again = record_change(store, reordered, Bytes(32, 0x22), 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->hash, entry->hash);
  EXPECT_EQ(again->cbor, entry->cbor);
}

// Covers which of share and write an envelope carries for edits and deletions. An edit carries an
// entry only if the new state has it with a new or different value, while a deletion carries the
// old share alone.
TEST(EditEnvelope, ShareAndWriteTable) {
  struct Case {
    const char* name;
    const char* old_json;
    const char* new_json;  // empty: a deletion
    const char* want_share;  // JSON of the carried entry, or empty for none
    const char* want_write;
  };
  // "share unset" expects nothing although share did change: the new state has no value to carry.
  // It differs from the deletion rows because its new state is the empty object, not an empty
  // string.
  const Case cases[] = {
      {"ordinary fields only", R"({"share":{"a":1},"write":{"t":"any"},"x":1})",
       R"({"share":{"a":1},"write":{"t":"any"},"x":2})", "", ""},
      {"one entry inside share", R"({"share":{"a":1,"b":2}})", R"({"share":{"a":1,"b":3}})", R"({"a":1,"b":3})", ""},
      {"share unset", R"({"share":{"a":1}})", R"({})", "", ""},
      {"new write", R"({})", R"({"write":{"t":"any"}})", "", R"({"t":"any"})"},
      {"deletion with share", R"({"share":{"a":1},"write":{"t":"any"}})", "", R"({"a":1})", ""},
      {"deletion without share", R"({"write":{"t":"any"}})", "", "", ""},
  };
  for (const Case& c : cases) {
    const Document old_doc = jdoc(c.old_json);
    std::optional<Document> new_doc;
    // An empty string leaves new_doc unset, which becomes the null new_state that marks a deletion
    // in the call below.
    if (*c.new_json) new_doc = jdoc(c.new_json);
    Document env = change_envelope(filled(1), filled(2), {}, 5, old_doc, new_doc ? &*new_doc : nullptr, js("{}"));
    // None of the old documents has a type, and the envelope must not make one up.
    EXPECT_FALSE(env.get("_type")) << c.name;
    // An empty uid is still written, as a byte string of length zero, so the entry is present in
    // the envelope even without an author.
    const Value* uid = env.get("uid");
    ASSERT_TRUE(uid && uid->is_bytes() && uid->bytes.empty()) << c.name;
    for (auto [key, want] : {std::pair{"share", c.want_share}, std::pair{"write", c.want_write}}) {
      const Value* got = env.get(key);
      // An empty expectation means the entry must be absent, which is not the same as being
      // present with an empty map.
      if (!*want)
        EXPECT_FALSE(got) << c.name << " " << key;
      else
        EXPECT_TRUE(got && *got == js(want)) << c.name << " " << key;
    }
  }
}

TEST(EditEnvelope, RestoreFormCarriesNoShareOrWrite) {
  // The second hash is the group, expected under prev in the document below.
  Document env = restore_envelope(filled(1), filled(2), Bytes{7}, 9, std::string("note"));
  const Document want = jdoc(R"({"root":{"__buf":"0101010101010101010101010101010101010101010101010101010101010101"},
    "prev":{"__buf":"0202020202020202020202020202020202020202020202020202020202020202"},"uid":{"__buf":"07"},"time":9,
    "_type":"note","update":{"$restore":true}})");
  // Comparing content hashes leaves the order of entries out of the comparison while still
  // covering each name and value.
  EXPECT_EQ(content_hash(env).value(), content_hash(want).value());
  EXPECT_EQ(*env.get("update"), js(R"({"$restore":true})"));
  EXPECT_FALSE(env.get("share"));
  EXPECT_FALSE(env.get("write"));
  EXPECT_TRUE(env.get("_type")->is_text("note"));
}

// Decodes both payload forms to check their keys: an edit is bound to a root, a creation to a type
// name. The expected orders are canonical, so they differ from the order in which the entries are
// set.
TEST(SigningPayload, Forms) {
  auto edit = signing_payload(filled(0xab), 0);
  ASSERT_TRUE(edit.ok());
  auto decoded = decode_cbor(edit.value());
  ASSERT_TRUE(decoded.ok());
  std::vector<std::string> keys;
  for (const MapEntry& e : decoded->entries()) keys.push_back(e.key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "time", "intent"}));
  EXPECT_EQ(*decoded->get("time"), int_value(0));
  EXPECT_TRUE(decoded->get("intent")->is_text("edit"));
  // A time of 0 is the one-byte integer 0x00.
  const Bytes time_zero = {0x64, 't', 'i', 'm', 'e', 0x00};
  // The head byte 0x64 means a text of four bytes, so the search finds the key time followed
  // directly by its value.
  EXPECT_NE(std::search(edit->begin(), edit->end(), time_zero.begin(), time_zero.end()), edit->end());

  // The explicit string_view picks the overload for creation. A negative time must survive
  // encoding and decoding unchanged.
  auto create = signing_payload(std::string_view("note"), -5);
  ASSERT_TRUE(create.ok());
  auto c = decode_cbor(create.value());
  ASSERT_TRUE(c.ok());
  keys.clear();
  for (const MapEntry& e : c->entries()) keys.push_back(e.key.text);
  // Both time and type have four letters, so the second letter decides: i comes before y. The
  // longer intent is last.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "type", "intent"}));
  EXPECT_EQ(*c->get("time"), int_value(-5));
}

// Runs the same envelope three times against one signer: without a claim of its own, with one, and
// failing.
TEST(RecordChange, SignerInputsClaimAndFailure) {
  DocumentStore store(std::make_shared<NoPersistence>());
  auto signer = std::make_shared<RecordingSigner>();
  store.signer = signer;
  const Document old_doc = jdoc(R"({"x":1})");
  // Passing one document as both old and new state makes a change with nothing to carry in share
  // or write.
  Document env = change_envelope(filled(3), filled(4), Bytes{1, 2}, 77, old_doc, &old_doc, js("{}"));
  // The expected payload uses the root and time placed in the envelope, since record_change takes
  // both from there.
  auto payload = signing_payload(filled(3), 77);
  ASSERT_TRUE(payload.ok());

  auto entry = record_change(store, env, Bytes{1, 2}, 77);
  ASSERT_TRUE(entry.ok());
  ASSERT_EQ(signer->calls.size(), 1u);
  EXPECT_EQ(signer->calls[0].uid, (Bytes{1, 2}));
  EXPECT_EQ(signer->calls[0].hash, entry->hash);
  EXPECT_EQ(signer->calls[0].payload, payload.value());
  ASSERT_TRUE(entry->signatures && entry->signatures->size() == 1);
  EXPECT_EQ(entry->signatures->front().claim, payload.value());  // filled in

  signer->claim = Bytes{0xcc};
  entry = record_change(store, env, Bytes{1, 2}, 77);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->signatures->front().claim, Bytes{0xcc});  // kept

  signer->fail_with = "no key";
  entry = record_change(store, env, Bytes{1, 2}, 77);
  // A signer failure fails the whole call, so the caller never gets an unsigned entry in place of
  // a signed one.
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().display(), "signer error: no key");
}

}  // namespace
}  // namespace ds
