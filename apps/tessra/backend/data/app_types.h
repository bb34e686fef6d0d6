// The application's twelve document types: names, texts, default write rules,
// sharing and field schemas, as TypeSpec values for the store's registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "document-store/store.h"
#include "document-store/type_def.h"

namespace tessra::data {

// The type names in the order they are registered.
const std::vector<std::string>& app_type_names();

// (code, text) pairs, English first.
ds::LangMap lang_map(std::vector<std::pair<std::string, std::string>> pairs);
ds::LangMap lang_map_one(std::string code, std::string text);

// ["uid", {role: "admin"}]
ds::Permission owner_or_admin_rule();

// An object {hash, name, type}, all three required, the object itself not.
ds::FieldSpec file_ref_field(const std::string& en, const std::string& fi);

ds::TypeSpec profile_type_spec();
ds::TypeSpec discussion_type_spec();
ds::TypeSpec comment_type_spec();
ds::TypeSpec channel_type_spec();
ds::TypeSpec video_post_type_spec();
ds::TypeSpec album_type_spec();
ds::TypeSpec playlist_type_spec();
ds::TypeSpec presentation_type_spec();
ds::TypeSpec invite_type_spec();
ds::TypeSpec subscription_type_spec();
ds::TypeSpec read_cursor_type_spec();
ds::TypeSpec pull_roots_type_spec();

// All twelve, in registration order.
std::vector<ds::TypeSpec> app_type_specs();

// Registers every type in order; a type that fails (a name already taken) is
// passed over silently and the next one follows.
void register_app_types(ds::DocumentStore& store);

}  // namespace tessra::data
