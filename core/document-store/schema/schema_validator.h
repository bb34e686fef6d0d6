// SchemaValidator: a JSON-Schema validator for the closed keyword set the type
// registry generates.
//
// Keywords: type, properties, required, additionalProperties, items, minLength
// and maxLength (counted in code points), pattern (ECMAScript, search semantics),
// minimum, maximum, enum, plus custom keywords supplied at compile time. The
// annotations $schema, $id, $comment, title, description, default and examples
// are accepted and ignored. Any other keyword refuses the schema: a constraint
// this validator would not check must not pass unnoticed.
//
// Validation reports every failure, not only the first, in a fixed order: per
// schema object type, enum, string, number, object and array keywords, then the
// custom keywords in schema key order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace ds {

struct SchemaError {
  std::string location;  // JSON pointer of the failing value, "" for the root
  std::string keyword;   // the failed keyword: "type", "required", "binaryLength", ...
  bool custom = false;   // true for a custom keyword
  // type: the expected type(s); enum: the allowed list; required: the missing
  // name; minimum/maximum/minLength/maxLength: the limit; otherwise null.
  nlohmann::json detail;
  std::string message;
};

// A custom keyword: its factory checks the keyword's schema value once, at
// compile time, and returns the instance check, which gives a failure message
// or nothing.
using InstanceCheck = std::function<std::optional<std::string>(const nlohmann::json& instance)>;
struct CustomKeyword {
  std::string name;
  std::function<platform::Result<InstanceCheck, std::string>(const nlohmann::json& value)> factory;
};

// binaryType and binaryLength, checking the {"__buf": hex} form of byte strings.
std::vector<CustomKeyword> binary_keywords();

// True when `instance` is the JSON form of a byte string: an object with the one
// entry "__buf" holding an even number of hex digits (either case). `bytes`
// receives the byte count.
bool is_byte_value(const nlohmann::json& instance, size_t* bytes = nullptr);

class SchemaValidator {
 public:
  // Fails with a text naming the schema location and the problem.
  static platform::Result<SchemaValidator, std::string> compile(
      const nlohmann::json& schema, const std::vector<CustomKeyword>& custom = {});

  // Every failure, in the order described above; empty when valid.
  std::vector<SchemaError> validate(const nlohmann::json& instance) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace ds
