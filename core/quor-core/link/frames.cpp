#include "quor-core/link/frames.h"

#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"

void quor_link_close_with(quor_core* core, quor_connection* c, const char* text) {
  quor_platform_log_line(text);
  quor_host_connection_close(core, c);
}

int quor_link_frame_open(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len, uint8_t* out, size_t cap,
                  size_t* out_len) {
  if (len < QUOR_GCM_TAG_LEN) {
    quor_platform_log_line("Decrypting failed, frame shorter than its tag");
    c->protocol_state = QUOR_PS_INITIAL;
    return QUOR_ERR_BAD_DATA;
  }
  size_t clen = len - QUOR_GCM_TAG_LEN;
  if (clen > cap) {
    quor_platform_log("Would overwrite buffer bounds. Stop. cipherlen %i plainlen %i", static_cast<int>(clen),
                         static_cast<int>(cap));
    return QUOR_ERR_BAD_DATA;
  }
  quor_frame_result r = quor_frame_open(&c->rx, frame, clen, frame + clen, out);
  if (r != QUOR_FRAME_OK) {
    if (r == QUOR_FRAME_NOT_KEYED) {
      quor_platform_log_line("Set key failed (out)");
    } else {
      quor_platform_log("Decrypting failed, ret=%x", static_cast<unsigned>(-r));
    }
    c->protocol_state = QUOR_PS_INITIAL;
    return QUOR_ERR_BAD_DATA;
  }
  (void)core;
  *out_len = clen;
  return QUOR_OK;
}

void quor_link_running_frame(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  if (len < QUOR_GCM_TAG_LEN) {
    c->protocol_state = QUOR_PS_INITIAL;
    return quor_link_close_with(core, c, "There was an error while decrypting Quor message");
  }
  size_t cap = len - QUOR_GCM_TAG_LEN;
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

int quor_core_send_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len) {
  if (c->state == QUOR_CONN_FREE) return quor_platform_log_line("Attempt to send data on a connection which is not connected"), QUOR_SEND_FAILED;
  if (c->state == QUOR_CONN_CLOSING)
    return quor_platform_log_line("Attempt to send data on a connection which is already closing down"), QUOR_SEND_FAILED;
  // Checked before sealing, so that a frame that cannot leave takes no nonce.
  if (!c->send) return quor_platform_log_line("Can't send, the connection's send function is NULL"), QUOR_SEND_FAILED;
  size_t header = c->protocol_state == QUOR_PS_RUNNING ? 5 : 2;
  size_t body = len + QUOR_GCM_TAG_LEN;
  if ((header == 2 && body > 0xFFFF) || body > QUOR_MAX_FRAME) return quor_platform_log_line("Message too large for a frame"), QUOR_SEND_FAILED;
  size_t total = header + body;
  bool behind = c->out_pending || c->out_buf;
  if (behind && c->out_queued &&
      (c->out_queued >= QUOR_LINK_QUEUE_FRAMES || c->out_queued_bytes + total > QUOR_LINK_QUEUE_BYTES))
    return QUOR_SEND_BUSY;
  auto* f = static_cast<uint8_t*>(quor_platform_malloc(total));
  if (!f) {
    quor_platform_log("Memory allocation fail: %d", static_cast<int>(total));
    return QUOR_SEND_FAILED;
  }
  quor_frame_result r = quor_frame_seal(&c->tx, msg, len, f + header, f + header + len);
  if (r != QUOR_FRAME_OK) {
    quor_platform_free(f);
    quor_platform_log_line(r == QUOR_FRAME_NOT_KEYED ? "Set key failed (out)" : "Encryption fail");
    return QUOR_SEND_FAILED;
  }
  if (header == 5) {
    f[0] = QUOR_FRAME_HEADER;
    f[1] = static_cast<uint8_t>(body >> 24);
    f[2] = static_cast<uint8_t>(body >> 16);
    f[3] = static_cast<uint8_t>(body >> 8);
    f[4] = static_cast<uint8_t>(body);
  } else {
    f[0] = static_cast<uint8_t>(body >> 8);
    f[1] = static_cast<uint8_t>(body);
  }
  // Earlier output still waits: this frame queues behind it, in nonce order.
  if (behind) {
    auto* q = static_cast<quor_queued_frame*>(quor_platform_malloc(sizeof(quor_queued_frame)));
    if (!q) {
      // Its nonce is spent, and every later frame would fail to open: the link cannot go on.
      quor_platform_free(f);
      c->send = nullptr;
      return QUOR_SEND_DEAD;
    }
    q->next = nullptr;
    q->ack_request = nullptr;
    q->len = static_cast<uint32_t>(total);
    q->data = f;
    if (c->out_queue_tail) c->out_queue_tail->next = q;
    else c->out_queue = q;
    c->out_queue_tail = q;
    c->out_queued++;
    c->out_queued_bytes += q->len;
    return QUOR_SEND_PARTIAL;
  }
  int n = c->send(c, f, total);
  if (n < 0) {
    // The nonce stays spent: bytes of this frame may have reached the peer.
    quor_platform_free(f);
    return QUOR_SEND_DEAD;
  }
  c->bytes_out += static_cast<uint32_t>(n);
  if (static_cast<size_t>(n) == total) {
    quor_platform_free(f);
    return QUOR_SEND_OK;
  }
  c->out_buf = f;
  c->out_len = static_cast<uint32_t>(total);
  c->out_sent = static_cast<uint32_t>(n);
  c->out_pending = 1;
  (void)core;
  return QUOR_SEND_PARTIAL;
}

int quor_link_send_last_frame(quor_core*, quor_connection* c) {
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
  c->out_sent = static_cast<uint32_t>(n);
  c->out_pending = 1;
  return -1;
}

void quor_core_handle_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_find_path(&r, msg, len, "req", &v) == 0) {
    size_t n = 0;
    const uint8_t* b = quor_cbor_value_type(&v) == CBOR_TYPE_BYTES ? quor_cbor_bytes_ref(&v, &n) : nullptr;
    quor_core_c2c_receive_request(core, c, b ? b : msg, b ? n : 0);
    return;
  }
  if (quor_cbor_find_path(&r, msg, len, "res", &v) == 0) {
    size_t n = 0;
    const uint8_t* b = quor_cbor_value_type(&v) == CBOR_TYPE_BYTES ? quor_cbor_bytes_ref(&v, &n) : nullptr;
    quor_core_c2c_receive_response(core, c, b ? b : msg, b ? n : 0);
    return;
  }
  bool flag = false;
  if (quor_cbor_find_path(&r, msg, len, "ping", &v) == 0 && quor_cbor_get_bool(&v, &flag) == 0 && flag)
    return quor_core_send_pong(core, c);
  if (quor_cbor_find_path(&r, msg, len, "pong", &v) == 0 && quor_cbor_get_bool(&v, &flag) == 0 && flag) return;
  uint8_t b[8] = {0};
  memcpy(b, msg, len < 8 ? len : 8);
  quor_platform_log("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", b[0], b[1], b[2],
                       b[3], b[4], b[5], b[6], b[7]);
}

void quor_core_send_pong(quor_core* core, quor_connection* c) {
  static const uint8_t pong[] = {0xBF, 0x64, 'p', 'o', 'n', 'g', 0xF5, 0xFF};
  int rc = quor_core_send_message(core, c, pong, sizeof pong);
  if (rc != QUOR_SEND_OK && rc != QUOR_SEND_PARTIAL) {
    quor_platform_log("Pong send failed (ret=%d), peer may timeout", rc);
  }
}
