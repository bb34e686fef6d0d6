// Searches of the engine: get_peers searches with their optional announce
// phase, and mutable searches that fetch the newest blob under a target and
// may then push one to the closest nodes.
#include <netinet/in.h>

#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/dht/engine.h"
#include "quor-core/dht/engine_parts.h"

namespace {

// Seconds counted from step_time. Past this age a finished search gives up its slot to new_search,
// and quor_dht_searches_expire frees a search whether finished or not.
constexpr time_t kSearchLifetime = 3720;
constexpr int kLiveReplied = 8;  // live nodes that must reply before a search ends
constexpr int kQueriesPerStep = 4;

// Three unanswered queries in a row take a node out of the count; a reply sets pinged back to 0
// and so revives it.
bool live(const quor_dht_search_node& n) { return n.pinged <= 2; }

int done_event(const quor_dht_search* sr) {
  return sr->af == AF_INET ? QUOR_DHT_EVENT_SEARCH_DONE : QUOR_DHT_EVENT_SEARCH_DONE6;
}

// Prepares a finished or restarted search for another round. Nodes are compacted in place, so
// their order by distance survives. Those with three unanswered queries, or whose last reply is
// over 7200 seconds old, are dropped; the rest must reply again, and their tokens are discarded so
// that a final phase works only with new ones.
void reset_nodes(quor_dht_engine* e, quor_dht_search* sr) {
  int k = 0;
  for (int i = 0; i < sr->numnodes; i++) {
    quor_dht_search_node n = sr->nodes[i];
    if (n.pinged >= 3 || n.reply_time < e->now - 7200) continue;
    n.pinged = 0;
    n.request_time = 0;
    n.token_len = 0;
    n.replied = false;
    n.acked = false;
    n.stored = false;
    sr->nodes[k++] = n;
  }
  sr->numnodes = k;
  // Asked again now, as a new search would be: the pace between queries is for
  // retries, and a search that has ended has nothing to retry.
  sr->step_time = 0;
}

// The kind is part of the key, so a peer search and a mutable search for the same 32 bytes can
// exist side by side, as can one search per family.
quor_dht_search* find_search(quor_dht_engine* e, const uint8_t id[32], int af, int kind) {
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next)
    if (sr->af == af && sr->kind == kind && memcmp(sr->id, id, 32) == 0) return sr;
  return nullptr;
}

// A slot: an expired finished search, a new one, or the oldest finished one.
quor_dht_search* new_search(quor_dht_engine* e) {
  quor_dht_search* oldest = nullptr;
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next)
    if (sr->done && (!oldest || sr->step_time < oldest->step_time)) oldest = sr;
  quor_dht_search* sr = nullptr;
  // Reusing an expired slot comes before allocating, so the list grows only while no finished
  // search is old enough to give way.
  if (oldest && oldest->step_time < e->now - kSearchLifetime) {
    sr = oldest;
  } else if (e->numsearches < QUOR_DHT_SEARCHES_MAX) {
    sr = static_cast<quor_dht_search*>(quor_platform_malloc(sizeof(quor_dht_search)));
    if (!sr) return nullptr;
    memset(sr, 0, sizeof *sr);
    sr->next = e->searches;
    e->searches = sr;
    e->numsearches++;
  } else {
    sr = oldest;
  }
  // Null here means that the limit is reached and every search is still running; a running search
  // is never evicted.
  if (!sr) return nullptr;
  // The slot keeps its place in the list, so its link must be saved across the memset. The new tid
  // stops quor_dht_search_find from matching the slot by its former tid.
  quor_dht_search* next = sr->next;
  memset(sr, 0, sizeof *sr);
  sr->next = next;
  sr->tid = e->search_id++;
  return sr;
}

// Seeds a search from the routing table. It starts with the bucket covering the id and, while the
// list is not full, adds both neighbours. Offering a node twice does no harm, since
// quor_dht_search_insert_node finds it by id.
void add_bucket_nodes(quor_dht_engine* e, quor_dht_search* sr) {
  auto add_all = [&](const quor_dht_bucket* b) {
    for (const quor_dht_node* n = b ? b->nodes : nullptr; n; n = n->next)
      quor_dht_search_insert_node(e, sr, n->id, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen, false, nullptr, 0);
  };
  quor_dht_bucket* b = quor_dht_find_bucket(e, sr->id, sr->af);
  if (!b) return;
  add_all(b);
  if (sr->numnodes <= QUOR_DHT_SEARCH_NODES - 1) {
    add_all(b->next);
    quor_dht_table* t = quor_dht_table_of(e, sr->af);
    for (quor_dht_bucket* p = t->buckets; p; p = p->next)
      if (p->next == b) add_all(p);
  }
  // Last resort: nodes around our own id may be far from the target, but they give the search
  // somewhere to start.
  if (sr->numnodes < QUOR_DHT_SEARCH_NODES) add_all(quor_dht_find_bucket(e, e->myid, sr->af));
}

