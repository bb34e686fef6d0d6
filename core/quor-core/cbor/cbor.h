// The core's CBOR writer and reader. Every message and file the core builds
// goes through the writer: maps and arrays are always of indefinite length
// (0xBF / 0x9F ... 0xFF), keys are definite text, integers take their shortest
// form. The writer has a sticky error: after the first failure every call
// fails and finish returns 0. The reader finds values by dotted paths such as
// "hosts.0.transports.0" and hands out positions inside the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/cbor/cbor_stream.h"

constexpr int QUOR_CBOR_MAX_LEVELS = 16;

struct quor_cbor_writer {
  quor_cbor_encoder enc;
  bool level_is_array[QUOR_CBOR_MAX_LEVELS];
  int32_t depth;  // innermost open level, -1 when none is open
  uint8_t* start;
  uint64_t size;
  int32_t error;  // 0, or -1 once anything failed; never cleared
};


struct quor_cbor_reader {
  quor_cbor_value top;
  int32_t error;
};

// Writer. Every call returns QUOR_OK on success and QUOR_ERR on failure.
int quor_cbor_writer_init(quor_cbor_writer* w, uint8_t* buf, size_t size);
int quor_cbor_writer_init_bare(quor_cbor_writer* w, uint8_t* buf, size_t size);
int quor_cbor_put_text(quor_cbor_writer* w, const char* key, const char* text);
int quor_cbor_put_bytes(quor_cbor_writer* w, const char* key, const uint8_t* data, size_t len);
int quor_cbor_put_int(quor_cbor_writer* w, const char* key, int32_t v);
int quor_cbor_put_int64(quor_cbor_writer* w, const char* key, int64_t v);
int quor_cbor_put_bool(quor_cbor_writer* w, const char* key, bool v);
// data must already be exactly one CBOR item; it is copied verbatim.
int quor_cbor_put_raw(quor_cbor_writer* w, const char* key, const uint8_t* data, size_t len);
int quor_cbor_open_map(quor_cbor_writer* w, const char* key);
int quor_cbor_open_map_element(quor_cbor_writer* w);
int quor_cbor_open_array(quor_cbor_writer* w, const char* key);
int quor_cbor_close(quor_cbor_writer* w);
int quor_cbor_close_array(quor_cbor_writer* w);
int quor_cbor_add_text(quor_cbor_writer* w, const char* text);
int quor_cbor_add_bytes(quor_cbor_writer* w, const uint8_t* data, size_t len);
int quor_cbor_add_raw(quor_cbor_writer* w, const uint8_t* data, size_t len);
int quor_cbor_root_bool(quor_cbor_writer* w, bool v);
int quor_cbor_root_text(quor_cbor_writer* w, const char* text);
int quor_cbor_root_null(quor_cbor_writer* w);
int quor_cbor_root_open_array(quor_cbor_writer* w);
// Closes what is still open; the encoded length, or 0 after any failure.
size_t quor_cbor_writer_finish(quor_cbor_writer* w);
uint8_t* quor_cbor_writer_buffer(quor_cbor_writer* w);

// Reader. Status results are QUOR_OK on success and QUOR_ERR on failure.
int quor_cbor_reader_init(quor_cbor_reader* r, const uint8_t* buf, size_t len);
int quor_cbor_find_path(quor_cbor_reader* r, const uint8_t* buf, size_t len, const char* path, quor_cbor_value* out);
int quor_cbor_get_text(const quor_cbor_value* v, char* dst, size_t cap, size_t* out_len);
int quor_cbor_get_bytes(const quor_cbor_value* v, uint8_t* dst, size_t cap, size_t* out_len);
int quor_cbor_get_int(const quor_cbor_value* v, int32_t* out);
int quor_cbor_get_int64(const quor_cbor_value* v, int64_t* out);
int quor_cbor_get_bool(const quor_cbor_value* v, bool* out);
int quor_cbor_get_bytes_length(const quor_cbor_value* v, uint64_t* out);
const uint8_t* quor_cbor_bytes_ref(const quor_cbor_value* v, size_t* out_len);
int quor_cbor_enter_array(const quor_cbor_value* v, quor_cbor_value* it);
int quor_cbor_array_get(quor_cbor_reader* r, const uint8_t* buf, size_t len, int n, quor_cbor_value* out);
int quor_cbor_next(quor_cbor_value* it);
bool quor_cbor_at_end(const quor_cbor_value* it);
int quor_cbor_map_find(const quor_cbor_value* map, const char* key, quor_cbor_value* out);
// Byte length of the first complete, well-formed item, or 0.
size_t quor_cbor_item_length(const uint8_t* buf, size_t len);
// The encoded bytes of the item a value stands on (for copying it verbatim).
const uint8_t* quor_cbor_value_raw(const quor_cbor_value* v, size_t* out_len);
