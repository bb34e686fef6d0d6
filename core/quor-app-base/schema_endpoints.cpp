/*
 * Answers the schema.* methods by turning the registry's type descriptions into ds::Value maps. A
 * request passes through the handler table; handlers for a single type first call requested_type,
 * which either returns the type or has already replied with an error. Two descriptions exist side
 * by side: field_spec gives the full field for the form, while field_texts gives the texts and
 * temporal settings that accompany a type's capabilities. Optional parts are left out rather than
 * written as null, so a reader tests for the key.
 */
#include "quor-app-base/schema_endpoints.h"

#include <functional>
#include <string>
#include <utility>

namespace appbase {

namespace {

ds::Value key(const char* k) { return ds::text_value(k); }

ds::Value lang_map(const ds::LangMap& m) {
  ds::Map out;
  for (const auto& [lang, text] : m) out.push_back({ds::text_value(lang), ds::text_value(text)});  // std::map: ascending
  return ds::map_value(std::move(out));
}

// A field without texts still yields a value, an empty map, so describe_type lists it by name.
ds::Value field_texts(const ds::FieldTexts& f) {
  ds::Map out;
  if (f.label) out.push_back({key("label"), lang_map(*f.label)});
  if (f.description) out.push_back({key("description"), lang_map(*f.description)});
  if (f.placeholder) out.push_back({key("placeholder"), lang_map(*f.placeholder)});
  if (f.icon) out.push_back({key("icon"), ds::text_value(*f.icon)});
  if (f.temporal)
    out.push_back({key("temporal"), ds::map_value({{key("table"), ds::text_value(f.temporal->table)},
                                                   {key("key"), ds::text_value(f.temporal->key)}})});
  return ds::map_value(std::move(out));
}

// "key" and "label" are written unconditionally. The category appears only if ds::category_name
// has a name for it.
ds::Value capability(const ds::Capability& c) {
  ds::Map out{{key("key"), ds::text_value(c.key)}, {key("label"), lang_map(c.label)}};
  if (c.description) out.push_back({key("description"), lang_map(*c.description)});
  if (c.icon) out.push_back({key("icon"), ds::text_value(*c.icon)});
  if (auto cat = ds::category_name(c.category)) out.push_back({key("category"), ds::text_value(*cat)});
  if (c.confirm) out.push_back({key("confirm"), lang_map(*c.confirm)});
  return ds::map_value(std::move(out));
}

// Number and PlainNumber share one name, so a reader cannot tell them apart. There is no default
// case, which lets a compiler warn when a new kind is not handled; the last return covers a value
// outside the listed ones.
const char* kind_name(ds::FieldKind k) {
  switch (k) {
    case ds::FieldKind::String: return "string";
    case ds::FieldKind::Number:
    case ds::FieldKind::PlainNumber: return "number";
    case ds::FieldKind::Boolean: return "boolean";
    case ds::FieldKind::Uid: return "uid";
    case ds::FieldKind::Hash: return "hash";
    case ds::FieldKind::Array: return "array";
    case ds::FieldKind::Object: return "object";
    case ds::FieldKind::Enum: return "enum";
  }
  return "string";
}

// Declared ahead because field_spec and field_map call each other to describe nested objects and
// array items.
ds::Value field_map(const ds::FieldMap& fields);

// A file reference is an object of a `hash`, a `name` and a `type`; the form
// offers a file drop for it.
bool holds_file_reference(const ds::FieldSpec& f) {
  if (!f.properties) return false;
  const auto& p = *f.properties;
  auto h = p.find("hash");
  // Only the kind of "hash" is checked; "name" and "type" merely have to exist, and further
  // properties do not matter.
  return h != p.end() && h->second.kind == ds::FieldKind::Hash && p.count("name") && p.count("type");
}

// Recurses through properties and items, so the depth of the answer follows the depth of the
// declaration. An object with hash, name and type, for example, gives "type": "object", "widget":
// "file" and "properties" with three specifications of their own.
ds::Value field_spec(const ds::FieldSpec& f) {
  ds::Map out{{key("type"), ds::text_value(kind_name(f.kind))}};
  if (f.label) out.push_back({key("label"), lang_map(*f.label)});
  if (f.placeholder) out.push_back({key("placeholder"), lang_map(*f.placeholder)});
  if (f.description) out.push_back({key("description"), lang_map(*f.description)});
  // Written only when true; a missing key means the field is optional.
  if (f.required) out.push_back({key("required"), ds::bool_value(true)});
  if (f.max_length) out.push_back({key("maxLength"), ds::int_value(ds::Int(*f.max_length))});
  if (f.min_length) out.push_back({key("minLength"), ds::int_value(ds::Int(*f.min_length))});
  // Tests whether a limit is set, not its value, so a minimum of 0 is still written as "min".
  if (f.minimum) out.push_back({key("min"), ds::float_value(*f.minimum)});
  if (f.maximum) out.push_back({key("max"), ds::float_value(*f.maximum)});
  if (f.pattern) out.push_back({key("pattern"), ds::text_value(*f.pattern)});
  if (f.values) {
    ds::Array values;
    for (const auto& v : *f.values) values.push_back(ds::text_value(v));
    out.push_back({key("values"), ds::array_value(std::move(values))});
  }
  if (f.icon) out.push_back({key("icon"), ds::text_value(*f.icon)});
  // A reference counts only on a hash field; ref_doc on a number, say, is dropped. The display
  // field is nested here because it means nothing without the type it belongs to.
  if (f.kind == ds::FieldKind::Hash && f.ref_doc) {
    out.push_back({key("refDoc"), ds::text_value(*f.ref_doc)});
    if (f.ref_display) out.push_back({key("refDisplay"), ds::text_value(*f.ref_display)});
  }
  if (holds_file_reference(f)) out.push_back({key("widget"), ds::text_value("file")});
  if (f.properties) out.push_back({key("properties"), field_map(*f.properties)});
  // "items" has two shapes. For One it is a single field specification with its own "type", taken
  // from the first item, and left out if there is none. For Properties it is a map from name to
  // specification, with no "type" of its own for the item.
  if (f.items_form == ds::FieldSpec::ItemsForm::One && !f.items.empty())
    out.push_back({key("items"), field_spec(f.items.front())});
  else if (f.items_form == ds::FieldSpec::ItemsForm::Properties)
    out.push_back({key("items"), field_map(f.item_properties)});
  return ds::map_value(std::move(out));
}

ds::Value field_map(const ds::FieldMap& fields) {
  ds::Map out;
  for (const auto& [name, field] : fields) out.push_back({ds::text_value(name), field_spec(field)});
  return ds::map_value(std::move(out));
}

// The type name of args[0], or the error reply already sent.
std::shared_ptr<const ds::TypeSpec> requested_type(const Services& services, const ds::Value& args,
                                                   const quor::RpcResponder& r) {
  // The shape is checked before the lookup: 400 for a wrong shape, 404 for a name the registry
  // does not know. Elements after the first are ignored. A null result means the reply has gone
  // out, so the caller must return without answering.
  if (!args.is_array()) {
    r.reply_error(400, "args must be array");
    return nullptr;
  }
  if (args.array.empty() || !args.array[0].is_text()) {
    r.reply_error(400, "expected [type: string]");
    return nullptr;
  }
  const std::string& name = args.array[0].text;
  // The shared pointer keeps the description alive while the caller builds its answer from it.
  auto type_def = services.store->registry.get_schema(name);
  if (!type_def) r.reply_error(404, "Unknown document type: " + name);
  return type_def;
}

using Handler = std::function<void(const Services&, const ds::Value& args, const quor::RpcResponder&)>;

// The arguments are not looked at, so null or an empty array serves as well.
void schema_list(const Services& s, const ds::Value&, const quor::RpcResponder& r) {
  ds::Array out;
  for (const auto& name : s.store->registry.type_names()) {
    auto type_def = s.store->registry.get_schema(name);
    if (!type_def) continue;  // gone since the names were read
    out.push_back(ds::map_value({{key("type"), ds::text_value(name)}, {key("meta"), describe_type_meta(type_def->meta)}}));
  }
  r.reply_ack(ds::array_value(std::move(out)));
}

void schema_get(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto type_def = requested_type(s, args, r);
  if (!type_def) return;
  r.reply_ack(describe_type_fields(*type_def));
}

void schema_capabilities(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto type_def = requested_type(s, args, r);
  if (!type_def) return;
  r.reply_ack(describe_type(ds::describe_capabilities(*type_def)));
}

void schema_write_rules(const Services& s, const ds::Value& args, const quor::RpcResponder& r) {
  auto type_def = requested_type(s, args, r);
  if (!type_def) return;
  r.reply_ack(ds::describe_write_rules(*type_def));
}

// Maps each type name to the same description schema.capabilities gives for that type, which
// spares a client one call per type.
void schema_all_capabilities(const Services& s, const ds::Value&, const quor::RpcResponder& r) {
  ds::Map out;
  for (const auto& name : s.store->registry.type_names()) {
    auto type_def = s.store->registry.get_schema(name);
    if (!type_def) continue;
    out.push_back({ds::text_value(name), describe_type(ds::describe_capabilities(*type_def))});
  }
  r.reply_ack(ds::map_value(std::move(out)));
}

}  // namespace

ds::Value describe_type_meta(const ds::TypeMeta& meta) {
  ds::Map out{{key("label"), lang_map(meta.label)}};
  if (meta.description) out.push_back({key("description"), lang_map(*meta.description)});
  if (meta.icon) out.push_back({key("icon"), ds::text_value(*meta.icon)});
  return ds::map_value(std::move(out));
}

ds::Value describe_type_fields(const ds::TypeSpec& type_def) {
  return ds::map_value({{key("type"), ds::text_value(type_def.name)},
                        {key("meta"), describe_type_meta(type_def.meta)},
                        {key("fields"), field_map(type_def.fields)}});
}

// Fields come from caps.fields and actions from caps.capabilities, each kept in the order given
// there. Fields form a map by name, while actions form an array whose entries carry their own
// "key".
ds::Value describe_type(const ds::TypeCapabilities& caps) {
  ds::Map fields;
  for (const auto& [name, texts] : caps.fields) fields.push_back({ds::text_value(name), field_texts(texts)});
  ds::Array actions;
  for (const auto& c : caps.capabilities) actions.push_back(capability(c));
  ds::Map out{{key("type"), ds::text_value(caps.name)},
              {key("meta"), describe_type_meta(caps.meta)},
              {key("fields"), ds::map_value(std::move(fields))},
              {key("actions"), ds::array_value(std::move(actions))}};
  // The type's sharing settings, as the type declared them.
  if (!caps.share.is_null()) out.push_back({key("share"), caps.share});
  return ds::map_value(std::move(out));
}

void register_schema_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services) {
  const std::pair<const char*, Handler> table[] = {
      {"schema.list", schema_list},
      {"schema.get", schema_get},
      {"schema.capabilities", schema_capabilities},
      {"schema.writeRules", schema_write_rules},
      {"schema.allCapabilities", schema_all_capabilities},
  };
  for (const auto& [name, handler] : table) {
    // The lambda holds its own shared pointer, so the services live as long as the server keeps
    // the method. The handler is copied by an explicit initializer, because C++17 does not allow a
    // structured binding to be captured by name.
    server->register_method(name, [services, handler = handler](quor::RpcRequest req, quor::RpcResponder r) {
      // Lookups only: answered on the dispatching thread. The server answers
      // 500 for anything that escapes.
      handler(*services, req.args, r);
    });
  }
}

}  // namespace appbase