// Sends the one message that ends a search's work at a node, handing back the token that node gave
// in its reply. The caller must have checked that token_len is not 0.
int send_final(quor_dht_engine* e, quor_dht_search* sr, quor_dht_search_node* n) {
  uint8_t tid[4];
  uint8_t buf[QUOR_DHT_LARGE_MSG];
  int len;
  if (sr->kind == 0) {
    quor_dht_trace(e, "Sending announce_peer.");
    quor_dht_envelope env = quor_dht_query_envelope(e, tid, "ap", sr->tid);
    len = quor_dht_build_announce_peer(buf, QUOR_DHT_SMALL_MSG, env, e->myid, sr->id, sr->port, n->token, n->token_len);
  } else {
    quor_dht_trace(e, "Sending put_mutable.");
    quor_dht_envelope env = quor_dht_query_envelope(e, tid, "pm", sr->tid);
    len = quor_dht_build_put_mutable(buf, sizeof buf, env, e->myid, sr->id, sr->put_seq, sr->put_blob, sr->put_len,
                                     n->token, n->token_len);
  }
  return quor_dht_send(e, buf, len, n->reply_time >= e->now - 10, reinterpret_cast<const sockaddr*>(&n->ss),
                       n->sslen);
}

// An unanswered query counts in two places: in the search's copy of the node and, if the routing
// table knows the id, in the table's node, which may then be replaced sooner.
void mark_pinged(quor_dht_engine* e, quor_dht_search* sr, quor_dht_search_node* n) {
  n->pinged++;
  n->request_time = e->now;
  if (quor_dht_node* node = quor_dht_find_node(e, n->id, sr->af))
    quor_dht_pinged(e, node, quor_dht_find_bucket(e, n->id, sr->af));
}

}  // namespace

quor_dht_search* quor_dht_search_find(quor_dht_engine* e, uint16_t tid, int af) {
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next)
    if (sr->tid == tid && sr->af == af) return sr;
  return nullptr;
}

// Keeps sr->nodes sorted by XOR distance to sr->id, closest first, with each id at most once.
// Returns the entry, or null when the family differs or the node is too far for a full list. The
// pointer refers into the array, so a later insertion or removal can shift another node under it.
quor_dht_search_node* quor_dht_search_insert_node(quor_dht_engine* e, quor_dht_search* sr, const uint8_t id[32],
                                                  const sockaddr* sa, socklen_t salen, bool replied,
                                                  const uint8_t* token, size_t token_len) {
  if (sa->sa_family != sr->af) {
    quor_dht_trace(e, "Attempted to insert node in the wrong family.");
    return nullptr;
  }
  int i;
  quor_dht_search_node* n = nullptr;
  // Stops at the same id or at the first node farther away. Distances are unique per id, so a
  // known id is met before any farther one, and otherwise i is the place to insert.
  for (i = 0; i < sr->numnodes; i++) {
    if (memcmp(sr->nodes[i].id, id, 32) == 0) {
      n = &sr->nodes[i];
      break;
    }
    if (quor_dht_xor_cmp(id, sr->nodes[i].id, sr->id) < 0) break;
  }
  if (!n) {
    if (i >= QUOR_DHT_SEARCH_NODES) return nullptr;
    // In a full list the farthest node falls off the end. With room for N, the count drops to N-1,
    // the N-1-i entries from i on move up by one, and the count returns to N.
    if (sr->numnodes == QUOR_DHT_SEARCH_NODES) sr->numnodes--;
    memmove(&sr->nodes[i + 1], &sr->nodes[i], sizeof(quor_dht_search_node) * (sr->numnodes - i));
    sr->numnodes++;
    n = &sr->nodes[i];
    memset(n, 0, sizeof *n);
    memcpy(n->id, id, 32);
  }
  socklen_t len = salen < sizeof n->ss ? salen : sizeof n->ss;
  memset(&n->ss, 0, sizeof n->ss);
  memcpy(&n->ss, sa, len);
  n->sslen = len;
  // A reply settles the node for this round: it is not queried again, and its failure count starts
  // over.
  if (replied) {
    n->replied = true;
    n->reply_time = e->now;
    n->request_time = 0;
    n->pinged = 0;
    // An overlong token is dropped but the reply still counts. If the node has no earlier token,
    // the final phase passes it over.
    if (token_len > QUOR_DHT_SEARCH_TOKEN_MAX) {
      quor_dht_trace(e, "Eek!  Overlong token.");
    } else if (token_len > 0) {
      memcpy(n->token, token, token_len);
      n->token_len = token_len;
    }
  }
  return n;
}

