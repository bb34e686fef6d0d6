/*
 * Reads and writes STUN messages in plain byte buffers, with no socket or state of its own. For
 * reading, quor_stun_parse checks the layout once and records where the integrity and fingerprint
 * attributes begin; the two check functions rely on those offsets and need the same datagram. For
 * writing, quor_stun_begin lays down the header, the add functions append padded attributes
 * through add_attr, and quor_stun_finish comes last because it seals what was written before it. A
 * writer that runs out of room stays failed, so the length from quor_stun_finish is the one result
 * to look at.
 */
#include "quor-core/ice/stun.h"

#include <cstring>

#include <mbedtls/md.h>

namespace {

// Applied to the CRC both when writing and when checking; a change on one side alone would make
// every fingerprint fail.
constexpr uint32_t kFingerprintXor = 0x5354554E;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Bit-by-bit CRC-32 without a table. 0u - (c & 1) is all ones when the low bit is set and zero
// otherwise, which applies the polynomial without a branch.
uint32_t crc32(const uint8_t* d, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= d[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

bool hmac_sha1(const char* key, const uint8_t* d, size_t n, uint8_t out[20]) {
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  return md && mbedtls_md_hmac(md, reinterpret_cast<const unsigned char*>(key), strlen(key), d, n, out) == 0;
}

// The header length field as it must read while the attribute at `at` is
// computed: everything up to and including that attribute.
void set_length(uint8_t* buf, size_t through) { put16(buf + 2, static_cast<uint16_t>(through - QUOR_STUN_HEADER)); }

// Gives port and address in host order. The XORed form masks the port with the upper half of the
// cookie: port 40000 (0x9C40) travels as 0xBD52, and the same XOR with 0x2112 brings it back.
bool read_address(const uint8_t* v, size_t n, bool xored, const uint8_t* header, quor_ipv4* out) {
  if (n < 8 || v[1] != 0x01) return false;  // IPv4 only
  uint16_t port = get16(v + 2);
  uint32_t addr = get32(v + 4);
  if (xored) {
    port = static_cast<uint16_t>(port ^ (QUOR_STUN_COOKIE >> 16));
    addr ^= QUOR_STUN_COOKIE;
  }
  (void)header;
  out->addr = addr;
  out->port = port;
  return true;
}

}  // namespace

bool quor_stun_is_message(const uint8_t* d, size_t len) {
  // The length test must come first: it keeps the reads of byte 0 and of the cookie inside the
  // datagram.
  return d && len >= QUOR_STUN_HEADER && (d[0] & 0xC0) == 0 && get32(d + 4) == QUOR_STUN_COOKIE;
}

int quor_stun_parse(const uint8_t* d, size_t len, quor_stun_message* m) {
  if (!quor_stun_is_message(d, len)) return -1;
  size_t body = get16(d + 2);
  // Attributes are padded to four bytes, so the body is a multiple of four, and it must fill the
  // datagram exactly: neither a cut message nor trailing bytes pass.
  if (body % 4 != 0 || QUOR_STUN_HEADER + body != len) return -1;
  memset(m, 0, sizeof *m);
  m->type = get16(d);
  memcpy(m->txid, d + 8, 12);
  size_t at = QUOR_STUN_HEADER;
  bool have_xor = false;
  while (at < len) {
    if (len - at < 4) return -1;
    uint16_t type = get16(d + at);
    size_t n = get16(d + at + 2);
    // The length field counts the value without its padding: a value of 5 bytes occupies 8.
    size_t padded = (n + 3) & ~static_cast<size_t>(3);
    // Compared with what is left instead of adding to the offset; the check above guarantees that
    // len - at - 4 does not wrap.
    if (padded > len - at - 4) return -1;
    const uint8_t* v = d + at + 4;
    // Nothing but a fingerprint may follow the integrity, and nothing the fingerprint.
    if (m->fingerprint_at) return -1;
    if (m->integrity_at && type != QUOR_STUN_FINGERPRINT) return -1;
    switch (type) {
      case QUOR_STUN_XOR_MAPPED_ADDRESS:
        if (!read_address(v, n, true, d, &m->mapped)) return -1;
        m->has_mapped = have_xor = true;
        break;
      case QUOR_STUN_MAPPED_ADDRESS:
        // The XORed address wins in either order: a plain one that comes later is skipped, one
        // that came earlier is overwritten.
        if (!have_xor) {
          if (!read_address(v, n, false, d, &m->mapped)) return -1;
          m->has_mapped = true;
        }
        break;
      case QUOR_STUN_USERNAME:
        if (n > QUOR_STUN_USERNAME_MAX) return -1;
        memcpy(m->username, v, n);
        m->username[n] = 0;
        // A zero byte inside the name would make the C string shorter than the attribute, so such
        // a message is refused.
        if (strlen(m->username) != n) return -1;
        m->has_username = true;
        break;
      case QUOR_STUN_PRIORITY:
        if (n != 4) return -1;
        m->priority = get32(v);
        m->has_priority = true;
        break;
      case QUOR_STUN_USE_CANDIDATE:
        if (n != 0) return -1;
        m->use_candidate = true;
        break;
      case QUOR_STUN_ICE_CONTROLLING:
      case QUOR_STUN_ICE_CONTROLLED:
        if (n != 8) return -1;
        m->tie_breaker = static_cast<uint64_t>(get32(v)) << 32 | get32(v + 4);
        (type == QUOR_STUN_ICE_CONTROLLING ? m->controlling : m->controlled) = true;
        break;
      case QUOR_STUN_ERROR_CODE:
        if (n < 4) return -1;
        // The hundreds digit and the remainder are stored apart: 4 and 87 give 487.
        m->error_code = static_cast<uint16_t>((v[2] & 0x07) * 100 + v[3]);
        break;
      case QUOR_STUN_MESSAGE_INTEGRITY:
        if (n != 20) return -1;
        // Only the position is kept here. Attributes start at offset 20 or later, which leaves 0
        // free to mean absent.
        m->integrity_at = at;
        break;
      case QUOR_STUN_FINGERPRINT:
        if (n != 4) return -1;
        m->fingerprint_at = at;
        break;
      default:
        // Unknown comprehension-required attributes make a request unusable;
        // an answer or an indication may carry what it likes.
        if (type < 0x8000 && m->type == QUOR_STUN_BINDING_REQUEST) return -1;
        break;
    }
    at += 4 + padded;
  }
  return 0;
}

// The MAC covers the bytes before the attribute, with a header length that ends at the attribute.
// A fingerprint behind it makes the received length larger, hence the patched copy: with integrity
// at offset 60 the copy's length reads 60 + 24 - 20 = 64, while the datagram's reads 72.
bool quor_stun_check_integrity(const uint8_t* d, size_t len, const quor_stun_message& m, const char* key) {
  if (!m.integrity_at || m.integrity_at + 24 > len || !key) return false;
  uint8_t copy[QUOR_STUN_MAX];
  if (len > sizeof copy) return false;
  memcpy(copy, d, m.integrity_at);
  set_length(copy, m.integrity_at + 24);
  uint8_t mac[20];
  if (!hmac_sha1(key, copy, m.integrity_at, mac)) return false;
  uint8_t diff = 0;
  // Collects the differences of all 20 bytes instead of stopping at the first, so the time taken
  // does not tell how many bytes matched.
  for (int i = 0; i < 20; i++) diff = static_cast<uint8_t>(diff | (mac[i] ^ d[m.integrity_at + 4 + i]));
  return diff == 0;
}

bool quor_stun_check_fingerprint(const uint8_t* d, size_t len, const quor_stun_message& m) {
  // The fingerprint takes 8 bytes and must end the datagram. The header length then already
  // includes it, so no patched copy is needed here.
  if (!m.fingerprint_at || m.fingerprint_at + 8 != len) return false;
  return (crc32(d, m.fingerprint_at) ^ kFingerprintXor) == get32(d + m.fingerprint_at + 4);
}

void quor_stun_begin(quor_stun_writer* w, uint8_t* buf, uint16_t type, const uint8_t txid[12]) {
  w->buf = buf;
  w->len = QUOR_STUN_HEADER;
  w->failed = false;
  put16(buf, type);
  put16(buf + 2, 0);
  put32(buf + 4, QUOR_STUN_COOKIE);
  memcpy(buf + 8, txid, 12);
}

namespace {

// Reserves one attribute and returns its zeroed value area, or null once the writer has failed.
// The length field gets the unpadded size, while w->len moves past the padding: a 5-byte value
// takes 4 + 8 = 12 bytes.
uint8_t* add_attr(quor_stun_writer* w, uint16_t type, size_t n) {
  size_t padded = (n + 3) & ~static_cast<size_t>(3);
  if (w->failed || w->len + 4 + padded > QUOR_STUN_MAX) {
    w->failed = true;
    return nullptr;
  }
  uint8_t* p = w->buf + w->len;
  put16(p, type);
  put16(p + 2, static_cast<uint16_t>(n));
  memset(p + 4, 0, padded);
  w->len += 4 + padded;
  return p + 4;
}

}  // namespace

void quor_stun_add_xor_address(quor_stun_writer* w, const quor_ipv4& a) {
  uint8_t* v = add_attr(w, QUOR_STUN_XOR_MAPPED_ADDRESS, 8);
  if (!v) return;
  v[1] = 0x01;
  put16(v + 2, static_cast<uint16_t>(a.port ^ (QUOR_STUN_COOKIE >> 16)));
  put32(v + 4, a.addr ^ QUOR_STUN_COOKIE);
}

void quor_stun_add_username(quor_stun_writer* w, const char* username) {
  size_t n = strlen(username);
  if (n > QUOR_STUN_USERNAME_MAX) {
    w->failed = true;
    return;
  }
  uint8_t* v = add_attr(w, QUOR_STUN_USERNAME, n);
  if (v) memcpy(v, username, n);
}

void quor_stun_add_u32(quor_stun_writer* w, uint16_t attr, uint32_t value) {
  if (uint8_t* v = add_attr(w, attr, 4)) put32(v, value);
}

void quor_stun_add_u64(quor_stun_writer* w, uint16_t attr, uint64_t value) {
  uint8_t* v = add_attr(w, attr, 8);
  if (!v) return;
  put32(v, static_cast<uint32_t>(value >> 32));
  put32(v + 4, static_cast<uint32_t>(value));
}

void quor_stun_add_flag(quor_stun_writer* w, uint16_t attr) { add_attr(w, attr, 0); }

void quor_stun_add_error(quor_stun_writer* w, uint16_t code, const char* reason) {
  size_t n = strlen(reason);
  uint8_t* v = add_attr(w, QUOR_STUN_ERROR_CODE, 4 + n);
  if (!v) return;
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  memcpy(v + 4, reason, n);
}

size_t quor_stun_finish(quor_stun_writer* w, const char* key) {
  if (key) {
    size_t at = w->len;
    uint8_t* v = add_attr(w, QUOR_STUN_MESSAGE_INTEGRITY, 20);
    if (!v) return 0;
    // The MAC covers the header too, so the length must be set before hashing. For a message with
    // no other attribute it reads 24 here and 32 once the fingerprint is added.
    set_length(w->buf, at + 24);
    if (!hmac_sha1(key, w->buf, at, v)) return 0;
  }
  size_t at = w->len;
  uint8_t* v = add_attr(w, QUOR_STUN_FINGERPRINT, 4);
  if (!v) return 0;
  // Set again before the CRC, which also covers the header; this is the length that gets sent.
  set_length(w->buf, at + 8);
  put32(v, crc32(w->buf, at) ^ kFingerprintXor);
  return w->failed ? 0 : w->len;
}
