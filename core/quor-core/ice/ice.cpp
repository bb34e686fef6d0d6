/*
 * Keeps a core's fixed pool of ICE agents and its optional STUN server. After quor_ice_init has
 * set up the context, agents are taken from the pool and released back to it. The owner's loop
 * calls quor_ice_loop_fill before select and quor_ice_loop_work after it, while quor_ice_flush
 * sends what the agents have queued. Without a context, the loop functions do nothing and no agent
 * can be taken.
 */
#include "quor-core/ice/ice.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/ice/stun_server.h"

namespace {

// Takes the first IPv4 address found and stores it in host order. On failure out is left
// untouched. The lookup may block while it waits for name resolution.
bool resolve(const char* host, quor_ipv4* out, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  out->addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  out->port = port;
  freeaddrinfo(res);
  return true;
}

}  // namespace

// Works once per core: a second call is refused and leaves the existing context alone. core->ice
// is set last, when the context is complete.
int quor_ice_init(quor_core* core, const char* stun_host, uint16_t stun_port) {
  if (core->ice) return QUOR_ERR;
  auto* ctx = static_cast<quor_ice_context*>(quor_platform_malloc(sizeof(quor_ice_context)));
  if (!ctx) return quor_platform_log_line("quor_ice: Failed to allocate ICE context"), QUOR_ERR_NO_MEMORY;
  memset(ctx, 0, sizeof *ctx);
  ctx->enabled = true;
  // 3478 is the standard STUN port, used when the caller gives 0.
  ctx->stun_port = stun_port ? stun_port : 3478;
  if (stun_host && *stun_host) {
    snprintf(ctx->stun_host, sizeof ctx->stun_host, "%s", stun_host);
    // A failed lookup does not fail the init; agents taken later are just configured without a
    // STUN server.
    ctx->stun_resolved = resolve(ctx->stun_host, &ctx->stun, ctx->stun_port);
    if (!ctx->stun_resolved) quor_platform_log("quor_ice: STUN server %s not found, host candidates only", ctx->stun_host);
  }
  for (int i = 0; i < QUOR_ICE_AGENTS_MAX; i++) ctx->agents[i].index = i;
  core->ice = ctx;
  return QUOR_OK;
}

bool quor_ice_active(quor_core* core) { return core->ice && core->ice->enabled; }

quor_ice_agent* quor_ice_agent_take(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], bool controlling,
                                    const quor_ice_agent_callbacks& cb, void* user) {
  quor_ice_context* ctx = core->ice;
  if (!ctx) return nullptr;
  quor_ice_pool_agent* e = nullptr;
  for (int i = 0; i < QUOR_ICE_AGENTS_MAX && !e; i++)
    if (!ctx->agents[i].in_use) e = &ctx->agents[i];
  if (!e) return quor_platform_log_line("quor_ice: Agent pool exhausted"), nullptr;
  quor_ice_agent_config cfg{};
  cfg.controlling = controlling;
  cfg.has_stun = ctx->stun_resolved;
  cfg.stun = ctx->stun;
  quor_ice_agent* a = quor_ice_agent_create(cfg, cb, user);
  if (!a) return quor_platform_log_line("quor_ice: Failed to create ICE agent"), nullptr;
  // The slot is claimed only once the agent exists, so a failed creation leaves it free.
  e->in_use = true;
  memcpy(e->luid, luid, 32);
  memcpy(e->ruid, ruid, 32);
  e->controlling = controlling;
  e->agent = a;
  return a;
}

// Looks the agent up by its pointer, and one that is not in the pool is left alone. The slot
// becomes free only after the agent is destroyed.
void quor_ice_agent_release(quor_core* core, quor_ice_agent* agent) {
  if (!core->ice || !agent) return;
  for (quor_ice_pool_agent& e : core->ice->agents) {
    if (!e.in_use || e.agent != agent) continue;
    quor_ice_agent_destroy(agent);
    e.in_use = false;
    e.agent = nullptr;
    return;
  }
}

void quor_ice_loop_fill(quor_core* core, fd_set* rd, int* maxfd, int* timeout_ms) {
  if (!core->ice) return;
  for (const quor_ice_pool_agent& e : core->ice->agents) {
    if (!e.in_use) continue;
    int fd = quor_ice_agent_fd(e.agent);
    // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set. The timer of
    // such an agent still counts below.
    if (fd >= 0 && fd < FD_SETSIZE) {
      FD_SET(fd, rd);
      if (fd > *maxfd) *maxfd = fd;
    }
    int t = quor_ice_agent_timeout_ms(e.agent);
    // Only ever lowers the caller's value: 1000 with agents at 300 and 700 becomes 300.
    if (t < *timeout_ms) *timeout_ms = t;
  }
}

void quor_ice_loop_work(quor_core* core, fd_set*) {
  if (!core->ice) return;
  // Timers run whether or not the socket was ready; an agent released by a
  // callback of an earlier one is skipped.
  for (quor_ice_pool_agent& e : core->ice->agents)
    if (e.in_use) quor_ice_agent_process(e.agent);
}

void quor_ice_flush(quor_core* core) {
  if (!core->ice) return;
  for (quor_ice_pool_agent& e : core->ice->agents)
    if (e.in_use) quor_ice_agent_flush(e.agent);
}

int quor_stun_server(quor_core* core, uint16_t port) {
  // A server that is already running counts as success, and the port asked for is then ignored.
  if (core->stun_server) return QUOR_OK;
  core->stun_server = quor_stun_server_start(port);
  if (!core->stun_server) return quor_platform_log_line("stun_server: Failed to create server"), QUOR_ERR_IO;
  return QUOR_OK;
}

uint16_t quor_stun_server_port(quor_core* core) { return quor_stun_server_port_of(core->stun_server); }
