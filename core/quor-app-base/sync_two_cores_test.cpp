// Document sync between backends, each attached to a real quor-core of its
// own, the cores contacts of each other over loopback: a shared document
// reaches the other side, an edit costs one pull, the pull cursors outlive a
// restart, and edits travel on through a node in the middle.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "document-store/json_form.h"
#include "document-store/render_sqlite.h"
#include "quor-app-base/rpc_assembly.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "quor-app-base/sync_startup.h"
#include "quor-app-base/test_support.h"
#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_options.h"

namespace appbase {
namespace {

using namespace appbase::testing;
using quor_test::CborOut;

const std::string kAppName = "Tessra";
const std::string kProtocol = "tessra";

// The service id the core gives an application registered under kAppName.
quor_test::Bytes app_wsid() {
  quor_test::Bytes w(32, 0);
  for (size_t i = 0; i < kAppName.size(); i++) w[i] = static_cast<uint8_t>(kAppName[i]);
  return w;
}

// A "document.pull" this node answered: the root and the cursor asked from.
struct PullAsked {
  ds::Hash32 root;
  int64_t since;
};

// One machine: a core in its own directory and the backend attached to it.
struct Node {
  std::string name;
  std::string dir = quor_test::make_temp_dir("sync-two-cores-");
  std::string state() const { return dir + "/state"; }
  std::string sock;
  uint16_t peer_port = 0;
  std::unique_ptr<quor_test::CoreProcess> core;
  quor_test::Bytes uid, hid;
  quor_test::Bytes exported;  // the identity document, for the other cores

  std::shared_ptr<SignalBus> bus;
  ds::RenderedDb rendered;
  std::shared_ptr<Services> services;
  std::shared_ptr<SyncProgress> progress;
  std::optional<SyncStarted> sync;
  std::unique_ptr<Window> window;

  // Held by the sync callbacks too, which may outlive the node.
  struct Watched {
    std::mutex mu;  // guards roots, asked and discovers
    std::vector<ds::Hash32> roots;
    std::vector<PullAsked> asked;
    std::vector<int64_t> discovers;  // the `since` of each discover page served
    // Runs before a discover page is built, outside mu (a test holds a page back).
    std::function<void(int64_t since)> before_discover;
  };
  std::shared_ptr<Watched> watched = std::make_shared<Watched>();

  ~Node() {
    window.reset();
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void follow(const ds::Hash32& root) {
    std::lock_guard<std::mutex> l(watched->mu);
    watched->roots.push_back(root);
  }
  std::vector<PullAsked> pulls_asked() {
    std::lock_guard<std::mutex> l(watched->mu);
    return watched->asked;
  }
  uint64_t pulls() const { return sync ? sync->state->pulls_started() : 0; }
  std::vector<int64_t> discovers() {
    std::lock_guard<std::mutex> l(watched->mu);
    return watched->discovers;
  }

  // The rendered content of document `root` of type note, "" when absent.
  std::string rendered_note(const ds::Hash32& root) {
    auto db = rendered.handle->lock();
    if (!db) return "";
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2((*db)->get(), "SELECT content FROM note WHERE hash = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_blob(st, 1, root.data(), static_cast<int>(root.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
};

void start_core(Node& n, const std::string& sock_name) {
  n.sock = n.dir + "/" + sock_name;
  n.peer_port = quor_test::free_tcp_port();
  n.core = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, n.dir,
      std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock});
  ASSERT_TRUE(n.core->wait_output("App transport: unix:" + n.sock)) << n.core->output();
}

// The identity, made under the backend's own service id so that the backend
// later registers as the core's admin application, with a host record naming
// this core's peer port.
void make_identity(Node& n) {
  auto app = quor_test::AppClient::connect_unix(n.sock);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->register_app(app_wsid(), kAppName, {}, true));
  auto id = quor_test::make_reachable_identity(*app, n.name, n.peer_port);
  ASSERT_TRUE(id) << n.core->output();
  n.uid = id->uid;
  n.hid = id->hid;
  n.exported = id->exported;
}

// The backend: services with their store, rendered.db, sync_progress.db and
// sync. As the application does, every change here (a local write or an
// injected record) is announced to this node's followers.
void start_backend(Node& n) {
  n.bus = SignalBus::create();
  auto rendered = ds::open_rendered_db(n.dir + "/rendered.db");
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  n.rendered = rendered.value();
  StartOptions options;
  options.core = SocketClient{n.sock};
  options.protocols = {kProtocol};
  options.admin = true;
  ::testing::internal::CaptureStderr();
  auto services = init_services(n.state(), options, kAppName, make_render_notifier(n.rendered.renderer, n.bus));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.ok()) << services.error();
  n.services = std::make_shared<Services>(std::move(services.value()));
  auto progress = open_sync_progress(n.state());
  ASSERT_TRUE(progress.ok()) << progress.error();
  n.progress = progress.value();

