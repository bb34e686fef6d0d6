/*
 * Brings a fresh link from its hello to the running state, for both the connecting and the
 * accepting side. The pool calls in through three hooks, and the protocol state stored in the
 * connection picks the step that handles the next frame. Both sides first agree on a
 * Diffie-Hellman secret, cut their frame keys from it, prove their identities by signing a hash of
 * it, and then swap sealed handshake maps. The keys must be set before the first signature is sent
 * or opened. A step moves the state on after its own work has succeeded, so an early return leaves
 * the link where it was or closed.
 */
#include "quor-core/link/handshake.h"

#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/dhm.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/link.h"
#include "quor-core/state/config.h"

namespace {

// The side labels hashed in front of K; any two distinct 6-byte constants
// shared by every core.
const uint8_t kClientLabel[6] = {'Q', 'L', 'N', 'K', '-', 'C'};
const uint8_t kServerLabel[6] = {'Q', 'L', 'N', 'K', '-', 'S'};
const uint8_t kGroupP[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
const uint8_t kGroupG[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;
constexpr int kPrivateExponentBytes = 64;  // 512 bits, above the 256-bit minimum
constexpr size_t kHandshakeReadMax = 256;

}  // namespace

namespace {

int send_raw(quor_core* core, quor_connection* c, const uint8_t* data, size_t len) {
  return quor_link_send_raw(core, c, data, len);
}

mbedtls_dhm_context* dh_create() {
  auto* dh = static_cast<mbedtls_dhm_context*>(quor_platform_malloc(sizeof(mbedtls_dhm_context)));
  // Initialised at once, so that dh_destroy may run on the context after a failure in any later
  // step.
  if (dh) mbedtls_dhm_init(dh);
  return dh;
}

int dh_set_group(mbedtls_dhm_context* dh) {
  mbedtls_mpi p, g;
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&g);
  int rc = mbedtls_mpi_read_binary(&p, kGroupP, sizeof kGroupP);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&g, kGroupG, sizeof kGroupG);
  // The context takes its own copies of P and G, which is why both temporaries can be freed on
  // success and failure alike.
  if (rc == 0) rc = mbedtls_dhm_set_group(dh, &p, &g);
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&g);
  return rc;
}

void dh_destroy(mbedtls_dhm_context* dh) {
  if (!dh) return;
  mbedtls_dhm_free(dh);
  quor_platform_free(dh);
}

// The peer's public value must lie in 2..P-2: 0, 1 and P-1 would force a
// shared secret the peer knows without our exponent.
bool dh_public_in_range(const uint8_t* y, size_t len) {
  mbedtls_mpi Y, P;
  mbedtls_mpi_init(&Y);
  mbedtls_mpi_init(&P);
  // P is lowered to P-2 in place before the last comparison. Y = 1 fails the lower bound and Y =
  // P-1 fails the upper one. An error in the big number code also counts as out of range.
  bool ok = mbedtls_mpi_read_binary(&Y, y, len) == 0 && mbedtls_mpi_read_binary(&P, kGroupP, sizeof kGroupP) == 0 &&
            mbedtls_mpi_sub_int(&P, &P, 2) == 0 && mbedtls_mpi_cmp_int(&Y, 2) >= 0 && mbedtls_mpi_cmp_mpi(&Y, &P) <= 0;
  mbedtls_mpi_free(&Y);
  mbedtls_mpi_free(&P);
  return ok;
}

// K as 384 bytes, with the leading zeros that calc_secret leaves out. 0, or
// mbedtls' error code (QUOR_ERR when the secret is longer than the group).
int dh_shared_secret(mbedtls_dhm_context* dh, uint8_t k[QUOR_DH_LEN]) {
  uint8_t raw[QUOR_DH_LEN];
  size_t n = 0;
  int rc = mbedtls_dhm_calc_secret(dh, raw, sizeof raw, &n, quor_platform_random_bytes, nullptr);
  if (rc != 0) return rc;
  if (n > QUOR_DH_LEN) return QUOR_ERR;
  // The secret is right-aligned: if mbedtls returns 383 bytes, k starts with one zero byte.
  // Without this padding the key and nonce offsets would depend on the secret's value, and the
  // 384-byte hash input would not be filled.
  memset(k, 0, QUOR_DH_LEN - n);
  memcpy(k + (QUOR_DH_LEN - n), raw, n);
  mbedtls_platform_zeroize(raw, sizeof raw);
  return 0;
}

