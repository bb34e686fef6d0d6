// The application base against the real core: start-up without a core,
// writes through the window bridge signed by the core, the embedded core.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "document-store/render_sqlite.h"
#include "quor-app-base/core_status.h"
#include "quor-app-base/rpc_assembly.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "quor-app-base/testing/test_support.h"
#include "quor-core/testing/quor_test_client.h"

namespace appbase {
namespace {

using namespace appbase::testing;
using quor_test::CborOut;

const std::string kAppName = "Tessra";

// Removes the directory and all it holds on destruction; the error_code overload keeps a file
// system error from throwing out of the destructor. The tests declare it before the core and the
// services, so it is destroyed after them.
struct TempDir {
  std::string path = quor_test::make_temp_dir("appbase-");
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Waits for the output line that names the Unix transport, so that a caller can connect straight
// away. If the line does not come, the failure is recorded with the core's output and the process
// is still returned: the ASSERT_ macros need a function returning void.
std::unique_ptr<quor_test::CoreProcess> start_core(const std::string& dir, const std::string& sock) {
  auto core = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, dir,
      std::vector<std::string>{"-l", "-b", "-p", std::to_string(quor_test::free_tcp_port()), "-t", "unix:" + sock});
  EXPECT_TRUE(core->wait_output("App transport: unix:")) << core->output();
  return core;
}

// Encodes what `fill` writes as the elements of one CBOR array, the argument list of a request.
// The array is opened and closed here, so `fill` adds elements only and must close whatever it
// opens itself.
quor_test::Bytes args_of(const std::function<void(CborOut&)>& fill) {
  CborOut o;
  o.begin_array();
  fill(o);
  o.end();
  return o.data();
}

// A last line without a newline still counts, and an empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The admin right keeps its default here, which the start-up line checked below shows as false;
// the Backend fixture turns it on for itself.
StartOptions socket_options(const std::string& sock) {
  StartOptions o;
  o.core = SocketClient{sock};
  o.protocols = {"tessra"};
  return o;
}

// True only when a request has gone to the core and come back without an error. The app lock is
// held for the whole request, and the two-second limit lets a polling caller try again while the
// core is away.
bool core_answers(const Services& s) {
  auto access = s.app->lock();
  if (!access) return false;
  auto r = (**access)->rpc()->request_within("identity.list", ds::array_value(), std::chrono::milliseconds(2000));
  return r.ok();
}

// Nothing listens on the socket when the services start. The same services object must then attach
// by itself once a core appears at that path, without a second call of init_services.
TEST(AppBaseProcess, StartsWithoutCoreInReconnectingModeAndAttachesLater) {
  TempDir dir;
  const std::string sock = dir.path + "/core.sock";
  const std::string state = dir.path + "/state";

  ::testing::internal::CaptureStderr();
  auto services = init_services(state, socket_options(sock), kAppName, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.ok()) << services.error();

  // rfind with position 0 can match only at the start of a line, so this keeps the lines that
  // begin with quor-. Anything else written to stderr does not upset the exact count of four.
  std::vector<std::string> quor_lines;
  for (const auto& l : lines_of(err))
    if (l.rfind("quor-", 0) == 0) quor_lines.push_back(l);
  ASSERT_EQ(quor_lines.size(), 4u) << err;
  EXPECT_EQ(quor_lines[0], "quor-app-base: state dir = " + state);
  EXPECT_EQ(quor_lines[1], "quor-app-base: connecting to the core at " + sock + " (admin=false)");
  // The error text inside the brackets is left open: the line is checked by its start and, below,
  // by its tail.
  EXPECT_EQ(quor_lines[2].rfind("quor-core not reachable at " + sock + " (io: ", 0), 0u) << quor_lines[2];
  EXPECT_NE(quor_lines[2].find("); starting in reconnecting mode"), std::string::npos);
  EXPECT_EQ(quor_lines[3], "quor-app-base: services initialised (socket-client)");
  EXPECT_TRUE(std::filesystem::exists(state + "/ds.db"));
  // The store has its signer and verifier from the start, though no core has answered yet.
  ASSERT_TRUE(services->store->signer && services->store->verifier);

  // While reconnecting, requests fail rather than hang.
  EXPECT_FALSE(core_answers(services.value()));

  // The core opens the very path the backend was given. The polling allows 20 seconds, since the
  // backend picks its own moment for the next attempt.
  auto core = start_core(dir.path, sock);
  EXPECT_TRUE(wait_for([&] { return core_answers(services.value()); }, std::chrono::seconds(20)))
      << core->output();
}

// A core that takes the connection and never says "ready" must not hold
// the start-up: after the bounded wait it counts as a failed attempt.
TEST(AppBaseProcess, SilentCoreEndsTheReadyWaitAndStartsReconnecting) {
  TempDir dir;
  const std::string sock = dir.path + "/silent.sock";
  // This socket listens but never accepts. The kernel completes a connect as long as the backlog
  // of 4 has room, so the client gets a connection on which no byte ever arrives, unlike a missing
  // socket, where connect itself fails.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field holds, into a zeroed struct, leaves the path
  // NUL-terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ::testing::internal::CaptureStderr();
  auto services = init_services(dir.path + "/state", socket_options(sock), kAppName, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(listener);
  ASSERT_TRUE(services.ok()) << services.error();
  // The timeout text proves that the connection was made and the wait for the core ran into its
  // limit; a refused connection would give a different reason. The test therefore takes about ten
  // seconds.
  EXPECT_NE(err.find("quor-core not reachable at " + sock + " (request timed out after 10s); starting in reconnecting mode"),
            std::string::npos)
      << err;
}

// While the core is away, the status loop retries its subscription no more
// than once a second.
TEST(AppBaseProcess, StatusLoopRetriesAtMostOncePerSecond) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto services = init_services(dir.path + "/state", socket_options(dir.path + "/none.sock"), kAppName, nullptr);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.ok());
  auto shared = std::make_shared<Services>(std::move(services.value()));
  // The lambda gives the app lock back when it returns, so the test keeps only the rpc client and
  // holds no lock while the status loop works.
  auto rpc = [&] {
    auto a = shared->app->lock();
    return (**a)->rpc();
  }();
  auto bus = SignalBus::create();
  std::atomic<int> disconnected{0};
  bus->add_listener([&](const std::string& t, const std::vector<ds::Value>& p) {
    if (t == "core.connected" && !p.empty() && p[0] == ds::bool_value(false)) ++disconnected;
  });
  // Request ids serve as the count of attempts: the number is read before the loop starts and
  // again after it has run for a while.
  const uint64_t first_id = rpc->next_request_id();
  spawn_core_status_loop(bus, shared);
  ASSERT_TRUE(wait_for([&] { return disconnected.load() == 1; }, std::chrono::seconds(5)));
  // Measuring the absence of a spin needs time to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The 1.5 seconds leave room for attempts at about 0 and 1 seconds, which a difference of 3
  // covers. A loop that retried without a pause would use up far more ids.
  EXPECT_LE(rpc->next_request_id() - first_id, 3u);
  // The lost connection is announced once and not again with each failed retry.
  EXPECT_EQ(disconnected.load(), 1);
}

TEST(AppBaseProcess, UnusableSocketPathsAreAnUnreachableCore) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
  };
  // On Linux sun_path has 108 bytes, the closing NUL included, so "/tmp/" (5) plus 103 letters is
  // one byte too long. The last row states its length of 8, because a string built from the bare
  // literal would end at the NUL, as "/tmp/a".
  const Case cases[] = {
      {"empty", ""},
      {"108 bytes", "/tmp/" + std::string(103, 'x')},
      {"holds NUL", std::string("/tmp/a\0b", 8)},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The services of one round are destroyed at the end of the loop body, before the next round
    // opens the same state directory again.
    auto services = init_services(dir.path + "/state", socket_options(c.path), kAppName, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(services.ok()) << c.name << ": " << services.error();
    EXPECT_NE(err.find("starting in reconnecting mode"), std::string::npos) << c.name << ": " << err;
  }
}

