/*
 * Pins the exact wording of the store's errors and how wrapped errors behave. One table drives
 * StoreError::display() through its own kinds and through codec, document, operator, filter and
 * persistence errors that convert to StoreError, which shows both prefixes stacking. Conversion
 * errors have a separate table because they are checked without a StoreError around them. The last
 * test checks that a wrapped error can still be fetched by type and that the numbering of the
 * kinds holds.
 */
#include "document-store/errors.h"
#include "document-store/testing/values.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

using namespace ds::testing_fixture;

// The error member is a StoreError, so a row that gives a CodecError or FilterError also exercises
// the implicit conversion and the kind it picks. The name serves only to identify a failing row.
struct DisplayCase {
  const char* name;
  StoreError error;
  std::string text;
};


TEST(StoreErrorTest, DisplayTexts) {
  // Three equal issues are enough, since the text depends on how many there are and not on what
  // they say.
  std::vector<SchemaIssue> three(3, SchemaIssue{"/title", "type", "not a string"});
  const DisplayCase cases[] = {
      {"missing field", StoreError::missing_field("root"), "missing required field: root"},
      {"invalid shape", StoreError::invalid_shape("'parent' must be a 32-byte hash or not set; got 3"),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got 3"},
      {"not found", StoreError::not_found(), "document not found"},
      {"deleted", StoreError::deleted(), "cannot edit a deleted document"},
      {"write rule, two items",
       StoreError::write_rule_violation(
           {{"title", "Field is immutable"}, {"", "No rule found for path (deny by default)"}}),
       "write-rule validation failed: title: Field is immutable; No rule found for path (deny by default)"},
      {"write rule, none", StoreError::write_rule_violation({}), "write-rule validation failed: 0 error(s)"},
      {"schema", StoreError::schema_violation(three), "schema validation failed: 3 error(s)"},
      {"signer", StoreError::signer("identity.sign: missing `sign`"),
       "signer error: identity.sign: missing `sign`"},
      {"cbor serialize", CodecError::serialize("x"), "cbor: serialize: x"},
      {"cbor encode", CodecError::encode("x"), "cbor: encode: x"},
      {"cbor decode", CodecError::decode("x"), "cbor: decode: x"},
      {"cbor too large", CodecError::payload_too_large(16777217),
       "cbor: encoded payload exceeds 16777216 bytes (16777217 bytes)"},
      {"document not a map", DocumentError::not_a_map(),
       "document: document must be a CBOR map at the top level"},
      {"document cbor", DocumentError::cbor("decode: unexpected end of input at offset 0"),
       "document: cbor: decode: unexpected end of input at offset 0"},
      {"operator inc", OperatorError::inc_non_numeric("stats.count"),
       "operator: $inc on non-numeric field 'stats.count'"},
      {"operator push", OperatorError::push_non_array("tags"), "operator: $push on non-array field 'tags'"},
      {"operator addToSet", OperatorError::add_to_set_non_array("tags"),
       "operator: $addToSet on non-array field 'tags'"},
      {"operator invalid", OperatorError::invalid("$restore and $delete are mutually exclusive"),
       "operator: invalid update shape: $restore and $delete are mutually exclusive"},
      {"filter mismatch", FilterError::mismatch("title"), "filter: filter mismatch: title"},
      {"filter invalid", FilterError::invalid("edit filter must contain a 'hash' predicate"),
       "filter: invalid filter: edit filter must contain a 'hash' predicate"},
      {"persistence not found", PersistenceError::not_found(filled(0)),
       "persistence: not found: " + std::string(64, '0')},
      {"persistence not found digits", PersistenceError::not_found(filled(0xa5)),
       "persistence: not found: " + [] {
         // Builds the expected 64 digits from 32 bytes of 0xa5. The two halves of that byte
         // differ, so swapped digits would show here, which the all-zero row above cannot reveal.
         std::string s;
         for (int i = 0; i < 32; i++) s += "a5";
         return s;
       }()},
      {"persistence backend", PersistenceError::backend("signed not array"),
       "persistence: backend: signed not array"},
      {"type registered", StoreError::type_already_registered("post"), "type 'post' is already registered"},
      {"render", StoreError::render_handler("disk full"), "render handler: disk full"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows each
  // text that changed.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.name;
}

TEST(StoreErrorTest, ConversionErrorTexts) {
  // The details are passed in ready-made: "odd length: 3" is not computed here, so these rows
  // check the prefixes and nothing about hex or JSON reading.
  const std::pair<ConversionError, std::string> cases[] = {
      {ConversionError::non_text_key("Integer(Integer(1))"), "non-text map key encountered (path: Integer(Integer(1)))"},
      {ConversionError::unsupported("tag 1"), "unsupported value: tag 1"},
      {ConversionError::invalid_buf_hex("odd length: 3"), "invalid __buf hex: odd length: 3"},
      {ConversionError::json("parse error"), "json: parse error"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(StoreErrorTest, WrappedErrorsStayReachable) {
  // Copy-initialization from a PersistenceError compiles only while the conversion to StoreError
  // stays implicit.
  StoreError e = PersistenceError::not_found(filled(1));
  ASSERT_EQ(e.kind, StoreError::Kind::Persistence);
  // This has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(e.persistence(), nullptr);
  EXPECT_EQ(e.persistence()->hash, filled(1));
  // Asking for a type the error does not hold gives a null pointer, so callers can probe for one
  // type after another.
  EXPECT_EQ(e.codec(), nullptr);
  EXPECT_EQ(DocumentError::not_a_map().diagnostic(), "NotAMap");
  // The quotes come from diagnostic() itself; this text holds no character that needs escaping.
  EXPECT_EQ(DocumentError::cbor("decode: x").diagnostic(), "Cbor(\"decode: x\")");
  // The declaration order of the variants is part of the interface.
  EXPECT_EQ(int(StoreError::Kind::Cbor), 7);
  // Together with the check above this notices a kind inserted or removed before Cbor or between
  // the two. Two kinds that swap places between them would go unnoticed.
  EXPECT_EQ(int(StoreError::Kind::RenderHandler), 13);
}

}  // namespace
}  // namespace ds
