// Any bytes as quor_identity_db.cbor: loading never crashes, and whatever
// loads saves to a file that loads back to the same table (save, load and
// save again give the same bytes).
#include <cstdint>
#include <cstdlib>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/memfs.h"

using namespace identity_memfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    install();
    installed = true;
  }
  static quor_core core;
  reset();
  files[QUOR_IDENTITY_DB_FILE] = Bytes(data, data + size);
  if (quor_identity_db_load(&core) < 0) {
    quor_identity_db_clear(&core);
    return 0;
  }
  if (quor_identity_db_save(&core) != 0) {
    quor_identity_db_clear(&core);
    return 0;  // loaded more than fits in one file
  }
  const Bytes first = files[QUOR_IDENTITY_DB_FILE];
  if (quor_identity_db_load(&core) < 0) abort();
  if (quor_identity_db_save(&core) != 0) abort();
  if (files[QUOR_IDENTITY_DB_FILE] != first) abort();
  quor_identity_db_clear(&core);
  return 0;
}
