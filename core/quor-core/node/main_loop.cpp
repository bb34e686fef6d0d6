/*
 * Starts the core and runs its select loop. quor_core_main prepares the process, turns the options
 * into a core_settings, initialises the core, opens the listeners and hands over to run_loop. A
 * pass of the loop rebuilds the descriptor masks, waits, serves the ready sockets, drains the
 * event queue through quor_core_event_dispatch and then runs the clocks. All steps share the one
 * quor_core, so the start order matters: saved state is loaded after quor_core_init and before the
 * sockets open. A listener for peers, nearby discovery or apps that cannot open ends the start,
 * while DHT, uTP, ICE and STUN failures are only printed.
 */
#include "quor-core/node/main_loop.h"

#include "quor-core/quor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quor-core/app/server.h"
#include "quor-core/base/core.h"
#include "quor-core/base/defaults.h"
#include "quor-core/base/event_queue.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/connect/ice_upgrade.h"
#include "quor-core/dht/dht.h"
#include "quor-core/ice/ice.h"
#include "quor-core/link/host.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/node/node.h"
#include "quor-core/relay/relay.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/utp/utp.h"

namespace {

// The initial values are what a start without options runs with: peers, nearby discovery and the
// app server on, DHT and STUN off. parse_options changes just the fields its options name.
struct core_settings {
  bool nearby_listen = true;
  bool nearby_broadcast = true;
  bool claim = false;
  bool all_interfaces = false;
  bool server_mode = true;
  bool relay_mode = true;
  bool app_server = true;
  bool legacy_app_server = false;
  uint16_t legacy_port = QUOR_LEGACY_APP_PORT;
  bool dht = false;
  uint16_t dht_port = 0;
  char bootstrap_host[256] = {0};
  uint16_t bootstrap_port = 0;
  bool stun = false;
  uint16_t stun_port = 0;
  char ice_stun_host[256] = QUOR_DEFAULT_STUN_HOST;
  uint16_t ice_stun_port = QUOR_DEFAULT_STUN_PORT;
};

void usage(const char* prog) {
  printf(
      "Quor Core " QUOR_CORE_VERSION
      "\n"
      "\n"
      "  Usage: %s [options]\n"
      "    -b don't broadcast own uid over local discovery\n"
      "    -l don't listen to local discovery broadcasts\n"
      "\n"
      "    -s start accepting incoming connections (\"server\" mode)\n"
      "    -p <port> listen for incoming connections at this TCP port\n"
      "    -r connect to a relay server, for accepting incoming connections via the relay.\n"
      "    -g bind api to 0.0.0.0\n"
      "\n"
      "    -a <port> start \"App TCP\" interface server at port (legacy)\n"
      "    -t <transport> app transport: tcp:<port>, unix:<path>, or stdio\n"
      "                   (can be specified multiple times for multiple transports)\n"
      "                   Examples: -t tcp:9094 -t unix:/tmp/quor.sock\n"
      "\n"
      "    -d <port> initialize DHT on specified UDP port (0 = random)\n"
      "    -B <host:port> bootstrap DHT from specified node\n"
      "    -S <port> start STUN server on specified UDP port (0 = random, 3478 = standard)\n"
      "    -T <host:port> use this STUN server for ICE (default: " QUOR_DEFAULT_STUN_HOST
      ":3478)\n"
      "\n"
      "Direct client connection:\n"
      "    -c <ip_addr> open a direct client connection to this IP addr\n"
      "    -C <port> use specified TCP destination port when connecting as direct client\n"
      "    -R <alias> The remote party's alias name (in local contact DB)\n",
      prog);
}

// Text without a leading number gives 0, which -d and -S take as a request for a random port.
uint16_t port_arg(const char* s) { return static_cast<uint16_t>(strtoul(s, nullptr, 10)); }

// "host:port" split at the last colon; false without one.
bool host_port(const char* arg, char* host, size_t cap, uint16_t* port) {
  // The last colon is taken, so "stun.test:3478" gives n = 9, the host "stun.test" and the port
  // 3478.
  const char* colon = strrchr(arg, ':');
  if (!colon) return false;
  size_t n = static_cast<size_t>(colon - arg);
  // A longer host is cut to cap - 1 bytes to leave room for the terminator.
  if (n >= cap) n = cap - 1;
  memcpy(host, arg, n);
  host[n] = 0;
  *port = port_arg(colon + 1);
  return true;
}

// QUOR_OK, or QUOR_ERR_ARG (after the reason or the usage text) for options
// the core cannot run with.
int parse_options(int argc, char** argv, quor_core* core, core_settings* s) {
  // getopt keeps its position in a global, and a program that embeds the core may have parsed
  // options of its own before.
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "hbilgc:C:R:sp:ra:t:d:B:S:T:")) != -1) {
    switch (c) {
      case 'b':
        printf("Nearby broadcast disabled\n");
        s->nearby_broadcast = false;
        break;
      case 'l':
        printf("Nearby listen disabled\n");
        s->nearby_listen = false;
        break;
      case 'i': s->claim = true; break;
      case 'g':
        printf("API bound to 0.0.0.0!\n");
        s->all_interfaces = true;
        break;
      case 's': s->server_mode = true; break;
      case 'r': s->relay_mode = true; break;
      // Goes straight into the core instead of the settings; quor_core_init puts in the default
      // only while the port is still 0.
      case 'p': quor_core_set_port(core, port_arg(optarg)); break;
      case 'a':
        s->legacy_port = port_arg(optarg);
        // The later of -a and -t decides: "-t tcp:9094 -a 9000" opens only the legacy listener,
        // "-a 9000 -t tcp:9094" only the transports.
        s->app_server = true;
        s->legacy_app_server = true;
        break;
      case 't':
        if (int rc = quor_app_transport_add(core, optarg); rc != QUOR_OK) return rc;
        s->app_server = true;
        s->legacy_app_server = false;
        break;
      case 'd':
        s->dht = true;
        s->dht_port = port_arg(optarg);
        break;
      case 'B':
        if (!host_port(optarg, s->bootstrap_host, sizeof s->bootstrap_host, &s->bootstrap_port)) {
          printf("Invalid bootstrap format, expected host:port\n");
          return QUOR_ERR_ARG;
        }
        break;
      case 'S':
        s->stun = true;
        s->stun_port = port_arg(optarg);
        break;
      case 'T':
        if (!host_port(optarg, s->ice_stun_host, sizeof s->ice_stun_host, &s->ice_stun_port)) {
          printf("Invalid -T format, expected host:port\n");
          return QUOR_ERR_ARG;
        }
        break;
      case 'c': {
        in_addr a;
        if (inet_pton(AF_INET, optarg, &a) != 1) {
          printf("Invalid IP address format\n");
          return QUOR_ERR_ARG;
        }
        break;
      }
      case 'C':
      case 'R': break;
      // -h has no case of its own, so it ends here too: the usage text is printed and the core
      // does not start.
      default: usage(argv[0]); return QUOR_ERR_ARG;
    }
  }
  return QUOR_OK;
}

