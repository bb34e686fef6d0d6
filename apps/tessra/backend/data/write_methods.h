// The application's write methods beyond the generic document writes:
// "videoPost.add", "channel.update", "readCursor.mark" and "system.nuke".
//
// Every write goes through the store's own add and edit roads, so the type's
// schema and the document's write rules decide; a refusal answers with the
// rule's text behind the method's name (code 500), argument errors with 400.
// After a write "peer.notify" goes on the bus, as after any local write.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "tessra/backend/data/invites.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {

struct WriteContext {
  std::shared_ptr<ds::DocumentStore> store;
  ds::RenderedDbHandle rendered;
  std::string files_dir;
  Emit emit;                  // empty: signals go nowhere
  AddDocument add_document;   // empty: creating fails
  std::function<void()> clear_sync_state;  // empty: there are no cursors
  // One mark at a time, so two marks of one discussion make one cursor.
  std::shared_ptr<std::mutex> cursor_marks = std::make_shared<std::mutex>();  // "read cursor marks"
};

// [uid, content, {share}?]: a `videoPost` authored by uid, the child of the
// channel named by content.channelId when there is one. A share {ref: hash}
// naming that channel means the channel's own sharing ({ref: "parent"}).
MethodReply video_post_add(const WriteContext& ctx, const ds::Value& args);

// [uid, channel hash (bytes or hex), fields (map)]: one edit that sets the
// given fields; handing `uid` to another identity is the ownership transfer.
MethodReply channel_update(const WriteContext& ctx, const ds::Value& args);

// [uid, discussion hash, time (ms)]: records the read position in uid's
// readCursor of that discussion (created on first use), never moving it
// back. Answers {hash, lastReadTime} with the position now recorded.
MethodReply read_cursor_mark(const WriteContext& ctx, const ds::Value& args);

// The word the interface sends to confirm "system.nuke".
inline constexpr const char* kNukeConfirmation = "EBCUBH_NDB_GNCO";

// ["EBCUBH_NDB_GNCO"]: removes this installation's documents (ds.db rows,
// trash and logs), its rendered tables' rows, its stored files and thumbnail
// cache, and its sync cursors; the identities stay with the core. Only paths
// inside files_dir are touched and links are removed, never followed.
// Answers {documents, files}; emits "document.changed" so screens re-read.
MethodReply system_nuke(const WriteContext& ctx, const ds::Value& args);

}  // namespace tessra::data
