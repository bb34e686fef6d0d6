/*
 * Turns a status code into a fixed string literal, which the caller must not free.
 */
#include "quor-core/base/status.h"

const char* quor_status_text(int status) {
  switch (status) {
    case QUOR_OK: return "ok";
    case QUOR_ERR: return "failed";
    case QUOR_ERR_ARG: return "bad argument";
    case QUOR_ERR_SIZE: return "wrong size";
    case QUOR_ERR_NOT_FOUND: return "not found";
    case QUOR_ERR_FULL: return "no room";
    case QUOR_ERR_NO_MEMORY: return "out of memory";
    case QUOR_ERR_IO: return "input/output error";
    case QUOR_ERR_BAD_DATA: return "malformed data";
    case QUOR_ERR_NO_PRIVKEY: return "no private key";
    case QUOR_ERR_BAD_SIGNATURE: return "bad signature";
    case QUOR_ERR_DENIED: return "denied";
    case QUOR_ERR_UNSUPPORTED: return "not supported";
  }
  // The switch has no default, so values outside the listed codes, positive counts and descriptors
  // included, end here.
  return "unknown status";
}