// A failed open or a short read ends the start, because random() would otherwise run on from its
// fixed default seed. The descriptor is closed on success and on failure.
int seed_general_random() {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  for (int i = 0; ok && i < 32; i++) {
    unsigned int v;
    if (read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
      ok = false;
      break;
    }
    srandom(v);
  }
  if (fd >= 0) close(fd);
  if (!ok) {
    printf("Failed to read from /dev/urandom, this is dangerous, bailing out.\n");
    return QUOR_ERR_IO;
  }
  return QUOR_OK;
}

// Identities come first: quor_relay_load makes its records for the local identities it finds.
void startup_load(quor_core* core) {
  quor_identity_db_load(core);
  quor_apps_db_load(core);
  quor_relay_load(core);
}

// Both counters only limit logging. They run on for the life of the process, across passes of the
// loop.
unsigned presweep_count;
unsigned ebadf_count;

// Lets through 1 to 5, then 100, 200 and so on, so a lasting error cannot flood the log.
bool rate_ok(unsigned n) { return n <= 5 || n % 100 == 0; }

// F_GETFD only reads a flag, so the probe leaves the descriptor as it is. Other errors than EBADF
// do not count as closed.
bool fd_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// A negative fd means the socket is not open and is skipped. FD_SET at or above FD_SETSIZE would
// write outside the set.
void add_fd(int fd, fd_set* set, int* maxfd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, set);
  if (fd > *maxfd) *maxfd = fd;
}

