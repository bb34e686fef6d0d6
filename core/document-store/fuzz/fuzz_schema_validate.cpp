// Validates arbitrary JSON against a fixed schema shaped like the application's
// types: no input may crash the validator or the mapping of its errors.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "document-store/schema/validator.h"

namespace {

// Every field sits in one schema so that a single JSON object can reach string, number, enum, uid,
// array and nested object checks together.
ds::SchemaValidator make_validator() {
  ds::TypeSpec type_def;
  type_def.name = "fuzzed";
  ds::FieldSpec title;
  title.required = true;
  title.max_length = 8;
  title.min_length = 1;
  // The hyphen is in neither class, so it needs two to four digits after it: "ab-2024" fits, at 7
  // of 8 characters, while "ab-1" does not.
  title.pattern = "^(\\w|\\s)+(-\\d{2,4})?$";
  type_def.fields["title"] = title;
  ds::FieldSpec count;
  count.kind = ds::FieldKind::Number;
  count.minimum = -1.5;
  count.maximum = 1e6;
  type_def.fields["count"] = count;
  ds::FieldSpec role;
  role.kind = ds::FieldKind::Enum;
  role.values = std::vector<std::string>{"admin", "member"};
  ds::FieldSpec uid;
  uid.kind = ds::FieldKind::Uid;
  uid.required = true;
  ds::FieldSpec members;
  members.kind = ds::FieldKind::Array;
  members.items_form = ds::FieldSpec::ItemsForm::Properties;
  members.item_properties["userId"] = uid;
  members.item_properties["role"] = role;
  type_def.fields["members"] = members;
  ds::FieldSpec tags;
  tags.kind = ds::FieldKind::Array;
  tags.items_form = ds::FieldSpec::ItemsForm::One;
  tags.items.push_back(ds::FieldSpec{});
  type_def.fields["tags"] = tags;
  ds::FieldSpec nested;
  nested.kind = ds::FieldKind::Object;
  ds::FieldSpec flag;
  flag.kind = ds::FieldKind::Boolean;
  // The copied uid spec carries required = true, so root is mandatory inside nested, as userId is
  // in a member.
  nested.properties = ds::FieldMap{{"root", uid}, {"flag", flag}};
  type_def.fields["nested"] = nested;
  auto v = ds::build_type_validator(type_def);
  // No input shapes this schema, so a failed build stops the first run.
  if (!v) __builtin_trap();
  return std::move(v.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call, then reused, which keeps schema building out of each run.
  static const ds::SchemaValidator validator = make_validator();
  // Malformed text yields a discarded value here; a thrown parse error would count as a crash.
  auto doc = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  auto issues = ds::schema_issues(validator.validate(doc));
  for (const auto& i : issues) {
    // An issue must say where and what, even one about the whole document.
    if (i.path.empty() || i.kind.empty()) __builtin_trap();
  }
  return 0;
}
