// Module state shared by the app server and its transports (internal).
#pragma once

#include <atomic>

#include "quor-core/app/server.h"

struct quor_app_state {
  quor_app_slot slots[QUOR_APP_SLOTS];
  uint8_t* ring_memory;  // 20 x QUOR_APP_RING_SIZE, allocated once
  quor_app_transport transports[QUOR_APP_TRANSPORTS_MAX];
  int transport_count;
  int legacy_fd;
  bool legacy_active;  // the legacy TCP server runs instead of the transports
  // stdio
  int stdio_out_fd;  // saved duplicate of the original standard output
  bool stdio_prepared;
  bool stdio_active;
  int stdio_index;
  // inproc
  int inproc_core[QUOR_INPROC_MAX];
  int inproc_app[QUOR_INPROC_MAX];
  // Read by the embedding application's thread (quor_inproc_app_fd): the
  // pair's descriptors are written before the count that publishes them.
  std::atomic<int> inproc_count;
  bool inproc_active;
  int inproc_index;
  bool all_interfaces;
};

// The core's app server state, made by quor_app_state_init (server.h).
quor_app_state& quor_app_state_get(quor_core* core);
// Takes the lowest free slot for fd; the slot number or QUOR_ERR_FULL.
int quor_app_slot_take(quor_core* core, int fd, int transport);
