/*
 * Turns received datagrams into quor_dht_message records and writes outgoing queries, replies and
 * errors. Parsing takes two passes: quor_dht_parse walks the outer dictionary, copies the
 * transaction id and remembers where the values of a, r, y and q lie, then picks the body from y
 * and q and has read_body take the fields out of it. The second pass is needed because keys in
 * ascending order put the body before the y that says how to read it. The read helpers share one
 * reader, whose cursor moves past what they consume and whose first fault becomes the parse
 * result. Builders append pieces to a writer in key order, and lack of room shows only in
 * finish().
 */
#include "quor-core/dht/wire.h"

#include "quor-core/base/status.h"

#include <cstdio>
#include <cstring>

namespace {

// ---- Reading -----------------------------------------------------------

constexpr int kMaxDepth = 8;

// A cursor over the half-open range p..end. The helpers move p forward only, and after one of them
// returns false the parse is over: fault holds the reason and p may stand in the middle of a
// value.
struct reader {
  const uint8_t* p;
  const uint8_t* end;
  quor_dht_parse_result fault = QUOR_DHT_PARSE_OK;

  // Returns false so that a helper can record a fault and leave in one statement. The first fault
  // is kept, so a later call cannot replace the original cause.
  bool fail(quor_dht_parse_result r) {
    if (fault == QUOR_DHT_PARSE_OK) fault = r;
    return false;
  }
  // False at the end of the input as well as on another byte, so a loop on !at('e') needs its own
  // end check to tell the two apart.
  bool at(char c) const { return p < end && *p == c; }
};

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// "<len>:<bytes>"; the bytes stay in the datagram.
bool read_string(reader& r, const uint8_t** s, size_t* n) {
  if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
  // A leading '-' or ':' is refused here, so a length has at least one digit and is never
  // negative.
  if (!is_digit(*r.p)) return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
  size_t len = 0;
  int digits = 0;
  while (r.p < r.end && is_digit(*r.p)) {
    // Leading zeros count as digits too. With at most six of them len stays at or below 999999, so
    // the sum below cannot overflow.
    if (++digits > 6) return r.fail(QUOR_DHT_PARSE_TRUNCATED);  // longer than any datagram
    len = len * 10 + static_cast<size_t>(*r.p - '0');
    r.p++;
  }
  if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
  if (*r.p != ':') return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
  r.p++;
  // Compares len with the bytes left instead of computing r.p + len, which could point beyond the
  // buffer. For "4:ping" len is 4 with 4 bytes left, so it passes; "5:ping" is truncated.
  if (len > static_cast<size_t>(r.end - r.p)) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
  *s = r.p;
  *n = len;
  r.p += len;
  return true;
}

// "i<digits>e"; *neg tells the sign, *mag the magnitude (false on overflow).
bool read_int(reader& r, bool* neg, uint64_t* mag) {
  if (!r.at('i')) return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
  r.p++;
  *neg = false;
  if (r.at('-')) {
    *neg = true;
    r.p++;
  }
  uint64_t v = 0;
  int digits = 0;
  while (r.p < r.end && is_digit(*r.p)) {
    uint64_t d = static_cast<uint64_t>(*r.p - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the digit
    // 5 still fits and gives UINT64_MAX, while for 6 the limit drops to 1844674407370955160 and
    // the number is refused.
    if (v > (UINT64_MAX - d) / 10) return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
    v = v * 10 + d;
    digits++;
    r.p++;
  }
  if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
  // Refuses "ie" and "i-e", which have no digits, and any other byte between the digits and the
  // closing e.
  if (digits == 0 || *r.p != 'e') return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
  r.p++;
  *mag = v;
  return true;
}

// Moves the cursor past one value of any type, checking its structure on the way. Lists and
// dictionaries recurse with depth + 1, and a value at depth 9 is refused, which bounds the stack a
// datagram can make this use. Callers pass 1 for the value of a key and 2 for an element of a list
// they walk themselves.
bool skip_value(reader& r, int depth) {
  if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
  if (depth > kMaxDepth) return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
  uint8_t c = *r.p;
  if (c == 'i') {
    bool neg;
    uint64_t v;
    return read_int(r, &neg, &v);
  }
  if (is_digit(c)) {
    const uint8_t* s;
    size_t n;
    return read_string(r, &s, &n);
  }
  if (c == 'l' || c == 'd') {
    r.p++;
    while (!r.at('e')) {
      if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
      // A dictionary entry is a string key and then a value. A key with no value, as in "d1:ae",
      // fails in the skip_value below, because 'e' starts no value.
      if (c == 'd') {
        const uint8_t* k;
        size_t kn;
        if (!read_string(r, &k, &kn)) return false;
      }
      if (!skip_value(r, depth + 1)) return false;
    }
    r.p++;
    return true;
  }
  return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
}

// Compares by length first, since k points into the datagram and has no terminating zero; "node"
// or "nodes6" therefore does not match "nodes".
bool key_is(const uint8_t* k, size_t n, const char* name) { return n == strlen(name) && memcmp(k, name, n) == 0; }

// A string value of min..max bytes copied into dst; any other value is
// skipped and leaves the field absent.
bool read_ranged(reader& r, uint8_t* dst, size_t min, size_t max, size_t* out_len) {
  if (r.p < r.end && is_digit(*r.p)) {
    const uint8_t* s;
    size_t n;
    if (!read_string(r, &s, &n)) return false;
    // A string of the wrong length is consumed but not copied, so dst keeps its old bytes and only
    // *out_len tells that they do not count. The parse goes on with the next key.
    if (n >= min && n <= max) {
      memcpy(dst, s, n);
      *out_len = n;
    } else {
      *out_len = 0;
    }
    return true;
  }
  return skip_value(r, 1);
}

// Accepts exactly 32 bytes. n starts at 0, so a value that is not a string, which read_ranged
// skips without touching n, also gives *has = false.
bool read_id(reader& r, uint8_t dst[32], bool* has) {
  size_t n = 0;
  if (!read_ranged(r, dst, 32, 32, &n)) return false;
  *has = n == 32;
  return true;
}

// An integer value of 1..65535 as a port; any other value gives 0.
bool read_port(reader& r, uint16_t* port) {
  *port = 0;
  if (!r.at('i')) return skip_value(r, 1);
  bool neg;
  uint64_t v;
  if (!read_int(r, &neg, &v)) return false;
  if (!neg && v >= 1 && v <= 65535) *port = static_cast<uint16_t>(v);
  return true;
}

// Sorts peer values into the two family buffers by their length alone, 6 or 18 bytes. Values are
// appended one after another, so the buffers hold packed entries with no separators.
bool read_values(reader& r, quor_dht_message* m) {
  if (!r.at('l')) return skip_value(r, 1);
  r.p++;
  while (!r.at('e')) {
    // Must come before the look at *r.p below, as at('e') is also false at the end of the input.
    if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
    if (!is_digit(*r.p)) {
      if (!skip_value(r, 2)) return false;
      continue;
    }
    const uint8_t* s;
    size_t n;
    if (!read_string(r, &s, &n)) return false;
    // A full buffer drops further values without failing the message. With 2048 bytes there is
    // room for 341 values of 6 bytes (2046) and 113 of 18 bytes (2034).
    if (n == 6 && m->values_len + 6 <= QUOR_DHT_VALUES_MAX) {
      memcpy(m->values + m->values_len, s, 6);
      m->values_len += 6;
    } else if (n == 18 && m->values6_len + 18 <= QUOR_DHT_VALUES_MAX) {
      memcpy(m->values6 + m->values6_len, s, 18);
      m->values6_len += 18;
    }  // other lengths are not peer values
  }
  r.p++;
  return true;
}

bool read_want(reader& r, quor_dht_message* m) {
  if (!r.at('l')) return skip_value(r, 1);
  r.p++;
  // Set as soon as the value proves to be a list, so an empty list or one with only unknown names
  // still counts as present, with want4 and want6 both false.
  m->has_want = true;
  while (!r.at('e')) {
    if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
    if (!is_digit(*r.p)) {
      if (!skip_value(r, 2)) return false;
      continue;
    }
    const uint8_t* s;
    size_t n;
    if (!read_string(r, &s, &n)) return false;
    if (key_is(s, n, "n4")) m->want4 = true;
    if (key_is(s, n, "n6")) m->want6 = true;
  }
  r.p++;
  return true;
}

// The arguments of a query or the values of a reply.
bool read_body(reader& r, quor_dht_message* m) {
  if (!r.at('d')) return r.fail(QUOR_DHT_PARSE_UNPARSEABLE);
  r.p++;
  while (!r.at('e')) {
    const uint8_t* k;
    size_t kn;
    if (!read_string(r, &k, &kn)) return false;
    bool ok;
    if (key_is(k, kn, "id")) {
      bool has = false;
      ok = read_id(r, m->id, &has);
      // Zeroes the id when this value was not a 32-byte string, even if an earlier id key had
      // filled it. The zero id is what makes quor_dht_parse refuse the message.
      if (!has) memset(m->id, 0, sizeof m->id);
    } else if (key_is(k, kn, "info_hash")) {
      ok = read_id(r, m->info_hash, &m->has_info_hash);
    } else if (key_is(k, kn, "target")) {
      ok = read_id(r, m->target, &m->has_target);
    } else if (key_is(k, kn, "port")) {
      ok = read_port(r, &m->port);
    } else if (key_is(k, kn, "implied_port")) {
      // Goes through read_port, so 1 to 65535 means true, while 0, a negative number, a larger one
      // such as 70000 or a value that is no integer means false.
      uint16_t v = 0;
      ok = read_port(r, &v);
      m->implied_port = v != 0;
    } else if (key_is(k, kn, "token")) {
      ok = read_ranged(r, m->token, 1, QUOR_DHT_READ_TOKEN_MAX, &m->token_len);
    } else if (key_is(k, kn, "nodes")) {
      ok = read_ranged(r, m->nodes, 1, QUOR_DHT_NODES_MAX, &m->nodes_len);
    } else if (key_is(k, kn, "nodes6")) {
      ok = read_ranged(r, m->nodes6, 1, QUOR_DHT_NODES6_MAX, &m->nodes6_len);
    } else if (key_is(k, kn, "values")) {
      ok = read_values(r, m);
    } else if (key_is(k, kn, "want")) {
      ok = read_want(r, m);
    } else if (key_is(k, kn, "seq")) {
      if (r.at('i')) {
        bool neg;
        uint64_t v;
        ok = read_int(r, &neg, &v);
        // A negative number is consumed but leaves seq absent, since the field is unsigned.
        if (ok && !neg) {
          m->has_seq = true;
          m->seq = v;
        }
      } else {
        ok = skip_value(r, 1);
      }
    } else if (key_is(k, kn, "blob")) {
      ok = read_ranged(r, m->blob, 1, QUOR_DHT_BLOB_MAX, &m->blob_len);
    } else if (key_is(k, kn, "stored")) {
      if (r.at('i')) {
        bool neg;
        uint64_t v;
        ok = read_int(r, &neg, &v);
        // Only 0 and 1 count as an answer; with another number has_stored is not set, so the
        // caller can tell "not kept" from "did not say".
        if (ok && !neg && v <= 1) {
          m->has_stored = true;
          m->stored = v == 1;
        }
      } else {
        ok = skip_value(r, 1);
      }
    } else {
      ok = skip_value(r, 1);
    }
    if (!ok) return false;
    if (r.p >= r.end) return r.fail(QUOR_DHT_PARSE_TRUNCATED);
  }
  r.p++;
  return true;
}

// A stretch of the datagram, not a copy, so it is valid only as long as the datagram is. A null p
// means that the key was not seen.
struct slice {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// The value of a top-level key, skipped over and remembered.
bool take_value(reader& r, slice* s) {
  // The slice includes the value's own encoding: for the value "4:ping" it holds those 6 bytes,
  // prefix and all, and for a dictionary it runs from 'd' to the matching 'e'.
  const uint8_t* start = r.p;
  if (!skip_value(r, 1)) return false;
  s->p = start;
  s->n = static_cast<size_t>(r.p - start);
  return true;
}

// ---- Writing -----------------------------------------------------------

struct writer {
  // The caller's buffer of cap bytes; len never passes cap, so cap - len in put cannot wrap. No
  // terminating zero is added.
  uint8_t* out;
  size_t cap;
  size_t len = 0;
  bool full = false;

  void put(const void* d, size_t n) {
    // Once a piece has not fitted, later ones are refused too, even if they are small enough.
    // Otherwise a message could go on after a gap and still look complete. Builders can thus
    // append without checking and look at the result once, in finish().
    if (full || n > cap - len) {
      full = true;
      return;
    }
    memcpy(out + len, d, n);
    len += n;
  }
  void raw(const char* s) { put(s, strlen(s)); }
  void str(const uint8_t* d, size_t n) {
    // Enough for the longest 64-bit length: 20 digits, the colon and the terminating zero take 22
    // bytes.
    char head[24];
    int h = snprintf(head, sizeof head, "%zu:", n);
    put(head, static_cast<size_t>(h));
    put(d, n);
  }
  void text(const char* s) { str(reinterpret_cast<const uint8_t*>(s), strlen(s)); }
  void uint(uint64_t v) {
    char num[24];
    snprintf(num, sizeof num, "i%llue", static_cast<unsigned long long>(v));
    raw(num);
  }
  int finish() const { return full ? QUOR_ERR_FULL : static_cast<int>(len); }
};

// The keys after the body: t, v, y.
void tail(writer& w, const quor_dht_envelope& env, const char* y) {
  w.raw("1:t");
  w.str(env.tid, env.tid_len);
  if (env.version) {
    w.raw("1:v");
    w.str(env.version, 4);
  }
  w.raw("1:y");
  w.text(y);
  w.raw("e");
}

// "d1:ad2:id32:<id>" and the query's remaining arguments follow.
void query_head(writer& w, const uint8_t id[32]) {
  w.raw("d1:ad2:id");
  w.str(id, 32);
}

// The first e closes the arguments that query_head opened; q then stands between a and t, where it
// sorts.
void query_tail(writer& w, const quor_dht_envelope& env, const char* name) {
  w.raw("e1:q");
  w.text(name);
  tail(w, env, "q");
}

// A query whose arguments are the own id and one more 32-byte id.
int one_id_query(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32], const char* key,
                 const uint8_t value[32], const char* name) {
  writer w{out, cap};
  query_head(w, id);
  w.raw(key);
  w.str(value, 32);
  query_tail(w, env, name);
  return w.finish();
}

// An empty list is left out altogether rather than sent as a string of length 0.
void node_lists(writer& w, const quor_dht_reply_nodes& r) {
  if (r.nodes_len > 0) {
    w.raw("5:nodes");
    w.str(r.nodes, r.nodes_len);
  }
  if (r.nodes6_len > 0) {
    w.raw("6:nodes6");
    w.str(r.nodes6, r.nodes6_len);
  }
}

void token(writer& w, const quor_dht_reply_nodes& r) {
  if (r.token_len > 0) {
    w.raw("5:token");
    w.str(r.token, r.token_len);
  }
}

}  // namespace

// Clears *m first, so fields that the datagram lacks read as absent. What is kept is copied, so *m
// does not depend on data after the return. On any result other than QUOR_DHT_PARSE_OK *m may be
// partly filled and must not be used.
quor_dht_parse_result quor_dht_parse(const uint8_t* data, size_t len, quor_dht_message* m) {
  memset(m, 0, sizeof *m);
  reader r{data, data + len};
  if (!r.at('d')) return QUOR_DHT_PARSE_UNPARSEABLE;
  r.p++;
  slice a, rv, y, q;
  while (!r.at('e')) {
    const uint8_t* k;
    size_t kn;
    if (!read_string(r, &k, &kn)) return r.fault;
    bool ok;
    if (key_is(k, kn, "t")) {
      const uint8_t* s;
      size_t n;
      if (r.p < r.end && is_digit(*r.p)) {
        ok = read_string(r, &s, &n);
        // A transaction id of 0 or more than 15 bytes does not fail the parse; it is just not
        // stored, so tid_len stays 0 unless an earlier t set it.
        if (ok && n >= 1 && n <= QUOR_DHT_TID_MAX) {
          memcpy(m->tid, s, n);
          m->tid_len = n;
        }
      } else {
        ok = skip_value(r, 1);
      }
    } else if (key_is(k, kn, "a")) {
      ok = take_value(r, &a);
    } else if (key_is(k, kn, "r")) {
      ok = take_value(r, &rv);
    } else if (key_is(k, kn, "y")) {
      ok = take_value(r, &y);
    } else if (key_is(k, kn, "q")) {
      ok = take_value(r, &q);
    } else {
      ok = skip_value(r, 1);
    }
    if (!ok) return r.fault;
    if (r.p >= r.end) return QUOR_DHT_PARSE_TRUNCATED;
  }

  // Compares the encoded text, so the expected strings carry their length prefix. An absent key
  // has n = 0 and fails the length test before memcmp sees its null pointer.
  auto slice_is = [](const slice& s, const char* text) {
    size_t n = strlen(text);
    return s.n == n && memcmp(s.p, text, n) == 0;
  };
  slice body;
  if (slice_is(y, "1:r")) {
    m->kind = QUOR_DHT_MSG_REPLY;
    body = rv;
  } else if (slice_is(y, "1:e")) {
    m->kind = QUOR_DHT_MSG_ERROR;
    // Returns before the body and the id check, so an error message carries only its kind and
    // transaction id, and m->id stays zero.
    return QUOR_DHT_PARSE_OK;
  } else if (slice_is(y, "1:q")) {
    static const struct {
      const char* name;
      quor_dht_msg_kind kind;
    } queries[] = {
        {"4:ping", QUOR_DHT_MSG_PING},
        {"9:find_node", QUOR_DHT_MSG_FIND_NODE},
        {"9:get_peers", QUOR_DHT_MSG_GET_PEERS},
        {"13:announce_peer", QUOR_DHT_MSG_ANNOUNCE_PEER},
        {"11:get_mutable", QUOR_DHT_MSG_GET_MUTABLE},
        {"11:put_mutable", QUOR_DHT_MSG_PUT_MUTABLE},
    };
    bool known = false;
    for (const auto& e : queries) {
      if (slice_is(q, e.name)) {
        m->kind = e.kind;
        known = true;
      }
    }
    if (!known) return QUOR_DHT_PARSE_UNPARSEABLE;
    body = a;
  } else {
    return QUOR_DHT_PARSE_UNPARSEABLE;
  }
  // The y key promised a body that the message does not hold, such as a query without a.
  if (!body.p) return QUOR_DHT_PARSE_UNPARSEABLE;
  // The slice was already walked by take_value, so its nesting and lengths hold; this second
  // reader is confined to it and cannot run on into the outer keys.
  reader br{body.p, body.p + body.n};
  if (!read_body(br, m)) return br.fault;
  static const uint8_t zero[32] = {0};
  // Catches an id that is missing, of the wrong length or all zero, as each of them leaves zeros
  // in m->id.
  if (memcmp(m->id, zero, 32) == 0) return QUOR_DHT_PARSE_UNPARSEABLE;
  return QUOR_DHT_PARSE_OK;
}

// With the transaction id "abcd" and no version this gives "d1:ad2:id32:", the 32 id bytes, then
// "e1:q4:ping1:t4:abcd1:y1:qe": 70 bytes. A version adds 9.
int quor_dht_build_ping(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32]) {
  writer w{out, cap};
  query_head(w, id);
  query_tail(w, env, "ping");
  return w.finish();
}

