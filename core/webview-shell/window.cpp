// Native windows: a GtkWindow holding one web view whose pages come from the app origin.
#include <nlohmann/json.hpp>

#include "webview-shell/internal.h"
#include "webview-shell/ipc.h"

namespace webview_shell {

using nlohmann::json;

namespace {

// A null uri counts as foreign, so the caller refuses it. The two about: addresses must match
// exactly and are let through before origin_of is asked; every other address passes only if its
// origin equals kAppOrigin.
bool is_app_or_blank(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  if (u == "about:blank" || u == "about:srcdoc") return true;
  return origin_of(u) == kAppOrigin;
}

// Navigations of any frame that leave the app origin are refused, and so is every new
// window: the pages of this shell are its own, and a page of another origin must never
// share a web view with the command transport.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  // A response decision is not a navigation decision, so it has to leave before the cast below.
  // FALSE hands it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // This branch comes before the origin check, so a new window is refused even when its address
  // belongs to the app.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    shell_log("refused new window for " + std::string(uri ? uri : "") + " in window '" +
              w->config.label + "'");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!is_app_or_blank(uri)) {
    shell_log("refused navigation to " + std::string(uri ? uri : "") + " in window '" +
              w->config.label + "'");
    // Ignoring the decision cancels the load, and TRUE stops WebKit from applying its default on
    // top of it.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  shell_log("refused new window in window '" + w->config.label + "'");
  return nullptr;
}

// Committed is the moment the new document replaces the old one. An earlier load event would be
// too soon, since a load that has only started can still fail and leave the old page in place.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->link->new_page();
}

// The mask is checked so that only a real change of the maximized bit is taken over. Otherwise an
// unrelated change, such as focus, arriving before the window manager has acted would overwrite
// the value toggle_maximize sets in advance.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    w->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  return FALSE;
}

// Ends the life of the Impl. What is needed after the erase, the shell pointer and the label, is
// copied to locals first, because both are stored inside the object being freed.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  ShellState* s = w->shell;
  // A pending emit_leave holds the raw w and would run on freed memory.
  if (w->leave_source) g_source_remove(w->leave_source);
  w->link->close();
  std::string label = w->config.label;
  s->windows.erase(label);  // frees w
  // Closing the last window ends the main loop. The quit_requested flag keeps gtk_main_quit from
  // being called again when a quit is already under way.
  if (s->windows.empty() && s->running && !s->quit_requested) {
    s->quit_requested = true;
    gtk_main_quit();
  }
}

// ---- native drag and drop, observed beside the web view's own handling (every handler
// returns FALSE so the page still gets its DOM drop with File objects).

void emit_drag(Window::Impl* w, const char* type, int x, int y, bool with_paths) {
  // An "over" at 12,30 gives {"type":"over","position":{"x":12,"y":30}}. A negative x means there
  // is no position, which is how emit_leave calls it.
  json payload = {{"type", type}};
  if (with_paths) payload["paths"] = w->drag_paths;
  if (x >= 0) payload["position"] = {{"x", x}, {"y", y}};
  w->shell->app().emit(w->config.label, "drag-drop", payload);
}

void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint, gint,
                           GtkSelectionData* data, guint, guint, gpointer user) {
  auto* w = static_cast<Window::Impl*>(user);
  // By then on_drag_drop has cleared drag_context, so without this test the late data would look
  // like a new drag and emit a second "enter".
  if (ctx == w->dropped_context) return;  // the web view's own fetch after the drop
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; u++) {
    // g_filename_from_uri gives null for anything but a local file URI, so a dragged web link adds
    // no path.
    if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(p);
      g_free(p);
    }
  }
  g_strfreev(uris);
  // A drag without local files never sets drag_context, and so causes no "over", "leave" or "drop"
  // either. Data arriving again for the same drag is ignored, which keeps "enter" to one per drag.
  if (paths.empty() || ctx == w->drag_context) return;
  w->drag_context = ctx;
  w->drag_paths = std::move(paths);
  // The data signal's own coordinates are not used; the position is the one on_drag_motion stored
  // last.
  emit_drag(w, "enter", w->drag_x, w->drag_y, true);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint, gpointer user) {
  auto* w = static_cast<Window::Impl*>(user);
  // Motion means the drag is still over the view, so a leave that is waiting to be reported is
  // cancelled.
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  w->drag_x = x;
  w->drag_y = y;
  // Until the paths have arrived and "enter" has gone out, motion is only remembered, so "over"
  // cannot come before "enter".
  if (ctx == w->drag_context) emit_drag(w, "over", x, y, false);
  return FALSE;
}

