// The app transports: tcp, unix, stdio and inproc, and the legacy TCP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quor-core/app/server_state.h"
#include "quor-core/base/core.h"
#include "quor-core/base/listen.h"
#include "quor-core/base/platform.h"
#include "quor-core/link/host.h"
#include "quor-core/quor.h"

namespace {

// Made in the core's memory; lives as long as the core. Null when memory runs out.
quor_app_state* make_state() {
  void* mem = quor_platform_malloc(sizeof(quor_app_state));
  if (!mem) return nullptr;
  // The zeroed memory gives each counter, flag and pointer its starting value; only fields whose
  // idle value is not zero are set below.
  memset(mem, 0, sizeof(quor_app_state));
  auto* s = new (mem) quor_app_state();
  // Descriptors and indexes start at -1 because 0 is a valid value for both: stdio's slot really
  // uses descriptor 0, and transport 0 is the first one added.
  s->legacy_fd = -1;
  s->stdio_out_fd = -1;
  s->stdio_index = -1;
  s->inproc_index = -1;
  for (int i = 0; i < QUOR_INPROC_MAX; i++) s->inproc_core[i] = s->inproc_app[i] = -1;
  for (auto& slot : s->slots) {
    slot.fd = -1;
    slot.transport = -1;
  }
  return s;
}

// Reads the present flags first so that only O_NONBLOCK is added to them. Returns -1 when either
// fcntl call fails.
int set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  return fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

ssize_t fd_read(quor_core*, int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t fd_write(quor_core*, int fd, const void* buf, size_t n) { return write(fd, buf, n); }
// MSG_NOSIGNAL makes a send to an application that has gone return -1 with EPIPE instead of
// raising SIGPIPE, which by default ends the process.
ssize_t sock_send(quor_core*, int fd, const void* buf, size_t n) { return send(fd, buf, n, MSG_NOSIGNAL); }
void fd_close(int fd) {
  if (fd >= 0) close(fd);
}
void fd_close_op(quor_core*, int fd) { fd_close(fd); }
int sock_accept(quor_core*, int lfd) { return accept(lfd, nullptr, nullptr); }
void no_cleanup(quor_core*, const char*) {}

// ---- tcp ------------------------------------------------------------------

int tcp_setup(quor_core* core, const char* arg, int) {
  // Text without leading digits, such as "tcp:abc", parses as 0 and is refused below.
  unsigned long v = strtoul(arg, nullptr, 10);
  uint16_t port = static_cast<uint16_t>(v % 65536);
  if (port == 0) {
    printf("TCP transport: invalid port '%s'\n", arg);
    return -1;
  }
  // all_interfaces must already be copied from the core record; quor_app_transports_setup does
  // that before it calls any setup function.
  uint32_t addr = quor_app_state_get(core).all_interfaces ? INADDR_ANY : INADDR_LOOPBACK;
  int fd = quor_listen_tcp(addr, port, "TCP transport");
  if (fd < 0) return -1;
  printf("App transport: tcp:%s (fd %d)\n", arg, fd);
  return fd;
}

// ---- unix -----------------------------------------------------------------

int unix_setup(quor_core*, const char* arg, int) {
  if (!arg[0]) {
    printf("Unix transport: path required\n");
    return -1;
  }
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(arg);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("Unix transport socket creation");
    return -1;
  }
  // Keeps accept from stalling the caller when a client that made the descriptor readable has gone
  // again before it is accepted.
  set_nonblock(fd);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, arg, sizeof(a.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    perror("Unix transport bind");
    close(fd);
    return -1;
  }
  // Only this user may reach the socket; accept checks the peer as well.
  if (chmod(a.sun_path, 0600) < 0) {
    perror("Unix transport chmod");
    close(fd);
    unlink(a.sun_path);
    return -1;
  }
  // Comes after chmod on purpose: connects are refused until listen, so no client gets in while
  // the file still has its default mode.
  if (listen(fd, QUOR_LISTEN_BACKLOG) < 0) {
    perror("Unix transport listen");
    close(fd);
    return -1;
  }
  printf("App transport: unix:%s (fd %d)\n", arg, fd);
  return fd;
}

// A connection from another user's process is refused.
int unix_accept(quor_core*, int lfd) {
  int fd = accept(lfd, nullptr, nullptr);
  if (fd < 0) return -1;
  // SO_PEERCRED reports the user the peer had when it connected. The record starts zeroed, so if
  // getsockopt itself fails the message below shows uid 0.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.uid != geteuid()) {
    printf("Unix transport: refused a connection from uid %d\n", static_cast<int>(cred.uid));
    close(fd);
    // Set last because printf and close may change errno, and callers of the ops get -1 with errno
    // describing the refusal.
    errno = EPERM;
    return -1;
  }
  return fd;
}

