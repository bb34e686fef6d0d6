/*
 * Announces the local identities as small CBOR datagrams and turns datagrams heard from other
 * cores into rows of core->nearby and, where allowed, outgoing TCP connections. A timer drives
 * sending; receiving runs from quor_nearby_read through quor_nearby_receive, which parses first,
 * then expires, refreshes or adds rows, and last tries to dial. The table belongs to the core and
 * is reached through plain pointers, so quor_nearby_init must have run before anything is kept;
 * until then the receive, add, clear and find functions cope with a null table. Rows own their
 * meta and product buffers, which is why slots are emptied through release.
 */
#include "quor-core/nearby/nearby.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/base/timers.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/host.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

namespace {

// Room for the CBOR map alone; the two magic bytes come on top, so a datagram is at most 332
// bytes. The five 32-byte strings already take 170 of it, as each has a two-byte CBOR head.
constexpr size_t kAnnounceMax = 330;

void changed(quor_core* core) {
  if (core->hooks.nearby_changed) core->hooks.nearby_changed(core);
}

// Zeroing the whole row also clears used and both pointers, so releasing a slot that is already
// empty does nothing harmful and no buffer is freed twice.
void release(quor_nearby_entry* e) {
  if (e->meta) quor_platform_free(e->meta);
  if (e->product) quor_platform_free(e->product);
  memset(e, 0, sizeof *e);
}

// The flag is looked at on each tick, so broadcasting can be switched on or off while the timer
// stays registered.
void nearby_timer(quor_core* core, void*) {
  if (core->nearby_broadcast) quor_nearby_broadcast_all(core);
}

// Reads a byte string of at most 32 bytes at path into out (zero-filled).
bool read_id(const uint8_t* buf, size_t len, const char* path, uint8_t out[32]) {
  quor_cbor_reader r;
  quor_cbor_value v;
  memset(out, 0, 32);
  size_t n = 0;
  return quor_cbor_find_path(&r, buf, len, path, &v) == 0 && quor_cbor_get_bytes(&v, out, 32, &n) == 0;
}

// Reads a text of at most max characters at path into out (max + 1 bytes).
bool read_text(const uint8_t* buf, size_t len, const char* path, char* out, size_t max) {
  quor_cbor_reader r;
  quor_cbor_value v;
  size_t n = 0;
  // The n > max test keeps the terminator below inside out: with max 47 the buffer has 48 bytes
  // and out[47] is the last one written.
  if (quor_cbor_find_path(&r, buf, len, path, &v) != 0 || quor_cbor_get_text(&v, out, max + 1, &n) != 0 || n > max)
    return false;
  out[n] = 0;
  return true;
}

// The heard announcement, as read from the datagram.
struct announcement {
  quor_nearby_entry e;
  // Held here and not in e.product, because that pointer must own heap memory. The copy is
  // allocated only once a slot is found, so a dropped announcement allocates nothing.
  char product[QUOR_NEARBY_PRODUCT_MAX + 1];
  bool has_product;
};

// Fills a from the CBOR part of a datagram. On false a may be half filled and must not be used.
// used, kind, last_seen, source and stranger stay zero for quor_nearby_receive to set.
bool parse(const uint8_t ip[4], const uint8_t* buf, size_t len, announcement* a) {
  memset(a, 0, sizeof *a);
  quor_nearby_entry* e = &a->e;
  // An item length of 0 ends the parse before any path lookup walks the buffer.
  if (quor_cbor_item_length(buf, len) == 0) return false;
  quor_cbor_reader r;
  if (quor_cbor_reader_init(&r, buf, len) != 0 || quor_cbor_value_type(&r.top) != CBOR_TYPE_MAP) return false;
  bool has_uid = read_id(buf, len, "uid", e->uid);
  // Either key will do. read_id clears its output first, so a failed signerId leaves nothing
  // behind for the wuid attempt.
  if (!read_id(buf, len, "signerId", e->signer_id) && !read_id(buf, len, "wuid", e->signer_id)) {
    quor_platform_log_line("Malformed nearby message (no signerId or wuid)");
    return false;
  }
  if (!has_uid) memcpy(e->uid, e->signer_id, 32);
  if (!read_id(buf, len, "whid", e->host_id)) return quor_platform_log_line("Malformed nearby message (no whid)"), false;
  if (!read_id(buf, len, "pubkey", e->pubkey))
    return quor_platform_log_line("Malformed nearby message (no pubkey)"), false;
  // Anyone can put any signer id beside any key; only the key behind the id
  // may speak for it.
  uint8_t sid[32];
  // This ties the id to the key and no more; whether the key belongs to the uid is settled later,
  // against the identity's signers.
  quor_signer_id(e->pubkey, sid);
  if (!quor_id_equal(sid, e->signer_id))
    return quor_platform_log_line("Malformed nearby message (pubkey does not match signerId)"), false;
  if (!read_text(buf, len, "name", e->name, QUOR_NEARBY_NAME_MAX))
    return quor_platform_log_line("Malformed nearby message (no name)"), false;
  {
    // Optional: a missing claim, or one that is not a boolean, reads as false.
    quor_cbor_value v;
    bool claim = false;
    if (quor_cbor_find_path(&r, buf, len, "claim", &v) == 0 && quor_cbor_get_bool(&v, &claim) == 0) e->claim = claim;
  }
  a->has_product = read_text(buf, len, "meta.product", a->product, QUOR_NEARBY_PRODUCT_MAX);
  char transport[64];
  // Only the first transport is considered, and one longer than 63 characters counts as none.
  if (!read_text(buf, len, "transports.0", transport, sizeof transport - 1))
    return quor_platform_log_line("No transport in nearby discovery message"), false;
  memcpy(e->ip, ip, 4);
  e->port = 0;
  if (strlen(transport) >= 8 && strncmp(transport, "quor://", 7) == 0) {
    bool bad_port = false;
    if (quor_parse_transport(transport, e->ip, &e->port, &bad_port) != QUOR_OK) {
      quor_platform_log_line(bad_port ? "nearby: Error while parsing port" : "nearby: Error while parsing ip");
      return false;
    }
  }
  return true;
}

// The first local identity that has uid among its contacts; else uid itself
// when it is local (the same identity on another host).
const uint8_t* local_side(quor_core* core, const uint8_t uid[32]) {
  // Table order decides: when two local identities share the contact, the earlier one is used for
  // the connection.
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next))
    if (e->identity.has_privkey && quor_identity_is_contact(core, e->uid, uid)) return e->uid;
  quor_identity_entry* self = quor_identity_find(core, uid);
  return self && self->identity.has_privkey ? self->uid : nullptr;
}

