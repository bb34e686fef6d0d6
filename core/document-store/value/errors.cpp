/*
 * Builds the one-line text for each error type of the store. A display() switches on the kind and
 * puts a fixed prefix before the stored detail; StoreError puts its own prefix before the
 * display() of the error it wraps, so prefixes read from the outermost layer inwards, as in
 * "document: cbor: decode: ...". The switches have no default label, and the empty string after
 * them is what a kind value outside the listed ones gets. Tests compare these texts literally, so
 * a new wording has to be changed there too.
 */
#include "document-store/errors.h"

#include "document-store/json_form.h"

namespace ds {

std::string hash_hex(const Hash32& h) { return to_hex(h); }

std::string CodecError::display() const {
  switch (kind) {
    case Kind::Serialize: return "serialize: " + text;
    case Kind::Encode: return "encode: " + text;
    case Kind::Decode: return "decode: " + text;
    // The limit is a literal inside the text and does not follow the encoder's constant. The size
    // field supplies the second number: 16777217 reports a payload one byte over.
    case Kind::PayloadTooLarge:
      return "encoded payload exceeds 16777216 bytes (" + std::to_string(size) + " bytes)";
  }
  return {};
}

std::string ConversionError::display() const {
  switch (kind) {
    case Kind::NonTextKey: return "non-text map key encountered (path: " + text + ")";
    case Kind::Unsupported: return "unsupported value: " + text;
    case Kind::InvalidBufHex: return "invalid __buf hex: " + text;
    case Kind::Json: return "json: " + text;
  }
  return {};
}

std::string DocumentError::display() const {
  switch (kind) {
    case Kind::NotAMap: return "document must be a CBOR map at the top level";
    case Kind::Cbor: return "cbor: " + text;
  }
  return {};
}

// Names the variant and quotes its text, unlike display(), which gives a sentence. Quotes and
// backslashes get a backslash so the closing quote stays unambiguous: a"b becomes Cbor("a\"b").
// Other characters, line breaks included, pass through unchanged.
std::string DocumentError::diagnostic() const {
  if (kind == Kind::NotAMap) return "NotAMap";
  std::string out = "Cbor(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

std::string PersistenceError::display() const {
  switch (kind) {
    case Kind::NotFound: return "not found: " + hash_hex(hash);
    case Kind::Backend: return "backend: " + text;
  }
  return {};
}

std::string FilterError::display() const {
  switch (kind) {
    case Kind::Mismatch: return "filter mismatch: " + text;
    case Kind::Invalid: return "invalid filter: " + text;
  }
  return {};
}

std::string OperatorError::display() const {
  switch (kind) {
    case Kind::IncNonNumeric: return "$inc on non-numeric field '" + text + "'";
    case Kind::PushNonArray: return "$push on non-array field '" + text + "'";
    case Kind::AddToSetNonArray: return "$addToSet on non-array field '" + text + "'";
    case Kind::Invalid: return "invalid update shape: " + text;
  }
  return {};
}

namespace {

std::string inner_display(const StoreError::Inner& inner) {
  return std::visit(
      [](const auto& e) -> std::string {
        // std::monostate has no display(), so the choice must be made at compile time; with a
        // plain if the call below would not compile. An empty variant leaves just the caller's
        // prefix, such as "cbor: ".
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
          return {};
        } else {
          return e.display();
        }
      },
      inner);
}

std::string violations_text(const std::vector<FieldViolation>& list) {
  // Without this case the caller's message would end right after its colon.
  if (list.empty()) return "0 error(s)";
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += "; ";
    // A violation with an empty path is printed as its message alone, without a leading ": ".
    if (!list[i].path.empty()) out += list[i].path + ": ";
    out += list[i].message;
  }
  return out;
}

}  // namespace

std::string StoreError::display() const {
  switch (kind) {
    case Kind::MissingField: return "missing required field: " + text;
    case Kind::InvalidShape: return "invalid field shape: " + text;
    case Kind::NotFound: return "document not found";
    case Kind::Deleted: return "cannot edit a deleted document";
    case Kind::WriteRuleViolation: return "write-rule validation failed: " + violations_text(violations);
    // Schema issues are counted, not listed; whoever needs the paths and messages has to read the
    // issues themselves.
    case Kind::SchemaViolation:
      return "schema validation failed: " + std::to_string(issues.size()) + " error(s)";
    case Kind::Signer: return "signer error: " + text;
    case Kind::Cbor: return "cbor: " + inner_display(inner);
    case Kind::Document: return "document: " + inner_display(inner);
    case Kind::Operator: return "operator: " + inner_display(inner);
    case Kind::Filter: return "filter: " + inner_display(inner);
    case Kind::Persistence: return "persistence: " + inner_display(inner);
    case Kind::TypeAlreadyRegistered: return "type '" + text + "' is already registered";
    case Kind::RenderHandler: return "render handler: " + text;
  }
  return {};
}

// Persistence counts here whatever it wraps, even a PersistenceError of kind NotFound, while
// StoreError's own NotFound gives false. A kind added later also gives false until it is named
// here.
bool is_passing(const StoreError& e) {
  return e.kind == StoreError::Kind::Persistence || e.kind == StoreError::Kind::Signer ||
         e.kind == StoreError::Kind::RenderHandler;
}

}  // namespace ds
