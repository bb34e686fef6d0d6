// Main-loop helpers for tests that drive a real window under Xvfb: waiting for a
// condition without sleeping, and saving what the view shows as a PNG.
#pragma once

#include <cairo.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

namespace window_test {

// Polls cond on the main loop every 10 ms, then runs next; after limit_ms, on_timeout.
inline void when(std::function<bool()> cond, std::function<void()> next, std::function<void()> on_timeout,
                 int limit_ms = 10000) {
  struct W {
    std::function<bool()> cond;
    std::function<void()> next, timeout;
    gint64 deadline;
  };
  auto* w = new W{std::move(cond), std::move(next), std::move(on_timeout), g_get_monotonic_time() + limit_ms * 1000LL};
  g_timeout_add(10, +[](gpointer p) -> gboolean {
    auto* w = static_cast<W*>(p);
    if (w->cond()) {
      w->next();
    } else if (g_get_monotonic_time() < w->deadline) {
      return G_SOURCE_CONTINUE;
    } else {
      w->timeout();
    }
    delete w;
    return G_SOURCE_REMOVE;
  }, w);
}

// Takes a snapshot of the visible view and writes it to png (nothing is written when png
// is empty); then done(failure), failure empty when all went well.
inline void snapshot_png(WebKitWebView* view, std::string png, std::function<void(std::string failure)> done) {
  struct Ctx {
    std::string png;
    std::function<void(std::string)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::string failure;
        if (s == nullptr) {
          failure = std::string("snapshot: ") + (err ? err->message : "failed");
          g_clear_error(&err);
        } else {
          if (!c->png.empty() && cairo_surface_write_to_png(s, c->png.c_str()) != CAIRO_STATUS_SUCCESS) {
            failure = "snapshot could not be written to " + c->png;
          }
          cairo_surface_destroy(s);
        }
        c->done(failure);
      },
      new Ctx{std::move(png), std::move(done)});
}

}  // namespace window_test
