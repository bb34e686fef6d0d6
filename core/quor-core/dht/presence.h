// Signed presence records: where an identity's public hosts can be reached,
// stored as a DHT mutable item under SHA-256(uid || label || sid) with
// seq = ts, one item per signer key of the identity.
//
// Blob: the CBOR record {v: 3, uid, sid, pk, ts, f: 3, hosts: [{hid, t:
// ["relay://a:p"]}]} (at most 800 bytes), then the 64-byte Ed25519 signature
// over label || ts (8 bytes, big-endian) || record. pk is the signing key and
// sid its SHA-256. Any node can check that a blob is what its target claims
// (quor_dht_presence_check): only the holder of a key can write or outrank
// the item under that key's target. Whether the key is the identity's is
// known only to those who hold its signers: a reader accepts the record only
// when pk is one of the signers it already holds for the identity.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int QUOR_PRESENCE_HOSTS_MAX = 8;
constexpr size_t QUOR_PRESENCE_RECORD_MAX = 800;
constexpr size_t QUOR_PRESENCE_RELAY_MAX = 63;
// The same 8 bytes in every core.
extern const uint8_t QUOR_PRESENCE_LABEL[8];

struct quor_dht_presence_host {
  uint8_t hid[32];
  char relay[QUOR_PRESENCE_RELAY_MAX + 1];  // empty: no relay
  uint16_t relay_port;
};

struct quor_dht_presence_record {
  uint8_t uid[32];
  uint8_t sid[32];
  uint8_t pk[32];
  uint64_t ts;
  uint64_t f;
  int host_count;
  quor_dht_presence_host hosts[QUOR_PRESENCE_HOSTS_MAX];
};

// The mutable item's target for an identity's signer (sid: SHA-256 of its key).
void quor_dht_presence_target(const uint8_t uid[32], const uint8_t sid[32], uint8_t out[32]);

// "relay://addr:port" (or "addr:port") cut at its last ':' into address (at
// most 63 bytes) and port; false without a ':'.
bool quor_dht_presence_split_relay(const char* text, bool has_scheme, char addr[QUOR_PRESENCE_RELAY_MAX + 1],
                                   uint16_t* port);

// Writes the blob of rec (uid, sid, pk and ts as given; v and f are 3) signed
// with the key pair; its length, or QUOR_ERR_FULL when the record does not
// encode in 800 bytes or the blob does not fit cap.
int quor_dht_presence_encode(const quor_dht_presence_record* rec, const uint8_t privkey[64], uint8_t* out,
                             size_t cap);

// What a storing node can know: the blob is a record whose pk hashes to its
// sid, whose uid and sid give target, whose ts is seq, and whose signature
// verifies with pk.
bool quor_dht_presence_check(const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t len);

// Reads and verifies a blob of identity uid against its signer public keys;
// true with *out filled only for a valid record of uid signed by one of them.
bool quor_dht_presence_verify(const uint8_t* blob, size_t len, const uint8_t uid[32], const uint8_t (*pubkeys)[32],
                              int num_keys, quor_dht_presence_record* out);
