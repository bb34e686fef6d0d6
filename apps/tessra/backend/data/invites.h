// Invitations: the invitee's acceptance ("invite.accept"), the pull roots each
// identity asks peers for, the inviter's task that turns accepted invites into
// members, and the provider of the roots sync pulls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/hash.h"
#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"
#include "platform/single_flight.h"
#include "quor-sdk/sync/sync_options.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {

// Creates a document through the store's add path: (type, content, author) ->
// its hash, or the store's error text.
using AddDocument =
    std::function<platform::Result<ds::Hash32, std::string>(const std::string&, const ds::Value&, const ds::Bytes&)>;

// Emits a topic with its payload on the application's signal bus.
using Emit = std::function<void(const std::string& topic, const ds::Array& payload)>;

// True when this node holds the private key of the identity.
using IsLocalIdentity = std::function<bool(const ds::Bytes& uid)>;

// Pull-root changes of one identity run one at a time, so two concurrent
// additions cannot both create a pullRoots document or both miss a root.
class PullRootLocks {
 public:
  std::shared_ptr<std::mutex> for_uid(const ds::Bytes& uid);

 private:
  std::mutex mu_;  // "pull root locks"
  std::vector<std::pair<ds::Bytes, std::shared_ptr<std::mutex>>> locks_;
};

struct InviteContext {
  std::shared_ptr<ds::DocumentStore> store;
  ds::RenderedDbHandle rendered;
  Emit emit;
  AddDocument add_document;  // empty: creating a pullRoots document fails
  IsLocalIdentity is_local_identity;  // empty: no identity is local
  std::shared_ptr<PullRootLocks> locks = std::make_shared<PullRootLocks>();
};

struct InviteRecord {
  std::optional<ds::Bytes> uid, invitee, context, profile_hash;
  std::optional<std::string> context_type, status;
};

// {"__buf": hex} under `key`, decoded; absent for any other shape.
std::optional<ds::Bytes> json_bytes_field(const nlohmann::json& object, const std::string& key);
InviteRecord read_invite_record(const nlohmann::json& content);

struct AddRootOutcome {
  bool ok = true;
  bool added = false;  // false: already listed, nothing written
  int64_t code = 0;
  std::string msg;
};

// Appends `root` to uid's pullRoots document (creating it on first use) and
// emits "sync.trigger_pull" [uid] when it appended.
AddRootOutcome add_pull_root(const InviteContext& ctx, const ds::Bytes& uid, const ds::Bytes& root);

// [uid, inviteHash]: the handler of "invite.accept".
MethodReply accept_invite(const InviteContext& ctx, const ds::Value& args);

// The statement that takes `entries` looked-at entries off members_changed,
// each as it was read: its parameters are the (doc_hash, seq) pairs in turn,
// and an entry written again since (a newer seq) stays.
std::string queue_done_sql(size_t entries);

// The inviter's side: adds invitees of accepted invites to their contexts and
// members' profiles to the pull roots (of the member rows written since the
// last run, rendered.db's members_changed). Each acceptance is used once: once its
// invitee is listed, the invite's hash goes into invite_joins (rendered.db),
// and a member removed after that is not added back by the same acceptance. One run at a time: a request that
// comes while a run is working folds into one follow-up run.
class InvitesTask : public std::enable_shared_from_this<InvitesTask> {
 public:
  explicit InvitesTask(InviteContext ctx) : ctx_(std::move(ctx)) {}
  // The change callback of the sync side: with true, starts (or schedules) a
  // run on the task runtime and returns at once.
  void on_changed(bool changed);
  // Runs to its end on the calling thread, including follow-up runs.
  void run_now();
  // True while a run is working (for diagnostics and for waiting on a run).
  bool busy() const { return flight_.busy(); }

 private:
  void run_once();
  void process_accepted_invites();
  // Whether the acceptance of this invite has added its invitee already; true
  // also when rendered.db cannot tell.
  bool acceptance_used(const ds::Bytes& invite);
  void mark_acceptance_used(const ds::Bytes& invite);

  InviteContext ctx_;
  platform::SingleFlight flight_;
};

// The roots sync pulls for `uid`: the documents of the root types
// (AppType::sync_root, through sync_roots in rendered.db) and uid's pull
// roots; 32-byte values only. Both wait for rendered.db when it is busy.
using quor::FollowedRoots;

// The roots that came after `since`, a mark of an earlier answer (0: every
// root), in the order they came, then all of uid's pull roots (a handful:
// one per person met). A mark above every seq (the tables were emptied
// since) counts as 0. A poisoned lock answers none and `since` itself.
FollowedRoots followed_roots_since(const ds::RenderedDbHandle& db, const ds::Bytes& uid, uint64_t since);
// Those of `roots` that sync pulls for uid now; none when the lock is poisoned.
std::vector<ds::Hash32> followed_among(const ds::RenderedDbHandle& db, const ds::Bytes& uid,
                                       const std::vector<ds::Hash32>& roots);

}  // namespace tessra::data