gboolean emit_leave(gpointer user) {
  auto* w = static_cast<Window::Impl*>(user);
  // The source ends with this call, so its id is cleared; a later g_source_remove would otherwise
  // be given a dead id.
  w->leave_source = 0;
  // A "leave" is sent only for a drag that was announced with "enter".
  if (w->drag_context != nullptr) emit_drag(w, "leave", -1, -1, false);
  w->drag_context = nullptr;
  w->drag_paths.clear();
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
  auto* w = static_cast<Window::Impl*>(user);
  // GTK sends a leave right before every drop; only a leave without a drop counts.
  if (w->leave_source == 0) w->leave_source = g_idle_add(emit_leave, w);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint, gpointer user) {
  auto* w = static_cast<Window::Impl*>(user);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  if (ctx == w->drag_context) {
    // Must come before the clearing below, since the payload takes its paths from drag_paths.
    emit_drag(w, "drop", x, y, true);
    w->dropped_context = ctx;
  }
  w->drag_context = nullptr;
  w->drag_paths.clear();
  return FALSE;
}

// A url with an origin of its own is returned unchanged, for create_window to judge. Otherwise
// leading slashes are dropped and one is put back, so "index.html" and "/index.html" both become
// kAppOrigin followed by "/index.html".
std::string absolute_url(const std::string& url) {
  if (!origin_of(url).empty()) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

}  // namespace