TEST(AppBaseProcess, StateDirThatCannotBeMadeFailsBeforeTheCoreLines) {
  TempDir dir;
  // A plain file in the place of a parent directory makes the creation fail for every user,
  // whereas missing permissions would not stop a test run as root.
  const std::string file = dir.path + "/plain-file";
  { std::ofstream(file) << "x"; }
  ::testing::internal::CaptureStderr();
  auto services = init_services(file + "/state", socket_options(dir.path + "/s"), kAppName, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(services.ok());
  EXPECT_EQ(services.error().rfind("create state dir " + file + "/state: ", 0), 0u) << services.error();
  // Not even the "state dir" line may appear: the directory has to exist before anything is
  // reported about it or the core.
  EXPECT_EQ(err.find("quor-app-base:"), std::string::npos) << err;
}

// Asks through a connection of its own. WAL mode is recorded in the database file, so it shows
// here although another connection set it. Any failure gives an empty string, which then fails the
// comparison with "wal".
std::string journal_mode(const std::string& path) {
  sqlite3* db = nullptr;
  std::string mode;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The column text belongs to the statement, so it has to be copied into `mode` before this
    // call. Finalizing a null statement, as left by a failed prepare, does nothing.
    sqlite3_finalize(st);
  }
  // sqlite3_open usually hands back a handle even when it fails, so the close stands outside the
  // success branch; closing null does nothing.
  sqlite3_close(db);
  return mode;
}

