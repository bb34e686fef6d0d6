/*
 * Joins the DHT engine to a UDP socket, the identity table and the signed presence records.
 * Incoming packets and the tick both pass through run_periodic, which drives the engine and then
 * completes the announces whose puts have ended. The tick also derives the state from the number
 * of good nodes and publishes when something is due. Everything hangs on core->dht, which
 * quor_dht_init sets; searches, announces and lookups are refused until the state is ready. The
 * engine reports the end of puts to core_callback and the findings of lookups to lookup_event.
 */
#include "quor-core/dht/dht.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/state/identity_db.h"

namespace {

const uint8_t kVersion[4] = {'Q', 'U', 0, 0};

// Passes the result of sendto back to the engine after logging a failure. Only an IPv4 destination
// is spelled out in the log; another family shows as ?:0.
ssize_t host_send(void*, int fd, const uint8_t* data, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
  ssize_t rc = sendto(fd, data, len, flags | MSG_NOSIGNAL, to, tolen);
  if (rc < 0) {
    char ip[INET_ADDRSTRLEN] = "?";
    int port = 0;
    if (to->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(to);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    }
    quor_platform_log("DHT: sendto to %s:%d failed: %s", ip, port, strerror(errno));
  }
  return rc;
}

// SHA-256 over a, b and c joined without separators, skipping null or empty parts. The digest is
// cut to outlen, and for an outlen above 32 only the first 32 bytes of out are written.
void host_hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen,
               const uint8_t* c, size_t clen) {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  if (a && alen) mbedtls_sha256_update_ret(&ctx, a, alen);
  if (b && blen) mbedtls_sha256_update_ret(&ctx, b, blen);
  if (c && clen) mbedtls_sha256_update_ret(&ctx, c, clen);
  uint8_t digest[32];
  mbedtls_sha256_finish_ret(&ctx, digest);
  mbedtls_sha256_free(&ctx);
  memcpy(out, digest, outlen < 32 ? outlen : 32);
}

int host_random_bytes(void*, uint8_t* buf, size_t len) { return quor_platform_random_bytes(nullptr, buf, len); }
long host_random(void*) { return random(); }
time_t host_now(void*) { return time(nullptr); }

// Mutable items are presence records only: a node keeps and believes only
// blobs that are what their target claims.
bool host_mutable_valid(void*, const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t len) {
  return quor_dht_presence_check(target, seq, blob, len);
}

quor_dht_host core_host() {
  quor_dht_host h{};
  h.mutable_valid = host_mutable_valid;
  h.send = host_send;
  h.hash = host_hash;
  h.random_bytes = host_random_bytes;
  h.random = host_random;
  h.now = host_now;
  return h;
}

void noop_callback(void*, int, const uint8_t*, const void*, size_t) {}

}  // namespace

// An announce waiting for the puts it started.
struct quor_dht_announce_wait {
  quor_dht_announce_fn done;
  void* user;
  int64_t deadline;
  // Puts sent out, puts whose end was reported, and those among the ended that some node stored.
  int count, ended, kept;
  uint8_t (*targets)[32];  // count of them, owned
  // Marks the targets already counted, so a repeated event for one target does not raise ended
  // twice.
  bool* target_ended;
  quor_dht_announce_wait* next;
};

