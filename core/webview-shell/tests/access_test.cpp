#include "webview-shell/access.h"

#include <gtest/gtest.h>

using webview_shell::AccessTable;
using webview_shell::CommandGrant;

TEST(AccessTable, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "mainx", false},     {"main", "mai", false},
      {"main-*", "main-", true},   {"main-*", "main-2", true},   {"main-*", "main", false},
      {"main-*", "xmain-2", false}, {"*", "", true},             {"*", "anything", true},
      {"a*b*c", "axxbyyc", true},  {"a*b*c", "axxbyy", false},   {"a*c", "abcbc", true},
      {"**", "x", true},           {"", "", true},               {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webview_shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(AccessTable, PluginCommandsNeedAGrantForTheWindow) {
  AccessTable t;
  CommandGrant g{{"dashboard", "main", "main-*"}, {}, true};
  t.allowed["plugin:window|minimize"] = {g};
  t.allowed["plugin:window|is_maximized"] = {g, g};
  t.allowed["plugin:window|close"] = {g};
  t.denied.insert("plugin:window|close");
  t.allowed["plugin:webview|remote"] = {CommandGrant{{"main"}, {}, false}};

  struct Case {
    const char* command;
    const char* window;
    bool from_app;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|minimize", "dashboard", true, true},
      {"plugin:window|minimize", "main-2", true, true},
      {"plugin:window|minimize", "other", true, false},
      {"plugin:window|minimize", "main", false, false},  // local grants need the app origin
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:window|close", "main", true, false},      // denied beats granted
      {"plugin:webview|remote", "main", false, true},
      {"rpc_send", "main", true, true},                   // application commands pass
      {"rpc_send", "anything", false, true},
      {"PLUGIN:window|minimize", "other", true, true},    // not a plugin command at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webview_shell::access_allows(t, c.command, c.window, c.from_app), c.allowed)
        << c.command << " from " << c.window;
  }
  t.check_app_commands = true;
  EXPECT_FALSE(webview_shell::access_allows(t, "rpc_send", "main", true));
}
