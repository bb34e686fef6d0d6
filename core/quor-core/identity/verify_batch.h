// Many identity signatures checked at once. The core's loop hands a batch
// here and waits for it; the checks are spread over a few threads (the
// caller's among them), since a received share is bounded by how fast its
// signatures are checked and one core's time is not enough for a large one.
#pragma once

#include <cstddef>
#include <cstdint>

// One check of quor_identity_verify_hash's kind; every pointer stays valid
// until quor_verify_batch returns. ok: 1 valid, 0 not.
struct quor_verify_job {
  const uint8_t* pubkey;  // 32 bytes
  const uint8_t* data;
  uint32_t data_len;
  const uint8_t* claim;  // nullptr for none
  uint32_t claim_len;
  const uint8_t* sig;  // 64 bytes
  uint8_t ok;
};

// Threads a batch may use besides the caller's: min(3, cores - 1).
size_t quor_verify_batch_helpers();

// Sets ok of every job; returns when all are done. Safe from any thread: while
// one batch holds the helpers, another is checked on its caller's thread alone.
void quor_verify_batch(quor_verify_job* jobs, size_t n);