namespace {

// Calls and frees every wait that is complete (or, with expired, past its deadline).
void finish_waits(quor_core* core, bool expired) {
  int64_t now = time(nullptr);
  // link is the pointer that leads to w, so the head of the list is unlinked like any other
  // element.
  quor_dht_announce_wait** link = &core->dht->waits;
  while (quor_dht_announce_wait* w = *link) {
    // With 3 puts and 2 ended a wait stays listed, unless expired is set and its deadline has
    // come.
    if (w->ended < w->count && !(expired && now >= w->deadline)) {
      link = &w->next;
      continue;
    }
    *link = w->next;
    // Copied out because the wait is unlinked and freed before done runs. done may call
    // quor_dht_announce, which adds to this list and runs finish_waits itself, so neither w nor
    // link can be relied on afterwards.
    quor_dht_announce_fn done = w->done;
    void* user = w->user;
    int kept = w->kept;
    quor_platform_free(w->targets);
    quor_platform_free(w->target_ended);
    quor_platform_free(w);
    done(core, user, kept);
    link = &core->dht->waits;  // done may have started another announce
  }
}

// Later events of the engine: the end of a put tells the announces waiting on it.
void core_callback(void* closure, int event, const uint8_t* id, const void*, size_t len) {
  auto* core = static_cast<quor_core*>(closure);
  if (event != QUOR_DHT_EVENT_PUT_DONE || !core->dht) return;
  // Several announces may be waiting for the same target, so one event is offered to every wait.
  // Nothing is completed here; the waits are only counted up, and finish_waits calls done later.
  for (quor_dht_announce_wait* w = core->dht->waits; w; w = w->next) {
    for (int i = 0; i < w->count; i++) {
      if (w->target_ended[i] || memcmp(w->targets[i], id, 32) != 0) continue;
      w->target_ended[i] = true;
      w->ended++;
      // A put that ended with an empty payload counts as ended but not as kept.
      if (len > 0) w->kept++;
    }
  }
}

void run_periodic(quor_core* core, const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  time_t sleep;
  quor_dht_engine_periodic(&core->dht->engine, data, len, from, fromlen, &sleep, core_callback, core);
  // Done after the engine has returned, so a done callback may start new puts without re-entering
  // the engine from its own callback.
  finish_waits(core, false);
}

// The public hosts of an identity with the relay each is reached through.
int collect_hosts(quor_core* core, const quor_identity& id, quor_dht_presence_record* rec) {
  // Fills rec->hosts from the front and returns how many were filled; public hosts beyond
  // QUOR_PRESENCE_HOSTS_MAX are left out.
  int n = 0;
  for (const quor_host* h = id.hosts; h && n < QUOR_PRESENCE_HOSTS_MAX; h = h->next) {
    if (!h->is_public) continue;
    quor_dht_presence_host& out = rec->hosts[n++];
    memset(&out, 0, sizeof out);
    memcpy(out.hid, h->host_id, 32);
    bool found = false;
    // Only the first relay transport is tried: if it does not split, later ones are not looked at
    // and the core's own relay is used.
    for (int i = 0; i < h->num_transports && i < QUOR_HOST_TRANSPORTS_MAX; i++) {
      if (strncmp(h->transports[i], "relay://", 8) != 0) continue;
      found = quor_dht_presence_split_relay(h->transports[i], true, out.relay, &out.relay_port);
      break;
    }
    // A host without a relay transport is taken to be reachable through the core's first relay. If
    // the core has none either, relay stays empty and the port 0, and quor_dht_presence_apply
    // passes over such a host.
    if (!found && core->relay_count > 0) quor_dht_presence_split_relay(core->relay_texts[0], false, out.relay, &out.relay_port);
  }
  return n;
}

// A digest of what the local identities would publish (their uids and the
// hosts and relays of their records), to publish again when it changes.
void publication_digest(quor_core* core, uint8_t out[32]) {
  // Hashes the same host list that quor_dht_presence_publish would encode, but leaves out the
  // timestamp, which would make every digest differ. The order of identities and hosts counts too,
  // so a reordering also reads as a change.
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  mbedtls_sha256_starts_ret(&sha, 0);
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next)) {
    if (!e->identity.has_privkey) continue;
    quor_dht_presence_record rec{};
    rec.host_count = collect_hosts(core, e->identity, &rec);
    mbedtls_sha256_update_ret(&sha, e->uid, 32);
    for (int i = 0; i < rec.host_count; i++) {
      const quor_dht_presence_host& h = rec.hosts[i];
      mbedtls_sha256_update_ret(&sha, h.hid, 32);
      // The terminating zero is hashed as well, so the end of the relay text cannot run into the
      // port bytes.
      mbedtls_sha256_update_ret(&sha, reinterpret_cast<const uint8_t*>(h.relay), strlen(h.relay) + 1);
      // High byte first: port 443 is hashed as 0x01 0xbb.
      const uint8_t port[2] = {static_cast<uint8_t>(h.relay_port >> 8), static_cast<uint8_t>(h.relay_port)};
      mbedtls_sha256_update_ret(&sha, port, 2);
    }
  }
  mbedtls_sha256_finish_ret(&sha, out);
  mbedtls_sha256_free(&sha);
}

