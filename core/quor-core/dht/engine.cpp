// The engine's start, its one entry point for datagrams and timers, and the
// handling of every query and reply.
#include "quor-core/dht/engine.h"

#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "quor-core/base/status.h"
#include "quor-core/dht/engine_parts.h"

namespace {

// A token secret stays in use for this minimum plus a random part below kSecretSpread, so for 900
// to 2699 seconds.
constexpr time_t kSecretMin = 900;
constexpr long kSecretSpread = 1800;

// Any family other than AF_INET counts as IPv6, here and in the two helpers below, so callers must
// pass one of these two.
int family_bytes(int af) { return af == AF_INET ? 4 : 16; }

// The result points into sa and lives no longer than it does. The bytes stay in network order.
const uint8_t* address_bytes(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
}

// Gives the port in host order, the order handle_get_peers relies on when it splits a stored port
// into two bytes again.
uint16_t address_port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

bool blob_valid(quor_dht_engine* e, const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t len) {
  return !e->host.mutable_valid || e->host.mutable_valid(e->host.ctx, target, seq, blob, len);
}

// Works in both directions: quor_dht_engine_periodic ignores datagrams from such an address, and
// quor_dht_send sends nothing to it. The engine's own list is asked first, then the host's, if it
// has one.
bool refused(quor_dht_engine* e, const sockaddr* sa, socklen_t salen) {
  if (quor_dht_is_blacklisted(&e->guard, sa, salen)) return true;
  return e->host.blacklisted && e->host.blacklisted(e->host.ctx, sa, salen);
}

void schedule_rotation(quor_dht_engine* e) {
  // quor_dht_rand is never negative, so the remainder lies in 0 to 1799. With now at 10000 and a
  // random value of 4000, 4000 % 1800 is 400 and the next rotation is due at 11300.
  e->guard.rotate_time = e->now + kSecretMin + quor_dht_rand(e) % kSecretSpread;
}

// Drops the send result: a reply that did not fit (negative len) or could not be sent is simply
// not delivered, and the query counts as handled. confirm is false because a query alone does not
// show that our packets reach the sender.
void reply(quor_dht_engine* e, const uint8_t* buf, int len, const sockaddr* to, socklen_t tolen) {
  quor_dht_send(e, buf, len, false, to, tolen);
}

void send_error(quor_dht_engine* e, const quor_dht_envelope& env, const char* msg, const sockaddr* to, socklen_t tolen) {
  uint8_t buf[QUOR_DHT_SMALL_MSG];
  reply(e, buf, quor_dht_build_error(buf, sizeof buf, env, QUOR_DHT_ERROR_CODE, msg), to, tolen);
}

// The node lists of a reply for target: the families the sender asked for,
// else the sender's own.
struct node_lists {
  uint8_t nodes[QUOR_DHT_REPLY_NODES * QUOR_DHT_NODE4_LEN];
  uint8_t nodes6[QUOR_DHT_REPLY_NODES * QUOR_DHT_NODE6_LEN];
  // Counts of entries, not bytes. They must start at 0, because closest_for sets just the families
  // that are wanted and the arrays above stay uninitialised otherwise.
  int n4 = 0, n6 = 0;
};

void closest_for(quor_dht_engine* e, const quor_dht_message& m, const sockaddr* from, const uint8_t target[32],
                 node_lists* out) {
  // An explicit want replaces the sender's family altogether: an IPv4 sender that asks for IPv6
  // alone gets no IPv4 nodes.
  bool want4 = m.has_want ? m.want4 : from->sa_family == AF_INET;
  bool want6 = m.has_want ? m.want6 : from->sa_family == AF_INET6;
  if (want4) out->n4 = quor_dht_closest_good_nodes(e, target, AF_INET, out->nodes);
  if (want6) out->n6 = quor_dht_closest_good_nodes(e, target, AF_INET6, out->nodes6);
}

// Copies nothing: the result points into l and token, so both must stay alive until the message is
// built. A family that was not asked for has count 0 and therefore length 0.
quor_dht_reply_nodes reply_nodes(const node_lists& l, const uint8_t* token, size_t token_len) {
  quor_dht_reply_nodes r{};
  r.nodes = l.nodes;
  r.nodes_len = static_cast<size_t>(l.n4) * QUOR_DHT_NODE4_LEN;
  r.nodes6 = l.nodes6;
  r.nodes6_len = static_cast<size_t>(l.n6) * QUOR_DHT_NODE6_LEN;
  r.token = token;
  r.token_len = token_len;
  return r;
}

void handle_get_peers(quor_dht_engine* e, const quor_dht_message& m, const quor_dht_envelope& env, const sockaddr* from,
                      socklen_t fromlen) {
  static const uint8_t zero[32] = {0};
  if (!m.has_info_hash || memcmp(m.info_hash, zero, 32) == 0) {
    send_error(e, env, "Get_peers with no info_hash", from, fromlen);
    return;
  }
  uint8_t token[8];
  // Derived from the current secret and the sender's address, and handed out whether or not peers
  // are known. The sender has to bring it back for its announce_peer to be accepted.
  quor_dht_make_token(e->host.hash, e->guard.secret, from, token);
  node_lists lists;
  closest_for(e, m, from, m.info_hash, &lists);
  quor_dht_reply_nodes r = reply_nodes(lists, token, sizeof token);

  // Up to 50 stored peers of the sender's family, from a random place onwards.
  uint8_t values[QUOR_DHT_REPLY_VALUES][18];
  const uint8_t* value_ptrs[QUOR_DHT_REPLY_VALUES];
  size_t value_lens[QUOR_DHT_REPLY_VALUES];
  int nv = 0;
  quor_dht_storage* st = quor_dht_peer_store_find(&e->peers, m.info_hash);
  if (st && st->numpeers > 0) {
    int want_len = family_bytes(from->sa_family);
    // The random start lets repeated queries see different peers when there are more than fit.
    // With 5 peers and start 3 the loop visits 3, 4, 0, 1, 2, so none comes twice.
    int start = static_cast<int>(quor_dht_rand(e) % st->numpeers);
    for (int k = 0; k < st->numpeers && nv < QUOR_DHT_REPLY_VALUES; k++) {
      const quor_dht_peer& p = st->peers[(start + k) % st->numpeers];
      // Peers of the other family do not use up a place in the reply; the loop goes on until the
      // reply is full or the round is complete.
      if (p.len != want_len) continue;
      memcpy(values[nv], p.ip, p.len);
      // The port follows the address with its high byte first: 6881 is 0x1AE1 and becomes 0x1A,
      // 0xE1. A value is thus 6 bytes for IPv4 and 18 for IPv6.
      values[nv][p.len] = static_cast<uint8_t>(p.port >> 8);
      values[nv][p.len + 1] = static_cast<uint8_t>(p.port & 0xFF);
      value_ptrs[nv] = values[nv];
      value_lens[nv] = p.len + 2u;
      nv++;
    }
    quor_dht_trace(e, "Sending found%s peers.", from->sa_family == AF_INET6 ? " IPv6" : "");
  } else {
    quor_dht_trace(e, "Sending nodes for get_peers.");
  }
  r.values = value_ptrs;
  r.value_lens = value_lens;
  // Entries from nv onwards are uninitialised, so this count is what keeps the builder away from
  // them. The values live in this frame, so the message must be built before returning.
  r.num_values = nv;
  uint8_t buf[QUOR_DHT_LARGE_MSG];
  reply(e, buf, quor_dht_build_nodes(buf, sizeof buf, env, e->myid, r), from, fromlen);
}

void handle_query(quor_dht_engine* e, const quor_dht_message& m, const sockaddr* from, socklen_t fromlen) {
  // Comes before everything else, so a query over the limit gets no reply, not even an error, and
  // does not touch the routing table or the stores.
  if (!quor_dht_rate_take(&e->guard, e->now)) {
    quor_dht_trace(e, "Dropping request due to rate limiting.");
    return;
  }
  quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_QUERY);
  // Carries the sender's own transaction id back, by which it matches the reply to its query. The
  // id is echoed at whatever length it came with.
  quor_dht_envelope env{m.tid, m.tid_len, e->have_version ? e->version : nullptr};
  uint8_t buf[QUOR_DHT_LARGE_MSG];
  switch (m.kind) {
    case QUOR_DHT_MSG_PING:
      quor_dht_trace(e, "Ping (%d)!", static_cast<int>(m.tid_len));
      reply(e, buf, quor_dht_build_pong(buf, QUOR_DHT_SMALL_MSG, env, e->myid), from, fromlen);
      break;
    case QUOR_DHT_MSG_FIND_NODE: {
      quor_dht_trace(e, "Find node!");
      node_lists lists;
      closest_for(e, m, from, m.target, &lists);
      quor_dht_trace(e, "Sending closest nodes (%d).", lists.n4 + lists.n6);
      // No token goes with these nodes, since find_node leads to neither an announce nor a put.
      reply(e, buf, quor_dht_build_nodes(buf, sizeof buf, env, e->myid, reply_nodes(lists, nullptr, 0)), from, fromlen);
      break;
    }
    case QUOR_DHT_MSG_GET_PEERS:
      quor_dht_trace(e, "Get_peers!");
      handle_get_peers(e, m, env, from, fromlen);
      break;
    case QUOR_DHT_MSG_ANNOUNCE_PEER: {
      quor_dht_trace(e, "Announce peer!");
      if (!m.has_info_hash) return send_error(e, env, "Announce_peer with no info_hash", from, fromlen);
      // The token ties the announce to the address that asked before, so a sender cannot register
      // an address at which it does not receive replies. The stored address comes from the
      // datagram itself, never from the message.
      if (!quor_dht_token_valid(&e->guard, e->host.hash, from, m.token, m.token_len))
        return send_error(e, env, "Announce_peer with wrong token", from, fromlen);
      // With implied_port the source port of the datagram wins over the one in the message, which
      // helps a sender behind NAT that does not know its outside port. The zero check comes
      // afterwards and so covers both sources.
      uint16_t port = m.implied_port ? address_port(from) : m.port;
      if (port == 0) return send_error(e, env, "Announce_peer with forbidden port number", from, fromlen);
      quor_dht_peer_store_put(&e->peers, m.info_hash, address_bytes(from), family_bytes(from->sa_family), port, e->now);
      quor_dht_trace(e, "Sending peer announced.");
      reply(e, buf, quor_dht_build_pong(buf, QUOR_DHT_SMALL_MSG, env, e->myid), from, fromlen);
      break;
    }
    case QUOR_DHT_MSG_GET_MUTABLE: {
      quor_dht_trace(e, "Get_mutable!");
      if (!m.has_target) return send_error(e, env, "Get_mutable with no target", from, fromlen);
      uint8_t token[8];
      // Given even when there is no item, so that the sender can go on to put one here.
      quor_dht_make_token(e->host.hash, e->guard.secret, from, token);
      node_lists lists;
      closest_for(e, m, from, m.target, &lists);
      // May be nullptr; the reply then has seq 0 and no blob, but still the nodes and the token.
      const quor_dht_mutable_item* item = quor_dht_mutable_find(&e->mutables, m.target);
      quor_dht_trace(e, "Sending mutable response (%d+%d nodes, %s item).", lists.n4, lists.n6, item ? "with" : "no");
      reply(e, buf,
            quor_dht_build_mutable_response(buf, sizeof buf, env, e->myid, reply_nodes(lists, token, sizeof token),
                                            item ? item->seq : 0, item ? item->blob : nullptr,
                                            item ? item->blob_len : 0),
            from, fromlen);
      break;
    }
    case QUOR_DHT_MSG_PUT_MUTABLE:
      quor_dht_trace(e, "Put_mutable!");
      if (!m.has_target) return send_error(e, env, "Put_mutable with no target", from, fromlen);
      if (!m.has_seq) return send_error(e, env, "Put_mutable with no seq", from, fromlen);
      if (m.blob_len == 0) return send_error(e, env, "Put_mutable with invalid blob size", from, fromlen);
      // Checked before the blob, so a sender without a good token causes neither a validity check
      // by the host nor a change to the store.
      if (!quor_dht_token_valid(&e->guard, e->host.hash, from, m.token, m.token_len))
        return send_error(e, env, "Put_mutable with wrong token", from, fromlen);
      {
        // The putter learns whether the item was kept: an invalid blob, an
        // older seq or a full share are refused.
        bool stored = blob_valid(e, m.target, m.seq, m.blob, m.blob_len) &&
                      quor_dht_mutable_put(&e->mutables, m.target, m.seq, m.blob, m.blob_len, address_bytes(from),
                                           family_bytes(from->sa_family), e->now) == 1;
        quor_dht_trace(e, stored ? "Sending mutable stored." : "Sending mutable refused.");
        // A refused item is still a regular answer with stored false, not an error. The putter's
        // handle_reply can therefore count this node as having answered.
        reply(e, buf, quor_dht_build_put_answer(buf, QUOR_DHT_SMALL_MSG, env, e->myid, stored), from, fromlen);
      }
      break;
    default: break;
  }
}