// Whether an announcement of uid under signer_id is that identity's: for an
// identity held here, only when the signer is one of its held signers; a
// uid claims nothing by itself.
bool speaks_for(quor_core* core, const uint8_t uid[32], const uint8_t signer_id[32]) {
  quor_identity_entry* id = quor_identity_find(core, uid);
  // With no signers on record there is nothing to check against, so a uid unknown here passes.
  if (!id || id->identity.num_signers <= 0) return true;
  return quor_identity_find_signer(core, uid, signer_id) != nullptr;
}

// A row that may be dialled or answered for its uid.
bool row_speaks(quor_core* core, const quor_nearby_entry* e) {
  return e->kind != QUOR_NEARBY_LOCAL || speaks_for(core, e->uid, e->signer_id);
}

// Where a new heard entry goes: nowhere when the address already has its
// share of the table for its kind (strangers, or contacts and own identities:
// an announcement can copy a contact's key, so those are bounded per address
// too); the free slot when there is one; else, for a contact or own identity,
// the slot of the stranger heard least recently.
quor_nearby_entry* slot_for(quor_core* core, const uint8_t source[4], bool stranger, quor_nearby_entry* free_slot) {
  // One pass both counts the rows this address holds in the same class and finds the stranger to
  // evict. The classes count apart, so one address can hold 10 strangers and 10 contacts or own
  // identities, 20 rows in all.
  int from_source = 0;
  quor_nearby_entry* oldest_stranger = nullptr;
  for (int i = 0; i < QUOR_NEARBY_MAX; i++) {
    quor_nearby_entry* e = &core->nearby[i];
    if (!e->used || e->kind != QUOR_NEARBY_LOCAL) continue;
    // The negations reduce both flags to true or false before they are compared.
    if (!e->stranger == !stranger && memcmp(e->source, source, 4) == 0) from_source++;
    if (e->stranger && (!oldest_stranger || e->last_seen < oldest_stranger->last_seen)) oldest_stranger = e;
  }
  // Tested before the free slot is offered: an eleventh stranger from one address is refused even
  // in a table that is nearly empty.
  if (from_source >= QUOR_NEARBY_PER_SOURCE) return nullptr;
  // Strangers never evict. The result is nullptr when the table is full and the newcomer is a
  // stranger, or no stranger is there to make way.
  if (stranger || free_slot || !oldest_stranger) return free_slot;
  release(oldest_stranger);
  changed(core);
  return oldest_stranger;
}

