// The runner's routing of peer events, without a core: sessions per peer,
// requests to the server, replies to the client, and what is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "document-store/cbor.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/sync/sync_protocol.h"
#include "quor-sdk/sync/sync_runner.h"
#include "quor-sdk/sync/sync_test_net.h"

namespace quor {
namespace {

PeerRecord peer_of(uint8_t n, const std::string& protocol = "tessra") {
  return PeerRecord{ds::Bytes(32, n), ds::Bytes(32, uint8_t(n + 1)), ds::Bytes(32, 3), ds::Bytes(32, 4), protocol, true};
}

AppEvent event(AppEvent::Kind kind, PeerRecord peer, ds::Value data = ds::null_value()) {
  AppEvent e;
  e.kind = kind;
  e.peer = std::move(peer);
  if (kind == AppEvent::Kind::Frame) e.data = encode_value(data);
  return e;
}

ds::Value m(std::vector<std::pair<const char*, ds::Value>> entries) {
  ds::Map out;
  for (auto& [k, v] : entries) out.push_back({ds::text_value(k), std::move(v)});
  return ds::map_value(std::move(out));
}

size_t drain(SyncRunner& r) {
  size_t n = 0;
  while (r.outbound()->try_recv()) n++;
  return n;
}

// A bound far beyond any wait that succeeds.
std::chrono::steady_clock::time_point generous_end() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

// The next item of the outbound queue, waiting for it up to `end`.
std::optional<std::pair<PeerRecord, ds::Bytes>> next_sent(SyncRunner& r,
                                                          std::chrono::steady_clock::time_point end = generous_end()) {
  for (;;) {
    if (auto item = r.outbound()->try_recv()) return item;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ds::Value call_of(const char* op, int64_t id) {
  return m({{"op", ds::text_value(op)}, {"args", ds::array_value()}, {"id", ds::int_value(id)}});
}

// The id a reply frame answers ("ack", "sig" or "err"), or none.
std::optional<int64_t> answered_id(const ds::Value& frame, bool* failed) {
  if (!frame.is_map()) return std::nullopt;
  for (const char* key : {"ack", "sig", "err"}) {
    const ds::Value* id = ds::map_get(frame.map, key);
    if (!id || !id->is_integer()) continue;
    *failed = std::string(key) == "err";
    return id->integer;
  }
  return std::nullopt;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.registry().server_for("tessra")->register_method(
        "echo", [](RpcRequest req, RpcResponder res) { res.reply_ack(req.args); });
  }
  // True once a request from a client has reached the outbound queue.
  bool wait_for_queue() { return next_sent(runner).has_value(); }
  SyncRunner runner;
};

TEST(OutboundQueue, WaitEndsWhenAnItemIsQueuedTheQueueClosesOrAnEventArrives) {
  // Bounds far beyond any wake-up: a wait that ran to its bound failed.
  const auto bound = std::chrono::milliseconds(60000);
  enum class Cause { Item, Close, Wake, CoreEvent };
  struct Case {
    const char* what;
    Cause cause;
    bool item;  // what the wait returns
  };
  for (const Case& c : {Case{"an item", Cause::Item, true}, Case{"the close", Cause::Close, false},
                        Case{"a wake", Cause::Wake, false},
                        Case{"an event on the queue whose hook wakes it", Cause::CoreEvent, false}}) {
    SCOPED_TRACE(c.what);
    OutboundQueue q;
    AppEventQueue events;
    events.set_on_push([&q] { q.wake(); });
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      switch (c.cause) {
        case Cause::Item: q.send(peer_of(1), ds::Bytes{1, 2, 3}); break;
        case Cause::Close: q.close(); break;
        case Cause::Wake: q.wake(); break;
        case Cause::CoreEvent: events.push(event(AppEvent::Kind::PeerOnline, peer_of(1))); break;
      }
    });
    EXPECT_EQ(q.wait_for_item(bound), c.item);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound / 2);
    if (c.cause == Cause::CoreEvent) {
      EXPECT_TRUE(events.try_pop().has_value()) << "the event is there once the hook runs";
    }
  }
  OutboundQueue q;
  q.send(peer_of(1), ds::Bytes{1});
  EXPECT_TRUE(q.wait_for_item(std::chrono::milliseconds(0))) << "an item already there";
  // A wake that came while nobody waited ends the next wait, and only that one.
  OutboundQueue w;
  w.wake();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.wait_for_item(bound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound / 2);
  EXPECT_FALSE(w.wait_for_item(std::chrono::milliseconds(30)));
}