// Records one compact entry of a node list; the node joins the search when
// the families match.
void take_node(quor_dht_engine* e, const uint8_t* entry, int af, quor_dht_search* sr) {
  // Other nodes may well name us among the closest; our own id must not enter our table or
  // searches.
  if (memcmp(entry, e->myid, 32) == 0) return;
  sockaddr_storage ss{};
  socklen_t len;
  if (af == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    // An entry is 32 bytes of id, then the address, then the port: 38 bytes for IPv4 and 50 for
    // IPv6. The port is copied without conversion because the entry and sin_port are both in
    // network order.
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, entry + 32, 4);
    memcpy(&sin->sin_port, entry + 36, 2);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, entry + 32, 16);
    memcpy(&sin6->sin6_port, entry + 48, 2);
    len = sizeof *sin6;
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  if (quor_dht_address_filtered(sa, len)) return;
  // NAMED is the weakest claim here: another node mentioned this one, but it has not been heard
  // itself. For the same reason it joins the search below as not replied and without a token.
  quor_dht_node_new(e, entry, sa, len, QUOR_DHT_CONFIRM_NAMED);
  if (sr && sr->af == af) quor_dht_search_insert_node(e, sr, entry, sa, len, false, nullptr, 0);
}

// Reads whole entries only. With 76 bytes of IPv4 nodes the offsets are 0 and 38; at 76 the next
// entry would end at 114, past the list, so the loop stops. sr may be nullptr, and the nodes then
// go to the table alone.
void take_node_lists(quor_dht_engine* e, const quor_dht_message& m, quor_dht_search* sr) {
  for (size_t off = 0; off + QUOR_DHT_NODE4_LEN <= m.nodes_len; off += QUOR_DHT_NODE4_LEN)
    take_node(e, m.nodes + off, AF_INET, sr);
  for (size_t off = 0; off + QUOR_DHT_NODE6_LEN <= m.nodes6_len; off += QUOR_DHT_NODE6_LEN)
    take_node(e, m.nodes6 + off, AF_INET6, sr);
}

