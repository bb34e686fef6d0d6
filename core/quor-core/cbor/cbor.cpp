/*
 * Writes CBOR through a writer that tracks open containers and a lasting error, and reads it
 * through cursors over the caller's buffer. On the writing side, an init call comes first, then
 * put, add, open and close calls, and quor_cbor_writer_finish closes what is still open and gives
 * the length. On the reading side, a path or index is resolved to a quor_cbor_value, which the get
 * functions then convert. Those values refer to the input buffer, so it must outlive them.
 */
#include "quor-core/cbor/cbor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The error stays set, so later writes are refused and finish returns 0; a caller may therefore
// check the result once, at the end. Calls made in the wrong state return QUOR_ERR without coming
// here and leave the writer usable.
int fail(quor_cbor_writer* w) {
  w->error = -1;
  return QUOR_ERR;
}

// Common entry of put and add: error flag first, then an open container.
bool can_write(quor_cbor_writer* w) { return w->error == 0 && w->depth >= 0; }

int key(quor_cbor_writer* w, const char* k) {
  return quor_cbor_enc_text(&w->enc, k, strlen(k)) == 0 ? 0 : fail(w);
}

// Opens a container inside the current one. The key is left out when k is null or the current
// level is an array, whose elements have none.
int open_level(quor_cbor_writer* w, const char* k, bool array) {
  if (w->error) return QUOR_ERR;
  if (w->depth < 0) return QUOR_ERR;
  // The root is level 0, so the deepest level is QUOR_CBOR_MAX_LEVELS - 1. The test precedes the
  // key, so no key is written for a container that cannot follow.
  if (w->depth >= QUOR_CBOR_MAX_LEVELS - 1) return fail(w);
  if (k && !w->level_is_array[w->depth] && key(w, k) != 0) return QUOR_ERR;
  int rc = array ? quor_cbor_enc_begin_indef_array(&w->enc) : quor_cbor_enc_begin_indef_map(&w->enc);
  if (rc != 0) return fail(w);
  // The level is recorded after its opening was encoded, so depth counts just the containers that
  // need a break.
  w->depth++;
  w->level_is_array[w->depth] = array;
  return 0;
}

// A depth of -1 means that no container is open yet, the state quor_cbor_writer_init_bare leaves.
// The root has no key.
int root_open(quor_cbor_writer* w, bool array) {
  if (w->error || w->depth != -1) return QUOR_ERR;
  int rc = array ? quor_cbor_enc_begin_indef_array(&w->enc) : quor_cbor_enc_begin_indef_map(&w->enc);
  if (rc != 0) return fail(w);
  w->depth = 0;
  w->level_is_array[0] = array;
  return 0;
}

}  // namespace

int quor_cbor_writer_init_bare(quor_cbor_writer* w, uint8_t* buf, size_t size) {
  memset(w, 0, sizeof(*w));
  quor_cbor_enc_init(&w->enc, buf, size);
  // Must follow the memset, whose 0 would mean that a root container is already open.
  w->depth = -1;
  w->start = buf;
  w->size = size;
  return 0;
}

// The usual start, with a root map open. The root_ functions need the bare form instead, since
// depth is 0 after this one.
int quor_cbor_writer_init(quor_cbor_writer* w, uint8_t* buf, size_t size) {
  quor_cbor_writer_init_bare(w, buf, size);
  return root_open(w, false);
}

// Forms the whole body of a put function, returns included. expr is evaluated after the key is
// written. If it then fails, the key stands without a value, but the lasting error keeps finish
// from giving that output a length.
#define QUOR_PUT(w, k, expr)                                \
  do {                                                      \
    if (!can_write(w)) return QUOR_ERR;                           \
    if (key(w, k) != 0) return QUOR_ERR;                          \
    return (expr) == 0 ? QUOR_OK : fail(w);                       \
  } while (0)

// The keyless form, for array elements; it does not check that the current level is an array.
#define QUOR_ADD(w, expr)                                   \
  do {                                                      \
    if (!can_write(w)) return QUOR_ERR;                           \
    return (expr) == 0 ? QUOR_OK : fail(w);                       \
  } while (0)