bool sign_with_own(quor_core* core, quor_connection* c, const uint8_t hash[32], uint8_t sig[64]) {
  quor_signer* s = quor_identity_find_signer(core, c->luid, c->own_signer_id);
  // Having the signer's record is not enough, since it may hold just the public key. The private
  // key has to be present on this core.
  if (!s || !s->has_privkey) return false;
  quor_ed25519_sign(sig, hash, 32, s->privkey);
  return true;
}

// QUOR_OK valid, QUOR_ERR_BAD_SIGNATURE invalid, QUOR_ERR_NOT_FOUND no such signer.
int verify_remote(quor_core* core, quor_connection* c, const uint8_t hash[32], const uint8_t* sig, size_t len) {
  quor_signer* s = quor_identity_find_signer(core, c->ruid, c->remote_signer_id);
  if (!s) return QUOR_ERR_NOT_FOUND;
  // The length is tested first, so a short plaintext never has the unfilled rest of the caller's
  // buffer checked as a signature.
  return len == 64 && quor_ed25519_verify(sig, hash, 32, s->pubkey) == 1 ? QUOR_OK : QUOR_ERR_BAD_SIGNATURE;
}

// Takes the shared secret k (when rc is 0) as the link's keys and hashes, or closes the
// link; k is wiped either way. False when the link was closed.
bool take_shared_secret(quor_core* core, quor_connection* c, int rc, uint8_t k[QUOR_DH_LEN]) {
  // When rc is not 0, k may never have been filled. The short circuit keeps set_keys from reading
  // it, and k is then only wiped.
  if (rc != 0 || quor_connection_set_keys(c, k) != 0) {
    mbedtls_platform_zeroize(k, QUOR_DH_LEN);
    quor_platform_log("Error deriving shared secret %x", static_cast<unsigned>(-rc));
    quor_host_connection_close(core, c);
    return false;
  }
  // The hashes need the full secret, so they are derived before the wipe. Afterwards the signature
  // steps work from the two hashes stored in the connection.
  quor_connection_derive_hashes(c, k);
  mbedtls_platform_zeroize(k, QUOR_DH_LEN);
  return true;
}

// Signs hash with the local identity and sends the signature. False when the link was
// closed for want of a signer, or freed or reused while sending.
bool send_own_signature(quor_core* core, quor_connection* c, const uint8_t hash[32]) {
  uint8_t sig[64];
  if (!sign_with_own(core, c, hash, sig)) {
    quor_link_close_with(core, c, "Could not find local signer with privkey");
    return false;
  }
  // Sending can end the link, and its slot may then be given to another one. The pointer would
  // still look valid, so the id taken before the send is compared as well as the state.
  uint32_t id = c->id;
  quor_core_send_message(core, c, sig, sizeof sig);
  return c->state != QUOR_CONN_FREE && c->id == id;
}

// Decrypts the remote end's signature over hash and, unless the link carries a contact
// request, checks it. On a fault the link is closed (with decrypt_fault or bad_signature
// as the reason) and false returned.
bool remote_signature_ok(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len,
                         const uint8_t hash[32], const char* decrypt_fault, const char* bad_signature) {
  uint8_t got[64];
  size_t n = 0;
  // The checks just record a reason, and the link is closed in one place at the end. That way no
  // field of the connection is touched after the close.
  const char* fault = nullptr;
  if (quor_link_frame_open(core, c, frame, len, got, sizeof got, &n) != 0) {
    fault = decrypt_fault;
  } else if (c->contact_request) {
    // The key is not known yet: its certificate comes with the request or answer.
    c->has_contact_proof = n == 64;
    if (n == 64) memcpy(c->contact_proof, got, 64);
  } else {
    int v = verify_remote(core, c, hash, got, n);
    if (v == QUOR_ERR_NOT_FOUND) fault = "Could not find remote signer in identity";
    if (v == QUOR_ERR_BAD_SIGNATURE) fault = bad_signature;
  }
  if (fault) quor_link_close_with(core, c, fault);
  return fault == nullptr;
}

