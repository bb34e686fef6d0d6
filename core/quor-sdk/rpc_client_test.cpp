/*
 * Drives RpcClient without a connection: Recorder serves as the sink and keeps copies of the maps
 * sent, while the tests play the other side by passing replies to dispatch_response. One-shot
 * requests block, so a test that answers one uses a second thread, and wait_sent holds the reply
 * back until the request is on record. Stream items queue up in the channel, so the Subscription
 * tests need one thread. A new client counts from id 1, which is why many replies name their ids
 * outright.
 */
#include "quor-sdk/rpc_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace quor {
namespace {

using ds::Value;
using ds::text_value;

Value int_v(ds::Int i) { return ds::int_value(i); }
Value map2(const char* k1, Value v1, const char* k2, Value v2) {
  return ds::map_value({{text_value(k1), std::move(v1)}, {text_value(k2), std::move(v2)}});
}
Value map1(const char* k, Value v) { return ds::map_value({{text_value(k), std::move(v)}}); }

// A sink that records what it is given and can be made to fail.
struct Recorder {
  std::mutex mu;
  std::vector<Value> sent;
  std::condition_variable cv;
  // Changed by the tests at points where no other thread is using the sink.
  bool fail = false;

  FrameSink sink() {
    // The sink keeps a pointer to this Recorder, and a Subscription's destructor still calls it.
    // The Recorder must therefore be declared before the client and its streams, so that it is
    // destroyed last.
    return [this](const Value& v) -> platform::Result<void, RpcError> {
      std::lock_guard<std::mutex> l(mu);
      if (fail) return platform::fail(RpcError::io("Broken pipe (os error 32)"));
      sent.push_back(v);
      cv.notify_all();
      return {};
    };
  }
  // Waits until n maps were sent; the id of the last.
  uint64_t wait_sent(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // Counts maps from the start of the Recorder, so maps sent before the call count as well.
    cv.wait(l, [&] { return sent.size() >= n; });
    // Reads the nth map, even if more have been sent. It must be a request, since an {end: id} map
    // has no "id" key.
    return static_cast<uint64_t>(ds::map_get(sent[n - 1].map, "id")->integer);
  }
};

TEST(RpcError, DisplayTexts) {
  // The version is shown in hexadecimal (33 is 0x21) and the timeout in whole seconds (15000 ms is
  // 15s).
  const std::pair<RpcError, std::string> cases[] = {
      {RpcError::io("Broken pipe"), "io: Broken pipe"},
      {RpcError::cbor_encode("x"), "cbor encode: x"},
      {RpcError::cbor_decode("y"), "cbor decode: y"},
      {RpcError::bad_version(33), "unexpected frame version 0x21"},
      {RpcError::bad_version(0), "unexpected frame version 0x0"},
      {RpcError::oversized_frame(4194305), "frame too large (4194305 bytes)"},
      {RpcError::remote(-3, "gone"), "rpc error -3: gone"},
      {RpcError::no_data(), "rpc returned no data"},
      {RpcError::decode("d"), "decode: d"},
      {RpcError::timed_out(REQUEST_TIMEOUT), "request timed out after 15s"},
      {RpcError::disconnected(), "disconnected from quor-core"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(RpcError::remote(404, "gone").debug(), "Remote { code: 404, msg: \"gone\" }");
}

TEST(RpcClient, RequestMapAndIdsSharedByBothForms) {
  Recorder rec;
  RpcClient client(rec.sink());
  // The request blocks until its ack, so it runs on its own thread while this one answers.
  std::thread t([&] { (void)client.request_within("a", ds::array_value(), std::chrono::milliseconds(2000)); });
  EXPECT_EQ(rec.wait_sent(1), 1u);
  client.dispatch_response(map1("ack", int_v(1)));
  t.join();
  auto sub = client.subscribe("signals", ds::array_value());
  ASSERT_TRUE(sub.ok());
  // The request took id 1 from the same counter, so the stream gets 2.
  EXPECT_EQ(sub->id(), 2u);
  // Exactly {op, args, id} in this order.
  const Value& first = rec.sent[0];
  // Read without the mutex: the thread has been joined and nothing else is sending. The order
  // matters to RpcClient, which takes the arguments back by position.
  ASSERT_EQ(first.map.size(), 3u);
  EXPECT_TRUE(first.map[0].key.is_text("op"));
  EXPECT_TRUE(first.map[1].key.is_text("args"));
  EXPECT_TRUE(first.map[2].key.is_text("id"));
}

// Runs one request and feeds it `reply` once it is on the wire.
platform::Result<Value, RpcError> answer_with(const Value& reply_for_id1) {
  Recorder rec;
  RpcClient client(rec.sink());
  std::thread t([&] {
    // Without this wait the reply could be dispatched before id 1 is registered. It would then be
    // ignored and the request would run into its time limit.
    rec.wait_sent(1);
    client.dispatch_response(reply_for_id1);
  });
  auto r = client.request_within("op", ds::array_value(), std::chrono::milliseconds(5000));
  t.join();
  return r;
}

TEST(RpcClient, RepliesToAOneShotRequest) {
  auto data_map = map1("k", text_value("v"));
  struct Case {
    const char* name;
    Value reply;
    // Without a value the request must fail and error holds the expected text; with one, error is
    // unused.
    std::optional<Value> data;  // or the error text
    std::string error;
  };
  // The cases with two reply keys fix the precedence. With both ids valid, ack is taken and err
  // ignored; with the text ack id "1", the search moves on to err, whose missing data gives code 0
  // and "(no message)".
  const Case cases[] = {
      {"ack without data is null", map1("ack", int_v(1)), ds::null_value(), ""},
      {"ack with a map", map2("ack", int_v(1), "data", data_map), data_map, ""},
      {"ack wins over err", ds::map_value({{text_value("ack"), int_v(1)}, {text_value("err"), int_v(1)}}),
       ds::null_value(), ""},
      {"a text ack id is passed over", ds::map_value({{text_value("ack"), text_value("1")}, {text_value("err"), int_v(1)}}),
       std::nullopt, "rpc error 0: (no message)"},
      {"err data not a map", map2("err", int_v(1), "data", text_value("x")), std::nullopt,
       "rpc error 0: (no message)"},
      {"err with code only", map2("err", int_v(1), "data", map1("code", int_v(404))), std::nullopt,
       "rpc error 404: (no message)"},
      {"err with a text code", map2("err", int_v(1), "data", map2("code", text_value("404"), "msg", text_value("gone"))),
       std::nullopt, "rpc error 0: gone"},
      {"sig on a one-shot", map2("sig", int_v(1), "data", int_v(3)), std::nullopt,
       "decode: unexpected sig frame on one-shot request"},
      {"fin on a one-shot", map1("fin", int_v(1)), std::nullopt, "disconnected from quor-core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer_with(c.reply);
    if (c.data) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, *c.data);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(RpcClient, RepliesThatMatchNothingChangeNothing) {
  Recorder rec;
  RpcClient client(rec.sink());
  std::thread t([&] {
    rec.wait_sent(1);
    // In turn: not a map, an empty map, a negative id, an id one above the signed 64-bit maximum,
    // and a valid id that nobody waits for. Id 1 must still be waiting afterwards to receive
    // "right".
    for (const Value& v : {ds::array_value({int_v(1)}), ds::map_value(), map1("ack", int_v(-1)),
                           map1("ack", int_v(ds::Int(1) << 63)), map1("ack", int_v(2))})
      client.dispatch_response(v);
    client.dispatch_response(map2("ack", int_v(1), "data", text_value("right")));
  });
  auto r = client.request_within("op", ds::array_value(), std::chrono::milliseconds(5000));
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, text_value("right"));
}

TEST(RpcClient, TimeoutAndSinkFailureLeaveNoEntry) {
  Recorder rec;
  RpcClient client(rec.sink());
  // Nobody answers, so the request has to end by its own limit.
  auto r = client.request_within("op", ds::array_value(), std::chrono::milliseconds(50));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcError::Kind::Timeout);
  // A late reply finds nothing and is ignored.
  client.dispatch_response(map1("ack", int_v(1)));

  rec.fail = true;
  // The failed send returns at once with the sink's error instead of waiting out the 15 s limit.
  auto s = client.request("op", ds::array_value());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "io: Broken pipe (os error 32)");
  auto sub = client.subscribe("signals", ds::array_value());
  ASSERT_FALSE(sub.ok());
  // The timed-out request used id 1, the failed request 2 and the failed subscribe 3: failures do
  // not give ids back.
  EXPECT_EQ(client.next_request_id(), 4u);
}

TEST(RpcClient, RequestKeepingGivesTheArgumentsBackForARetry) {
  Recorder rec;
  RpcClient client(rec.sink());
  const Value original = ds::array_value({text_value("peer"), ds::bytes_value(ds::Bytes(1000, 7))});
  Value args = original;
  std::thread t([&] {
    uint64_t id = rec.wait_sent(1);
    // The first attempt is refused by the other side, after the sink has accepted it; the second
    // is acknowledged.
    client.dispatch_response(map2("err", int_v(ds::Int(id)), "data", map2("code", int_v(507), "msg", text_value("full"))));
    id = rec.wait_sent(2);
    client.dispatch_response(map1("ack", int_v(ds::Int(id))));
  });
  auto first = client.request_keeping("peer.send", args);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, 507);
  // A remote error must leave the arguments as complete as a success does, or the retry would send
  // something else.
  EXPECT_EQ(args, original);
  auto second = client.request_keeping("peer.send", args);
  t.join();
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(args, original);
  // Both recorded maps hold the full arguments, because the Recorder copied them before the client
  // moved them back out of the frame.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(*ds::map_get(rec.sent[i].map, "args"), original);

  rec.fail = true;  // a sink that fails hands them back as well
  ASSERT_FALSE(client.request_keeping("peer.send", args).ok());
  // The client restores the arguments before it looks at the sink's result.
  EXPECT_EQ(args, original);
}

TEST(RpcClient, FailPendingEndsEveryWaiter) {
  Recorder rec;
  RpcClient client(rec.sink());
  std::vector<platform::Result<Value, RpcError>> results;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; i++)
    waiters.emplace_back([&] {
      auto r = client.request("op", ds::array_value());
      // Both waiters append to results, possibly at the same time.
      std::lock_guard<std::mutex> l(mu);
      results.push_back(std::move(r));
    });
  auto sub = client.subscribe("signals", ds::array_value());
  ASSERT_TRUE(sub.ok());
  // Two requests and one stream, in no fixed order. A request registered after fail_pending would
  // miss it and wait its full 15 s.
  rec.wait_sent(3);
  client.fail_pending();
  for (auto& t : waiters) t.join();
  ASSERT_EQ(results.size(), 2u);
  for (auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "disconnected from quor-core");
  }
  EXPECT_FALSE(sub->next().has_value());
  // The client goes on taking requests.
  std::thread t([&] {
    // The three earlier maps still count, so the new request is the fourth.
    uint64_t id = rec.wait_sent(4);
    client.dispatch_response(map1("ack", int_v(ds::Int(id))));
  });
  EXPECT_TRUE(client.request("op", ds::array_value()).ok());
  t.join();
}

