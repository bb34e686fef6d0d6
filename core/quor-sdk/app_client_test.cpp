/*
 * Checks the client at three levels: against a fake core on a socket pair, against a small
 * listener on a Unix socket path, and, when QUOR_CORE_BIN is defined, against a real core process.
 * The helpers build frames as the core would send them, and the tests compare the events and
 * replies that come out of the client. Reader and test run on different threads, so the tests wait
 * for events with a time limit, and the listener's tests depend on the order of accepting, serving
 * and dropping connections.
 */
#include "quor-sdk/app_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "document-store/testing/temp_dir.h"
#include "quor-sdk/testing/fake_core.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using ds::Value;
using ds::text_value;
using testing::FakeCore;

// The luid byte is repeated 32 times and the other ids are fixed, so tests tell peers apart by
// luid alone. Without with_online the key is left out entirely, which is not the same as false.
Value peer_value(uint8_t luid, bool online, bool with_online = true) {
  ds::Map m{{text_value("luid"), ds::bytes_value(ds::Bytes(32, luid))},
            {text_value("ruid"), ds::bytes_value(ds::Bytes(32, 2))},
            {text_value("rhid"), ds::bytes_value(ds::Bytes(32, 3))},
            {text_value("rsid"), ds::bytes_value(ds::Bytes(32, 4))},
            {text_value("protocol"), text_value("tessra")}};
  if (with_online) m.push_back({text_value("online"), ds::bool_value(online)});
  return ds::map_value(std::move(m));
}
Value notice(uint8_t luid, bool online) {
  return ds::map_value({{text_value("type"), text_value("peer")}, {text_value("peer"), peer_value(luid, online)}});
}
Value peer_frame(uint8_t luid, Value data, bool with_online = true) {
  return ds::map_value({{text_value("type"), text_value("frame")},
                        {text_value("peer"), peer_value(luid, true, with_online)},
                        {text_value("data"), std::move(data)}});
}

// Gives a client without ReconnectInfo, whose reader ends at the first loss. A failure is recorded
// here and null returned, so callers must assert the pointer before using it.
std::unique_ptr<AppClient> client_on(FakeCore& core) {
  auto c = AppClient::connect_fd(core.take_app_end(), "Tessra", RegisterOptions{{"tessra"}, false}, std::nullopt);
  EXPECT_TRUE(c.ok()) << c.error().display();
  return c ? std::move(c).value() : nullptr;
}

TEST(ReconnectSchedule, WaitsDoubleUpToFiveSeconds) {
  // Each start is the sum of the waits before it: 0, then +1, +2, +4, and +5 from there on.
  std::vector<std::chrono::seconds> want = {0s, 1s, 3s, 7s, 12s, 17s, 22s};
  EXPECT_EQ(reconnect_schedule(7), want);
  EXPECT_EQ(next_reconnect_delay(1s), 2s);
  EXPECT_EQ(next_reconnect_delay(2s), 4s);
  EXPECT_EQ(next_reconnect_delay(4s), 5s);
  EXPECT_EQ(next_reconnect_delay(5s), 5s);
}

TEST(AppClient, PeerNoticesBecomeEventsOnlyOnChange) {
  FakeCore core;
  auto client = client_on(core);
  ASSERT_TRUE(client);
  // Notices in order, then a marker frame so that the test knows all arrived.
  for (const Value& v : {notice(1, true), notice(1, true), notice(1, false), notice(1, false), notice(9, false),
                         ds::map_value({{text_value("type"), text_value("signal")}, {text_value("signal"), text_value("ready")}}),
                         peer_frame(7, ds::bytes_value(ds::Bytes{1, 2})), peer_frame(8, text_value("not bytes")),
                         peer_frame(6, ds::bytes_value(ds::Bytes{3}), /*with_online=*/false), notice(5, true)})
    core.push(v);
  // Ten frames give five events. The repeated online and offline of peer 1, the offline of the
  // unknown peer 9, the ready signal and the payload that is not bytes leave no event.
  std::vector<AppEvent> events;
  while (events.size() < 5) {
    auto e = client->next_event(5s);
    ASSERT_TRUE(e.has_value()) << "after " << events.size() << " events";
    events.push_back(std::move(*e));
  }
  EXPECT_EQ(events[0].kind, AppEvent::Kind::PeerOnline);
  EXPECT_EQ(events[0].peer.luid, ds::Bytes(32, 1));
  EXPECT_EQ(events[1].kind, AppEvent::Kind::PeerOffline);
  EXPECT_EQ(events[2].kind, AppEvent::Kind::Frame);
  EXPECT_EQ(events[2].data, (ds::Bytes{1, 2}));
  EXPECT_EQ(events[3].kind, AppEvent::Kind::Frame);  // delivered even without an online flag
  EXPECT_EQ(events[3].peer.luid, ds::Bytes(32, 6));
  EXPECT_EQ(events[4].kind, AppEvent::Kind::PeerOnline);
  EXPECT_EQ(events[4].peer.luid, ds::Bytes(32, 5));
  // Peer 5's notice was sent last and the reader works in order, so all earlier frames have been
  // handled by now and the queue can be checked without waiting.
  EXPECT_FALSE(client->try_next_event().has_value());
}