  quor::SyncOptions sync;
  sync.roots_provider = [w = n.watched](const ds::Bytes&) {
    std::lock_guard<std::mutex> l(w->mu);
    return w->roots;
  };
  sync.progress = progress_cursors(n.progress);
  // The store's own pull, noting what the peers asked for.
  const auto store_pull = quor::with_store_defaults({}).pull;
  sync.store_ops.pull = [w = n.watched, store_pull](ds::DocumentStore& store, const ds::Hash32& root, int64_t since,
                                         std::span<const uint8_t> viewer, std::span<const uint8_t> luid,
                                         const std::optional<std::string>& type, const std::optional<uint64_t>& limit) {
    {
      std::lock_guard<std::mutex> l(w->mu);
      w->asked.push_back({root, since});
    }
    return store_pull(store, root, since, viewer, luid, type, limit);
  };
  const auto store_page = quor::with_store_defaults({}).discover_page;
  sync.store_ops.discover_page = [w = n.watched, store_page](ds::DocumentStore& store, std::span<const uint8_t> viewer,
                                                             std::span<const uint8_t> luid, int64_t since, int64_t upto,
                                                             const ds::PageLimits& limits) {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard<std::mutex> l(w->mu);
      w->discovers.push_back(since);
      hook = w->before_discover;
    }
    if (hook) hook(since);
    return store_page(store, viewer, luid, since, upto, limits);
  };
  n.sync = start_sync(*n.services, n.bus, kProtocol, std::move(sync));
  ASSERT_TRUE(n.sync.has_value());
  auto server = n.sync->server;
  n.bus->add_listener([server](const std::string& topic, const std::vector<ds::Value>&) {
    if (topic == "document.changed") server->broadcast("signals", ds::array_value({ds::text_value("document.changed")}));
  });

  auto assembly = build_rpc_server(n.state(), n.services, n.bus, AppContext{n.state() + "/files", n.rendered.handle},
                                   nullptr);
  n.window = std::make_unique<Window>(assembly.bridge);
}

// A one-off admin call on the node's core through the backend's own client.
platform::Result<ds::Value, std::string> core_call(Node& n, const std::string& op, ds::Value a) {
  auto app = n.services->app->lock();
  if (!app) return platform::fail(std::string("no app client"));
  auto r = (**app)->rpc()->request_within(op, std::move(a), std::chrono::milliseconds(5000));
  if (!r) return platform::fail(r.error().display());
  return r.value();
}

void import_contact(Node& n, const Node& other) {
  auto i = core_call(n, "identity.contact.import", ds::array_value({ds::bytes_value(other.exported)}));
  ASSERT_TRUE(i.ok()) << i.error();
  auto a = core_call(n, "identity.contact.add", ds::array_value({ds::bytes_value(n.uid), ds::bytes_value(other.uid)}));
  ASSERT_TRUE(a.ok()) << a.error();
}