void unix_cleanup(quor_core*, const char* arg) {
  if (arg[0]) unlink(arg);
}

// ---- stdio ----------------------------------------------------------------

int stdio_setup(quor_core* core, const char*, int) {
  quor_app_state& s = quor_app_state_get(core);
  // An option added through quor_app_transport_add has already been prepared, so this call matters
  // only for a setup reached another way.
  if (!s.stdio_prepared && quor_stdio_prepare(core) != 0) return -1;
  int fl = fcntl(0, F_GETFL);
  if (fl < 0) {
    perror("stdio transport: fcntl(F_GETFL)");
    return -1;
  }
  // Without O_NONBLOCK a read with no input waiting would block the whole loop.
  if (fcntl(0, F_SETFL, fl | O_NONBLOCK) < 0) {
    perror("stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  s.stdio_active = true;
  printf("App transport: stdio\n");
  // There is no listening descriptor to return, so success is -1 too and shows in stdio_active;
  // quor_app_transports_setup treats a negative result as failure only for tcp and unix.
  return -1;
}
int no_accept(quor_core*, int) { return -1; }
ssize_t stdio_read(quor_core*, int, void* buf, size_t n) { return read(0, buf, n); }
// Ignores the slot's descriptor: after quor_stdio_prepare, descriptor 1 leads to standard error,
// and only the saved duplicate still reaches the application.
ssize_t stdio_write(quor_core* core, int, const void* buf, size_t n) { return write(quor_app_state_get(core).stdio_out_fd, buf, n); }
// Only clears the flag; standard input and the saved output stay open.
void stdio_close(quor_core* core, int) { quor_app_state_get(core).stdio_active = false; }

// ---- inproc ---------------------------------------------------------------

int inproc_setup(quor_core* core, const char* arg, int) {
  quor_app_state& s = quor_app_state_get(core);
  // A missing or unusable count means one pair and a large one is capped: "inproc" and "inproc:0"
  // give 1, "inproc:3" gives 3, "inproc:9" gives 4.
  int n = arg[0] ? atoi(arg) : 1;
  if (n <= 0) n = 1;
  if (n > QUOR_INPROC_MAX) n = QUOR_INPROC_MAX;
  s.inproc_count = 0;
  for (int i = 0; i < n; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      perror("inproc transport: socketpair");
      // inproc_count covers only complete pairs, so a failure at i = 2 closes pairs 0 and 1 and
      // touches nothing else.
      for (int j = 0; j < s.inproc_count; j++) {
        close(s.inproc_core[j]);
        close(s.inproc_app[j]);
        s.inproc_core[j] = s.inproc_app[j] = -1;
      }
      s.inproc_count = 0;
      return -1;
    }
    // Only the core's end becomes non-blocking; the application's end keeps blocking reads and
    // writes unless it changes that itself.
    set_nonblock(sv[0]);
    s.inproc_core[i] = sv[0];
    s.inproc_app[i] = sv[1];
    // Stored after both descriptors, with release order, so a thread that sees the new count in
    // quor_inproc_app_fd also sees the pair.
    s.inproc_count.store(i + 1, std::memory_order_release);
  }
  s.inproc_active = true;
  int count = s.inproc_count.load();
  printf("App transport: inproc (%d app%s, fd0 %d)\n", count, count == 1 ? "" : "s", s.inproc_app[0]);
  return -1;
}

void inproc_cleanup(quor_core* core, const char*) {
  quor_app_state& s = quor_app_state_get(core);
  for (int j = 0; j < s.inproc_count; j++) {
    fd_close(s.inproc_core[j]);
    fd_close(s.inproc_app[j]);
    s.inproc_core[j] = s.inproc_app[j] = -1;
  }
  s.inproc_count = 0;
  s.inproc_active = false;
}

// The address of each table also identifies the kind of transport: quor_app_transports_setup
// compares t.ops with these to find stdio and inproc and to know which must listen.
const quor_app_transport_ops tcp_ops = {"tcp", tcp_setup, sock_accept, fd_read, sock_send, fd_close_op, no_cleanup};
const quor_app_transport_ops unix_ops = {"unix", unix_setup, unix_accept, fd_read, sock_send, fd_close_op, unix_cleanup};
const quor_app_transport_ops stdio_ops = {"stdio", stdio_setup, no_accept, stdio_read, stdio_write, stdio_close, no_cleanup};
const quor_app_transport_ops inproc_ops = {"inproc", inproc_setup, no_accept, fd_read, fd_write, fd_close_op, inproc_cleanup};

}  // namespace

