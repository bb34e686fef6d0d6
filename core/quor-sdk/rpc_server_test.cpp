/*
 * Drives an RpcServer in process: messages go in through dispatch, and the frames that come out
 * are collected by a Sink and compared as whole lists, so a missing, extra or misordered frame
 * fails the test. The fixture registers a stream, an echo and a handler that hands its responder
 * to the test, which gives requests that stay open, finish at once or finish later. Taking from a
 * Sink empties it, so each expectation sees the frames since the last take.
 */
#include "quor-sdk/rpc_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace quor {
namespace {

using ds::Value;
using ds::text_value;

Value int_v(ds::Int i) { return ds::int_value(i); }
Value map1(const char* k, Value v) { return ds::map_value({{text_value(k), std::move(v)}}); }
// Leaves the args entry out when none is given, which dispatch turns into an empty array.
Value call(const char* op, ds::Int id, std::optional<Value> args = std::nullopt) {
  ds::Map m{{text_value("op"), text_value(op)}};
  if (args) m.push_back({text_value("args"), *args});
  m.push_back({text_value("id"), int_v(id)});
  return ds::map_value(std::move(m));
}
// The expected frames are spelled out here without the server's own reply builders, so a change of
// shape there shows up as a mismatch.
Value sig(ds::Int id, Value data) { return ds::map_value({{text_value("sig"), int_v(id)}, {text_value("data"), std::move(data)}}); }
Value ack(ds::Int id, Value data) { return ds::map_value({{text_value("ack"), int_v(id)}, {text_value("data"), std::move(data)}}); }
Value err(ds::Int id, int64_t code, const std::string& msg) {
  return ds::map_value({{text_value("err"), int_v(id)},
                        {text_value("data"), ds::map_value({{text_value("code"), int_v(code)}, {text_value("msg"), text_value(msg)}})}});
}

// The list and the mutex are shared pointers because the server keeps copies of fn() in its open
// requests and responders; those copies go on filling the same list, even after the Sink itself is
// gone.
struct Sink {
  std::shared_ptr<std::vector<Value>> got = std::make_shared<std::vector<Value>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  FrameSink fn() const {
    return [got = got, mu = mu](const Value& v) -> platform::Result<void, RpcError> {
      std::lock_guard<std::mutex> l(*mu);
      got->push_back(v);
      // Reports success for every frame, so the oversized-frame branch of reply_ack is not taken
      // with this sink.
      return {};
    };
  }
  std::vector<Value> take() {
    std::lock_guard<std::mutex> l(*mu);
    return std::exchange(*got, {});
  }
};

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stream: one item, the request stays open.
    server.register_method("signals", sync_signals_method());
    // Echoes its arguments.
    server.register_method("echo", [this](RpcRequest q, RpcResponder r) {
      // Copied before q.args is moved into the reply. It also shows whether the handler ran at
      // all.
      last_args = q.args;
      r.reply_ack(std::move(q.args));
    });
    // Keeps its responder for the test.
    server.register_method("hold", [this](RpcRequest, RpcResponder r) { held.push_back(r); });
    session = server.add_session();
  }

  RpcServer server;
  uint64_t session = 0;
  Sink sink;
  Value last_args;
  // Copies that outlive their handler call, so a test can send replies once dispatch has returned.
  std::vector<RpcResponder> held;
};

