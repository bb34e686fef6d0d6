// Schema compilation and document validation.
//
// Each registered type gets a JSON-Schema document built from its field definitions
// and a validator compiled from it. A document is checked in its JSON form
// (byte strings as {"__buf": hex}); every failure becomes one SchemaIssue with
// a dotted path, a short kind ("required", "binaryLength:32", "enum:a,b", ...)
// and the validator's message.
//
// All validators of a store live in one map behind the "validator mutex";
// validation holds it while the validator runs, so validation is serialized
// store-wide.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/errors.h"
#include "document-store/schema/schema_validator.h"
#include "document-store/type_def.h"
#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"

namespace ds {

using ValidatorMap = platform::Guarded<std::unordered_map<std::string, SchemaValidator>>;

// The fragment of one field. Fails only for an enum field without `values`,
// a fault of the registering program.
platform::Result<nlohmann::json, std::string> compile_type_schema(const FieldSpec& field);

nlohmann::json schema_enum_values(const std::vector<std::string>& values);

// {"type": "object", "properties": ..., "required": ... (when any),
//  "additionalProperties": true}.
platform::Result<nlohmann::json, std::string> type_schema_document(const TypeSpec& type_def);

// The compiled validator of a type, or "failed to compile schema for '{}': {}".
platform::Result<SchemaValidator, std::string> build_type_validator(const TypeSpec& type_def);

// build_type_validator, then store it under the type name (replacing any).
platform::Result<void, std::string> compile_schemas(ValidatorMap& validators, const TypeSpec& type_def);
void install_validator(ValidatorMap& validators, const std::string& name, SchemaValidator validator);

bool validator_lookup(ValidatorMap& validators, const std::string& name);

// One issue per validator error, in the validator's order.
std::vector<SchemaIssue> schema_issues(const std::vector<SchemaError>& errors);

struct ValidationReport {
  std::vector<SchemaIssue> issues;
  bool valid = true;
};
// Valid with no issues when no validator is registered under the name.
ValidationReport describe_validation_errors(ValidatorMap& validators, const std::string& name,
                                            const nlohmann::json& instance);

// SchemaViolation with the issues, or with one {"root", "cbor_to_json", ...}
// issue when the document has no JSON form. Succeeds when `validators` is null
// or the type has no validator (an unregistered type).
platform::Result<void, StoreError> validate_document(ValidatorMap* validators, const std::string& type_name,
                                                     const Document& doc);

}  // namespace ds