int quor_cbor_put_text(quor_cbor_writer* w, const char* k, const char* text) {
  QUOR_PUT(w, k, quor_cbor_enc_text(&w->enc, text, strlen(text)));
}
int quor_cbor_put_bytes(quor_cbor_writer* w, const char* k, const uint8_t* data, size_t len) {
  QUOR_PUT(w, k, quor_cbor_enc_bytes(&w->enc, data, len));
}
int quor_cbor_put_int(quor_cbor_writer* w, const char* k, int32_t v) { QUOR_PUT(w, k, quor_cbor_enc_int(&w->enc, v)); }
int quor_cbor_put_int64(quor_cbor_writer* w, const char* k, int64_t v) { QUOR_PUT(w, k, quor_cbor_enc_int(&w->enc, v)); }
int quor_cbor_put_bool(quor_cbor_writer* w, const char* k, bool v) { QUOR_PUT(w, k, quor_cbor_enc_bool(&w->enc, v)); }
int quor_cbor_put_raw(quor_cbor_writer* w, const char* k, const uint8_t* data, size_t len) {
  QUOR_PUT(w, k, quor_cbor_enc_raw(&w->enc, data, len));
}
int quor_cbor_add_text(quor_cbor_writer* w, const char* text) { QUOR_ADD(w, quor_cbor_enc_text(&w->enc, text, strlen(text))); }
int quor_cbor_add_bytes(quor_cbor_writer* w, const uint8_t* data, size_t len) {
  QUOR_ADD(w, quor_cbor_enc_bytes(&w->enc, data, len));
}
int quor_cbor_add_raw(quor_cbor_writer* w, const uint8_t* data, size_t len) { QUOR_ADD(w, quor_cbor_enc_raw(&w->enc, data, len)); }

int quor_cbor_open_map(quor_cbor_writer* w, const char* k) { return open_level(w, k, false); }
int quor_cbor_open_map_element(quor_cbor_writer* w) { return open_level(w, nullptr, false); }
int quor_cbor_open_array(quor_cbor_writer* w, const char* k) { return open_level(w, k, true); }

// Closes the innermost container, map or array alike, since both end with the same break. The root
// at depth 0 is refused and left to finish.
int quor_cbor_close(quor_cbor_writer* w) {
  if (w->error) return QUOR_ERR;
  if (w->depth <= 0) return QUOR_ERR;
  w->depth--;
  return quor_cbor_enc_break(&w->enc) == 0 ? 0 : fail(w);
}
int quor_cbor_close_array(quor_cbor_writer* w) { return quor_cbor_close(w); }

// A lone value as the whole document, for a writer from quor_cbor_writer_init_bare. Once a
// container is open this returns QUOR_ERR and leaves the document as it was.
int quor_cbor_root_bool(quor_cbor_writer* w, bool v) {
  if (w->error || w->depth != -1) return QUOR_ERR;
  return quor_cbor_enc_bool(&w->enc, v) == 0 ? 0 : fail(w);
}
int quor_cbor_root_text(quor_cbor_writer* w, const char* text) {
  if (w->error || w->depth != -1) return QUOR_ERR;
  return quor_cbor_enc_text(&w->enc, text, strlen(text)) == 0 ? 0 : fail(w);
}
int quor_cbor_root_null(quor_cbor_writer* w) {
  if (w->error || w->depth != -1) return QUOR_ERR;
  return quor_cbor_enc_null(&w->enc) == 0 ? 0 : fail(w);
}
int quor_cbor_root_open_array(quor_cbor_writer* w) { return root_open(w, true); }
size_t quor_cbor_writer_finish(quor_cbor_writer* w) {
  if (w->error) return 0;
  // With depth 2 this writes three breaks, for levels 2, 1 and 0. A lone root value has depth -1
  // and needs none. Afterwards depth is -1, so put and add are refused.
  while (w->depth >= 0) {
    if (quor_cbor_enc_break(&w->enc) != 0) {
      fail(w);
      return 0;
    }
    w->depth--;
  }
  return w->enc.len;
}