TEST(AppClient, RequestsGoThroughTheWriterAndRepliesComeBack) {
  FakeCore core([](const std::string& op, const Value&, uint64_t id) -> std::optional<Value> {
    // No reply at all for "slow", so that request stays pending until the connection goes. Other
    // operations get their own name back as the result.
    if (op == "slow") return std::nullopt;
    return testing::ack_reply(id, text_value(op));
  });
  auto client = client_on(core);
  ASSERT_TRUE(client);
  EXPECT_EQ(core.registration(), registration_map("Tessra", RegisterOptions{{"tessra"}, false}));
  auto r = client->rpc()->request("version", ds::array_value());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, text_value("version"));

  // A request in flight when the core goes away fails at once.
  std::thread closer([&] {
    while (core.received().size() < 2) std::this_thread::sleep_for(1ms);
    // Two requests received means "version" and then "slow", so the connection is closed only once
    // the slow request has reached the core.
    core.close_connection();
  });
  // Blocks this thread until the reader notices the loss and fails the pending request, which is
  // why the closing runs on a thread of its own.
  auto slow = client->rpc()->request("slow", ds::array_value());
  closer.join();
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().display(), "disconnected from quor-core");
  auto e = client->next_event(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, AppEvent::Kind::Disconnected);
  // Without ReconnectInfo the reader has ended: nothing more comes.
  EXPECT_FALSE(client->next_event(100ms).has_value());
}

TEST(AppClient, FromFdLeavesTheCallersDescriptorOpen) {
  FakeCore core;
  int fd = core.take_app_end();
  auto c = AppClient::from_fd(fd, "Tessra", RegisterOptions{{"tessra"}, false});
  ASSERT_TRUE(c.ok()) << c.error().display();
  // Destroying the client shuts down the connection, which the caller's descriptor shares, but
  // closes only the client's own duplicates.
  c->reset();
  // F_GETFD succeeds only on an open descriptor, so it tells whether the number is still the
  // caller's without using the connection.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  ::close(fd);
}

TEST(AppClient, FailedRegistrationClosesTheDescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);  // a core that closes during the ready wait
  auto c = AppClient::connect_fd(sv[0], "Tessra", RegisterOptions{{"tessra"}, false}, std::nullopt);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, RpcError::Kind::Io);
  // Ownership had passed with the call, so the error path must have closed the number. No reader
  // was started that could still hold it.
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
}

TEST(SignalStream, YieldsTopicsAndSkipsOtherItems) {
  std::vector<Value> sent;
  // This client has no connection: its sink just records what is sent, and the test plays the
  // reader by dispatching the items by hand.
  RpcClient client([&](const Value& v) -> platform::Result<void, RpcError> {
    sent.push_back(v);
    return {};
  });
  auto sub = client.subscribe("signals", ds::array_value());
  ASSERT_TRUE(sub.ok());
  // The id 1 is that of the subscription, the first request this client made. The closing "fin"
  // carries it too.
  auto item = [](Value data) { return ds::map_value({{text_value("sig"), ds::int_value(1)}, {text_value("data"), std::move(data)}}); };
  client.dispatch_response(item(ds::array_value({text_value("t"), ds::int_value(1), ds::int_value(2)})));
  client.dispatch_response(item(ds::map_value({{text_value("a"), ds::int_value(1)}})));
  client.dispatch_response(item(ds::array_value()));
  client.dispatch_response(item(ds::array_value({text_value("u")})));
  // The stream is ended before anything is read from it. Items queued earlier must still come out
  // before the end is reported.
  client.dispatch_response(ds::map_value({{text_value("fin"), ds::int_value(1)}}));
  auto first = signal_stream_next(*sub);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "t");
  EXPECT_EQ(first->second, (std::vector<Value>{ds::int_value(1), ds::int_value(2)}));
  // One call passes over both the map and the empty array to reach "u".
  auto second = signal_stream_next(*sub);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "u");
  EXPECT_TRUE(second->second.empty());
  EXPECT_FALSE(signal_stream_next(*sub));
}

