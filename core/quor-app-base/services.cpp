/*
 * Turns a start mode into a connected core client and a document store that works through it.
 * init_services makes the state directory, then either hands over to init_embedded, which starts
 * the core on its own thread and waits for its descriptor, or connects to a Unix socket with a
 * placeholder transport to fall back on. start_services begins from a descriptor that is already
 * connected. All three end in open_services_store, which comes last because the signer and
 * verifier are built on the client. The core's thread reports its end through core_exit_status,
 * which wait_inproc_fd reads.
 */
#include "quor-app-base/services.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "quor-core/quor.h"
#include "quor-sdk/app_client.h"

namespace appbase {

using platform::fail;
namespace fs = std::filesystem;

namespace {

// An empty base yields the leaf alone, so an empty HOME leads to the relative path
// .quor/core.sock. A base that ends in a slash gets no second one.
std::string join_path(const std::string& base, const std::string& leaf) {
  if (base.empty() || base.back() == '/') return base + leaf;
  return base + "/" + leaf;
}

// The lead byte tells how many continuation bytes must follow: 0xC3 >> 5 is 0x6, so one more byte
// of the form 10xxxxxx is needed, while 0xFF fits no pattern and fails. A string cut off inside a
// sequence fails too, since its terminating zero is no continuation byte, and so the loop never
// reads past the end.
bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    int n = *p < 0x80 ? 0 : (*p >> 5) == 0x6 ? 1 : (*p >> 4) == 0xE ? 2 : (*p >> 3) == 0x1E ? 3 : -1;
    if (n < 0) return false;
    ++p;
    for (int i = 0; i < n; ++i, ++p)
      if ((*p & 0xC0) != 0x80) return false;
  }
  return true;
}

quor::RegisterOptions register_options(const std::vector<std::string>& protocols, bool admin) {
  quor::RegisterOptions o;
  o.protocols = protocols;
  o.admin = admin;
  return o;
}

// The working directory belongs to the whole process, so it is changed before the core's thread
// starts and the core runs in the state directory from its first step. The returned Services
// carries the absolute form of the directory, not the one given.
platform::Result<Services, std::string> init_embedded(const std::string& given_dir, const Embedded& mode,
                                                      const StartOptions& options, const std::string& app_name,
                                                      std::shared_ptr<ds::Renderer> renderer) {
  // The working directory changes below; a relative path would then name
  // another place.
  std::error_code ec;
  const std::string state_dir = fs::absolute(given_dir, ec).string();
  if (ec) return fail("chdir " + given_dir + ": " + ec.message());
  if (::chdir(state_dir.c_str()) != 0)
    return fail("chdir " + state_dir + ": " + std::error_code(errno, std::generic_category()).message());
  auto argv = build_core_argv(app_name, mode.core_args);
  if (auto r = spawn_core_thread(std::move(argv)); !r) return fail("spawn core: " + r.error());
  // The full five seconds pass only when the core neither offers its descriptor nor stops.
  auto fd = wait_inproc_fd(0, std::chrono::seconds(5));
  if (!fd) return fail(fd.error());
  std::fprintf(stderr, "quor-app-base: core inproc fd = %d\n", fd.value());
  auto client = quor::AppClient::from_fd(fd.value(), app_name, register_options(options.protocols, options.admin));
  if (!client) return fail("connect to the core via inproc: " + client.error().display());
  auto app = quor::make_shared_app_client(std::move(client.value()));
  auto store = open_services_store(state_dir, std::move(renderer), app);
  if (!store) return fail("services init: " + store.error().display());
  std::fprintf(stderr, "quor-app-base: services initialised (embedded)\n");
  return Services{state_dir, store.value(), app};
}

}  // namespace

// A QUOR_SOCKET that is not UTF-8 counts as unset and the search goes on to HOME. An empty HOME is
// accepted here, unlike in app_state_dir.
std::string core_socket_path() {
  if (const char* s = std::getenv("QUOR_SOCKET"); s && valid_utf8(s)) return s;
  if (const char* home = std::getenv("HOME")) return join_path(join_path(home, ".quor"), "core.sock");
  return "/tmp/quor-core.sock";
}

