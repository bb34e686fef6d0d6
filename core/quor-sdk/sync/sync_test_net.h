// Test support: sync nodes, each with its own ds.db and rendered.db in a
// temporary directory, its own stand-in core and a real AppClient and
// SyncRunner, joined by an in-process "peer.send" that hands each payload to
// the target node's core as a peer frame. Identities sign with real Ed25519
// keys. Header only; used by the sync tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "document-store/edit.h"
#include "document-store/testing/received_test_fixture.h"
#include "quor-sdk/testing/fake_core.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/sync/sync_runner.h"
#include "quor-sdk/sync/sync_test_signer.h"

namespace quor::testing {

using ds::testing_fixture::Ed25519Keys;
using ds::testing_fixture::Identity;

// The default bound is generous: CI runs these beside hundreds of other tests.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// "note": a required text title.
inline ds::TypeSpec note_spec() {
  ds::TypeSpec note_type;
  note_type.name = "note";
  ds::FieldSpec title;
  title.required = true;
  note_type.fields["title"] = title;
  return note_type;
}

struct SyncNode {
  std::string name;
  std::filesystem::path dir;
  Identity id;
  ds::Bytes host;     // this node's core host id
  ds::Bytes service;  // this node's application service id
  std::shared_ptr<ds::SqlitePersistence> persistence;
  std::shared_ptr<ds::DocumentStore> store;
  std::shared_ptr<ds::testing_fixture::RecordingRenderer> renderer;
  std::unique_ptr<FakeCore> core;
  SharedAppClient app;
  std::shared_ptr<SyncState> state;
  std::shared_ptr<RpcServer> server;
  std::mutex roots_mu;
  std::vector<ds::Hash32> roots;  // what the roots provider answers
  std::atomic<int> changed_calls{0};
  std::shared_ptr<SyncCursorStore> cursors = std::make_shared<MemoryCursorStore>();

  void follow(const ds::Hash32& root) {
    std::lock_guard<std::mutex> l(roots_mu);
    roots.push_back(root);
  }

  // A genesis by this node's identity, signed, stored, logged and rendered.
  ds::Hash32 add(ds::Document doc, Ed25519Keys& keys, int64_t received_at) {
    doc.set("uid", ds::bytes_value(id.uid));
    ds::Bytes bytes = ds::hashable_view(doc).value();
    ds::Hash32 root = ds::sha256_digest(bytes);
    ds::LogEntry e;
    e.hash = root;
    e.root = root;
    e.doc_type = std::string(*doc.doc_type());
    e.time = int64_t(doc.time().value_or(0));
    e.received_at = received_at;
    e.cbor = bytes;
    e.signatures = std::vector<ds::SignatureEntry>{
        keys.sign(id, root, ds::signing_payload(*doc.doc_type(), e.time).value())};
    EXPECT_TRUE(persistence->append_log(e).ok());
    EXPECT_TRUE(persistence->put_document(root, ds::DocumentRow{ds::decode_cbor(bytes).value(), id.uid, root}).ok());
    return root;
  }

  // The `title` of the stored document, or "" when there is none.
  std::string title(const ds::Hash32& root) {
    auto row = persistence->get_document(root);
    if (!row || !row.value()) return "";
    const ds::Value* t = row.value()->doc.get("title");
    return t && t->is_text() ? t->text : "";
  }
  // Every roots[i] from `first` on shows the title prefix + i.
  bool shows_numbered(const std::vector<ds::Hash32>& roots, const std::string& prefix, size_t first = 0) {
    for (size_t i = first; i < roots.size(); i++)
      if (title(roots[i]) != prefix + std::to_string(i)) return false;
    return true;
  }
  bool rendered(const ds::Hash32& root) {
    std::lock_guard<std::mutex> l(renderer->mu);
    for (const auto& batch : renderer->batches)
      for (const auto& item : batch)
        if (item.kind == ds::RenderItem::Kind::Upsert && item.hash == root) return true;
    return false;
  }
};

inline ds::Value peer_value(const ds::Bytes& luid, const ds::Bytes& ruid, const ds::Bytes& rhid, const ds::Bytes& rsid,
                            std::optional<bool> online) {
  ds::Map m{{ds::text_value("luid"), ds::bytes_value(luid)},
            {ds::text_value("ruid"), ds::bytes_value(ruid)},
            {ds::text_value("rhid"), ds::bytes_value(rhid)},
            {ds::text_value("rsid"), ds::bytes_value(rsid)},
            {ds::text_value("protocol"), ds::text_value("tessra")}};
  if (online) m.push_back({ds::text_value("online"), ds::bool_value(*online)});
  return ds::map_value(std::move(m));
}

class SyncNet {
 public:
  // Nodes keep their files under `base` (the benchmark uses a RAM disk).
  explicit SyncNet(std::string base = "/tmp") : keys(std::make_shared<Ed25519Keys>()), base_(std::move(base)) {}
  ~SyncNet() {
    {
      std::lock_guard<std::mutex> l(route_mu_);
      closing_ = true;
    }
    for (auto& n : nodes_) n->core.reset();
    // A pull run still under way calls back into its node (roots, on_changed):
    // the nodes live until every runner has let its peers go and its runs
    // ended, or a later test's node could take their memory.
    for (auto& n : nodes_) {
      if (!n->state) continue;
      EXPECT_TRUE(wait_until([&] { return n->state->peer_count() == 0 && n->state->pulls_running() == 0; },
                             std::chrono::seconds(60)))
          << n->name << ": a pull run outlived its net";
    }
    for (auto& n : nodes_) { std::error_code ignored; std::filesystem::remove_all(n->dir, ignored); }
  }