void queue_established(quor_connection* c) {
  quor_core_event e{QUOR_EVENT_ESTABLISHED, c};
  quor_core_event_push(c->core, &e);
}

bool banned(const uint8_t* msg, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  bool b = false;
  // A missing key, a value that is not a boolean and a plain false all mean not banned.
  return quor_cbor_find_path(&r, msg, len, "banned", &v) == 0 && quor_cbor_get_bool(&v, &b) == 0 && b;
}

enum class apply_result { applied, dropped, closed };

// Applied and own message sent, message dropped, or connection closed.
apply_result handshake_apply(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_find_path(&r, msg, len, "host", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES)
    return quor_platform_log_line("We could not get the host field"), apply_result::dropped;
  uint8_t host[32];
  size_t hlen = 0;
  uint64_t full = 0;
  // The full length is asked for before copying, so an id longer than 32 bytes is refused rather
  // than cut to fit the buffer.
  if (quor_cbor_get_bytes_length(&v, &full) != 0) return quor_platform_log_line("Failed to extract host id"), apply_result::dropped;
  if (full != 32) return quor_platform_log_line("Bad hostid length"), apply_result::dropped;
  if (quor_cbor_get_bytes(&v, host, sizeof host, &hlen) != 0 || hlen != 32) return quor_platform_log_line("Failed to extract host id"), apply_result::dropped;
  int32_t kb = 0;
  if (quor_cbor_find_path(&r, msg, len, "max_frame_kb", &v) != 0 || quor_cbor_get_int(&v, &kb) != 0) {
    quor_link_close_with(core, c, "Peer doesn't support max_frame_kb negotiation, closing connection");
    return apply_result::closed;
  }
  memcpy(c->rhid, host, 32);
  // A value below 1 KiB (or negative, which would wrap) counts as 1 KiB.
  if (kb < 1) kb = 1;
  // The upper bound is tested before multiplying, so the product fits 32 bits: 512 gives 524288
  // bytes and 4095 gives 4193280, while 4096 or more takes the fixed maximum.
  c->max_frame = kb >= 4096 ? QUOR_MAX_FRAME : static_cast<uint32_t>(kb) * 1024;
  bool relay = false;
  // The peer can turn the relay mark on but not off. This comes before the own message is built,
  // so that the answer carries the mark too.
  if (quor_cbor_find_path(&r, msg, len, "relay", &v) == 0 && quor_cbor_get_bool(&v, &relay) == 0 && relay &&
      !c->via_relay)
    c->via_relay = 1;
  uint8_t own[QUOR_HANDSHAKE_MAX];
  size_t n = quor_core_handshake_build(core, c, own, sizeof own);
  if (n == 0) return quor_platform_log_line("Failed to get handshake message size"), apply_result::dropped;
  uint32_t id = c->id;
  quor_core_send_message(core, c, own, n);
  // The id shows whether the slot still belongs to this link after the send. The caller writes the
  // next state only on applied, and so never into a freed or reused slot.
  if (c->state == QUOR_CONN_FREE || c->id != id) return apply_result::closed;
  return apply_result::applied;
}

