// For tests and fuzzing: JSON text read the long way, through a parsed
// nlohmann::json document and json_to_value, and the check that
// json_text_to_value reads every text exactly as that does.
#pragma once

#include <string>
#include <string_view>

#include "document-store/cbor.h"
#include "document-store/json_form.h"

namespace ds::json_reference {

struct Reading {
  platform::Result<Value, ConversionError> value;
  bool parse_failed = false;  // refused by the parser, not by the conversion
};

inline Reading read_via_document(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return {platform::fail(ConversionError::json(e.what())), true};
  }
  return {json_to_value(j), false};
}

// Empty when both readings agree: the same value to the bit (the plain CBOR
// encoding keeps kinds, float bits and member order), or failures of the same
// kind, with the same text when the conversion refused. Else what differs.
inline std::string reading_difference(std::string_view text) {
  const Reading want = read_via_document(text);
  const auto got = json_text_to_value(text);
  if (want.value.ok() != got.ok())
    return want.value.ok() ? "refused, error " + got.error().display() + ", want " + diagnostic(*want.value)
                           : "accepted as " + diagnostic(*got) + ", want error " + want.value.error().display();
  if (got.ok()) {
    if (*got == *want.value && encode_key_bytes(*got) == encode_key_bytes(*want.value)) return "";
    return "read " + diagnostic(*got) + ", want " + diagnostic(*want.value);
  }
  if (got.error().kind != want.value.error().kind)
    return "error " + got.error().display() + ", want " + want.value.error().display();
  if (!want.parse_failed && got.error().display() != want.value.error().display())
    return "error " + got.error().display() + ", want " + want.value.error().display();
  return "";
}

}  // namespace ds::json_reference