uint8_t* quor_cbor_writer_buffer(quor_cbor_writer* w) { return w->start; }

// ---- Reader --------------------------------------------------------------

int quor_cbor_reader_init(quor_cbor_reader* r, const uint8_t* buf, size_t len) {
  r->error = 0;
  if (!buf || quor_cbor_parse_init(&r->top, buf, len) != 0) {
    // A null buffer skipped the parser in the test above, so it is run here over zero-length input
    // to set up top before the error is returned.
    if (buf == nullptr) quor_cbor_parse_init(&r->top, reinterpret_cast<const uint8_t*>(""), 0);
    r->error = -1;
    return QUOR_ERR;
  }
  uint8_t t = quor_cbor_value_type(&r->top);
  // The root must be a container; a document holding a lone bool, text or null is refused here.
  if (t != CBOR_TYPE_MAP && t != CBOR_TYPE_ARRAY) {
    r->error = -1;
    return QUOR_ERR;
  }
  return 0;
}

// Moves cur to the array element whose decimal index is seg. An empty segment, a sign or another
// non-digit fails, and cur changes on success alone.
static int walk_index(quor_cbor_value* cur, const char* seg) {
  if (!*seg) return QUOR_ERR;
  unsigned long long n = 0;
  for (const char* p = seg; *p; p++) {
    if (*p < '0' || *p > '9') return QUOR_ERR;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // Tested after each digit, so n stays far below the 64-bit limit however long the segment is.
    if (n > 0xFFFFFFFFull) return QUOR_ERR;
  }
  quor_cbor_value it;
  if (quor_cbor_value_enter(cur, &it) != 0) return QUOR_ERR;
  // Elements vary in size, so they are stepped over one by one: index 2 takes two advances.
  for (unsigned long long i = 0; i < n; i++) {
    if (quor_cbor_value_at_end(&it) || quor_cbor_value_advance(&it) != 0) return QUOR_ERR;
  }
  // Catches an index equal to the element count: in an array of 3, index 3 stops just past the
  // last element.
  if (quor_cbor_value_at_end(&it)) return QUOR_ERR;
  *cur = it;
  return 0;
}

// Follows a dotted path from the root. For "a.1.b" it finds key "a", takes element 1 if that value
// is an array, then finds key "b" in it. In a map, "1" is looked up as a text key. An empty path
// gives the root, and out is written on success alone.
int quor_cbor_find_path(quor_cbor_reader* r, const uint8_t* buf, size_t len, const char* path, quor_cbor_value* out) {
  if (quor_cbor_reader_init(r, buf, len) != 0) return QUOR_ERR;
  size_t plen = strlen(path);
  // Leaves room for the terminator: the longest path is 255 characters.
  if (plen >= 256) return QUOR_ERR;
  char copy[256];
  memcpy(copy, path, plen + 1);
  quor_cbor_value cur = r->top;
  if (plen > 0) {
    char* seg = copy;
    for (;;) {
      char* dot = strchr(seg, '.');
      // Ends the segment in place, which is why the path was copied. A key that itself contains a
      // dot cannot be reached this way.
      if (dot) *dot = 0;
      uint8_t t = quor_cbor_value_type(&cur);
      if (t == CBOR_TYPE_ARRAY) {
        if (walk_index(&cur, seg) != 0) return QUOR_ERR;
      } else if (t == CBOR_TYPE_MAP) {
        quor_cbor_value found;
        if (quor_cbor_value_map_find(&cur, seg, &found) != 0) return QUOR_ERR;
        cur = found;
      } else {
        return QUOR_ERR;
      }
      if (!dot) break;
      seg = dot + 1;
    }
  }
  *out = cur;
  return 0;
}

int quor_cbor_get_text(const quor_cbor_value* v, char* dst, size_t cap, size_t* out_len) {
  return quor_cbor_value_copy_string(v, CBOR_TYPE_TEXT, reinterpret_cast<uint8_t*>(dst), cap, out_len);
}
int quor_cbor_get_bytes(const quor_cbor_value* v, uint8_t* dst, size_t cap, size_t* out_len) {
  return quor_cbor_value_copy_string(v, CBOR_TYPE_BYTES, dst, cap, out_len);
}

