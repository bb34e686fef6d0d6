// The JSON form of values, used by ds.db, rendered tables and schema checks.
//
// Byte strings become {"__buf": "<lower-case hex>"}; objects are sorted by key
// and keep one member per key (the last); NaN and infinities become null; tags
// and non-text map keys have no JSON form. Nor has what the reader would not
// read back as written: a map whose only key is "__buf" with a text value
// (it would read as bytes) and nesting past the reader's 256 levels. Reading
// refuses a number that overflows a double ("1e400") and says so.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "document-store/errors.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

platform::Result<nlohmann::json, ConversionError> value_to_json(const Value& v);
platform::Result<Value, ConversionError> json_to_value(const nlohmann::json& j);
// Compact JSON text.
platform::Result<std::string, ConversionError> value_to_json_text(const Value& v);
platform::Result<Value, ConversionError> json_text_to_value(std::string_view text);
// Unsupported unless the JSON form holds v exactly as it is: value_to_json
// turns NaN and infinities into null, integers outside 64 bits into doubles
// and keeps one member of a repeated key, so such a value would read back as
// another. Call it on a value value_to_json accepts (its depth is bounded).
platform::Result<void, ConversionError> check_exact_json_form(const Value& v);

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);
// Accepts either case. The error is "odd length: N" or "invalid char 'c'".
platform::Result<Bytes, std::string> from_hex(std::string_view hex);
// 64 hex digits as 32 bytes, else nothing.
std::optional<Hash32> hash_from_hex(std::string_view hex);

}  // namespace ds