// Hands on the compact values in one block per family, not one call per peer. The callback runs in
// the midst of handling the reply, inside quor_dht_engine_periodic.
void report_values(const quor_dht_message& m, const quor_dht_search* sr, quor_dht_callback cb, void* closure) {
  if (!cb) return;
  if (m.values_len > 0) cb(closure, QUOR_DHT_EVENT_VALUES, sr->id, m.values, m.values_len);
  if (m.values6_len > 0) cb(closure, QUOR_DHT_EVENT_VALUES6, sr->id, m.values6, m.values6_len);
}

// The sender's search node: answered our announce or put (stored: it said it
// kept the item).
void mark_acked(quor_dht_engine* e, quor_dht_search* sr, const uint8_t id[32], bool stored) {
  for (int i = 0; i < sr->numnodes; i++) {
    quor_dht_search_node* n = &sr->nodes[i];
    if (memcmp(n->id, id, 32) != 0) continue;
    // Clears the pending query along with the ping count below, so the node no longer looks like
    // one that owes an answer. If no node of the search has this id, nothing changes.
    n->request_time = 0;
    n->reply_time = e->now;
    n->acked = true;
    n->stored = stored;
    n->pinged = 0;
    return;
  }
}

void handle_reply(quor_dht_engine* e, const quor_dht_message& m, const sockaddr* from, socklen_t fromlen,
                  quor_dht_callback cb, void* closure) {
  // Our queries carry ids of a fixed length and the bytes below are read by position, so this
  // check must come first.
  if (m.tid_len != QUOR_DHT_TID_LEN) {
    quor_dht_trace(e, "Broken node truncates transaction ids.");
    quor_dht_blacklist_node(e, m.id, from, fromlen);
    return;
  }
  // The reverse of quor_dht_query_envelope: two letters for the kind, then the search id with its
  // low byte first. Search 0x1234 arrives as 0x34, 0x12.
  uint16_t sid = static_cast<uint16_t>(m.tid[2] | (m.tid[3] << 8));
  auto kind_is = [&](const char* k) { return m.tid[0] == k[0] && m.tid[1] == k[1]; };
  auto search_of = [&](int kind) -> quor_dht_search* {
    // Id, family and kind must all match. A get_peers reply thus cannot feed a mutable search that
    // happens to have the same id, and a reply over IPv6 cannot feed an IPv4 search.
    quor_dht_search* sr = quor_dht_search_find(e, sid, from->sa_family);
    return sr && sr->kind == kind ? sr : nullptr;
  };
  bool lists_ok = m.nodes_len % QUOR_DHT_NODE4_LEN == 0 && m.nodes6_len % QUOR_DHT_NODE6_LEN == 0;

  if (kind_is("pn")) {
    quor_dht_trace(e, "Pong!");
    quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_REPLY);
  } else if (kind_is("fn") || kind_is("gp")) {
    // find_node queries go out with search id 0 and belong to no search, so their nodes just fill
    // the routing table.
    quor_dht_search* sr = kind_is("gp") ? search_of(0) : nullptr;
    if (!lists_ok) {
      quor_dht_trace(e, "Unexpected length for node info!");
      quor_dht_blacklist_node(e, m.id, from, fromlen);
      // The node is blacklisted and its lists are ignored, but the token and peer values it sent
      // are still used for the search.
      if (sr) {
        quor_dht_search_insert_node(e, sr, m.id, from, fromlen, true, m.token, m.token_len);
        report_values(m, sr, cb, closure);
      }
      return;
    }
    if (kind_is("gp") && !sr) {
      quor_dht_trace(e, "Unknown search!");
      // Without a matching search this is no proof of an answer to us, so the sender is recorded
      // as if it had sent a query and its node lists are not taken.
      quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_QUERY);
      return;
    }
    quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_REPLY);
    // Runs before the send below, so that the next query can already go to a node named in this
    // reply.
    take_node_lists(e, m, sr);
    if (sr) {
      quor_dht_search_send(e, sr, nullptr);
      quor_dht_search_insert_node(e, sr, m.id, from, fromlen, true, m.token, m.token_len);
      report_values(m, sr, cb, closure);
    }
  } else if (kind_is("ap") || kind_is("pm")) {
    bool announce = kind_is("ap");
    quor_dht_search* sr = search_of(announce ? 0 : 1);
    if (!sr) {
      quor_dht_trace(e, announce ? "Unknown search!" : "Unknown mutable search!");
      quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_QUERY);
      return;
    }
    quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_REPLY);
    // An announce reply has no stored flag, so stored is set for puts alone, and only if the node
    // said so.
    mark_acked(e, sr, m.id, !announce && m.has_stored && m.stored);
    if (announce) {
      // An answer frees the search to query its next due node at once instead of waiting for the
      // next timed step.
      quor_dht_search_send(e, sr, nullptr);
    } else if (sr->put && !sr->done && quor_dht_search_put_answered(sr)) {
      quor_dht_search_step(e, sr, cb, closure);  // the last answer ends the put now
    }
  } else if (kind_is("gm")) {
    quor_dht_search* sr = search_of(1);
    if (!sr) {
      quor_dht_trace(e, "Unknown mutable search!");
      quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_QUERY);
      return;
    }
    // The sender is recorded before its lists are judged; bad lists then blacklist it, yet its
    // token and blob are still considered below.
    quor_dht_node_new(e, m.id, from, fromlen, QUOR_DHT_CONFIRM_REPLY);
    if (lists_ok) {
      take_node_lists(e, m, sr);
    } else {
      quor_dht_trace(e, "Unexpected length for node info!");
      quor_dht_blacklist_node(e, m.id, from, fromlen);
    }
    quor_dht_search_insert_node(e, sr, m.id, from, fromlen, true, m.token, m.token_len);
    // Only a blob that is valid for the target counts: an invalid one with a
    // higher seq must not hide a valid one.
    if (m.blob_len > 0 && m.has_seq && m.seq > sr->best_seq && blob_valid(e, sr->id, m.seq, m.blob, m.blob_len)) {
      quor_dht_trace(e, "Got mutable item, seq %llu > %llu.", static_cast<unsigned long long>(m.seq),
                     static_cast<unsigned long long>(sr->best_seq));
      sr->best_seq = m.seq;
      memcpy(sr->best_value, m.blob, m.blob_len);
      sr->best_len = m.blob_len;
      // Keeps a copy so that we can serve the item ourselves. There is no putter's address to
      // charge it to, hence nullptr and 0, and the search goes on whether or not the store takes
      // it.
      quor_dht_mutable_put(&e->mutables, sr->id, m.seq, m.blob, m.blob_len, nullptr, 0, e->now);
    }
    quor_dht_search_send(e, sr, nullptr);
  } else {
    quor_dht_trace(e, "Unexpected reply.");
  }
}

