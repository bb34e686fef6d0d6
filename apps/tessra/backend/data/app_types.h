// The application's twelve document types: names, texts, default write rules,
// sharing and field schemas, as TypeSpec values for the store's registry.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "document-store/type_def.h"

namespace tessra::data {

// One row per document type of the application. Everything that lists the
// types reads this table: registration, rendered.db's tables and indexes
// (rendered.h), the member lists and invitation contexts, and the roots sync
// pulls (invites.h). A new type is one row of app_types().
struct AppType {
  const char* name;        // the type name; its rendered.db table is rendered_table()
  ds::TypeSpec (*definition)();  // as registered
  // Lists select its documents by `members[].userId` (<table>_member_index),
  // and an invitation may name one of them as its context.
  bool members;
  // Each of its documents is a root that sync pulls from peers.
  bool sync_root;
  // Its children are listed by parent in time order: idx_<table>_parent
  // (parent, createdAt).
  bool by_parent;
};

// Every type, in the order they are registered.
const std::vector<AppType>& app_types();

// The row of a type name; null for a name that is not the application's.
const AppType* find_app_type(const std::string& name);

// The type's table in rendered.db: the renderer's sanitized type name.
std::string rendered_table(const AppType& type);

// (code, text) pairs, English first.
ds::LangMap lang_map(std::vector<std::pair<std::string, std::string>> pairs);
ds::LangMap lang_map_one(std::string code, std::string text);

// ["uid", {role: "admin"}]
ds::Permission owner_or_admin_rule();

// An object {hash, name, type}, all three required, the object itself not.
ds::FieldSpec file_ref_field(const std::string& en, const std::string& fi);

ds::TypeSpec profile_type_definition();
ds::TypeSpec discussion_type_definition();
ds::TypeSpec comment_type_definition();
ds::TypeSpec channel_type_definition();
ds::TypeSpec video_post_type_definition();
ds::TypeSpec album_type_definition();
ds::TypeSpec playlist_type_definition();
ds::TypeSpec presentation_type_definition();
ds::TypeSpec invite_type_definition();
ds::TypeSpec subscription_type_definition();
ds::TypeSpec read_cursor_type_definition();
ds::TypeSpec pull_roots_type_definition();

// The definitions of app_types(), in registration order.
std::vector<ds::TypeSpec> app_type_definitions();

// Registers every type in order; a type that fails (a name already taken) is
// passed over silently and the next one follows.
void register_app_types(ds::DocumentStore& store);

}  // namespace tessra::data
