#include "tessra/backend/data/invites.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "document-store/edit.h"
#include "document-store/operators.h"
#include "platform/runtime.h"
#include "tessra/backend/data/app_types.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {

using ds::Bytes;
using ds::Value;
using nlohmann::json;

namespace {

std::string wrong_length(size_t n) { return "expected 32-byte hash, got " + std::to_string(n) + " bytes"; }

Value text(const char* s) { return ds::text_value(s); }

std::optional<json> parse_json(const std::string& s) {
  try {
    return json::parse(s);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Parses and applies one update to the document `target` as `author`.
std::optional<std::pair<std::string, std::string>> apply_update(ds::DocumentStore& store, const Bytes& target,
                                                                const Value& update, const Bytes& author) {
  auto plan = ds::parse_update(update);
  if (!plan) return std::make_pair(std::string("update parse"), plan.error().display());
  ds::Hash32 hash{};
  std::copy(target.begin(), target.end(), hash.begin());
  auto edited = ds::edit_document(store, ds::eq_hash({}, hash), plan.value(), author);
  if (!edited) return std::make_pair(std::string("edit"), edited.error().display());
  return std::nullopt;
}

void emit(const InviteContext& ctx, const std::string& topic, ds::Array payload) {
  if (ctx.emit) ctx.emit(topic, payload);
}

// The listed 32-byte roots of a pullRoots content.
std::vector<Bytes> listed_roots(const std::string& content) {
  std::vector<Bytes> roots;
  auto j = parse_json(content);
  if (!j || !j->is_object() || !j->contains("roots") || !(*j)["roots"].is_array()) return roots;
  for (const auto& e : (*j)["roots"]) {
    if (!e.is_object() || !e.contains("__buf") || !e["__buf"].is_string()) continue;
    auto b = hex_decode(e["__buf"].get<std::string>());
    if (b && b->size() == 32) roots.push_back(b.value());
  }
  return roots;
}

AddRootOutcome add_root_failure(int64_t code, std::string msg) { return {false, false, code, std::move(msg)}; }

// add_pull_root with the uid's pull-root lock already held.
AddRootOutcome add_pull_root_locked(const InviteContext& ctx, const Bytes& uid, const Bytes& root) {
  if (root.size() != 32) return add_root_failure(400, wrong_length(root.size()));
  std::optional<Bytes> doc_hash;
  std::vector<Bytes> roots;
  auto rows = query_doc_rows(ctx.rendered,
                             "SELECT hash, content FROM pullRoots\n"
                             "WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1",
                             {hex_encode(uid)});
  if (rows && !rows->empty() && rows->front().hash.size() == 32) {
    doc_hash = rows->front().hash;
    roots = listed_roots(rows->front().content);
  }
  if (!doc_hash) {
    if (!ctx.add_document) return add_root_failure(500, "pullRoots add: no document add path");
    ds::Document content;
    content.set("uid", ds::bytes_value(uid));
    content.set("roots", ds::array_value());
    content.set("share", ds::map_value({{text("self"), ds::bool_value(true)}}));
    content.set("write", ds::map_value({{text("*"), text("uid")}}));
    auto added = ctx.add_document("pullRoots", content.value(), uid);
    if (!added) return add_root_failure(500, "pullRoots add: " + added.error());
    doc_hash = Bytes(added->begin(), added->end());
  }
  for (const auto& r : roots) {
    if (r == root) return {true, false, 0, {}};
  }
  Value update = ds::map_value({{text("$push"), ds::map_value({{text("roots"), ds::bytes_value(root)}})}});
  if (auto failed = apply_update(*ctx.store, *doc_hash, update, uid)) {
    if (failed->first == "update parse") return add_root_failure(500, "update parse: " + failed->second);
    return add_root_failure(500, "pullRoots edit: " + failed->second);
  }
  emit(ctx, "sync.trigger_pull", {ds::bytes_value(uid)});
  return {true, true, 0, {}};
}

}  // namespace

std::shared_ptr<std::mutex> PullRootLocks::for_uid(const Bytes& uid) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [key, m] : locks_) {
    if (key == uid) return m;
  }
  locks_.emplace_back(uid, std::make_shared<std::mutex>());
  return locks_.back().second;
}