// A core stand-in listening on a Unix socket path, for reconnection.
class ListeningCore {
 public:
  ListeningCore() {
    path_ = (dir_ / "core.sock").string();
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // From here on a connect succeeds even though nobody has called accept yet; the connection
    // waits in the backlog. The reconnection tests build on this.
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }
  ~ListeningCore() { fd_.reset(); }
  // Accepts one application, takes its registration, says ready, reads the
  // acknowledgement and sends `frames`. The connection is returned open.
  UniqueFd serve_one(const std::vector<Value>& frames) {
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char pre[3];
    // Three bytes precede the registration's first frame. They are taken off raw, all at once, or
    // read_frame would start in the wrong place.
    EXPECT_EQ(::recv(c.get(), pre, 3, MSG_WAITALL), 3);
    EXPECT_TRUE(read_frame(c.get()).ok());
    EXPECT_TRUE(write_frame(c.get(), ds::map_value({{text_value("type"), text_value("signal")},
                                                     {text_value("signal"), text_value("ready")}}))
                    .ok());
    // Read before the extra frames are sent, so a client that fails to acknowledge is noticed
    // here.
    EXPECT_TRUE(read_frame(c.get()).ok());
    for (const auto& f : frames) EXPECT_TRUE(write_frame(c.get(), f).ok());
    return c;
  }
  const std::string& path() const { return path_; }

 private:
  ds::testing_fixture::TempDir dir_{"quor-sdk-listen-"};
  std::string path_;
  UniqueFd fd_;
};

// start_reader on a pair whose far end is closed: the first read fails at
// once and the client connects to the path by itself.
std::unique_ptr<AppClient> placeholder_client(const std::string& path) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  RegisterOptions options{{"tessra"}, false};
  // start_reader does no handshake, so a dead socket is accepted here. Registration first happens
  // on the reader thread, in the attempt that follows the failed read.
  auto c = AppClient::start_reader(sv[0], ReconnectInfo{path, "Tessra", options});
  EXPECT_TRUE(c.ok());
  return c ? std::move(c).value() : nullptr;
}

std::vector<AppEvent::Kind> kinds(AppClient& c, size_t n) {
  std::vector<AppEvent::Kind> out;
  while (out.size() < n) {
    auto e = c.next_event(10s);
    // Ten seconds without an event end the collection early. The caller then compares a shorter
    // list and fails, where waiting for n events could hang.
    if (!e) break;
    out.push_back(e->kind);
  }
  return out;
}

TEST(AppClient, ReconnectsFromAPlaceholderAndReportsOnlinePeersAgain) {
  using K = AppEvent::Kind;
  ListeningCore core;
  auto client = placeholder_client(core.path());
  ASSERT_TRUE(client);
  // The reader's first attempt starts without a wait, so this accept is answered quickly. The
  // notice follows the handshake and becomes the third event.
  UniqueFd first = core.serve_one({notice(1, true)});
  EXPECT_EQ(kinds(*client, 3), (std::vector<K>{K::Disconnected, K::Reconnected, K::PeerOnline}));
  // Closing the far end is the second loss. Again the first attempt comes at once, before any wait
  // of the schedule.
  first.reset();
  // The same peer, online before the loss, is reported online again.
  UniqueFd second = core.serve_one({notice(1, true)});
  // If the reader still remembered peer 1 as online, the notice would count as no change and
  // PeerOnline would be missing.
  EXPECT_EQ(kinds(*client, 3), (std::vector<K>{K::Disconnected, K::Reconnected, K::PeerOnline}));
}

TEST(AppClient, DestructionInterruptsAnAttemptThatWaitsForReady) {
  ListeningCore core;  // listens, but never accepts: no ready ever comes
  auto client = placeholder_client(core.path());
  ASSERT_TRUE(client);
  // Disconnected is pushed before the attempt begins, so the destructor may run just before the
  // attempt or in the middle of it. Both cases must end quickly.
  ASSERT_EQ(kinds(*client, 1), std::vector<AppEvent::Kind>{AppEvent::Kind::Disconnected});
  auto started = std::chrono::steady_clock::now();
  client.reset();
  // Well inside the ready bound: the destructor shut the attempt down.
  EXPECT_LT(std::chrono::steady_clock::now() - started, READY_TIMEOUT / 2);
}

#ifdef QUOR_CORE_BIN

// The real core in a directory of its own, on a Unix socket.
class CoreProcess {
 public:
  explicit CoreProcess(const std::string& dir) : dir_(dir), socket_(dir + "/core.sock") { start(); }
  ~CoreProcess() { stop(SIGKILL); }

