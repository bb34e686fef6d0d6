/*
 * Binds method names to handlers and puts them on an RpcServer. The table wraps plain functions
 * that turn arguments into a MethodReply: task runs them detached from the dispatch, synchronous
 * answers inside it, and signals_stream writes to the responder itself. Requests for the core pass
 * through forwarded, which rebuilds their arguments first. Handlers copy the handles and contexts
 * they use, so AppServices may go away once the table is built. Registration sets up types and
 * tables before the handlers that rely on them.
 */
#include "tessra/backend/data/method_table.h"

#include <exception>
#include <utility>

#include "platform/runtime.h"
#include "tessra/backend/data/app_types.h"
#include "tessra/backend/data/files_method.h"
#include "tessra/backend/data/invites.h"
#include "tessra/backend/data/methods.h"
#include "tessra/backend/data/peers.h"
#include "tessra/backend/data/write_methods.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {

using ds::Value;
using quor::RpcHandler;
using quor::RpcRequest;
using quor::RpcResponder;

namespace {

void send(const RpcResponder& r, const MethodReply& reply) {
  if (reply.ok) {
    r.reply_ack(reply.data);
  } else {
    r.reply_error(reply.code, reply.msg);
  }
}

// Runs the handler as a detached task; whatever escapes it still gets one
// final reply.
RpcHandler task(std::function<MethodReply(const Value&)> handler, std::string name) {
  // A handler can be called for many requests, so handler and name are copied into the spawned
  // task, while the arguments belong to this one request and are moved. The responder is copied as
  // well, because the outer call may return before the reply is sent.
  return [handler = std::move(handler), name = std::move(name)](RpcRequest request, RpcResponder responder) {
    platform::spawn([handler, name, args = std::move(request.args), responder]() {
      try {
        send(responder, handler(args));
      } catch (const std::exception& e) {
        responder.reply_error(500, name + ": " + e.what());
      } catch (...) {
        responder.reply_error(500, name + ": internal error");
      }
    });
  };
}

// The lambda keeps its own copy of the handle, so the handler doesn't depend on the reference
// passed in here.
RpcHandler read_task(const std::string& name, MethodReply (*fn)(const Db&, const Value&), const Db& db) {
  return task([fn, db](const Value& args) { return fn(db, args); }, name);
}

RpcHandler forwarded(const std::string& name, const AppServices& s) {
  CoreRequest core = s.core;
  return task(
      [name, core](const Value& args) -> MethodReply {
        Value core_args = ds::array_value();
        if (name == "identity.get") {
          if (!args.is_array()) return MethodReply::error(400, "args must be array");
          if (args.array.empty() || !args.array[0].is_bytes()) return MethodReply::error(400, "expected [uid: bytes]");
          core_args.array.push_back(args.array[0]);
        } else if (name == "admin.request") {
          if (!args.is_array()) return MethodReply::error(400, "args must be array");
          if (args.array.empty() || !args.array[0].is_text()) return MethodReply::error(400, "expected [kind: string]");
          core_args.array.push_back(args.array[0]);
        }
        // Tested after the arguments, so identity.get with [] gets a 400 even without a core, and
        // with a valid uid gets the 500 "identity.get: no core attached".
        if (!core) return MethodReply::error(500, name + ": no core attached");
        auto r = core(name, core_args);
        if (!r) return MethodReply::error(500, name + ": " + r.error());
        return MethodReply::ack(std::move(r.value()));
      },
      name);
}

// Runs fn on the thread that dispatches, so it suits short work that doesn't block. Unlike task it
// has no catch of its own: what fn throws goes to the code that called the handler.
RpcHandler synchronous(std::function<MethodReply(const Value&)> fn) {
  return [fn = std::move(fn)](RpcRequest request, RpcResponder responder) { send(responder, fn(request.args)); };
}

RpcHandler member_list_method(const std::string& name, const std::string& type, const Db& db) {
  return task([name, type, db](const Value& args) { return member_list(db, name, type, args); }, name);
}

}  // namespace

void signals_stream(RpcRequest, RpcResponder responder) {
  responder.reply_sig(ds::array_value({ds::text_value("ok")}));
  responder.reply_sig(ds::array_value(
      {ds::text_value("backend.health"),
       ds::map_value({{ds::text_value("status"), ds::text_value("ready")}})}));
}