TEST(AppBaseProcess, RenderedAndSyncProgressDatabasesAreInWalMode) {
  TempDir dir;
  auto rendered = ds::open_rendered_db(dir.path + "/rendered.db");
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  auto progress = open_sync_progress(dir.path);
  ASSERT_TRUE(progress.ok()) << progress.error();
  EXPECT_EQ(journal_mode(dir.path + "/rendered.db"), "wal");
  EXPECT_EQ(journal_mode(dir.path + "/sync_progress.db"), "wal");
}

// A started backend attached to a running core, with one identity created
// by it.
class Backend : public ::testing::Test {
 protected:
  // The order matters: the core must be listening before the services start, the bus and the
  // rendered database must exist before the notifier is made from them, and the identity comes
  // before any document call. A failed ASSERT_ here makes googletest skip the test body.
  void SetUp() override {
    sock_ = dir_.path + "/core.sock";
    core_ = start_core(dir_.path, sock_);
    const std::string state = dir_.path + "/state";
    bus_ = SignalBus::create();
    auto rendered = ds::open_rendered_db(dir_.path + "/rendered.db");
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    // The core binds no operation that grants an identity to an application
    // yet, so the backend registers first with the admin right and creates
    // alice itself.
    StartOptions options = socket_options(sock_);
    options.admin = true;
    auto services = init_services(state, options, kAppName, make_render_notifier(rendered->renderer, bus_));
    ASSERT_TRUE(services.ok()) << services.error();
    services_ = std::make_shared<Services>(std::move(services.value()));
    {
      // The enclosing block gives the app lock back before the services are handed on to the RPC
      // server.
      auto app = services_->app->lock();
      ASSERT_TRUE(app.ok());
      auto created = (**app)->rpc()->request("identity.create", ds::array_value({ds::text_value("alice")}));
      ASSERT_TRUE(created.ok()) << created.error().display();
      const ds::Value* u = entry(created.value(), "uid");
      ASSERT_TRUE(u && u->is_bytes());
      // The core chose this uid. It is kept as plain bytes, and uid() wraps it as the first
      // argument of the document calls below.
      uid_ = u->bytes;
    }
    // Another application checks the signatures.
    checker_ = quor_test::AppClient::connect_unix(sock_);
    ASSERT_TRUE(checker_ && checker_->register_app(quor_test::wsid_of(9), "checker", {"tessra"}, false));

    auto assembly = build_rpc_server(state, services_, bus_, AppContext{state + "/files", rendered->handle}, nullptr);
    window_ = std::make_unique<Window>(assembly.bridge);
  }

  // Asks the core over the checker's own connection, so the answer does not depend on the
  // backend's verifier. The arguments go by position: uid, hash, signature, signer id, claim. The
  // last two are dereferenced, so the entry must carry both. No answer counts as not verified.
  bool core_verifies(const ds::Hash32& hash, const ds::SignatureEntry& e) {
    auto r = checker_->call("identity.verify", args_of([&](CborOut& o) {
                            o.bytes(e.uid).bytes(quor_test::Bytes(hash.begin(), hash.end())).bytes(e.sign);
                            o.bytes(*e.signer_id).bytes(*e.claim);
                          }));
    return r && r->boolean("data") == true;
  }

  // A missing or unreadable entry is recorded as a failure and gives a default LogEntry, so the
  // caller carries on with that value.
  ds::LogEntry log_entry(const ds::Hash32& h) {
    auto e = services_->store->persistence->get_log_entry(h);
    EXPECT_TRUE(e.ok() && e.value());
    return e.ok() && e.value() ? *e.value() : ds::LogEntry{};
  }

