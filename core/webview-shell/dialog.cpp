/*
 * Shows native GTK dialogs and passes the user's choice to a callback. The public functions may be
 * called away from the main thread, so each copies its arguments into a task for the main loop,
 * looks up the parent window there and returns without waiting. The callback sits on the heap as
 * signal data until the response handler takes it back, closes the dialog and calls it. The plugin
 * at the end maps page commands onto these functions and answers through a copied responder.
 */
#include "webview-shell/dialog.h"

#include <gtk/gtk.h>

#include "webview-shell/internal.h"

namespace webview_shell {

using nlohmann::json;

namespace {

// Must run on the main thread, where the window map lives. An unknown label gives null, and the
// dialog then opens without a parent.
GtkWindow* parent_of(const App& app, const std::string& label) {
  Window* w = app.window(label);
  return w ? w->gtk_window() : nullptr;
}

// Carries the callback through the signal's untyped data pointer; the response handler owns and
// frees it.
struct PickState {
  std::function<void(std::optional<std::vector<PickedEntry>>)> done;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickState> st(static_cast<PickState*>(data));
  // Stays empty for any response other than accept, so closing the picker counts as cancelling.
  std::optional<std::vector<PickedEntry>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    result.emplace();
    // The caller owns both the list and the files in it, hence the full free after the loop.
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      GFile* file = G_FILE(f->data);
      // A file with no local path gives null here and is reported by its URI instead.
      if (gchar* p = g_file_get_path(file)) {
        result->push_back({true, p});
        g_free(p);
      } else {
        gchar* u = g_file_get_uri(file);
        result->push_back({false, u ? u : ""});
        g_free(u);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Releases the reference obtained when the dialog was created. It comes after the files are read
  // and before the callback, which may open another dialog.
  g_object_unref(dialog);
  st->done(std::move(result));
}

void run_message(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                 const std::string& title, const std::string& message,
                 std::function<void(int)> done) {
  // The text goes through "%s" so that percent signs in a message are not taken as format
  // directives.
  GtkWidget* d = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        type, buttons, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  auto* cb = new std::function<void(int)>(std::move(done));
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                     // Reclaims the callback first, then destroys the dialog, so the dialog is
                     // already gone when the callback runs.
                     std::unique_ptr<std::function<void(int)>> fn(
                         static_cast<std::function<void(int)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                     (*fn)(response);
                   }),
                   cb);
  gtk_widget_show(d);
}

// Lenient on purpose of display: a missing argument gives an empty text, and a value that is not a
// string is shown as its JSON, so 5 becomes "5" and null becomes "null".
std::string text_arg(const Invocation& inv, const char* name) {
  if (inv.payload.raw || !inv.payload.json.is_object()) return {};
  auto it = inv.payload.json.find(name);
  if (it == inv.payload.json.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only a real JSON true counts; 1 and "true" are both read as false.
bool flag_arg(const Invocation& inv, const char* name) {
  if (inv.payload.raw || !inv.payload.json.is_object()) return false;
  auto it = inv.payload.json.find(name);
  return it != inv.payload.json.end() && it->is_boolean() && it->get<bool>();
}

// Neither replacement blocks the page as the built-in functions do. alert returns at once and
// ignores failures; confirm returns a promise, which page code must await because the promise
// itself is always truthy.
constexpr const char* kDialogScript = R"JS(
const shell = window.__webviewShell;
window.alert = (message) => {
  shell.invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
};
window.confirm = async (message) => shell.invoke('plugin:dialog|confirm', { message: String(message) });
)JS";

}  // namespace

void pick_files(const App& app, std::string parent_label, FilePickOptions options,
                std::function<void(std::optional<std::vector<PickedEntry>>)> done) {
  // The lambda is mutable so that the callback can be moved out of it into the signal data.
  app.run_on_main([app, parent_label, options, done = std::move(done)]() mutable {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Null stands for the toolkit's default title and button labels.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent_of(app, parent_label),
        action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    // Also admits files without a local path, which is why an entry can hold a URI.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!options.mime_types.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();  // the chooser takes the floating reference
      gtk_file_filter_set_name(filter, options.filter_name.empty() ? nullptr : options.filter_name.c_str());
      for (const auto& t : options.mime_types) gtk_file_filter_add_mime_type(filter, t.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response),
                     new PickState{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void show_message(const App& app, std::string parent_label, std::string title,
                  std::string message, std::function<void()> done) {
  // Captures by value because this function has returned long before the user responds.
  app.run_on_main([=] {
    run_message(parent_of(app, parent_label), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, message,
                [done](int) {
                  if (done) done();
                });
  });
}

void ask_confirm(const App& app, std::string parent_label, std::string title,
                 std::string message, std::function<void(bool)> done) {
  app.run_on_main([=] {
    run_message(parent_of(app, parent_label), GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title,
                message, [done](int response) {
                  // Cancel, Escape and closing the window all give false.
                  if (done) done(response == GTK_RESPONSE_OK);
                });
  });
}

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.init_script = kDialogScript;
  p.handle = [](std::string_view command, Invocation& inv) {
    // Callbacks keep copies of this responder, so the request stays open after the handler
    // returns. Returning true means only that the command was recognised; the answer follows when
    // the dialog ends.
    Responder r = inv.responder;
    if (command == "message") {
      show_message(inv.app, inv.window_label, text_arg(inv, "title"), text_arg(inv, "message"),
                   [r] { r.resolve(nullptr); });
      return true;
    }
    if (command == "confirm") {
      ask_confirm(inv.app, inv.window_label, text_arg(inv, "title"), text_arg(inv, "message"),
                  [r](bool ok) { r.resolve(ok); });
      return true;
    }
    if (command == "open") {
      FilePickOptions o;
      o.multiple = flag_arg(inv, "multiple");
      o.directory = flag_arg(inv, "directory");
      o.title = text_arg(inv, "title");
      pick_files(inv.app, inv.window_label, o, [r](std::optional<std::vector<PickedEntry>> got) {
        if (!got) {
          // Cancelling answers null, which the page can tell from a list. A single choice still
          // arrives as an array, such as ["/tmp/a.txt"], and paths and URIs are not marked apart.
          r.resolve(nullptr);
          return;
        }
        json list = json::array();
        for (const auto& e : *got) list.push_back(e.value);
        r.resolve(list);
      });
      return true;
    }
    return false;
  };
  return p;
}

}  // namespace webview_shell
