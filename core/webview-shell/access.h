// Access table: which of the shell's plugin commands ("plugin:<plugin>|<command>") a page
// may call. Application commands (names without the "plugin:" prefix) are not listed here
// and pass unchecked unless check_app_commands is set.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace webview_shell {

// One grant of one command.
struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over window labels ("*" = any run)
  std::vector<std::string> webviews;  // glob patterns over webview labels; empty = any
  bool local = true;                  // only pages served from the app's own origin
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // full command name -> grants
  std::set<std::string> denied;                              // full names; beat every grant
  bool check_app_commands = false;
};

// Building the table from plugin manifests and a capability, once, when the program's
// configuration is made.
//
// A permission identifier is "<manifest>:<permission>", e.g. "core:window:allow-minimize"
// or "core:path:default" (the manifest's default set). The commands of manifest "core:X"
// are called "plugin:X|<command>", those of any other manifest M "plugin:M|<command>".
struct Permission {
  std::vector<std::string> allow;  // command names within the manifest's plugin
  std::vector<std::string> deny;
};

struct PluginManifest {
  // Entries are permission names of this manifest or full identifiers of another one.
  std::vector<std::string> default_set;
  std::map<std::string, Permission> permissions;
};

// The usual manifest: for every command c a permission "allow-c" and "deny-c", with each
// "_" of c written as "-".
PluginManifest manifest_for_commands(const std::vector<std::string>& commands,
                                     std::vector<std::string> default_set);

struct Capability {
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> permissions;  // full identifiers
  bool local = true;
};

// Every permission the capability names, directly or through default sets, adds one grant
// with the capability's windows to each command it allows, and its denials to `denied`.
// Fails on an identifier that names no manifest or permission, or on a cycle of sets.
platform::Result<AccessTable, std::string> resolve_capability(
    const std::map<std::string, PluginManifest>& manifests, const Capability& capability);

// "*" matches any run of characters (the empty run too); every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a page in window `window_label` (whose webview carries the same label) may call
// `command`. `from_app_origin` says the call came from a page of the app's own origin.
bool access_allows(const AccessTable& table, std::string_view command,
                   std::string_view window_label, bool from_app_origin);

}  // namespace webview_shell