  // Anything but exactly 32 bytes gives a hash of zeros instead of a failure, so a test that
  // depends on the size has to check it first.
  static ds::Hash32 as_hash(const ds::Value& v) {
    ds::Hash32 h{};
    if (v.is_bytes() && v.bytes.size() == 32) std::copy(v.bytes.begin(), v.bytes.end(), h.begin());
    return h;
  }
  ds::Value uid() const { return ds::bytes_value(uid_); }

  // Members are destroyed in reverse order: the window goes first, then the fixture's hold on the
  // services and the bus, then the checker, the core process and last the directory. Keep dir_ and
  // core_ ahead of whatever uses them.
  TempDir dir_;
  std::string sock_;
  std::unique_ptr<quor_test::CoreProcess> core_;
  std::unique_ptr<quor_test::AppClient> checker_;
  quor_test::Bytes uid_;
  std::shared_ptr<SignalBus> bus_;
  std::shared_ptr<Services> services_;
  std::unique_ptr<Window> window_;
};

// Anyone may change the title and delete the note.
ds::Value note(const std::string& title) {
  return ds::map_value({{ds::text_value("title"), ds::text_value(title)},
                        {ds::text_value("write"), ds::map_value({{ds::text_value("title"), ds::text_value("any")},
                                                                 {ds::text_value("$delete"), ds::text_value("any")}})}});
}
ds::Value title(const std::string& t) { return ds::map_value({{ds::text_value("title"), ds::text_value(t)}}); }

// Takes one note through add, a refused edit, an edit, a save, a save without changes and a
// delete. The genesis hash h0 names the document throughout, while h1 and h2 are the hashes of the
// log entries that the edit and the save added.
TEST_F(Backend, DocumentWritesThroughTheBridgeAreSignedByTheCore) {
  // Subscribes before the first write, so that the count at the end covers all of them.
  const uint64_t signals = window_->send("signals", ds::array_value());

  // Read before the call, this is a lower bound for the received_at of the genesis entry.
  const uint64_t before = ds::now_millis();
  auto added = window_->call("document.add", ds::array_value({uid(), ds::text_value("note"), note("a")}));
  ASSERT_TRUE(added);
  const ds::Value h0 = ack_data(*added);
  ASSERT_TRUE(h0.is_bytes() && h0.bytes.size() == 32) << *added;
  const ds::Hash32 root = as_hash(h0);

  // The genesis: signed by the core for the granted identity, logged at this
  // node's clock.
  auto genesis = log_entry(root);
  ASSERT_TRUE(genesis.signatures && genesis.signatures->size() == 1);
  EXPECT_EQ(genesis.signatures->front().uid, uid_);
  EXPECT_TRUE(core_verifies(root, genesis.signatures->front()));
  EXPECT_GE(genesis.received_at, int64_t(before));
  auto row = services_->store->persistence->get_document(root);
  ASSERT_TRUE(row.ok() && row.value());
  EXPECT_EQ(row.value()->luid, uid_);
  EXPECT_TRUE(row.value()->doc.get("signed"));

  // A filter that no longer holds is stale.
  auto stale = window_->call("document.edit",
                             ds::array_value({uid(),
                                              ds::map_value({{ds::text_value("hash"), h0},
                                                             {ds::text_value("title"), ds::text_value("zzz")}}),
                                              ds::map_value({{ds::text_value("$set"), title("b")}})}));
  ASSERT_TRUE(stale);
  // The document exists, but its title is "a" and not "zzz". The refusal comes back as an ordinary
  // reply holding an error, which is why `stale` itself is set.
  EXPECT_EQ(err_code(*stale), ds::int_value(409)) << *stale;
  EXPECT_EQ(err_msg(*stale).rfind("document.edit: stale filter: ", 0), 0u) << err_msg(*stale);

  auto edited = window_->call("document.edit",
                              ds::array_value({uid(),
                                               ds::map_value({{ds::text_value("hash"), h0},
                                                              {ds::text_value("title"), ds::text_value("a")}}),
                                               ds::map_value({{ds::text_value("$set"), title("b")}})}));
  ASSERT_TRUE(edited);
  const ds::Value h1 = ack_data(*edited);
  ASSERT_TRUE(h1.is_bytes() && h1.bytes.size() == 32) << *edited;
  // The edit has a log entry of its own, found under the hash in the ack and signed separately
  // from the genesis.
  auto edit = log_entry(as_hash(h1));
  ASSERT_TRUE(edit.signatures && edit.signatures->size() == 1);
  EXPECT_TRUE(core_verifies(as_hash(h1), edit.signatures->front()));

  // A save hands in the whole document, its owner included.
  ds::Value whole = note("c");
  whole.map.push_back({ds::text_value("uid"), uid()});
  auto saved = window_->call("document.save", ds::array_value({uid(), h0, whole}));
  ASSERT_TRUE(saved);
  const ds::Value h2 = ack_data(*saved);
  ASSERT_TRUE(h2.is_bytes()) << *saved;
  EXPECT_TRUE(core_verifies(as_hash(h2), log_entry(as_hash(h2)).signatures->front()));
  auto unchanged = window_->call("document.save", ds::array_value({uid(), h0, whole}));
  ASSERT_TRUE(unchanged);
  // The ack is looked for first, so that a reply without one cannot pass for an ack whose data is
  // null.
  EXPECT_TRUE(entry(*unchanged, "ack") && ack_data(*unchanged).is_null()) << *unchanged;

  auto deleted = window_->call("document.delete", ds::array_value({uid(), h0}));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(ack_data(*deleted), ds::array_value({h0})) << *deleted;

  // Four successful writes announce themselves; the unchanged save does not.
  ASSERT_TRUE(wait_for([&] { return count_topic(window_->items(signals), "peer.notify") == 4; },
                       std::chrono::seconds(5)));
  // Only a lower bound is checked: the test does not rely on a fixed number of these signals for
  // each write.
  EXPECT_GE(count_topic(window_->items(signals), "document.changed"), 1u);
  // The subscription confirms itself with "ok" before it delivers any signal.
  EXPECT_EQ(window_->items(signals).front(), ds::array_value({ds::text_value("ok")}));
}