// Dials the announcer if its key is a signer of an identity known here and local_side finds a
// local end for the link. Each test that fails just returns; the next announcement tries again.
void connect_announcer(quor_core* core, const quor_nearby_entry* a) {
  if (!quor_identity_exists(core, a->uid) || !quor_identity_find_signer(core, a->uid, a->signer_id)) return;
  const uint8_t* luid = local_side(core, a->uid);
  if (!luid) return;
  // A pending or direct connection is left alone. One that runs over a relay falls through, so a
  // direct TCP connection is tried beside it.
  if (quor_connection* c = quor_connection_find(core, luid, a->uid, a->host_id)) {
    if (c->state == QUOR_CONN_CONNECTING) return;
    if (c->state != QUOR_CONN_CONNECTED) return quor_platform_log_line("nearby: Unexpected context state");
    if (!c->via_relay) return;
  }
  // A core can hear its own broadcasts; the host id keeps it from dialling itself.
  uint8_t own[32];
  quor_core_get_host_id(core, own);
  if (quor_id_equal(own, a->host_id)) return;
  // An announcement that names no TCP port cannot be dialled.
  if (a->port == 0) return;
  quor_connection* c = quor_connection_alloc(core, luid, a->uid);
  if (!c) return;
  // The context gets the announced signer and host before the connection is opened.
  memcpy(c->remote_signer_id, a->signer_id, 32);
  memcpy(c->rhid, a->host_id, 32);
  quor_host_tcp_connect(core, c, a->ip, a->port);
}

}  // namespace

void quor_nearby_init(quor_core* core) {
  if (!core->nearby) {
    // If this fails the timer is not added either, and core->nearby stays null, which the
    // functions below test for.
    core->nearby = static_cast<quor_nearby_entry*>(quor_platform_malloc(sizeof(quor_nearby_entry) * QUOR_NEARBY_MAX));
    if (!core->nearby) return quor_platform_log_line("Failed to allocate the nearby table");
  }
  memset(core->nearby, 0, sizeof(quor_nearby_entry) * QUOR_NEARBY_MAX);
  quor_timer_add(core, nearby_timer, nullptr, QUOR_NEARBY_INTERVAL);
}

quor_nearby_entry* quor_nearby_table(quor_core* core) { return core->nearby; }

void quor_nearby_broadcast_all(quor_core* core) {
  if (quor_identity_count_local(core) > QUOR_NEARBY_LOCAL_MAX) return;
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next))
    if (e->identity.has_privkey) quor_nearby_broadcast_identity(core, e->uid);
}

void quor_nearby_broadcast_identity(quor_core* core, const uint8_t uid[32]) {
  if (!core->nearby_broadcast) return;
  quor_identity_entry* id = quor_identity_find(core, uid);
  // Announced under one of the identity's local signers; an identity without one sends nothing.
  quor_signer* signer = id ? quor_identity_local_signer(core, uid) : nullptr;
  if (!signer) return;
  uint8_t sid[32], hid[32];
  quor_signer_id(signer->pubkey, sid);
  quor_core_get_host_id(core, hid);

  // The writer starts after the magic, so the length it returns leaves those two bytes out and n +
  // 2 is what gets sent.
  uint8_t out[2 + kAnnounceMax];
  out[0] = 'Q';
  out[1] = '.';
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out + 2, kAnnounceMax);
  quor_cbor_put_text(&w, "name", id->identity.name);
  quor_cbor_put_bytes(&w, "uid", uid, 32);
  quor_cbor_put_bytes(&w, "signerId", sid, 32);
  // The signer id goes out under both names, matching parse, which accepts either.
  quor_cbor_put_bytes(&w, "wuid", sid, 32);
  quor_cbor_put_bytes(&w, "whid", hid, 32);
  quor_cbor_put_bytes(&w, "pubkey", signer->pubkey, 32);
  quor_cbor_open_array(&w, "transports");
  char ip[64];
  quor_host_get_local_ip(core, ip, sizeof ip);
  // Without a local address the array stays empty and the datagram still goes out; parse refuses
  // such an announcement for want of a first transport.
  if (ip[0]) {
    char t[96];
    snprintf(t, sizeof t, "quor://%s:%d", ip, quor_core_get_port(core));
    quor_cbor_add_text(&w, t);
  } else {
    quor_platform_log_line("Could not get Host IP addr");
  }
  quor_cbor_close_array(&w);
  if (core->claim) quor_cbor_put_bool(&w, "claim", true);
  size_t n = quor_cbor_writer_finish(&w);
  // A map that overflowed the buffer is dropped whole, never sent cut short.
  if (n == 0) return quor_platform_log_line("nearby: announcement does not fit");
  // A nearby_send set on the core replaces the UDP broadcast; the tests capture datagrams this
  // way.
  if (core->nearby_send) core->nearby_send(core, out, n + 2);
  else quor_host_send_broadcast(core, out, n + 2);
}

