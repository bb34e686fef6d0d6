/*
 * Carries the rename of an own identity from the core into its profile document. A pass asks the
 * core for its identities, keeps those with a private key, compares each name with the JSON record
 * of the pass before, and edits or creates the profile where the two differ. The record is written
 * after the profiles, and an entry whose profile write failed keeps its old name, so the next pass
 * meets the same difference again. OwnNamesTask starts the passes from signals and prints their
 * errors to stderr.
 */
#include "tessra/backend/data/own_names.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "document-store/edit.h"
#include "document-store/operators.h"
#include "document-store/write_rules.h"
#include "platform/runtime.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {

namespace {

using nlohmann::json;
using platform::fail;
using Names = std::map<std::string, std::string>;  // uid hex -> name

// A file that is missing or unreadable counts as nothing seen yet.
Names read_seen(const std::filesystem::path& file) {
  Names out;
  std::ifstream in(file);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  try {
    // A damaged record ends in the empty catch below and reads as empty. The next pass then takes
    // each name as a first sight: it records them and writes no alias.
    json j = json::parse(text.str());
    if (!j.is_object()) return out;
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  } catch (const json::exception&) {
  }
  return out;
}

// Written beside and renamed into place, so a crash leaves the old record whole.
platform::Result<void, std::string> write_seen(const std::filesystem::path& file, const Names& names) {
  json j = json::object();
  for (const auto& [uid, name] : names) j[uid] = name;
  // The temporary file lies in the same directory, so the rename stays within one filesystem and
  // replaces the record in one step.
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // With the replace handler, bytes that are not valid UTF-8 become a replacement character; the
    // default handler would throw out of this function.
    out << j.dump(-1, ' ', false, json::error_handler_t::replace);
    // Flushing here brings a buffered write error to light while the old record is still in place.
    // The end of the block then closes the stream before the rename.
    if (!out.flush()) return fail("write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail("rename " + tmp.string() + ": " + ec.message());
  return {};
}

// The core's own identities (those it holds a private key of), by uid hex.
platform::Result<std::map<std::string, std::pair<ds::Bytes, std::string>>, std::string> own_identities(
    const CoreAsk& core) {
  auto listed = core("identity.list", ds::array_value());
  if (!listed) return fail("identity.list: " + listed.error());
  std::map<std::string, std::pair<ds::Bytes, std::string>> out;
  if (!listed->is_array()) return out;
  for (const auto& entry : listed->array) {
    if (!entry.is_map()) continue;
    const ds::Value* uid = ds::map_get(entry.map, "uid");
    const ds::Value* name = ds::map_get(entry.map, "name");
    const ds::Value* key = ds::map_get(entry.map, "privkey");
    // An entry of another shape is passed over, so one odd entry does not fail the whole list.
    if (!uid || !uid->is_bytes() || uid->bytes.size() != 32 || !name || !name->is_text()) continue;
    // A contact comes with privkey false and is dropped here, which keeps its name from ever
    // reaching set_alias.
    if (!key || !key->is_bool() || !key->boolean) continue;
    out[hex_encode(uid->bytes)] = {uid->bytes, name->text};
  }
  return out;
}

// Edits the profile found for uid, or builds a first one and hands it to add_document. The
// rendered table only serves to find the hash; the change itself goes through the store.
platform::Result<void, std::string> set_alias(const OwnNamesContext& ctx, const ds::Bytes& uid,
                                              const std::string& name) {
  auto rows = query_doc_rows(ctx.rendered,
                             "SELECT hash, content FROM profile\n"
                             "WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1",
                             {hex_encode(uid)});
  if (!rows) return fail("profile lookup: " + rows.error());
  // The size check keeps the copy into the fixed-size hash below within bounds.
  if (!rows->empty() && rows->front().hash.size() == 32) {
    // The plan is {"$set": {"alias": name}}, so the alias is the one field it names.
    auto plan = ds::parse_update(ds::map_value(
        {{ds::text_value("$set"), ds::map_value({{ds::text_value("alias"), ds::text_value(name)}})}}));
    if (!plan) return fail("update parse: " + plan.error().display());
    ds::Hash32 hash{};
    std::copy(rows->front().hash.begin(), rows->front().hash.end(), hash.begin());
    auto edited = ds::edit_document(*ctx.store, ds::eq_hash({}, hash), plan.value(), uid);
    if (!edited) return fail("profile edit: " + edited.error().display());
    return {};
  }
  // A context without add_document can still edit existing profiles; only making a first one
  // fails.
  if (!ctx.add_document) return fail(std::string("profile add: no document add path"));
  auto profile_type = ctx.store->registry.get_schema("profile");
  if (!profile_type) return fail(std::string("profile add: the profile type is not registered"));
  ds::Document content;
  content.set("uid", ds::bytes_value(uid));
  content.set("alias", ds::text_value(name));
  content.set("write", ds::describe_write_rules(*profile_type));
  // The type's default share: public, under its licence.
  if (profile_type->share.is_map())
    if (const ds::Value* pub = ds::map_get(profile_type->share.map, "public"))
      content.set("share", ds::map_value({{ds::text_value("public"), *pub}}));
  auto added = ctx.add_document("profile", content.value(), uid);
  if (!added) return fail("profile add: " + added.error());
  return {};
}

}  // namespace

// Example: the record holds "alice" and the core now says "Alice Liddell". The names differ, so
// the alias is set, the record takes the new name and the answer is 1; a further pass finds them
// equal and answers 0.
platform::Result<int, std::string> follow_own_names(const OwnNamesContext& ctx) {
  if (!ctx.core) return 0;
  auto own = own_identities(ctx.core);
  // When the core fails, the pass ends before the record is read or written, so a rename made
  // meanwhile is still noticed later.
  if (!own) return fail(own.error());
  Names seen = read_seen(ctx.seen_file);
  // Built afresh from the core's list, so an identity that is gone drops out of the record and
  // counts as a first sight if it returns.
  Names now;
  int written = 0;
  std::string failed;
  for (const auto& [hex, id] : own.value()) {
    const auto& [uid, name] = id;
    auto before = seen.find(hex);
    now[hex] = name;
    if (before == seen.end() || before->second == name) continue;
    if (auto r = set_alias(ctx, uid, name); !r) {
      // Tried again on the next pass: the old name stays recorded.
      now[hex] = before->second;
      failed += (failed.empty() ? "" : "; ") + r.error();
      continue;
    }
    written++;
  }
  // If this write fails, the old record remains and the next pass sets the same aliases once more.
  if (now != seen)
    if (auto r = write_seen(ctx.seen_file, now); !r) failed += (failed.empty() ? "" : "; ") + r.error();
  // Sent once for the whole pass, and before the error return, since some profiles may have been
  // written although others failed.
  if (written > 0 && ctx.emit) ctx.emit("peer.notify", {});
  if (!failed.empty()) return fail(failed);
  return written;
}

void OwnNamesTask::on_signal(const std::string& topic, const std::vector<ds::Value>& payload) {
  // "core.connected" counts only with true as its first payload value; "identity" counts with any
  // payload.
  const bool connected = topic == "core.connected" && !payload.empty() && payload[0].is_bool() && payload[0].boolean;
  if (topic != "identity" && !connected) return;
  // The captured pointer keeps the task alive until the spawned pass is over. The task must
  // therefore be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  platform::spawn([self] { self->run_now(); });
}

void OwnNamesTask::run_now() {
  flight_.run([this] {
    // A std::exception is logged like an error result and does not leave the function handed to
    // flight_.
    try {
      if (auto r = follow_own_names(ctx_); !r) std::fprintf(stderr, "[names] %s\n", r.error().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[names] %s\n", e.what());
    }
  });
}

}  // namespace tessra::data