// Asks until `seen` holds, waiting up to a second after each ask: the bus
// hears the core through the backend's own status loop, whose subscription
// may still be on its way when a test starts.
bool ask_until_seen(const std::function<void()>& ask, const std::function<bool()>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks anew in each round, because a signal raised before the subscription stands would not be
    // seen later. The topic can therefore arrive more than once, and callers must test for at
    // least one, not for an exact count.
    ask();
    if (wait_for(seen, std::chrono::seconds(1))) return true;
  }
  return false;
}

TEST_F(Backend, UnknownMethodsAndCoreSignals) {
  auto unknown = window_->call("x", ds::array_value());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(err_code(*unknown), ds::int_value(300));
  EXPECT_EQ(err_msg(*unknown), "No method found: x");

  const uint64_t id = window_->send("core.signals", ds::array_value());
  ASSERT_TRUE(wait_for([&] { return window_->items(id).size() >= 2; }, std::chrono::seconds(10)));
  auto items = window_->items(id);
  // The order is fixed: false comes first and then true, even though the core has been running
  // since SetUp.
  EXPECT_EQ(items[0], ds::array_value({ds::text_value("core.connected"), ds::bool_value(false)}));
  EXPECT_EQ(items[1], ds::array_value({ds::text_value("core.connected"), ds::bool_value(true)}));

  // A core signal: another application asks the admin applications to
  // check a signature of an identity the core does not know.
  const uint64_t bus_sub = window_->send("signals", ds::array_value());
  // Only the signal matters, so the reply is not read. The bytes are made up, and the claim that
  // core_verifies sends as a fifth argument is left out.
  auto ask_core = [&] {
    checker_->send_request("identity.verify", args_of([](CborOut& o) {
                             o.bytes(quor_test::Bytes(32, 9)).bytes(quor_test::Bytes(32, 3));
                             o.bytes(quor_test::Bytes(64, 4)).bytes(quor_test::Bytes(32, 5));
                           }));
  };
  ASSERT_TRUE(ask_until_seen(ask_core, [&] { return count_topic(window_->items(bus_sub), "identity.verify.request") >= 1; }));
  ASSERT_TRUE(wait_for([&] { return count_topic(window_->items(id), "identity.verify.request") >= 1; },
                       std::chrono::seconds(10)));
  // Counted once both subscribers have had a signal; the wait after the cancel needs the bus to go
  // beyond this number.
  const size_t bus_seen = count_topic(window_->items(bus_sub), "identity.verify.request");

  // A cancel ends the request: later core signals reach the bus subscriber
  // (through the status loop) but no longer this request.
  ASSERT_TRUE(window_->bridge->send(quor::encode_value(ds::map_value({{ds::text_value("end"), ds::int_value(ds::Int(id))}}))).ok());
  // The "fin" message with this id shows that the server has closed the request. Counting its
  // signals before that could miss one still on its way.
  ASSERT_TRUE(wait_for([&] {
    for (auto& m : window_->channel->received())
      if (has_id(m, "fin", id)) return true;
    return false;
  }, std::chrono::seconds(5)));
  EXPECT_FALSE(window_->bridge->server()->is_open(window_->bridge->session(), id));
  const size_t request_seen = count_topic(window_->items(id), "identity.verify.request");
  ask_core();
  // Seeing the new signal on the bus first shows that it did reach the backend, which gives the
  // unchanged count below its meaning.
  ASSERT_TRUE(wait_for([&] { return count_topic(window_->items(bus_sub), "identity.verify.request") > bus_seen; },
                       std::chrono::seconds(10)));
  EXPECT_EQ(count_topic(window_->items(id), "identity.verify.request"), request_seen);
}