int quor_dht_build_find_node(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                             const uint8_t target[32], int want) {
  writer w{out, cap};
  query_head(w, id);
  w.raw("6:target");
  w.str(target, 32);
  // A want of 3 writes "4:wantl2:n42:n6e".
  if (want != 0) {
    w.raw("4:wantl");
    if (want & 1) w.raw("2:n4");
    if (want & 2) w.raw("2:n6");
    w.raw("e");
  }
  query_tail(w, env, "find_node");
  return w.finish();
}

int quor_dht_build_get_peers(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                             const uint8_t info_hash[32]) {
  return one_id_query(out, cap, env, id, "9:info_hash", info_hash, "get_peers");
}

int quor_dht_build_announce_peer(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                                 const uint8_t info_hash[32], uint16_t port, const uint8_t* tok, size_t tok_len) {
  writer w{out, cap};
  query_head(w, id);
  w.raw("9:info_hash");
  w.str(info_hash, 32);
  w.raw("4:port");
  w.uint(port);
  w.raw("5:token");
  w.str(tok, tok_len);
  query_tail(w, env, "announce_peer");
  return w.finish();
}

int quor_dht_build_get_mutable(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                               const uint8_t target[32]) {
  return one_id_query(out, cap, env, id, "6:target", target, "get_mutable");
}

