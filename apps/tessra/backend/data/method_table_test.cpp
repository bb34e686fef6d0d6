/*
 * Drives the registered methods through a real RpcServer and checks the frames a session receives.
 * The fixture registers the table on a fresh server for each test; a test then dispatches a
 * request built by call and reads the answers from a Sink. Task methods may answer from another
 * thread, so their tests wait for a frame count before they look, while a synchronous method can
 * be checked at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/method_table.h"

namespace tessra::data {
namespace {

using ds::Value;
using ds::text_value;

// The id comes back in the answer under the key that tells its kind: a request with id 4 is
// answered by {"sig": 4, ...} for a stream item or {"ack": 4, ...} for a final reply.
Value call(const std::string& op, ds::Int id, Value args) {
  return ds::map_value({{text_value("op"), text_value(op)}, {text_value("args"), std::move(args)},
                        {text_value("id"), ds::int_value(id)}});
}

// Collects the frames a session is sent; waits for a count.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Value> got;
  // The returned function captures this, so the Sink must outlive the replies still to come.
  quor::FrameSink fn() {
    return [this](const Value& v) -> platform::Result<void, quor::RpcError> {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(v);
      cv.notify_all();
      return {};
    };
  }
  std::vector<Value> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers frames that arrived before the wait began. After 20 seconds whatever is
    // there is returned, so callers assert the size before they index.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
    return got;
  }
};

class MethodTableTest : public testing::DataFixture {
 protected:
  void SetUp() override {
    // The base comes first: store, db and dir are used below.
    DataFixture::SetUp();
    // The base's own single-item handler, which ours replaces.
    server.register_method("signals", quor::sync_signals_method());
    // The two nulls leave out the core and the signal bus.
    AppServices services{store, db, (dir / "files").string(), nullptr, nullptr};
    register_methods(server, services);
    session = server.add_session();
  }
  quor::RpcServer server;
  uint64_t session = 0;
};

TEST_F(MethodTableTest, SignalsYieldsOkThenReadyAndStaysOpen) {
  Sink sink;
  server.dispatch(call("signals", 4, ds::array_value()), sink.fn(), session);
  auto frames = sink.wait_for(2);
  ASSERT_EQ(frames.size(), 2u);
  auto sig = [](Value data) { return ds::map_value({{text_value("sig"), ds::int_value(4)}, {text_value("data"), data}}); };
  EXPECT_EQ(frames[0], sig(ds::array_value({text_value("ok")})));
  EXPECT_EQ(frames[1], sig(ds::array_value({text_value("backend.health"),
                                             ds::map_value({{text_value("status"), text_value("ready")}})})));
  // Still open: a broadcast on the endpoint reaches it, and nothing final was sent.
  server.broadcast("signals", ds::array_value({text_value("later")}));
  // Waiting for three counts the two frames already received, as the Sink keeps what it has.
  frames = sink.wait_for(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], sig(ds::array_value({text_value("later")})));
}

TEST_F(MethodTableTest, MethodsInTableOrderAllReachable) {
  const std::vector<std::string> expected = {
      "signals", "admin.request", "identity.list", "identity.get", "host.status", "profile.get", "profile.list",
      "discussion.list", "discussion.get", "discussion.getByParent", "comment.tree", "comment.search",
      "channel.list", "videoPost.list", "album.list", "playlist.list", "presentation.list", "invite.list",
      "invite.accept", "subscription.list", "subscription.check", "readCursor.list", "readCursor.get",
      "readCursor.mark", "video.progress.get", "video.progress.set", "video.progress.list", "schema.documents",
      "schema.temporal", "discussion.members", "file", "videoPost.add", "channel.update", "system.nuke",
      "peers.online"};
  // Rebuilding the table checks names and order together; a new method has to be added to the list
  // above at its own position.
  std::vector<std::string> names;
  for (const auto& [name, handler] : app_method_table(AppServices{store, db, "", nullptr, nullptr})) {
    names.push_back(name);
  }
  ASSERT_EQ(names, expected);
  // Every name answers with its own reply, never the server's "No method found".
  Sink sink;
  ds::Int id = 100;
  for (const auto& name : expected) {
    // signals sends two items and no final reply, which would upset the count: the 35 names give
    // 34 replies.
    if (name == "signals") continue;
    // The arguments are a map on purpose of brevity: methods that require an array answer 400,
    // which already proves they were reached.
    server.dispatch(call(name, id++, ds::map_value()), sink.fn(), session);
  }
  auto frames = sink.wait_for(expected.size() - 1);
  ASSERT_EQ(frames.size(), expected.size() - 1);
  for (const auto& f : frames) {
    const Value* data = ds::map_get(f.map, "data");
    const Value* code = data && data->is_map() ? ds::map_get(data->map, "code") : nullptr;
    // Acknowledgements carry no code and pass. The frames are not matched to names, since tasks
    // may finish in any order.
    if (code) {
      EXPECT_NE(*code, ds::int_value(300)) << ds::diagnostic(f);
    }
  }
  // The counterpart: an unregistered name does get the server's own message.
  Sink unknown;
  server.dispatch(call("no.such", 1, ds::array_value()), unknown.fn(), session);
  auto missing = unknown.wait_for(1);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(ds::diagnostic(missing[0]).find("No method found"), std::string::npos);
}

TEST_F(MethodTableTest, SynchronousAndForwardedMethods) {
  // peers.online answers inside the dispatch: no session is online yet.
  Sink online;
  server.dispatch(call("peers.online", 1, ds::array_value()), online.fn(), session);
  // Read without waiting or locking, which works because the reply was sent before dispatch
  // returned.
  ASSERT_EQ(online.got.size(), 1u);
  EXPECT_EQ(online.got[0], ds::map_value({{text_value("ack"), ds::int_value(1)}, {text_value("data"), ds::array_value()}}));
  // Without a core the forwarded methods say so behind their name.
  Sink forwarded;
  server.dispatch(call("identity.list", 2, ds::array_value()), forwarded.fn(), session);
  auto frames = forwarded.wait_for(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(ds::diagnostic(frames[0]).find("identity.list: no core attached"), std::string::npos);
}

}  // namespace
}  // namespace tessra::data
