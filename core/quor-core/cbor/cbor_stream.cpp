/*
 * Turns integers, strings and containers into CBOR bytes and walks such bytes back without
 * building a tree. On the encoding side everything but single-byte items and raw copies goes
 * through one head writer, and the encoder tracks only its fill level, so balancing containers is
 * the caller's job. On the parsing side a value is a cursor: type, getters and enter look at the
 * item under it, while advance measures the whole item recursively to step over it. Map lookup
 * combines enter, a string comparison and advance.
 */
#include "cbor_stream.h"

#include <cstring>

// ---- Encoder -------------------------------------------------------------

void quor_cbor_enc_init(quor_cbor_encoder* e, uint8_t* buf, size_t cap) {
  e->buf = buf;
  // A null buffer gets capacity 0, so every write that needs at least one byte fails instead of
  // touching it.
  e->cap = buf ? cap : 0;
  e->len = 0;
}

// Sizes follow the shortest form: 23 fits in the initial byte, 24 needs 2 bytes, 256 needs 3,
// 65536 needs 5 and 4294967296 needs 9.
static size_t head_size(uint64_t v) {
  if (v < 24) return 1;
  if (v <= 0xFF) return 2;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFFull) return 5;
  return 9;
}

static int put_head(quor_cbor_encoder* e, uint8_t major, uint64_t v) {
  size_t n = head_size(v);
  // len never exceeds cap, so the subtraction cannot wrap, whereas len + n could for huge sizes.
  if (e->cap - e->len < n) return QUOR_ERR;
  uint8_t* p = e->buf + e->len;
  uint8_t m = static_cast<uint8_t>(major << 5);
  switch (n) {
    case 1: p[0] = m | static_cast<uint8_t>(v); break;
    case 2: p[0] = m | 24; p[1] = static_cast<uint8_t>(v); break;
    case 3: p[0] = m | 25; p[1] = static_cast<uint8_t>(v >> 8); p[2] = static_cast<uint8_t>(v); break;
    case 5:
      p[0] = m | 26;
      // Arguments are big-endian: 65536 gives shifts 24, 16, 8, 0 and the bytes 00 01 00 00.
      for (int i = 0; i < 4; i++) p[1 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
      break;
    default:
      p[0] = m | 27;
      for (int i = 0; i < 8; i++) p[1 + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
  e->len += n;
  return 0;
}

static int put_byte(quor_cbor_encoder* e, uint8_t b) {
  if (e->len >= e->cap) return QUOR_ERR;
  e->buf[e->len++] = b;
  return 0;
}

// The caller must follow a container head with exactly n items, or 2n for a map; nothing here
// counts them.
int quor_cbor_enc_head(quor_cbor_encoder* e, uint8_t major, uint64_t n) { return put_head(e, major, n); }

int quor_cbor_enc_uint(quor_cbor_encoder* e, uint64_t v) { return put_head(e, 0, v); }

int quor_cbor_enc_int(quor_cbor_encoder* e, int64_t v) {
  if (v >= 0) return put_head(e, 0, static_cast<uint64_t>(v));
  // CBOR stores a negative v as -1 - v. Adding 1 before negating keeps INT64_MIN from overflowing;
  // -25 becomes argument 24, encoded 38 18.
  return put_head(e, 1, static_cast<uint64_t>(-(v + 1)));
}

static int put_string(quor_cbor_encoder* e, uint8_t major, const uint8_t* p, size_t n) {
  // Head and payload are both checked before the first byte goes out, so a failure leaves no
  // orphaned head. A 3-byte text needs 1 + 3 = 4 free bytes. The second test relies on the first
  // to keep its subtraction from wrapping.
  if (e->cap - e->len < head_size(n) || e->cap - e->len - head_size(n) < n) return QUOR_ERR;
  put_head(e, major, n);
  if (n) memcpy(e->buf + e->len, p, n);
  e->len += n;
  return 0;
}

int quor_cbor_enc_text(quor_cbor_encoder* e, const char* s, size_t n) {
  return put_string(e, 3, reinterpret_cast<const uint8_t*>(s), n);
}
int quor_cbor_enc_bytes(quor_cbor_encoder* e, const uint8_t* p, size_t n) { return put_string(e, 2, p, n); }
int quor_cbor_enc_bool(quor_cbor_encoder* e, bool v) { return put_byte(e, v ? 0xF5 : 0xF4); }
int quor_cbor_enc_null(quor_cbor_encoder* e) { return put_byte(e, 0xF6); }
int quor_cbor_enc_begin_indef_map(quor_cbor_encoder* e) { return put_byte(e, 0xBF); }
int quor_cbor_enc_begin_indef_array(quor_cbor_encoder* e) { return put_byte(e, 0x9F); }
int quor_cbor_enc_break(quor_cbor_encoder* e) { return put_byte(e, 0xFF); }

// The bytes are not validated. Anything other than complete items would corrupt the surrounding
// structure.
int quor_cbor_enc_raw(quor_cbor_encoder* e, const uint8_t* p, size_t n) {
  if (e->cap - e->len < n) return QUOR_ERR;
  if (n) memcpy(e->buf + e->len, p, n);
  e->len += n;
  return 0;
}

// ---- Parser --------------------------------------------------------------

namespace {

// A decoded head. For floats arg holds the raw bits, and for an indefinite head it is 0 and
// carries no meaning.
struct head {
  uint8_t major;
  uint8_t info;     // additional information (low five bits)
  uint64_t arg;     // argument value (length, count or integer)
  size_t size;      // bytes of the head itself
  bool indefinite;  // info 31
};

// Reads the head at p. Returns false when it is truncated or reserved.
bool read_head(const uint8_t* p, const uint8_t* end, head* h) {
  if (p >= end) return false;
  h->major = p[0] >> 5;
  h->info = p[0] & 0x1F;
  h->indefinite = false;
  size_t extra;
  if (h->info < 24) {
    extra = 0;
    h->arg = h->info;
  } else if (h->info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes. The reserved values 28 to 30 fall
    // through to the final else.
    extra = size_t{1} << (h->info - 24);
  } else if (h->info == 31) {
    // Indefinite length: strings, arrays and maps; for major 7 it is a break.
    if (h->major == 0 || h->major == 1 || h->major == 6) return false;
    h->indefinite = true;
    h->arg = 0;
    extra = 0;
  } else {
    return false;
  }
  if (static_cast<size_t>(end - p) < 1 + extra) return false;
  if (extra) {
    uint64_t v = 0;
    for (size_t i = 0; i < extra; i++) v = (v << 8) | p[1 + i];
    h->arg = v;
  }
  h->size = 1 + extra;
  return true;
}

// Size of the complete item at p, or 0 when malformed or truncated.
size_t item_size(const uint8_t* p, const uint8_t* end, int depth) {
  if (depth > CBOR_MAX_NESTING) return 0;
  head h;
  if (!read_head(p, end, &h)) return 0;
  if (h.major == 7 && h.indefinite) return 0;  // a break outside a container
  const uint8_t* q = p + h.size;
  switch (h.major) {
    case 0:
    case 1:
      return h.size;
    case 2:
    case 3:
      if (!h.indefinite) {
        // Compared as 64-bit before the cast, so a length beyond the buffer is refused rather than
        // truncated or added to a pointer.
        if (h.arg > static_cast<uint64_t>(end - q)) return 0;
        return h.size + static_cast<size_t>(h.arg);
      }
      // Chunks of definite strings of the same major type, then a break.
      for (;;) {
        if (q >= end) return 0;
        if (*q == 0xFF) return static_cast<size_t>(q + 1 - p);
        head c;
        // Chunks may not themselves be indefinite, which also stops a nested chunk list.
        if (!read_head(q, end, &c) || c.major != h.major || c.indefinite) return 0;
        if (c.arg > static_cast<uint64_t>(end - q - c.size)) return 0;
        q += c.size + c.arg;
      }
    case 4:
    case 5: {
      if (!h.indefinite) {
        uint64_t n = h.arg;
        if (h.major == 5) {
          // A map of n pairs holds 2n items; this keeps the doubling from wrapping to a small
          // count.
          if (n > UINT64_MAX / 2) return 0;
          n *= 2;
        }
        // Each item needs at least one byte: a cheap bound against huge counts.
        if (n > static_cast<uint64_t>(end - q)) return 0;
        for (uint64_t i = 0; i < n; i++) {
          size_t s = item_size(q, end, depth + 1);
          if (!s) return 0;
          q += s;
        }
        return static_cast<size_t>(q - p);
      }
      uint64_t count = 0;
      for (;;) {
        if (q >= end) return 0;
        if (*q == 0xFF) {
          // Keys and values are counted alike, so BF 61 61 FF ends with count 1 and is refused.
          if (h.major == 5 && (count & 1)) return 0;  // a key without value
          return static_cast<size_t>(q + 1 - p);
        }
        size_t s = item_size(q, end, depth + 1);
        if (!s) return 0;
        q += s;
        count++;
      }
    }
    case 6: {
      // A tag wraps exactly one item: C1 1A 00 00 00 01 measures 1 + 5 = 6.
      size_t s = item_size(q, end, depth + 1);
      return s ? h.size + s : 0;
    }
    default:  // major 7: simple values and floats
      // Simple values below 32 are not allowed in the two-byte form, so F8 1F is malformed.
      if (h.info == 24 && h.arg < 32) return 0;
      return h.size;
  }
}

}  // namespace

int quor_cbor_parse_init(quor_cbor_value* v, const uint8_t* buf, size_t len) {
  v->buf = buf;
  v->end = buf + len;
  v->pos = 0;
  // A top-level value has no count, so advance can walk a run of concatenated items until the
  // buffer ends.
  v->remaining = CBOR_INDEFINITE;
  return len ? 0 : -1;
}

bool quor_cbor_value_at_end(const quor_cbor_value* v) {
  // The count is tested first because, once it is 0, the next byte belongs to the outer container.
  if (v->remaining == 0) return true;
  const uint8_t* p = v->buf + v->pos;
  if (p >= v->end) return true;
  // Only without a count does 0xFF close the container.
  return v->remaining == CBOR_INDEFINITE && *p == 0xFF;
}

// Only the head is examined, so an item whose body is truncated still reports its type.
uint8_t quor_cbor_value_type(const quor_cbor_value* v) {
  if (quor_cbor_value_at_end(v)) return CBOR_TYPE_INVALID;
  head h;
  const uint8_t* p = v->buf + v->pos;
  if (!read_head(p, v->end, &h)) return CBOR_TYPE_INVALID;
  switch (h.major) {
    case 0:
    case 1: return CBOR_TYPE_INTEGER;
    case 2: return CBOR_TYPE_BYTES;
    case 3: return CBOR_TYPE_TEXT;
    case 4: return CBOR_TYPE_ARRAY;
    case 5: return CBOR_TYPE_MAP;
    case 6: return CBOR_TYPE_TAG;
    default:
      switch (*p) {
        case 0xF4:
        case 0xF5: return CBOR_TYPE_BOOLEAN;
        case 0xF6: return CBOR_TYPE_NULL;
        case 0xF7: return CBOR_TYPE_UNDEFINED;
        case 0xF9: return CBOR_TYPE_HALF;
        case 0xFA: return CBOR_TYPE_FLOAT;
        case 0xFB: return CBOR_TYPE_DOUBLE;
        default: return CBOR_TYPE_SIMPLE;
      }
  }
}

size_t quor_cbor_value_item_size(const quor_cbor_value* v) {
  if (quor_cbor_value_at_end(v)) return 0;
  return item_size(v->buf + v->pos, v->end, 0);
}

int quor_cbor_value_advance(quor_cbor_value* v) {
  // The item is measured before anything changes, so on failure the cursor stays where it was.
  size_t s = quor_cbor_value_item_size(v);
  if (!s) return QUOR_ERR;
  v->pos += s;
  if (v->remaining != CBOR_INDEFINITE) v->remaining--;
  return 0;
}

int quor_cbor_value_get_int64(const quor_cbor_value* v, int64_t* out) {
  if (quor_cbor_value_at_end(v)) return QUOR_ERR;
  head h;
  if (!read_head(v->buf + v->pos, v->end, &h)) return QUOR_ERR;
  if (h.major == 0) {
    if (h.arg > static_cast<uint64_t>(INT64_MAX)) return QUOR_ERR;
    *out = static_cast<int64_t>(h.arg);
    return 0;
  }
  if (h.major == 1) {
    // The largest accepted argument, INT64_MAX, gives exactly INT64_MIN, so the subtraction cannot
    // overflow.
    if (h.arg > static_cast<uint64_t>(INT64_MAX)) return QUOR_ERR;
    *out = -1 - static_cast<int64_t>(h.arg);
    return 0;
  }
  return QUOR_ERR;
}

// Covers the full 64-bit argument range, including integers that the int64 getter refuses.
int quor_cbor_value_get_int_parts(const quor_cbor_value* v, uint64_t* arg, bool* negative) {
  if (quor_cbor_value_at_end(v)) return QUOR_ERR;
  head h;
  if (!read_head(v->buf + v->pos, v->end, &h) || h.major > 1) return QUOR_ERR;
  *arg = h.arg;
  *negative = h.major == 1;
  return 0;
}

int quor_cbor_value_get_bool(const quor_cbor_value* v, bool* out) {
  if (quor_cbor_value_at_end(v)) return QUOR_ERR;
  uint8_t b = v->buf[v->pos];
  if (b != 0xF4 && b != 0xF5) return QUOR_ERR;
  *out = b == 0xF5;
  return 0;
}

int quor_cbor_value_string_ref(const quor_cbor_value* v, const uint8_t** data, uint64_t* len) {
  if (quor_cbor_value_at_end(v)) return QUOR_ERR;
  head h;
  const uint8_t* p = v->buf + v->pos;
  // Chunked strings are refused because their bytes are not contiguous. The returned pointer
  // refers to the caller's buffer and has no NUL after it.
  if (!read_head(p, v->end, &h) || (h.major != 2 && h.major != 3) || h.indefinite) return QUOR_ERR;
  if (h.arg > static_cast<uint64_t>(v->end - p - h.size)) return QUOR_ERR;
  *data = p + h.size;
  *len = h.arg;
  return 0;
}

int quor_cbor_value_copy_string(const quor_cbor_value* v, uint8_t type, uint8_t* dst, size_t cap, size_t* out_len) {
  if (quor_cbor_value_type(v) != type) return QUOR_ERR;
  // Validates the whole item up front; the unchecked head reads and the chunk loop below depend on
  // it.
  if (!quor_cbor_value_item_size(v)) return QUOR_ERR;
  head h;
  const uint8_t* p = v->buf + v->pos;
  read_head(p, v->end, &h);
  size_t total = 0;
  bool fits = true;
  auto take = [&](const uint8_t* src, uint64_t n) {
    // After the first chunk that does not fit, only the length is summed. Testing fits first
    // matters, since total may then exceed cap and cap - total would wrap. Chunks "ab" and "c"
    // with cap 2 copy "ab", report length 3 and fail.
    if (!fits || n > cap - total) {
      fits = false;
      total += static_cast<size_t>(n);
      return;
    }
    if (n) memcpy(dst + total, src, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  };
  if (!h.indefinite) {
    take(p + h.size, h.arg);
  } else {
    const uint8_t* q = p + h.size;
    while (*q != 0xFF) {  // well-formed: checked above
      head c;
      read_head(q, v->end, &c);
      take(q + c.size, c.arg);
      q += c.size + c.arg;
    }
  }
  if (out_len) *out_len = total;
  if (!fits) return QUOR_ERR;
  // An exact fit succeeds without a NUL: "abc" is terminated with cap 4 but not with cap 3, so
  // callers must use the length or leave a spare byte.
  if (total < cap) dst[total] = 0;
  return 0;
}

// Only the container's head is read; malformed contents show up later, when the caller advances.
int quor_cbor_value_enter(const quor_cbor_value* v, quor_cbor_value* inner) {
  uint8_t t = quor_cbor_value_type(v);
  if (t != CBOR_TYPE_ARRAY && t != CBOR_TYPE_MAP) return QUOR_ERR;
  head h;
  read_head(v->buf + v->pos, v->end, &h);
  inner->buf = v->buf;
  inner->end = v->end;
  inner->pos = v->pos + h.size;
  if (h.indefinite) {
    inner->remaining = CBOR_INDEFINITE;
  } else if (t == CBOR_TYPE_MAP) {
    // Keys and values count as separate items. The limit keeps the doubled count from wrapping or
    // reaching CBOR_INDEFINITE.
    if (h.arg > UINT64_MAX / 4) return QUOR_ERR;
    inner->remaining = h.arg * 2;
  } else {
    // A count equal to the marker would be taken for an indefinite container.
    if (h.arg >= CBOR_INDEFINITE) return QUOR_ERR;
    inner->remaining = h.arg;
  }
  return 0;
}

int quor_cbor_value_map_find(const quor_cbor_value* map, const char* key, quor_cbor_value* out) {
  quor_cbor_value it;
  if (quor_cbor_value_type(map) != CBOR_TYPE_MAP || quor_cbor_value_enter(map, &it) != 0) return QUOR_ERR;
  size_t klen = strlen(key);
  while (!quor_cbor_value_at_end(&it)) {
    const uint8_t* data;
    uint64_t n;
    // Keys that are not text, or are chunked text, never match but are still skipped along with
    // their values.
    bool match = quor_cbor_value_type(&it) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(&it, &data, &n) == 0 &&
                 n == klen && memcmp(data, key, klen) == 0;
    // The match is settled before this step, because advancing moves the cursor from the key to
    // its value.
    if (quor_cbor_value_advance(&it) != 0) return QUOR_ERR;
    if (quor_cbor_value_at_end(&it)) return QUOR_ERR;  // key without value
    if (match) {
      *out = it;
      return 0;
    }
    if (quor_cbor_value_advance(&it) != 0) return QUOR_ERR;
  }
  return QUOR_ERR;
}