void handle_datagram(quor_dht_engine* e, const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen,
                     quor_dht_callback cb, void* closure) {
  quor_dht_message m;
  quor_dht_parse_result rc = quor_dht_parse(data, len, &m);
  if (rc != QUOR_DHT_PARSE_OK) {
    quor_dht_trace(e, rc == QUOR_DHT_PARSE_TRUNCATED ? "Truncated message." : "Unparseable message.");
    return;
  }
  // Errors change nothing: the query they answer stays pending, as if no reply had come.
  if (m.kind == QUOR_DHT_MSG_ERROR) return;
  // Stops a datagram under our own id before it can enter the table as a node or be answered.
  if (memcmp(m.id, e->myid, 32) == 0) {
    quor_dht_trace(e, "Received message from self.");
    return;
  }
  // Whatever is neither an error nor a reply counts as a query. An unknown kind gets no answer
  // from handle_query, but it uses up rate allowance and its sender is recorded.
  if (m.kind == QUOR_DHT_MSG_REPLY) {
    handle_reply(e, m, from, fromlen, cb, closure);
  } else {
    handle_query(e, m, from, fromlen);
  }
}

}  // namespace

int quor_dht_af_index(int af) { return af == AF_INET ? 0 : af == AF_INET6 ? 1 : -1; }

