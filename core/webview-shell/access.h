// Access table: which of the shell's plugin commands ("plugin:<plugin>|<command>") a page
// may call. Application commands (names without the "plugin:" prefix) are not listed here
// and pass unchecked unless check_app_commands is set.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// "*" matches any run of characters (the empty run too); every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a page in window `window_label` (whose webview carries the same label) may call
// `command`. `from_app_origin` says the call came from a page of the app's own origin.
bool access_allows(const AccessTable& table, std::string_view command,
                   std::string_view window_label, bool from_app_origin);

}  // namespace webview_shell
