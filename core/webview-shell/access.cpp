#include "webview-shell/access.h"

namespace webview_shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pat : patterns) {
    if (glob_match(pat, label)) return true;
  }
  return false;
}

}  // namespace

bool access_allows(const AccessTable& table, std::string_view command,
                   std::string_view window_label, bool from_app_origin) {
  bool is_plugin = command.substr(0, 7) == "plugin:";
  if (!is_plugin && !table.check_app_commands) return true;
  if (table.denied.count(std::string(command)) != 0) return false;
  auto it = table.allowed.find(std::string(command));
  if (it == table.allowed.end()) return false;
  for (const CommandGrant& g : it->second) {
    if (g.local && !from_app_origin) continue;
    if (!any_match(g.windows, window_label)) continue;
    if (!g.webviews.empty() && !any_match(g.webviews, window_label)) continue;
    return true;
  }
  return false;
}

}  // namespace webview_shell
