// 32-byte ids (uids, host ids, service ids, signer ids): the one comparison.
#pragma once

#include <cstdint>
#include <cstring>

inline bool quor_id_equal(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

inline bool quor_id_is_zero(const uint8_t id[32]) {
  static const uint8_t zero[32] = {0};
  return quor_id_equal(id, zero);
}
