// Every list method given more rows than one frame can carry: the reply is a
// page that fits or error 413, never a frame past the cap, and the same
// connection answers the next request. The replies go out through a real
// frame writer on a socket pair and are read back as a peer would.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor-sdk/frames.h"
#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/method_table.h"

namespace tessra::data {
namespace {

using ds::Value;
using ds::text_value;
using testing::buf;
using testing::js;

Value call(const std::string& op, ds::Int id, Value args) {
  return ds::map_value({{text_value("op"), text_value(op)}, {text_value("args"), std::move(args)},
                        {text_value("id"), ds::int_value(id)}});
}

class ListBoundsTest : public testing::DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    AppServices services{store, db, (dir / "files").string(), nullptr, nullptr};
    register_methods(server, services);
    session = server.add_session();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer = std::make_shared<quor::FrameWriter>(quor::UniqueFd(fds[0]));
    reader = quor::UniqueFd(fds[1]);
  }

  // One request on the connection; the frame read back from it.
  platform::Result<Value, quor::RpcError> ask(const std::string& op, Value args) {
    auto w = writer;
    server.dispatch(call(op, ++id, std::move(args)), [w](const Value& v) { return w->send(v); }, session);
    return quor::read_frame_until(reader.get(), std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                  std::chrono::seconds(60));
  }

  quor::RpcServer server;
  uint64_t session = 0;
  std::shared_ptr<quor::FrameWriter> writer;
  quor::UniqueFd reader;
  ds::Int id = 0;
};

TEST_F(ListBoundsTest, EveryListPastTheFrameCapAnswersAPageOrACleanErrorAndTheConnectionStays) {
  const Value uid = ds::bytes_value(ds::Bytes(32, 1));
  // 5 MiB of rows in each table: past one frame however the reply is built.
  const std::string big(80 * 1024, 'x');
  const std::string member = R"("members":[{"userId":)" + buf(1) + "}]";
  const std::string owner = R"("uid":)" + buf(1);
  struct Case {
    const char* op;
    const char* type;
    std::string extra;                    // fields that make a row match the method's filter
    std::function<Value(Value opts)> args;  // the request with its paging options
  };
  auto uid_then = [uid](Value opts) { return ds::array_value({uid, std::move(opts)}); };
  auto opts_only = [](Value opts) { return ds::array_value({std::move(opts)}); };
  const std::vector<Case> cases = {
      {"discussion.list", "discussion", member, uid_then},
      {"comment.tree", "comment", "", [](Value o) { return ds::array_value({ds::null_value(), std::move(o)}); }},
      {"channel.list", "channel", "", opts_only},
      {"videoPost.list", "videoPost", "", opts_only},
      {"album.list", "album", member, uid_then},
      {"playlist.list", "playlist", member, uid_then},
      {"presentation.list", "presentation", member, uid_then},
      {"invite.list", "invite", "", opts_only},
      {"profile.list", "profile", owner, opts_only},
      {"subscription.list", "subscription", owner, uid_then},
      {"readCursor.list", "readCursor", owner, uid_then},
      {"schema.documents", "channel", "",
       [](Value o) { return ds::array_value({text_value("channel"), std::move(o)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    for (int i = 0; i < 64; i++) {
      std::string json = std::string(R"({"_type":")") + c.type + R"(","time":)" + std::to_string(i + 1) +
                         R"(,"createdAt":)" + std::to_string(i + 1) + R"(,"note":")" + big + std::to_string(i) + "\"";
      if (!c.extra.empty()) json += "," + c.extra;
      seed(json + "}");
    }
    // As many rows as it may: a page that fits, or error 413.
    auto whole = ask(c.op, c.args(js(R"({"limit":100000})")));
    ASSERT_TRUE(whole.ok()) << "the connection broke: " << whole.error().display();
    const Value* err = ds::map_get(whole.value().map, "err");
    if (err) {
      const Value* data = ds::map_get(whole.value().map, "data");
      ASSERT_TRUE(data && data->is_map());
      EXPECT_EQ(*ds::map_get(data->map, "code"), ds::int_value(413));
      EXPECT_NE(ds::map_get(data->map, "msg")->text.find("reply too large"), std::string::npos);
    } else {
      EXPECT_LE(quor::encode_value(whole.value()).size(), quor::MAX_FRAME_BODY);
    }
    // The same connection answers a page that fits.
    auto page = ask(c.op, c.args(js(R"({"limit":3,"skip":1})")));
    ASSERT_TRUE(page.ok()) << page.error().display();
    const Value* data = ds::map_get(page.value().map, "data");
    ASSERT_TRUE(ds::map_get(page.value().map, "ack") && data && data->is_array()) << ds::diagnostic(page.value());
    EXPECT_EQ(data->array.size(), 3u);
    // The next case starts from an empty table.
    auto conn = db->lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(sqlite3_exec(conn.value()->get(), (std::string("DELETE FROM ") + c.type).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
}

}  // namespace
}  // namespace tessra::data