std::string peer_key_of(const Node& local, const Node& remote) {
  return quor::peer_key(quor::PeerRecord{local.uid, remote.uid, remote.hid, app_wsid(), kProtocol, true});
}

// Both sides dial; done once each sync sees the other online.
void link(Node& a, Node& b) {
  import_contact(a, b);
  import_contact(b, a);
  ASSERT_TRUE(core_call(a, "connection.check", ds::array_value()).ok());
  ASSERT_TRUE(core_call(b, "connection.check", ds::array_value()).ok());
  ASSERT_TRUE(wait_for([&] { return a.sync->state->has_peer(peer_key_of(a, b)) && b.sync->state->has_peer(peer_key_of(b, a)); },
                       std::chrono::seconds(30)))
      << a.core->output() << "\n----\n" << b.core->output();
}

void start_node(Node& n, const std::string& name) {
  n.name = name;
  ASSERT_NO_FATAL_FAILURE(start_core(n, "core.sock"));
  ASSERT_NO_FATAL_FAILURE(make_identity(n));
  ASSERT_NO_FATAL_FAILURE(start_backend(n));
}

ds::Value uid_of(const Node& n) { return ds::bytes_value(n.uid); }

// A note anyone may retitle, shared with the given identities.
ds::Value shared_note(const std::string& title, const std::vector<const Node*>& with) {
  ds::Map users;
  for (const Node* n : with) users.push_back({ds::text_value(ds::to_hex(n->uid)), ds::bool_value(true)});
  return ds::map_value({{ds::text_value("title"), ds::text_value(title)},
                        {ds::text_value("write"), ds::map_value({{ds::text_value("title"), ds::text_value("any")}})},
                        {ds::text_value("share"), ds::map_value({{ds::text_value("users"), ds::map_value(std::move(users))}})}});
}

ds::Hash32 add_note(Node& n, const ds::Value& doc) {
  auto added = n.window->call("document.add", ds::array_value({uid_of(n), ds::text_value("note"), doc}));
  EXPECT_TRUE(added);
  const ds::Value h = added ? ack_data(*added) : ds::null_value();
  EXPECT_TRUE(h.is_bytes() && h.bytes.size() == 32) << (added ? *added : ds::null_value());
  ds::Hash32 root{};
  if (h.is_bytes() && h.bytes.size() == 32) std::copy(h.bytes.begin(), h.bytes.end(), root.begin());
  return root;
}

void retitle(Node& n, const ds::Hash32& root, const std::string& from, const std::string& to) {
  auto edited = n.window->call(
      "document.edit",
      ds::array_value({uid_of(n),
                       ds::map_value({{ds::text_value("hash"), ds::bytes_value(std::span<const uint8_t>(root))},
                                      {ds::text_value("title"), ds::text_value(from)}}),
                       ds::map_value({{ds::text_value("$set"),
                                       ds::map_value({{ds::text_value("title"), ds::text_value(to)}})}})}));
  ASSERT_TRUE(edited);
  ASSERT_TRUE(ack_data(*edited).is_bytes()) << *edited;
}

bool shows(Node& n, const ds::Hash32& root, const std::string& title) {
  return n.rendered_note(root).find("\"" + title + "\"") != std::string::npos;
}

// No pull stays under way on either side: a pull count that holds still a while.
void settle(Node& a, Node& b) {
  uint64_t pa = a.pulls(), pb = b.pulls();
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (a.pulls() == pa && b.pulls() == pb) {
      quiet++;
    } else {
      quiet = 0;
      pa = a.pulls();
      pb = b.pulls();
    }
  }
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