void client_dh_reply(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  // The frame arrives without its 2-byte length prefix, so it is compared with the 4 bytes after
  // the prefix in the constant. This must come before the length check, which would close the link
  // as too short and lose the reason.
  if (c->contact_request && len == sizeof QUOR_CONTACT_BUSY - 2 && memcmp(frame, QUOR_CONTACT_BUSY + 2, len) == 0) {
    c->contact_busy = 1;
    return quor_link_close_with(core, c, "The asked core holds too many contact requests at once");
  }
  // 416 is the 32-byte signer id plus the 384-byte public value. A longer frame passes here but is
  // refused below, where what follows the id may not exceed 384 bytes.
  if (len < 416) {
    quor_platform_log("DH response too short: %d", static_cast<int>(len));
    return quor_host_connection_close(core, c);
  }
  memcpy(c->remote_signer_id, frame, 32);
  // Someone asking for contact does not have the other side's signers yet, so the lookup applies
  // to ordinary links alone. An unknown signer ends the link before any big number work is done.
  if (!c->contact_request && !quor_identity_find_signer(core, c->ruid, c->remote_signer_id))
    return quor_link_close_with(core, c, "Server signer not found in their identity");
  mbedtls_dhm_context* dh = dh_create();
  if (!dh) return quor_link_close_with(core, c, "Failed allocation near line 1");
  if (dh_set_group(dh) != 0) {
    dh_destroy(dh);
    return quor_link_close_with(core, c, "Error setting up DHM group");
  }
  const uint8_t* peer = frame + 32;
  size_t peer_len = len - 32;
  if (peer_len > QUOR_DH_LEN || mbedtls_dhm_read_public(dh, peer, peer_len) != 0) {
    dh_destroy(dh);
    return quor_link_close_with(core, c, "Error reading DHM peer public ");
  }
  uint8_t out[QUOR_CLIENT_PUBLIC_LEN];
  // The big-endian frame length: 0x0180 is 384. The public value is written right behind it, so
  // prefix and value leave in one raw send.
  out[0] = 0x01;
  out[1] = 0x80;
  int rc = mbedtls_dhm_make_public(dh, kPrivateExponentBytes, out + 2, QUOR_DH_LEN, quor_platform_random_bytes, nullptr);
  if (rc != 0) {
    dh_destroy(dh);
    quor_platform_log("Error writing DHM own public %hhx", static_cast<unsigned char>(-rc));
    return quor_host_connection_close(core, c);
  }
  if (send_raw(core, c, out, sizeof out) != 0) {
    dh_destroy(dh);
    return quor_link_close_with(core, c, "Send fails in client public value");
  }
  uint8_t k[QUOR_DH_LEN];
  // A public value outside the range is turned into an error code, so it takes the same path as a
  // failed computation: take_shared_secret wipes k and closes the link.
  rc = dh_public_in_range(peer, peer_len) ? dh_shared_secret(dh, k) : QUOR_ERR;
  // The context is released before the result is looked at, which spares both outcomes a cleanup
  // of their own.
  dh_destroy(dh);
  if (!take_shared_secret(core, c, rc, k)) return;
  c->protocol_state = QUOR_PS_ID_VERIFY_SEND_CLIENT_HASH;
}

void client_server_signature(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  // The server's signature frame is the cue for the client's own signature. If this returns false
  // the link is closed or the slot reused, and the frame must not be processed further.
  if (!send_own_signature(core, c, c->client_hash)) return;
  if (!remote_signature_ok(core, c, frame, len, c->server_hash, "Decryption fails in server hash check",
                           "Server hash signature check fail"))
    return;
  c->protocol_state = QUOR_PS_QUOR_HANDSHAKE;
}

void client_server_handshake(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  uint8_t msg[kHandshakeReadMax];
  size_t n = 0;
  if (quor_link_frame_open(core, c, frame, len, msg, sizeof msg, &n) != 0)
    return quor_link_close_with(core, c, "Decrypt fails in Quor handshake");
  // On success the client's own map has already been sent from inside handshake_apply. A dropped
  // message keeps the present state, so a later frame is read as the handshake map again.
  if (handshake_apply(core, c, msg, n) != apply_result::applied) return;
  // The state is running before the contact hook is called or the event queued, so whatever
  // follows from them finds a link that handles running frames.
  c->protocol_state = QUOR_PS_RUNNING;
  if (c->contact_request) {
    // Contact requests travel as a call once connected; no established event.
    c->state = QUOR_CONN_CONNECTED;
    if (core->link_hooks.contact_link_ready) core->link_hooks.contact_link_ready(core, c);
    return;
  }
  // Checked after the answer has been sent. Closing here means that no established event is queued
  // for a link the peer has banned.
  if (banned(msg, n)) return quor_link_close_with(core, c, "Note: We are banned from the remote host (outgoing connection)");
  queue_established(c);
}

