/*
 * Takes over a link once its handshake has finished. A received frame is opened with the link's
 * receive cipher, and its plaintext is sorted by map key into a request, a response, a ping, a
 * pong or a close. Requests and responses leave through hooks on the core, so this code knows
 * nothing of the calls they carry. A frame that does not open closes the link.
 */
#include "quor-core/link/frames.h"

#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/frame_crypto.h"
#include "quor-core/link/link.h"

void quor_frames_init(quor_core* core) { core->link_hooks.running_frame = quor_link_running_frame; }

void quor_link_running_frame(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  // The length is unsigned, so a frame shorter than its tag would wrap in the subtraction below
  // and ask for a huge buffer.
  if (len < QUOR_GCM_TAG_LEN) {
    c->protocol_state = QUOR_PS_INITIAL;
    return quor_link_close_with(core, c, "There was an error while decrypting Quor message");
  }
  size_t cap = len - QUOR_GCM_TAG_LEN;
  // A frame holding just a tag is valid and opens to nothing. It still asks for one byte, because
  // malloc(0) may return null and would look like a lack of memory.
  auto* msg = static_cast<uint8_t*>(quor_platform_malloc(cap ? cap : 1));
  if (!msg) return quor_link_close_with(core, c, "Could not allocate memory");
  size_t n = 0;
  if (quor_link_frame_open(core, c, frame, len, msg, cap, &n) != 0) {
    quor_platform_free(msg);
    return quor_link_close_with(core, c, "There was an error while decrypting Quor message");
  }
  if (c->frame_flags & 1) {
    // The relay path's last frame hands over to the direct path.
    quor_platform_log_line("LAST frame received on relay connection");
    c->frame_flags = 0;
    if (core->hooks.relay_last_frame) core->hooks.relay_last_frame(core, c);
  } else {
    c->frame_flags = 0;
    if (n > 0) quor_core_handle_message(core, c, msg, n);
  }
  quor_platform_free(msg);
}

int quor_link_send_last_frame(quor_core*, quor_connection* c) {
  // The frame must not land in the middle of another one, so the call refuses while earlier output
  // is pending, buffered or queued.
  if (c->state != QUOR_CONN_CONNECTED || !c->send || c->out_pending || c->out_buf || c->out_queue) return -1;
  uint8_t f[5 + QUOR_GCM_TAG_LEN] = {static_cast<uint8_t>(QUOR_FRAME_HEADER | 1), 0, 0, 0, QUOR_GCM_TAG_LEN};
  if (quor_frame_seal(&c->tx, nullptr, 0, f + 5, f + 5) != QUOR_FRAME_OK) return -1;
  int n = c->send(c, f, sizeof f);
  if (n <= 0) return -1;
  c->bytes_out += static_cast<uint32_t>(n);
  if (n == static_cast<int>(sizeof f)) return 0;
  // Part of it left: the rest goes out as pending output, so the byte stream
  // stays whole, but the hand-over counts as failed.
  auto* rest = static_cast<uint8_t*>(quor_platform_malloc(sizeof f));
  if (!rest) return -1;
  memcpy(rest, f, sizeof f);
  c->out_buf = rest;
  c->out_len = sizeof f;
  // The whole frame is kept and the sent count marks where to go on: with 8 of the 21 bytes gone,
  // 13 remain.
  c->out_sent = static_cast<uint32_t>(n);
  c->out_pending = 1;
  return -1;
}

void quor_core_handle_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_find_path(&r, msg, len, "req", &v) == 0) {
    size_t n = 0;
    // A value that is not a byte string still reaches the hook, as a non-null pointer with length
    // 0.
    const uint8_t* b = quor_cbor_value_type(&v) == CBOR_TYPE_BYTES ? quor_cbor_bytes_ref(&v, &n) : nullptr;
    if (core->link_hooks.request) core->link_hooks.request(core, c, b ? b : msg, b ? n : 0);
    return;
  }
  if (quor_cbor_find_path(&r, msg, len, "res", &v) == 0) {
    size_t n = 0;
    const uint8_t* b = quor_cbor_value_type(&v) == CBOR_TYPE_BYTES ? quor_cbor_bytes_ref(&v, &n) : nullptr;
    if (core->link_hooks.response) core->link_hooks.response(core, c, b ? b : msg, b ? n : 0);
    return;
  }
  bool flag = false;
  if (quor_cbor_find_path(&r, msg, len, "ping", &v) == 0 && quor_cbor_get_bool(&v, &flag) == 0 && flag)
    return quor_core_send_pong(core, c);
  if (quor_cbor_find_path(&r, msg, len, "pong", &v) == 0 && quor_cbor_get_bool(&v, &flag) == 0 && flag) return;
  if (quor_cbor_find_path(&r, msg, len, "close", &v) == 0 && quor_cbor_get_bool(&v, &flag) == 0 && flag)
    return quor_connection_close_heard(core, c);
  // Zero padding lets the log line print eight bytes even when the message is shorter.
  uint8_t b[8] = {0};
  memcpy(b, msg, len < 8 ? len : 8);
  quor_platform_log("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", b[0], b[1], b[2],
                       b[3], b[4], b[5], b[6], b[7]);
}

void quor_core_send_pong(quor_core* core, quor_connection* c) {
  static const uint8_t pong[] = {0xBF, 0x64, 'p', 'o', 'n', 'g', 0xF5, 0xFF};
  int rc = quor_core_send_message(core, c, pong, sizeof pong);
  // A partial send counts as success here, and a failure is just logged: the link stays open.
  if (rc != QUOR_SEND_OK && rc != QUOR_SEND_PARTIAL) {
    quor_platform_log("Pong send failed (ret=%d), peer may timeout", rc);
  }
}
