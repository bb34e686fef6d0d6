// DHT messages on the wire: bencoded dictionaries over UDP with 32-byte ids,
// 4-byte transaction ids, 8-byte write tokens and the two mutable-item queries.
//
// The reader is a real bencode parser with bounded lengths and depth: a value
// is only ever read from its own key of the message's own dictionary, so bytes
// inside a blob or a token can never plant a field. Values outside their
// accepted range read as absent.
//
// Builders write one whole message into the caller's buffer (keys in ascending
// byte order) and return its length, or QUOR_ERR_FULL when it would not fit
// (QUOR_ERR_SIZE for a blob not of 1 to 1152 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t QUOR_DHT_ID_LEN = 32;
constexpr size_t QUOR_DHT_TID_LEN = 4;
constexpr size_t QUOR_DHT_TOKEN_LEN = 8;
constexpr size_t QUOR_DHT_BLOB_MAX = 1152;
constexpr size_t QUOR_DHT_NODE4_LEN = 38;  // id, IPv4 address, port
constexpr size_t QUOR_DHT_NODE6_LEN = 50;  // id, IPv6 address, port
constexpr size_t QUOR_DHT_NODES_MAX = 608;   // 16 IPv4 entries
constexpr size_t QUOR_DHT_NODES6_MAX = 800;  // 16 IPv6 entries
constexpr size_t QUOR_DHT_TID_MAX = 15;
constexpr size_t QUOR_DHT_READ_TOKEN_MAX = 127;
constexpr size_t QUOR_DHT_VALUES_MAX = 2048;  // bytes of peer values per family
constexpr size_t QUOR_DHT_DATAGRAM_MAX = 2047;
constexpr size_t QUOR_DHT_SMALL_MSG = 512;
constexpr size_t QUOR_DHT_LARGE_MSG = 2048;
constexpr int QUOR_DHT_REPLY_NODES = 8;   // entries per family in a nodes reply
constexpr int QUOR_DHT_REPLY_VALUES = 50;  // peer values in a nodes reply
constexpr int QUOR_DHT_ERROR_CODE = 203;

enum quor_dht_msg_kind {
  QUOR_DHT_MSG_ERROR = 0,  // an error message, never processed
  QUOR_DHT_MSG_REPLY,
  QUOR_DHT_MSG_PING,
  QUOR_DHT_MSG_FIND_NODE,
  QUOR_DHT_MSG_GET_PEERS,
  QUOR_DHT_MSG_ANNOUNCE_PEER,
  QUOR_DHT_MSG_GET_MUTABLE,
  QUOR_DHT_MSG_PUT_MUTABLE,
};

// One received message. Lengths of 0 mean absent.
struct quor_dht_message {
  quor_dht_msg_kind kind;
  uint8_t tid[QUOR_DHT_TID_MAX];
  size_t tid_len;
  uint8_t id[QUOR_DHT_ID_LEN];  // the sender's id, always present and not zero
  bool has_info_hash;
  uint8_t info_hash[QUOR_DHT_ID_LEN];
  bool has_target;
  uint8_t target[QUOR_DHT_ID_LEN];
  uint16_t port;  // 0 when absent
  bool implied_port;
  uint8_t token[QUOR_DHT_READ_TOKEN_MAX];
  size_t token_len;
  uint8_t nodes[QUOR_DHT_NODES_MAX];
  size_t nodes_len;
  uint8_t nodes6[QUOR_DHT_NODES6_MAX];
  size_t nodes6_len;
  uint8_t values[QUOR_DHT_VALUES_MAX];  // 6-byte IPv4 peer values
  size_t values_len;
  uint8_t values6[QUOR_DHT_VALUES_MAX];  // 18-byte IPv6 peer values
  size_t values6_len;
  bool has_want;
  bool want4, want6;
  bool has_seq;
  uint64_t seq;
  uint8_t blob[QUOR_DHT_BLOB_MAX];
  size_t blob_len;
  bool has_stored;  // the answer to a put: whether the node kept the item
  bool stored;
};

enum quor_dht_parse_result {
  QUOR_DHT_PARSE_OK = 0,
  QUOR_DHT_PARSE_TRUNCATED,    // a declared length runs past the datagram
  QUOR_DHT_PARSE_UNPARSEABLE,  // not a message of this protocol
};

// Reads one datagram of len bytes into *m.
quor_dht_parse_result quor_dht_parse(const uint8_t* data, size_t len, quor_dht_message* m);

// What every builder needs: the transaction id and the version (nullptr when
// the host supplied none).
struct quor_dht_envelope {
  const uint8_t* tid;
  size_t tid_len;
  const uint8_t* version;  // 4 bytes or nullptr
};

// Node lists and peer values of a nodes reply or mutable response.
struct quor_dht_reply_nodes {
  const uint8_t* nodes;
  size_t nodes_len;
  const uint8_t* nodes6;
  size_t nodes6_len;
  const uint8_t* token;
  size_t token_len;
  // Peer values, each 6 (IPv4) or 18 (IPv6) bytes long; at most 50.
  const uint8_t* const* values;
  const size_t* value_lens;
  int num_values;
};

int quor_dht_build_ping(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32]);
// want: bit 1 "n4", bit 2 "n6"; 0 sends no want list.
int quor_dht_build_find_node(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                             const uint8_t target[32], int want);
int quor_dht_build_get_peers(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                             const uint8_t info_hash[32]);
int quor_dht_build_announce_peer(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                                 const uint8_t info_hash[32], uint16_t port, const uint8_t* token, size_t token_len);
int quor_dht_build_get_mutable(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                               const uint8_t target[32]);
int quor_dht_build_put_mutable(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                               const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t blob_len,
                               const uint8_t* token, size_t token_len);
int quor_dht_build_pong(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32]);
// The answer to a put_mutable: a pong that says whether the item was kept.
int quor_dht_build_put_answer(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                              bool stored);
// The nodes reply (find_node, get_peers).
int quor_dht_build_nodes(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                         const quor_dht_reply_nodes& r);
// The mutable response: the stored item when blob_len > 0.
int quor_dht_build_mutable_response(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                                    const quor_dht_reply_nodes& r, uint64_t seq, const uint8_t* blob,
                                    size_t blob_len);
int quor_dht_build_error(uint8_t* out, size_t cap, const quor_dht_envelope& env, int code, const char* message);
