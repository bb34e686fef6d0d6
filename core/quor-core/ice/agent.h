// One ICE agent: a UDP socket of its own, its host candidates and the
// server-reflexive one learnt from a STUN server, the connectivity checks
// against the peer's candidates, nomination of one pair, and datagrams over
// that pair. It never blocks and has no thread: the owner puts its socket in
// the select set (quor_ice_agent_fd, quor_ice_agent_timeout_ms) and calls
// quor_ice_agent_process after select. Every callback runs inside process or
// send calls of the owner, and none may destroy the agent (the owner defers
// that to its own tick).
//
// The controlling agent nominates (each of its checks carries USE-CANDIDATE,
// so the first pair that answers is the one); the controlled agent takes the
// pair of the first nominating check it answers. Descriptions are text:
//   a=ice-ufrag:<4..32 chars>
//   a=ice-pwd:<22..64 chars>
//   a=candidate:<foundation> 1 UDP <priority> <a.b.c.d> <port> typ host|srflx|prflx
//   a=end-of-candidates
// one per line, at most QUOR_ICE_CANDIDATES_MAX candidates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/ice/stun.h"

constexpr int QUOR_ICE_CANDIDATES_MAX = 12;
constexpr size_t QUOR_ICE_DESCRIPTION_MAX = 4095;

// The states an agent reports (the numbering the slot code shows).
enum quor_ice_agent_state {
  QUOR_ICE_AGENT_NEW = 0,
  QUOR_ICE_AGENT_GATHERING = 1,
  QUOR_ICE_AGENT_CONNECTING = 2,
  QUOR_ICE_AGENT_CONNECTED = 3,
  QUOR_ICE_AGENT_COMPLETED = 4,
  QUOR_ICE_AGENT_FAILED = 5,
  QUOR_ICE_AGENT_DISCONNECTED = 6,
};

struct quor_ice_agent;

struct quor_ice_agent_callbacks {
  void (*on_state)(quor_ice_agent* a, int state, void* user);
  void (*on_gathering_done)(quor_ice_agent* a, void* user);
  void (*on_recv)(quor_ice_agent* a, const uint8_t* d, size_t len, void* user);
};

struct quor_ice_agent_config {
  bool controlling;
  bool has_stun;
  quor_ipv4 stun;      // the STUN server, when has_stun
  uint32_t bind_addr;  // host order; 0 for all addresses
};

// A new agent with its socket bound; null when the socket cannot be made.
quor_ice_agent* quor_ice_agent_create(const quor_ice_agent_config& cfg, const quor_ice_agent_callbacks& cb,
                                      void* user);
void quor_ice_agent_destroy(quor_ice_agent* a);

// Starts gathering; gathering-done follows from a later process call. 0 or -1.
int quor_ice_agent_gather(quor_ice_agent* a);
// The local description; 0, or -1 when it does not fit in cap bytes.
int quor_ice_agent_local_description(quor_ice_agent* a, char* out, size_t cap);
// The peer's description; 0, or -1 when it is malformed or holds no usable
// candidate. Checks start once both this and gathering are done.
int quor_ice_agent_set_remote_description(quor_ice_agent* a, const char* text);
// One datagram to the peer over the chosen pair; 0, or -1 when there is none
// yet. It is queued with the others of this loop pass and leaves on
// quor_ice_agent_flush (a full queue leaves at once), so a burst costs one
// system call.
int quor_ice_agent_send(quor_ice_agent* a, const uint8_t* d, size_t len);
// Sends what is queued; process and destroy flush too.
void quor_ice_agent_flush(quor_ice_agent* a);

int quor_ice_agent_state_of(const quor_ice_agent* a);
int quor_ice_agent_fd(const quor_ice_agent* a);
// Milliseconds until the agent has timer work (at most 1000).
int quor_ice_agent_timeout_ms(const quor_ice_agent* a);
// Reads what the socket holds (bounded) and runs the timers.
void quor_ice_agent_process(quor_ice_agent* a);
// The local port, and the pair in use (false when none).
uint16_t quor_ice_agent_port(const quor_ice_agent* a);
bool quor_ice_agent_selected(const quor_ice_agent* a, quor_ipv4* remote);
