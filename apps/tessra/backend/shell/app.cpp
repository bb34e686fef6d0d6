/*
 * Assembles the desktop shell and runs it until it ends. run prepares the environment, builds the
 * context on a thread with a large stack, and hands it to the builder, which has the scheme
 * handler, the dialog plugin, the setup step and the command handler registered. Setup starts the
 * media server and the backend, and the app object keeps both alive.
 */
#include "tessra/backend/shell/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/runtime.h"
#include "tessra/backend/files/app_scheme.h"
#include "tessra/backend/files/media_server.h"
#include "tessra/backend/shell/backend.h"
#include "tessra/backend/shell/commands.h"
#include "tessra/backend/shell/shell_config.h"
#include "webview-shell/dialog.h"

namespace tessra::shell {
namespace {

// Keeps the media server alive with the shell.
struct MediaServerHold {
  std::unique_ptr<files::MediaServer> server;
};

// Passes a webview request to the file handler and translates its reply. The callback holds its
// own copy of responder, because the reply may come after this function has returned.
void serve_app_scheme(webview_shell::App app, webview_shell::SchemeRequest request,
                      webview_shell::SchemeResponder responder) {
  files::SchemeRequest req{request.uri, request.method, request.headers};
  files::app_scheme_protocol(
      state_dir_for(app), std::move(req),
      [responder](files::Response r) {
        webview_shell::SchemeResponse out;
        out.status = r.status;
        for (auto& [name, value] : r.headers) {
          // The shell has a field of its own for the content type, so that header is taken out of
          // the list; the others keep their order.
          if (name == "content-type") {
            out.content_type = value;
          } else {
            out.headers.emplace_back(name, value);
          }
        }
        out.body = std::move(r.body);
        responder.respond(std::move(out));
      },
      [](std::function<void()> task) { platform::spawn(std::move(task)); });
}

// Lives on run's stack and is shared with the thread. No lock is needed, because run reads it only
// after the join.
struct ContextJob {
  const webview_shell::AssetTable* assets;
  webview_shell::ShellContext context;
  bool done = false;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context = build_shell_context(*job->assets);
  // Set last, so it stays false unless the context was completed.
  job->done = true;
  return nullptr;
}

}  // namespace

platform::Result<void, std::string> app_setup(webview_shell::App& app) {
  std::string state_dir = state_dir_for(app);
  // The media server binds on a thread of its own; a failed bind is only logged.
  platform::spawn([app, state_dir] {
    auto server = files::MediaServer::start(state_dir);
    if (server) app.manage(std::make_shared<MediaServerHold>(MediaServerHold{std::move(server.value())}));
  });
  // The window may be missing, in which case setup carries on.
  if (webview_shell::Window* w = app.window("main")) w->set_decorations(false);
  auto backend = start_backend(app, state_dir, core_socket_path_for_app());
  // Unlike the media server, the backend is required: its error makes the setup fail.
  if (!backend) return platform::fail(backend.error());
  app.manage(backend.value());
  return {};
}

webview_shell::ShellBuilder make_builder() {
  webview_shell::ShellBuilder b;
  b.register_uri_scheme_async("tessra", serve_app_scheme);
  b.plugin(webview_shell::dialog_plugin());
  b.setup(app_setup);
  b.invoke_handler(invoke_handler);
  return b;
}

int run(const webview_shell::AssetTable& assets) {
  // A value already in the environment wins, even an empty one. This runs before run creates its
  // thread, since changing the environment while another thread reads it is not safe.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr &&
      setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) != 0) {
    std::fprintf(stderr, "tessra: setenv WEBKIT_DISABLE_DMABUF_RENDERER: %s\n", std::strerror(errno));
    return kStartFailure;
  }
  webview_shell::ShellBuilder builder = make_builder();

  ContextJob job{&assets, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8388608 bytes, the 8 MiB named in the error text below.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, so rc goes to strerror.
  if (rc != 0) {
    std::fprintf(stderr, "tessra: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return kStartFailure;
  }
  // The thread writes into job, so it must have ended before job is read or leaves scope.
  pthread_join(thread, nullptr);
  if (!job.done) {
    std::fprintf(stderr, "tessra: the generated context failed during its creation\n");
    return kStartFailure;
  }

  // The builder and the context are both moved from here and must not be used afterwards.
  auto shell = std::move(builder).build(std::move(job.context));
  if (!shell) {
    std::fprintf(stderr, "tessra: building the shell: %s\n", shell.error().c_str());
    return kStartFailure;
  }
  return shell->run();
}

}  // namespace tessra::shell
