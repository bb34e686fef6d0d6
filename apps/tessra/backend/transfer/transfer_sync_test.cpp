// Two backends, each with its own store, stand-in core, AppClient and sync
// runner, with the transfer start on either side of the sync start as the
// backend start does it, and joined by an in-process
// "peer.send": a document shared by one names a file that the other fetches.
#include <gtest/gtest.h>

#include "document-store/render_sqlite.h"
#include "document-store/testing/edit_test_fixture.h"
#include "document-store/testing/received_test_fixture.h"
#include "quor-sdk/fake_core_for_tests.h"
#include "quor-sdk/sync/sync_runner.h"
#include "quor-sdk/sync/sync_test_signer.h"
#include "tessra/backend/transfer/test_support.h"
#include "tessra/backend/transfer/transfer_methods.h"
#include "tessra/backend/transfer/transfer_start.h"

namespace tessra::transfer {
namespace {

using namespace test;
using ds::testing_fixture::Ed25519Keys;
using ds::testing_fixture::Identity;
using quor::testing::KeySigner;

// "post": a title and a file reference {hash, name, type}.
ds::TypeSpec post_spec() {
  // The title is the one field marked required here, so share_post sets it on the document it
  // builds.
  ds::TypeSpec post_type;
  post_type.name = "post";
  ds::FieldSpec title;
  title.required = true;
  post_type.fields["title"] = title;
  ds::FieldSpec file;
  file.kind = ds::FieldKind::Object;
  file.properties = ds::FieldMap{{"hash", ds::FieldSpec{}}, {"name", ds::FieldSpec{}}, {"type", ds::FieldSpec{}}};
  post_type.fields["file"] = file;
  return post_type;
}

// One side of the test. Members are destroyed in reverse order of declaration, so the worker,
// whose destructor closes the queue and joins the thread, goes before the queue, the signal
// recorder, the store and the directory that a download uses.
struct Backend {
  TempDir dir;
  Identity id;
  ds::Bytes host, service;
  std::shared_ptr<ds::SqlitePersistence> persistence;
  std::shared_ptr<ds::DocumentStore> store;
  std::unique_ptr<quor::testing::FakeCore> core;
  quor::SharedAppClient app;
  SignalRecorder signals;
  quor::RpcServer web;  // the web interface's server
  uint64_t web_session = web.add_session();
  std::shared_ptr<TransferQueue> transfers;
  std::shared_ptr<quor::SyncState> sync;
  std::shared_ptr<TransferWorker> worker;
  std::mutex roots_mu;
  std::vector<ds::Hash32> roots;

  // Returns the "data" of the first reply frame. The operation has to answer before dispatch
  // returns and its reply has to carry "data"; at(0) throws when no frame was logged.
  ds::Value rpc(const std::string& op, ds::Value args) {
    ReplyLog log;
    web.dispatch(call(op, std::move(args)), log.sink(), web_session);
    return *ds::map_get(log.frames().at(0).map, "data");
  }
  // The file reference of a post stored here, or nothing yet.
  std::optional<std::string> file_of(const ds::Hash32& root) {
    // A failed read and an absent row both give nothing, so a caller can poll this until sync has
    // stored the post.
    auto row = persistence->get_document(root);
    if (!row || !row.value()) return std::nullopt;
    const ds::Value* f = row.value()->doc.get("file");
    if (!f || !f->is_map()) return std::nullopt;
    const ds::Value* h = ds::map_get(f->map, "hash");
    return h && h->is_text() ? std::optional<std::string>(h->text) : std::nullopt;
  }
};

class Net {
 public:
  // Setting closing_ under mu_ lets a payload that is being handed on finish first; from then on
  // route returns at once. Otherwise a backend that is still running could push into a core that
  // has already been reset.
  ~Net() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closing_ = true;
    }
    for (auto& n : nodes_) n->core.reset();
  }

