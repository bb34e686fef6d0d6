/*
 * Checks the bridge from request body to reply channel, then the label lookup and the log line
 * format. The bridge tests share a fixture with a real server and two small handlers, and tell
 * failures apart by the error text. Tables of named cases cover the body and log formats, so a
 * failing row shows its name.
 */
#include "quor-app-base/bridge.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quor-app-base/testing/test_support.h"

namespace appbase {
namespace {

using namespace appbase::testing;
using nlohmann::json;

struct Fixture {
  std::shared_ptr<quor::RpcServer> server = std::make_shared<quor::RpcServer>();
  // Built from server, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<RpcBridge> bridge = std::make_shared<RpcBridge>(server, server->add_session());
  std::atomic<int> calls{0};
  Fixture() {
    // The handler captures this to count calls, so the fixture has to outlive every dispatch to
    // its server.
    server->register_method("echo", [this](quor::RpcRequest req, quor::RpcResponder r) {
      ++calls;
      r.reply_ack(req.args);
    });
    server->register_method("stream", [](quor::RpcRequest, quor::RpcResponder r) { r.reply_sig(ds::text_value("hi")); });
  }
};

TEST(RpcBridge, BodiesAreRawBytesOrJsonByteArrays) {
  // As decimals these bytes are 161, 98, 111, 112, the same body that the JSON cases send. The
  // first announces a map of one pair, the second a two-character text.
  const ds::Bytes op_map = {0xA1, 0x62, 0x6F, 0x70};  // {"op": ...} cut short after the key
  struct Case {
    const char* name;
    RequestBody body;
    std::string error_prefix;  // empty: accepted
  };
  // Rows that fail with "decode cbor: " passed the byte conversion, so the prefix shows which
  // stage refused the body. The last row is an empty map, 0xA0, followed by two bytes that the
  // decoder ignores; it is accepted because send reports nothing about what dispatch makes of the
  // message.
  const Case cases[] = {
      {"json bytes decode like raw", json::array({161, 98, 111, 112}), "decode cbor: "},
      {"raw bytes", op_map, "decode cbor: "},
      {"256", json::array({256}), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"-1", json::array({-1}), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"1.5", json::array({1.5}), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"5.0", json::array({5.0}), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"object", json::object(), "rpc_send: body wasn't raw bytes or a JSON byte array: "},
      {"empty raw", ds::Bytes{}, "decode cbor: "},
      {"empty json", json::array(), "decode cbor: "},
      {"a map with trailing bytes", ds::Bytes{0xA0, 0xFF, 0xFF}, ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto r = f.bridge->send(c.body);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
      // rest of the message is left open.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    }
  }
  // The JSON form of the truncated map fails exactly as its raw bytes do.
  EXPECT_EQ(f.bridge->send(json::array({161, 98, 111, 112})).error(), f.bridge->send(op_map).error());
}

TEST(RpcBridge, RepliesGoToTheChannelBoundWhenTheRequestArrived) {
  Fixture f;
  // Before any channel: the handler runs, the reply is dropped.
  ASSERT_TRUE(f.bridge->send(quor::encode_value(quor::request_map("echo", ds::array_value(), 1))).ok());
  // The count proves that the handler ran, since with no channel bound there is no reply to look
  // at.
  EXPECT_EQ(f.calls.load(), 1);

  Window first(f.bridge);
  const uint64_t stream = first.send("stream", ds::array_value());
  auto second = std::make_shared<MemoryChannel>();
  // The rebinding has to fall between the two requests: the stream is already open with its old
  // sink, and the echo takes the new channel.
  f.bridge->set_channel(second);
  auto echo = quor::request_map("echo", ds::array_value({ds::int_value(7)}), 50);
  ASSERT_TRUE(f.bridge->send(quor::encode_value(echo)).ok());
  // Sent after the rebinding, so it shows that an open stream keeps its sink for later items, not
  // just for its first reply.
  f.server->broadcast("stream", ds::text_value("later"));

  // The open stream stays on the first channel; the new request answers on
  // the second.
  EXPECT_EQ(first.items(stream), (std::vector<ds::Value>{ds::text_value("hi"), ds::text_value("later")}));
  // Exactly one message means that neither stream item leaked onto the new channel.
  ASSERT_EQ(second->count(), 1u);
  EXPECT_TRUE(has_id(second->received()[0], "ack", 50));
}

TEST(RpcBridge, ChannelFailuresAreIoErrors) {
  class Broken : public WindowChannel {
   public:
    platform::Result<void, std::string> send(const ds::Bytes&) override { return platform::fail(std::string("gone")); }
  };
  // reply is static, so the failure can be tested without a server or a bridge.
  auto r = RpcBridge::reply(std::make_shared<Broken>(), ds::map_value());
  ASSERT_FALSE(r.ok());
  // Each layer adds its prefix: the channel says "gone", reply puts "channel send: " before it,
  // and the error kind shows as "io: ".
  EXPECT_EQ(r.error().display(), "io: channel send: gone");
  EXPECT_TRUE(RpcBridge::reply(nullptr, ds::map_value()).ok());
}

TEST(BridgeRegistry, LooksUpByLabel) {
  Fixture f;
  BridgeRegistry reg;
  reg.insert("main", f.bridge);
  EXPECT_EQ(reg.get("main"), f.bridge);
  EXPECT_EQ(reg.get("other"), nullptr);
}

TEST(WebuiLog, LinesFromTheBody) {
  struct Case {
    const char* name;
    RequestBody body;
    std::string line;
  };
  // The space after the bracket is part of the format even when msg is empty, hence the trailing
  // space in "[webui:log] ". The last row ends in a space for another reason: its one empty
  // argument still brings a separator.
  const Case cases[] = {
      {"level, msg, string and number args", json{{"level", "warn"}, {"msg", "x"}, {"args", {"a", 1}}}, "[webui:warn] x a 1"},
      {"object arg is compact json",
       json{{"level", "info"}, {"msg", "m"}, {"args", {json{{"k", "v"}, {"n", json::array({1, 2})}}}}},
       "[webui:info] m {\"k\":\"v\",\"n\":[1,2]}"},
      {"number msg, no level", json{{"msg", 5}}, "[webui:log] "},
      {"empty args", json{{"level", "info"}, {"msg", "m"}, {"args", json::array()}}, "[webui:info] m"},
      {"not an object", json::array({1}), "[webui:log] "},
      {"empty string arg still counts", json{{"level", "info"}, {"msg", "m"}, {"args", {""}}}, "[webui:info] m "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = write_webui_log(c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.value(), c.line) << c.name;
    // Only the printed form carries the newline; the returned line does not.
    EXPECT_EQ(err, c.line + "\n") << c.name;
  }
  auto raw = write_webui_log(ds::Bytes{1});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), "webui_log expects JSON payload, got raw bytes");
}

}  // namespace
}  // namespace appbase