long quor_dht_rand(quor_dht_engine* e) {
  long v = e->host.random ? e->host.random(e->host.ctx) : 0;
  // Folds negative values onto the non-negative ones: -1 becomes 0 and -5 becomes 4. Adding 1
  // before negating keeps the smallest long from overflowing, and callers can use % without a
  // negative remainder.
  return v < 0 ? -(v + 1) : v;
}

void quor_dht_trace(quor_dht_engine* e, const char* fmt, ...) {
  // Returns before any formatting, so tracing costs little when the host has none. Text beyond 255
  // characters is cut off.
  if (!e->host.trace) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  e->host.trace(e->host.ctx, text);
}

int quor_dht_send(quor_dht_engine* e, const uint8_t* buf, int len, bool confirm, const sockaddr* sa, socklen_t salen) {
  // The builders' results are passed in unchecked, so a message that did not fit its buffer ends
  // here rather than in each caller.
  if (len < 0) return QUOR_ERR_FULL;
  if (refused(e, sa, salen)) {
    quor_dht_trace(e, "Attempting to send to blacklisted node.");
    return QUOR_ERR_DENIED;
  }
  int fd = sa->sa_family == AF_INET ? e->fd4 : sa->sa_family == AF_INET6 ? e->fd6 : -1;
  if (fd < 0) return QUOR_ERR_UNSUPPORTED;
  // MSG_CONFIRM tells the kernel that the neighbour has just been heard from, which spares it an
  // ARP or neighbour probe. confirm should therefore be set only after a recent reply.
  ssize_t sent = e->host.send(e->host.ctx, fd, buf, static_cast<size_t>(len), confirm ? MSG_CONFIRM : 0, sa, salen);
  return sent < 0 ? QUOR_ERR_IO : static_cast<int>(sent);
}