  // The seed sets the identity and the addresses: seed 1 gives a host of 32 bytes 0xa1 and a
  // service of 32 bytes 0xb1. Each backend needs its own seed, because route finds the receiver by
  // host alone. The returned reference, also captured by the callbacks below, outlives growth of
  // nodes_ since the vector holds pointers.
  Backend& add(uint8_t seed) {
    nodes_.push_back(std::make_unique<Backend>());
    Backend& n = *nodes_.back();
    n.id = keys_->add(seed);
    n.host = ds::Bytes(32, uint8_t(0xa0 + seed));
    n.service = ds::Bytes(32, uint8_t(0xb0 + seed));
    n.persistence = ds::open_sqlite_persistence((n.dir.path() / "ds.db").string()).value();
    n.store = std::make_shared<ds::DocumentStore>(n.persistence);
    n.store->renderer = ds::open_rendered_db((n.dir.path() / "rendered.db").string())->renderer;
    // Every backend verifies with the same key set, so b can check a signature made with a's key.
    n.store->verifier = keys_;
    n.store->signer = std::make_shared<KeySigner>(keys_, n.id);
    EXPECT_TRUE(n.store->register_types(post_spec(), ds::TimeFieldName::by_default(), ds::TimeFieldName::by_default()));
    // The handler carries n along as the sender, which route needs to fill in the return address
    // of a frame.
    n.core = std::make_unique<quor::testing::FakeCore>(
        [this, &n](const std::string& op, const ds::Value& args, uint64_t id) { return route(n, op, args, id); });
    auto client = quor::AppClient::connect_fd(n.core->take_app_end(), "tessra", quor::RegisterOptions{{"tessra"}, false},
                                              std::nullopt);
    EXPECT_TRUE(client.ok());
    n.app = quor::make_shared_app_client(std::move(client.value()));

    // The backend start's order: the queue, sync with the queue's peer hooks,
    // then file serving on the protocol's server and the worker.
    n.transfers = open_transfers(n.dir.path(), n.signals.emitter());
    quor::SyncOptions sync;
    sync.roots_provider = [&n](const ds::Bytes&) {
      std::lock_guard<std::mutex> l(n.roots_mu);
      return n.roots;
    };
    sync.progress = std::make_shared<quor::MemoryCursorStore>();
    // The hooks hold the queue weakly, so sync does not keep it alive; a notice that comes after
    // its end does nothing.
    std::weak_ptr<TransferQueue> weak = n.transfers;
    sync.on_peer_online = [weak](const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) {
      if (auto q = weak.lock()) transfer_peer_online(*q, peer, std::move(client));
    };
    sync.on_peer_offline = [weak](const quor::PeerRecord& peer) {
      if (auto q = weak.lock()) transfer_peer_offline(*q, peer);
    };
    auto started = quor::SyncRunner::start(n.app, "tessra", n.store, std::move(sync));
    EXPECT_TRUE(started.ok());
    // EXPECT_TRUE does not leave the function, so this return keeps a failed start from being
    // unpacked below.
    if (!started) return n;
    n.sync = started.value().first;
    TransferStartOptions options;
    // An item may take 3 s to come before the attempt counts as a dropped link, and a hash that
    // found no peer online is tried again after 20 ms.
    options.worker.item_timeout = std::chrono::milliseconds(3000);
    options.worker.nopeer_pause = std::chrono::milliseconds(20);
    // The second half of the started pair is the sync protocol's server, on which the other
    // backend's "document.file" requests arrive.
    n.worker = start_transfers(n.transfers, started.value().second, n.signals.emitter(), options).value();
    // The web server gets the same queue that the worker pops, so a transfer.add sent through rpc
    // leads to a download.
    register_transfer_methods(n.web, n.transfers);
    return n;
  }

  // Each side learns of the other only from its own core, so both need a notice.
  void link(Backend& a, Backend& b) {
    a.core->push(notice(a, b));
    b.core->push(notice(b, a));
  }

  // A post by a, shared with b, signed and stored on a.
  ds::Hash32 share_post(Backend& a, const Backend& b, const files::FileMeta& file) {
    // The fields must all be set before hashable_view, because the root is the SHA-256 of those
    // bytes and the signature is made over that root. The time 100 stands in the document, the log
    // entry and the signing payload, and has to be the same in all three.
    ds::Document doc = ds::testing_fixture::jdoc(R"({"_type":"post","write":{"*":"any"}})");
    doc.set("title", ds::text_value("holiday"));
    doc.set("time", ds::int_value(100));
    doc.set("file", ds::map_value({{text("hash"), text(file.hash)}, {text("name"), text(file.name)},
                                   {text("type"), text(file.type)}}));
    doc.set("share", ds::map_value({{text("users"), ds::map_value({{text(ds::to_hex(b.id.uid)), ds::bool_value(true)}})}}));
    doc.set("uid", ds::bytes_value(a.id.uid));
    ds::Bytes bytes = ds::hashable_view(doc).value();
    ds::Hash32 root = ds::sha256_digest(bytes);
    ds::LogEntry e;
    e.hash = root;
    e.root = root;
    e.doc_type = "post";
    e.time = 100;
    e.received_at = 10;
    e.cbor = bytes;
    e.signatures = std::vector<ds::SignatureEntry>{keys_->sign(a.id, root, ds::signing_payload("post", 100).value())};
    EXPECT_TRUE(a.persistence->append_log(e).ok());
    // The row is decoded from the hashed bytes, so the stored document matches its log entry.
    EXPECT_TRUE(a.persistence->put_document(root, ds::DocumentRow{ds::decode_cbor(bytes).value(), a.id.uid, root}).ok());
    return root;
  }

