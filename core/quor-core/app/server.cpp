/*
 * Carries framed messages between local applications and the core over a fixed set of connection
 * slots, driven by a select loop. Each pass, quor_app_server_fill names the descriptors to watch
 * and quor_app_server_serve accepts, flushes and reads. Bytes read go through a ring buffer and a
 * parser (handshake, header, payload); the first good payload logs the slot in, and payloads then
 * go to the app_message hook. Output is queued per slot, and its backlog marks are used to pause
 * senders and to close applications that stop reading. Closing takes two steps,
 * quor_app_connection_cleanup and then close_slot_fd.
 */
#include "quor-core/app/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor-core/app/server_state.h"
#include "quor-core/base/core.h"
#include "quor-core/base/defaults.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"

namespace {

// Diagnostics that could repeat every pass: occurrences 1 to 5, then every 100th.
bool rate_ok(unsigned* counter) {
  unsigned n = ++*counter;
  return n <= 5 || n % 100 == 0;
}
unsigned bad_fd_counter;

// Null means that the slot has no transport, as with the legacy listener's index of -1, and the
// callers then use plain socket calls.
const quor_app_transport_ops* slot_ops(quor_core* core, const quor_app_slot& slot) {
  quor_app_state& s = quor_app_state_get(core);
  if (slot.transport >= 0 && slot.transport < s.transport_count) return s.transports[slot.transport].ops;
  return nullptr;
}

// Returns a slot to its unused state without closing its descriptor; whoever still needs that must
// save it first. The ring buffer is emptied but stays allocated for the next connection, while the
// output buffer is released.
void slot_reset(quor_app_slot& slot) {
  slot.state = 0;
  slot.fd = -1;
  slot.parser = QUOR_PARSE_HANDSHAKE;
  slot.transport = -1;
  slot.logged_in = false;
  slot.registered = false;
  memset(slot.wsid, 0, 32);
  slot.frame_len = 0;
  if (slot.rx.initialised) quor_ring_buffer_skip(&slot.rx, quor_ring_buffer_used(&slot.rx));
  quor_platform_free(slot.out);
  slot.out = nullptr;
  slot.out_cap = slot.out_len = slot.out_sent = 0;
  slot.out_backlogged = false;
  slot.out_progress_at = 0;
  slot.held = false;
}

// Expects fd and transport to be still set, because the transport's own close is found through the
// index. Descriptors 0 to 2 are left open, and clearing both fields at the end keeps a second call
// from closing a reused number.
void close_slot_fd(quor_core* core, int i) {
  quor_app_slot& slot = quor_app_state_get(core).slots[i];
  if (slot.fd >= 0 && slot.fd <= 2) {
    quor_platform_log("App slot %d had bad fd %d — slot reset, fd not closed (would have killed stdin/stdout/stderr)",
                         i, slot.fd);
  } else if (slot.fd >= 0) {
    if (const quor_app_transport_ops* ops = slot_ops(core, slot)) {
      ops->close(core, slot.fd);
    } else {
      close(slot.fd);
    }
  }
  slot.fd = -1;
  slot.transport = -1;
}

ssize_t slot_write(quor_core* core, quor_app_slot& slot, const uint8_t* p, size_t n) {
  if (const quor_app_transport_ops* ops = slot_ops(core, slot)) return ops->write(core, slot.fd, p, n);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could end
  // the whole process.
  return send(slot.fd, p, n, MSG_NOSIGNAL);
}

// Writes what the stream takes now; the rest stays queued for the loop.
void slot_flush(quor_core* core, quor_app_slot& slot) {
  // Remembered so that progress can be told apart from a pass in which the stream took nothing,
  // which must not renew the stuck timer.
  size_t before = slot.out_sent;
  while (slot.out_sent < slot.out_len) {
    ssize_t n = slot_write(core, slot, slot.out + slot.out_sent, slot.out_len - slot.out_sent);
    if (n > 0) {
      slot.out_sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full stream is the normal way out: the unsent part stays queued until select reports the
    // descriptor writable.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The stream is gone: drop what is queued; the read side cleans the slot up.
    slot.out_sent = slot.out_len;
  }
  if (slot.out_sent > before) slot.out_progress_at = quor_core_now(core);
  // The mark is set above QUOR_APP_OUT_HIGH and cleared only below QUOR_APP_OUT_LOW, so a queue
  // hovering near one limit does not stop and start its senders with every frame.
  if (slot.out_len - slot.out_sent < QUOR_APP_OUT_LOW) slot.out_backlogged = false;
  if (slot.out_sent < slot.out_len) return;
  // Once everything is sent the buffer is given back, so an idle application holds no output
  // memory.
  quor_platform_free(slot.out);
  slot.out = nullptr;
  slot.out_cap = slot.out_len = slot.out_sent = 0;
}

// Handles the payload that the parser took whole out of the ring buffer.
// Returns false when the slot must close.
bool handle_payload(quor_core* core, int i, uint8_t* payload, uint32_t len) {
  quor_app_slot& slot = quor_app_state_get(core).slots[i];
  if (!slot.logged_in) {
    quor_cbor_reader r;
    quor_cbor_value v;
    if (quor_cbor_find_path(&r, payload, len, "wsid", &v) != 0) {
      quor_platform_log("app_server: bad login on connection %d, len=%u", i, len);
    } else {
      size_t n = 0;
      const uint8_t* data = quor_cbor_bytes_ref(&v, &n);
      if (!data || n != 32) {
        quor_platform_log("app_server: bad login message on connection %d, len=%u", i, len);
      } else {
        // The message that logs in is not used up here: it goes on to delivery below, where the
        // registry can read it as the registration.
        memcpy(slot.wsid, data, 32);
        slot.logged_in = true;
      }
    }
  }
  // The payload must be exactly one CBOR item. A 40-byte item in a 42-byte frame returns false,
  // and the caller closes the connection.
  size_t item = quor_cbor_item_length(payload, len);
  if (item != len) {
    quor_platform_log("Payload size mismatch, %zu while expecting %u", item, len);
    return false;
  }
  // Delivery can close this very slot and zero slot.wsid, so the callees get a copy that stays
  // unchanged.
  uint8_t wsid[32];
  memcpy(wsid, slot.wsid, 32);
  // The state is tested again because the slot may have been closed during delivery; a freed slot
  // must not be marked as the owner of a service.
  if (quor_app_deliver(core, wsid, payload, len) && slot.state == 1) slot.registered = true;
  return true;
}

// Finds the connected and logged-in slot of an application. Null is an ordinary result for one
// that has left.
quor_app_slot* slot_of(quor_core* core, const uint8_t wsid[32]) {
  if (!core->app) return nullptr;  // no app server state: no application either
  quor_app_state& s = quor_app_state_get(core);
  for (auto& slot : s.slots)
    if (slot.state == 1 && slot.logged_in && memcmp(slot.wsid, wsid, 32) == 0) return &slot;
  return nullptr;
}

// True while the app slot waits for the app it sent to; clears a hold
// whose app drained or left.
bool still_held(quor_core* core, quor_app_slot& slot) {
  if (!slot.held) return false;
  // The destination is looked up by wsid each time, not kept as a pointer, since its slot may have
  // been closed and taken by another application.
  quor_app_slot* dest = slot_of(core, slot.held_for);
  if (dest && dest->out_backlogged) return true;
  slot.held = false;
  return false;
}

}  // namespace

quor_app_slot* quor_app_slot_get(quor_core* core, int i) {
  if (i < 0 || i >= QUOR_APP_SLOTS) return nullptr;
  return &quor_app_state_get(core).slots[i];
}

// Returns the slot's index, or the negative QUOR_ERR_FULL. The slot owns fd only on success; on
// failure the caller still has to close it.
int quor_app_slot_take(quor_core* core, int fd, int transport) {
  quor_app_state& s = quor_app_state_get(core);
  for (int i = 0; i < QUOR_APP_SLOTS; i++) {
    quor_app_slot& slot = s.slots[i];
    if (slot.state != 0) continue;
    slot_reset(slot);
    slot.state = 1;
    slot.fd = fd;
    slot.transport = transport;
    return i;
  }
  return QUOR_ERR_FULL;
}

// Takes any split of the stream: each state waits until its whole unit is in the ring buffer, and
// one call may handle several frames. Errors only set the CLOSING state, and quor_app_server_serve
// does the actual close.
void quor_app_server_receive(quor_core* core, int i, const uint8_t* bytes, size_t n) {
  quor_app_slot& slot = quor_app_state_get(core).slots[i];
  if (slot.parser == QUOR_PARSE_CLOSING) {
    quor_platform_log_line("This transport is in CLOSING state, server is disregarding.");
    return;
  }
  // The caller must not pass more than the ring buffer has free, as quor_app_server_serve ensures
  // by limiting its read.
  quor_ring_buffer_write(&slot.rx, bytes, static_cast<uint32_t>(n));
  for (;;) {
    uint32_t have = quor_ring_buffer_used(&slot.rx);
    if (slot.parser == QUOR_PARSE_HANDSHAKE) {
      // Returning before anything is read leaves a partial handshake in place for the next call;
      // the header and payload states wait in the same way.
      if (have < 3) return;
      uint8_t h[3];
      quor_ring_buffer_read(&slot.rx, h, 3);
      if (h[0] != 'Q' || h[1] != '.' || h[2] != 0x2A) {
        if (h[0] == 'Q' && h[1] == '.' && h[2] == 0x18) {
          printf("Error: App server secure handshake not implemented.\n");
        } else {
          // The third byte holds the version in its high half and the type in its low half, so the
          // accepted 0x2A is version 2, type 10, and a received 0x1A would be reported as version
          // 1, type 10.
          printf("App server handshake error, version %d, type %d (got 0x%02x) - require extended protocol 0x2A\n",
                 h[2] >> 4, h[2] & 0x0F, h[2]);
        }
        slot.parser = QUOR_PARSE_CLOSING;
        return;
      }
      slot.parser = QUOR_PARSE_HEADER;
    } else if (slot.parser == QUOR_PARSE_HEADER) {
      if (have < 5) return;
      uint8_t h[5];
      quor_ring_buffer_read(&slot.rx, h, 5);
      if (h[0] < 0x20 || h[0] > 0x23) {
        printf("app_server: Invalid frame version byte 0x%02x\n", h[0]);
        slot.parser = QUOR_PARSE_CLOSING;
        return;
      }
      // The length is big-endian, so the header 20 00 00 01 2C announces 300 bytes. The widening
      // casts keep the shifts in unsigned 32-bit arithmetic.
      uint32_t len = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
      // The parser stays in the header state, so the next turn expects another header directly
      // after these 5 bytes.
      if (len == 0) continue;  // keep-alive
      // Checked before the length is used to wait or allocate, which bounds the memory one frame
      // can claim.
      if (len > QUOR_APP_FRAME_MAX) {
        printf("app_server: Frame too large! %u (max: %u)\n", len, QUOR_APP_FRAME_MAX);
        slot.parser = QUOR_PARSE_CLOSING;
        return;
      }
      slot.frame_len = len;
      slot.parser = QUOR_PARSE_PAYLOAD;
    } else if (slot.parser == QUOR_PARSE_PAYLOAD) {
      // A payload is collected whole in the ring buffer, which must therefore be able to hold the
      // largest permitted frame; otherwise this wait would never end.
      if (have < slot.frame_len) return;
      uint32_t len = slot.frame_len;
      auto* payload = static_cast<uint8_t*>(quor_platform_malloc(len));
      if (!payload) {
        printf("app_server: Failed to allocate payload buffer of size %u\n", len);
        slot.parser = QUOR_PARSE_CLOSING;
        return;
      }
      quor_ring_buffer_read(&slot.rx, payload, len);
      // Set before delivery, because delivery can close the slot and put its parser back to the
      // handshake state. Setting it afterwards would spoil the slot for its next connection.
      slot.parser = QUOR_PARSE_HEADER;
      bool ok = handle_payload(core, i, payload, len);
      // The payload lives only for the duration of the delivery, so a handler that needs the bytes
      // later has to copy them.
      quor_platform_free(payload);
      if (!ok) {
        slot.parser = QUOR_PARSE_CLOSING;
        return;
      }
      // Delivery may have closed this slot (for example app.remove).
      if (slot.state != 1) return;
    } else {
      return;
    }
  }
}

// Frees the slot and tells the registry, but leaves the descriptor open; follow it with
// close_slot_fd. The state check turns away a second cleanup of the same connection.
void quor_app_connection_cleanup(quor_core* core, int i) {
  quor_app_slot& slot = quor_app_state_get(core).slots[i];
  if (slot.state != 1) {
    quor_platform_log_line("Illegal app state when app_connection_cleanup was called!");
    return;
  }
  uint8_t wsid[32];
  // The reset below wipes these values, so they are saved first. The hook runs after the reset so
  // that whatever service removal sends to this application finds no connected slot.
  memcpy(wsid, slot.wsid, 32);
  const bool registered = slot.registered;
  int fd = slot.fd, transport = slot.transport;
  slot_reset(slot);
  // The caller still closes the descriptor.
  slot.fd = fd;
  slot.transport = transport;
  // A connection whose registration was refused as a duplicate leaves the
  // other connection's service alone.
  if (registered && core->app_hooks.app_closed) core->app_hooks.app_closed(core, wsid);
}

// True means that this message created the service entry, not merely that it was handled; without
// a hook the result is false.
bool quor_app_deliver(quor_core* core, const uint8_t wsid[32], const uint8_t* payload, size_t len) {
  return core->app_hooks.app_message && core->app_hooks.app_message(core, wsid, payload, len);
}

// Queues one frame and tries to send it at once. Nothing is returned: a frame for an absent
// application, beyond the queue limit or without memory is dropped.
void quor_send_core_to_app(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len) {
  if (len == 0) return quor_platform_log_line("send_core_to_app with data length 0!");
  if (!core->app) return;  // no app server state: no application to send to
  quor_app_state& s = quor_app_state_get(core);
  int i = 0;
  for (; i < QUOR_APP_SLOTS; i++)
    if (s.slots[i].state == 1 && memcmp(s.slots[i].wsid, wsid, 32) == 0) break;
  if (i == QUOR_APP_SLOTS) return;
  quor_app_slot& slot = s.slots[i];
  if (!s.legacy_active && (slot.transport < 0 || slot.transport >= s.transport_count)) {
    quor_platform_log("Invalid transport index for app %d", i);
    return;
  }
  size_t queued = slot.out_len - slot.out_sent;
  // A frame is refused whole, never cut, so the receiver's framing stays intact. The 5 added bytes
  // are the frame header.
  if (queued + len + 5 > QUOR_APP_OUT_MAX) {
    quor_platform_log("send_core_to_app: app %d is not reading; frame of %zu bytes dropped", i, len);
    return;
  }
  // The timer starts only when the queue first passes the high mark. Restarting it for later
  // frames would let a busy sender put off the closing of an application that reads nothing.
  if (!slot.out_backlogged && queued + len + 5 > QUOR_APP_OUT_HIGH) {
    slot.out_backlogged = true;
    slot.out_progress_at = quor_core_now(core);
  }
  size_t need = len + 5;
  // Sent bytes at the front are reclaimed before the buffer grows. With capacity 1000, length 900,
  // 600 sent and 205 needed, the 300 unsent bytes move to the front and the frame ends at 505
  // without a reallocation.
  if (slot.out_sent > 0 && slot.out_len + need > slot.out_cap) {
    memmove(slot.out, slot.out + slot.out_sent, queued);
    slot.out_len = queued;
    slot.out_sent = 0;
  }
  if (slot.out_len + need > slot.out_cap) {
    // Takes the larger of double the capacity and the exact need: capacity 1000 with 300 queued
    // and 2005 needed gives 2305, and an empty buffer starts at exactly one frame.
    size_t cap = slot.out_cap * 2 > slot.out_len + need ? slot.out_cap * 2 : slot.out_len + need;
    auto* buf = static_cast<uint8_t*>(quor_platform_realloc(slot.out, cap));
    // The slot's pointer and capacity change only on success, so on failure just the new frame is
    // lost and the queued ones remain.
    if (!buf) {
      if (!s.legacy_active) {
        quor_platform_log_line("send_core_to_app_via_transport: Failed to allocate buffer");
      } else {
        quor_platform_log("send_core_to_app_via_tcp: Failed to allocate buffer of size %zu", need);
      }
      return;
    }
    slot.out = buf;
    slot.out_cap = cap;
  }
  uint8_t* h = slot.out + slot.out_len;
  // Writes the same header form that the receiving side parses: a version byte and then the
  // length, big-endian.
  h[0] = 0x20;
  h[1] = static_cast<uint8_t>(len >> 24);
  h[2] = static_cast<uint8_t>(len >> 16);
  h[3] = static_cast<uint8_t>(len >> 8);
  h[4] = static_cast<uint8_t>(len);
  memcpy(h + 5, msg, len);
  slot.out_len += need;
  // Behind queued output the stream is known to be full: the loop flushes it.
  if (queued > 0) return;
  // With nothing queued before, the frame can often leave at once instead of waiting for the next
  // pass of the loop.
  slot_flush(core, slot);
}

// Reports whether an application is still backlogged, and on the way closes those that have taken
// nothing for the configured time.
bool quor_app_output_backlogged(quor_core* core) {
  if (!core->app) return false;
  quor_app_state& s = quor_app_state_get(core);
  uint32_t now = quor_core_now(core);
  // A core record that never loaded quor.conf has no bound set yet.
  uint32_t bound = core->app_stuck_seconds ? core->app_stuck_seconds : QUOR_DEFAULT_APP_STUCK_SECONDS;
  bool any = false;
  for (int i = 0; i < QUOR_APP_SLOTS; i++) {
    quor_app_slot& slot = s.slots[i];
    if (slot.state != 1 || !slot.out_backlogged) continue;
    // The unsigned subtraction stays right when the clock wraps. With a bound of 30, progress at
    // 100 and now at 130, the connection is closed; at 129 it is kept.
    if (now - slot.out_progress_at >= bound) {
      quor_platform_log("App slot %d has read nothing for %u s with %zu bytes queued; closing its connection", i,
                        bound, slot.out_len - slot.out_sent);
      // Cleanup comes first, as it removes the service and keeps fd and transport in the slot for
      // close_slot_fd to use.
      quor_app_connection_cleanup(core, i);
      close_slot_fd(core, i);
      continue;
    }
    any = true;
  }
  return any;
}

// Pauses an application whose traffic has filled another's queue. It has no effect unless the
// destination is backlogged, so it belongs after the send that may have caused that.
void quor_app_hold_sender(quor_core* core, const uint8_t sender_wsid[32], const uint8_t dest_wsid[32]) {
  quor_app_slot* dest = slot_of(core, dest_wsid);
  if (!dest || !dest->out_backlogged) return;
  quor_app_slot* sender = slot_of(core, sender_wsid);
  if (!sender) return;
  sender->held = true;
  memcpy(sender->held_for, dest_wsid, 32);
}

void quor_app_server_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd) {
  quor_app_state& s = quor_app_state_get(core);
  auto add = [&](int fd, fd_set* set) {
    // FD_SET on a number outside this range would write beyond the set. The caller must give
    // *maxfd a starting value, since it is only ever raised here.
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, set);
    if (fd > *maxfd) *maxfd = fd;
  };
  if (s.legacy_active) {
    add(s.legacy_fd, rd);
  } else {
    for (int i = 0; i < s.transport_count; i++)
      if (s.transports[i].enabled) add(s.transports[i].listen_fd, rd);
  }
  for (auto& slot : s.slots) {
    if (slot.state != 1) continue;
    // A held sender is not watched for reading, so its data waits in its own stream and slows it
    // down. Its queued output is still written.
    if (!still_held(core, slot)) add(slot.fd, rd);
    // Write readiness is asked for only with output queued; an idle stream is nearly always
    // writable, and select would then return at once on every pass.
    if (slot.out_len > slot.out_sent) {
      // stdio frames leave on the saved standard output, not on descriptor 0.
      bool is_stdio = slot.transport >= 0 && slot.transport == s.stdio_index;
      int wfd = is_stdio ? s.stdio_out_fd : slot.fd;
      add(wfd, wr);
    }
  }
}