void server_client_public(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  // This is the context made when the hello was answered; its private exponent belongs to the
  // public value the client already has. If it is gone, rc keeps its error value and the link is
  // closed.
  auto* dh = static_cast<mbedtls_dhm_context*>(c->dh);
  int rc = QUOR_ERR;
  uint8_t k[QUOR_DH_LEN];
  if (dh) {
    if (len > QUOR_DH_LEN || mbedtls_dhm_read_public(dh, frame, len) != 0) {
      quor_platform_log_line("Error reading DHM peer public ");
    } else if (dh_public_in_range(frame, len)) {
      rc = dh_shared_secret(dh, k);
    }
  }
  // The exponent serves for one exchange, so the context is freed whether or not a secret came out
  // of it.
  quor_connection_dh_free(c);
  if (!take_shared_secret(core, c, rc, k)) return;
  if (!send_own_signature(core, c, c->server_hash)) return;
  c->protocol_state = QUOR_PS_SERVER_VERIFY_CLIENT_HASH;
}

void server_send_handshake(quor_core* core, quor_connection* c) {
  uint8_t own[QUOR_HANDSHAKE_MAX];
  size_t n = quor_core_handshake_build(core, c, own, sizeof own);
  // This return and the one for a failed send leave the state unchanged. The link then stays in
  // the sending state, and the next frame to arrive triggers another attempt.
  if (n == 0) return quor_platform_log_line("Invalid CBOR message in server state quor send handshake");
  uint32_t id = c->id;
  int rc = quor_core_send_message(core, c, own, n);
  if (c->state == QUOR_CONN_FREE || c->id != id) return;
  // A partial send counts as sent, so the message is not built and sealed a second time.
  if (rc != QUOR_SEND_OK && rc != QUOR_SEND_PARTIAL) return quor_platform_log_line("Send fails in server state quor send handshake");
  c->protocol_state = QUOR_PS_SERVER_READ_REPLY;
}

void server_client_signature(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  if (!remote_signature_ok(core, c, frame, len, c->client_hash, "Decryption fails in client hash check",
                           "Client hash signature check fail"))
    return;
  // Set before the attempt, so that a failed send is remembered as still to be done. Success moves
  // the state on to reading the client's map.
  c->protocol_state = QUOR_PS_SERVER_SEND_HANDSHAKE;
  server_send_handshake(core, c);
}

void server_client_handshake(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  // The plaintext is as long as the frame without its tag: 116 bytes give 100. A frame no longer
  // than the tag gets a one-byte buffer, where the subtraction would give zero or wrap.
  size_t cap = len > QUOR_GCM_TAG_LEN ? len - QUOR_GCM_TAG_LEN : 1;
  auto* msg = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!msg) return quor_link_close_with(core, c, "Out of memory in server handshake read reply phase");
  size_t n = 0;
  if (quor_link_frame_open(core, c, frame, len, msg, cap, &n) != 0) {
    quor_platform_free(msg);
    return quor_link_close_with(core, c, "There was an error while decrypting Quor message");
  }
  quor_cbor_reader r;
  quor_cbor_value v;
  // Faults in the host field are logged and the message is dropped. The link is not closed and
  // keeps waiting for the client's map.
  const char* fault = nullptr;
  uint64_t full = 0;
  uint8_t host[32];
  size_t hlen = 0;
  if (quor_cbor_find_path(&r, msg, n, "host", &v) != 0) {
    fault = "We could not get the host field from client handshake";
  } else if (quor_cbor_value_type(&v) != CBOR_TYPE_BYTES) {
    fault = "We could not get the host field from client handshake, invalid type";
  } else if (quor_cbor_get_bytes_length(&v, &full) != 0) {
    fault = "We could not read the host field length from client handshake";
  } else if (full != 32) {
    quor_platform_log("We could not get the host field from client handshake, invalid len. Expected %d, got %zu", 32,
                         static_cast<size_t>(full));
    quor_platform_free(msg);
    return;
  } else if (quor_cbor_get_bytes(&v, host, sizeof host, &hlen) != 0) {
    fault = "Could not extract host id from client handshake";
  } else if (hlen != 32) {
    fault = "Bad hostid length in client handshake";
  }
  if (fault) {
    quor_platform_free(msg);
    return quor_platform_log_line(fault);
  }
  memcpy(c->rhid, host, 32);
  // The map is parsed in place, so the ban flag has to be read before the buffer is freed.
  bool is_banned = banned(msg, n);
  quor_platform_free(msg);
  if (is_banned) return quor_link_close_with(core, c, "Note: We are banned from the remote host (incoming connection)");
  c->protocol_state = QUOR_PS_RUNNING;
  if (!c->contact_request) queue_established(c);
}

}  // namespace