// Offers a node that has just replied to the searches of its family with room left, and queries it
// at once instead of waiting for their next step.
void quor_dht_search_add_node(quor_dht_engine* e, const uint8_t id[32], const sockaddr* sa, socklen_t salen) {
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next) {
    if (sr->af != sa->sa_family || sr->numnodes >= QUOR_DHT_SEARCH_NODES) continue;
    if (quor_dht_search_node* n = quor_dht_search_insert_node(e, sr, id, sa, salen, false, nullptr, 0))
      quor_dht_search_send(e, sr, n);
  }
}

void quor_dht_search_forget_node(quor_dht_engine* e, const uint8_t id[32]) {
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next) {
    for (int i = 0; i < sr->numnodes; i++) {
      if (memcmp(sr->nodes[i].id, id, 32) != 0) continue;
      // Closing the gap keeps the order by distance. Ids are unique within a search, so one
      // removal per search is enough.
      memmove(&sr->nodes[i], &sr->nodes[i + 1], sizeof(quor_dht_search_node) * (sr->numnodes - i - 1));
      sr->numnodes--;
      break;
    }
  }
}

// Sends the search's lookup query to n and returns 1, or 0 when n is not due. With a null n it
// chooses for itself; the loop does not stop at the first match, so the farthest node that is due
// gets the query.
int quor_dht_search_send(quor_dht_engine* e, quor_dht_search* sr, quor_dht_search_node* n) {
  if (!n) {
    for (int i = 0; i < sr->numnodes; i++) {
      quor_dht_search_node* c = &sr->nodes[i];
      if (c->pinged <= 2 && !c->replied && c->request_time < e->now - 10) n = c;
    }
  }
  // A node is due when it has not replied, has fewer than three unanswered queries and was last
  // asked more than 10 seconds ago. Callers can therefore offer any node without checking it
  // first.
  if (!n || n->pinged >= 3 || n->replied || n->request_time >= e->now - 10) return 0;
  uint8_t tid[4];
  uint8_t buf[QUOR_DHT_SMALL_MSG];
  int len;
  if (sr->kind == 0) {
    quor_dht_trace(e, "Sending get_peers.");
    len = quor_dht_build_get_peers(buf, sizeof buf, quor_dht_query_envelope(e, tid, "gp", sr->tid), e->myid, sr->id);
  } else {
    quor_dht_trace(e, "Sending get_mutable.");
    len = quor_dht_build_get_mutable(buf, sizeof buf, quor_dht_query_envelope(e, tid, "gm", sr->tid), e->myid, sr->id);
  }
  quor_dht_send(e, buf, len, n->reply_time >= e->now - 10, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen);
  mark_pinged(e, sr, n);
  return 1;
}

// True when the closest live nodes, eight at most, have all replied and each one that gave a token
// has acknowledged the put. With no live node left it is also true.
bool quor_dht_search_put_answered(const quor_dht_search* sr) {
  int seen = 0;
  for (int i = 0; i < sr->numnodes && seen < kLiveReplied; i++) {
    const quor_dht_search_node& n = sr->nodes[i];
    if (!live(n)) continue;
    seen++;
    if (!n.replied || (n.token_len > 0 && !n.acked)) return false;
  }
  return true;
}