std::optional<Bytes> json_bytes_field(const json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  auto buf = it->find("__buf");
  if (buf == it->end() || !buf->is_string()) return std::nullopt;
  auto bytes = hex_decode(buf->get<std::string>());
  if (!bytes) return std::nullopt;
  return bytes.value();
}

InviteRecord read_invite_record(const json& content) {
  InviteRecord r;
  if (!content.is_object()) return r;
  r.uid = json_bytes_field(content, "uid");
  r.invitee = json_bytes_field(content, "invitee");
  r.context = json_bytes_field(content, "context");
  r.profile_hash = json_bytes_field(content, "profileHash");
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = content.find(key);
    if (it == content.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  r.context_type = str("contextType");
  r.status = str("status");
  return r;
}

AddRootOutcome add_pull_root(const InviteContext& ctx, const Bytes& uid, const Bytes& root) {
  auto lock = ctx.locks->for_uid(uid);
  std::lock_guard<std::mutex> held(*lock);
  return add_pull_root_locked(ctx, uid, root);
}

MethodReply accept_invite(const InviteContext& ctx, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, "args must be array");
  if (args.array.size() < 2 || !args.array[0].is_bytes() || !args.array[1].is_bytes()) {
    return MethodReply::error(400, "expected [uid: bytes, inviteHash: bytes]");
  }
  const Bytes& uid = args.array[0].bytes;
  const Bytes& invite_hash = args.array[1].bytes;
  if (invite_hash.size() != 32) return MethodReply::error(400, wrong_length(invite_hash.size()));

  // One acceptance per identity at a time: two calls for the same invite
  // cannot both pass the pending check.
  auto lock = ctx.locks->for_uid(uid);
  std::lock_guard<std::mutex> held(*lock);

  auto rows = query_doc_rows(ctx.rendered, "SELECT hash, content FROM invite WHERE hash = ? LIMIT 1", {invite_hash});
  if (!rows) return MethodReply::error(500, "invite lookup: " + rows.error());
  if (rows->empty()) return MethodReply::error(404, "invite not found");
  const DocRow& row = rows->front();
  if (row.hash.size() != 32) return MethodReply::error(400, wrong_length(row.hash.size()));
  json content;
  try {
    content = json::parse(row.content);
  } catch (const json::exception& e) {
    return MethodReply::error(500, std::string("invite json: ") + e.what());
  }
  InviteRecord invite = read_invite_record(content);
  if (!invite.status || *invite.status != "pending") {
    return MethodReply::error(400, "invite is already " + invite.status.value_or("(no status)"));
  }
  if (!invite.context) return MethodReply::error(400, "invite.context is missing");
  // Only the invitee may accept; checked before anything is written.
  if (!invite.invitee || *invite.invitee != uid) return MethodReply::error(403, "uid is not the invitee");

  AddRootOutcome root = add_pull_root_locked(ctx, uid, *invite.context);
  if (!root.ok) return MethodReply::error(root.code, root.msg);

  std::optional<Bytes> profile;
  {
    auto conn = ctx.rendered->lock();
    if (conn) {
      auto p = run_query(conn.value()->get(),
                         "SELECT hash FROM profile\n"
                         "WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1",
                         {hex_encode(uid)});
      if (p && !p->empty() && p->front()[0].kind == Column::Kind::Blob) {
        profile = Bytes(p->front()[0].text.begin(), p->front()[0].text.end());
      }
    }
  }
  ds::Map set = {{text("status"), text("accepted")}};
  if (profile) set.push_back({text("profileHash"), ds::bytes_value(*profile)});
  Value update = ds::map_value({{text("$set"), ds::map_value(std::move(set))}});
  if (auto failed = apply_update(*ctx.store, invite_hash, update, uid)) {
    if (failed->first == "update parse") return MethodReply::error(500, "update parse: " + failed->second);
    return MethodReply::error(500, "invite edit: " + failed->second);
  }
  emit(ctx, "peer.notify", {});
  return MethodReply::ack(
      ds::map_value({{text("accepted"), ds::bool_value(true)}, {text("context"), ds::bytes_value(*invite.context)}}));
}

void InvitesTask::on_changed(bool changed) {
  if (!changed) return;
  auto self = shared_from_this();
  platform::spawn([self] { self->run_now(); });
}

