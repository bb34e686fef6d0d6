// The running message stream of a link once the handshake is done: frames
// of 0x20|flags, a 4-byte big-endian length, ciphertext and tag (handshake
// frames carry a 2-byte length instead), sealed with the link's frame ciphers
// (sealing and opening are the pool's, link.h). A message is one CBOR map:
// {req: bytes}, {res: bytes}, {ping: true}, {pong: true} or {close: true};
// the first two go on to the core-to-core RPC through the link hooks it
// installs. {close: true} is the last frame of a side that drains the link as
// a duplicate (link.h); a core that does not know it logs it as unknown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/link/link.h"

struct quor_core;
struct quor_connection;

// Installs the running-frame hook of the handshake.
void quor_frames_init(quor_core* core);
// The relay path's last frame: header 0x21, length 16, the tag of an empty
// message sealed with the next send nonce. 0, or -1 when it did not go out
// whole (a part that went out leaves the rest as pending output).
int quor_link_send_last_frame(quor_core* core, quor_connection* c);
// One opened message: core-to-core RPC, or ping and pong.
void quor_core_handle_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len);
void quor_core_send_pong(quor_core* core, quor_connection* c);

// One received frame of a running link: opened and handled, or the link closed.
void quor_link_running_frame(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len);