  // A node whose identity is made from `seed`; sync starts at once.
  // `progress` replaces the in-memory cursors.
  SyncNode& add_node(const std::string& name, uint8_t seed, SyncStoreOps ops = {},
                     std::shared_ptr<SyncCursorStore> progress = nullptr) {
    auto n = std::make_unique<SyncNode>();
    SyncNode& node = *n;
    node.name = name;
    if (progress) node.cursors = std::move(progress);
    std::string tmpl = base_ + "/sync_test_XXXXXX";
    node.dir = mkdtemp(tmpl.data());
    node.id = keys->add(seed);
    node.host = ds::Bytes(32, uint8_t(0xa0 + seed));
    node.service = ds::Bytes(32, uint8_t(0xb0 + seed));
    node.persistence = ds::open_sqlite_persistence((node.dir / "ds.db").string()).value();
    node.store = std::make_shared<ds::DocumentStore>(node.persistence);
    auto rendered = ds::open_rendered_db((node.dir / "rendered.db").string());
    EXPECT_TRUE(rendered.ok());
    node.renderer = std::make_shared<ds::testing_fixture::RecordingRenderer>(rendered->renderer);
    node.store->renderer = node.renderer;
    node.store->verifier = keys;
    node.store->signer = std::make_shared<KeySigner>(keys, node.id);
    EXPECT_TRUE(node.store->register_types(note_spec(), ds::TimeFieldName::by_default(),
                                           ds::TimeFieldName::by_default()));
    node.core = std::make_unique<FakeCore>([this, &node](const std::string& op, const ds::Value& args, uint64_t id) {
      return route(node, op, args, id);
    });
    auto c = AppClient::connect_fd(node.core->take_app_end(), name, RegisterOptions{{"tessra"}, false}, std::nullopt);
    EXPECT_TRUE(c.ok());
    node.app = make_shared_app_client(std::move(c.value()));
    SyncOptions options;
    options.roots_provider = [&node](const ds::Bytes&) {
      std::lock_guard<std::mutex> l(node.roots_mu);
      return node.roots;
    };
    // As the application does: a change here is announced to this node's
    // own followers.
    options.on_changed = [&node](bool changed) {
      node.changed_calls++;
      if (changed && node.server) node.server->broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
    };
    options.progress = node.cursors;
    options.store_ops = std::move(ops);
    options.page = page_limits;
    auto started = SyncRunner::start(node.app, "tessra", node.store, std::move(options));
    EXPECT_TRUE(started.ok());
    node.state = started->first;
    node.server = started->second;
    nodes_.push_back(std::move(n));
    return node;
  }

  // What one reply page of the nodes added from now on may hold.
  ds::PageLimits page_limits;

  // Both cores announce the other side online (or offline).
  void link(SyncNode& a, SyncNode& b, bool online = true) {
    a.core->push(notice(a, b, online));
    b.core->push(notice(b, a, online));
  }

  // The next `times` requests `op` that `from` sends are not delivered: the
  // net answers them with a peer's error reply instead.
  void fail_requests(SyncNode& from, const std::string& op, int times) {
    std::lock_guard<std::mutex> l(route_mu_);
    failing_[{from.name, op}] = times;
  }