TEST(OutboundQueue, AProducerWaitsForRoomUntilTheConsumerTakesOrTheQueueCloses) {
  const auto bound = std::chrono::milliseconds(60000);
  enum class Release { Take, Close };
  for (Release how : {Release::Take, Release::Close}) {
    SCOPED_TRACE(how == Release::Take ? "take" : "close");
    OutboundQueue q;
    EXPECT_FALSE(q.try_recv().has_value());  // this thread is the consumer
    q.send(peer_of(1), ds::Bytes(6, 1));
    q.send(peer_of(1), ds::Bytes(6, 2));
    EXPECT_EQ(q.queued_bytes(), 12u);
    EXPECT_TRUE(q.wait_for_room(4, bound)) << "the consumer's own thread never waits";
    std::atomic<bool> released{false};
    bool room = false;
    std::thread producer([&] {
      room = q.wait_for_room(8, bound);
      released = true;
    });
    // The producer is over the bound until the consumer acts.
    EXPECT_FALSE(released.load());
    if (how == Release::Take) {
      auto item = q.try_recv();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->second, ds::Bytes(6, 1));
      EXPECT_EQ(q.queued_bytes(), 6u);
    } else {
      q.close();
      EXPECT_EQ(q.queued_bytes(), 0u);
    }
    producer.join();
    EXPECT_TRUE(room);
  }
  // Nobody drains: the producer gives up after its bound and says so.
  OutboundQueue stuck;
  stuck.send(peer_of(1), ds::Bytes(16, 0));
  bool room = true;
  std::thread producer([&] { room = stuck.wait_for_room(8, std::chrono::milliseconds(30)); });
  producer.join();
  EXPECT_FALSE(room);
}

TEST_F(RunnerTest, OnlyPeersOfAServedProtocolGetASession) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1, "other")));
  EXPECT_FALSE(runner.session_for(peer_of(1, "other")).has_value());
  EXPECT_EQ(runner.client_for(peer_of(1, "other")), nullptr);
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  EXPECT_TRUE(runner.session_for(peer_of(1)).has_value());
}

TEST_F(RunnerTest, FramesAreRoutedOrDropped) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  const ds::Value call = m({{"op", ds::text_value("echo")}, {"args", ds::array_value()}, {"id", ds::int_value(5)}});
  struct Case {
    const char* name;
    PeerRecord from;
    ds::Value frame;
    size_t replies;
  };
  const std::vector<Case> cases = {
      {"request", peer_of(1), call, 1},
      {"op and ack together is a request",
       peer_of(1), m({{"ack", ds::int_value(1)}, {"op", ds::text_value("echo")}, {"args", ds::array_value()}, {"id", ds::int_value(6)}}), 1},
      {"unknown peer", peer_of(9), call, 0},
      {"empty map", peer_of(1), m({}), 0},
      {"not a map", peer_of(1), ds::array_value({ds::int_value(1)}), 0},
      {"cancel from the peer", peer_of(1), m({{"end", ds::int_value(5)}}), 0},
  };
  for (const auto& c : cases) {
    drain(runner);
    runner.handle_event(event(AppEvent::Kind::Frame, c.from, c.frame));
    EXPECT_EQ(drain(runner), c.replies) << c.name;
  }
}

TEST_F(RunnerTest, SecondOnlineReplacesTheSessionAndFailsTheOldClientsRequests) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  auto first = runner.client_for(peer_of(1));
  const uint64_t first_session = *runner.session_for(peer_of(1));
  auto waiting = std::async(std::launch::async, [&] { return first->request("document.discover", ds::array_value()); });
  ASSERT_TRUE(wait_for_queue());
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcError::Kind::Disconnected);
  EXPECT_NE(*runner.session_for(peer_of(1)), first_session);
  EXPECT_NE(runner.client_for(peer_of(1)), first);
}

