// Main-loop helpers for tests that drive a real window under Xvfb: waiting for a
// condition without sleeping, and saving what the view shows as a PNG.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>
#include <glib.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>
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
// over the page, then drops it. Each step waits for what it caused: GTK's own event for the
// pointer and the button (an event hook in front of GTK's handler), the web view's
// drag-motion over the page, the web view's copy of the dragged data, and the page's own
// dragover events, before the release. A loaded machine makes the drag slower, not lost.
struct DragDriver {
  GtkWidget* source = nullptr;
  WebKitWebView* view = nullptr;
  std::string uri;
  std::function<bool()> done;
  std::function<void()> next;
  std::function<void(std::string)> fail;
  gint64 deadline = 0;

  // What GTK, the web view and the page have seen so far.
  int seen_x = -1, seen_y = -1;
  int view_x = -1, view_y = -1;  // where the web view last saw the drag, on the screen
  gulong motion_handler = 0, data_handler = 0;
  bool view_has_data = false;
  int presses = 0, releases = 0;
  GdkDragContext* context = nullptr;
  bool ended = false;
  int page_overs = 0;  // dragover events the page has had
  bool asking_page = false;

  enum class Step { Map, Point, Press, Start, Over, Accept, Release, Drop };
  Step step = Step::Map;
  int target_x = 0, target_y = 0, moves = 0, nudges = 0;

  static constexpr int kStartX = 60, kStartY = 340;  // inside the source window
  static constexpr int kEndX = 345, kEndY = 245;     // over the page

  // over: the web view the file is dropped on; until: the drop has done its work.
  void start(WebKitWebView* over, const std::string& path, std::function<bool()> until, std::function<void()> then,
             std::function<void(std::string)> on_fail) {
    view = over;
    gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    uri = u;
    g_free(u);
    done = std::move(until);
    next = std::move(then);
    fail = std::move(on_fail);
    // Counts the page's dragover events without touching its own handling of them.
    webkit_web_view_evaluate_javascript(
        view, "window.__dragOvers = 0; document.addEventListener('dragover', () => window.__dragOvers++, true); 0",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(source), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(source), 80, 80);
    gtk_window_move(GTK_WINDOW(source), 20, 300);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    // Motion without a button pressed too, so that the first move is seen.
    gtk_widget_add_events(box, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK);
    GtkTargetEntry target = {const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(data_get), this);
    g_signal_connect(box, "drag-begin", G_CALLBACK(drag_begin), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(drag_end), this);
    motion_handler = g_signal_connect(view, "drag-motion", G_CALLBACK(view_motion), this);
    data_handler = g_signal_connect(view, "drag-data-received", G_CALLBACK(view_data), this);
    gtk_widget_show_all(source);
    gdk_event_handler_set(observe, this, nullptr);
    deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    g_timeout_add(10, +[](gpointer p) -> gboolean { return static_cast<DragDriver*>(p)->tick(); }, this);
  }

