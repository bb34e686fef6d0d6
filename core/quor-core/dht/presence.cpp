/*
 * Builds, signs and reads presence blobs, each a CBOR record followed by its signature. Encoding
 * writes the record into a local buffer, signs it together with the label and timestamp, and
 * copies out both parts. Both public readers go through read_signed, which proves only that the
 * record is consistent with the key inside it. The check for storing nodes then compares target
 * and seq, and the check for readers compares the uid and the signer keys they already hold.
 */
#include "quor-core/dht/presence.h"

#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/status.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"

const uint8_t QUOR_PRESENCE_LABEL[8] = {'q', 'u', 'o', 'r', 'p', 'r', 's', '1'};

namespace {

constexpr size_t kSigLen = 64;
constexpr size_t kTransportTextMax = 127;

// label || ts big-endian || record
size_t signed_message(uint64_t ts, const uint8_t* record, size_t len, uint8_t* out) {
  memcpy(out, QUOR_PRESENCE_LABEL, 8);
  for (int i = 0; i < 8; i++) out[8 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  memcpy(out + 16, record, len);
  return 16 + len;
}

// On failure *out keeps its value, which lets read_signed ignore the result for the optional "f"
// and leave it 0.
bool read_uint(const quor_cbor_value* v, uint64_t* out) {
  uint64_t arg;
  bool negative;
  if (quor_cbor_value_type(v) != CBOR_TYPE_INTEGER || quor_cbor_value_get_int_parts(v, &arg, &negative) != 0 ||
      negative)
    return false;
  *out = arg;
  return true;
}

// Lenient on purpose of reading: a missing or malformed part leaves zeros, a short hid is padded
// with zeros and a long one is cut. When several relay transports parse, the last one wins.
void read_host(const quor_cbor_value* map, quor_dht_presence_host* h) {
  memset(h, 0, sizeof *h);
  quor_cbor_value v;
  size_t n = 0;
  if (quor_cbor_map_find(map, "hid", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES) {
    const uint8_t* d = quor_cbor_bytes_ref(&v, &n);
    if (d) memcpy(h->hid, d, n < 32 ? n : 32);
  }
  quor_cbor_value t, it;
  if (quor_cbor_map_find(map, "t", &t) != 0 || quor_cbor_enter_array(&t, &it) != 0) return;
  while (!quor_cbor_at_end(&it)) {
    if (quor_cbor_value_type(&it) == CBOR_TYPE_TEXT) {
      const uint8_t* d;
      uint64_t len;
      if (quor_cbor_value_string_ref(&it, &d, &len) == 0) {
        // CBOR text carries its length and no terminator, so it is copied and terminated before
        // the string functions see it. Longer text is cut at 127 bytes.
        char text[kTransportTextMax + 1];
        size_t k = len < kTransportTextMax ? static_cast<size_t>(len) : kTransportTextMax;
        memcpy(text, d, k);
        text[k] = 0;
        char addr[QUOR_PRESENCE_RELAY_MAX + 1];
        uint16_t port;
        if (strncmp(text, "relay://", 8) == 0 && quor_dht_presence_split_relay(text, true, addr, &port)) {
          memcpy(h->relay, addr, sizeof addr);
          h->relay_port = port;
        }
      }
    }
    if (quor_cbor_next(&it) != 0) return;
  }
}

}  // namespace

void quor_dht_presence_target(const uint8_t uid[32], const uint8_t sid[32], uint8_t out[32]) {
  uint8_t in[72];
  memcpy(in, uid, 32);
  memcpy(in + 32, QUOR_PRESENCE_LABEL, 8);
  memcpy(in + 40, sid, 32);
  mbedtls_sha256_ret(in, sizeof in, out, 0);
}

bool quor_dht_presence_split_relay(const char* text, bool has_scheme, char addr[QUOR_PRESENCE_RELAY_MAX + 1],
                                   uint16_t* port) {
  const char* s = has_scheme ? text + 8 : text;
  // Taking the last colon lets an address contain colons itself: "[::1]:4000" gives "[::1]" and
  // 4000.
  const char* colon = strrchr(s, ':');
  if (!colon) return false;
  size_t n = static_cast<size_t>(colon - s);
  if (n > QUOR_PRESENCE_RELAY_MAX) n = QUOR_PRESENCE_RELAY_MAX;
  memcpy(addr, s, n);
  addr[n] = 0;
  // A port above 65535 or without digits ends up as 0, which the encoder treats as no relay.
  unsigned long p = strtoul(colon + 1, nullptr, 10);
  *port = p <= 65535 ? static_cast<uint16_t>(p) : 0;
  return true;
}

// The caller must set sid to the SHA-256 of pk and pass the private key belonging to pk; neither
// is checked here, but read_signed refuses a blob that breaks either rule.
int quor_dht_presence_encode(const quor_dht_presence_record* rec, const uint8_t privkey[64], uint8_t* out,
                             size_t cap) {
  uint8_t record[QUOR_PRESENCE_RECORD_MAX];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, record, sizeof record);
  quor_cbor_put_int(&w, "v", 3);
  quor_cbor_put_bytes(&w, "uid", rec->uid, 32);
  quor_cbor_put_bytes(&w, "sid", rec->sid, 32);
  quor_cbor_put_bytes(&w, "pk", rec->pk, 32);
  quor_cbor_put_int64(&w, "ts", static_cast<int64_t>(rec->ts));
  quor_cbor_put_int(&w, "f", 3);
  quor_cbor_open_array(&w, "hosts");
  for (int i = 0; i < rec->host_count && i < QUOR_PRESENCE_HOSTS_MAX; i++) {
    const quor_dht_presence_host& h = rec->hosts[i];
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "hid", h.hid, 32);
    quor_cbor_open_array(&w, "t");
    if (h.relay[0] && h.relay_port != 0) {
      // The longest text is 8 + 63 + 1 + 5 bytes plus the terminator, 78 in all, within the 83
      // reserved.
      char t[QUOR_PRESENCE_RELAY_MAX + 20];
      snprintf(t, sizeof t, "relay://%s:%u", h.relay, h.relay_port);
      quor_cbor_add_text(&w, t);
    }
    quor_cbor_close_array(&w);
    quor_cbor_close(&w);
  }
  quor_cbor_close_array(&w);
  size_t len = quor_cbor_writer_finish(&w);
  // Both limits are tested before the first write to out, so a failed call leaves it untouched.
  if (len == 0 || len + kSigLen > cap) return QUOR_ERR_FULL;
  uint8_t msg[16 + QUOR_PRESENCE_RECORD_MAX];
  size_t mlen = signed_message(rec->ts, record, len, msg);
  memcpy(out, record, len);
  quor_ed25519_sign(out + len, msg, mlen, privkey);
  return static_cast<int>(len + kSigLen);
}