// Moves a search forward by one step: query until the closest live nodes have replied, then
// announce or put if asked to, then report and mark it done. The phase is not stored but worked
// out from the nodes each time, so a search can fall back from the final phase to querying.
void quor_dht_search_step(quor_dht_engine* e, quor_dht_search* sr, quor_dht_callback cb, void* closure) {
  int replied = 0;
  // Walks outward from the closest node. Eight live replies end the query phase, and so does
  // running out of nodes: with three nodes, one of them dead, two replies are enough. An empty
  // list passes at once.
  for (int i = 0; i < sr->numnodes && replied < kLiveReplied; i++) {
    quor_dht_search_node* n = &sr->nodes[i];
    if (!live(*n)) continue;
    if (n->replied) {
      replied++;
      continue;
    }
    // Someone close has not answered yet: ask, at most four at a time.
    if (sr->step_time + 10 >= e->now) return;
    int sent = 0;
    // Goes over the whole list, since quor_dht_search_send returns 0 for nodes that are not due
    // and only real queries count towards the four.
    for (int k = 0; k < sr->numnodes && sent < kQueriesPerStep; k++) sent += quor_dht_search_send(e, sr, &sr->nodes[k]);
    sr->step_time = e->now;
    return;
  }

  // A peer search with port 0 only looks up, and a mutable search pushes its blob only when put is
  // set.
  bool final_phase = (sr->kind == 0 && sr->port != 0) || (sr->kind == 1 && sr->put);
  if (final_phase) {
    bool all_acked = true;
    bool sent = false;
    int seen = 0;
    for (int i = 0; i < sr->numnodes && seen < kLiveReplied; i++) {
      quor_dht_search_node* n = &sr->nodes[i];
      if (!live(*n)) continue;
      seen++;
      // Without a token the node cannot be asked to store anything, so it must not hold up the end
      // of the search.
      if (n->token_len == 0) n->acked = true;
      if (n->acked) continue;
      all_acked = false;
      send_final(e, sr, n);
      // Each attempt counts as unanswered. After three without an acknowledgement the node is no
      // longer live, the next closest takes its place among the eight, and the search cannot hang
      // on one silent node.
      mark_pinged(e, sr, n);
      sent = true;
    }
    if (sent) sr->step_time = e->now;
    if (!all_acked) return;
  }

  sr->done = true;
  if (cb) {
    if (sr->kind == 0) {
      cb(closure, done_event(sr), sr->id, nullptr, 0);
    } else if (sr->put) {
      // For a put, the callback's length argument carries how many nodes stored the blob; there is
      // no data with it.
      size_t kept = 0;
      for (int i = 0; i < sr->numnodes; i++) kept += sr->nodes[i].stored ? 1 : 0;
      cb(closure, QUOR_DHT_EVENT_PUT_DONE, sr->id, nullptr, kept);
    } else if (sr->best_len > 0) {
      cb(closure, sr->af == AF_INET ? QUOR_DHT_EVENT_MUTABLE : QUOR_DHT_EVENT_MUTABLE6, sr->id, sr->best_value,
         sr->best_len);
    } else {
      cb(closure, done_event(sr), sr->id, nullptr, 0);
    }
  }
  // From here on step_time dates the end of the search, which is what slot reuse and expiry
  // measure.
  sr->step_time = e->now;
}

void quor_dht_searches_expire(quor_dht_engine* e, quor_dht_callback cb, void* closure) {
  quor_dht_search** link = &e->searches;
  while (quor_dht_search* sr = *link) {
    if (sr->step_time < e->now - kSearchLifetime) {
      *link = sr->next;
      e->numsearches--;
      // An unfinished search still reports an end, so its caller is not left waiting. The search
      // is already unlinked but not yet freed, so sr->id can still be read.
      if (!sr->done && cb) cb(closure, done_event(sr), sr->id, nullptr, 0);
      quor_platform_free(sr);
    } else {
      link = &sr->next;
    }
  }
}

void quor_dht_searches_run(quor_dht_engine* e, quor_dht_callback cb, void* closure) {
  // A search_time of 0 means that no search is waiting for a step.
  if (e->search_time == 0 || e->now < e->search_time) return;
  time_t next = 0;
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next) {
    if (!sr->done && sr->step_time + 5 < e->now) quor_dht_search_step(e, sr, cb, closure);
  }
  // A second pass, because the steps above change step_time and may finish searches. The earliest
  // wake-up wins: a search stepped at 1000 is due by 1019 at the latest, the random part spreading
  // the load. With none running, next stays 0 and the timer is off.
  for (quor_dht_search* sr = e->searches; sr; sr = sr->next) {
    if (sr->done) continue;
    time_t t = sr->step_time + 10 + quor_dht_rand(e) % 10;
    if (next == 0 || t < next) next = t;
  }
  e->search_time = next;
}

void quor_dht_searches_free(quor_dht_engine* e) {
  while (quor_dht_search* sr = e->searches) {
    e->searches = sr->next;
    quor_platform_free(sr);
  }
  e->numsearches = 0;
}

