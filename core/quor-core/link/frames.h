// The running message stream of a link once the handshake is done: frames
// of 0x20|flags, a 4-byte big-endian length, ciphertext and tag (handshake
// frames carry a 2-byte length instead), sealed with the link's frame ciphers.
// A message is one CBOR map: {req: bytes}, {res: bytes}, {ping: true} or
// {pong: true}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/base/status.h"

struct quor_core;
struct quor_connection;

// Result codes of quor_core_send_message, on the core's status values; the
// two that are not negative mean the message left or will.
enum quor_send_result {
  QUOR_SEND_OK = QUOR_OK,
  QUOR_SEND_PARTIAL = 1,           // part written, the rest is pending, or queued behind earlier output
  QUOR_SEND_FAILED = QUOR_ERR,     // not connected, closing, no send function, crypto, too large
  QUOR_SEND_BUSY = QUOR_ERR_FULL,  // the link's send queue is full: nothing sent
  QUOR_SEND_DEAD = QUOR_ERR_IO,    // the transport reported -1
};

// Seals and sends one message; a quor_send_result.
int quor_core_send_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len);
// The relay path's last frame: header 0x21, length 16, the tag of an empty
// message sealed with the next send nonce. 0, or -1 when it did not go out
// whole (a part that went out leaves the rest as pending output).
int quor_link_send_last_frame(quor_core* core, quor_connection* c);
// One opened message: core-to-core RPC, or ping and pong.
void quor_core_handle_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len);
void quor_core_send_pong(quor_core* core, quor_connection* c);

// One received frame of a running link: opened and handled, or the link closed.
void quor_link_running_frame(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len);
// Opens one frame (ciphertext then tag) into out; QUOR_OK, or QUOR_ERR_BAD_DATA after logging.
int quor_link_frame_open(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len, uint8_t* out,
                         size_t cap, size_t* out_len);
// Logs text and closes the link.
void quor_link_close_with(quor_core* core, quor_connection* c, const char* text);