// A relative XDG_DATA_HOME is ignored: with the value "relative" and HOME set to /home/a, the
// identifier app.id gives /home/a/.local/share/app.id.
std::string app_state_dir(const std::string& app_identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return join_path(xdg, app_identifier);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0]) {
    home = h;
  } else {
    // With HOME unset or empty, the password database is asked. getpwuid_r returns 0 with a null
    // result for a user without an entry, so both are tested. pw_dir points into buf and must be
    // copied before buf goes out of scope.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0])
      home = found->pw_dir;
  }
  if (!home.empty()) return join_path(join_path(home, ".local/share"), app_identifier);
  // Without a home the directory has a fixed name, and the identifier plays no part in it.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "quor-app-base").string();
}

// Without a client, the signer and the verifier stay null and are passed to the opener that way;
// with one, both share it.
platform::Result<std::shared_ptr<ds::DocumentStore>, ServicesError> open_services_store(
    const std::string& state_dir, std::shared_ptr<ds::Renderer> renderer, quor::SharedAppClient app) {
  std::shared_ptr<ds::DocumentSigner> signer;
  std::shared_ptr<ds::DocumentVerifier> verifier;
  if (app) {
    signer = std::make_shared<quor::CoreSigner>(app);
    verifier = std::make_shared<quor::CoreVerifier>(app);
  }
  // The store's opener already reports "create state dir: {}" or "open ds: {}".
  auto store = ds::open_ds(state_dir, std::move(renderer), std::move(signer), std::move(verifier));
  if (!store) return fail(ServicesError{store.error()});
  return store.value();
}

platform::Result<Services, std::string> init_services(const std::string& state_dir, const StartOptions& options,
                                                      const std::string& app_name,
                                                      std::shared_ptr<ds::Renderer> renderer) {
  std::error_code ec;
  // A directory that already exists is no error and leaves ec clear.
  fs::create_directories(state_dir, ec);
  if (ec) return fail("create state dir " + state_dir + ": " + ec.message());
  std::fprintf(stderr, "quor-app-base: state dir = %s\n", state_dir.c_str());

  if (const auto* embedded = std::get_if<Embedded>(&options.core))
    return init_embedded(state_dir, *embedded, options, app_name, std::move(renderer));
  const auto* socket = std::get_if<SocketClient>(&options.core);
  // With the two other modes ruled out, only Inproc can get here.
  if (!socket) return fail(std::string("init_services: the inproc mode goes through start_services"));

  const std::string& path = socket->path;
  std::fprintf(stderr, "quor-app-base: connecting to the core at %s (admin=%s)\n", path.c_str(),
               options.admin ? "true" : "false");
  const auto reg = register_options(options.protocols, options.admin);
  std::unique_ptr<quor::AppClient> client;
  std::optional<quor::RpcError> error;
  // The client stays null when the socket cannot be connected and also when connect_fd fails on a
  // connected one. Both branches store their error, so error holds a value wherever client is null
  // below.
  if (auto fd = quor::connect_unix(path); !fd) {
    error = fd.error();
  } else {
    // release hands the descriptor over, so the local wrapper no longer closes it. The reconnect
    // info repeats the path, name and registration for use on a later connection.
    auto c = quor::AppClient::connect_fd(fd.value().release(), app_name, reg,
                                         quor::ReconnectInfo{path, app_name, reg});
    if (c) {
      client = std::move(c.value());
    } else {
      error = c.error();
    }
  }
  if (!client) {
    std::fprintf(stderr, "quor-core not reachable at %s (%s); starting in reconnecting mode\n", path.c_str(),
                 error->display().c_str());
    // The client needs a descriptor to start its reader on, so it gets one end of a socket pair.
    // Closing the other end makes reads on pair[0] report end of file at once, as after a lost
    // connection, and the client has the reconnect info to go by.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return fail("services init (unix): socketpair for the placeholder transport: " + std::string(strerror(errno)));
    ::close(pair[1]);
    auto c = quor::AppClient::start_reader(pair[0], quor::ReconnectInfo{path, app_name, reg});
    if (!c) return fail("services init (unix): placeholder transport: " + c.error().display());
    client = std::move(c.value());
  }
  auto app = quor::make_shared_app_client(std::move(client));
  auto store = open_services_store(state_dir, std::move(renderer), app);
  if (!store) return fail("services init (unix): " + store.error().display());
  std::fprintf(stderr, "quor-app-base: services initialised (socket-client)\n");
  return Services{state_dir, store.value(), app};
}