int quor_app_state_init(quor_core* core) {
  // Several entry points call this first, so a repeated call keeps the existing state.
  if (core->app) return QUOR_OK;
  quor_app_state* s = make_state();
  if (!s) {
    printf("Could not allocate the app server state\n");
    return QUOR_ERR_NO_MEMORY;
  }
  // Published with release order for quor_inproc_app_fd on the application's thread.
  __atomic_store_n(&core->app, s, __ATOMIC_RELEASE);
  return QUOR_OK;
}

// Dereferences without a check, so quor_app_state_init must have succeeded before.
quor_app_state& quor_app_state_get(quor_core* core) { return *core->app; }

int quor_app_transport_add(quor_core* core, const char* option) {
  if (int rc = quor_app_state_init(core); rc != QUOR_OK) return rc;
  quor_app_state& s = quor_app_state_get(core);
  if (s.transport_count >= QUOR_APP_TRANSPORTS_MAX) {
    printf("Error: Maximum %d transports supported\n", QUOR_APP_TRANSPORTS_MAX);
    return QUOR_ERR_FULL;
  }
  // The entry is filled in place but counted only at the end, so a rejected option leaves it to be
  // zeroed and reused by the next call.
  quor_app_transport& t = s.transports[s.transport_count];
  memset(&t, 0, sizeof t);
  if (strncmp(option, "tcp:", 4) == 0) {
    t.ops = &tcp_ops;
    strncpy(t.arg, option + 4, sizeof(t.arg) - 1);
  } else if (strncmp(option, "unix:", 5) == 0) {
    t.ops = &unix_ops;
    strncpy(t.arg, option + 5, sizeof(t.arg) - 1);
  } else if (strcmp(option, "stdio") == 0) {
    // Done while options are still being read, so that messages printed from here on go to
    // standard error and not into the frame stream.
    if (int rc = quor_stdio_prepare(core); rc != QUOR_OK) return rc;
    t.ops = &stdio_ops;
  } else if (strcmp(option, "inproc") == 0 || strncmp(option, "inproc:", 7) == 0) {
    t.ops = &inproc_ops;
    // option[6] is the NUL of a plain "inproc" or the colon of "inproc:3"; in the second case arg
    // becomes "3", otherwise it stays empty.
    if (option[6] == ':') strncpy(t.arg, option + 7, sizeof(t.arg) - 1);
  } else {
    printf("Error: Unknown transport spec '%s'\n", option);
    printf("  Supported: tcp:<port>, unix:<path>, stdio, inproc\n");
    return QUOR_ERR_ARG;
  }
  t.listen_fd = -1;
  t.enabled = true;
  s.transport_count++;
  return QUOR_OK;
}

bool quor_app_transports_active(quor_core* core) { return quor_app_state_get(core).transport_count > 0; }

int quor_app_server_alloc(quor_core* core) {
  if (int rc = quor_app_state_init(core); rc != QUOR_OK) return rc;
  quor_app_state& s = quor_app_state_get(core);
  if (s.ring_memory) return QUOR_OK;
  // One block serves all slots, 20 x 8388607 = 167772140 bytes; slot i's ring starts at i x
  // QUOR_APP_RING_SIZE.
  s.ring_memory = static_cast<uint8_t*>(quor_platform_malloc(static_cast<size_t>(QUOR_APP_SLOTS) * QUOR_APP_RING_SIZE));
  if (!s.ring_memory) {
    printf("Could not allocate app connection rb backing\n");
    return QUOR_ERR_NO_MEMORY;
  }
  for (int i = 0; i < QUOR_APP_SLOTS; i++) {
    quor_ring_buffer_init(&s.slots[i].rx, s.ring_memory + static_cast<size_t>(i) * QUOR_APP_RING_SIZE, QUOR_APP_RING_SIZE);
    s.slots[i].parser = QUOR_PARSE_HANDSHAKE;
  }
  return QUOR_OK;
}