int quor_dht_build_put_mutable(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                               const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t blob_len,
                               const uint8_t* tok, size_t tok_len) {
  // Checked before anything is written, so out is untouched on QUOR_ERR_SIZE. The upper limit is
  // the one read_body applies to a received blob.
  if (blob_len < 1 || blob_len > QUOR_DHT_BLOB_MAX) return QUOR_ERR_SIZE;
  writer w{out, cap};
  // Does not use query_head, because "blob" sorts before "id" and has to be written first.
  w.raw("d1:ad4:blob");
  w.str(blob, blob_len);
  w.raw("2:id");
  w.str(id, 32);
  w.raw("3:seq");
  w.uint(seq);
  w.raw("6:target");
  w.str(target, 32);
  w.raw("5:token");
  w.str(tok, tok_len);
  query_tail(w, env, "put_mutable");
  return w.finish();
}

int quor_dht_build_pong(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32]) {
  writer w{out, cap};
  w.raw("d1:rd2:id");
  w.str(id, 32);
  w.raw("e");
  tail(w, env, "r");
  return w.finish();
}

int quor_dht_build_put_answer(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                              bool stored) {
  writer w{out, cap};
  w.raw("d1:rd2:id");
  w.str(id, 32);
  // "stored" is the only difference from a pong, and it sorts after "id".
  w.raw("6:stored");
  w.uint(stored ? 1 : 0);
  w.raw("e");
  tail(w, env, "r");
  return w.finish();
}