// Unlike init_services, this makes no directory itself and passes no reconnect info to the client.
platform::Result<Services, ServicesError> start_services(int fd, const std::string& app_name,
                                                         const std::vector<std::string>& protocols, bool admin,
                                                         const std::string& state_dir,
                                                         std::shared_ptr<ds::Renderer> renderer) {
  auto client = quor::AppClient::from_fd(fd, app_name, register_options(protocols, admin));
  if (!client) return fail(ServicesError{"connect to the core via inproc: " + client.error().display()});
  auto app = quor::make_shared_app_client(std::move(client.value()));
  auto store = open_services_store(state_dir, std::move(renderer), app);
  if (!store) return fail(store.error());
  return Services{state_dir, store.value(), app};
}

// Only an absent list brings in the defaults. An empty list means no arguments, so the program X
// then gives an argv of just X.
std::vector<std::string> build_core_argv(const std::string& program,
                                           const std::optional<std::vector<std::string>>& args) {
  std::vector<std::string> argv{program};
  if (args) {
    argv.insert(argv.end(), args->begin(), args->end());
  } else {
    argv.insert(argv.end(), {"-t", "inproc", "-b", "-l"});
  }
  return argv;
}

int run_core_main(const std::vector<std::string>& argv) {
  // The core keeps its argv for the life of the process.
  auto* storage = new std::vector<std::string>(argv);
  // These pointers lead into the strings of storage, which must not be resized or changed from
  // here on.
  auto* ptrs = new std::vector<char*>();
  for (auto& s : *storage) {
    // A C string ends at its first zero byte, so such an argument would reach the core cut short.
    // The returned 2 becomes the status that wait_inproc_fd reports.
    if (s.find('\0') != std::string::npos) {
      std::fprintf(stderr, "quor-app-base: a core argument contains NUL\n");
      return 2;
    }
    ptrs->push_back(s.data());
  }
  // As for any C main, a null pointer ends the array and is not counted: five arguments give a
  // count of 5 and six pointers.
  ptrs->push_back(nullptr);
  return quor_core_main(static_cast<int>(storage->size()), ptrs->data());
}

namespace {
// The core's status once its thread has returned (it returns only when it
// cannot start or its loop fails); kCoreRunning until then.
constexpr int kCoreRunning = 1;
// There is one status for the whole process and it is never set back to running, so after a core
// has stopped, a later wait fails as soon as it finds no descriptor.
std::atomic<int> core_exit_status{kCoreRunning};

// Owns the vector that spawn_core_thread allocated and frees it on return; run_core_main works on
// its own copy. A core that returns 1 would look as if it were still running, so that value is
// stored as -1, while others, such as 2, are stored unchanged.
void* core_thread_main(void* arg) {
  std::unique_ptr<std::vector<std::string>> argv(static_cast<std::vector<std::string>*>(arg));
  int rc = run_core_main(*argv);
  std::fprintf(stderr, "quor-app-base: the embedded core stopped (status %d)\n", rc);
  core_exit_status.store(rc == kCoreRunning ? -1 : rc);
  return nullptr;
}
}  // namespace

// pthreads are used directly because std::thread has no way to set a stack size. These calls
// return the error number instead of setting errno.
platform::Result<void, std::string> spawn_core_thread(std::vector<std::string> argv) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return fail(std::error_code(e, std::generic_category()).message());
  ::pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread frees this vector. If the thread is not created, nobody else will, so the
  // failure branch deletes it.
  auto* arg = new std::vector<std::string>(std::move(argv));
  pthread_t thread;
  int e = ::pthread_create(&thread, &attr, core_thread_main, arg);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    return fail(std::error_code(e, std::generic_category()).message());
  }
  // Linux keeps 15 bytes of a thread name.
  ::pthread_setname_np(thread, "quor-core");
  return {};
}

// The descriptor is asked for before the status and the deadline are looked at, so one that is
// already there wins over both, and even a zero time-out polls once. The deadline is checked only
// between sleeps: with 120 ms the polls fall near 0, 50, 100 and 150 ms, and the last one fails.
// The steady clock keeps changes of the system time out of this.
platform::Result<int, std::string> wait_inproc_fd(int index, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (int fd = quor_inproc_app_fd(index); fd >= 0) return fd;
    if (int rc = core_exit_status.load(); rc != kCoreRunning)
      return fail("the embedded core stopped before its inproc fd " + std::to_string(index) +
                  " was available (status " + std::to_string(rc) + ")");
    if (std::chrono::steady_clock::now() > deadline)
      return fail("core inproc fd " + std::to_string(index) + " never became available");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace appbase
