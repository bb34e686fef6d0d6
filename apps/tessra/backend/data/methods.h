// The application's read methods over rendered.db, as plain functions from
// the request's arguments to one reply. The method table runs each as a task
// and sends its reply through the request's responder. Each family is a file
// of its own (named at its section below); what they share is method_args.h.
#pragma once

#include <cstdint>
#include <string>

#include "document-store/render_sqlite.h"
#include "document-store/value.h"

namespace tessra::data {

// One final reply: {ack: data} or {err: {code, msg}}.
struct MethodReply {
  bool ok = true;
  ds::Value data;
  int64_t code = 0;
  std::string msg;

  static MethodReply ack(ds::Value v) { return {true, std::move(v), 0, {}}; }
  static MethodReply error(int64_t code, std::string msg) { return {false, ds::null_value(), code, std::move(msg)}; }
};

using Db = ds::RenderedDbHandle;

// Discussions and comments (discussion_methods.cpp).
MethodReply discussion_list(const Db& db, const ds::Value& args);
MethodReply discussion_get(const Db& db, const ds::Value& args);
MethodReply discussion_get_by_parent(const Db& db, const ds::Value& args);
MethodReply discussion_members(const Db& db, const ds::Value& args);
MethodReply comment_tree(const Db& db, const ds::Value& args);
MethodReply comment_search(const Db& db, const ds::Value& args);

// Channels, video posts and the member lists (content_lists.cpp).
MethodReply channel_list(const Db& db, const ds::Value& args);
MethodReply video_post_list(const Db& db, const ds::Value& args);
// The member lists of albums, playlists and presentations share one handler
// bound to a type of app_types() that has members; any other name answers
// 500 "{type}: not a member type".
MethodReply member_list(const Db& db, const std::string& method, const std::string& type, const ds::Value& args);

// Profiles (profile_methods.cpp).
MethodReply profile_get(const Db& db, const ds::Value& args);
MethodReply profile_list(const Db& db, const ds::Value& args);

// Subscriptions (subscription_methods.cpp): each entry of the list with
// `channel`, the channel document it names, when stored here.
MethodReply subscription_list(const Db& db, const ds::Value& args);
MethodReply subscription_check(const Db& db, const ds::Value& args);

// Read cursors (read_cursor_methods.cpp).
MethodReply read_cursor_list(const Db& db, const ds::Value& args);
MethodReply read_cursor_get(const Db& db, const ds::Value& args);

// Invitations (invite_list.cpp): each row with `luid`, the local identity
// whose store holds the invitation.
MethodReply invite_list(const Db& db, const ds::Value& args);

// Rows of a named table (schema_methods.cpp): table names pass
// sanitize_sql_ident; every value is bound.
MethodReply schema_documents(const Db& db, const ds::Value& args);
MethodReply schema_temporal(const Db& db, const ds::Value& args);

// Playback positions in video_progress (video_progress.cpp).
MethodReply video_progress_get(const Db& db, const ds::Value& args);
MethodReply video_progress_set(const Db& db, const ds::Value& args);
MethodReply video_progress_list(const Db& db, const ds::Value& args);

}  // namespace tessra::data
