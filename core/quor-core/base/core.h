// The core record: everything one Quor core owns for the life of its process.
// The networking parts (connection pool, relays, DHT, ICE, uTP, nearby table)
// add their own fields here as they are built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/base/event_queue.h"
#include "quor-core/base/id.h"

struct quor_core;
struct quor_app_entry;
struct quor_identity_entry;
struct quor_pending_verify;
struct quor_connection;
struct quor_timer;
struct quor_rpc_server;
struct quor_relay;
struct quor_contact_request;
struct quor_nearby_entry;
struct quor_app_state;
struct quor_app_op_row;
struct quor_dht_context;
struct quor_ice_context;
struct quor_stun_service;
struct quor_utp_context;
struct quor_ice_slot;
struct quor_ice_retry;

constexpr uint16_t QUOR_DEFAULT_PORT = 37009;
// Listen backlog of the peer and app sockets: a burst as large as the pool
// waits in the kernel instead of in SYN retries (the pool still refuses the rest).
constexpr int QUOR_LISTEN_BACKLOG = 128;
constexpr int QUOR_HOST_NAME_MAX = 47;
constexpr int QUOR_CONFIG_RELAYS_MAX = 4;
constexpr int QUOR_RELAY_TEXT_MAX = 63;
constexpr int QUOR_SERVICES_MAX = 10;
#define QUOR_CORE_VERSION "8163"

struct quor_service_entry {
  uint8_t wsid[32];
  char name[32];  // not terminated when 32 bytes long; in use when not empty
  char protocol1[11];
  char protocol2[11];
  uint8_t admin;
};

struct quor_admin_request {
  int32_t id;
  uint8_t app_id[32];
  char request_type[32];
  quor_admin_request* next;
};

// How lower folders tell upper ones what happened, without calling up: node/
// installs these at start. Each may be unset (a lower folder's own tests).
// "quor://255.255.255.255:65535" and its NUL.
constexpr int QUOR_RELAY_TRANSPORT_TEXT = 29;

struct quor_core_hooks {
  // The identity table changed (state).
  void (*identity_changed)(quor_core* core);
  // A link was established or closed (link).
  void (*links_changed)(quor_core* core);
  // The last link to a remote identity closed (link); its services are offline.
  void (*peer_offline)(quor_core* core, quor_connection* c);
  // A remote service came or went on a link (link), before a gone entry is dropped.
  void (*peer_service)(quor_core* core, quor_connection* c, const uint8_t rsid[32], const char* protocol, bool online);
  // A signal word for the apps ("contactRequest", "contactRequestAccepted" ...) (link).
  void (*signal)(quor_core* core, const char* word);
  // A relay gave this core its session id (relay): time for a full connect pass.
  void (*relay_ready)(quor_core* core);
  // A joining core now acts as new_uid instead of old_uid (link).
  void (*local_identity_replaced)(quor_core* core, const uint8_t old_uid[32], const uint8_t new_uid[32]);
  // A contact request was answered and ruid is luid's contact now (link): dial it.
  void (*contact_made)(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
  // The nearby table changed (nearby).
  void (*nearby_changed)(quor_core* core);
  // A link is closing (link), before its context is cleared.
  void (*link_closed)(quor_core* core, quor_connection* c);
  // The relay path of c ended with its last frame (link): the direct path takes over.
  void (*relay_last_frame)(quor_core* core, quor_connection* c);
  // A relay control connection closed (relay): offers waiting on it cannot be answered.
  void (*relay_closed)(quor_core* core);
  // The "quor://a.b.c.d:port" texts of the relay records in list order, at most
  // max (relay); the handshake announces them. Returns the count.
  int (*relay_transports)(quor_core* core, char (*out)[QUOR_RELAY_TRANSPORT_TEXT], int max);
};

// How a file of link/ tells the files above it in the folder (link/README.md),
// without calling up: each upper file installs its own when
// quor_core_network_init (link/network.h) starts it. Each may be unset.
struct quor_link_hooks {
  // handshake.cpp: an outgoing transport connected (the hello goes out); an
  // accepted link sent its 131-byte hello; one received frame, by protocol state.
  void (*transport_connected)(quor_core* core, quor_connection* c);
  int (*hello)(quor_core* core, quor_connection* c, const uint8_t* hello);
  void (*frame)(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len);
  // frames.cpp: one received frame of a running link.
  void (*running_frame)(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len);
  // c2c_rpc.cpp: a context was set up for a link; the link was established;
  // an opened {req} or {res} message; the link is closing.
  void (*opened)(quor_core* core, quor_connection* c);
  void (*established)(quor_core* core, quor_connection* c);
  void (*request)(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len);
  void (*response)(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len);
  void (*rpc_closed)(quor_core* core, quor_connection* c);
  // contact_request.cpp: a contact-request link this core opened finished its
  // handshake; a contact-request link is closing.
  void (*contact_link_ready)(quor_core* core, quor_connection* c);
  void (*contact_closed)(quor_core* core, quor_connection* c);
};

// How a file of app/ tells the files above it in the folder (app/README.md):
// the registry installs the server's, peer notices install the registry's.
// Each may be unset.
struct quor_app_hooks {
  // registry.cpp: a whole message from a logged-in slot (true when it made the
  // service entry of wsid); the slot that made the entry of wsid closed.
  bool (*app_message)(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len);
  void (*app_closed)(quor_core* core, const uint8_t wsid[32]);
  // peer_notices.cpp: an application said it is ready (service nullptr when
  // it is not registered); a registered one is being removed.
  void (*service_ready)(quor_core* core, quor_service_entry* service);
  void (*service_removed)(quor_core* core, quor_service_entry* service);
};

// A state file that failed to load and the name it was kept under
// (state/set_aside.h): set aside by this run, or found in the working
// directory at start (earlier). host.status reports them.
struct quor_set_aside_file {
  char file[32];
  char kept_as[96];
  bool earlier;
};
constexpr int QUOR_SET_ASIDE_MAX = 16;

struct quor_core {
  // Settings kept in quor.conf.
  uint8_t host_id[32];
  char host_name[QUOR_HOST_NAME_MAX + 1];
  char relay_texts[QUOR_CONFIG_RELAYS_MAX][QUOR_RELAY_TEXT_MAX + 1];
  int relay_count;
  // The relay used when none is configured: quor.conf "default_relay", empty for none.
  char default_relay[QUOR_RELAY_TEXT_MAX + 1];
  // How long an app whose output is over the high-water mark may take nothing
  // before it is disconnected: quor.conf "app_stuck_seconds", kept only when
  // it differs from QUOR_DEFAULT_APP_STUCK_SECONDS.
  uint32_t app_stuck_seconds;

