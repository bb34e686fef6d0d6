// What the engine's source files share with each other (internal to dht/):
// random choices, trace lines, sending, and the searches' side of the table.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quor-core/dht/engine.h"

// 0 for AF_INET, 1 for AF_INET6, -1 for any other family.
int quor_dht_af_index(int af);
long quor_dht_rand(quor_dht_engine* e);
void quor_dht_trace(quor_dht_engine* e, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Through the socket of the address's family: the bytes sent, or
// QUOR_ERR_FULL (len < 0: the message did not fit), QUOR_ERR_DENIED
// (blacklisted), QUOR_ERR_UNSUPPORTED (no socket), QUOR_ERR_IO (send failed).
int quor_dht_send(quor_dht_engine* e, const uint8_t* buf, int len, bool confirm, const sockaddr* sa, socklen_t salen);
// The envelope of a query of kind "xx" for search id sid (0 for ping/find_node).
quor_dht_envelope quor_dht_query_envelope(quor_dht_engine* e, uint8_t tid[4], const char* kind, uint16_t sid);
int quor_dht_send_ping(quor_dht_engine* e, const sockaddr* sa, socklen_t salen, bool confirm);
int quor_dht_send_find_node(quor_dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t target[32],
                            int want, bool confirm);

// A node that replied: offered to every search of its family with room.
void quor_dht_search_add_node(quor_dht_engine* e, const uint8_t id[32], const sockaddr* sa, socklen_t salen);
// Drops the node with that id from every search.
void quor_dht_search_forget_node(quor_dht_engine* e, const uint8_t id[32]);
// Inserts a node into a search (replied with its token when replied is set);
// the search node, or nullptr when it does not belong among the closest.
quor_dht_search_node* quor_dht_search_insert_node(quor_dht_engine* e, quor_dht_search* sr, const uint8_t id[32],
                                                  const sockaddr* sa, socklen_t salen, bool replied,
                                                  const uint8_t* token, size_t token_len);
quor_dht_search* quor_dht_search_find(quor_dht_engine* e, uint16_t tid, int af);
// Sends the search's query to n (or, with n == nullptr, to the next node due); 1 when sent.
int quor_dht_search_send(quor_dht_engine* e, quor_dht_search* sr, quor_dht_search_node* n);
// Whether every live node among the closest that holds a token has answered
// the search's put.
bool quor_dht_search_put_answered(const quor_dht_search* sr);
void quor_dht_search_step(quor_dht_engine* e, quor_dht_search* sr, quor_dht_callback cb, void* closure);
// Expiry of old searches (event 3/4 for those not done) and the due steps.
void quor_dht_searches_expire(quor_dht_engine* e, quor_dht_callback cb, void* closure);
void quor_dht_searches_run(quor_dht_engine* e, quor_dht_callback cb, void* closure);
void quor_dht_searches_free(quor_dht_engine* e);