TEST(SyncTwoCores, SharedDocumentAndEditReachThePeerAndCursorsOutliveARestart) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  settle(a, b);

  // Discovered, its signature checked by B's core, injected and rendered.
  const auto wrote = std::chrono::steady_clock::now();
  const ds::Hash32 root = add_note(a, shared_note("first", {&b}));
  ASSERT_TRUE(wait_for([&] { return shows(b, root, "first"); }, std::chrono::seconds(30)));
  const double first_ms = ms_since(wrote);
  std::printf("shared document rendered on the peer after %.0f ms\n", first_ms);
  // What a user waits for; well over ten times the usual figure on loopback.
  EXPECT_LT(first_ms, 2000.0);
  auto row = b.services->store->persistence->get_document(root);
  ASSERT_TRUE(row.ok() && row.value());
  EXPECT_EQ(row.value()->luid, b.uid);
  b.follow(root);
  settle(a, b);

  // One edit, one pull.
  const uint64_t before = b.pulls();
  const auto edited = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(retitle(a, root, "first", "second"));
  ASSERT_TRUE(wait_for([&] { return shows(b, root, "second"); }, std::chrono::seconds(30)));
  const double edit_ms = ms_since(edited);
  std::printf("edit rendered on the peer after %.0f ms\n", edit_ms);
  EXPECT_LT(edit_ms, 2000.0);
  settle(a, b);
  EXPECT_EQ(b.pulls(), before + 1);

  // B's cursor for the root is in _ds_sync_progress.
  const std::string key = peer_key_of(b, a);
  const uint64_t cursor = b.progress->get(b.uid, root, key);
  ASSERT_GT(cursor, 0u);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((b.state() + "/sync_progress.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT since FROM _ds_sync_progress WHERE uid = ? AND root = ? AND peer = ?", -1,
                                 &st, nullptr),
              SQLITE_OK);
    const std::string uid_hex = ds::to_hex(b.uid), root_hex = ds::to_hex(root);
    sqlite3_bind_text(st, 1, uid_hex.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, root_hex.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(static_cast<uint64_t>(sqlite3_column_int64(st, 0)), cursor);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // B restarts: a new core process on the same directory and a new backend
  // on the same state. Its first pull of the root starts at the kept cursor.
  b.window.reset();
  b.core.reset();
  ASSERT_TRUE(wait_for([&] { return !a.sync->state->has_peer(peer_key_of(a, b)); }, std::chrono::seconds(30)));
  const size_t asked_before = a.pulls_asked().size();
  ASSERT_NO_FATAL_FAILURE(start_core(b, "core-again.sock"));
  ASSERT_NO_FATAL_FAILURE(start_backend(b));
  EXPECT_EQ(b.progress->get(b.uid, root, key), cursor);
  // B asks for a root only once it has changed: the edit made meanwhile.
  ASSERT_NO_FATAL_FAILURE(retitle(a, root, "second", "third"));
  ASSERT_TRUE(core_call(b, "connection.check", ds::array_value()).ok());
  ASSERT_TRUE(wait_for([&] { return a.pulls_asked().size() > asked_before; }, std::chrono::seconds(30)))
      << b.core->output();
  const PullAsked first = a.pulls_asked()[asked_before];
  EXPECT_EQ(first.root, root);
  EXPECT_EQ(static_cast<uint64_t>(first.since), cursor);

  // And sync goes on after the restart.
  ASSERT_TRUE(wait_for([&] { return shows(b, root, "third"); }, std::chrono::seconds(30)));
}

// Every log entry hash of the node's store.
std::set<ds::Hash32> logged_hashes(Node& n) {
  std::set<ds::Hash32> out;
  auto rows = n.services->store->persistence->log_after(0, INT64_MAX, SIZE_MAX);
  EXPECT_TRUE(rows.ok() && rows.value());
  if (rows && rows.value())
    for (const auto& e : *rows.value()) out.insert(e.hash);
  return out;
}

