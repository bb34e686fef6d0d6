// Bytes from a relay on a control connection: the session id, then keep-alives
// (".") and waiting peers (":"); anything else closes the connection. Whatever
// a relay sends, the client reads within its ring, sends nothing but its hello,
// and ends either connected or closed. A waiting peer finds no connection pool
// here, so nothing is dialled.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/relay/relay.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/memfs.h"

namespace {

quor_core core;
size_t sent = 0;

int capture(quor_relay*, const uint8_t*, size_t len) {
  sent += len;
  return static_cast<int>(len);
}

}  // namespace

// Input: the bytes the relay sends, cut into the reads the client makes (each
// read's length is the low four bits of a leading byte, plus one).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    identity_memfs::install();
    quor_identity id;
    memset(&id, 0, sizeof id);
    memset(id.uid, 0x11, 32);
    strcpy(id.name, "me");
    memset(id.signers[0].pubkey, 0x11, 32);
    id.signers[0].has_privkey = 1;
    id.num_signers = 1;
    id.has_privkey = 1;
    quor_identity_db_put(&core, &id);
    ready = true;
  }
  quor_relay r;
  memset(&r, 0, sizeof r);
  r.fd = -1;
  memset(r.uid, 0x11, 32);
  r.address[0] = 10;
  r.address[3] = 1;
  r.port = 40000;
  r.relay_send = capture;
  quor_ring_buffer_init(&r.ring, r.ring_storage, QUOR_RELAY_RING_SIZE);
  r.relay_state = QUOR_RELAY_OPEN;
  sent = 0;
  quor_relay_process(&core, &r);
  if (sent != QUOR_RELAY_HELLO_LEN || r.relay_state != QUOR_RELAY_READ_SESSION_ID) abort();
  size_t at = 0;
  while (at < size && r.relay_state != QUOR_RELAY_WAIT_RECONNECT && r.relay_state != QUOR_RELAY_CLOSING) {
    size_t n = 1 + (data[at++] & 15);
    if (n > size - at) n = size - at;
    uint32_t room = QUOR_RELAY_RING_SIZE - quor_ring_buffer_used(&r.ring);
    if (n > room) n = room;
    quor_relay_on_data(&core, &r, data + at, n);
    at += n;
    quor_relay_process(&core, &r);
    if (quor_ring_buffer_used(&r.ring) > QUOR_RELAY_RING_SIZE) abort();
  }
  if (sent != QUOR_RELAY_HELLO_LEN) abort();
  return 0;
}
