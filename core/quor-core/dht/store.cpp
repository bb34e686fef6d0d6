/*
 * Holds peers and mutable blobs in two singly linked lists, searched from the head by comparing
 * whole 32-byte keys. A put looks its key up first, renews or replaces what it finds, and
 * otherwise links a new record at the head. The caller supplies the time, and expiry compares
 * against it, so both must use the same clock. The lists own their records: a pointer from a find
 * function lasts only until an expire or free call removes the record.
 */
#include "quor-core/dht/store.h"

#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"

int quor_dht_peer_store_put(quor_dht_peer_store* s, const uint8_t id[32], const uint8_t* ip, int ip_len, uint16_t port,
                            time_t now) {
  if (ip_len != 4 && ip_len != 16) return 0;
  quor_dht_storage* st = quor_dht_peer_store_find(s, id);
  if (!st) {
    // Checked only after the lookup, so a full store still takes peers for the ids it already
    // holds.
    if (s->count >= QUOR_DHT_STORAGE_MAX) return 0;
    st = static_cast<quor_dht_storage*>(quor_platform_malloc(sizeof *st));
    if (!st) return 0;
    memset(st, 0, sizeof *st);
    memcpy(st->id, id, 32);
    st->next = s->head;
    s->head = st;
    s->count++;
  }
  for (int i = 0; i < st->numpeers; i++) {
    quor_dht_peer* p = &st->peers[i];
    // The length is compared too, so an IPv4 address cannot match the first four bytes of an IPv6
    // one.
    if (p->len == ip_len && p->port == port && memcmp(p->ip, ip, static_cast<size_t>(ip_len)) == 0) {
      p->time = now;
      return 1;
    }
  }
  if (st->numpeers >= st->maxpeers) {
    if (st->maxpeers >= QUOR_DHT_PEERS_MAX) return 0;
    // Room grows 2, 4, 8 and so on up to QUOR_DHT_PEERS_MAX.
    int n = st->maxpeers == 0 ? 2 : 2 * st->maxpeers;
    if (n > QUOR_DHT_PEERS_MAX) n = QUOR_DHT_PEERS_MAX;
    auto* grown = static_cast<quor_dht_peer*>(quor_platform_realloc(st->peers, sizeof(quor_dht_peer) * n));
    // A failed realloc leaves the old array valid, so the peers already held are kept.
    if (!grown) return 0;
    st->peers = grown;
    st->maxpeers = n;
  }
  quor_dht_peer* p = &st->peers[st->numpeers++];
  memset(p, 0, sizeof *p);
  p->time = now;
  memcpy(p->ip, ip, static_cast<size_t>(ip_len));
  p->len = static_cast<uint16_t>(ip_len);
  p->port = port;
  return 1;
}

quor_dht_storage* quor_dht_peer_store_find(quor_dht_peer_store* s, const uint8_t id[32]) {
  for (quor_dht_storage* st = s->head; st; st = st->next)
    if (memcmp(st->id, id, 32) == 0) return st;
  return nullptr;
}

void quor_dht_peer_store_expire(quor_dht_peer_store* s, time_t now) {
  quor_dht_storage** link = &s->head;
  while (quor_dht_storage* st = *link) {
    int i = 0;
    while (i < st->numpeers) {
      if (st->peers[i].time < now - QUOR_DHT_PEER_TTL) {
        // The last peer fills the hole and i stays put, so the moved peer is tested next. The
        // order of peers is not preserved.
        st->peers[i] = st->peers[--st->numpeers];
      } else {
        i++;
      }
    }
    if (st->numpeers == 0) {
      *link = st->next;
      quor_platform_free(st->peers);
      quor_platform_free(st);
      if (--s->count < 0) s->count = 0;
    } else {
      link = &st->next;
    }
  }
}

void quor_dht_peer_store_free(quor_dht_peer_store* s) {
  while (quor_dht_storage* st = s->head) {
    s->head = st->next;
    quor_platform_free(st->peers);
    quor_platform_free(st);
  }
  s->count = 0;
}

int quor_dht_mutable_put(quor_dht_mutable_store* s, const uint8_t target[32], uint64_t seq, const uint8_t* blob,
                         size_t len, const uint8_t* source, int source_len, time_t now) {
  if (len < 1 || len > QUOR_DHT_BLOB_MAX) return QUOR_ERR_SIZE;
  if (source_len != 4 && source_len != 16) source_len = 0;
  quor_dht_mutable_item* it = quor_dht_mutable_find(s, target);
  if (it) {
    // Putting the same item again only renews its time; the recorded source stays as it was.
    if (it->seq == seq && it->blob_len == len && memcmp(it->blob, blob, len) == 0) {
      it->time = now;
      return 1;
    }
    // With seq 7 held, seq 6 is refused, and so is seq 7 with a different blob.
    if (it->seq >= seq) return 0;
  } else {
    if (s->count >= QUOR_DHT_MUTABLE_MAX) return QUOR_ERR_FULL;
    // Only a new target is counted against the source. Replacing an item adds none, though the
    // item then belongs to the address that sent the newer blob.
    if (source_len > 0) {
      int held = 0;
      for (const quor_dht_mutable_item* o = s->head; o; o = o->next)
        if (o->source_len == source_len && memcmp(o->source, source, static_cast<size_t>(source_len)) == 0) held++;
      if (held >= QUOR_DHT_MUTABLE_PER_SOURCE) return QUOR_ERR_FULL;
    }
    it = static_cast<quor_dht_mutable_item*>(quor_platform_malloc(sizeof *it));
    if (!it) return QUOR_ERR_NO_MEMORY;
    memset(it, 0, sizeof *it);
    memcpy(it->target, target, 32);
    it->next = s->head;
    s->head = it;
    s->count++;
  }
  memcpy(it->blob, blob, len);
  it->blob_len = static_cast<uint32_t>(len);
  it->seq = seq;
  it->time = now;
  memset(it->source, 0, sizeof it->source);
  if (source_len > 0) memcpy(it->source, source, static_cast<size_t>(source_len));
  it->source_len = static_cast<uint8_t>(source_len);
  return 1;
}

quor_dht_mutable_item* quor_dht_mutable_find(quor_dht_mutable_store* s, const uint8_t target[32]) {
  for (quor_dht_mutable_item* it = s->head; it; it = it->next)
    if (memcmp(it->target, target, 32) == 0) return it;
  return nullptr;
}

// Age runs from the last accepted or repeated put, so an item that is put again in time stays.
void quor_dht_mutable_expire(quor_dht_mutable_store* s, time_t now) {
  quor_dht_mutable_item** link = &s->head;
  while (quor_dht_mutable_item* it = *link) {
    if (it->time < now - QUOR_DHT_MUTABLE_TTL) {
      *link = it->next;
      quor_platform_free(it);
      if (--s->count < 0) s->count = 0;
    } else {
      link = &it->next;
    }
  }
}

void quor_dht_mutable_free(quor_dht_mutable_store* s) {
  while (quor_dht_mutable_item* it = s->head) {
    s->head = it->next;
    quor_platform_free(it);
  }
  s->count = 0;
}

int quor_dht_mutable_foreach(const quor_dht_mutable_store* s, quor_dht_mutable_fn fn, void* user) {
  if (!fn) return s->count;
  int n = 0;
  for (const quor_dht_mutable_item* it = s->head; it; it = it->next) {
    // The item that stops the walk is not counted. fn must not free the item it is given, because
    // its next link is read afterwards.
    if (fn(user, it) != 0) break;
    n++;
  }
  return n;
}