void InvitesTask::run_now() {
  flight_.run([this] { run_once(); });
}

bool InvitesTask::acceptance_used(const Bytes& invite) {
  auto conn = ctx_.rendered->lock();
  if (!conn) return true;  // unknown: adding nobody is the safe side
  auto rows = run_query(conn.value()->get(), "SELECT 1 FROM invite_joins WHERE invite = ?1", {invite});
  if (!rows) {
    std::fprintf(stderr, "[invites] read used acceptances: %s\n", rows.error().c_str());
    return true;
  }
  return !rows->empty();
}

void InvitesTask::mark_acceptance_used(const Bytes& invite) {
  auto conn = ctx_.rendered->lock();
  if (!conn) return;
  auto r = run_query(conn.value()->get(), "INSERT OR IGNORE INTO invite_joins (invite) VALUES (?1)", {invite});
  if (!r) std::fprintf(stderr, "[invites] record used acceptance: %s\n", r.error().c_str());
}

void InvitesTask::process_accepted_invites() {
  auto rows = query_doc_rows(ctx_.rendered,
                             "SELECT hash, content FROM invite\n"
                             "WHERE json_extract(content, '$.status') = 'accepted'",
                             {});
  if (!rows) {
    std::fprintf(stderr, "[invites] read accepted: %s\n", ("read accepted: " + rows.error()).c_str());
    return;
  }
  for (const auto& row : rows.value()) {
    if (row.hash.size() != 32) continue;
    auto content = parse_json(row.content);
    if (!content) continue;
    InviteRecord invite = read_invite_record(*content);
    if (!invite.context || !invite.invitee || !invite.uid || !invite.context_type) continue;
    // A context is a document with members; the table name comes from app_types().
    const AppType* type = find_app_type(*invite.context_type);
    if (!type || !type->members || invite.context->size() != 32) continue;
    const std::string table = rendered_table(*type);
    // The member edit is signed by the inviter: only a node holding the
    // inviter's key can make it, so other nodes leave the invite alone.
    if (!ctx_.is_local_identity || !ctx_.is_local_identity(*invite.uid)) continue;
    if (acceptance_used(row.hash)) continue;
    auto ctx_rows =
        query_doc_rows(ctx_.rendered, "SELECT hash, content FROM " + table + " WHERE hash = ? LIMIT 1", {*invite.context});
    if (!ctx_rows || ctx_rows->empty() || ctx_rows->front().hash.size() != 32) continue;
    bool listed = false;
    if (auto c = parse_json(ctx_rows->front().content); c && c->is_object() && c->contains("members") &&
                                                         (*c)["members"].is_array()) {
      for (const auto& m : (*c)["members"]) {
        auto id = json_bytes_field(m, "userId");
        if (id && *id == *invite.invitee) listed = true;
      }
    }
    // An acceptance adds its invitee once: a member the context's admins
    // removed afterwards stays removed until a new invitation is accepted.
    if (listed) {
      mark_acceptance_used(row.hash);
      continue;
    }
    ds::Map entry = {{text("userId"), ds::bytes_value(*invite.invitee)}};
    if (invite.profile_hash) entry.push_back({text("profileHash"), ds::bytes_value(*invite.profile_hash)});
    entry.push_back({text("role"), text("member")});
    Value update = ds::map_value({{text("$push"), ds::map_value({{text("members"), ds::map_value(std::move(entry))}})}});
    auto failed = apply_update(*ctx_.store, *invite.context, update, *invite.uid);
    if (!failed) {
      mark_acceptance_used(row.hash);
      emit(ctx_, "peer.notify", {});
    } else if (failed->first != "update parse") {
      std::fprintf(stderr, "[invites] $push member failed: %s\n", failed->second.c_str());
    }
  }
}

