// Errors of the document store, returned as values. Each has one display text;
// a wrapping error writes its own prefix and then the wrapped error's text.
// The texts are part of the store's interface: callers pass them on unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ds {

using Hash32 = std::array<uint8_t, 32>;

// CBOR encoding and decoding.
struct CodecError {
  enum class Kind { Serialize, Encode, Decode, PayloadTooLarge };
  Kind kind = Kind::Encode;
  std::string text;   // Serialize, Encode, Decode
  uint64_t size = 0;  // PayloadTooLarge: the encoded length

  static CodecError serialize(std::string t) { return {Kind::Serialize, std::move(t), 0}; }
  static CodecError encode(std::string t) { return {Kind::Encode, std::move(t), 0}; }
  static CodecError decode(std::string t) { return {Kind::Decode, std::move(t), 0}; }
  static CodecError payload_too_large(uint64_t n) { return {Kind::PayloadTooLarge, {}, n}; }
  std::string display() const;
};

// CBOR value to JSON and back.
struct ConversionError {
  enum class Kind { NonTextKey, Unsupported, InvalidBufHex, Json };
  Kind kind = Kind::Json;
  std::string text;

  static ConversionError non_text_key(std::string t) { return {Kind::NonTextKey, std::move(t)}; }
  static ConversionError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static ConversionError invalid_buf_hex(std::string t) { return {Kind::InvalidBufHex, std::move(t)}; }
  static ConversionError json(std::string t) { return {Kind::Json, std::move(t)}; }
  std::string display() const;
};

// A decoded value that must be a document.
struct DocumentError {
  enum class Kind { NotAMap, Cbor };
  Kind kind = Kind::NotAMap;
  std::string text;  // Cbor

  static DocumentError not_a_map() { return {Kind::NotAMap, {}}; }
  static DocumentError cbor(std::string t) { return {Kind::Cbor, std::move(t)}; }
  std::string display() const;
  // Names the variant: NotAMap, or Cbor("...").
  std::string diagnostic() const;
};

// Storage.
struct PersistenceError {
  enum class Kind { NotFound, Backend };
  Kind kind = Kind::Backend;
  Hash32 hash{};     // NotFound
  std::string text;  // Backend

  static PersistenceError not_found(const Hash32& h) { return {Kind::NotFound, h, {}}; }
  static PersistenceError backend(std::string t) { return {Kind::Backend, {}, std::move(t)}; }
  std::string display() const;
};

// Edit filters.
struct FilterError {
  enum class Kind { Mismatch, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;

  static FilterError mismatch(std::string t) { return {Kind::Mismatch, std::move(t)}; }
  static FilterError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  std::string display() const;
};

// Update operators. IncNonNumeric, PushNonArray and AddToSetNonArray carry the
// path; Invalid carries a description of the fault.
struct OperatorError {
  enum class Kind { IncNonNumeric, PushNonArray, AddToSetNonArray, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;

  static OperatorError inc_non_numeric(std::string path) { return {Kind::IncNonNumeric, std::move(path)}; }
  static OperatorError push_non_array(std::string path) { return {Kind::PushNonArray, std::move(path)}; }
  static OperatorError add_to_set_non_array(std::string path) { return {Kind::AddToSetNonArray, std::move(path)}; }
  static OperatorError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  std::string display() const;
};

// One failed write-rule check.
struct FieldViolation {
  std::string path;
  std::string message;
  bool operator==(const FieldViolation&) const = default;
};

// One schema-validation failure.
struct SchemaIssue {
  std::string path;     // where the failure is
  std::string kind;     // short name of the failed constraint
  std::string message;  // the validator's own description
  bool operator==(const SchemaIssue&) const = default;
};

// The store's top-level error. Declaration order of Kind is fixed.
struct StoreError {
  enum class Kind {
    MissingField,
    InvalidShape,
    NotFound,
    Deleted,
    WriteRuleViolation,
    SchemaViolation,
    Signer,
    Cbor,
    Document,
    Operator,
    Filter,
    Persistence,
    TypeAlreadyRegistered,
    RenderHandler,
  };
  using Inner = std::variant<std::monostate, CodecError, DocumentError, OperatorError,
                             FilterError, PersistenceError>;

  Kind kind = Kind::NotFound;
  // MissingField (the reserved key), InvalidShape, Signer,
  // TypeAlreadyRegistered (the type name), RenderHandler.
  std::string text;
  std::vector<FieldViolation> violations;  // WriteRuleViolation
  std::vector<SchemaIssue> issues;         // SchemaViolation
  Inner inner;                             // Cbor, Document, Operator, Filter, Persistence

  StoreError() = default;
  // Conversions used with early return: `return platform::fail(codec_error)`.
  StoreError(CodecError e) : kind(Kind::Cbor), inner(std::move(e)) {}
  StoreError(DocumentError e) : kind(Kind::Document), inner(std::move(e)) {}
  StoreError(OperatorError e) : kind(Kind::Operator), inner(std::move(e)) {}
  StoreError(FilterError e) : kind(Kind::Filter), inner(std::move(e)) {}
  StoreError(PersistenceError e) : kind(Kind::Persistence), inner(std::move(e)) {}

  static StoreError missing_field(std::string name) { return with_text(Kind::MissingField, std::move(name)); }
  static StoreError invalid_shape(std::string t) { return with_text(Kind::InvalidShape, std::move(t)); }
  static StoreError not_found() { return with_text(Kind::NotFound, {}); }
  static StoreError deleted() { return with_text(Kind::Deleted, {}); }
  static StoreError write_rule_violation(std::vector<FieldViolation> v) {
    StoreError e = with_text(Kind::WriteRuleViolation, {});
    e.violations = std::move(v);
    return e;
  }
  static StoreError schema_violation(std::vector<SchemaIssue> v) {
    StoreError e = with_text(Kind::SchemaViolation, {});
    e.issues = std::move(v);
    return e;
  }
  static StoreError signer(std::string t) { return with_text(Kind::Signer, std::move(t)); }
  static StoreError type_already_registered(std::string name) {
    return with_text(Kind::TypeAlreadyRegistered, std::move(name));
  }
  static StoreError render_handler(std::string t) { return with_text(Kind::RenderHandler, std::move(t)); }

  // The wrapped error, or nullptr when kind does not wrap that type.
  const CodecError* codec() const { return std::get_if<CodecError>(&inner); }
  const DocumentError* document() const { return std::get_if<DocumentError>(&inner); }
  const OperatorError* op() const { return std::get_if<OperatorError>(&inner); }
  const FilterError* filter() const { return std::get_if<FilterError>(&inner); }
  const PersistenceError* persistence() const { return std::get_if<PersistenceError>(&inner); }

  std::string display() const;

 private:
  static StoreError with_text(Kind k, std::string t) {
    StoreError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// True for a cause that may pass (storage busy or failing, a verifier or
// signer that did not answer, a renderer failure): the same record asked
// again later may land. Everything else fails the same way every time.
bool is_passing(const StoreError& e);

// 64 lower-case hex digits, most significant nibble first.
std::string hash_hex(const Hash32& h);

}  // namespace ds
