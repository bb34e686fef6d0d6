/*
 * Keeps known nodes in one bucket list per address family, sorted by first id, each bucket
 * reaching up to the start of the next. Nodes enter through quor_dht_node_new, which refreshes,
 * overwrites or adds an entry, or splits the bucket around our own id and tries again. Each
 * unanswered query raises a node's pinged count: at three the entry may be overwritten, at four
 * expiry frees it. Maintenance sends find_node queries for stale ranges, and
 * quor_dht_closest_good_nodes picks the nodes to name in a reply.
 */
#include "quor-core/dht/table.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/dht/engine.h"
#include "quor-core/dht/engine_parts.h"

namespace {

// A good node has replied within two hours and been heard from within fifteen minutes; either
// alone is not enough.
constexpr time_t kGoodReply = 7200;
constexpr time_t kGoodHeard = 900;
// Seconds a pinged node is given to answer before it is pinged again or its entry overwritten.
constexpr time_t kPingGap = 15;

// Bit 0 is the top bit of the first byte, so bit order matches id order. Bit 10 is in byte 1 with
// mask 0x20.
void set_bit(uint8_t id[32], int i, bool v) {
  uint8_t mask = static_cast<uint8_t>(1 << (7 - i % 8));
  if (v) {
    id[i / 8] |= mask;
  } else {
    id[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

// Index of the lowest set bit (highest index), -1 for an all-zero id.
int lowbit(const uint8_t id[32]) {
  for (int i = 31; i >= 0; i--) {
    if (id[i] == 0) continue;
    // Tests each byte from its least significant bit. An id of 0x40 followed by zeros gives 1.
    for (int j = 7; j >= 0; j--)
      if (id[i] & (1 << (7 - j))) return 8 * i + j;
  }
  return -1;
}

// The bit at which b would split; 256 when it cannot.
int split_bit(const quor_dht_bucket* b) {
  // The bits up to the last one set in either boundary are fixed by the range, and the next one
  // halves it. A single bucket from zero gives bit 0 and splits at 0x80; its lower half then gives
  // bit 1 and splits at 0x40.
  int b1 = lowbit(b->first);
  int b2 = b->next ? lowbit(b->next->first) : -1;
  return std::max(b1, b2) + 1;
}

// The range includes its start and excludes the next bucket's start; the last bucket has no upper
// end.
bool in_bucket(const uint8_t id[32], const quor_dht_bucket* b) {
  return quor_dht_id_cmp(b->first, id) <= 0 && (!b->next || quor_dht_id_cmp(id, b->next->first) < 0);
}

quor_dht_bucket* previous_bucket(quor_dht_engine* e, quor_dht_bucket* b) {
  quor_dht_table* t = quor_dht_table_of(e, b->af);
  for (quor_dht_bucket* p = t ? t->buckets : nullptr; p; p = p->next)
    if (p->next == b) return p;
  return nullptr;
}

bool is_own_bucket(quor_dht_engine* e, const quor_dht_bucket* b) { return in_bucket(e->myid, b); }

void set_address(quor_dht_node* n, const sockaddr* sa, socklen_t salen) {
  socklen_t len = std::min<socklen_t>(salen, sizeof n->ss);
  memset(&n->ss, 0, sizeof n->ss);
  memcpy(&n->ss, sa, len);
  n->sslen = len;
}

// Tries the address kept aside while the bucket was full. It is only pinged here, not inserted;
// clearing the family empties the slot for another candidate.
void ping_cached(quor_dht_engine* e, quor_dht_bucket* b) {
  if (b->cached.ss_family == 0) return;
  quor_dht_trace(e, "Sending ping to cached node.");
  quor_dht_send_ping(e, reinterpret_cast<const sockaddr*>(&b->cached), b->cachedlen, false);
  b->cached.ss_family = 0;
  b->cachedlen = 0;
}

// Splits b's range in two (capacities as the own bucket halves) and moves b's
// nodes onto *pending for placing.
bool split_range(quor_dht_engine* e, quor_dht_bucket* b, quor_dht_node** pending) {
  int bit = split_bit(b);
  if (bit >= 256) return false;
  auto* nb = static_cast<quor_dht_bucket*>(quor_platform_malloc(sizeof(quor_dht_bucket)));
  if (!nb) return false;
  memset(nb, 0, sizeof *nb);
  memcpy(nb->first, b->first, 32);
  // The new bucket begins at b's start with the split bit set, so b keeps the lower half and the
  // list stays sorted.
  set_bit(nb->first, bit, true);
  nb->af = b->af;
  nb->time = b->time;
  nb->next = b->next;
  b->next = nb;
  ping_cached(e, b);
  int half = std::max(b->capacity / 2, 8);
  // The half with our own id gets the smaller capacity and the other keeps the full one. From 128,
  // the own bucket shrinks to 64, 32, 16 and then stays at 8.
  if (quor_dht_id_cmp(b->first, e->myid) <= 0 && quor_dht_id_cmp(e->myid, nb->first) < 0) {
    nb->capacity = b->capacity;
    b->capacity = half;
  } else {
    nb->capacity = half;
  }
  // Either half may now own a node, so all are taken out. The caller must pass them to
  // place_nodes, or they would be lost.
  while (quor_dht_node* n = b->nodes) {
    b->nodes = n->next;
    n->next = *pending;
    *pending = n;
  }
  b->count = 0;
  return true;
}

// Puts the nodes back where they now belong, splitting the own range again
// when it overflows; nodes with no room are dropped.
void place_nodes(quor_dht_engine* e, int af, quor_dht_node* pending) {
  while (quor_dht_node* n = pending) {
    pending = n->next;
    quor_dht_bucket* c = quor_dht_find_bucket(e, n->id, af);
    if (!c) {
      quor_dht_trace(e, "Couldn't insert node.");
      quor_platform_free(n);
      continue;
    }
    if (c->count < c->capacity) {
      n->next = c->nodes;
      c->nodes = n;
      c->count++;
      continue;
    }
    if (is_own_bucket(e, c)) {
      quor_dht_trace(e, "Splitting (recursive).");
      // The split puts the nodes of c on pending as well, and n joins them because its bucket may
      // have changed. This ends because each split narrows the own range, and split_range fails
      // once no bit is left.
      if (split_range(e, c, &pending)) {
        n->next = pending;
        pending = n;
        continue;
      }
      quor_dht_trace(e, "Couldn't split bucket.");
    }
    quor_platform_free(n);
  }
}

// Writes id, address and port: 38 bytes for IPv4, 50 for IPv6. The port is copied as it stands in
// the sockaddr, already in network byte order.
void copy_compact(const quor_dht_node* n, int af, uint8_t* out) {
  memcpy(out, n->id, 32);
  if (af == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&n->ss);
    memcpy(out + 32, &sin->sin_addr, 4);
    memcpy(out + 36, &sin->sin_port, 2);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&n->ss);
    memcpy(out + 32, &sin6->sin6_addr, 16);
    memcpy(out + 48, &sin6->sin6_port, 2);
  }
}

// The bucket to ask in maintenance: b, sometimes a neighbour.
quor_dht_bucket* pick_bucket(quor_dht_engine* e, quor_dht_bucket* b) {
  quor_dht_bucket* q = b;
  // An empty bucket has nobody to ask, so a neighbour is tried; the random case now and then asks
  // one anyway. The result can still be empty, which random_node answers with null.
  if (q->next && (q->count == 0 || quor_dht_rand(e) % 8 == 0)) q = q->next;
  if (q->count == 0 || quor_dht_rand(e) % 8 == 0) {
    quor_dht_bucket* p = previous_bucket(e, b);
    if (p && p->count > 0) q = p;
  }
  return q;
}

quor_dht_node* random_node(quor_dht_engine* e, quor_dht_bucket* b) {
  if (b->count == 0) return nullptr;
  long k = quor_dht_rand(e) % b->count;
  quor_dht_node* n = b->nodes;
  while (k-- > 0 && n->next) n = n->next;
  return n;
}

bool both_sockets(const quor_dht_engine* e) { return e->fd4 >= 0 && e->fd6 >= 0; }

}  // namespace

int quor_dht_id_cmp(const uint8_t a[32], const uint8_t b[32]) {
  int c = memcmp(a, b, 32);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Negative when a is closer to target than b. The first differing byte decides: for target 0x10,
// 0x14 is at distance 0x04 and 0x20 at 0x30, so 0x14 is closer.
int quor_dht_xor_cmp(const uint8_t a[32], const uint8_t b[32], const uint8_t target[32]) {
  for (int i = 0; i < 32; i++) {
    if (a[i] == b[i]) continue;
    uint8_t xa = a[i] ^ target[i], xb = b[i] ^ target[i];
    return xa < xb ? -1 : 1;
  }
  return 0;
}

// One bucket starting at zero covers the whole id space. The list head is overwritten, so the
// table must be empty when this is called.
int quor_dht_table_init(quor_dht_table* t, int af) {
  auto* b = static_cast<quor_dht_bucket*>(quor_platform_malloc(sizeof(quor_dht_bucket)));
  if (!b) return QUOR_ERR_NO_MEMORY;
  memset(b, 0, sizeof *b);
  b->af = af;
  b->capacity = QUOR_DHT_BUCKET_CAPACITY;
  t->buckets = b;
  return QUOR_OK;
}

void quor_dht_table_free(quor_dht_table* t) {
  while (quor_dht_bucket* b = t->buckets) {
    t->buckets = b->next;
    while (quor_dht_node* n = b->nodes) {
      b->nodes = n->next;
      quor_platform_free(n);
    }
    quor_platform_free(b);
  }
}

quor_dht_table* quor_dht_table_of(quor_dht_engine* e, int af) {
  int i = quor_dht_af_index(af);
  return i < 0 ? nullptr : &e->tables[i];
}

// Finds the last bucket that starts at or before id. As the first one starts at zero, null means
// that the family has no table or no buckets.
quor_dht_bucket* quor_dht_find_bucket(quor_dht_engine* e, const uint8_t id[32], int af) {
  quor_dht_table* t = quor_dht_table_of(e, af);
  quor_dht_bucket* found = nullptr;
  for (quor_dht_bucket* b = t ? t->buckets : nullptr; b; b = b->next) {
    if (quor_dht_id_cmp(b->first, id) > 0) break;
    found = b;
  }
  return found;
}

quor_dht_node* quor_dht_find_node(quor_dht_engine* e, const uint8_t id[32], int af) {
  quor_dht_bucket* b = quor_dht_find_bucket(e, id, af);
  for (quor_dht_node* n = b ? b->nodes : nullptr; n; n = n->next)
    if (memcmp(n->id, id, 32) == 0) return n;
  return nullptr;
}

bool quor_dht_node_good(const quor_dht_engine* e, const quor_dht_node* n) {
  return n->pinged <= 2 && n->reply_time >= e->now - kGoodReply && n->time >= e->now - kGoodHeard;
}

// Adds or refreshes a node and returns its entry, or null if it was refused or found no room. The
// confirm value sets how much is believed: a reply sets both times, a node merely named by another
// leaves a new entry with both at zero, and anything else sets only the time it was heard.
quor_dht_node* quor_dht_node_new(quor_dht_engine* e, const uint8_t id[32], const sockaddr* sa, socklen_t salen,
                                 quor_dht_confirm confirm) {
  quor_dht_table* t = quor_dht_table_of(e, sa->sa_family);
  if (!t || !t->buckets) return nullptr;
  if (memcmp(id, e->myid, 32) == 0) return nullptr;
  if (quor_dht_address_filtered(sa, salen) || quor_dht_is_blacklisted(&e->guard, sa, salen)) return nullptr;
  if (e->host.blacklisted && e->host.blacklisted(e->host.ctx, sa, salen)) return nullptr;

  // Runs again only after a split, when the id may belong to a different and smaller bucket.
  for (;;) {
    quor_dht_bucket* b = quor_dht_find_bucket(e, id, sa->sa_family);
    if (!b) return nullptr;
    // Only a reply marks the range as fresh and so holds back quor_dht_bucket_maintenance.
    if (confirm == QUOR_DHT_CONFIRM_REPLY) b->time = e->now;

    for (quor_dht_node* n = b->nodes; n; n = n->next) {
      if (memcmp(n->id, id, 32) != 0) continue;
      // Hearsay may not change the address of a node heard from in the last fifteen minutes.
      if (confirm != QUOR_DHT_CONFIRM_NAMED || n->time < e->now - kGoodHeard) set_address(n, sa, salen);
      if (confirm != QUOR_DHT_CONFIRM_NAMED) n->time = e->now;
      if (confirm == QUOR_DHT_CONFIRM_REPLY) {
        n->reply_time = e->now;
        n->pinged = 0;
        n->pinged_time = 0;
        quor_dht_search_add_node(e, id, sa, salen);
      }
      return n;
    }

    bool own = is_own_bucket(e, b);
    // An id not yet held in our own range shows that the neighbourhood is still growing;
    // quor_dht_maintenance explores it for 150 seconds after this.
    if (own) t->grow_time = e->now;

    for (quor_dht_node* n = b->nodes; n; n = n->next) {
      // An entry with three unanswered queries, the last more than 15 seconds ago, is overwritten
      // in place, so the bucket's count does not change.
      if (n->pinged < 3 || n->pinged_time >= e->now - kPingGap) continue;
      memcpy(n->id, id, 32);
      set_address(n, sa, salen);
      n->time = confirm != QUOR_DHT_CONFIRM_NAMED ? e->now : 0;
      n->reply_time = confirm == QUOR_DHT_CONFIRM_REPLY ? e->now : 0;
      n->pinged = 0;
      n->pinged_time = 0;
      if (confirm == QUOR_DHT_CONFIRM_REPLY) quor_dht_search_add_node(e, id, sa, salen);
      return n;
    }

    if (b->count < b->capacity) {
      auto* n = static_cast<quor_dht_node*>(quor_platform_malloc(sizeof(quor_dht_node)));
      if (!n) return nullptr;
      memset(n, 0, sizeof *n);
      memcpy(n->id, id, 32);
      set_address(n, sa, salen);
      n->time = confirm != QUOR_DHT_CONFIRM_NAMED ? e->now : 0;
      n->reply_time = confirm == QUOR_DHT_CONFIRM_REPLY ? e->now : 0;
      n->next = b->nodes;
      b->nodes = n;
      b->count++;
      if (confirm == QUOR_DHT_CONFIRM_REPLY) quor_dht_search_add_node(e, id, sa, salen);
      return n;
    }

    // Full: ask one dubious node whether it is still there.
    bool dubious = false;
    bool pinged_one = false;
    for (quor_dht_node* n = b->nodes; n; n = n->next) {
      if (quor_dht_node_good(e, n)) continue;
      dubious = true;
      if (!pinged_one && n->pinged_time < e->now - kPingGap) {
        quor_dht_trace(e, "Sending ping to dubious node.");
        quor_dht_send_ping(e, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen, false);
        n->pinged++;
        n->pinged_time = e->now;
        pinged_one = true;
      }
    }

    // Only the range around our own id is divided, and only when all its nodes are good; a dubious
    // one may soon free a place without a split.
    if (own && !dubious) {
      quor_dht_trace(e, "Splitting.");
      if (quor_dht_bucket_split(e, b)) continue;
      quor_dht_trace(e, "Couldn't split bucket");
      return nullptr;
    }

    // A node that was only named may fill an empty slot, while one heard from directly replaces
    // whatever is there.
    if (b->cached.ss_family == 0 || confirm != QUOR_DHT_CONFIRM_NAMED) {
      socklen_t len = std::min<socklen_t>(salen, sizeof b->cached);
      memset(&b->cached, 0, sizeof b->cached);
      memcpy(&b->cached, sa, len);
      b->cachedlen = len;
    }
    // The table has no room for it, but a node that replies is still useful to the running
    // searches.
    if (confirm == QUOR_DHT_CONFIRM_REPLY) quor_dht_search_add_node(e, id, sa, salen);
    return nullptr;
  }
}

void quor_dht_pinged(quor_dht_engine* e, quor_dht_node* n, quor_dht_bucket* b) {
  n->pinged++;
  n->pinged_time = e->now;
  // At three the entry may be overwritten, so this is the moment to see whether the candidate kept
  // aside still answers.
  if (n->pinged >= 3 && b) ping_cached(e, b);
}

void quor_dht_blacklist_node(quor_dht_engine* e, const uint8_t* id, const sockaddr* sa, socklen_t salen) {
  quor_dht_trace(e, "Blacklisting broken node.");
  if (id) {
    if (quor_dht_node* n = quor_dht_find_node(e, id, sa->sa_family)) {
      // Four marks the node for the next expiry and keeps it from counting as good until then.
      // Running searches drop it at once; with a null id only the address is blocked.
      n->pinged = 4;
      n->pinged_time = e->now;
      if (quor_dht_bucket* b = quor_dht_find_bucket(e, id, sa->sa_family)) ping_cached(e, b);
    }
    quor_dht_search_forget_node(e, id);
  }
  quor_dht_blacklist_add(&e->guard, sa, salen);
}

bool quor_dht_bucket_split(quor_dht_engine* e, quor_dht_bucket* b) {
  if (!is_own_bucket(e, b)) {
    quor_dht_trace(e, "Attempted to split wrong bucket.");
    return false;
  }
  quor_dht_node* pending = nullptr;
  // A failed split_range has changed nothing, so the bucket remains usable as it was.
  if (!split_range(e, b, &pending)) return false;
  place_nodes(e, b->af, pending);
  return true;
}

void quor_dht_expire_buckets(quor_dht_engine* e, int af) {
  quor_dht_table* t = quor_dht_table_of(e, af);
  for (quor_dht_bucket* b = t ? t->buckets : nullptr; b; b = b->next) {
    bool changed = false;
    quor_dht_node** link = &b->nodes;
    while (quor_dht_node* n = *link) {
      if (n->pinged >= 4) {
        *link = n->next;
        quor_platform_free(n);
        b->count--;
        changed = true;
      } else {
        link = &n->next;
      }
    }
    // Freed entries leave room, so the address kept aside gets its chance.
    if (changed) ping_cached(e, b);
  }
  e->expire_time = e->now + 120 + quor_dht_rand(e) % 240;
}

bool quor_dht_bucket_maintenance(quor_dht_engine* e, int af) {
  quor_dht_table* t = quor_dht_table_of(e, af);
  for (quor_dht_bucket* b = t ? t->buckets : nullptr; b; b = b->next) {
    // Large buckets are refreshed more often: 37 seconds at capacity 128, 75 at 64, 600 at 8, and
    // never under 30.
    time_t interval = std::max<time_t>(600 / std::max(b->capacity / 8, 1), 30);
    if (b->time >= e->now - interval) continue;
    uint8_t target[32];
    memcpy(target, b->first, 32);
    int bit = split_bit(b);
    if (bit < 256) {
      // Randomizing only the bits from the split bit on gives a random id that still lies inside
      // b's range.
      for (int i = bit; i < 256; i++) set_bit(target, i, quor_dht_rand(e) & 1);
    }
    quor_dht_bucket* q = pick_bucket(e, b);
    quor_dht_node* n = random_node(e, q);
    if (!n) continue;
    int want = 0;
    if (both_sockets(e)) {
      quor_dht_bucket* other = quor_dht_find_bucket(e, target, af == AF_INET ? AF_INET6 : AF_INET);
      // Both families are worth asking about when the other table has room for the target, and
      // otherwise now and then at random.
      if ((other && other->count < other->capacity) || quor_dht_rand(e) % 37 == 0) want = 3;
    }
    quor_dht_trace(e, "Sending find_node for%s bucket maintenance.", af == AF_INET6 ? " IPv6" : "");
    quor_dht_send_find_node(e, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen, target, want,
                            n->reply_time >= e->now - 15);
    quor_dht_pinged(e, n, q);
    // One query per call and family is enough; the true result brings the next round forward.
    return true;
  }
  return false;
}

bool quor_dht_neighbourhood_maintenance(quor_dht_engine* e, int af) {
  quor_dht_table* t = quor_dht_table_of(e, af);
  if (!t || !t->buckets) return false;
  uint8_t target[32];
  memcpy(target, e->myid, 32);
  target[19] = static_cast<uint8_t>(quor_dht_rand(e) & 0xFF);
  quor_dht_bucket* b = quor_dht_find_bucket(e, e->myid, af);
  quor_dht_bucket* q = pick_bucket(e, b);
  if (quor_dht_node* n = random_node(e, q)) {
    quor_dht_trace(e, "Sending find_node for%s neighborhood maintenance.", af == AF_INET6 ? " IPv6" : "");
    quor_dht_send_find_node(e, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen, target,
                            both_sockets(e) ? 3 : 0, n->reply_time >= e->now - 15);
    quor_dht_pinged(e, n, q);
  }
  return true;
}

void quor_dht_maintenance(quor_dht_engine* e) {
  bool soon = quor_dht_bucket_maintenance(e, AF_INET);
  // The call stands before the || so that IPv6 gets its turn even when IPv4 has already sent
  // something.
  soon = quor_dht_bucket_maintenance(e, AF_INET6) || soon;
  if (!soon) {
    if (e->tables[0].grow_time >= e->now - 150) soon = quor_dht_neighbourhood_maintenance(e, AF_INET) || soon;
    if (e->tables[1].grow_time >= e->now - 150) soon = quor_dht_neighbourhood_maintenance(e, AF_INET6) || soon;
  }
  // After activity the next round comes within 14 seconds, otherwise within 179.
  e->confirm_time = e->now + (soon ? 5 + quor_dht_rand(e) % 10 : 60 + quor_dht_rand(e) % 120);
}

// Writes the good nodes closest to target in compact form and returns how many. Only the target's
// bucket and its two neighbours are looked at. The out buffer needs room for QUOR_DHT_REPLY_NODES
// entries of the family's size.
int quor_dht_closest_good_nodes(quor_dht_engine* e, const uint8_t target[32], int af, uint8_t* out) {
  const quor_dht_node* best[QUOR_DHT_REPLY_NODES];
  int count = 0;
  quor_dht_bucket* b = quor_dht_find_bucket(e, target, af);
  if (!b) return 0;
  quor_dht_bucket* ranges[3] = {b, b->next, previous_bucket(e, b)};
  for (quor_dht_bucket* r : ranges) {
    for (const quor_dht_node* n = r ? r->nodes : nullptr; n; n = n->next) {
      if (!quor_dht_node_good(e, n)) continue;
      bool present = false;
      // Starts at the end and moves to the first held node that is farther away, which keeps best
      // sorted with the closest first.
      int pos = count;
      for (int i = 0; i < count; i++) {
        if (memcmp(best[i]->id, n->id, 32) == 0) {
          present = true;
          break;
        }
        if (pos == count && quor_dht_xor_cmp(n->id, best[i]->id, target) < 0) pos = i;
      }
      if (present || pos >= QUOR_DHT_REPLY_NODES) continue;
      // While there is room the list grows by one; when it is full the shift overwrites the last
      // entry, the farthest.
      int last = std::min(count, QUOR_DHT_REPLY_NODES - 1);
      for (int i = last; i > pos; i--) best[i] = best[i - 1];
      best[pos] = n;
      if (count < QUOR_DHT_REPLY_NODES) count++;
    }
  }
  size_t size = af == AF_INET ? QUOR_DHT_NODE4_LEN : QUOR_DHT_NODE6_LEN;
  for (int i = 0; i < count; i++) copy_compact(best[i], af, out + i * size);
  return count;
}
