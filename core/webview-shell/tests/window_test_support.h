// Main-loop helpers for tests that drive a real window under Xvfb: waiting for a
// condition without sleeping, and saving what the view shows as a PNG.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <glib.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// Drags a file with the real pointer (XTest): from a small source window of this process
// over the page, then drops it. The steps run one per main-loop tick so that GTK sees
// every event.
struct DragDriver {
  GtkWidget* source = nullptr;
  std::string uri;
  int step = 0;
  std::function<bool()> done;
  std::function<void()> next, fail;
  gint64 deadline = 0;

  void start(const std::string& path, std::function<bool()> until, std::function<void()> then,
             std::function<void()> on_fail) {
    gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    uri = u;
    g_free(u);
    done = std::move(until);
    next = std::move(then);
    fail = std::move(on_fail);
    source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(source), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(source), 80, 80);
    gtk_window_move(GTK_WINDOW(source), 20, 300);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry target = {const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(data_get), this);
    gtk_widget_show_all(source);
    deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    g_timeout_add(20, +[](gpointer p) -> gboolean { return static_cast<DragDriver*>(p)->tick(); }, this);
  }

  static void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                       gpointer self) {
    const char* uris[] = {static_cast<DragDriver*>(self)->uri.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  }

  gboolean tick() {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    if (g_get_monotonic_time() > deadline) {
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      XFlush(dpy);
      fail();
      return G_SOURCE_REMOVE;
    }
    if (step == 0) {
      if (!gtk_widget_get_mapped(source)) return G_SOURCE_CONTINUE;
      XTestFakeMotionEvent(dpy, -1, 60, 340, CurrentTime);
    } else if (step == 1) {
      XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    } else if (step < 20) {
      XTestFakeMotionEvent(dpy, -1, 60 + step * 15, 340 - step * 5, CurrentTime);
    } else if (step == 20) {
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    } else if (done()) {
      gtk_widget_destroy(source);
      source = nullptr;
      next();
      return G_SOURCE_REMOVE;
    }
    XFlush(dpy);
    step++;
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace window_test