// Returns only when select fails for good: QUOR_ERR_IO.
int run_loop(quor_core* core, const core_settings& s) {
  // Zero makes the first pass run the one-second tick at once.
  time_t last_tick = 0;
  bool sweep_masks = false;
  for (;;) {
    // Select overwrites the sets with its result, so they are filled anew on each pass. This also
    // picks up sockets opened or closed in the pass before.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    int maxfd = -1;
    if (s.server_mode) add_fd(quor_host_server_fd(core), &rd, &maxfd);
    if (s.nearby_listen) add_fd(quor_nearby_fd(core), &rd, &maxfd);
    add_fd(quor_dht_socket(core), &rd, &maxfd);  // also when dht.bootstrap started it
    // While an app is behind, its frames are left in the peers' TCP and uTP streams.
    bool apps_behind = s.app_server && quor_app_output_backlogged(core);
    // The same answer steers both kinds of peer links: the ICE links here and the TCP links in
    // quor_core_loop_fill below.
    quor_ice_links_set_reading(core, !apps_behind);
    if (s.app_server) quor_app_server_fill(core, &rd, &wr, &maxfd);
    quor_relay_loop_fill(core, &rd, &wr, &maxfd);
    quor_core_loop_fill(core, &rd, &wr, &maxfd, !apps_behind);

    // The longest wait to start from. ICE may change it through the pointer, and uTP has the last
    // word on the value.
    int timeout_ms = 100;
    if (quor_ice_active(core)) quor_ice_loop_fill(core, &rd, &maxfd, &timeout_ms);
    timeout_ms = quor_utp_wait_ms(core, timeout_ms);

    // A closed descriptor still in a mask fails the whole select with EBADF.
    // Looking for one costs a system call per descriptor, so the masks are
    // swept only after select has reported one, until a sweep finds none.
    if (sweep_masks) {
      sweep_masks = false;
      for (int fd = 0; fd <= maxfd; fd++) {
        if ((FD_ISSET(fd, &rd) || FD_ISSET(fd, &wr)) && fd_closed(fd)) {
          FD_CLR(fd, &rd);
          FD_CLR(fd, &wr);
          sweep_masks = true;
          if (++presweep_count <= 5) {
            quor_platform_log("select pre-sweep: fd %d is closed but still in mask — clearing", fd);
          }
        }
      }
    }

    // What this pass gave the direct paths leaves before the loop waits.
    quor_ice_flush(core);
    // Split into seconds and microseconds: 100 ms becomes {0, 100000}.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int ready = select(maxfd + 1, &rd, &wr, &ex, &tv);
    if (ready < 0) {
      // A signal cut the wait short. The sets say nothing then, so the pass starts over without
      // serving sockets.
      if (errno == EINTR) continue;
      if (errno == EBADF) {
        // The next pass clears the closed descriptors from its masks before it waits; without
        // that, select would fail again at once.
        sweep_masks = true;
        unsigned n = ++ebadf_count;
        if (rate_ok(n)) {
          quor_platform_log("select() EBADF #%u — scanning masks for bad fds:", n);
          int bad = 0;
          for (int fd = 0; fd < maxfd; fd++) {
            if ((FD_ISSET(fd, &rd) || FD_ISSET(fd, &wr)) && fd_closed(fd)) {
              quor_platform_log("  fd %d: closed but still tracked", fd);
              bad++;
            }
          }
          quor_platform_log("select() EBADF #%u: %d bad fd(s); continuing", n, bad);
        }
        continue;
      }
      quor_platform_log("select() failed: %s (errno=%d) — fatal", strerror(errno), errno);
      return QUOR_ERR_IO;
    }
    // Direct paths first: a stream's end that arrived with an application's
    // peer.send is taken before the send, which would else be acked on a dead link.
    if (quor_ice_active(core)) quor_ice_loop_work(core, &rd);
    // The ICE work above also runs after a time-out, while the sockets below are looked at only
    // when select reported some.
    if (ready > 0) {
      // The descriptor is asked for again instead of kept from the fill, and checked, since
      // FD_ISSET must not be given -1.
      if (s.nearby_listen && quor_nearby_fd(core) >= 0 && FD_ISSET(quor_nearby_fd(core), &rd))
        quor_nearby_read(core);
      int dfd = quor_dht_socket(core);
      if (dfd >= 0 && FD_ISSET(dfd, &rd)) {
        uint8_t buf[2048];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        // One byte is held back for the terminator written below, so at most 2047 bytes of a
        // datagram are taken. One datagram is read per pass; select reports the socket again while
        // more wait.
        ssize_t n = recvfrom(dfd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
          buf[n] = 0;
          if (quor_dht_is_packet(buf, static_cast<size_t>(n)))
            quor_dht_on_packet(core, buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
      if (s.app_server) quor_app_server_serve(core, &rd, &wr);
      quor_relay_loop_serve(core, &rd, &wr);
      quor_core_loop_serve(core, &rd, &wr);
      int sfd = quor_host_server_fd(core);
      if (s.server_mode && sfd >= 0 && FD_ISSET(sfd, &rd)) {
        // One connection per pass. Others stay in the listen queue and wake the next select.
        int fd = accept(sfd, nullptr, nullptr);
        if (fd < 0) {
          // A peer that reset before we got to it, or no descriptors left: go on.
          perror("on accept");
        } else if (quor_host_set_nonblocking(fd) != QUOR_OK) {
          // A blocking peer socket could stop the whole loop in a single read or write, so it is
          // not taken on.
          close(fd);
        } else {
          quor_core_accept_peer(core, fd);
        }
      }
    }
    while (quor_core_event* e = quor_core_event_pop(core)) quor_core_event_dispatch(core, e);

    time_t now = time(nullptr);
    // Many passes fall into one second, but only the first of them ticks. After a stall of several
    // seconds there is one tick, not one for each second missed.
    if (now > last_tick) {
      last_tick = now;
      quor_core_tick(core);
      quor_dht_tick(core);
    }
    // Runs on each pass, unlike the two ticks above, so ICE gets finer timing than a second.
    quor_ice_tick(core);
  }
}

}  // namespace

// run_loop calls this until the queue is empty, after the sockets are served and before the ticks.
// Kinds 0 to 3 are connection events; another kind is printed and dropped.
void quor_core_event_dispatch(quor_core* core, quor_core_event* event) {
  switch (event->kind) {
    case 0:
    case 1:
    case 2:
    case 3: {
      quor_connection* c = event->connection;
      // Run first, and it may end the link, so the connection is checked for validity before its
      // state is read. The slot lookup keeps a second upgrade from starting for a pair of
      // identities that has one already.
      quor_core_connection_event_run(core, event->kind, c);
      // A link that came up through a relay tries for a direct path.
      if (event->kind == QUOR_EVENT_ESTABLISHED && quor_connection_is_valid(core, c) && c->state == QUOR_CONN_CONNECTED &&
          c->via_relay && core->ice_slots && !quor_ice_slot_find(core, c->luid, c->ruid))
        quor_ice_upgrade_start(core, c);
      break;
    }
    default:
      quor_platform_printf("Uknown event type %d\r", event->kind);
  }
}

extern "C" int quor_core_main(int argc, char** argv) {
  // Each step of the data path takes a buffer the size of the message. With
  // the allocator's defaults a large one is a fresh mapping (or heap the last
  // free gave back) whose pages all fault in again: at 256 KiB per message
  // that cost five times the copying and sealing. Frames stay below 4 MiB.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // 8 MiB for the mapping threshold is twice the frame limit, so frame buffers come from the heap.
  // The heap's free top is given back only above 32 MiB, which keeps their pages for the next
  // message.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Unbuffered, so that a printed reason is out before the process ends, even into a pipe.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // A write to a connection the other side closed then returns EPIPE instead of ending the
  // process, which may be an embedding application.
  signal(SIGPIPE, SIG_IGN);
  // First: the app server's state is made with the memory hooks.
  quor_platform_install_host_hooks();
  quor_core* core = quor_core_instance();
  if (int rc = quor_app_state_init(core); rc != QUOR_OK) return rc;

  // Looked for ahead of parse_options: the stdio transport uses the streams that the messages
  // below are printed to, so it is prepared before the first of them. One preparation is enough,
  // hence the break.
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-t") == 0 && strcmp(argv[i + 1], "stdio") == 0) {
      if (int rc = quor_stdio_prepare(core); rc != QUOR_OK) {
        fprintf(stderr, "Failed to setup stdio transport\n");
        return rc;
      }
      break;
    }
  }

  if (int rc = seed_general_random(); rc != QUOR_OK) return rc;

  core_settings s;
  if (argc <= 1) {
    printf("Using default parameters. Start with -h for options.\n");
  } else if (int rc = parse_options(argc, argv, core, &s); rc != QUOR_OK) {
    return rc;
  }

  quor_core_init(core);
  // Copied after quor_core_init, which sets nearby_broadcast to true and would undo -b.
  core->claim = s.claim;
  core->api_all_interfaces = s.all_interfaces;
  core->nearby_broadcast = s.nearby_broadcast;

  startup_load(core);
  quor_core_publish_own_host(core);

  // A socket the core cannot listen on ends the start: the caller reports it.
  if (s.server_mode) {
    if (int rc = quor_host_server_listen(core); rc != QUOR_OK) {
      printf("Failed to listen for peers on port %u\n", static_cast<unsigned>(quor_core_get_port(core)));
      return rc;
    }
  }
  if (s.nearby_listen) {
    if (int rc = quor_nearby_listen(core); rc != QUOR_OK) return rc;
  }

  if (s.app_server) {
    // Without -a and without a transport the app server still listens, on the default legacy port.
    if (s.legacy_app_server || !quor_app_transports_active(core)) {
      if (int rc = quor_app_server_tcp_listen(core, s.legacy_port); rc != QUOR_OK) {
        printf("Failed to start the app server on port %u\n", static_cast<unsigned>(s.legacy_port));
        return rc;
      }
    } else {
      if (int rc = quor_app_transports_setup(core); rc != QUOR_OK) {
        printf("Failed to setup app transports\n");
        return rc;
      }
      // The stdio and in-process transports get their slots only after the setup succeeded.
      if (quor_stdio_active(core)) quor_stdio_bind_slot(core);
      if (quor_inproc_active(core)) quor_inproc_bind_slots(core);
    }
  }

  if (s.dht) {
    // From here on a failure is printed and the start goes on: peers and apps can be served
    // without these parts.
    if (quor_dht_init(core, s.dht_port) != 0) {
      printf("Failed to initialize DHT on port %hu\n", s.dht_port);
    } else {
      printf("DHT initialized on port %hu%s\n", s.dht_port, s.dht_port == 0 ? " (random)" : "");
      // Both the host and a port other than 0 are needed. -B has no effect here without -d.
      if (s.bootstrap_host[0] && s.bootstrap_port != 0) {
        if (quor_dht_bootstrap(core, s.bootstrap_host, s.bootstrap_port) == 0) {
          printf("DHT bootstrap initiated from %s:%hu\n", s.bootstrap_host, s.bootstrap_port);
        } else {
          printf("Failed to bootstrap DHT from %s:%hu\n", s.bootstrap_host, s.bootstrap_port);
        }
      }
    }
  }
  // After the DHT, whose socket uTP can share.
  if (quor_utp_init(core) != 0) {
    printf("Failed to initialize uTP\n");
  } else {
    printf("uTP initialized%s\n", s.dht ? " (sharing DHT socket)" : " (ICE-only mode)");
  }
  if (quor_ice_init(core, s.ice_stun_host, s.ice_stun_port) != 0) {
    printf("Failed to initialize ICE\n");
  } else {
    printf("ICE initialized with STUN server %s:%hu\n", s.ice_stun_host, s.ice_stun_port);
    // The connection slots are set up only on top of a working ICE; quor_core_event_dispatch
    // starts no upgrade while the core has none.
    if (quor_ice_slots_init(core) != 0) printf("Failed to initialize ICE connections\n");
  }
  if (s.stun) {
    if (quor_stun_server(core, s.stun_port) != 0) {
      printf("Failed to initialize STUN server on port %hu\n", s.stun_port);
    } else {
      // Asked back from the server, since with port 0 the number is known only once the socket is
      // bound.
      printf("STUN server listening on port %hu\n", quor_stun_server_port(core));
    }
  }
  return run_loop(core, s);
}