  static void observe(GdkEvent* e, gpointer self) {
    auto* d = static_cast<DragDriver*>(self);
    if (e->type == GDK_MOTION_NOTIFY) {
      d->seen_x = static_cast<int>(e->motion.x_root + 0.5);
      d->seen_y = static_cast<int>(e->motion.y_root + 0.5);
    } else if (e->type == GDK_ENTER_NOTIFY) {
      d->seen_x = static_cast<int>(e->crossing.x_root + 0.5);
      d->seen_y = static_cast<int>(e->crossing.y_root + 0.5);
    } else if (e->type == GDK_BUTTON_PRESS && e->button.button == 1) {
      d->presses++;
    } else if (e->type == GDK_BUTTON_RELEASE && e->button.button == 1) {
      d->releases++;
    }
    gtk_main_do_event(e);
  }
  static void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    const char* uris[] = {static_cast<DragDriver*>(self)->uri.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  }
  // Over the page GTK reads the pointer through motion hints, so the move there is seen by
  // the web view's drag-motion at the new place, not by a motion event.
  static gboolean view_motion(GtkWidget* w, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* d = static_cast<DragDriver*>(self);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    d->view_x = ox + x;
    d->view_y = oy + y;
    return FALSE;
  }
  // Runs after the shell's own handler of the same emission, which reports the paths.
  static void view_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self) {
    static_cast<DragDriver*>(self)->view_has_data = true;
  }
  static void drag_begin(GtkWidget*, GdkDragContext* ctx, gpointer self) { static_cast<DragDriver*>(self)->context = ctx; }
  static void drag_end(GtkWidget*, GdkDragContext*, gpointer self) { static_cast<DragDriver*>(self)->ended = true; }

  void move_to(Display* dpy, int x, int y) {
    target_x = x;
    target_y = y;
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  }
  bool pointer_seen() const { return seen_x == target_x && seen_y == target_y; }
  bool view_seen() const { return view_x == target_x && view_y == target_y; }

  void ask_page() {
    if (asking_page) return;
    asking_page = true;
    webkit_web_view_evaluate_javascript(
        view, "String(window.__dragOvers || 0)", -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer self) {
          auto* d = static_cast<DragDriver*>(self);
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
            char* s = jsc_value_to_string(v);
            d->page_overs = s ? std::atoi(s) : 0;
            g_free(s);
            g_object_unref(v);
          }
          d->asking_page = false;
        },
        this);
  }

  const char* step_name() const {
    switch (step) {
      case Step::Map: return "the windows to be mapped";
      case Step::Point: return "the pointer over the source window";
      case Step::Press: return "the button press";
      case Step::Start: return "the drag to begin";
      case Step::Over: return "the pointer over the page";
      case Step::Accept: return "the web view to have the file and the page its dragover";
      case Step::Release: return "the button release";
      case Step::Drop: return "the drop to do its work";
    }
    return "";
  }
  std::string state() const {
    return std::string(step_name()) + "; presses " + std::to_string(presses) + ", releases " +
           std::to_string(releases) + (ended ? ", drag ended" : "") + (view_has_data ? ", view has the file" : "") +
           ", pointer at " + std::to_string(seen_x) + "," + std::to_string(seen_y) + ", over the page at " +
           std::to_string(view_x) + "," + std::to_string(view_y) + ", page dragovers " + std::to_string(page_overs);
  }

  void finish() {
    gdk_event_handler_set(+[](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
    g_signal_handler_disconnect(view, motion_handler);
    g_signal_handler_disconnect(view, data_handler);
    if (source) gtk_widget_destroy(source);
    source = nullptr;
  }

  gboolean tick() {
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    if (g_get_monotonic_time() > deadline) {
      if (presses > releases) XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      XFlush(dpy);
      const std::string why = "the native drop did not reach the page (waited for " + state() + ")";
      finish();
      fail(why);
      return G_SOURCE_REMOVE;
    }
    switch (step) {
      case Step::Map:
        if (!gtk_widget_get_mapped(source) || !gtk_widget_get_mapped(GTK_WIDGET(view))) break;
        move_to(dpy, kStartX, kStartY);
        step = Step::Point;
        break;
      case Step::Point:
        if (!pointer_seen()) break;
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        step = Step::Press;
        break;
      case Step::Press:
        if (presses == 0) break;
        moves = 1;
        move_to(dpy, kStartX + 15, kStartY - 5);
        step = Step::Start;
        break;
      case Step::Start:
        // Small moves until GTK starts the drag, each one seen before the next.
        if (!pointer_seen()) break;
        if (context != nullptr) {
          move_to(dpy, kEndX, kEndY);
          step = Step::Over;
        } else if (moves < 18) {
          moves++;
          move_to(dpy, kStartX + 15 * moves, kStartY - 5 * moves);
        }
        break;
      case Step::Over:
        if (!view_seen()) break;
        step = Step::Accept;
        break;
      case Step::Accept:
        // The web view passes a move on to the page only once the previous one is
        // answered: the pointer wiggles by a pixel, as a hand does, until the web view has
        // the file and the page has had a few dragovers; then the release.
        ask_page();
        if (!view_has_data || page_overs < 3) {
          nudges++;
          move_to(dpy, kEndX + nudges % 2, kEndY);
          break;
        }
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        step = Step::Release;
        break;
      case Step::Release:
        if (releases == 0 && !ended) break;
        step = Step::Drop;
        break;
      case Step::Drop:
        if (!done()) break;
        finish();
        next();
        return G_SOURCE_REMOVE;
    }
    XFlush(dpy);
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace window_test
