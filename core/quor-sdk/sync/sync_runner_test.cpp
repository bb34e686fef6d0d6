// The runner's routing of peer events, without a core: sessions per peer,
// requests to the server, replies to the client, and what is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "document-store/cbor.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/sync/sync_runner.h"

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

// The next item of the outbound queue, waiting for it up to a generous bound.
std::optional<std::pair<PeerRecord, ds::Bytes>> next_sent(SyncRunner& r) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (auto item = r.outbound()->try_recv()) return item;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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

TEST_F(RunnerTest, LostCoreLinkEndsEverySession) {
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(1)));
  runner.handle_event(event(AppEvent::Kind::PeerOnline, peer_of(5)));
  runner.handle_event(AppEvent{AppEvent::Kind::Disconnected, {}, {}});
  EXPECT_FALSE(runner.session_for(peer_of(1)).has_value());
  EXPECT_FALSE(runner.session_for(peer_of(5)).has_value());
}

}  // namespace
}  // namespace quor