std::vector<std::pair<std::string, RpcHandler>> app_method_table(const AppServices& s) {
  // A reference is enough in this function, since read_task copies the handle into each handler.
  const Db& db = s.rendered;
  std::vector<std::pair<std::string, RpcHandler>> table;
  table.emplace_back("signals", signals_stream);
  table.emplace_back("admin.request", forwarded("admin.request", s));
  table.emplace_back("identity.list", forwarded("identity.list", s));
  table.emplace_back("identity.get", forwarded("identity.get", s));
  // The core's own files that failed to load: the window tells the person at start.
  table.emplace_back("host.status", forwarded("host.status", s));
  table.emplace_back("profile.get", read_task("profile.get", profile_get, db));
  table.emplace_back("profile.list", read_task("profile.list", profile_list, db));
  table.emplace_back("discussion.list", read_task("discussion.list", discussion_list, db));
  table.emplace_back("discussion.get", read_task("discussion.get", discussion_get, db));
  table.emplace_back("discussion.getByParent", read_task("discussion.getByParent", discussion_get_by_parent, db));
  table.emplace_back("comment.tree", read_task("comment.tree", comment_tree, db));
  table.emplace_back("comment.search", read_task("comment.search", comment_search, db));
  table.emplace_back("channel.list", read_task("channel.list", channel_list, db));
  table.emplace_back("videoPost.list", read_task("videoPost.list", video_post_list, db));
  table.emplace_back("album.list", member_list_method("album.list", "album", db));
  table.emplace_back("playlist.list", member_list_method("playlist.list", "playlist", db));
  table.emplace_back("presentation.list", member_list_method("presentation.list", "presentation", db));
  table.emplace_back("invite.list", read_task("invite.list", invite_list, db));
  // The members are filled by position, so this order must follow the declaration of
  // InviteContext; the same holds for WriteContext below.
  InviteContext invites{s.store, s.rendered, s.emit, s.add_document, s.is_local_identity};
  table.emplace_back("invite.accept",
                     task([invites](const Value& args) { return accept_invite(invites, args); }, "invite.accept"));
  table.emplace_back("subscription.list", read_task("subscription.list", subscription_list, db));
  table.emplace_back("subscription.check", read_task("subscription.check", subscription_check, db));
  table.emplace_back("readCursor.list", read_task("readCursor.list", read_cursor_list, db));
  table.emplace_back("readCursor.get", read_task("readCursor.get", read_cursor_get, db));
  WriteContext writes{s.store, s.rendered, s.files_dir, s.emit, s.add_document, s.clear_sync_state};
  // The handlers made here outlive this function, so the inner lambda captures writes and fn by
  // value.
  auto write_task = [writes](const char* name, MethodReply (*fn)(const WriteContext&, const Value&)) {
    return task([writes, fn](const Value& args) { return fn(writes, args); }, name);
  };
  table.emplace_back("readCursor.mark", write_task("readCursor.mark", read_cursor_mark));
  table.emplace_back("video.progress.get", read_task("video.progress.get", video_progress_get, db));
  // A write, though of rendered.db's own table only.
  table.emplace_back("video.progress.set",
                     write_task("video.progress.set", [](const WriteContext& c, const Value& args) {
                       // The enclosing lambda captures nothing, which lets it convert to the
                       // function pointer that write_task takes. It hands on the database handle
                       // alone, as video_progress_set takes no WriteContext.
                       return video_progress_set(c.rendered, args);
                     }));
  table.emplace_back("video.progress.list", read_task("video.progress.list", video_progress_list, db));
  table.emplace_back("schema.documents", read_task("schema.documents", schema_documents, db));
  table.emplace_back("schema.temporal", read_task("schema.temporal", schema_temporal, db));
  table.emplace_back("discussion.members", read_task("discussion.members", discussion_members, db));
  // A local copy lets the lambda own the path instead of referring to s.
  std::string files_dir = s.files_dir;
  table.emplace_back("file", synchronous([files_dir](const Value& args) { return file_info(files_dir, args); }));
  table.emplace_back("videoPost.add", write_task("videoPost.add", video_post_add));
  table.emplace_back("channel.update", write_task("channel.update", channel_update));
  table.emplace_back("system.nuke", write_task("system.nuke", system_nuke));
  // Without a shared presence object a fresh one is made, so the dereference in the handler has a
  // target. The captured shared_ptr keeps it alive as long as the handler.
  auto peers = s.peers ? s.peers : std::make_shared<PeerPresence>(s.emit);
  table.emplace_back("peers.online", synchronous([peers](const Value& args) { return peers_online(*peers, args); }));

  return table;
}

void register_methods(quor::RpcServer& server, const AppServices& s) {
  // Types and tables come before the methods, so a handler finds its tables from its first request
  // on. A null store skips the types but still creates the tables.
  if (s.store) register_app_types(*s.store);
  ensure_rendered_tables(s.rendered);
  // The range-for keeps the returned table alive for the whole loop, so the handlers can be moved
  // out of it.
  for (auto& [name, handler] : app_method_table(s)) server.register_method(name, std::move(handler));
}

}  // namespace tessra::data