// The envelope points at tid and at the engine's version rather than copying them, so the caller's
// tid must live until the message is built. handle_reply takes the same layout apart again.
quor_dht_envelope quor_dht_query_envelope(quor_dht_engine* e, uint8_t tid[4], const char* kind, uint16_t sid) {
  tid[0] = static_cast<uint8_t>(kind[0]);
  tid[1] = static_cast<uint8_t>(kind[1]);
  tid[2] = static_cast<uint8_t>(sid & 0xFF);
  tid[3] = static_cast<uint8_t>(sid >> 8);
  return quor_dht_envelope{tid, 4, e->have_version ? e->version : nullptr};
}

int quor_dht_send_ping(quor_dht_engine* e, const sockaddr* sa, socklen_t salen, bool confirm) {
  uint8_t tid[4];
  uint8_t buf[QUOR_DHT_SMALL_MSG];
  int len = quor_dht_build_ping(buf, sizeof buf, quor_dht_query_envelope(e, tid, "pn", 0), e->myid);
  return quor_dht_send(e, buf, len, confirm, sa, salen);
}

int quor_dht_send_find_node(quor_dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t target[32],
                            int want, bool confirm) {
  uint8_t tid[4];
  uint8_t buf[QUOR_DHT_SMALL_MSG];
  int len = quor_dht_build_find_node(buf, sizeof buf, quor_dht_query_envelope(e, tid, "fn", 0), e->myid, target, want);
  return quor_dht_send(e, buf, len, confirm, sa, salen);
}