// Reports locally stored peers first, then starts the search. Returns 1 when started and 0 when
// the same search is already running, in which case that search keeps its own port.
int quor_dht_engine_search(quor_dht_engine* e, const uint8_t id[32], uint16_t port, int af, quor_dht_callback cb,
                           void* closure) {
  quor_dht_table* t = quor_dht_table_of(e, af);
  if (!t || !t->buckets) return QUOR_ERR_UNSUPPORTED;
  if (cb) {
    if (quor_dht_storage* st = quor_dht_peer_store_find(&e->peers, id)) {
      quor_dht_trace(e, "Found local data (%d peers).", st->numpeers);
      for (int i = 0; i < st->numpeers; i++) {
        const quor_dht_peer& p = st->peers[i];
        uint8_t v[18];
        memcpy(v, p.ip, p.len);
        // The value is the address followed by the port, high byte first: port 6881 (0x1AE1) ends
        // in 0x1A, 0xE1. The length is 6 for IPv4 and 18 for IPv6.
        v[p.len] = static_cast<uint8_t>(p.port >> 8);
        v[p.len + 1] = static_cast<uint8_t>(p.port & 0xFF);
        cb(closure, p.len == 4 ? QUOR_DHT_EVENT_VALUES : QUOR_DHT_EVENT_VALUES6, id, v, p.len + 2u);
      }
    }
  }
  quor_dht_search* sr = find_search(e, id, af, 0);
  if (sr) {
    if (!sr->done) return 0;
    sr->done = false;
    reset_nodes(e, sr);
  } else {
    sr = new_search(e);
    if (!sr) return QUOR_ERR_FULL;
    sr->af = af;
    memcpy(sr->id, id, 32);
    sr->kind = 0;
  }
  sr->port = port;
  add_bucket_nodes(e, sr);
  quor_dht_search_step(e, sr, cb, closure);
  // Makes the next quor_dht_searches_run act at once, which also sets the timer for this search.
  e->search_time = e->now;
  return 1;
}

int quor_dht_engine_get_mutable(quor_dht_engine* e, const uint8_t target[32], int af, quor_dht_callback cb,
                                void* closure) {
  quor_dht_table* t = quor_dht_table_of(e, af);
  if (!t || !t->buckets) return QUOR_ERR_UNSUPPORTED;
  quor_dht_mutable_item* item = quor_dht_mutable_find(&e->mutables, target);
  if (item && cb)
    cb(closure, af == AF_INET ? QUOR_DHT_EVENT_MUTABLE : QUOR_DHT_EVENT_MUTABLE6, target, item->blob, item->blob_len);
  quor_dht_search* sr = find_search(e, target, af, 1);
  if (sr) {
    if (!sr->done) return 0;
    sr->done = false;
    // The slot may have served a put before; without this the lookup would push the old blob
    // again.
    sr->put = false;
    reset_nodes(e, sr);
  } else {
    sr = new_search(e);
    if (!sr) return QUOR_ERR_FULL;
    sr->af = af;
    memcpy(sr->id, target, 32);
    sr->kind = 1;
    // Starting from the blob held here means that a search which finds nothing still ends with a
    // mutable event and this value.
    if (item) {
      sr->best_seq = item->seq;
      memcpy(sr->best_value, item->blob, item->blob_len);
      sr->best_len = item->blob_len;
    }
  }
  sr->port = 0;
  add_bucket_nodes(e, sr);
  quor_dht_search_step(e, sr, cb, closure);
  e->search_time = e->now;
  return 1;
}

int quor_dht_engine_put_mutable(quor_dht_engine* e, const uint8_t target[32], uint64_t seq, const uint8_t* blob,
                                size_t len, quor_dht_callback cb, void* closure) {
  if (len < 1 || len > QUOR_DHT_BLOB_MAX) return QUOR_ERR_SIZE;
  // The local store comes first, and its refusal ends the call. The null source marks the item as
  // our own, outside the limit per source address.
  int stored = quor_dht_mutable_put(&e->mutables, target, seq, blob, len, nullptr, 0, e->now);
  if (stored < 0) return stored;
  quor_dht_table* t = quor_dht_table_of(e, AF_INET);
  quor_dht_search* sr = t->buckets ? find_search(e, target, AF_INET, 1) : nullptr;
  // Unlike a lookup, a put takes over a running search for the target: tokens and acknowledgements
  // are cleared and the round starts again with the new blob.
  if (sr) {
    sr->done = false;
    reset_nodes(e, sr);
  } else if (t->buckets && (sr = new_search(e))) {
    sr->af = AF_INET;
    memcpy(sr->id, target, 32);
    sr->kind = 1;
  }
  // With no table or no free slot nothing can be sent, so the caller is told at once that zero
  // nodes stored it. The result still tells how the local store fared.
  if (!sr) {
    if (cb) cb(closure, QUOR_DHT_EVENT_PUT_DONE, target, nullptr, 0);
    return stored;
  }
  sr->put = true;
  sr->port = 0;
  sr->put_seq = seq;
  // The search keeps its own copy, since the blob is sent in later steps, when the caller's buffer
  // may be gone.
  memcpy(sr->put_blob, blob, len);
  sr->put_len = len;
  add_bucket_nodes(e, sr);
  quor_dht_search_step(e, sr, cb, closure);
  e->search_time = e->now;
  return stored;
}
