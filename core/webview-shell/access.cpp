/*
 * Decides whether a page may call a command, in two stages. resolve_capability runs each
 * permission of a capability through Resolver::add, which follows default sets and fills an
 * AccessTable with grants and denials. access_allows then checks calls against that table,
 * matching window labels with glob_match. Denials sit in a set of their own, so the order of
 * permissions does not affect the outcome.
 */
#include "webview-shell/access.h"

namespace webview_shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal case, so a "*" in the text cannot use up the pattern's star as a
    // plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it.
      // "a*c" on "abcc" retries at the "b" and again at the last "c", then succeeds.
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

// An empty list matches nothing, so a grant without windows never applies.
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
  // Returns before `denied` is consulted.
  if (!is_plugin && !table.check_app_commands) return true;
  if (table.denied.count(std::string(command)) != 0) return false;
  auto it = table.allowed.find(std::string(command));
  if (it == table.allowed.end()) return false;
  // One grant has to meet all the conditions by itself; they are not pooled across grants.
  for (const CommandGrant& g : it->second) {
    if (g.local && !from_app_origin) continue;
    if (!any_match(g.windows, window_label)) continue;
    if (!g.webviews.empty() && !any_match(g.webviews, window_label)) continue;
    return true;
  }
  return false;
}

PluginManifest manifest_for_commands(const std::vector<std::string>& commands,
                                     std::vector<std::string> default_set) {
  PluginManifest m;
  m.default_set = std::move(default_set);
  for (const std::string& c : commands) {
    std::string name = c;
    for (char& ch : name) {
      // Only the permission name changes: "set_title" gives "allow-set-title", which still lists
      // "set_title".
      if (ch == '_') ch = '-';
    }
    m.permissions["allow-" + name].allow.push_back(c);
    m.permissions["deny-" + name].deny.push_back(c);
  }
  return m;
}

namespace {

struct Resolver {
  const std::map<std::string, PluginManifest>& manifests;
  const Capability& cap;
  AccessTable table;
  std::vector<std::string> stack;  // identifiers being resolved, to catch cycles

  static std::string plugin_of(const std::string& manifest) {
    return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
  }

  platform::Result<void, std::string> add(const std::string& id) {
    // The last colon splits, since manifest ids may hold one: "core:window:allow-minimize" gives
    // "core:window" and "allow-minimize".
    std::size_t colon = id.rfind(':');
    if (colon == std::string::npos) return platform::fail("permission '" + id + "' names no manifest");
    std::string manifest_id = id.substr(0, colon), name = id.substr(colon + 1);
    auto m = manifests.find(manifest_id);
    if (m == manifests.end()) return platform::fail("permission '" + id + "': no manifest '" + manifest_id + "'");
    // The stack holds only the current path, so reaching a permission twice through separate sets
    // is no cycle.
    for (const std::string& s : stack) {
      if (s == id) return platform::fail("permission sets form a cycle at '" + id + "'");
    }
    stack.push_back(id);
    platform::Result<void, std::string> r;
    if (name == "default") {
      for (const std::string& entry : m->second.default_set) {
        // An entry without a colon belongs to this manifest and gets its id in front.
        r = add(entry.find(':') == std::string::npos ? manifest_id + ":" + entry : entry);
        if (!r) break;
      }
    } else {
      auto p = m->second.permissions.find(name);
      if (p == m->second.permissions.end()) {
        r = platform::fail("permission '" + id + "' is not in manifest '" + manifest_id + "'");
      } else {
        std::string prefix = "plugin:" + plugin_of(manifest_id) + "|";
        for (const std::string& c : p->second.allow) {
          table.allowed[prefix + c].push_back(CommandGrant{cap.windows, {}, cap.local});
        }
        for (const std::string& c : p->second.deny) table.denied.insert(prefix + c);
      }
    }
    // Reached after a failure too, so pushes and pops stay paired.
    stack.pop_back();
    return r;
  }
};

}  // namespace

platform::Result<AccessTable, std::string> resolve_capability(
    const std::map<std::string, PluginManifest>& manifests, const Capability& capability) {
  Resolver r{manifests, capability, {}, {}};
  for (const std::string& id : capability.permissions) {
    // The first failure drops the partly filled table.
    if (auto ok = r.add(id); !ok) return platform::fail(ok.error());
  }
  return std::move(r.table);
}

}  // namespace webview_shell