int quor_dht_engine_init(quor_dht_engine* e, const quor_dht_host& host, int fd4, int fd6, const uint8_t id[32],
                         const uint8_t* version) {
  // The zeroed record is what makes quor_dht_engine_free possible on the failure paths below,
  // whichever of the tables has been set up by then.
  memset(e, 0, sizeof *e);
  e->host = host;
  e->fd4 = fd4;
  e->fd6 = fd6;
  if (fd4 < 0 && fd6 < 0) return QUOR_ERR_ARG;
  if ((fd4 >= 0 && quor_dht_table_init(&e->tables[0], AF_INET) != 0) ||
      (fd6 >= 0 && quor_dht_table_init(&e->tables[1], AF_INET6) != 0)) {
    quor_dht_engine_free(e);
    return QUOR_ERR_NO_MEMORY;
  }
  memcpy(e->myid, id, 32);
  if (version) {
    memcpy(e->version, version, 4);
    e->have_version = true;
  }
  e->now = host.now(host.ctx);
  e->tables[0].grow_time = e->now;
  e->tables[1].grow_time = e->now;
  // Maintenance first comes due 0 to 2 seconds from now, so engines started together do not all
  // begin in the same second.
  e->confirm_time = e->now + quor_dht_rand(e) % 3;
  e->search_id = static_cast<uint16_t>(quor_dht_rand(e) & 0xFFFF);
  // Starts with a full allowance, so queries are answered from the first second.
  e->guard.rate_tokens = QUOR_DHT_RATE_MAX;
  e->guard.rate_time = e->now;
  // Without a strong secret anyone could work out valid tokens, so the engine does not start at
  // all when the random source fails.
  if (host.random_bytes(host.ctx, e->guard.secret, sizeof e->guard.secret) != 0) {
    quor_dht_engine_free(e);
    return QUOR_ERR_IO;
  }
  schedule_rotation(e);
  quor_dht_expire_buckets(e, AF_INET);
  quor_dht_expire_buckets(e, AF_INET6);
  return QUOR_OK;
}

