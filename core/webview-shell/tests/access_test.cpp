/*
 * Checks the command access rules in three stages: the glob matcher on its own, the verdict of
 * access_allows on a table filled by hand, and the tables that resolve_capability builds from
 * plugin manifests. A verdict depends on the command name, the window label and whether the call
 * comes from the app. The last test keeps one manifest map and one capability and edits them
 * between calls, so its steps build on each other and their order matters.
 */
#include "webview-shell/access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using webview_shell::AccessTable;
using webview_shell::CommandGrant;

TEST(AccessTable, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole text, and a star may stand for nothing, so "main-*" takes
  // "main-" but not "main". For "a*c" on "abcbc" the matcher must retry: if the star stopped at
  // the first c, "bc" would be left over.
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
  // The first list holds window patterns. "main" stands beside "main-*" because the glob needs the
  // hyphen. The final true limits the grant to calls from the app origin.
  CommandGrant g{{"dashboard", "main", "main-*"}, {}, true};
  t.allowed["plugin:window|minimize"] = {g};
  t.allowed["plugin:window|is_maximized"] = {g, g};
  t.allowed["plugin:window|close"] = {g};
  // The command stays in allowed too, so its refusal below can only come from the denied set.
  t.denied.insert("plugin:window|close");
  // With false as the last member, the grant serves window "main" even when from_app is false,
  // where the grants above refuse.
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
  // Switched on only after the loop, whose rpc_send cases pass because the flag is off. Now
  // application commands need a grant as well, and the table holds none for rpc_send.
  t.check_app_commands = true;
  EXPECT_FALSE(webview_shell::access_allows(t, "rpc_send", "main", true));
}

// The way the program's grants come about: the "core" default set reaches the default sets
// of its plugins, and single permissions add to them. A command reached twice has two
// grants, which decide alike.
TEST(AccessTable, CapabilityResolvesThroughDefaultSets) {
  std::map<std::string, webview_shell::PluginManifest> m;
  m["core"] = {{"core:window:default", "core:event:default"}, {}};
  // The first list makes an allow and a deny permission for each command, with underscores turned
  // into hyphens, as in "allow-toggle-maximize"; the second list is the default set. In command
  // names the "core:" prefix drops out, giving "plugin:window|minimize".
  m["core:window"] = webview_shell::manifest_for_commands(
      {"minimize", "toggle_maximize", "is_maximized", "set_title", "close"}, {"allow-is-maximized"});
  m["core:event"] = webview_shell::manifest_for_commands({"listen", "unlisten"},
                                                         {"allow-listen", "allow-unlisten"});
  m["dialog"] = webview_shell::manifest_for_commands({"message", "open"}, {"allow-message"});
  // A permission grants what its allow list says, whatever it is called: this one opens "message",
  // and there is no "confirm" command in the manifest.
  m["dialog"].permissions["allow-confirm"].allow = {"message"};

  webview_shell::Capability cap{{"dashboard", "main", "main-*"},
                                {"core:default", "core:window:allow-minimize",
                                 "core:window:allow-toggle-maximize", "core:window:allow-is-maximized"},
                                true};
  auto t = webview_shell::resolve_capability(m, cap);
  ASSERT_TRUE(t) << t.error();
  std::set<std::string> granted;
  for (const auto& [name, grants] : t->allowed) granted.insert(name);
  EXPECT_EQ(granted, (std::set<std::string>{"plugin:window|minimize", "plugin:window|toggle_maximize",
                                            "plugin:window|is_maximized", "plugin:event|listen",
                                            "plugin:event|unlisten"}));
  // One grant comes through core:default and core:window:default, the other from the permission
  // listed singly in the capability.
  EXPECT_EQ(t->allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(t->allowed.at("plugin:window|minimize").front().windows, cap.windows);
  EXPECT_TRUE(webview_shell::access_allows(*t, "plugin:window|is_maximized", "main-2", true));
  EXPECT_FALSE(webview_shell::access_allows(*t, "plugin:window|set_title", "main", true));
  EXPECT_FALSE(webview_shell::access_allows(*t, "plugin:dialog|message", "main", true));

  // Replaces the whole list, so nothing from core:default carries over into this second table.
  cap.permissions = {"core:window:deny-close", "dialog:allow-confirm"};
  auto d = webview_shell::resolve_capability(m, cap);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->denied, (std::set<std::string>{"plugin:window|close"}));
  EXPECT_TRUE(webview_shell::access_allows(*d, "plugin:dialog|message", "main", true));

  // An unknown permission of a known plugin, an unknown plugin, and a name with no colon: each
  // fails the whole resolution instead of being skipped.
  for (const char* bad : {"core:window:allow-fly", "nowhere:default", "plain"}) {
    cap.permissions = {bad};
    EXPECT_FALSE(webview_shell::resolve_capability(m, cap)) << bad;
  }
  // A default set that names itself is the shortest cycle. It has to end in an error, since plain
  // expansion would never finish.
  m["core:loop"] = {{"core:loop:default"}, {}};
  cap.permissions = {"core:loop:default"};
  auto cyc = webview_shell::resolve_capability(m, cap);
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error(), "permission sets form a cycle at 'core:loop:default'");
}