// What lookup_event needs to check and deliver a value. It lives on the stack of
// quor_dht_presence_lookup, so it is valid only during that call.
struct lookup_ctx {
  quor_core* core;
  uint8_t uid[32];
  quor_dht_presence_fn fn;
  void* user;
};

void lookup_event(void* closure, int event, const uint8_t*, const void* data, size_t len) {
  auto* lc = static_cast<lookup_ctx*>(closure);
  if (event == QUOR_DHT_EVENT_MUTABLE || event == QUOR_DHT_EVENT_MUTABLE6) {
    if (len <= 64) return;
    // Looked up anew for each value, since fn may have changed the identity table after an earlier
    // one.
    quor_identity_entry* e = quor_identity_find(lc->core, lc->uid);
    if (!e || e->identity.num_signers <= 0) return;
    uint8_t keys[QUOR_SIGNERS_MAX][32];
    int n = 0;
    // All signers held for the contact are offered to the check, not just the one whose target was
    // searched. The copies also gather the keys into the flat array that the check takes.
    for (int i = 0; i < e->identity.num_signers && i < QUOR_SIGNERS_MAX; i++) memcpy(keys[n++], e->identity.signers[i].pubkey, 32);
    quor_dht_presence_record rec;
    if (quor_dht_presence_verify(static_cast<const uint8_t*>(data), len, lc->uid, keys, n, &rec) && lc->fn)
      lc->fn(lc->core, lc->uid, &rec, lc->user);
  } else if (event == QUOR_DHT_EVENT_SEARCH_DONE || event == QUOR_DHT_EVENT_SEARCH_DONE6) {
    // A null record marks the end of one search, not of the whole lookup: a contact with three
    // signers can bring three of them.
    if (lc->fn) lc->fn(lc->core, lc->uid, nullptr, lc->user);
  }
}

}  // namespace

int quor_dht_init(quor_core* core, uint16_t port) {
  if (core->dht) {
    quor_platform_log_line("DHT already initialized");
    return QUOR_ERR;
  }
  auto* ctx = static_cast<quor_dht_context*>(quor_platform_malloc(sizeof(quor_dht_context)));
  if (!ctx) {
    quor_platform_log_line("Failed to allocate DHT context");
    return QUOR_ERR_NO_MEMORY;
  }
  memset(ctx, 0, sizeof *ctx);
  ctx->state = QUOR_DHT_STARTING;
  // Tells fail that there is no socket to close yet; 0 would be a valid descriptor.
  ctx->socket = -1;
  // Undoes a partial start. errno is logged before close can overwrite it, and core->dht is set
  // only at the very end, so a failed start leaves the core without a DHT and init can be tried
  // again.
  auto fail = [&](const char* what, int status) {
    if (status == QUOR_ERR_IO) {
      quor_platform_log("%s: %s", what, strerror(errno));
    } else {
      quor_platform_log_line(what);
    }
    if (ctx->socket >= 0) close(ctx->socket);
    quor_platform_free(ctx);
    return status;
  };

  // Non-blocking, so neither a send nor a read on this socket can stall its caller.
  ctx->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ctx->socket < 0) return fail("Failed to create DHT UDP socket", QUOR_ERR_IO);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  if (bind(ctx->socket, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return fail("Failed to bind DHT socket", QUOR_ERR_IO);
  socklen_t slen = sizeof sin;
  // With port 0 the system picks the port, so the real number is read back from the socket.
  if (getsockname(ctx->socket, reinterpret_cast<sockaddr*>(&sin), &slen) == 0) ctx->port = ntohs(sin.sin_port);

  bool have_id = false;
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next)) {
    // Contacts are in the same table; only an identity with a private key is local and may lend
    // its uid as node id.
    if (!e->identity.has_privkey) continue;
    memcpy(ctx->node_id, e->uid, 32);
    have_id = true;
    break;
  }
  if (!have_id) quor_platform_random_bytes(nullptr, ctx->node_id, 32);

  int rc = quor_dht_engine_init(&ctx->engine, core_host(), ctx->socket, -1, ctx->node_id, kVersion);
  if (rc < 0) return fail("Failed to initialize DHT", rc);
  ctx->initialised = 1;
  ctx->state = QUOR_DHT_BOOTSTRAPPING;
  ctx->announce_interval = QUOR_DHT_ANNOUNCE_INTERVAL;
  // Zero lies far more than one interval in the past, so the first tick that finds the DHT ready
  // publishes at once.
  ctx->last_announce = 0;
  core->dht = ctx;
  return QUOR_OK;
}

