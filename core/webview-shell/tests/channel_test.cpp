// Channels and invocation arguments, without a window: what a command gets from the page's
// JSON, and that a channel never reaches a page other than the one that made it.
#include <gtest/gtest.h>

#include "webview-shell/internal.h"

using nlohmann::json;
using namespace webview_shell;

namespace {

Invocation invocation(std::shared_ptr<PageLink> link, json args) {
  Invocation inv;
  inv.command = "rpc_init";
  inv.payload.json = std::move(args);
  inv.page = std::move(link);
  inv.page_generation = inv.page ? inv.page->generation : 0;
  return inv;
}

std::shared_ptr<PageLink> page() {
  auto link = std::make_shared<PageLink>();
  link->label = "main";
  return link;
}

}  // namespace

TEST(Channels, ArgumentForms) {
  auto link = page();
  EXPECT_TRUE(invocation(link, {{"channel", {{"$channel", 3}}}}).channel_arg("channel"));
  const json bad[] = {
      {{"$channel", 0}}, {{"$channel", -1}}, {{"$channel", 1.5}}, {{"$channel", "1"}},
      {{"$channel", 1}, {"x", 2}}, "channel", 7, nullptr,
  };
  for (const json& b : bad) {
    auto r = invocation(link, {{"channel", b}}).channel_arg("channel");
    ASSERT_FALSE(r) << b.dump();
    EXPECT_EQ(r.error(), "command rpc_init invalid argument 'channel': expected a channel");
  }
  auto missing = invocation(link, json::object()).channel_arg("channel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command rpc_init missing required argument 'channel'");
  Invocation raw = invocation(link, nullptr);
  raw.payload.raw = true;
  EXPECT_FALSE(raw.channel_arg("channel"));
  EXPECT_FALSE(invocation(nullptr, {{"channel", {{"$channel", 3}}}}).channel_arg("channel"));
}

TEST(Channels, StringAndBooleanArguments) {
  auto link = page();
  Invocation inv = invocation(link, {{"path", "/tmp/x"}, {"multiple", true}, {"n", 1}});
  EXPECT_EQ(*inv.string_arg("path"), "/tmp/x");
  EXPECT_EQ(*inv.bool_arg("multiple"), true);
  EXPECT_EQ(inv.bool_arg("path").error(), "command rpc_init invalid argument 'path': expected a boolean");
  EXPECT_EQ(inv.string_arg("n").error(), "command rpc_init invalid argument 'n': expected a string");
  EXPECT_EQ(inv.string_arg("none").error(), "command rpc_init missing required argument 'none'");
}

// Messages queue in order for the page that made the channel; once that page is replaced
// (a reload) or its window closes, the channel refuses, so replies meant for the old page
// can never reach a new page whose channel numbers start again at 1.
TEST(Channels, BoundToTheirPage) {
  auto link = page();
  auto ch = invocation(link, {{"channel", {{"$channel", 1}}}}).channel_arg("channel");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->send("ab"));
  ASSERT_TRUE(ch->send(std::string("\0\xff", 2)));
  {
    std::lock_guard<std::mutex> g(link->lock);
    ASSERT_EQ(link->items.size(), 2u);
    EXPECT_EQ(json::parse(link->items[0]), json::array({"m", 1, "YWI="}));
    EXPECT_EQ(json::parse(link->items[1]), json::array({"m", 1, "AP8="}));
  }
  link->new_page();
  auto after = ch->send("late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "page of window 'main' was reloaded");
  {
    std::lock_guard<std::mutex> g(link->lock);
    EXPECT_TRUE(link->items.empty());
  }
  auto fresh = invocation(link, {{"channel", {{"$channel", 1}}}}).channel_arg("channel");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->send("new"));
  link->close();
  auto closed = fresh->send("x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "window 'main' is closed");
}
