// Peer links between cores of one process over in-memory pipes, for the
// tests of link/ and the folders above it: no sockets, the test moves the
// bytes when it wants them to arrive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/link/link.h"
#include "quor-core/state/identity_db.h"

namespace quor_test {

// One direction of an in-memory link; `room` limits what one send takes.
struct Pipe {
  std::vector<uint8_t> bytes;
  size_t room = SIZE_MAX;
  bool dead = false;
};

// A link's send function over the Pipe in its send_ctx.
inline int pipe_send(quor_connection* c, const uint8_t* data, size_t len) {
  auto* p = static_cast<Pipe*>(c->send_ctx);
  if (p->dead) return -1;
  size_t n = std::min(len, p->room);
  p->bytes.insert(p->bytes.end(), data, data + n);
  return static_cast<int>(n);
}

// What the pipe holds goes into link c and through its state machine.
inline void pipe_deliver(quor_connection* c, Pipe& p) {
  if (p.bytes.empty() || c->state == QUOR_CONN_FREE) return;
  std::vector<uint8_t> b;
  b.swap(p.bytes);
  quor_connection_feed(c->core, c, b.data(), static_cast<long>(b.size()));
  if (c->state != QUOR_CONN_FREE) quor_core_process_data(c->core, c);
}

// The two uids (bytes 0xA0.. and 0xB0..) and signer seeds the pipe tests use.
inline void fill_pipe_uids(uint8_t uid_a[32], uint8_t uid_b[32], uint8_t seed_a[32], uint8_t seed_b[32]) {
  for (int i = 0; i < 32; i++) {
    uid_a[i] = static_cast<uint8_t>(0xA0 + i);
    uid_b[i] = static_cast<uint8_t>(0xB0 + i);
    seed_a[i] = static_cast<uint8_t>(i + 1);
    seed_b[i] = static_cast<uint8_t>(i + 101);
  }
}

// An identity with one signer made from seed, with or without its private key.
inline void add_identity(quor_core* core, const uint8_t uid[32], bool with_private, const uint8_t seed[32]) {
  quor_identity rec;
  memset(&rec, 0, sizeof rec);
  memcpy(rec.uid, uid, 32);
  quor_ed25519_keypair(rec.signers[0].pubkey, rec.signers[0].privkey, seed);
  rec.signers[0].has_privkey = with_private;
  if (!with_private) memset(rec.signers[0].privkey, 0, 64);
  rec.num_signers = 1;
  rec.has_privkey = with_private;
  ASSERT_NE(quor_identity_db_put(core, &rec), nullptr);
}

}  // namespace quor_test
