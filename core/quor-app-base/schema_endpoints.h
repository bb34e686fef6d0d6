// The type description methods: "schema.list", "schema.get",
// "schema.capabilities", "schema.writeRules", "schema.allCapabilities".
// They read the store's type registry, answer before they return, and never
// change anything. Map keys are written in a fixed order.
#pragma once

#include <memory>

#include "document-store/type_def.h"
#include "document-store/value.h"
#include "document-store/write_rules.h"
#include "quor-app-base/services.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

void register_schema_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services);

// {"label", "description"?, "icon"?}.
ds::Value describe_type_meta(const ds::TypeMeta& meta);
// {"type", "meta", "fields"}: the answer of "schema.get", each field as the
// schema form reads it ({"type", "label"?, "placeholder"?, "description"?,
// "required"?, "maxLength"?, "min"?, "max"?, "values"?, "refDoc"?, "refDisplay"?
// (the type a hash field refers to, the field that names it), "widget"?,
// "properties"?, "items"?}), in name order.
ds::Value describe_type_fields(const ds::TypeSpec& type_def);
// {"type", "meta", "fields", "actions", "share"?}.
ds::Value describe_type(const ds::TypeCapabilities& caps);

}  // namespace appbase