int quor_app_transports_setup(quor_core* core) {
  if (int rc = quor_app_server_alloc(core); rc != QUOR_OK) return rc;
  quor_app_state& s = quor_app_state_get(core);
  s.all_interfaces = core->api_all_interfaces;
  for (int i = 0; i < s.transport_count; i++) {
    quor_app_transport& t = s.transports[i];
    if (!t.enabled) continue;
    // The index kept here becomes the slot's transport when quor_stdio_bind_slot or
    // quor_inproc_bind_slots runs.
    if (t.ops == &stdio_ops) s.stdio_index = i;
    if (t.ops == &inproc_ops) s.inproc_index = i;
    t.listen_fd = t.ops->setup(core, t.arg, s.transport_count);
    if ((t.ops == &tcp_ops || t.ops == &unix_ops) && t.listen_fd < 0) {
      printf("Error: Failed to setup transport %d\n", i);
      return QUOR_ERR_IO;
    }
  }
  // Binding must follow this function, since a slot bound earlier would lose its transport index
  // here.
  for (auto& slot : s.slots) slot.transport = -1;
  return QUOR_OK;
}

int quor_app_server_tcp_listen(quor_core* core, uint16_t port) {
  if (int rc = quor_app_server_alloc(core); rc != QUOR_OK) return rc;
  quor_app_state& s = quor_app_state_get(core);
  s.all_interfaces = core->api_all_interfaces;
  int fd = quor_listen_tcp(s.all_interfaces ? INADDR_ANY : INADDR_LOOPBACK, port, "App server");
  if (fd < 0) return fd;
  s.legacy_fd = fd;
  s.legacy_active = true;
  return QUOR_OK;
}

int quor_stdio_prepare(quor_core* core) {
  if (int rc = quor_app_state_init(core); rc != QUOR_OK) return rc;
  quor_app_state& s = quor_app_state_get(core);
  if (s.stdio_prepared) return QUOR_OK;
  // Text still buffered belongs to the original output; unflushed, it would come out on standard
  // error after the switch.
  fflush(stdout);
  // The minimum of 3 keeps the duplicate clear of the standard descriptors, and close-on-exec
  // keeps it from programs the process starts.
  int dup_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (dup_fd < 0) {
    perror("stdio transport: dup(stdout)");
    return QUOR_ERR_IO;
  }
  if (dup2(2, 1) < 0) {
    perror("stdio transport: dup2(stderr -> stdout)");
    // stdio_prepared stays false on this path, so a later call can try again.
    close(dup_fd);
    return QUOR_ERR_IO;
  }
  s.stdio_out_fd = dup_fd;
  s.stdio_prepared = true;
  return QUOR_OK;
}

bool quor_stdio_active(quor_core* core) { return quor_app_state_get(core).stdio_active; }

void quor_stdio_bind_slot(quor_core* core) {
  quor_app_state& s = quor_app_state_get(core);
  // Slot 0 is taken without looking at its state, so this must run before quor_app_slot_take can
  // hand that slot out.
  quor_app_slot& slot = s.slots[0];
  slot.state = 1;
  slot.fd = 0;
  slot.transport = s.stdio_index;
}

bool quor_inproc_active(quor_core* core) { return quor_app_state_get(core).inproc_active; }
void quor_inproc_bind_slots(quor_core* core) {
  quor_app_state& s = quor_app_state_get(core);
  for (int i = 0; i < s.inproc_count; i++) {
    // The slot gets the core's end of the pair; the other end is what quor_inproc_app_fd returns.
    if (quor_app_slot_take(core, s.inproc_core[i], s.inproc_index) < 0) {
      printf("inproc transport: no free app connection slot for app %d\n", i);
      return;
    }
  }
}

int quor_inproc_app_fd(int i) {
  // Called from the embedding application's thread, maybe before the core
  // made its state: nothing is published yet then.
  const quor_app_state* app = __atomic_load_n(&quor_core_instance()->app, __ATOMIC_ACQUIRE);
  if (!app) return -1;
  const quor_app_state& s = *app;
  // Pairs with the release store in inproc_setup. With a count of 2, i = 0 and 1 give descriptors
  // and any other value gives -1.
  if (i < 0 || i >= s.inproc_count.load(std::memory_order_acquire)) return -1;
  return s.inproc_app[i];
}
