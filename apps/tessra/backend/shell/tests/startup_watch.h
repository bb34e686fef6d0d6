// What the start-up window tests share: a record of every change of what the page shows
// (the splash title and hint, and whether the navigation is there) with the page's clock,
// kept from before the page's own scripts run, so a state that lasts only a few
// milliseconds is still seen; and the page expressions and reads over that record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "window_steps.h"

namespace tessra_window_test {

// Each step waits this long; a loaded machine makes every step slower, never wrong.
inline constexpr int kStartupDeadlineMs = 60000;
inline const char* const kConnecting = "Connecting\u2026";
inline const char* const kNoCoreTitle = "Quor isn't running";
inline const char* const kNoCoreHint =
    "Tessra connects to the Quor app. Start Quor and Tessra will connect automatically.";

inline const char* const kWatcher = R"JS(
(() => {
  window.__seen = [];
  let last = '';
  const look = () => {
    const title = document.querySelector('.splash-title');
    const hint = document.querySelector('.splash-hint');
    const nav = document.getElementById('nav');
    const now = {
      title: title ? title.textContent : null,
      hint: hint ? hint.textContent : null,
      nav: nav ? Array.from(nav.querySelectorAll('.nav-label')).map((e) => e.textContent) : null,
    };
    const key = JSON.stringify(now);
    if (key !== last) {
      last = key;
      now.t = Math.round(performance.now());
      window.__seen.push(now);
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
})();
)JS";

// Page expressions over the newest entry of the record.
inline std::string shows_title(const std::string& title) {
  return "window.__seen.length > 0 && window.__seen[window.__seen.length - 1].title === " + nlohmann::json(title).dump();
}
inline std::string shows_nav() {
  return "window.__seen.length > 0 && Array.isArray(window.__seen[window.__seen.length - 1].nav)";
}

// Reads the record as it is now into *seen (an empty array when it cannot be read).
inline std::function<void(WebKitWebView*, std::function<void()>)> read_seen(nlohmann::json* seen) {
  return [seen](WebKitWebView* view, std::function<void()> next) {
    evaluate(view, "JSON.stringify(window.__seen || [])", [seen, next = std::move(next)](std::string s) {
      *seen = nlohmann::json::parse(s, nullptr, false);
      if (!seen->is_array()) *seen = nlohmann::json::array();
      next();
    });
  };
}

// The first entry whose title is the given one, or null.
inline const nlohmann::json* first_with_title(const nlohmann::json& seen, const std::string& title) {
  for (const auto& e : seen) {
    if (e["title"] == title) return &e;
  }
  return nullptr;
}

}  // namespace tessra_window_test