TEST_F(RpcServerTest, DispatchErrorsAndIgnoredMessages) {
  struct Case {
    const char* name;
    Value message;
    std::vector<Value> replies;
  };
  // Messages with a usable id and a fault that dispatch can report get one error frame. The others
  // get none, because there is no usable id to address, no entry to read or nothing to cancel.
  const Case cases[] = {
      {"unknown method", call("x", 1), {err(1, 300, "No method found: x")}},
      {"only an id", map1("id", int_v(7)), {err(7, 400, "Invalid message format")}},
      {"integer op with an id", ds::map_value({{text_value("op"), int_v(3)}, {text_value("id"), int_v(7)}}),
       {err(7, 400, "Invalid message format")}},
      {"only an integer op", map1("op", int_v(3)), {}},
      {"no id", map1("op", text_value("echo")), {}},
      {"negative id", ds::map_value({{text_value("op"), text_value("echo")}, {text_value("id"), int_v(-1)}}), {}},
      {"text id", ds::map_value({{text_value("op"), text_value("echo")}, {text_value("id"), text_value("1")}}), {}},
      {"not a map", ds::array_value(), {}},
      {"empty map", ds::map_value(), {}},
      {"end of nothing open", map1("end", int_v(3)), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.dispatch(c.message, sink.fn(), session);
    EXPECT_EQ(sink.take(), c.replies);
  }
  EXPECT_TRUE(last_args.is_null());  // echo was never called
}

TEST_F(RpcServerTest, ArgumentsAndIdsPassUnchanged) {
  server.dispatch(call("echo", 1), sink.fn(), session);
  EXPECT_EQ(sink.take(), std::vector<Value>{ack(1, ds::array_value())});
  server.dispatch(call("echo", 2, int_v(5)), sink.fn(), session);
  EXPECT_EQ(sink.take(), std::vector<Value>{ack(2, int_v(5))});
  // 2^64-1 is the largest id that u64_entry accepts; the reply must carry it back as it came, not
  // as -1.
  const ds::Int max = ds::Int(UINT64_MAX);
  server.dispatch(call("echo", max, text_value("m")), sink.fn(), session);
  EXPECT_EQ(sink.take(), std::vector<Value>{ack(max, text_value("m"))});
  // A map with "end" and also op and id is a cancel; a text "end" is a call.
  ds::Map both = call("echo", 9).map;
  // Request 3 is not open, so the cancel ends silently, and echo does not run for id 9.
  both.insert(both.begin(), {text_value("end"), int_v(3)});
  server.dispatch(ds::map_value(both), sink.fn(), session);
  EXPECT_TRUE(sink.take().empty());
  // A text end is no usable id, so the same map is now handled as the call with id 9.
  both.front().value = text_value("3");
  server.dispatch(ds::map_value(both), sink.fn(), session);
  EXPECT_EQ(sink.take(), std::vector<Value>{ack(9, ds::array_value())});
}

TEST_F(RpcServerTest, StreamsGetBroadcastsUntilCancelled) {
  Sink other;
  uint64_t second = server.add_session();
  server.dispatch(call("signals", 3), sink.fn(), session);
  // The same request id in two sessions makes two separate subscribers, (1, 3) and (2, 3).
  server.dispatch(call("signals", 3), other.fn(), second);
  EXPECT_EQ(sink.take(), std::vector<Value>{sig(3, ds::array_value({text_value("ok")}))});
  other.take();

  server.broadcast("signals", text_value("changed"));
  EXPECT_EQ(sink.take(), std::vector<Value>{sig(3, text_value("changed"))});
  EXPECT_EQ(other.take(), std::vector<Value>{sig(3, text_value("changed"))});

  // The cancel is answered through the cancel message's own sink.
  Sink cancel;
  server.dispatch(map1("end", int_v(3)), cancel.fn(), session);
  EXPECT_EQ(cancel.take(), std::vector<Value>{map1("fin", int_v(3))});
  // The first cancel erased the request, so the repeat finds nothing and no second fin goes out.
  server.dispatch(map1("end", int_v(3)), cancel.fn(), session);
  EXPECT_TRUE(cancel.take().empty());
  server.broadcast("signals", text_value("again"));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(other.take(), std::vector<Value>{sig(3, text_value("again"))});

  // Removing a session sends nothing and ends its subscriptions.
  server.remove_session(second);
  EXPECT_TRUE(other.take().empty());
  server.broadcast("signals", text_value("gone"));
  EXPECT_TRUE(other.take().empty());
  // With the session gone, a known method stops at the session lookup and echo does not run. An
  // unknown one is refused earlier, at the method lookup, and still gets its 300.
  server.dispatch(call("echo", 4), other.fn(), second);
  EXPECT_TRUE(other.take().empty());
  server.dispatch(call("nope", 4), other.fn(), second);
  EXPECT_EQ(other.take(), std::vector<Value>{err(4, 300, "No method found: nope")});
  // Neither name has an endpoint: "nobody" was never called, and the echo call above did not reach
  // its handler.
  server.broadcast("nobody", text_value("x"));
  server.broadcast("echo", text_value("x"));
  EXPECT_TRUE(sink.take().empty());
}

// A broadcast while the stream's handler still runs (another thread's emit)
// must not overtake the handler's own ["ok"].
TEST_F(RpcServerTest, ABroadcastDuringTheHandlerDoesNotComeBeforeItsFirstReply) {
  server.register_method("late_ok", [this](RpcRequest, RpcResponder r) {
    // Runs on the thread that is inside dispatch, which works because dispatch holds no table lock
    // during a handler. The request has not joined the endpoint yet, so "early" reaches nobody; it
    // is lost, not queued.
    server.broadcast("late_ok", text_value("early"));
    r.reply_sig(ds::array_value({text_value("ok")}));
  });
  server.dispatch(call("late_ok", 7), sink.fn(), session);
  server.broadcast("late_ok", text_value("after"));
  EXPECT_EQ(sink.take(), (std::vector<Value>{sig(7, ds::array_value({text_value("ok")})), sig(7, text_value("after"))}));
}

TEST_F(RpcServerTest, ItemsThenFinFromAHeldResponder) {
  // hold returns without a final reply, so dispatch subscribes the request, and the held responder
  // and the broadcasts feed the same sink. reply_fin then closes it, so the broadcast of 4 finds
  // no subscriber.
  server.dispatch(call("hold", 5), sink.fn(), session);
  ASSERT_EQ(held.size(), 1u);
  held[0].reply_sig(int_v(1));
  held[0].reply_sig(int_v(2));
  server.broadcast("hold", int_v(3));
  held[0].reply_fin();
  server.broadcast("hold", int_v(4));
  EXPECT_EQ(sink.take(), (std::vector<Value>{sig(5, int_v(1)), sig(5, int_v(2)), sig(5, int_v(3)), map1("fin", int_v(5))}));
}

TEST_F(RpcServerTest, OnlyTheFirstFinalReplyOfCopiesIsSent) {
  server.dispatch(call("hold", 6), sink.fn(), session);
  // The copy shares the finished flag, so the ack through held[0] silences its fin and its error,
  // while reply_sig does not look at the flag and still sends.
  RpcResponder copy = held[0];
  held[0].reply_ack(text_value("a"));
  copy.reply_fin();
  copy.reply_error(500, "late");
  copy.reply_sig(int_v(9));
  EXPECT_EQ(sink.take(), (std::vector<Value>{ack(6, text_value("a")), sig(6, int_v(9))}));
  EXPECT_TRUE(copy.finished());
}

TEST_F(RpcServerTest, ThrowingHandlerStillAnswersOnce) {
  server.register_method("boom", [](RpcRequest, RpcResponder) { throw std::runtime_error("bad state"); });
  server.register_method("late", [](RpcRequest, RpcResponder r) {
    r.reply_ack(int_v(1));
    // An int is not a std::exception, so this lands in the catch-all branch of dispatch. The ack
    // has already claimed the final reply, so the 500 is dropped.
    throw 42;
  });
  server.dispatch(call("boom", 1), sink.fn(), session);
  server.dispatch(call("late", 2), sink.fn(), session);
  EXPECT_EQ(sink.take(), (std::vector<Value>{err(1, 500, "internal error: bad state"), ack(2, int_v(1))}));
  // Both requests are closed: broadcasts reach neither.
  server.broadcast("boom", int_v(0));
  // The final replies closed both requests before dispatch got to its subscription step, so
  // neither name ever had an endpoint.
  server.broadcast("late", int_v(0));
  EXPECT_TRUE(sink.take().empty());
}

TEST(RpcServer, SessionsAndReplacedHandlers) {
  // A server of its own, without the fixture's session, so that numbering from 1 can be checked.
  RpcServer server;
  EXPECT_EQ(server.add_session(), 1u);
  EXPECT_EQ(server.add_session(), 2u);
  EXPECT_EQ(server.add_session(), 3u);
  server.register_method("m", [](RpcRequest, RpcResponder r) { r.reply_ack(text_value("first")); });
  server.register_method("m", [](RpcRequest, RpcResponder r) { r.reply_ack(text_value("second")); });
  Sink sink;
  server.dispatch(call("m", 1), sink.fn(), 2);
  EXPECT_EQ(sink.take(), std::vector<Value>{ack(1, text_value("second"))});
  // A session never added: a registered method gets nothing.
  server.dispatch(call("m", 1), sink.fn(), 99);
  EXPECT_TRUE(sink.take().empty());
}

}  // namespace
}  // namespace quor