void quor_handshake_init(quor_core* core) {
  // These fill the connected, hello and frame hooks. The hook for running frames is set separately
  // by quor_frames_init, and without it frames of a running link are ignored.
  core->link_hooks.transport_connected = quor_core_send_hello;
  core->link_hooks.hello = quor_core_server_hello;
  core->link_hooks.frame = quor_core_handle_frame;
}

void quor_hello_build(const quor_connection* c, uint8_t type, uint8_t out[QUOR_HELLO_LEN]) {
  out[0] = 'Q';
  out[1] = '.';
  out[2] = type;
  // Four 32-byte ids follow the 3-byte head at offsets 3, 35, 67 and 99, which ends at 131. The
  // remote identity comes first because it tells the accepting core which of its own identities is
  // wanted.
  memcpy(out + 3, c->ruid, 32);
  memcpy(out + 35, c->rhid, 32);
  memcpy(out + 67, c->luid, 32);
  memcpy(out + 99, c->own_signer_id, 32);
}

void quor_core_send_hello(quor_core* core, quor_connection* c) {
  uint8_t hello[QUOR_HELLO_LEN];
  quor_hello_build(c, c->contact_request ? QUOR_HELLO_CONTACT : QUOR_HELLO_NORMAL, hello);
  if (send_raw(core, c, hello, sizeof hello) != 0) quor_link_close_with(core, c, "Failed to send hello");
}