void quor_nearby_receive(quor_core* core, const uint8_t ip[4], uint16_t, const uint8_t* data, size_t len) {
  // The length is tested before the magic bytes are read, and 3 leaves at least one byte of CBOR.
  if (!core->nearby || len < 3 || data[0] != 'Q' || data[1] != '.') return;
  announcement a;
  if (!parse(ip, data + 2, len - 2, &a)) return;

  // Signed, because the expiry test subtracts from it: at clock 5 the limit is -25, and no row is
  // older than that.
  const int32_t now = static_cast<int32_t>(quor_core_now(core));
  // A contact's or own identity's only when its key is one of that identity's
  // signers; anything else is a stranger and takes its address's share.
  const bool stranger = local_side(core, a.e.uid) == nullptr ||
                        quor_identity_find_signer(core, a.e.uid, a.e.signer_id) == nullptr;
  quor_nearby_entry* free_slot = nullptr;
  bool matched = false;
  // Expires silent rows, remembers a free slot and looks for the announcer's row in one pass. A
  // match ends the pass, so silent rows behind it wait for a later datagram.
  for (int i = 0; i < QUOR_NEARBY_MAX; i++) {
    quor_nearby_entry* e = &core->nearby[i];
    if (!e->used) {
      free_slot = e;
      continue;
    }
    // A row last heard at 0 survives at clock 30 (0 < 0 is false) and goes at 31. Contact requests
    // are of another kind and are passed over, so their last_seen of -1 does not expire them.
    if (e->kind == QUOR_NEARBY_LOCAL && e->last_seen < now - QUOR_NEARBY_EXPIRY) {
      release(e);
      changed(core);
      continue;
    }
    // Rows are per (uid, host id, signer): another key never refreshes or renames a row.
    if (quor_id_equal(e->uid, a.e.uid) && quor_id_equal(e->host_id, a.e.host_id) &&
        quor_id_equal(e->signer_id, a.e.signer_id) && memcmp(e->source, ip, 4) == 0) {
      e->last_seen = now;
      // Judged anew each time, since the uid may have become a contact, or stopped being one,
      // after the row was made.
      e->stranger = stranger;
      bool differs = false;
      if (strcmp(e->name, a.e.name) != 0) {
        memcpy(e->name, a.e.name, sizeof e->name);
        differs = true;
      }
      if (e->claim != a.e.claim) {
        e->claim = a.e.claim;
        differs = true;
      }
      // One signal even when name and claim both changed; a mere refresh of last_seen gives none.
      if (differs) changed(core);
      matched = true;
      break;
    }
  }
  // Asked only when no row matched, since slot_for may evict a stranger to make room.
  if (!matched) free_slot = slot_for(core, ip, stranger, free_slot);
  if (!matched && free_slot) {
    *free_slot = a.e;
    free_slot->used = 1;
    free_slot->kind = QUOR_NEARBY_LOCAL;
    free_slot->last_seen = now;
    memcpy(free_slot->source, ip, 4);
    free_slot->stranger = stranger;
    if (a.has_product) {
      size_t n = strlen(a.product);
      free_slot->product = static_cast<char*>(quor_platform_malloc(n + 1));
      // If the allocation failed, product stays null and the row is kept without it.
      if (free_slot->product) memcpy(free_slot->product, a.product, n + 1);
    }
    changed(core);
  }
  // Works from the announcement and not from a row, so a contact is dialled at the address just
  // heard even when the table had no room for it.
  connect_announcer(core, &a.e);
}