 private:
  ds::Value notice(const Backend& local, const Backend& remote) {
    return ds::map_value({{text("type"), text("peer")},
                          {text("peer"), peer_value(local.id.uid, remote.id.uid, remote.host, remote.service, true)}});
  }
  // The fields are seen from the receiving side: luid is its own user, and ruid, rhid and rsid
  // belong to the other. Notices carry "online"; frames leave it out.
  static ds::Value peer_value(const ds::Bytes& luid, const ds::Bytes& ruid, const ds::Bytes& rhid,
                              const ds::Bytes& rsid, std::optional<bool> online) {
    ds::Map m{{text("luid"), ds::bytes_value(luid)}, {text("ruid"), ds::bytes_value(ruid)},
              {text("rhid"), ds::bytes_value(rhid)}, {text("rsid"), ds::bytes_value(rsid)},
              {text("protocol"), text("tessra")}};
    if (online) m.push_back({text("online"), ds::bool_value(*online)});
    return ds::map_value(std::move(m));
  }
  // Plays the network between the cores: the payload of a "peer.send" [peer, data] is pushed to
  // the backend whose host matches, and other operations get an error reply.
  std::optional<ds::Value> route(Backend& from, const std::string& op, const ds::Value& args, uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    if (closing_) return std::nullopt;
    if (op != "peer.send") return quor::testing::err_reply(id, 300, "No method found: " + op);
    if (!args.is_array() || args.array.size() != 2) return quor::testing::err_reply(id, 311, "Invalid payload.");
    auto target = quor::PeerRecord::from_value(args.array[0], false);
    if (!target) return quor::testing::err_reply(id, 311, "Invalid peer.");
    for (auto& n : nodes_)
      if (n->host == target->rhid) {
        // The users swap places for the receiver. When a sends to b, the target has luid a and
        // ruid b; b gets luid b and ruid a, with a's host and service, so its answer finds the way
        // back.
        n->core->push(ds::map_value({{text("type"), text("frame")},
                                     {text("peer"), peer_value(target->ruid, target->luid, from.host, from.service,
                                                               std::nullopt)},
                                     {text("data"), args.array[1]}}));
        return quor::testing::ack_reply(id, ds::null_value());
      }
    return quor::testing::err_reply(id, 311, "No connection.");
  }

  std::shared_ptr<Ed25519Keys> keys_ = std::make_shared<Ed25519Keys>();
  std::mutex mu_;  // guards closing_; held while a payload is handed on
  bool closing_ = false;
  // Declared last so that the backends are destroyed first, while the keys and the mutex they may
  // still use exist.
  std::vector<std::unique_ptr<Backend>> nodes_;
};

TEST(TransferOverSync, FileOfASharedDocumentIsFetchedFromThePeer) {
  Net net;
  Backend& a = net.add(1);
  Backend& b = net.add(2);
  // Two full chunks and one of a single byte, so the file takes several chunks and ends in a short
  // one.
  std::string content = files::test::pattern_bytes(2 * kChunkSize + 1);
  auto meta = files::ingest_bytes(a.dir.path(), content, "holiday.mp4", "video/mp4").value();
  ds::Hash32 root = net.share_post(a, b, meta);
  net.link(a, b);

  // The hash is read from b's own copy of the post, so the transfer can be added only once sync
  // has delivered it.
  ASSERT_TRUE(wait_for([&] { return b.file_of(root).has_value(); }));
  EXPECT_EQ(b.rpc("transfer.add", ds::array_value({text(*b.file_of(root))})), ds::bool_value(true));
  // Waiting for either outcome ends the wait as soon as the download fails, and the next line then
  // reports it.
  ASSERT_TRUE(wait_for([&] { return !b.signals.of("download.complete").empty() || !b.signals.of("download.failed").empty(); }));
  ASSERT_EQ(b.signals.of("download.complete").size(), 1u);
  // No further wait is needed: the worker emits "download.complete" after it has renamed the file
  // into place, written its metadata and marked the record completed.
  EXPECT_EQ(files::test::read_file(b.dir.path() / "files" / meta.hash), content);
  EXPECT_EQ(files::read_file_meta(b.dir.path(), meta.hash), meta);
  ds::Value listed = b.rpc("transfer.list", ds::array_value());
  ASSERT_EQ(listed.map.size(), 1u);
  EXPECT_EQ(*ds::map_get(listed.map[0].value.map, "status"), text("completed"));
}

}  // namespace
}  // namespace tessra::transfer