  uint16_t port;          // TCP port of the listening socket for peer cores
  uint32_t clock;         // seconds since start, advanced by quor_core_tick
  bool claim;             // -i / host.skipConnectionAcl
  bool api_all_interfaces;  // -g: TCP app listeners bind 0.0.0.0
  bool nearby_broadcast;

  quor_service_entry* services;  // QUOR_SERVICES_MAX entries
  quor_rpc_server* app_rpc;      // "core-from-app"
  quor_rpc_server* c2c_rpc;      // "core-to-core", once peer connections exist
  quor_admin_request* admin_requests;
  int32_t admin_request_counter;

  // Peer connections (connections.h): the pool, connection ids, the timers,
  // the clock of the last full connect pass, the contact-request server.
  quor_connection* connections;
  uint32_t next_connection_id;
  quor_timer* timers;
  uint32_t last_connect_all;
  quor_rpc_server* c2c_insecure_rpc;

  // Host sockets: the listening socket for peer cores and the local-discovery
  // socket; -1 until opened (node/ sets them at start).
  int server_fd;
  int nearby_fd;

  // Tables of state/: the identities (quor_identity_db.cbor) and the apps'
  // permissions (quor_apps.db), both uthash heads in insertion order.
  quor_identity_entry* identities;
  quor_app_entry* apps;
  // The set-aside state files: those found at start, then this run's.
  quor_set_aside_file set_aside[QUOR_SET_ASIDE_MAX];
  int set_aside_count;

  // The event queue (base/event_queue.h), drained by the loop after every pass.
  quor_core_event_queue events;

  // identity.verify requests waiting for an admin app's verdict (app/ops), and
  // the last verification id handed out.
  quor_pending_verify* pending_verifies;
  int32_t verify_counter;

  // Relay control records (relay/relay.h), in list order.
  quor_relay* relays;

  // Contact requests waiting for a user's answer (link/contact_request.h).
  quor_contact_request* contact_requests;

  quor_core_hooks hooks;
  quor_link_hooks link_hooks;
  quor_app_hooks app_hooks;

  // Local discovery (nearby/): the 64-slot table, and the broadcast send
  // (nullptr: the host's; tests put their own).
  quor_nearby_entry* nearby;
  int (*nearby_send)(quor_core* core, const uint8_t* data, size_t len);

  // The app server: slots, transports, stdio and inproc ends
  // (app/server_state.h), made by app/ on first use.
  quor_app_state* app;
  // The core-from-app operation table with its bound handlers (app/op_table.h),
  // made by app/ on the first bind.
  quor_app_op_row* app_ops;

  // The DHT (dht/dht.h), from its first successful start on; nullptr before.
  quor_dht_context* dht;
  // Direct paths: the ICE context and the -S STUN server (ice/).
  quor_ice_context* ice;
  quor_stun_service* stun_server;
  // The uTP socket pool (utp/) and the eight upgrade slots (connect/ice_upgrade.h).
  quor_utp_context* utp;
  quor_ice_slot* ice_slots;
  quor_ice_retry* ice_retries;
};

// The one core of this process (the core is a process-wide singleton).
quor_core* quor_core_instance();
uint32_t quor_core_now(quor_core* core);

void quor_core_set_port(quor_core* core, uint16_t port);
uint16_t quor_core_get_port(quor_core* core);