int quor_cbor_get_int64(const quor_cbor_value* v, int64_t* out) { return quor_cbor_value_get_int64(v, out); }

int quor_cbor_get_int(const quor_cbor_value* v, int32_t* out) {
  if (quor_cbor_value_type(v) != CBOR_TYPE_INTEGER) return QUOR_ERR;
  // CBOR stores a negative number as -1 - arg, which equals ~arg in two's complement: -5 has arg
  // 4, and ~4 is -5. A value of 2^32 + 7 comes out as 7.
  uint64_t arg;
  bool negative;
  if (quor_cbor_value_get_int_parts(v, &arg, &negative) != 0) return QUOR_ERR;
  // Out-of-range values keep their low 32 bits.
  uint64_t bits = negative ? ~arg : arg;
  *out = static_cast<int32_t>(static_cast<uint32_t>(bits));
  return 0;
}

int quor_cbor_get_bool(const quor_cbor_value* v, bool* out) { return quor_cbor_value_get_bool(v, out); }

int quor_cbor_get_bytes_length(const quor_cbor_value* v, uint64_t* out) {
  const uint8_t* data;
  if (quor_cbor_value_type(v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(v, &data, out) != 0) return QUOR_ERR;
  return 0;
}

// Gives the bytes without a copy into caller memory, or null for another type or a failed lookup;
// out_len may be null and is left alone on failure.
const uint8_t* quor_cbor_bytes_ref(const quor_cbor_value* v, size_t* out_len) {
  const uint8_t* data;
  uint64_t n;
  if (quor_cbor_value_type(v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(v, &data, &n) != 0) return nullptr;
  if (out_len) *out_len = static_cast<size_t>(n);
  return data;
}

// Starts a loop over the elements: test quor_cbor_at_end before using it, then move on with
// quor_cbor_next.
int quor_cbor_enter_array(const quor_cbor_value* v, quor_cbor_value* it) {
  if (quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return QUOR_ERR;
  return quor_cbor_value_enter(v, it);
}

int quor_cbor_array_get(quor_cbor_reader* r, const uint8_t* buf, size_t len, int n, quor_cbor_value* out) {
  if (n < 0 || quor_cbor_reader_init(r, buf, len) != 0) return QUOR_ERR;
  if (quor_cbor_value_type(&r->top) != CBOR_TYPE_ARRAY) return QUOR_ERR;
  char seg[16];
  // The index goes through the same walk as a path segment, so its bounds are checked there. A
  // 32-bit int has at most 10 digits, which fit in seg.
  snprintf(seg, sizeof seg, "%d", n);
  quor_cbor_value cur = r->top;
  if (walk_index(&cur, seg) != 0) return QUOR_ERR;
  *out = cur;
  return 0;
}

int quor_cbor_next(quor_cbor_value* it) { return quor_cbor_value_advance(it); }
bool quor_cbor_at_end(const quor_cbor_value* it) { return quor_cbor_value_at_end(it); }

int quor_cbor_map_find(const quor_cbor_value* map, const char* k, quor_cbor_value* out) {
  return quor_cbor_value_map_find(map, k, out);
}

// Parses without quor_cbor_reader_init, so the item at the front of buf may also be a lone value.
// A null buffer or failed parse gives 0.
size_t quor_cbor_item_length(const uint8_t* buf, size_t len) {
  quor_cbor_value v;
  if (!buf || quor_cbor_parse_init(&v, buf, len) != 0) return 0;
  return quor_cbor_value_item_size(&v);
}

// The item's encoded bytes where they lie in the input buffer, not a copy. A size of 0 is treated
// as failure and gives null.
const uint8_t* quor_cbor_value_raw(const quor_cbor_value* v, size_t* out_len) {
  size_t n = quor_cbor_value_item_size(v);
  if (!n) return nullptr;
  if (out_len) *out_len = n;
  return v->buf + v->pos;
}