int quor_dht_build_nodes(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                         const quor_dht_reply_nodes& r) {
  writer w{out, cap};
  w.raw("d1:rd2:id");
  w.str(id, 32);
  node_lists(w, r);
  token(w, r);
  if (r.num_values > 0) {
    w.raw("6:valuesl");
    // Stops at 50 values even if num_values is larger; the rest are left out without an error.
    for (int i = 0; i < r.num_values && i < QUOR_DHT_REPLY_VALUES; i++) w.str(r.values[i], r.value_lens[i]);
    w.raw("e");
  }
  w.raw("e");
  tail(w, env, "r");
  return w.finish();
}

int quor_dht_build_mutable_response(uint8_t* out, size_t cap, const quor_dht_envelope& env, const uint8_t id[32],
                                    const quor_dht_reply_nodes& r, uint64_t seq, const uint8_t* blob,
                                    size_t blob_len) {
  writer w{out, cap};
  w.raw("d1:rd");
  // blob and seq go together: without a blob seq is ignored and the reply carries just the id,
  // node lists and token. Two separate tests are needed because the id and node lists sort between
  // the two keys.
  if (blob_len > 0) {
    w.raw("4:blob");
    w.str(blob, blob_len);
  }
  w.raw("2:id");
  w.str(id, 32);
  node_lists(w, r);
  if (blob_len > 0) {
    w.raw("3:seq");
    w.uint(seq);
  }
  token(w, r);
  w.raw("e");
  tail(w, env, "r");
  return w.finish();
}

int quor_dht_build_error(uint8_t* out, size_t cap, const quor_dht_envelope& env, int code, const char* message) {
  writer w{out, cap};
  // Opens the list and its integer at once, so code 203 with the message "x" becomes
  // "d1:eli203e1:xe" before the tail. The code is printed with %d, since writer::uint takes only
  // unsigned numbers.
  w.raw("d1:eli");
  char num[16];
  snprintf(num, sizeof num, "%d", code);
  w.raw(num);
  w.raw("e");
  w.text(message);
  w.raw("e");
  tail(w, env, "e");
  return w.finish();
}