  // The next `times` requests `op` that `from` sends are lost on the way.
  void lose_requests(SyncNode& from, const std::string& op, int times) {
    std::lock_guard<std::mutex> l(route_mu_);
    losing_[{from.name, op}] = times;
  }

  // `local`'s core announces `remote` offline and at once online again (it
  // closed one of two links of the pair): `local` replaces its session of
  // `remote`, and `remote` hears nothing of it.
  void flap_one_side(SyncNode& local, SyncNode& remote) {
    local.core->push(notice(local, remote, false));
    local.core->push(notice(local, remote, true));
  }

  static std::string key_on(const SyncNode& local, const SyncNode& remote) {
    return peer_key(PeerRecord{local.id.uid, remote.id.uid, remote.host, remote.service, "tessra", true});
  }

  std::shared_ptr<Ed25519Keys> keys;
  std::atomic<int> sends{0};

 private:
  static ds::Value notice(const SyncNode& local, const SyncNode& remote, bool online) {
    return ds::map_value({{ds::text_value("type"), ds::text_value("peer")},
                          {ds::text_value("peer"), peer_value(local.id.uid, remote.id.uid, remote.host, remote.service, online)}});
  }

  std::optional<ds::Value> route(SyncNode& from, const std::string& op, const ds::Value& args, uint64_t id) {
    std::lock_guard<std::mutex> l(route_mu_);
    if (closing_) return std::nullopt;
    if (op != "peer.send") return err_reply(id, 300, "No method found: " + op);
    if (!args.is_array() || args.array.size() != 2) return err_reply(id, 311, "Invalid payload.");
    auto target = PeerRecord::from_value(args.array[0], false);
    if (!target) return err_reply(id, 311, "Invalid peer.");
    SyncNode* to = nullptr;
    for (auto& n : nodes_)
      if (n->host == target->rhid) to = n.get();
    if (!to) return err_reply(id, 311, "No connection.");
    if (take_one(losing_, from, args.array[1])) return ack_reply(id, ds::null_value());
    if (auto reply = failed_reply(from, args.array[1])) {
      from.core->push(ds::map_value(
          {{ds::text_value("type"), ds::text_value("frame")},
           {ds::text_value("peer"), peer_value(target->luid, target->ruid, target->rhid, target->rsid, std::nullopt)},
           {ds::text_value("data"), ds::bytes_value(encode_value(*reply))}}));
      return ack_reply(id, ds::null_value());
    }
    sends++;
    to->core->push(ds::map_value(
        {{ds::text_value("type"), ds::text_value("frame")},
         {ds::text_value("peer"), peer_value(target->ruid, target->luid, from.host, from.service, std::nullopt)},
         {ds::text_value("data"), args.array[1]}}));
    return ack_reply(id, ds::null_value());
  }

  using Counts = std::map<std::pair<std::string, std::string>, int>;  // (node name, op) -> how many more

  // The id of the request in `payload` when `counts` says it is one to
  // interfere with (and counts it); route_mu_ held.
  static std::optional<uint64_t> take_one(Counts& counts, const SyncNode& from, const ds::Value& payload) {
    if (counts.empty() || !payload.is_bytes()) return std::nullopt;
    auto msg = ds::decode_cbor_item(payload.bytes);
    if (!msg || !msg.value().is_map()) return std::nullopt;
    const ds::Value* op = ds::map_get(msg.value().map, "op");
    const ds::Value* rid = ds::map_get(msg.value().map, "id");
    if (!op || !op->is_text() || !rid || !rid->is_integer()) return std::nullopt;
    auto it = counts.find({from.name, op->text});
    if (it == counts.end() || it->second <= 0) return std::nullopt;
    it->second--;
    return uint64_t(rid->integer);
  }

  // The error reply for a request of `from` that is to fail (see
  // fail_requests); route_mu_ held.
  std::optional<ds::Value> failed_reply(const SyncNode& from, const ds::Value& payload) {
    auto id = take_one(failing_, from, payload);
    if (!id) return std::nullopt;
    return dispatch_error_reply(*id, 500, "injected failure");
  }

  std::string base_;
  std::mutex route_mu_;  // guards closing_, failing_ and losing_; held while a payload is handed on
  bool closing_ = false;
  Counts failing_;
  Counts losing_;
  std::vector<std::unique_ptr<SyncNode>> nodes_;
};

}  // namespace quor::testing
