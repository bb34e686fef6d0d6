// The core's return codes. A function that returns int answers 0 (QUOR_OK)
// or, where its contract says so, a count or a descriptor (>= 0) on success,
// and one of the negative values below on failure. Each value has one meaning
// everywhere; callers that only care whether it worked test `< 0` or `!= 0`.
#pragma once

enum quor_status : int {
  QUOR_OK = 0,
  QUOR_ERR = -1,              // failed, nothing more to say (an outside call refused, a wrong state)
  QUOR_ERR_ARG = -2,          // an argument is missing or of the wrong type
  QUOR_ERR_SIZE = -3,         // an argument or input has the wrong size or is too long
  QUOR_ERR_NOT_FOUND = -4,    // the named identity, app, signer, host, link or file is not there
  QUOR_ERR_FULL = -5,         // a table or an output buffer has no room left
  QUOR_ERR_NO_MEMORY = -6,    // an allocation failed
  QUOR_ERR_IO = -7,           // a file, socket or random source call failed
  QUOR_ERR_BAD_DATA = -8,     // encoded input (CBOR, a file, a frame) is malformed
  QUOR_ERR_NO_PRIVKEY = -9,   // the signer holds no private key
  QUOR_ERR_BAD_SIGNATURE = -10,  // a signature does not verify
  QUOR_ERR_DENIED = -11,      // the caller lacks the right or the grant
  QUOR_ERR_UNSUPPORTED = -12,  // the facility is not built
};

// A short text for logs ("not found"); "unknown status" for anything else.
const char* quor_status_text(int status);