int quor_dht_bootstrap(quor_core* core, const char* host, uint16_t port) {
  if (!core->dht) {
    quor_platform_log_line("DHT not initialized");
    return QUOR_ERR;
  }
  // Room for the longest port, 65535, and its terminator.
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, service, &hints, &res);
  if (rc != 0 || !res) {
    quor_platform_log("Failed to resolve bootstrap host %s: %s", host, gai_strerror(rc));
    return QUOR_ERR_NOT_FOUND;
  }
  // Only the first resolved address is pinged. Success means the ping went out; an answer comes in
  // later through quor_dht_on_packet.
  int sent = quor_dht_engine_ping_node(&core->dht->engine, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (sent < 0) {
    quor_platform_log("DHT: ping bootstrap failed with rc=%d", sent);
    return sent;
  }
  return QUOR_OK;
}

int quor_dht_socket(quor_core* core) { return core->dht ? core->dht->socket : -1; }

bool quor_dht_is_packet(const uint8_t* data, size_t len) { return len > 0 && data[0] == 'd'; }

void quor_dht_on_packet(quor_core* core, const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  if (core->dht) run_periodic(core, data, len, from, fromlen);
}

void quor_dht_tick(quor_core* core) {
  quor_dht_context* ctx = core->dht;
  if (!ctx) return;
  // No packet: the engine only gets a chance to run its timers.
  run_periodic(core, nullptr, 0, nullptr, 0);
  // run_periodic has already finished the complete waits; this pass also ends those past their
  // deadline, with whatever was kept so far.
  finish_waits(core, true);
  quor_dht_engine_nodes(&ctx->engine, AF_INET, &ctx->good, &ctx->dubious, &ctx->cached, nullptr);
  // Becoming ready takes QUOR_DHT_READY_NODES good nodes, but only a fall to 0 undoes it. With 4
  // nodes the state turns ready, stays so at 3 or 1, and after 0 needs 4 again, so a wavering
  // count does not flip it.
  if (ctx->state == QUOR_DHT_BOOTSTRAPPING) {
    if (ctx->good < QUOR_DHT_READY_NODES) return;
    ctx->state = QUOR_DHT_READY;
  } else if (ctx->state == QUOR_DHT_READY) {
    if (ctx->good == 0) {
      ctx->state = QUOR_DHT_BOOTSTRAPPING;
      return;
    }
  } else {
    return;
  }
  // Published every interval, and as soon as what there is to publish
  // changes (an identity made, a relay or host gained), at most once a second.
  int64_t now = time(nullptr);
  uint8_t digest[32];
  publication_digest(core, digest);
  bool changed = memcmp(digest, ctx->published_digest, 32) != 0;
  // With last_announce at 1000, a change seen in that same second waits until 1001, while
  // unchanged data goes out again at 1900.
  if ((changed && now > ctx->last_announce) || now - ctx->last_announce >= ctx->announce_interval) {
    quor_dht_announce(core, nullptr, nullptr);
    // Recorded whatever the announce returned, so one that sent nothing is repeated at the next
    // change or interval, not on every tick.
    ctx->last_announce = now;
    memcpy(ctx->published_digest, digest, 32);
  }
}

int quor_dht_state(quor_core* core) { return core->dht ? core->dht->state : QUOR_DHT_UNINIT; }

void quor_dht_node_counts(quor_core* core, int* good, int* dubious, int* cached) {
  quor_dht_context* ctx = core->dht;
  *good = ctx ? ctx->good : 0;
  *dubious = ctx ? ctx->dubious : 0;
  *cached = ctx ? ctx->cached : 0;
}