// Builds the window and registers it under its label, but neither loads nor shows it;
// start_page_load and show_window do that. Each failure returns before the first GTK or WebKit
// object is made here, so the unique_ptr is all there is to clean up.
platform::Result<Window::Impl*, std::string> create_window(ShellState& s, const WindowConfig& cfg) {
  if (s.windows.count(cfg.label)) return platform::fail("a window labelled '" + cfg.label + "' exists");
  std::string url = absolute_url(cfg.url);
  if (origin_of(url) != kAppOrigin) {
    return platform::fail("window '" + cfg.label + "': url " + cfg.url + " is outside the app origin");
  }
  auto impl = std::make_unique<Window::Impl>();
  Window::Impl* w = impl.get();
  w->shell = &s;
  w->handle = Window(w);
  w->config = cfg;
  // The link is shared and has its own copy of the label, so a holder may outlive the Impl;
  // on_destroy closes it before the Impl is freed.
  w->link = std::make_shared<PageLink>();
  w->link->label = cfg.label;

  WebKitWebContext* ctx = s.context_for(cfg);
  if (ctx == nullptr) return platform::fail("window '" + cfg.label + "': no web context");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = s.page_script(*w);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                nullptr, nullptr);
  // The script is in place before the view exists, so the first page already runs it at document
  // start, ahead of its own scripts. Only the top frame gets it, not embedded frames.
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  // An explicit setting in the config wins; without one, developer tools are on in debug builds
  // and off when NDEBUG is defined.
  bool devtools = cfg.devtools.value_or(
#ifdef NDEBUG
      false
#else
      true
#endif
  );
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_javascript(settings, !cfg.javascript_disabled);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (cfg.user_agent) webkit_settings_set_user_agent(settings, cfg.user_agent->c_str());

  // The view only ever shows the app's own pages, whose players start a track once its
  // file is known to be here, well after the click that chose it.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, content manager and website policies can be given to a web view only at
  // construction, hence g_object_new. The view takes its own references, so the local ones are
  // dropped right after.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                         "user-content-manager", ucm, "settings", settings,
                                         "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  g_object_unref(settings);
  w->link->view = w->view;

  // Transparency takes precedence over a background colour. A colour that cannot be parsed leaves
  // the view's default.
  if (cfg.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (cfg.background_color) {
    GdkRGBA c;
    if (gdk_rgba_parse(&c, cfg.background_color->c_str())) webkit_web_view_set_background_color(w->view, &c);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_deletable(win, cfg.closable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_keep_above(win, cfg.always_on_top);
  gtk_window_set_keep_below(win, cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
  gtk_window_set_accept_focus(win, cfg.focusable);
  gtk_window_set_focus_on_map(win, cfg.focus);
  if (cfg.visible_on_all_workspaces) gtk_window_stick(win);
  if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // A position needs both coordinates; with only one set, neither is used.
  if (cfg.x && cfg.y) gtk_window_move(win, static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));
  GdkGeometry geo{};
  int hints = 0;
  // With only one minimum given, the other becomes 0, which sets no limit: a min_width of 400
  // alone gives 400 by 0. For the maximum, the missing side gets G_MAXSHORT, 32767, for the same
  // reason.
  if (cfg.min_width || cfg.min_height) {
    geo.min_width = static_cast<int>(cfg.min_width.value_or(0));
    geo.min_height = static_cast<int>(cfg.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.max_width || cfg.max_height) {
    geo.max_width = static_cast<int>(cfg.max_width.value_or(G_MAXSHORT));
    geo.max_height = static_cast<int>(cfg.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  if (cfg.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    // The visual has to be chosen before the window is realized, so it is set here and not in
    // show_window. A screen without an alpha visual gives null, and the window keeps its default
    // one.
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, v);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  // The pixel buffer must be exactly four bytes per pixel, so a 32 by 32 icon needs 4096;
  // otherwise GdkPixbuf could read past its end. The cast makes the multiplication run in size_t,
  // not int. An icon that does not fit is skipped and the window goes without.
  if (const auto& icon = s.context.default_window_icon;
      icon && icon->width > 0 && icon->height > 0 &&
      icon->pixels.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
    GBytes* px = g_bytes_new(icon->pixels.data(), icon->pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                              icon->height, icon->width * 4);
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
    g_bytes_unref(px);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // The handlers get the raw w, which stays valid until on_destroy erases the map entry.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  // With this off, the shell emits no "drag-drop" events for the window, while the web view's own
  // handling of drops is unaffected.
  if (cfg.drag_drop_enabled) {
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  }
  // Moving the unique_ptr hands ownership to the map without moving the Impl itself, so w and the
  // pointers given to the handlers stay good.
  s.windows.emplace(cfg.label, std::move(impl));
  return w;
}

// Resolves the url the same way create_window did when it checked the origin.
void start_page_load(Window::Impl& w) { webkit_web_view_load_uri(w.view, absolute_url(w.config.url).c_str()); }

// The view is shown even if the config keeps the window hidden, so showing the window later is
// enough to reveal the page. Maximizing and fullscreen are requested before the window is shown,
// so that it can appear in that state.
void show_window(Window::Impl& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_widget_show(GTK_WIDGET(w.view));
  if (w.config.maximized) {
    gtk_window_maximize(win);
    w.maximized = true;
  }
  if (w.config.fullscreen) gtk_window_fullscreen(win);
  if (w.config.visible) gtk_widget_show(w.window);
}

// ---- Window

const std::string& Window::label() const { return impl_->config.label; }
GtkWindow* Window::gtk_window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* Window::web_view() const { return impl_->view; }

std::string Window::uri() const {
  // WebKit returns null while the view has no address, which becomes an empty string here.
  const char* u = webkit_web_view_get_uri(impl_->view);
  return u ? u : "";
}

void Window::set_decorations(bool on) { gtk_window_set_decorated(GTK_WINDOW(impl_->window), on); }
bool Window::decorated() const { return gtk_window_get_decorated(GTK_WINDOW(impl_->window)); }
void Window::set_title(std::string_view t) {
  // A string_view need not end in a zero byte, so it is copied into a string for GTK.
  gtk_window_set_title(GTK_WINDOW(impl_->window), std::string(t).c_str());
}
void Window::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }

void Window::toggle_maximize() {
  // The window manager confirms later; answer from the state asked for until it does.
  if (impl_->maximized) {
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  }
  // on_window_state later sets the value the window manager reports. Flipping it now lets a second
  // call made before then ask for the opposite.
  impl_->maximized = !impl_->maximized;
}

bool Window::is_maximized() const { return impl_->maximized; }

// Hands the move over to the window manager, as if the title bar had been grabbed with button 1 at
// the pointer's present place on the screen. Without a seat or pointer it does nothing.
void Window::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, GDK_CURRENT_TIME);
}

// Asks for a close as the title bar button would, so a delete-event handler can still stop it. If
// none does, GTK destroys the window and on_destroy frees the Impl, after which this handle must
// not be used.
void Window::close() { gtk_window_close(GTK_WINDOW(impl_->window)); }

}  // namespace webview_shell