int quor_core_server_hello(quor_core* core, quor_connection* c, const uint8_t h[QUOR_HELLO_LEN]) {
  if (h[0] != 'Q' || h[1] != '.') return quor_link_close_with(core, c, "Bad connection attempt"), QUOR_ERR;
  // The third byte holds two values: 0x12 splits into version 1 in the high half and type 2, an
  // ordinary link, in the low half.
  if ((h[2] >> 4) != 1) return quor_link_close_with(core, c, "Bad version attempted"), QUOR_ERR;
  uint8_t type = h[2] & 0x0F;
  if (type != 2 && type != 3) {
    quor_platform_log("Unknown connection type 0x%x", type);
    quor_host_connection_close(core, c);
    return QUOR_ERR;
  }
  if (type == 3) {
    // Marked before the admission check, so that later hellos count this link while it lives. The
    // check itself leaves out the link it is asked about.
    c->contact_request = 1;
    if (!quor_contact_link_admit(core, c)) {
      quor_platform_log_line("Too many contact requests at once, refusing one");
      // The requester is told why, so that it can say so rather than report a lost link.
      if (send_raw(core, c, QUOR_CONTACT_BUSY, sizeof QUOR_CONTACT_BUSY) == 0 && c->out_buf) {
        c->close_when_flushed = 1;
        return QUOR_ERR;
      }
      quor_host_connection_close(core, c);
      return QUOR_ERR;
    }
  }
  // The ids swap roles on this side: the client's remote identity is the local one here, and its
  // local identity is the remote one. The host id at offset 35 is not read.
  memcpy(c->luid, h + 3, 32);
  memcpy(c->ruid, h + 67, 32);
  memcpy(c->remote_signer_id, h + 99, 32);
  // A contact request comes from an identity that may be unknown here, so these lookups are
  // skipped for it. It still needs a local signer below, because the server has to sign its hash.
  if (!c->contact_request) {
    if (!quor_identity_exists(core, c->luid)) return quor_link_close_with(core, c, "Local identity not found"), QUOR_ERR;
    if (!quor_identity_exists(core, c->ruid)) return quor_link_close_with(core, c, "Remote identity not found"), QUOR_ERR;
    if (!quor_identity_find_signer(core, c->ruid, c->remote_signer_id))
      return quor_link_close_with(core, c, "Client signer not found in their identity"), QUOR_ERR;
  }
  quor_signer* own = quor_identity_local_signer(core, c->luid);
  if (!own) return quor_link_close_with(core, c, "No local signer found for identity"), QUOR_ERR;
  quor_signer_id(own->pubkey, c->own_signer_id);

  mbedtls_dhm_context* dh = dh_create();
  if (!dh) return quor_link_close_with(core, c, "Failed allocation near line 1"), QUOR_ERR;
  // The context must outlive this call, as its private exponent is needed when the client's public
  // value arrives. From here it belongs to the connection, so the exits below do not destroy it.
  c->dh = dh;
  if (dh_set_group(dh) != 0) return quor_link_close_with(core, c, "Error setting up DHM group, closing connection"), QUOR_ERR;
  uint8_t reply[QUOR_SERVER_REPLY_LEN];
  // The big-endian length 0x01A0 is 416, the signer id plus the public value. The id starts at
  // byte 2 and the public value at 34.
  reply[0] = 0x01;
  reply[1] = 0xA0;
  memcpy(reply + 2, c->own_signer_id, 32);
  int rc = mbedtls_dhm_make_public(dh, kPrivateExponentBytes, reply + 34, QUOR_DH_LEN, quor_platform_random_bytes, nullptr);
  if (rc != 0) {
    quor_platform_log("Error writing DHM own public %hhx", static_cast<unsigned char>(-rc));
    quor_host_connection_close(core, c);
    return QUOR_ERR;
  }
  // Both states are in place before the reply leaves, so whatever the client sends next is read as
  // a length-prefixed frame and taken as its public value.
  c->transport_state = QUOR_TS_WAIT_FRAME_LEN;
  c->protocol_state = QUOR_PS_SERVER_DH;
  if (send_raw(core, c, reply, sizeof reply) != 0) return quor_link_close_with(core, c, "Failed to send DH reply"), QUOR_ERR;
  return QUOR_OK;
}

void quor_core_handle_frame(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len) {
  switch (c->protocol_state) {
    case QUOR_PS_DH: return client_dh_reply(core, c, frame, len);
    case QUOR_PS_ID_VERIFY_SEND_CLIENT_HASH: return client_server_signature(core, c, frame, len);
    case QUOR_PS_QUOR_HANDSHAKE: return client_server_handshake(core, c, frame, len);
    case QUOR_PS_RUNNING:
      if (core->link_hooks.running_frame) core->link_hooks.running_frame(core, c, frame, len);
      return;
    case QUOR_PS_SERVER_DH: return server_client_public(core, c, frame, len);
    case QUOR_PS_SERVER_VERIFY_CLIENT_HASH: return server_client_signature(core, c, frame, len);
    case QUOR_PS_SERVER_SEND_HANDSHAKE:
      // Our handshake message did not go out yet: try again, the frame waits.
      server_send_handshake(core, c);
      return;
    case QUOR_PS_SERVER_READ_REPLY: return server_client_handshake(core, c, frame, len);
    // A frame in any other state is logged and ignored; the link is not closed here.
    default:
      if (c->protocol_state == QUOR_PS_INITIAL) {
        quor_platform_log("PROTO_STATE_INITIAL: id %d", static_cast<int>(c->id));
      }
      quor_platform_log("illegal protocol state reached, connection id %d", static_cast<int>(c->id));
  }
}