// A request whose frame the core could not send ends at once, as one whose
// peer went away does, instead of waiting out its time-out for a reply that
// cannot come.
TEST_F(RunnerTest, ARequestTheCoreCouldNotSendEndsAtOnce) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  auto client = runner.client_for(peer_of(1));
  // The core answers every peer.send "No connection.", as it does while a
  // link is being replaced.
  std::shared_ptr<RpcClient> core;
  core = std::make_shared<RpcClient>(
      [&core](const ds::Value& frame) -> platform::Result<void, RpcError> {
        const ds::Value* id = frame.is_map() ? ds::map_get(frame.map, "id") : nullptr;
        if (id) {
          core->dispatch_response(m({{"err", *id},
                                     {"data", m({{"code", ds::int_value(311)}, {"msg", ds::text_value("No connection.")}})}}));
        }
        return {};
      },
      nullptr, 1);
  const auto asked = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return client->request("document.changes", ds::array_value()); });
  // The runner's flush hands the queued frame to the core, as its loop does.
  const auto bound = asked + std::chrono::seconds(30);
  while (waiting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < bound) {
    runner.outbound()->wait_for_item(std::chrono::milliseconds(20));
    runner.flush_outbound(*core);
  }
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcError::Kind::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, REQUEST_TIMEOUT / 2);
}

// The peer may go on streaming to the replaced client's subscription; those
// items must not answer the new client's requests.
TEST_F(RunnerTest, FramesForTheReplacedClientMissTheNewClientsRequests) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  auto sub = runner.client_for(peer_of(1))->subscribe("signals", ds::array_value());
  ASSERT_TRUE(sub.ok());
  const uint64_t old_stream = sub->id();
  drain(runner);
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  auto fresh = runner.client_for(peer_of(1));
  auto waiting = std::async(std::launch::async, [&] { return fresh->request("document.discover", ds::array_value()); });
  std::optional<std::pair<PeerRecord, ds::Bytes>> sent = next_sent(runner);
  ASSERT_TRUE(sent);
  auto request = ds::decode_cbor_item(sent->second);
  ASSERT_TRUE(request.ok() && request->is_map());
  const ds::Value* id = ds::map_get(request->map, "id");
  ASSERT_TRUE(id && id->is_integer());
  EXPECT_NE(uint64_t(id->integer), old_stream);
  runner.handle_event(event(AppEvent::Kind::Frame, peer_of(1),
                            m({{"sig", ds::int_value(ds::Int(old_stream))},
                               {"data", ds::array_value({ds::text_value("document.changed")})}})));
  runner.handle_event(event(AppEvent::Kind::Frame, peer_of(1),
                            m({{"ack", *id}, {"data", ds::array_value()}})));
  auto r = waiting.get();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), ds::array_value());
}

// The peer may not have seen this side drop the session (one of two links
// closed): its streams there are ended with {fin} once it is back.
TEST_F(RunnerTest, StreamsOfADroppedSessionAreEndedWhenThePeerIsBack) {
  runner.registry().server_for("tessra")->register_method("signals", sync_signals_method());
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  runner.handle_event(event(AppEvent::Kind::Frame, peer_of(1),
                            m({{"op", ds::text_value("signals")}, {"args", ds::array_value()}, {"id", ds::int_value(7)}})));
  EXPECT_EQ(drain(runner), 1u);  // ["ok"]
  runner.handle_event(event(AppEvent::Kind::PeerOffline, peer_of(1)));
  EXPECT_EQ(drain(runner), 0u);
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  auto sent = runner.outbound()->try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(peer_key(sent->first), peer_key(peer_of(1)));
  auto frame = ds::decode_cbor_item(sent->second);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame.value(), m({{"fin", ds::int_value(7)}}));
  EXPECT_EQ(drain(runner), 0u);
  // Told once: a later return sends nothing more.
  runner.handle_event(event(AppEvent::Kind::PeerOffline, peer_of(1)));
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  EXPECT_EQ(drain(runner), 0u);
}

