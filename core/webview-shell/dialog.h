// The dialog plugin: the native file picker, message and confirmation dialogs. Pages reach
// them through the commands "plugin:dialog|open", "plugin:dialog|message" and
// "plugin:dialog|confirm" (subject to the access table); the plugin's page script makes
// window.alert and window.confirm call the latter two. Native code calls the functions
// below directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "webview-shell/shell.h"

namespace webview_shell {

struct FilePickOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;  // empty: the toolkit's own
  // When not empty, the picker shows only files of these MIME types ("image/*" allowed),
  // under the filter name filter_name.
  std::vector<std::string> mime_types;
  std::string filter_name;
};

// A chosen entry: a local path, or a URI when the file has no local path.
struct PickedEntry {
  bool is_path = true;
  std::string value;
};

// Shows the picker over window `parent_label` (when it exists) and calls back once on the
// main thread: std::nullopt when the user cancels. Callable from any thread.
void pick_files(const App& app, std::string parent_label, FilePickOptions options,
                std::function<void(std::optional<std::vector<PickedEntry>>)> done);

// Shows a message with one button; done() runs once it is dismissed.
void show_message(const App& app, std::string parent_label, std::string title,
                  std::string message, std::function<void()> done);

// Shows a question with OK and Cancel; done(true) for OK.
void ask_confirm(const App& app, std::string parent_label, std::string title,
                 std::string message, std::function<void(bool)> done);

// The plugin, named "dialog".
Plugin dialog_plugin();

}  // namespace webview_shell