// Accepts one connection per ready listener and pass; others that wait keep the listener readable
// for the next one. A transport of -1 selects the plain accept of the legacy listener.
static void accept_one(quor_core* core, int lfd, int transport) {
  quor_app_state& s = quor_app_state_get(core);
  const quor_app_transport_ops* ops = transport >= 0 ? s.transports[transport].ops : nullptr;
  int fd = ops ? ops->accept(core, lfd) : accept(lfd, nullptr, nullptr);
  if (fd < 0) {
    // Transient (a peer that reset, a refused user, no descriptors): the core goes on.
    perror(ops ? "transport accept" : "on accept");
    return;
  }
  int fl = fcntl(fd, F_GETFL);
  // Non-blocking mode is essential: slot_flush writes until the stream refuses, and on a blocking
  // descriptor that would halt the whole loop.
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &QUOR_APP_SNDBUF, sizeof QUOR_APP_SNDBUF);  // less is fine
  if (quor_app_slot_take(core, fd, transport) < 0) {
    printf("No vacant app connection found!\n");
    // No slot took ownership, so the new descriptor is closed here in the way that matches how it
    // was accepted.
    if (ops) {
      ops->close(core, fd);
    } else {
      close(fd);
    }
  }
}

// Expects the sets that quor_app_server_fill prepared, as select left them. Queued output is
// flushed before input is read, which makes room for replies to the new messages.
void quor_app_server_serve(quor_core* core, fd_set* rd, fd_set* wr) {
  quor_app_state& s = quor_app_state_get(core);
  // What one readiness of an app socket may bring in (on the loop's stack:
  // each core's loop has a thread of its own).
  uint8_t read_chunk[64 * 1024];
  if (s.legacy_active) {
    if (s.legacy_fd >= 0 && FD_ISSET(s.legacy_fd, rd)) accept_one(core, s.legacy_fd, -1);
  } else {
    for (int t = 0; t < s.transport_count; t++) {
      int lfd = s.transports[t].listen_fd;
      if (s.transports[t].enabled && lfd >= 0 && FD_ISSET(lfd, rd)) accept_one(core, lfd, t);
    }
  }
  for (int i = 0; i < QUOR_APP_SLOTS; i++) {
    quor_app_slot& slot = s.slots[i];
    if (slot.state != 1) continue;
    bool is_stdio = slot.transport >= 0 && slot.transport == s.stdio_index && s.stdio_index >= 0;
    // Only the stdio transport may own a descriptor from 0 to 2. In another slot such a number is
    // treated as corrupt, and the slot is reset without closing it.
    if (slot.fd >= 0 && slot.fd <= 2 && !is_stdio) {
      if (rate_ok(&bad_fd_counter)) {
        quor_platform_log("App slot %d is CONNECTED with bad fd %d (stdin/stdout/stderr) — resetting slot", i,
                             slot.fd);
      }
      slot_reset(slot);
      continue;
    }
    if (slot.out_len > slot.out_sent) {
      int wfd = is_stdio ? s.stdio_out_fd : slot.fd;
      if (wfd >= 0 && wfd < FD_SETSIZE && FD_ISSET(wfd, wr)) slot_flush(core, slot);
    }
    if (slot.fd < 0 || slot.fd >= FD_SETSIZE || !FD_ISSET(slot.fd, rd)) continue;
    // One bounded read per slot per pass keeps the slots fair; never more than
    // the ring can take, so nothing read is lost.
    size_t want = quor_ring_buffer_free(&slot.rx);
    if (want > sizeof read_chunk) want = sizeof read_chunk;
    // A zero-length read would return 0 and be taken for the end of the stream below, so a full
    // ring buffer must skip the read.
    if (want == 0) continue;
    const quor_app_transport_ops* ops = slot_ops(core, slot);
    ssize_t n = ops ? ops->read(core, slot.fd, read_chunk, want) : read(slot.fd, read_chunk, want);
    if (n > 0) {
      quor_app_server_receive(core, i, read_chunk, static_cast<size_t>(n));
      // Delivery may have closed the slot already, hence the state test before the cleanup, which
      // accepts only a connected slot.
      if (slot.state == 1 && slot.parser == QUOR_PARSE_CLOSING) {
        quor_platform_log("App slot %d parser → CLOSING (fd %d) — cleaning up", i, slot.fd);
        quor_app_connection_cleanup(core, i);
        close_slot_fd(core, i);
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // Reached at the end of the stream or on a lasting error; would-block and interrupted reads
      // leave the slot for the next pass.
      quor_app_connection_cleanup(core, i);
      close_slot_fd(core, i);
    }
  }
}
