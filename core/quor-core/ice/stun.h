// STUN messages (RFC 5389) as ICE uses them: Binding requests, answers and
// indications with the attributes of connectivity checks. The reader never
// trusts a length it has not checked against the datagram; the integrity and
// fingerprint checks are separate calls because only the receiver knows the
// password.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t QUOR_STUN_COOKIE = 0x2112A442;
constexpr size_t QUOR_STUN_HEADER = 20;
constexpr size_t QUOR_STUN_MAX = 1200;
constexpr size_t QUOR_STUN_USERNAME_MAX = 128;

enum quor_stun_class : uint16_t {
  QUOR_STUN_BINDING_REQUEST = 0x0001,
  QUOR_STUN_BINDING_INDICATION = 0x0011,
  QUOR_STUN_BINDING_SUCCESS = 0x0101,
  QUOR_STUN_BINDING_ERROR = 0x0111,
};

enum quor_stun_attr : uint16_t {
  QUOR_STUN_MAPPED_ADDRESS = 0x0001,
  QUOR_STUN_USERNAME = 0x0006,
  QUOR_STUN_MESSAGE_INTEGRITY = 0x0008,
  QUOR_STUN_ERROR_CODE = 0x0009,
  QUOR_STUN_XOR_MAPPED_ADDRESS = 0x0020,
  QUOR_STUN_PRIORITY = 0x0024,
  QUOR_STUN_USE_CANDIDATE = 0x0025,
  QUOR_STUN_FINGERPRINT = 0x8028,
  QUOR_STUN_ICE_CONTROLLED = 0x8029,
  QUOR_STUN_ICE_CONTROLLING = 0x802A,
};

// An IPv4 address and port, both in host order.
struct quor_ipv4 {
  uint32_t addr;
  uint16_t port;
};

struct quor_stun_message {
  uint16_t type;
  uint8_t txid[12];
  bool has_mapped;
  quor_ipv4 mapped;  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  char username[QUOR_STUN_USERNAME_MAX + 1];
  bool has_username;
  uint32_t priority;
  bool has_priority;
  bool use_candidate;
  bool controlling, controlled;
  uint64_t tie_breaker;
  uint16_t error_code;
  // Offset of MESSAGE-INTEGRITY and of FINGERPRINT from the start (0: absent).
  size_t integrity_at, fingerprint_at;
};

// True when the datagram starts like a STUN message (top bits, cookie).
bool quor_stun_is_message(const uint8_t* d, size_t len);
// Reads a message; 0, or -1 when it is malformed (lengths, padding, an
// attribute that runs past the end, an address family other than IPv4).
int quor_stun_parse(const uint8_t* d, size_t len, quor_stun_message* out);
// MESSAGE-INTEGRITY of a parsed message checked with the key (the password).
bool quor_stun_check_integrity(const uint8_t* d, size_t len, const quor_stun_message& m, const char* key);
bool quor_stun_check_fingerprint(const uint8_t* d, size_t len, const quor_stun_message& m);

// Builds one message in a caller's buffer of QUOR_STUN_MAX bytes.
struct quor_stun_writer {
  uint8_t* buf;
  size_t len;
  bool failed;
};
void quor_stun_begin(quor_stun_writer* w, uint8_t* buf, uint16_t type, const uint8_t txid[12]);
void quor_stun_add_xor_address(quor_stun_writer* w, const quor_ipv4& a);
void quor_stun_add_username(quor_stun_writer* w, const char* username);
void quor_stun_add_u32(quor_stun_writer* w, uint16_t attr, uint32_t v);
void quor_stun_add_u64(quor_stun_writer* w, uint16_t attr, uint64_t v);
void quor_stun_add_flag(quor_stun_writer* w, uint16_t attr);
void quor_stun_add_error(quor_stun_writer* w, uint16_t code, const char* reason);
// MESSAGE-INTEGRITY (HMAC-SHA1 with key), then FINGERPRINT; key may be null
// (no integrity). The final length, or 0 when the message did not fit.
size_t quor_stun_finish(quor_stun_writer* w, const char* key);