TEST(Subscription, ItemsThenFinThenEndIsSent) {
  Recorder rec;
  RpcClient client(rec.sink());
  {
    auto sub = client.subscribe("signals", ds::array_value());
    ASSERT_TRUE(sub.ok());
    // The items arrive before anyone reads; the channel holds them until next() is called.
    client.dispatch_response(map2("sig", int_v(1), "data", int_v(10)));
    client.dispatch_response(map2("sig", int_v(1), "data", int_v(11)));
    // The fin removes the entry and closes the channel, yet 10 and 11 must still come out before
    // the end is seen.
    client.dispatch_response(map1("fin", int_v(1)));
    EXPECT_EQ(sub->next(), int_v(10));
    EXPECT_EQ(sub->next(), int_v(11));
    EXPECT_FALSE(sub->next().has_value());
    EXPECT_FALSE(sub->next().has_value());
  }
  // The subscribe map and one {end: 1}, sent by the destructor at the end of the block although
  // the stream had already finished.
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[1], map1("end", int_v(1)));
}

TEST(Subscription, ErrorEndsTheStreamAndReleaseForgetsIt) {
  Recorder rec;
  RpcClient client(rec.sink());
  auto sub = client.subscribe("signals", ds::array_value());
  ASSERT_TRUE(sub.ok());
  client.dispatch_response(map2("err", int_v(1), "data", map2("code", int_v(403), "msg", text_value("no"))));
  ::testing::internal::CaptureStderr();
  // The error is logged by next(), not by the dispatch, so capturing after the dispatch still
  // catches the line.
  EXPECT_FALSE(sub->next().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[rpc] subscription id=1 ended with error: rpc error 403: no\n");

  auto second = client.subscribe("signals", ds::array_value());
  ASSERT_TRUE(second.ok());
  second->end();
  // Items after the release reach nobody.
  client.dispatch_response(map2("sig", int_v(2), "data", int_v(1)));
  // Returns at once: end() erased the entry, so the item was ignored, and the channel is closed
  // and empty.
  EXPECT_FALSE(second->next().has_value());
  // The first stream is still in scope, so its own {end: 1} has not been sent yet and {end: 2} is
  // the last map.
  EXPECT_EQ(rec.sent.back(), map1("end", int_v(2)));
}

}  // namespace
}  // namespace quor