TEST_F(Backend, CoreSignalsStopsWhenItsSessionGoes) {
  auto server = window_->bridge->server();
  // A second session on the same server, with a channel of its own, can be removed while window_
  // stays open to watch the bus.
  const uint64_t session = server->add_session();
  auto channel = std::make_shared<MemoryChannel>();
  auto other = std::make_shared<RpcBridge>(server, session);
  other->set_channel(channel);
  ASSERT_TRUE(other->send(quor::encode_value(quor::request_map("core.signals", ds::array_value(), 1))).ok());
  // Two messages show that the request is delivering before its session is taken away.
  ASSERT_TRUE(wait_for([&] { return channel->count() >= 2; }, std::chrono::seconds(10)));
  server->remove_session(session);
  // Counted after the removal, so a message delivered just before it is not mistaken for a late
  // one.
  const size_t seen = channel->count();
  const uint64_t bus_sub = window_->send("signals", ds::array_value());
  auto ask_core = [&] {
    checker_->send_request("identity.verify", args_of([](CborOut& o) {
                             o.bytes(quor_test::Bytes(32, 9)).bytes(quor_test::Bytes(32, 3));
                             o.bytes(quor_test::Bytes(64, 4)).bytes(quor_test::Bytes(32, 5));
                           }));
  };
  ASSERT_TRUE(ask_until_seen(ask_core, [&] { return count_topic(window_->items(bus_sub), "identity.verify.request") >= 1; }));
  EXPECT_EQ(channel->count(), seen);
}

// start_services takes a descriptor that is already connected. Here it is a Unix connection to a
// separate core process, so the path is tested without embedding a core.
TEST(AppBaseProcess, InprocModeRegistersOnTheGivenDescriptor) {
  TempDir dir;
  const std::string sock = dir.path + "/core.sock";
  auto core = start_core(dir.path, sock);
  auto fd = quor::connect_unix(sock);
  ASSERT_TRUE(fd.ok());
  ::testing::internal::CaptureStderr();
  // `fd` is declared before the services and so is destroyed after them.
  auto services = start_services(fd.value().get(), kAppName, {"tessra"}, false, dir.path + "/state", nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.ok()) << services.error().display();
  EXPECT_TRUE(core_answers(services.value()));
  // The state dir and connection lines belong to init_services; this entry point must not print
  // them.
  EXPECT_EQ(err.find("quor-app-base:"), std::string::npos) << err;
}

TEST(AppBaseProcess, EmbeddedCoreAttachesThroughItsInprocSocket) {
  TempDir dir;
  StartOptions o;
  // These are the core's own command-line arguments; "-t inproc" takes the place of the unix:
  // transport that start_core asks for.
  o.core = Embedded{std::vector<std::string>{"-t", "inproc", "-b", "-l", "-p",
                                               std::to_string(quor_test::free_tcp_port())}};
  o.protocols = {"tessra"};
  ::testing::internal::CaptureStderr();
  // A relative state directory still lands where it was meant to be.
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  auto services = init_services("state", o, kAppName, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(services.ok()) << services.error() << "\n" << err;
  // The path comes back absolute: "state" was resolved against the directory that chdir has just
  // set.
  EXPECT_EQ(services->state_dir, dir.path + "/state");
  EXPECT_NE(err.find("quor-app-base: core inproc fd = "), std::string::npos) << err;
  EXPECT_NE(err.find("quor-app-base: services initialised (embedded)"), std::string::npos) << err;
  EXPECT_TRUE(core_answers(services.value()));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/state/ds.db"));
}

}  // namespace
}  // namespace appbase