// Both sides came online at once: the peer's first requests ("signals", then
// its pull) reach this side before its own core has told it of the peer. The
// session that the notice opens answers them, as it answers a known peer.
TEST_F(RunnerTest, RequestsThatCameBeforeThePeersOnlineNoticeAreAnswered) {
  testing::SyncNet net;
  testing::SyncNode& node = net.add_node("a", 1);
  auto peers = std::make_shared<SessionPeers>("session_peers");
  SyncLoopContext ctx{register_sync_methods(runner.registry(), "tessra", node.store, SyncOptions{}, peers), peers,
                      nullptr, nullptr};
  const PeerRecord peer = peer_of(1);
  const std::vector<std::pair<const char*, int64_t>> asked = {{"signals", 41}, {"document.changes", 42}};
  for (const auto& [op, id] : asked) process_sync_event(runner, ctx, event(AppEvent::Kind::Frame, peer, call_of(op, id)));
  EXPECT_EQ(drain(runner), 0u) << "nothing is answered before the session";
  process_sync_event(runner, ctx, event(AppEvent::Kind::PeerOnline, peer));
  // This side's own subscription and pull go out beside the answers.
  std::map<int64_t, bool> failed;
  const auto end = generous_end();
  while (failed.size() < asked.size()) {
    auto sent = next_sent(runner, end);
    ASSERT_TRUE(sent) << "a request that came early was not answered";
    EXPECT_EQ(peer_key(sent->first), peer_key(peer));
    auto frame = ds::decode_cbor_item(sent->second);
    ASSERT_TRUE(frame.ok());
    bool err = false;
    if (auto id = answered_id(frame.value(), &err)) failed[*id] = err;
  }
  for (const auto& [op, id] : asked) EXPECT_FALSE(failed[id]) << op << " answered with an error";
  process_sync_event(runner, ctx, event(AppEvent::Kind::PeerOffline, peer));
  EXPECT_TRUE(testing::wait_until([&] { return ctx.state->peer_count() == 0 && ctx.state->pulls_running() == 0; }));
}

TEST(RunnerEarlyFrames, KeptWithinBoundsOfPeersFramesAndTime) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::milliseconds keep_for;
    size_t peers;
    size_t frames_each;
    bool offline_first;  // the core says the peer is gone before its online notice
    size_t answered;
  };
  const size_t most_frames = SyncRunner::kEarlyFramesPerPeer, most_peers = SyncRunner::kEarlyPeers;
  for (const Case& c : {
           Case{"within the bounds", SyncRunner::kEarlyFor, 2, 3, false, 6},
           Case{"more than a peer may keep", SyncRunner::kEarlyFor, 1, most_frames + 2, false, most_frames},
           Case{"more peers than are kept", SyncRunner::kEarlyFor, most_peers + 2, 1, false, most_peers},
           Case{"kept past their time", 0ms, 1, 1, false, 0},
           Case{"the peer went offline", SyncRunner::kEarlyFor, 1, 1, true, 0},
       }) {
    SCOPED_TRACE(c.what);
    SyncRunner r(c.keep_for);
    r.registry().server_for("tessra")->register_method("echo",
                                                       [](RpcRequest req, RpcResponder res) { res.reply_ack(req.args); });
    auto peer = [](size_t i) { return peer_of(uint8_t(10 + 2 * i)); };
    // A reply has no client to go to, and a frame of a protocol not served
    // no session to come: neither is kept, so neither takes a place.
    r.handle_event(event(AppEvent::Kind::Frame, peer(0), m({{"ack", ds::int_value(1)}, {"data", ds::null_value()}})));
    r.handle_event(event(AppEvent::Kind::Frame, peer_of(90, "other"), call_of("echo", 1)));
    for (size_t p = 0; p < c.peers; p++)
      for (size_t f = 0; f < c.frames_each; f++)
        r.handle_event(event(AppEvent::Kind::Frame, peer(p), call_of("echo", int64_t(f))));
    for (size_t p = 0; p < c.peers; p++) {
      if (c.offline_first) r.handle_event(event(AppEvent::Kind::PeerOffline, peer(p)));
      r.handle_event(event(AppEvent::Kind::PeerOnline, peer(p)));
      r.route_early(peer(p));
    }
    r.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(90, "other")));
    r.route_early(peer_of(90, "other"));
    EXPECT_EQ(drain(r), c.answered);
    // Handed on once.
    for (size_t p = 0; p < c.peers; p++) r.route_early(peer(p));
    EXPECT_EQ(drain(r), 0u);
  }
}

TEST_F(RunnerTest, LostCoreLinkEndsEverySession) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(5)));
  runner.handle_event(AppEvent{AppEvent::Kind::Disconnected, {}, {}});
  EXPECT_FALSE(runner.session_for(peer_of(1)).has_value());
  EXPECT_FALSE(runner.session_for(peer_of(5)).has_value());
}

}  // namespace
}  // namespace quor