namespace {

// Queue entries looked at in one go. The rendered lock is let go between
// chunks, so renders do not wait behind a long queue (a share leaves one
// entry per member row it wrote, a large store's first run one per member
// row it holds): a chunk's read and removal hold it a few milliseconds.
// Only a chunk is held in memory.
constexpr int64_t kQueueChunk = 64;

// One queue entry: the member row's (luid, profile hash) pairs.
struct Queued {
  Bytes doc;
  int64_t seq = 0;
  std::vector<std::pair<Bytes, Bytes>> pairs;  // (luid, profile hash)
  bool unread = false;  // its row could not be read: it stays queued
};

// Up to kQueueChunk entries after `after` in seq order, with their members'
// (luid, profile hash) pairs read in the same statements (one per member
// type, SQLite's JSON functions picking out only members with a profile);
// the caller holds the lock.
platform::Result<std::vector<Queued>, std::string> read_queue_chunk(sqlite3* c, int64_t after) {
  auto listed = run_query(c, "SELECT doc_hash, type, seq FROM members_changed WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                          {after, kQueueChunk});
  if (!listed) return platform::fail(listed.error());
  std::vector<Queued> chunk;
  std::map<std::string, std::vector<size_t>> by_type;  // member table -> entries
  for (const auto& row : listed.value()) {
    if (row.size() < 3 || row[0].kind != Column::Kind::Blob || row[1].kind != Column::Kind::Text) continue;
    chunk.push_back(Queued{Bytes(row[0].text.begin(), row[0].text.end()), row[2].integer, {}});
    // An entry of a type that is no member type any more has nothing to add.
    const AppType* type = find_app_type(row[1].text);
    if (type && type->members) by_type[rendered_table(*type)].push_back(chunk.size() - 1);
  }
  if (chunk.empty()) return chunk;
  std::map<Bytes, size_t> at;
  for (size_t i = 0; i < chunk.size(); i++) at[chunk[i].doc] = i;
  for (const auto& [table, entries] : by_type) {
    auto pairs = run_query(c,
                           "SELECT q.doc_hash, t.luid, json_extract(m.value, '$.profileHash.__buf')\n"
                           "FROM members_changed q JOIN " + table + " t ON t.hash = q.doc_hash,\n"
                           "  json_each(t.content, '$.members') m\n"
                           "WHERE q.seq > ?1 AND q.seq <= ?2 AND json_type(t.content, '$.members') = 'array'\n"
                           "  AND json_type(m.value, '$.profileHash.__buf') = 'text'\n"
                           "ORDER BY q.seq, m.key",
                           {after, chunk.back().seq});
    if (!pairs) {
      for (size_t i : entries) chunk[i].unread = true;
      continue;
    }
    for (const auto& p : pairs.value()) {
      if (p.size() < 3 || p[1].kind != Column::Kind::Blob || p[2].kind != Column::Kind::Text) continue;
      auto it = at.find(Bytes(p[0].text.begin(), p[0].text.end()));
      auto hash = hex_decode(p[2].text);
      if (it == at.end() || !hash) continue;
      chunk[it->second].pairs.emplace_back(Bytes(p[1].text.begin(), p[1].text.end()), hash.value());
    }
  }
  return chunk;
}

}  // namespace

std::string queue_done_sql(size_t entries) {
  // The entries' keys first, so each is found through the primary key: a
  // row-value IN alone is checked against every row of the queue.
  std::string keys, pairs;
  for (size_t i = 0; i < entries; i++) {
    const std::string doc = "?" + std::to_string(2 * i + 1), seq = "?" + std::to_string(2 * i + 2);
    keys += (i ? ", " : "") + doc;
    pairs += (i ? ", (" : "(") + doc + ", " + seq + ")";
  }
  return "DELETE FROM members_changed WHERE doc_hash IN (" + keys + ") AND (doc_hash, seq) IN (VALUES " + pairs + ")";
}

void InvitesTask::run_once() {
  process_accepted_invites();
  // Only the member rows written since the last look, a chunk at a time:
  // (luid, profile hash) of their members, and the queue entries to take off
  // once done.
  for (int64_t after = 0;;) {
    std::vector<Queued> chunk;
    {
      auto conn = ctx_.rendered->lock();
      if (!conn) return;
      auto read = read_queue_chunk(conn.value()->get(), after);
      if (!read) {
        std::fprintf(stderr, "[invites] read changed members: %s\n", read.error().c_str());
        return;
      }
      chunk = std::move(read.value());
    }
    if (chunk.empty()) return;
    after = chunk.back().seq;
    // A row written again meanwhile has a newer seq and stays queued; one
    // whose roots could not all be added is looked at again next run.
    std::vector<SqlValue> done;
    for (const Queued& q : chunk) {
      bool added = !q.unread;
      for (const auto& [luid, hash] : q.pairs) added = add_pull_root(ctx_, luid, hash).ok && added;
      if (!added) continue;
      done.emplace_back(q.doc);
      done.emplace_back(q.seq);
    }
    if (!done.empty()) {
      auto conn = ctx_.rendered->lock();
      if (!conn) return;
      auto r = run_query(conn.value()->get(), queue_done_sql(done.size() / 2), done);
      if (!r) std::fprintf(stderr, "[invites] clear changed members: %s\n", r.error().c_str());
    }
    if (int64_t(chunk.size()) < kQueueChunk) return;
  }
}

namespace {

std::optional<ds::Hash32> hash32(const Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  ds::Hash32 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// uid's pull roots; the caller holds the connection's lock.
std::vector<ds::Hash32> pull_roots_of(sqlite3* conn, const Bytes& uid) {
  std::vector<ds::Hash32> out;
  auto roots = run_query(conn,
                         "SELECT json_extract(m.value, '$.__buf')\n"
                         "FROM pullRoots p, json_each(p.content, '$.roots') m\n"
                         "WHERE json_extract(p.content, '$.uid.__buf') = ?1",
                         {hex_encode(uid)});
  if (!roots) return out;
  for (const auto& row : roots.value()) {
    if (row[0].kind != Column::Kind::Text) continue;
    if (auto b = hex_decode(row[0].text))
      if (auto h = hash32(b.value())) out.push_back(*h);
  }
  return out;
}

}  // namespace

FollowedRoots followed_roots_since(const ds::RenderedDbHandle& db, const Bytes& uid, uint64_t since) {
  FollowedRoots out;
  out.mark = since;
  // Waits its turn behind a render or a read: a pull run that skipped its
  // roots while the lock was busy would leave a peer's change unfetched
  // until some later change starts another run.
  auto conn = db->lock();
  if (!conn) return out;
  sqlite3* c = conn.value()->get();
  int64_t from = static_cast<int64_t>(std::min<uint64_t>(since, INT64_MAX));
  if (auto top = run_query(c, "SELECT coalesce(max(seq), 0) FROM sync_roots", {});
      top && !top->empty() && top->front()[0].kind == Column::Kind::Integer) {
    // Below the mark, the table was emptied (system.nuke) and counts again
    // from 1: everything in it is new to the asker.
    if (top->front()[0].integer < from) from = 0;
    out.mark = static_cast<uint64_t>(top->front()[0].integer);
  }
  auto rows = run_query(c, "SELECT hash FROM sync_roots WHERE seq > ?1 AND present = 1 ORDER BY seq", {from});
  if (rows) {
    for (const auto& row : rows.value()) {
      if (row[0].kind != Column::Kind::Blob) continue;
      if (auto h = hash32(Bytes(row[0].text.begin(), row[0].text.end()))) out.roots.push_back(*h);
    }
  } else {
    out.mark = since;  // asked again next time
  }
  for (const auto& h : pull_roots_of(c, uid)) out.roots.push_back(h);
  return out;
}

std::vector<ds::Hash32> followed_among(const ds::RenderedDbHandle& db, const Bytes& uid,
                                       const std::vector<ds::Hash32>& roots) {
  std::vector<ds::Hash32> out;
  if (roots.empty()) return out;
  auto conn = db->lock();
  if (!conn) return out;
  sqlite3* c = conn.value()->get();
  std::vector<ds::Hash32> pulled = pull_roots_of(c, uid);
  std::sort(pulled.begin(), pulled.end());
  // One statement for every root: a first share asks about tens of thousands.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, "SELECT 1 FROM sync_roots WHERE hash = ?1 AND present = 1", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return out;
  }
  for (const ds::Hash32& root : roots) {
    bool followed = std::binary_search(pulled.begin(), pulled.end(), root);
    if (!followed) {
      sqlite3_bind_blob(st, 1, root.data(), int(root.size()), SQLITE_STATIC);
      followed = sqlite3_step(st) == SQLITE_ROW;
      sqlite3_reset(st);
    }
    if (followed) out.push_back(root);
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace tessra::data
