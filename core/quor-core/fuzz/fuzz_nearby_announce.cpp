// Datagrams heard on the local-discovery port: reading an announcement never
// reads past it, and the table stays within its bounds (64 slots, a stranger
// share per sending address, no entry without a verified key) whatever
// arrives. The core holds one local identity and one contact, so that the
// paths for contacts and own identities are taken; their announced addresses
// are never dialled (the connection pool is absent here).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/identity/signing.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/memfs.h"

namespace {

quor_core core;

void add_identity(uint8_t fill, bool local) {
  quor_identity id;
  memset(&id, 0, sizeof id);
  memset(id.uid, fill, 32);
  strcpy(id.name, local ? "me" : "friend");
  memset(id.signers[0].pubkey, fill, 32);
  id.signers[0].has_privkey = local;
  id.num_signers = 1;
  id.has_privkey = local;
  quor_identity_db_put(&core, &id);
}

void check_table() {
  const quor_nearby_entry* t = quor_nearby_table(&core);
  for (int i = 0; i < QUOR_NEARBY_MAX; i++) {
    const quor_nearby_entry& e = t[i];
    if (!e.used) continue;
    uint8_t sid[32];
    quor_signer_id(e.pubkey, sid);
    if (!quor_id_equal(sid, e.signer_id) || strnlen(e.name, sizeof e.name) > QUOR_NEARBY_NAME_MAX) abort();
    if (e.product && strlen(e.product) > QUOR_NEARBY_PRODUCT_MAX) abort();
    int same_source = 0;
    for (int j = 0; j < QUOR_NEARBY_MAX; j++)
      if (t[j].used && t[j].stranger && memcmp(t[j].source, e.source, 4) == 0) same_source++;
    if (e.stranger && same_source > QUOR_NEARBY_PER_SOURCE) abort();
  }
}

}  // namespace

// Input: one byte naming the sending address (of four) and whether the
// clock moves on, then the datagram as it arrives ("Q." and a CBOR map).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    identity_memfs::install();
    quor_nearby_init(&core);
    add_identity(0x11, true);
    add_identity(0x22, false);
    quor_identity_contact_add(&core, (const uint8_t*)"\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11"
                                                     "\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11\x11",
                              (const uint8_t*)"\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22"
                                              "\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22\x22");
    ready = true;
  }
  if (size < 1 || size - 1 > QUOR_NEARBY_DATAGRAM_MAX) return 0;
  const uint8_t ip[4] = {10, 0, 0, static_cast<uint8_t>(1 + (data[0] & 3))};
  if (data[0] & 4) core.clock += 40;  // past the expiry of what was heard before
  quor_nearby_receive(&core, ip, 9090, data + 1, size - 1);
  check_table();
  // Now and then the table starts empty again, so that a full one does not
  // hide the paths that add.
  if (data[0] & 8) quor_nearby_clear(&core);
  return 0;
}