int quor_dht_search(quor_core* core, const uint8_t key[32]) {
  if (quor_dht_state(core) != QUOR_DHT_READY) return QUOR_ERR;
  int rc = quor_dht_engine_search(&core->dht->engine, key, 0, AF_INET, noop_callback, core);
  if (rc < 0) {
    quor_platform_log_line("Failed to start DHT search");
    return rc;
  }
  return QUOR_OK;
}

int quor_dht_announce(quor_core* core, quor_dht_announce_fn done, void* user) {
  if (quor_dht_state(core) != QUOR_DHT_READY) return QUOR_ERR;
  quor_dht_announce_wait* w = nullptr;
  // Without done there is nobody to tell, so no wait is set up and the puts run unobserved.
  if (done) {
    // Counts contacts too, so it is an upper bound for the targets needed. The extra slot below
    // keeps the allocations from having size 0 when the table is empty.
    int locals = 0;
    for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next))
      locals++;
    w = static_cast<quor_dht_announce_wait*>(quor_platform_malloc(sizeof *w));
    if (w) {
      memset(w, 0, sizeof *w);
      w->targets = static_cast<uint8_t(*)[32]>(quor_platform_malloc(32 * static_cast<size_t>(locals + 1)));
      w->target_ended = static_cast<bool*>(quor_platform_malloc(static_cast<size_t>(locals + 1)));
    }
    if (!w || !w->targets || !w->target_ended) {
      if (w) {
        quor_platform_free(w->targets);
        quor_platform_free(w->target_ended);
        quor_platform_free(w);
      }
      return QUOR_ERR_NO_MEMORY;
    }
    w->done = done;
    w->user = user;
    w->deadline = time(nullptr) + QUOR_DHT_ANNOUNCE_WAIT;
    // Listed before the puts start: a put that ends at once is counted too.
    w->next = core->dht->waits;
    core->dht->waits = w;
  }
  int published = 0;
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next)) {
    const quor_identity& id = e->identity;
    if (!id.has_privkey || id.num_signers <= 0) continue;
    const quor_signer* key = nullptr;
    // The first signer whose private key is held signs the record; one record per identity is
    // published, not one per signer.
    for (int i = 0; i < id.num_signers && i < QUOR_SIGNERS_MAX; i++) {
      if (id.signers[i].has_privkey) {
        key = &id.signers[i];
        break;
      }
    }
    if (!key) continue;
    // The target is entered before the put starts, because core_callback may report its end while
    // the publish call is still running. It must be derived just as quor_dht_presence_publish
    // derives it, from the uid and the SHA-256 of the signer key, or the event would match no
    // target.
    if (w) {
      uint8_t sid[32];
      mbedtls_sha256_ret(key->pubkey, 32, sid, 0);
      quor_dht_presence_target(e->uid, sid, w->targets[w->count]);
      w->target_ended[w->count] = false;
      w->count++;
    }
    // Only 1 means a put went out. Both 0, for no public host, and an error give the slot back,
    // and the next identity overwrites it.
    if (quor_dht_presence_publish(core, e->uid, key->pubkey, key->privkey) == 1) {
      published++;
    } else if (w) {
      w->count--;  // nothing went out for it
    }
  }
  if (w) {
    // Nothing sent out: no answer to wait for, and done is not called.
    if (published == 0) {
      core->dht->waits = w->next;
      quor_platform_free(w->targets);
      quor_platform_free(w->target_ended);
      quor_platform_free(w);
    } else {
      // All puts may have ended during the loop, and then done is called from here, before the
      // count is returned.
      finish_waits(core, false);
    }
  }
  return published;
}

int quor_dht_mutable_list(quor_core* core, quor_dht_mutable_fn fn, void* user) {
  if (!core->dht) return 0;
  return quor_dht_mutable_foreach(&core->dht->engine.mutables, fn, user);
}