// Releases what the engine holds in memory. The sockets are not closed and the record itself is
// not freed; both stay with the caller.
void quor_dht_engine_free(quor_dht_engine* e) {
  quor_dht_table_free(&e->tables[0]);
  quor_dht_table_free(&e->tables[1]);
  quor_dht_peer_store_free(&e->peers);
  quor_dht_mutable_free(&e->mutables);
  quor_dht_searches_free(e);
}

int quor_dht_engine_periodic(quor_dht_engine* e, const uint8_t* data, size_t len, const sockaddr* from,
                             socklen_t fromlen, time_t* sleep, quor_dht_callback cb, void* closure) {
  // The clock is read once per call, so everything done in this call sees the same time.
  e->now = e->host.now(e->host.ctx);
  if (len > 0) {
    // The buffer must have len + 1 readable bytes. On failure the call returns at once and the
    // timers below do not run either.
    if (data[len] != 0) return QUOR_ERR_BAD_DATA;
    // A datagram from a filtered or refused address is dropped silently, while the timers still
    // run and the result is QUOR_OK. Handling it before the timers lets its token be checked
    // before a rotation and its answer count before the searches take their steps.
    if (!quor_dht_address_filtered(from, fromlen) && !refused(e, from, fromlen))
      handle_datagram(e, data, len, from, fromlen, cb, closure);
  }

  if (e->now >= e->guard.rotate_time) {
    uint8_t fresh[8];
    // If the random source fails, the present secrets stay in use and the next try comes after a
    // full new interval, not on the next call.
    if (e->host.random_bytes(e->host.ctx, fresh, sizeof fresh) == 0) quor_dht_rotate_secrets(&e->guard, fresh);
    schedule_rotation(e);
  }
  if (e->now >= e->expire_time) {
    quor_dht_expire_buckets(e, AF_INET);
    quor_dht_expire_buckets(e, AF_INET6);
    quor_dht_peer_store_expire(&e->peers, e->now);
    quor_dht_mutable_expire(&e->mutables, e->now);
    quor_dht_searches_expire(e, cb, closure);
  }
  quor_dht_searches_run(e, cb, closure);
  if (e->now >= e->confirm_time) quor_dht_maintenance(e);

  if (sleep) {
    // The seconds until the next maintenance or search step, whichever is sooner, and 0 for one
    // already due. At now 100 with confirm_time 110 and search_time 103 the result is 3. It is
    // worked out last because the calls above can move both times.
    time_t s = e->confirm_time > e->now ? e->confirm_time - e->now : 0;
    if (e->search_time) {
      time_t t = e->search_time > e->now ? e->search_time - e->now : 0;
      if (t < s) s = t;
    }
    *sleep = s;
  }
  return QUOR_OK;
}

// Adds nothing to the table by itself; the node is recorded when its pong reaches handle_reply.
int quor_dht_engine_ping_node(quor_dht_engine* e, const sockaddr* sa, socklen_t salen) {
  quor_dht_trace(e, "Sending ping.");
  return quor_dht_send_ping(e, sa, salen, false);
}

int quor_dht_engine_nodes(quor_dht_engine* e, int af, int* good, int* dubious, int* cached, int* incoming) {
  int g = 0, d = 0, c = 0, in = 0;
  quor_dht_table* t = quor_dht_table_of(e, af);
  // Without a table for the family the loop does not run and all counts are 0.
  for (quor_dht_bucket* b = t ? t->buckets : nullptr; b; b = b->next) {
    for (const quor_dht_node* n = b->nodes; n; n = n->next) {
      if (quor_dht_node_good(e, n)) {
        g++;
        // A good node whose latest message is newer than its latest reply, so it contacted us of
        // its own accord. These are part of good and are not added again in the result.
        if (n->time > n->reply_time) in++;
      } else {
        d++;
      }
    }
    // Each bucket holds at most one cached address, and family 0 marks it as empty. Cached
    // addresses are not part of the returned sum.
    if (b->cached.ss_family != 0) c++;
  }
  if (good) *good = g;
  if (dubious) *dubious = d;
  if (cached) *cached = c;
  if (incoming) *incoming = in;
  return g + d;
}