namespace {

bool read_id(const quor_cbor_value* top, const char* key, uint8_t out[32]) {
  quor_cbor_value v;
  size_t n = 0;
  if (quor_cbor_map_find(top, key, &v) != 0) return false;
  const uint8_t* d = quor_cbor_bytes_ref(&v, &n);
  if (!d || n != 32) return false;
  memcpy(out, d, 32);
  return true;
}

// Reads the record and checks its signature with its own key: true with *out
// filled when the blob is a record its pk signed and sid names.
bool read_signed(const uint8_t* blob, size_t len, quor_dht_presence_record* out) {
  if (len <= kSigLen) return false;
  size_t rlen = len - kSigLen;
  // This bound also keeps the copy into msg below within its 16 + 800 bytes.
  if (rlen > QUOR_PRESENCE_RECORD_MAX) return false;
  const uint8_t* record = blob;
  const uint8_t* sig = blob + rlen;

  quor_dht_presence_record rec{};
  quor_cbor_reader r;
  quor_cbor_value top, v;
  if (quor_cbor_reader_init(&r, record, rlen) != 0) return false;
  top = r.top;
  if (quor_cbor_value_type(&top) != CBOR_TYPE_MAP) return false;
  uint64_t version = 0;
  if (quor_cbor_map_find(&top, "v", &v) != 0 || !read_uint(&v, &version) || version != 3) return false;
  if (!read_id(&top, "uid", rec.uid) || !read_id(&top, "sid", rec.sid) || !read_id(&top, "pk", rec.pk)) return false;
  uint8_t key_id[32];
  mbedtls_sha256_ret(rec.pk, 32, key_id, 0);
  // Ties sid to pk. Since the target is derived from uid and sid, a different key cannot produce a
  // valid record for the same target.
  if (memcmp(key_id, rec.sid, 32) != 0) return false;
  if (quor_cbor_map_find(&top, "ts", &v) != 0 || !read_uint(&v, &rec.ts)) return false;
  if (quor_cbor_map_find(&top, "f", &v) == 0) read_uint(&v, &rec.f);
  quor_cbor_value hosts, it;
  if (quor_cbor_map_find(&top, "hosts", &hosts) == 0 && quor_cbor_enter_array(&hosts, &it) == 0) {
    // Hosts after the eighth are skipped but still covered by the signature. Elements that are not
    // maps take no slot.
    while (!quor_cbor_at_end(&it) && rec.host_count < QUOR_PRESENCE_HOSTS_MAX) {
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) read_host(&it, &rec.hosts[rec.host_count++]);
      if (quor_cbor_next(&it) != 0) break;
    }
  }

  uint8_t msg[16 + QUOR_PRESENCE_RECORD_MAX];
  size_t mlen = signed_message(rec.ts, record, rlen, msg);
  // The signature is checked over the bytes as received, not over a new encoding, so fields this
  // reader does not know are covered too.
  if (quor_ed25519_verify(sig, msg, mlen, rec.pk) != 1) return false;
  *out = rec;
  return true;
}

}  // namespace

bool quor_dht_presence_check(const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t len) {
  quor_dht_presence_record rec;
  // Requiring seq to equal the signed ts stops anyone from raising the seq of a copied blob to
  // outrank newer records.
  if (!read_signed(blob, len, &rec) || rec.ts != seq) return false;
  uint8_t want[32];
  quor_dht_presence_target(rec.uid, rec.sid, want);
  return memcmp(want, target, 32) == 0;
}

bool quor_dht_presence_verify(const uint8_t* blob, size_t len, const uint8_t uid[32], const uint8_t (*pubkeys)[32],
                              int num_keys, quor_dht_presence_record* out) {
  quor_dht_presence_record rec;
  if (!read_signed(blob, len, &rec) || memcmp(rec.uid, uid, 32) != 0) return false;
  // With no keys the loop does not run and the record is refused, however valid its signature.
  for (int i = 0; i < num_keys; i++) {
    if (memcmp(pubkeys[i], rec.pk, 32) != 0) continue;
    *out = rec;
    return true;
  }
  return false;
}