// A share several times the frame cap reaches the peer in pages. The peer is
// cut off while a page is held back on the sender; once back it asks from
// the discover cursor it kept, not from the start, and both sides end up
// holding the same records.
TEST(SyncTwoCores, AShareOfSeveralFrameCapsArrivesWholeAndACutOffShareGoesOnWhereItStood) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  // About 15 MiB of records, close to four frame caps, in few signatures.
  constexpr int kDocs = 2000;
  const std::string filler(7500, 'x');
  std::vector<ds::Hash32> roots;
  for (int i = 0; i < kDocs; i++) {
    roots.push_back(add_note(a, shared_note(std::to_string(i) + filler, {&b})));
    if (::testing::Test::HasFailure()) return;
  }

  // The third page is held back until B is gone.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool held = false, released = false;
  int pages = 0;
  a.watched->before_discover = [&](int64_t since) {
    std::unique_lock<std::mutex> l(gate_mu);
    if (since == 0 || held || ++pages < 2) return;
    held = true;
    gate_cv.notify_all();
    gate_cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });
  };
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  {
    std::unique_lock<std::mutex> l(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(l, std::chrono::seconds(120), [&] { return held; }));
  }
  b.window.reset();
  b.core.reset();
  const bool gone = wait_for([&] { return !a.sync->state->has_peer(peer_key_of(a, b)); }, std::chrono::seconds(30));
  {
    std::lock_guard<std::mutex> l(gate_mu);
    released = true;
    gate_cv.notify_all();
  }
  ASSERT_TRUE(gone);
  const size_t asked_before = a.discovers().size();

  ASSERT_NO_FATAL_FAILURE(start_core(b, "core-again.sock"));
  ASSERT_NO_FATAL_FAILURE(start_backend(b));
  const uint64_t kept = b.progress->get(b.uid, quor::kDiscoverCursor, peer_key_of(b, a));
  EXPECT_GT(kept, 0u);
  size_t held_back = 0;
  {
    const std::set<ds::Hash32> on_b = logged_hashes(b);
    for (const ds::Hash32& h : roots) held_back += on_b.count(h);
  }
  EXPECT_GT(held_back, 0u);
  EXPECT_LT(held_back, size_t(kDocs));
  ASSERT_TRUE(core_call(b, "connection.check", ds::array_value()).ok());
  ASSERT_TRUE(wait_for([&] { return a.discovers().size() > asked_before; }, std::chrono::seconds(30)))
      << b.core->output();
  EXPECT_EQ(uint64_t(a.discovers()[asked_before]), kept);

  // Pages land in the sender's order: once the last document is here, so is
  // every one before it.
  ASSERT_TRUE(wait_for([&] {
    auto last = b.services->store->persistence->get_document(roots.back());
    return last.ok() && last.value().has_value();
  }, std::chrono::seconds(300)));
  const std::set<ds::Hash32> on_b = logged_hashes(b);
  size_t missing = 0;
  for (const ds::Hash32& h : roots) missing += on_b.count(h) ? 0 : 1;
  EXPECT_EQ(missing, 0u);
  EXPECT_TRUE(shows(b, roots.front(), "0" + filler));
}

// A and C never meet; B is linked to both and relays what it holds. C's core
// knows A's identity (to check A's signatures) but is no contact of it.
TEST(SyncTwoCores, AnEditOnOneEndReachesTheOtherEndThroughTheMiddle) {
  Node a, b, c;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(start_node(c, "carol"));
  auto imported = core_call(c, "identity.contact.import", ds::array_value({ds::bytes_value(a.exported)}));
  ASSERT_TRUE(imported.ok()) << imported.error();
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_NO_FATAL_FAILURE(link(b, c));

  const ds::Hash32 root = add_note(a, shared_note("first", {&b, &c}));
  b.follow(root);
  c.follow(root);
  ASSERT_TRUE(wait_for([&] { return shows(c, root, "first"); }, std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(retitle(a, root, "first", "second"));
  ASSERT_TRUE(wait_for([&] { return shows(c, root, "second"); }, std::chrono::seconds(30)));
  EXPECT_FALSE(a.sync->state->has_peer(peer_key_of(a, c)));
  EXPECT_FALSE(c.sync->state->has_peer(peer_key_of(c, a)));
}

}  // namespace
}  // namespace appbase
