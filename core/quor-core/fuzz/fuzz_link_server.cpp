// The link handshake from the server side: whatever a client sends on an
// accepted connection (the hello, the relay's session announce, the
// Diffie-Hellman value, sealed frames) is read within the link's buffers,
// and the link either goes on waiting, or is closed and its slot freed.
// Nothing leaves the process: the link's send function keeps what it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/event_queue.h"
#include "quor-core/base/platform.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"
#include "quor-core/link/network.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/memfs.h"

namespace {

quor_core core;
uint8_t local_uid[32];
size_t sent = 0;

int keep(quor_connection*, const uint8_t*, size_t len) {
  sent += len;
  return static_cast<int>(len);
}

}  // namespace

// Input: one byte of flags (bit 0: a session served through a relay; bit 1:
// the hello names the local identity, so that most inputs get past it; the
// rest: the size of the reads the bytes arrive in), then the client's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    identity_memfs::install();
    quor_core_network_init(&core);
    quor_identity id;
    memset(&id, 0, sizeof id);
    memset(id.uid, 0x11, 32);
    memcpy(local_uid, id.uid, 32);
    strcpy(id.name, "me");
    uint8_t seed[32];
    memset(seed, 7, 32);
    quor_ed25519_keypair(id.signers[0].pubkey, id.signers[0].privkey, seed);
    id.signers[0].has_privkey = 1;
    id.num_signers = 1;
    id.has_privkey = 1;
    quor_identity_db_put(&core, &id);
    ready = true;
  }
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  static uint8_t input[8192];
  size_t len = size - 1 < sizeof input ? size - 1 : sizeof input;
  memcpy(input, data + 1, len);
  // A hello is "Q.", version and type, then the uid asked for.
  if ((flags & 2) && len >= 3 + 32) memcpy(input + 3, local_uid, 32);

  static const uint8_t zero[32] = {0};
  quor_connection* c = quor_connection_alloc(&core, zero, zero);
  if (!c) abort();
  const uint32_t id = c->id;
  quor_connection_set_send(&core, c, keep, nullptr);
  if (flags & 1) {
    // A session this core serves through a relay: it announces the session id first.
    c->via_relay = 1;
    quor_connection_event(&core, c, QUOR_CE_RELAY_CONNECTED);
  } else {
    c->accepted = 1;
    quor_connection_event(&core, c, QUOR_CE_ACCEPTED);
  }
  const size_t step = 1 + ((flags >> 2) & 63) * 8;
  for (size_t at = 0; at < len && c->state != QUOR_CONN_FREE && c->id == id;) {
    size_t n = len - at < step ? len - at : step;
    quor_connection_feed(&core, c, input + at, static_cast<long>(n));
    at += n;
    if (c->state != QUOR_CONN_FREE && c->id == id) quor_core_process_data(&core, c);
    while (quor_core_event_pop(&core)) {
    }
  }
  if (c->state != QUOR_CONN_FREE && c->id == id) quor_host_connection_close(&core, c);
  while (quor_core_event_pop(&core)) {
  }
  if (c->state != QUOR_CONN_FREE) abort();
  return 0;
}
