// Many real documents made quickly on one backend: discussions (with their
// members) and comments under them, each signed by the node's core as
// document.add signs it, several signatures under way at once, committed and
// rendered in batches through ds::create_documents. For tests and benches
// that need thousands of documents a user could have made one by one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "document-store/create.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/store.h"

namespace tessra::testing::bulk {

inline ds::Value key(const char* k) { return ds::text_value(k); }
inline ds::Value buf(const ds::Bytes& b) { return ds::map_value({{key("__buf"), ds::text_value(ds::to_hex(b))}}); }

// A discussion by `owner` with `member` (when given) as a member; shared with
// the member by name, so that discover brings it.
inline ds::Document discussion_doc(const ds::Bytes& owner, const std::optional<ds::Bytes>& member,
                                   const std::string& name) {
  ds::Document doc;
  doc.set("name", ds::text_value(name));
  ds::Array members{ds::map_value({{key("userId"), ds::bytes_value(owner)}, {key("role"), ds::text_value("admin")}})};
  if (member)
    members.push_back(ds::map_value({{key("userId"), ds::bytes_value(*member)}, {key("role"), ds::text_value("member")}}));
  doc.set("members", ds::array_value(std::move(members)));
  ds::Map share{{key("self"), ds::bool_value(true)}};
  if (member) share.push_back({key("users"), ds::map_value({{ds::text_value(ds::to_hex(*member)), ds::bool_value(true)}})});
  doc.set("share", ds::map_value(std::move(share)));
  doc.set("write",
          ds::map_value({{key("*"), ds::array_value({ds::text_value("^uid"), ds::map_value({{key("role"), ds::text_value("admin")}})})},
                         {key("uid"), ds::text_value("uid")},
                         {key("$child"),
                          ds::map_value({{key("comment"),
                                          ds::map_value({{key("$create"),
                                                          ds::array_value({ds::map_value({{key("role"), ds::text_value("admin")}}),
                                                                           ds::map_value({{key("role"), ds::text_value("member")}})})},
                                                         {key("*"), ds::text_value("uid")}})}})}}));
  return doc;
}

inline ds::Document comment_doc(const ds::Hash32& discussion, const std::string& text) {
  const ds::Bytes parent(discussion.begin(), discussion.end());
  ds::Document doc;
  doc.set("replyTo", ds::bytes_value(parent));
  doc.set("parent", ds::bytes_value(parent));
  doc.set("comment", ds::text_value(text));
  doc.set("share", ds::map_value({{key("ref"), ds::text_value("parent")}}));
  return doc;
}

// Signs and prepares one document of `type` by `uid` at `time`; nothing when
// the core did not sign or the store refused it.
inline std::optional<ds::PreparedGenesis> prepare(ds::DocumentStore& store, const ds::Bytes& uid,
                                                  const std::string& type, ds::Document doc, int64_t time) {
  doc.set_uid(uid);
  doc.set("_type", ds::text_value(type));
  doc.set("time", ds::int_value(time));
  auto bytes = ds::hashable_view(doc);
  if (!bytes) return std::nullopt;
  const ds::Hash32 hash = ds::sha256_digest(bytes.value());
  auto payload = ds::signing_payload(type, time);
  if (!payload) return std::nullopt;
  auto entry = store.signer->sign(uid, hash, payload.value());
  if (!entry) return std::nullopt;
  if (!entry->claim) entry->claim = payload.value();
  doc.set("signed", ds::array_value({ds::encode_signed(entry.value())}));
  ds::Genesis g{std::move(doc), hash, std::move(bytes.value()), std::vector<ds::SignatureEntry>{entry.value()},
                time, static_cast<int64_t>(ds::now_millis()), uid};
  auto p = ds::prepare_genesis(store, std::move(g));
  if (!p) return std::nullopt;
  return std::move(p.value());
}

// Makes `count` documents, make(i) giving the i-th one's type and content,
// and returns their hashes in order (failures are counted into *failed).
// Each batch of geneses is committed in order, so a document made by an
// earlier index (a comment's discussion) is stored first.
template <class Make>
std::vector<ds::Hash32> make_documents(ds::DocumentStore& store, const ds::Bytes& uid, int count, Make make,
                                       int* failed = nullptr) {
  std::vector<ds::Hash32> hashes(static_cast<size_t>(count));
  std::atomic<int> bad{0};
  const int64_t base_time = static_cast<int64_t>(ds::now_millis());
  constexpr int kBatch = 1000;
  for (int from = 0; from < count; from += kBatch) {
    const int to = std::min(count, from + kBatch);
    std::vector<std::optional<ds::PreparedGenesis>> prepared(size_t(to - from));
    std::atomic<int> next{from};
    auto worker = [&] {
      for (int i; (i = next++) < to;) {
        auto [type, doc] = make(i);
        prepared[size_t(i - from)] = prepare(store, uid, type, std::move(doc), base_time + i);
        if (!prepared[size_t(i - from)]) bad++;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    std::vector<ds::PreparedGenesis> batch;
    for (int i = from; i < to; i++) {
      if (!prepared[size_t(i - from)]) continue;
      hashes[size_t(i)] = prepared[size_t(i - from)]->root;
      batch.push_back(std::move(*prepared[size_t(i - from)]));
    }
    auto r = ds::create_documents(store, std::move(batch));
    if (!r) {
      std::fprintf(stderr, "create_documents: %s\n", r.error().display().c_str());
      bad += to - from;
    }
  }
  if (failed) *failed = bad.load();
  return hashes;
}

// `count` discussions by `owner`, shared with `member` when given.
inline std::vector<ds::Hash32> make_discussions(ds::DocumentStore& store, const ds::Bytes& owner,
                                                const std::optional<ds::Bytes>& member, int count,
                                                int* failed = nullptr) {
  return make_documents(
      store, owner, count,
      [&](int i) { return std::pair<std::string, ds::Document>{"discussion", discussion_doc(owner, member, "room " + std::to_string(i))}; },
      failed);
}

// `per` comments by `author` under each of `discussions`.
inline std::vector<ds::Hash32> make_comments(ds::DocumentStore& store, const ds::Bytes& author,
                                             const std::vector<ds::Hash32>& discussions, int per,
                                             int* failed = nullptr) {
  return make_documents(
      store, author, int(discussions.size()) * per,
      [&](int i) {
        return std::pair<std::string, ds::Document>{
            "comment", comment_doc(discussions[size_t(i / per)], "comment " + std::to_string(i))};
      },
      failed);
}

}  // namespace tessra::testing::bulk