// The struct copy shares the caller's meta and product pointers, so the caller must not free them
// after either result. Without a table the loop is skipped and the entry is dropped as if full.
int quor_nearby_add(quor_core* core, const quor_nearby_entry* entry) {
  for (int i = 0; core->nearby && i < QUOR_NEARBY_MAX; i++) {
    if (core->nearby[i].used) continue;
    core->nearby[i] = *entry;
    core->nearby[i].used = 1;
    return QUOR_OK;
  }
  quor_platform_log_line("Dropped a nearby entry due to memory being full.");
  if (entry->meta) quor_platform_free(entry->meta);
  if (entry->product) quor_platform_free(entry->product);
  return QUOR_ERR_FULL;
}

void quor_nearby_clear(quor_core* core) {
  for (int i = 0; core->nearby && i < QUOR_NEARBY_MAX; i++) release(&core->nearby[i]);
}

// The pointer leads into the table itself: a later datagram or quor_nearby_clear can empty or
// refill the slot, so it should not be kept.
quor_nearby_entry* quor_nearby_find(quor_core* core, const uint8_t uid[32]) {
  for (int i = 0; core->nearby && i < QUOR_NEARBY_MAX; i++) {
    quor_nearby_entry* e = &core->nearby[i];
    if (e->used && quor_id_equal(e->uid, uid) && row_speaks(core, e)) return e;
  }
  return nullptr;
}

quor_nearby_entry* quor_nearby_find_host(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32]) {
  for (int i = 0; core->nearby && i < QUOR_NEARBY_MAX; i++) {
    quor_nearby_entry* e = &core->nearby[i];
    if (e->used && quor_id_equal(e->uid, uid) && quor_id_equal(e->host_id, host_id) && row_speaks(core, e)) return e;
  }
  return nullptr;
}

// ---- The socket -----------------------------------------------------------

int quor_nearby_listen(quor_core* core) {
  // Non-blocking, so a read with nothing waiting returns EAGAIN and does not stall the loop.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("udp socket");
    return QUOR_ERR_IO;
  }
  int one = 1;
  // Has to come before bind to have an effect on it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(QUOR_NEARBY_PORT);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    perror("local discovery bind()");
    close(fd);
    return QUOR_ERR_IO;
  }
  // Stored only once bind has succeeded; the failure paths close the socket and leave nearby_fd as
  // it was.
  core->nearby_fd = fd;
  return QUOR_OK;
}

int quor_nearby_fd(quor_core* core) { return core->nearby_fd; }

void quor_nearby_read(quor_core* core) {
  // recvfrom cuts a longer datagram to this size and discards the rest.
  uint8_t buf[QUOR_NEARBY_DATAGRAM_MAX];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(core->nearby_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    // An ICMP error or a signal surfaces here; it says nothing about the socket.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recvfrom()");
    return;
  }
  if (n < 1) return;
  uint8_t ip[4];
  memcpy(ip, &from.sin_addr.s_addr, 4);
  quor_nearby_receive(core, ip, ntohs(from.sin_port), buf, static_cast<size_t>(n));
}

int quor_host_send_broadcast(quor_core*, const uint8_t* data, size_t len) {
  // Out of descriptors is passing trouble: this announcement is lost, the next
  // one goes out.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("Could not create socket for broadcasting");
    return 0;
  }
  int one = 1;
  // Without SO_BROADCAST the system refuses a send to the broadcast address. A failure is only
  // logged here, as sendto will report it again.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) perror("set sock opt");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // No port is set, so the system picks one; announcements therefore do not come from port 9090.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) perror("Send local discovery: bind()");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(QUOR_NEARBY_PORT);
  if (sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    // Failures are at most logged and the result is still QUOR_OK, because the next timer tick
    // announces again.
    if (errno == EPERM) quor_platform_log_line("nearby: Network returned EPERM");
    else if (errno != ENETDOWN && errno != ENETUNREACH) perror("sendto()");
  }
  close(fd);
  return QUOR_OK;
}
