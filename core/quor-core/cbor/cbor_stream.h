// A small CBOR stream encoder and parser: the byte-level layer under the core's
// writer and reader (quor-core/cbor.h). It never allocates: the encoder writes
// into a caller's buffer and parser values are positions inside a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/base/status.h"

// Type bytes as the core tests them.
enum quor_cbor_type : uint8_t {
  CBOR_TYPE_INTEGER = 0x00,
  CBOR_TYPE_BYTES = 0x40,
  CBOR_TYPE_TEXT = 0x60,
  CBOR_TYPE_ARRAY = 0x80,
  CBOR_TYPE_MAP = 0xA0,
  CBOR_TYPE_TAG = 0xC0,
  CBOR_TYPE_SIMPLE = 0xE0,
  CBOR_TYPE_BOOLEAN = 0xF5,
  CBOR_TYPE_NULL = 0xF6,
  CBOR_TYPE_UNDEFINED = 0xF7,
  CBOR_TYPE_HALF = 0xF9,
  CBOR_TYPE_FLOAT = 0xFA,
  CBOR_TYPE_DOUBLE = 0xFB,
  CBOR_TYPE_INVALID = 0xFF,
};

// ---- Encoder -------------------------------------------------------------

struct quor_cbor_encoder {
  uint8_t* buf;
  size_t cap;
  size_t len;
};

void quor_cbor_enc_init(quor_cbor_encoder* e, uint8_t* buf, size_t cap);
// Each returns QUOR_OK, or QUOR_ERR when the item does not fit (nothing is then written).
// A definite-length head: major type (0..7) and its argument in shortest form.
// With major 4 or 5 it opens an array of n items or a map of n pairs.
int quor_cbor_enc_head(quor_cbor_encoder* e, uint8_t major, uint64_t n);
int quor_cbor_enc_uint(quor_cbor_encoder* e, uint64_t v);
int quor_cbor_enc_int(quor_cbor_encoder* e, int64_t v);
int quor_cbor_enc_text(quor_cbor_encoder* e, const char* s, size_t n);
int quor_cbor_enc_bytes(quor_cbor_encoder* e, const uint8_t* p, size_t n);
int quor_cbor_enc_bool(quor_cbor_encoder* e, bool v);
int quor_cbor_enc_null(quor_cbor_encoder* e);
int quor_cbor_enc_begin_indef_map(quor_cbor_encoder* e);
int quor_cbor_enc_begin_indef_array(quor_cbor_encoder* e);
int quor_cbor_enc_break(quor_cbor_encoder* e);
int quor_cbor_enc_raw(quor_cbor_encoder* e, const uint8_t* p, size_t n);

// ---- Parser --------------------------------------------------------------

// A value: the item at `pos` inside [buf, end). `remaining` counts the items
// left in the enclosing container from this one on (UINT64_MAX when the
// container has indefinite length, or for a top-level value).
struct quor_cbor_value {
  const uint8_t* buf;
  const uint8_t* end;
  size_t pos;
  uint64_t remaining;
};

constexpr uint64_t CBOR_INDEFINITE = UINT64_MAX;
// Deepest nesting the parser follows; deeper input is treated as malformed.
constexpr int CBOR_MAX_NESTING = 256;

// Status results below are QUOR_OK or QUOR_ERR.
// Stands a value on the first item of the buffer; QUOR_ERR when the
// buffer is empty.
int quor_cbor_parse_init(quor_cbor_value* v, const uint8_t* buf, size_t len);
// Type of the value; CBOR_TYPE_INVALID at the end of a container or buffer.
uint8_t quor_cbor_value_type(const quor_cbor_value* v);
bool quor_cbor_value_at_end(const quor_cbor_value* v);
// Length in bytes of the complete, well-formed item at the value, or 0.
size_t quor_cbor_value_item_size(const quor_cbor_value* v);
// Moves to the next item of the enclosing container. QUOR_ERR when malformed or at end.
int quor_cbor_value_advance(quor_cbor_value* v);
// Integers (major types 0 and 1). Fails on other types or values outside int64.
int quor_cbor_value_get_int64(const quor_cbor_value* v, int64_t* out);
// Integer head: argument and sign (value is -1 - arg when negative).
int quor_cbor_value_get_int_parts(const quor_cbor_value* v, uint64_t* arg, bool* negative);
int quor_cbor_value_get_bool(const quor_cbor_value* v, bool* out);
// Definite-length string header: data pointer and length. QUOR_ERR for other items.
int quor_cbor_value_string_ref(const quor_cbor_value* v, const uint8_t** data, uint64_t* len);
// Copies a text or byte string (definite or chunked) of type `type` into
// dst when it fits `cap`; writes a NUL after it when there is room. *out_len
// gets the string's length (also when it does not fit, then QUOR_ERR is returned).
int quor_cbor_value_copy_string(const quor_cbor_value* v, uint8_t type, uint8_t* dst, size_t cap, size_t* out_len);
// Enters an array or map: *inner stands on its first element.
int quor_cbor_value_enter(const quor_cbor_value* v, quor_cbor_value* inner);
// In a map value: finds the first pair whose key is the text `key`; *out
// stands on its value.
int quor_cbor_value_map_find(const quor_cbor_value* map, const char* key, quor_cbor_value* out);
