// The core's ICE context: the STUN server its agents ask for their
// server-reflexive address (-T), a pool of 16 agents (agent.h) driven from the
// core's select loop, and the STUN server of -S (stun_server.h). Which agent
// serves which link is the upgrade's business (connect/ice_upgrade.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/select.h>

#include "quor-core/ice/agent.h"

struct quor_core;

constexpr int QUOR_ICE_AGENTS_MAX = 16;

struct quor_ice_pool_agent {
  bool in_use;
  int index;
  uint8_t luid[32], ruid[32];
  bool controlling;
  quor_ice_agent* agent;
};

struct quor_ice_context {
  bool enabled;
  char stun_host[128];  // empty: none
  uint16_t stun_port;
  bool stun_resolved;
  quor_ipv4 stun;
  quor_ice_pool_agent agents[QUOR_ICE_AGENTS_MAX];
};

// Creates the context; QUOR_ERR when one exists, QUOR_ERR_NO_MEMORY ("quor_ice:
// Failed to allocate ICE context"). The STUN host is resolved once, here.
int quor_ice_init(quor_core* core, const char* stun_host, uint16_t stun_port);
bool quor_ice_active(quor_core* core);
// A pool agent for (luid, ruid) with its socket; null with "quor_ice: Agent
// pool exhausted" or "quor_ice: Failed to create ICE agent".
quor_ice_agent* quor_ice_agent_take(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], bool controlling,
                                    const quor_ice_agent_callbacks& cb, void* user);
// Destroys the agent and frees its pool entry.
void quor_ice_agent_release(quor_core* core, quor_ice_agent* agent);

// The loop's side: the agents' sockets into rd, their time-out into
// *timeout_ms (only ever lowered); then their reading and timers.
void quor_ice_loop_fill(quor_core* core, fd_set* rd, int* maxfd, int* timeout_ms);
void quor_ice_loop_work(quor_core* core, fd_set* rd);
// Sends what every agent queued in this pass; the loop calls it before it waits.
void quor_ice_flush(quor_core* core);

// -S: starts the STUN server once (a second call keeps the first and
// succeeds); QUOR_OK, or QUOR_ERR_IO with "stun_server: Failed to create server".
int quor_stun_server(quor_core* core, uint16_t port);
uint16_t quor_stun_server_port(quor_core* core);