  void start() {
    // Chosen before the fork, so that the child only has to pass it on as an argument.
    uint16_t port = free_port();
    pid_ = fork();
    if (pid_ == 0) {
      // The child leaves with _exit on failure, so that the test program's exit handlers and
      // buffered output do not run a second time in it.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int log = ::open((dir_ + "/core.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      std::string p = std::to_string(port), t = "unix:" + socket_;
      execl(QUOR_CORE_BIN, "quor-core", "-l", "-b", "-p", p.c_str(), "-t", t.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  // Waits until the core accepts connections on its socket.
  bool wait_listening() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      // The probe connection is closed again at once, without registering. A refused or missing
      // socket just means another try 10 ms later, for up to 60 s.
      if (connect_unix(socket_).ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  void stop(int sig) {
    // Makes a second stop harmless: a test may kill the core itself before the destructor does.
    // For kill, a pid of 0 or -1 would mean whole groups of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // Waiting reaps the child and makes sure the old process is gone before start() may run
    // another one on the same path.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& socket() const { return socket_; }

 private:
  // Binds to port 0, left so by the zeroed address, which makes the system pick a free one;
  // getsockname then tells which. The socket is closed so that the core can bind the port.
  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::string dir_, socket_;
  pid_t pid_ = -1;
};

class RealCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    core_ = std::make_unique<CoreProcess>(dir_.path().string());
    ASSERT_TRUE(core_->wait_listening());
  }
  // The core is killed here, before the fixture's members are destroyed, so it is gone when its
  // directory is removed.
  void TearDown() override { core_.reset(); }

  // Waits for the next event of that kind, skipping others.
  static bool wait_for(AppClient& c, AppEvent::Kind kind, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Short waits let the loop look at the limit again, so it runs over by about 100 ms at most.
      // Events of other kinds are taken off the queue and lost to later checks.
      auto e = c.next_event(100ms);
      if (e && e->kind == kind) return true;
    }
    return false;
  }

  ds::testing_fixture::TempDir dir_{"quor-sdk-test-"};
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(RealCoreTest, TessraRegistersAndTheCoreSaysReady) {
  auto fd = connect_unix(core_->socket());
  ASSERT_TRUE(fd.ok()) << fd.error().display();
  auto client = AppClient::connect_fd(fd->release(), "Tessra", RegisterOptions{{"tessra"}, false}, std::nullopt);
  ASSERT_TRUE(client.ok()) << client.error().display();
  // A reply shows that requests and answers pass once the handshake with the real core is over.
  auto version = (*client)->rpc()->request("version", ds::array_value());
  ASSERT_TRUE(version.ok()) << version.error().display();
}

TEST_F(RealCoreTest, KilledCoreFailsPendingRequestsAndARestartReconnects) {
  RegisterOptions options{{"tessra"}, false};
  auto fd = connect_unix(core_->socket());
  ASSERT_TRUE(fd.ok());
  // The open descriptor serves the first connection; the path, name and options in ReconnectInfo
  // are for those after a loss.
  auto made = AppClient::connect_fd(fd->release(), "Tessra", options, ReconnectInfo{core_->socket(), "Tessra", options});
  ASSERT_TRUE(made.ok()) << made.error().display();
  auto& client = *made;
  ASSERT_TRUE(client->rpc()->request("version", ds::array_value()).ok());

  // A stopped core holds the request; killing it drops the connection.
  core_->signal(SIGSTOP);
  // The result needs some value until the waiter overwrites it. The main thread reads it only
  // after the join.
  platform::Result<Value, RpcError> pending = platform::fail(RpcError::no_data());
  // The first "version" took id 1 and this one takes 2, so a next id of 3 tells that the request
  // is on its way.
  std::thread waiter([&] { pending = client->rpc()->request("version", ds::array_value()); });
  while (client->rpc()->next_request_id() < 3) std::this_thread::sleep_for(1ms);
  // The id is taken just before the frame is written, and nothing shows
  // when the write is done: give it a moment.
  std::this_thread::sleep_for(100ms);
  // SIGKILL also ends a stopped process, so the core dies without ever having answered.
  core_->stop(SIGKILL);
  waiter.join();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().display(), "disconnected from quor-core");
  ASSERT_TRUE(wait_for(*client, AppEvent::Kind::Disconnected, 5s));
  uint64_t id_before = client->rpc()->next_request_id();

  core_->start();
  // Attempts start about 0, 1, 3, 7, 12 and 17 s after the loss, if each fails at once, so the
  // limit leaves room for a core that is slow to listen.
  ASSERT_TRUE(wait_for(*client, AppEvent::Kind::Reconnected, 20s));
  auto after = client->rpc()->request("version", ds::array_value());
  ASSERT_TRUE(after.ok()) << after.error().display();
  // The counter went on from its old value: the same RpcClient serves the new connection, and no
  // earlier id is used again.
  EXPECT_GT(client->rpc()->next_request_id(), id_before);
}

#endif  // QUOR_CORE_BIN

}  // namespace
}  // namespace quor