size_t quor_core_handshake_build(quor_core* core, quor_connection* c, uint8_t* buf, size_t cap) {
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, cap);
  quor_cbor_put_bytes(&w, "host", hid, 32);
  // One entry per relay record, so that the peer can reach this host again
  // through them; capped so that the message stays within its 500 bytes.
  char relays[QUOR_HANDSHAKE_TRANSPORTS_MAX][QUOR_RELAY_TRANSPORT_TEXT];
  // Without the hook the list is sent empty. At the limit, 12 texts of 29 bytes take 348 of the
  // 500 bytes.
  int count = core->hooks.relay_transports
                  ? core->hooks.relay_transports(core, relays, QUOR_HANDSHAKE_TRANSPORTS_MAX)
                  : 0;
  quor_cbor_open_array(&w, "transports");
  for (int i = 0; i < count; i++) quor_cbor_add_text(&w, relays[i]);
  quor_cbor_close_array(&w);
  // Announced in KiB, so 4096 offers frames of 4 MiB. The receiver stores it as the bound on this
  // link.
  quor_cbor_put_int(&w, "max_frame_kb", 4096);
  if (c->via_relay) quor_cbor_put_bool(&w, "relay", true);
  return quor_cbor_writer_finish(&w);
}

void quor_connection_derive_hashes(quor_connection* c, const uint8_t k[QUOR_DH_LEN]) {
  mbedtls_sha256_context s;
  mbedtls_sha256_init(&s);
  // The 0 selects SHA-256 rather than SHA-224. The differing labels give the sides different
  // hashes, so a signature received from the peer cannot be sent back as one's own proof.
  mbedtls_sha256_starts_ret(&s, 0);
  mbedtls_sha256_update_ret(&s, kClientLabel, sizeof kClientLabel);
  mbedtls_sha256_update_ret(&s, k, QUOR_DH_LEN);
  mbedtls_sha256_finish_ret(&s, c->client_hash);
  mbedtls_sha256_starts_ret(&s, 0);
  mbedtls_sha256_update_ret(&s, kServerLabel, sizeof kServerLabel);
  mbedtls_sha256_update_ret(&s, k, QUOR_DH_LEN);
  mbedtls_sha256_finish_ret(&s, c->server_hash);
  mbedtls_sha256_free(&s);
}

int quor_connection_set_keys(quor_connection* c, const uint8_t k[QUOR_DH_LEN]) {
  const uint8_t* c2s_key = k;
  const uint8_t* c2s_nonce = k + 16;
  const uint8_t* s2c_key = k + 32;
  const uint8_t* s2c_nonce = k + 48;
  // The connecting side sends with the client-to-server pair and the accepting side receives with
  // it. Separate pairs keep the two directions from using one nonce twice under the same key.
  if (c->outgoing) {
    if (quor_frame_cipher_init(&c->tx, c2s_key, c2s_nonce) != 0) return QUOR_ERR;
    return quor_frame_cipher_init(&c->rx, s2c_key, s2c_nonce);
  }
  if (quor_frame_cipher_init(&c->tx, s2c_key, s2c_nonce) != 0) return QUOR_ERR;
  return quor_frame_cipher_init(&c->rx, c2s_key, c2s_nonce);
}

bool quor_contact_link_admit(quor_core* core, const quor_connection* c) {
  int n = 0, from_source = 0;
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    const quor_connection* o = &core->connections[i];
    // Outgoing links are left out because the limits protect this core from requests made to it,
    // not from those it makes.
    if (o == c || o->state == QUOR_CONN_FREE || !o->contact_request || o->outgoing) continue;
    n++;
    // The source share compares the four address bytes of direct links. When either link is
    // relayed they are not compared, as they would name the relay rather than the requester.
    if (!c->via_relay && !o->via_relay && memcmp(o->remote_ip, c->remote_ip, 4) == 0) from_source++;
  }
  // The counts exclude the asking link, so both tests are strict: with two direct requests open
  // from one address, a third is refused. With no connection table both counts stay 0 and the link
  // is admitted.
  return n < QUOR_CONTACT_LINKS_MAX && from_source < QUOR_CONTACT_LINKS_PER_SOURCE;
}
