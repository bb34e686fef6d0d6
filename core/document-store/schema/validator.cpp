/*
 * Turns field definitions into JSON Schema, compiles that into validators, and translates
 * validator errors into the issues callers see. Registration runs from compile_schemas through
 * build_type_validator to install_validator; checking runs from validate_document through
 * describe_validation_errors to schema_issues. Both paths meet in the shared ValidatorMap, which
 * is reached only through lock_validators. A type has to be installed before its documents are
 * checked, since an unknown type name passes without any check.
 */
#include "document-store/schema/validator.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "document-store/json_form.h"

namespace ds {

using nlohmann::json;
using platform::fail;

namespace {

// A poisoned lock means a holder failed midway; nothing sound can follow, so
// the operation stops with an exception that the request boundary reports.
ValidatorMap::Access lock_validators(ValidatorMap& validators) {
  // The access object is moved out to the caller, whose local variable then keeps the map locked
  // until it goes out of scope. The functions below each take their own access and never call one
  // another while holding it; keep it so, or one thread would lock twice.
  auto access = validators.lock();
  if (!access) throw std::runtime_error(access.error().message);
  return std::move(access.value());
}

// JSON has no infinity or NaN, so such a bound becomes null. The keyword stays in the schema,
// which makes compilation refuse it instead of dropping the limit unnoticed.
json bound(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

// Recurses with compile_type_schema, one level per nested object or array of objects. The first
// field that fails ends the work, and its error text is passed up unchanged.
platform::Result<json, std::string> object_form(const FieldMap& fields) {
  json properties = json::object();
  std::vector<std::string> required;
  for (const auto& [name, field] : fields) {
    auto fragment = compile_type_schema(field);
    if (!fragment) return fail(fragment.error());
    properties[name] = std::move(fragment.value());
    if (field.required) required.push_back(name);
  }
  json out = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", true}};
  // The keyword is left out altogether when no field is required, rather than written as an empty
  // list.
  if (!required.empty()) out["required"] = schema_enum_values(required);
  return out;
}

// The first space-separated word of `message` that is an unsigned decimal
// number (a leading "+" allowed).
std::optional<uint64_t> first_number(const std::string& message) {
  size_t pos = 0;
  while (pos < message.size()) {
    while (pos < message.size() && message[pos] == ' ') pos++;
    // Words are cut at spaces only, so "32," with its comma would not count as a number. From
    // "must be a Buffer of 32 bytes" five words are rejected before 32 is returned.
    size_t end = message.find(' ', pos);
    if (end == std::string::npos) end = message.size();
    std::string word = message.substr(pos, end - pos);
    pos = end;
    if (word.empty()) continue;
    size_t i = word[0] == '+' ? 1 : 0;
    // A lone "+" has no digits and would otherwise pass as the number 0.
    if (i == word.size()) continue;
    uint64_t n = 0;
    bool ok = true;
    for (; i < word.size() && ok; i++) {
      if (!isdigit(static_cast<unsigned char>(word[i]))) {
        ok = false;
      } else if (n > (UINT64_MAX - (word[i] - '0')) / 10) {
        // The test is made before multiplying, so n never wraps. With n at 1844674407370955161 a
        // next digit 5 still fits (it gives UINT64_MAX), while 6 is refused; the search then goes
        // on with the next word.
        ok = false;  // does not fit
      } else {
        n = n * 10 + (word[i] - '0');
      }
    }
    if (ok) return n;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Custom keywords are handled first and keep their spelling, while a standard keyword without a
// case of its own is lower-cased at the end. The limits come from e.detail by way of dump, so a
// minimum stored as a double zero reads "min:0.0".
std::string issue_kind(const SchemaError& e) {
  if (e.custom) {
    if (e.keyword != "binaryLength") return e.keyword;
    auto n = first_number(e.message);
    return n ? "binaryLength:" + std::to_string(*n) : "binaryLength";
  }
  if (e.keyword == "enum") {
    std::string out = "enum:";
    if (!e.detail.is_array()) return out;
    bool first = true;
    for (const json& v : e.detail) {
      // Values that are not text are left out, and the comma depends on what was written, not on
      // position: ["a", 1, "b"] gives "enum:a,b".
      if (!v.is_string()) continue;
      if (!first) out += ",";
      out += v.get<std::string>();
      first = false;
    }
    return out;
  }
  if (e.keyword == "maximum") return "max:" + e.detail.dump();
  if (e.keyword == "minimum") return "min:" + e.detail.dump();
  if (e.keyword == "maxLength" || e.keyword == "minLength") return e.keyword + ":" + e.detail.dump();
  if (e.keyword == "pattern" || e.keyword == "required") return e.keyword;
  if (e.keyword == "type") return "type:" + lower(e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump());
  return lower(e.keyword);
}

// Converts a slash-separated location to dots, so "/members/0/role" becomes "members.0.role".
// Escapes such as "~1" are not decoded.
std::string issue_path(const SchemaError& e) {
  std::string path = e.location;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  for (char& c : path) {
    if (c == '/') c = '.';
  }
  // A missing field is reported at the object that lacks it, with the field's name in e.detail.
  // Appending the name makes the path point at the field: "/items/2" with "name" gives
  // "items.2.name".
  if (e.keyword == "required" && !e.custom && e.detail.is_string()) {
    path = path.empty() ? e.detail.get<std::string>() : path + "." + e.detail.get<std::string>();
  }
  return path.empty() ? "root" : path;
}

}  // namespace

json schema_enum_values(const std::vector<std::string>& values) {
  json out = json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

platform::Result<json, std::string> compile_type_schema(const FieldSpec& field) {
  // Every case returns, so the line after the switch is reached only by a value that matches none
  // of the listed kinds.
  switch (field.kind) {
    case FieldKind::String: {
      json out = {{"type", "string"}};
      if (field.max_length) out["maxLength"] = *field.max_length;
      if (field.min_length) out["minLength"] = *field.min_length;
      if (field.pattern) out["pattern"] = *field.pattern;
      return out;
    }
    case FieldKind::Number: {
      json out = {{"type", "number"}};
      if (field.minimum) out["minimum"] = bound(*field.minimum);
      if (field.maximum) out["maximum"] = bound(*field.maximum);
      return out;
    }
    case FieldKind::Boolean:
      return json{{"type", "boolean"}};
    case FieldKind::PlainNumber:
      return json{{"type", "number"}};
    case FieldKind::Array: {
      json out = {{"type", "array"}};
      // With neither form chosen, or with One and an empty list, "items" is omitted and elements
      // of any shape are accepted.
      if (field.items_form == FieldSpec::ItemsForm::One && !field.items.empty()) {
        auto item = compile_type_schema(field.items.front());
        if (!item) return fail(item.error());
        out["items"] = std::move(item.value());
      } else if (field.items_form == FieldSpec::ItemsForm::Properties) {
        auto item = object_form(field.item_properties);
        if (!item) return fail(item.error());
        out["items"] = std::move(item.value());
      }
      return out;
    }
    case FieldKind::Object: {
      // An absent property map accepts any object; a present one goes through object_form, which
      // still allows properties it does not name.
      if (!field.properties) return json{{"type", "object"}};
      return object_form(*field.properties);
    }
    case FieldKind::Enum:
      if (!field.values) return fail(std::string("enum field declared without `values` — invalid schema"));
      return json{{"type", "string"}, {"enum", schema_enum_values(*field.values)}};
    case FieldKind::Uid:
    case FieldKind::Hash:
      // Not a standard JSON Schema keyword: it takes effect through the binary_keywords() given to
      // SchemaValidator::compile.
      return json{{"binaryLength", 32}};
  }
  return fail("unknown field kind " + std::to_string(static_cast<int>(field.kind)));
}

platform::Result<json, std::string> type_schema_document(const TypeSpec& type_def) {
  json properties = json::object();
  std::vector<std::string> required;
  for (const auto& [name, field] : type_def.fields) {
    auto fragment = compile_type_schema(field);
    if (!fragment) return fail(fragment.error());
    properties[name] = std::move(fragment.value());
    if (field.required) required.push_back(name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", true}};
  if (!required.empty()) schema["required"] = schema_enum_values(required);
  return schema;
}

// Failures of both stages, building the schema and compiling it, end up in `why` and share one
// message prefix naming the type.
platform::Result<SchemaValidator, std::string> build_type_validator(const TypeSpec& type_def) {
  auto schema = type_schema_document(type_def);
  std::string why;
  if (!schema) {
    why = schema.error();
  } else {
    auto v = SchemaValidator::compile(schema.value(), binary_keywords());
    if (v) return std::move(v.value());
    why = v.error();
  }
  return fail("failed to compile schema for '" + type_def.name + "': " + why);
}

void install_validator(ValidatorMap& validators, const std::string& name, SchemaValidator validator) {
  auto map = lock_validators(validators);
  (*map)[name] = std::move(validator);
}

platform::Result<void, std::string> compile_schemas(ValidatorMap& validators, const TypeSpec& type_def) {
  // Compilation happens before the map is locked, so other threads are not held up by it, and a
  // failure leaves a validator already stored under this name in place.
  auto v = build_type_validator(type_def);
  if (!v) return fail(v.error());
  install_validator(validators, type_def.name, std::move(v.value()));
  return {};
}

bool validator_lookup(ValidatorMap& validators, const std::string& name) {
  auto map = lock_validators(validators);
  return map->count(name) > 0;
}

std::vector<SchemaIssue> schema_issues(const std::vector<SchemaError>& errors) {
  std::vector<SchemaIssue> out;
  for (const SchemaError& e : errors) out.push_back({issue_path(e), issue_kind(e), e.message});
  return out;
}

ValidationReport describe_validation_errors(ValidatorMap& validators, const std::string& name,
                                            const json& instance) {
  auto map = lock_validators(validators);
  auto it = map->find(name);
  if (it == map->end()) return {};
  // The validator is used in place through the iterator, so the lock has to stay held until
  // validate returns; otherwise an install could replace it during the run.
  auto errors = it->second.validate(instance);
  if (errors.empty()) return {};
  return {schema_issues(errors), false};
}

platform::Result<void, StoreError> validate_document(ValidatorMap* validators, const std::string& type_name,
                                                     const Document& doc) {
  // Asked before the conversion, so a document of an unregistered type passes even when it has no
  // JSON form. The lock is released in between and taken again for the validation itself.
  if (!validators || !validator_lookup(*validators, type_name)) return {};
  auto instance = value_to_json(doc.value());
  if (!instance) {
    return fail(StoreError::schema_violation({{"root", "cbor_to_json", instance.error().display()}}));
  }
  auto report = describe_validation_errors(*validators, type_name, instance.value());
  if (report.valid) return {};
  return fail(StoreError::schema_violation(std::move(report.issues)));
}

}  // namespace ds