int quor_dht_presence_publish(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32],
                              const uint8_t privkey[64]) {
  if (!core->dht) return QUOR_ERR;
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  quor_dht_presence_record rec{};
  memcpy(rec.uid, uid, 32);
  memcpy(rec.pk, pubkey, 32);
  // The signer id is the hash of the public key, which gives each signer of an identity a target
  // of its own.
  mbedtls_sha256_ret(pubkey, 32, rec.sid, 0);
  // The time in seconds doubles as the sequence number of the put, so a later record outranks an
  // earlier one; two made in the same second share a number.
  rec.ts = static_cast<uint64_t>(time(nullptr));
  rec.f = 3;
  rec.host_count = collect_hosts(core, e->identity, &rec);
  if (rec.host_count == 0) return 0;
  uint8_t blob[QUOR_PRESENCE_RECORD_MAX + 64];
  int len = quor_dht_presence_encode(&rec, privkey, blob, sizeof blob);
  if (len <= 0) {
    quor_platform_log_line("Failed to encode presence CBOR");
    return QUOR_ERR_FULL;
  }
  uint8_t target[32];
  quor_dht_presence_target(uid, rec.sid, target);
  // core_callback gets the core as closure, so the end of this put reaches every announce that
  // waits for the target.
  int rc = quor_dht_engine_put_mutable(&core->dht->engine, target, rec.ts, blob, static_cast<size_t>(len), core_callback,
                                       core);
  if (rc < 0) {
    quor_platform_log_line("Failed to store presence in DHT");
    return rc;
  }
  return 1;
}

int quor_dht_presence_lookup(quor_core* core, const uint8_t uid[32], quor_dht_presence_fn fn, void* user) {
  if (quor_dht_state(core) != QUOR_DHT_READY) return QUOR_ERR;
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e || e->identity.num_signers <= 0) {
    quor_platform_log_line("DHT presence: Contact not found or has no signers");
    return QUOR_ERR_NOT_FOUND;
  }
  // One item per signer key: each is looked up, and each value heard is
  // verified against the signers held for the contact.
  lookup_ctx lc{core, {0}, fn, user};
  // Copied so that lookup_event can find the contact again through the context alone.
  memcpy(lc.uid, uid, 32);
  int started = 0, rc = 0;
  for (int i = 0; i < e->identity.num_signers && i < QUOR_SIGNERS_MAX; i++) {
    uint8_t sid[32], target[32];
    mbedtls_sha256_ret(e->identity.signers[i].pubkey, 32, sid, 0);
    quor_dht_presence_target(uid, sid, target);
    // Events raised during the call only; the context lives on this frame.
    rc = quor_dht_engine_get_mutable(&core->dht->engine, target, AF_INET, lookup_event, &lc);
    // One started search is enough for success. An error is returned only if none started, and
    // then it is that of the last attempt.
    if (rc >= 0) started++;
    e = quor_identity_find(core, uid);  // fn may have changed the table
    // fn removed the contact: the remaining signers are gone, but searches already started still
    // count.
    if (!e) break;
  }
  if (started == 0) {
    quor_platform_log_line("Failed to start DHT presence lookup");
    return rc < 0 ? rc : QUOR_ERR;
  }
  return QUOR_OK;
}

void quor_dht_presence_on_record(quor_core* core, const uint8_t uid[32], const quor_dht_presence_record* record,
                                 void*) {
  // The null record at the end of a search is dropped here, so this can be given directly to
  // quor_dht_presence_lookup as fn.
  if (record && record->host_count > 0) quor_dht_presence_apply(core, uid, record);
}

void quor_dht_presence_apply(quor_core* core, const uint8_t uid[32], const quor_dht_presence_record* record) {
  for (int i = 0; i < record->host_count && i < QUOR_PRESENCE_HOSTS_MAX; i++) {
    const quor_dht_presence_host& h = record->hosts[i];
    // Without both a relay name and a port no usable address can be built, so the host is passed
    // over and the others are still applied.
    if (!h.relay[0] || h.relay_port == 0) continue;
    quor_host host;
    // Clears the flags and the unused transports, so the entry carries the host id, one relay
    // transport and the role, and nothing left over from the stack.
    memset(&host, 0, sizeof host);
    memcpy(host.host_id, h.hid, 32);
    snprintf(host.transports[0], sizeof host.transports[0], "relay://%s:%u", h.relay, h.relay_port);
    host.num_transports = 1;
    snprintf(host.role, sizeof host.role, "dht");
    quor_identity_host_put(core, uid, &host);
  }
}
