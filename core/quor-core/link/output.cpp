/*
 * Turns messages into sealed frames, hands them to the link's send function, and opens the frames
 * received. Sealing takes the next nonce of c->tx, so frames must leave in the order they were
 * sealed. When the transport takes only part of a frame, the frame moves into c->out_buf, and
 * later ones wait in c->out_queue until quor_connection_flush writes them. Raw bytes share out_buf
 * but are never queued.
 */
#include "quor-core/link/link.h"

#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/crypto/frame_crypto.h"

int quor_link_send_raw(quor_core* core, quor_connection* c, const uint8_t* data, size_t len) {
  if (!c->send) return quor_platform_log_line("Can't send, the connection's send function is NULL"), QUOR_ERR;
  // There is one out_buf and raw bytes have no queue, so taking more here would overwrite an
  // unsent tail.
  if (c->out_pending || c->out_buf) return quor_platform_log_line("Error there was stuff in output buffer when trying to set it..!"), QUOR_ERR;
  int n = c->send(c, data, len);
  if (n < 0) return QUOR_ERR_IO;
  c->bytes_out += static_cast<uint32_t>(n);
  // The whole message is copied and out_sent marks where to resume: if 100 of 131 bytes went,
  // out_len is 131, out_sent is 100 and 31 remain. The caller still gets 0, and its own buffer is
  // free for reuse.
  if (static_cast<size_t>(n) < len) {
    auto* rest = static_cast<uint8_t*>(quor_platform_malloc(len));
    if (!rest) return QUOR_ERR_NO_MEMORY;
    memcpy(rest, data, len);
    c->out_buf = rest;
    c->out_len = static_cast<uint32_t>(len);
    c->out_sent = static_cast<uint32_t>(n);
    c->out_pending = 1;
  }
  (void)core;
  return 0;
}

namespace {

// Seals msg as the link's next frame and writes it, or queues it behind
// earlier output, within the queue's bound when bounded.
int seal_and_send(quor_connection* c, const uint8_t* msg, size_t len, bool bounded) {
  // The length field counts ciphertext and tag but not the header. Its two bytes during the
  // handshake limit the body to 0xFFFF.
  size_t header = c->protocol_state == QUOR_PS_RUNNING ? 5 : 2;
  size_t body = len + QUOR_GCM_TAG_LEN;
  if ((header == 2 && body > 0xFFFF) || body > QUOR_MAX_FRAME) return quor_platform_log_line("Message too large for a frame"), QUOR_SEND_FAILED;
  size_t total = header + body;
  bool behind = c->out_pending || c->out_buf;
  // Runs before sealing, so a refused message costs no nonce. An empty queue takes any frame: a
  // body of QUOR_MAX_FRAME plus its 5-byte header is 4194309 bytes, over the 4194304 bound, and
  // could otherwise never be queued.
  if (bounded && behind && c->out_queued &&
      (c->out_queued >= QUOR_LINK_QUEUE_FRAMES || c->out_queued_bytes + total > QUOR_LINK_QUEUE_BYTES))
    return QUOR_SEND_BUSY;
  auto* f = static_cast<uint8_t*>(quor_platform_malloc(total));
  if (!f) {
    quor_platform_log("Memory allocation fail: %d", static_cast<int>(total));
    return QUOR_SEND_FAILED;
  }
  // Seals straight into the frame: ciphertext after the header, then the tag.
  quor_frame_result r = quor_frame_seal(&c->tx, msg, len, f + header, f + header + len);
  if (r != QUOR_FRAME_OK) {
    quor_platform_free(f);
    quor_platform_log_line(r == QUOR_FRAME_NOT_KEYED ? "Set key failed (out)" : "Encryption fail");
    return QUOR_SEND_FAILED;
  }
  // A body of 300 bytes (0x012C) gives the header 20 00 00 01 2C here, and 01 2C during the
  // handshake.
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
  // The link owns f from here on; it must not be freed while out_sent is short of out_len.
  c->out_buf = f;
  c->out_len = static_cast<uint32_t>(total);
  c->out_sent = static_cast<uint32_t>(n);
  c->out_pending = 1;
  return QUOR_SEND_PARTIAL;
}

const uint8_t kClose[] = {0xBF, 0x65, 'c', 'l', 'o', 's', 'e', 0xF5, 0xFF};

}  // namespace

// A connecting link passes these checks, so handshake messages can be sealed before the link is
// connected.
int quor_core_send_message(quor_core*, quor_connection* c, const uint8_t* msg, size_t len) {
  if (c->state == QUOR_CONN_FREE) return quor_platform_log_line("Attempt to send data on a connection which is not connected"), QUOR_SEND_FAILED;
  if (c->state == QUOR_CONN_CLOSING)
    return quor_platform_log_line("Attempt to send data on a connection which is already closing down"), QUOR_SEND_FAILED;
  // Its close frame is out: the peer reads nothing after it.
  if (c->state == QUOR_CONN_DRAINING)
    return quor_platform_log_line("Attempt to send data on a connection being drained"), QUOR_SEND_FAILED;
  // Checked before sealing, so that a frame that cannot leave takes no nonce.
  if (!c->send) return quor_platform_log_line("Can't send, the connection's send function is NULL"), QUOR_SEND_FAILED;
  return seal_and_send(c, msg, len, true);
}

int quor_link_send_close(quor_core*, quor_connection* c) {
  // Leaves c->state as it is; moving the link on after the close frame is up to the caller.
  if (c->state != QUOR_CONN_CONNECTED || c->protocol_state != QUOR_PS_RUNNING || !c->send) return QUOR_SEND_FAILED;
  // Queued frames are sealed with this link's nonces: they go out ahead of it.
  return seal_and_send(c, kClose, sizeof kClose, false);
}

int quor_link_frame_open(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len, uint8_t* out, size_t cap,
                  size_t* out_len) {
  // Keeps the subtraction below from wrapping round to a huge length.
  if (len < QUOR_GCM_TAG_LEN) {
    quor_platform_log_line("Decrypting failed, frame shorter than its tag");
    c->protocol_state = QUOR_PS_INITIAL;
    return QUOR_ERR_BAD_DATA;
  }
  size_t clen = len - QUOR_GCM_TAG_LEN;
  // Checked before opening, so nothing is written to out and the receiving cipher is not used.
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
    // A frame that does not open takes the link out of the running state. *out_len is set only on
    // success, so callers must look at the result first.
    c->protocol_state = QUOR_PS_INITIAL;
    return QUOR_ERR_BAD_DATA;
  }
  (void)core;
  *out_len = clen;
  return QUOR_OK;
}
