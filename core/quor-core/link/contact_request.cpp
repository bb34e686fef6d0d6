/*
 * Carries a contact request over a link of its own, from the core that holds a card to the core
 * that answers, and brings the answer back. On the sending side a ready link is checked against
 * the card's keys, the signed certificate goes out, and contact_request_reply stores the contact
 * or takes over the joined identity. On the receiving side the handler verifies the certificate
 * and queues the request in core->contact_requests, where it waits with its call open until it is
 * answered, displaced or its link ends. The connection's contact_ fields tell the close hook
 * whether to try another transport or report a failure.
 */
#include "quor-core/link/contact_request.h"

#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/timers.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/rpc/rpc.h"

namespace {

// The parser stops taking signers at this count and ignores the rest of the array.
constexpr int kCertSignersMax = 16;
// Counts the elements looked at, not the hosts kept, so an unusable element uses up a place too.
constexpr int kCertHostsMax = 16;

void signal(quor_core* core, const char* word) {
  if (core->hooks.signal) core->hooks.signal(core, word);
}

// The length is compared before the bytes because a CBOR text carries no terminator.
bool text_is(const quor_cbor_value* v, const char* want) {
  const uint8_t* d;
  uint64_t n;
  return quor_cbor_value_type(v) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(v, &d, &n) == 0 && n == strlen(want) &&
         memcmp(d, want, n) == 0;
}

// A definite text of at most max bytes into a field of cap bytes.
bool read_text(const quor_cbor_value* v, size_t max, char* field, size_t cap) {
  const uint8_t* d;
  uint64_t n;
  if (quor_cbor_value_type(v) != CBOR_TYPE_TEXT || quor_cbor_value_string_ref(v, &d, &n) != 0 || n > max) return false;
  quor_identity_copy_field(field, cap, reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  return true;
}

// Hands back the decoder's own pointer without copying, so a caller that keeps the bytes must copy
// them. Any other type or length gives nullptr.
const uint8_t* read_bytes(const quor_cbor_value* v, size_t want) {
  const uint8_t* d;
  uint64_t n;
  if (quor_cbor_value_type(v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(v, &d, &n) != 0 || n != want)
    return nullptr;
  return d;
}

// Missing, empty or unreadable meta counts as an ordinary contact request, not as an error.
bool meta_is_join(const uint8_t* meta, size_t len) {
  quor_cbor_value root, t;
  if (!meta || len == 0 || quor_cbor_parse_init(&root, meta, len) != 0) return false;
  return quor_cbor_value_type(&root) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&root, "type", &t) == 0 &&
         text_is(&t, "join-identity");
}

// Whether pubkey is one this core holds for the identity a request link asks:
// a signer of its record here when it holds one (a card cannot add keys to an
// identity already held), else a signer of the card it was given.
bool key_known(quor_core* core, const quor_connection* c, const uint8_t pubkey[32]) {
  // An identity held here is settled by its own record alone; the card's keys are not consulted
  // even when the record lacks the key.
  if (quor_identity_exists(core, c->ruid)) return quor_contact_key_held(core, c->ruid, pubkey);
  for (int i = 0; i < c->contact_num_keys && i < QUOR_CONTACT_KEYS_MAX; i++)
    if (memcmp(c->contact_keys[i], pubkey, 32) == 0) return true;
  return false;
}

// One element of "signatures" verifies with one of the certificate's signers
// (and, given a request link, with one of the keys known for its identity).
bool cert_signed(const quor_cbor_value* signatures, const uint8_t* data, size_t data_len, const quor_identity* id,
                 quor_core* core = nullptr, const quor_connection* asked = nullptr) {
  quor_cbor_value it;
  if (quor_cbor_value_type(signatures) != CBOR_TYPE_ARRAY || quor_cbor_value_enter(signatures, &it) != 0) return false;
  while (!quor_cbor_value_at_end(&it)) {
    quor_cbor_value f;
    // Reset for each element, so that the uid of one cannot be paired with the signature of
    // another.
    const uint8_t* uid = nullptr;
    const uint8_t* sign = nullptr;
    if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) {
      if (quor_cbor_value_map_find(&it, "uid", &f) == 0) uid = read_bytes(&f, 32);
      if (quor_cbor_value_map_find(&it, "sign", &f) == 0) sign = read_bytes(&f, 64);
    }
    for (int i = 0; uid && sign && i < id->num_signers; i++) {
      uint8_t sid[32];
      // The element's "uid" is compared with the id derived from a signer's public key, not with
      // the identity's uid. With asked given, the key must also pass key_known, so a signer the
      // certificate merely lists does not count.
      quor_signer_id(id->signers[i].pubkey, sid);
      if (!quor_id_equal(sid, uid) || (asked && !key_known(core, asked, id->signers[i].pubkey))) continue;
      if (quor_ed25519_verify(sign, data, data_len, id->signers[i].pubkey) == 1) return true;
    }
    // An element that cannot be stepped over ends the search, since the loop would otherwise stay
    // on it.
    if (quor_cbor_value_advance(&it) != 0) break;
  }
  return false;
}

// The certificate's identity is the one whose key signed the handshake of this
// link: its signer with the link's remote signer id signed the link's hash.
// That signer's key goes to key (when given).
bool proved_in_handshake(const quor_connection* c, const quor_identity* id, uint8_t* key = nullptr) {
  if (!c->has_contact_proof) return false;
  // The proof is by the other side: on an outgoing link that is the server, on an incoming one the
  // client.
  const uint8_t* hash = c->outgoing ? c->server_hash : c->client_hash;
  for (int i = 0; i < id->num_signers; i++) {
    uint8_t sid[32];
    quor_signer_id(id->signers[i].pubkey, sid);
    if (!quor_id_equal(sid, c->remote_signer_id)) continue;
    // The signer id picks the one key that may have made the proof, so a failed check here ends
    // the search instead of trying the next signer.
    if (quor_ed25519_verify(c->contact_proof, hash, 32, id->signers[i].pubkey) != 1) return false;
    if (key) memcpy(key, id->signers[i].pubkey, 32);
    return true;
  }
  return false;
}

// The answering side of a link this core opened signed the handshake with one
// of the keys known for the identity it asked (key_known).
bool proved_by_known_key(quor_core* core, const quor_connection* c) {
  // Unlike proved_in_handshake this does not read the certificate: the keys come from the record
  // or the card, so it can run before anything is sent. It uses server_hash because this core
  // opened the link.
  if (!c->has_contact_proof) return false;
  auto proves = [&](const uint8_t pubkey[32]) {
    uint8_t sid[32];
    quor_signer_id(pubkey, sid);
    return quor_id_equal(sid, c->remote_signer_id) && quor_ed25519_verify(c->contact_proof, c->server_hash, 32, pubkey) == 1;
  };
  if (const quor_identity_entry* e = quor_identity_find(core, c->ruid)) {
    for (int i = 0; i < e->identity.num_signers; i++)
      if (proves(e->identity.signers[i].pubkey)) return true;
    // No fallback to the card: for an identity held here, a key that only the card names proves
    // nothing.
    return false;
  }
  for (int i = 0; i < c->contact_num_keys && i < QUOR_CONTACT_KEYS_MAX; i++)
    if (proves(c->contact_keys[i])) return true;
  return false;
}

// Answers the app's identity.contact.request.send of a link, once.
void answer_send(quor_core* core, quor_connection* c, int code, const char* msg) {
  quor_rpc_request* req = c->contact_send;
  // Cleared before the reply goes out, so a second call finds nothing to answer. The request is
  // also checked to be still open, as the app may have gone in the meantime.
  c->contact_send = nullptr;
  if (!req || !core->app_rpc || !quor_rpc_server_request_open(core->app_rpc, req)) return;
  if (code == 0) {
    // 0xF5 is CBOR's true, the whole body of the acknowledgement.
    const uint8_t yes = 0xF5;
    quor_rpc_server_send_ack(req, &yes, 1);
  } else {
    quor_rpc_server_error(req, code, msg);
  }
}

// A request this core sent will not be answered: the sender hears of it
// (code 353 when it never reached the other side, which a retry may mend).
void request_failed(quor_core* core, quor_connection* c, const char* why, int code = 352) {
  quor_platform_log("Contact request failed: %s", why);
  // Marks the outcome as told, so that the close that usually follows does not report the same
  // request again as unanswered.
  c->contact_answered = 1;
  // While the app's call is waiting it gets the error itself; after it was acknowledged, the
  // signal is the way left to tell it.
  if (c->contact_send) {
    answer_send(core, c, code, why);
  } else {
    signal(core, "contactRequest.failed");
  }
}

// Appends to out->hosts and expects that list to be empty, which quor_contact_cert_parse ensures
// by zeroing out. The copies are heap memory that quor_identity_record_free later releases with
// the record.
void read_hosts(const quor_cbor_value* hosts, quor_identity* out) {
  quor_cbor_value it;
  if (quor_cbor_value_type(hosts) != CBOR_TYPE_ARRAY || quor_cbor_value_enter(hosts, &it) != 0) return;
  quor_host** tail = &out->hosts;
  for (int i = 0; i < kCertHostsMax && !quor_cbor_value_at_end(&it); i++) {
    if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) {
      // Built on the stack and copied to the heap once it proves usable. A host without a 32-byte
      // host_id is left out; name, role and transports may be missing.
      quor_host h;
      memset(&h, 0, sizeof h);
      quor_cbor_value f, t;
      const uint8_t* hid = quor_cbor_value_map_find(&it, "host_id", &f) == 0 ? read_bytes(&f, 32) : nullptr;
      if (hid) memcpy(h.host_id, hid, 32);
      if (quor_cbor_value_map_find(&it, "name", &f) == 0) read_text(&f, QUOR_NAME_FIELD - 1, h.name, sizeof h.name);
      if (quor_cbor_value_map_find(&it, "role", &f) == 0) read_text(&f, QUOR_ROLE_FIELD - 1, h.role, sizeof h.role);
      if (quor_cbor_value_map_find(&it, "transports", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_ARRAY &&
          quor_cbor_value_enter(&f, &t) == 0) {
        // The count rises only for a text that fits, so an unusable transport leaves no gap: the
        // next one is written into the same slot.
        while (!quor_cbor_value_at_end(&t) && h.num_transports < QUOR_HOST_TRANSPORTS_MAX) {
          if (read_text(&t, QUOR_TRANSPORT_FIELD - 1, h.transports[h.num_transports], QUOR_TRANSPORT_FIELD))
            h.num_transports++;
          if (quor_cbor_value_advance(&t) != 0) break;
        }
      }
      if (hid && out->num_hosts < QUOR_HOSTS_MAX) {
        auto* copy = static_cast<quor_host*>(quor_platform_malloc(sizeof(quor_host)));
        if (copy) {
          *copy = h;
          copy->next = nullptr;
          *tail = copy;
          tail = &copy->next;
          out->num_hosts++;
        }
      }
    }
    if (quor_cbor_value_advance(&it) != 0) break;
  }
}

// The head's prev points to the last entry while the last entry's next stays null, so appending
// needs no walk. Adding C to A, B sets B.next and A.prev to C, and C.prev to B.
void append(quor_core* core, quor_contact_request* r) {
  r->next = nullptr;
  quor_contact_request* head = core->contact_requests;
  if (!head) {
    r->prev = r;  // the first entry's prev is the last one
    core->contact_requests = r;
    return;
  }
  quor_contact_request* last = head->prev;
  last->next = r;
  r->prev = last;
  head->prev = r;
}

// Takes a pending request out for good: its open call is forgotten unanswered.
void forget(quor_core* core, quor_contact_request* r) {
  // Unlinked first, since the neighbours still point at r until then. The call is deleted only if
  // the server still has it open.
  quor_contact_request_unlink(core, r);
  if (core->c2c_insecure_rpc && quor_rpc_server_request_open(core->c2c_insecure_rpc, r->request))
    quor_rpc_server_delete_request(r->request);
  quor_contact_request_free(r);
}

// An earlier request of the same requester to the same identity gives way, and
// so does an earlier one on the same link: one pending request per link. The
// same requester is the same key, or any signer of an identity held here; a
// request of unknown key never displaces another key's.
// The link of a request given way to ends too: it would only hold a place
// until its time.
void drop_earlier(quor_core* core, const quor_contact_request* r, bool held, uint32_t connection_id) {
  // The ids are collected first and the links closed after the walk, because the close hook also
  // unlinks and frees entries of this list and could free the next one.
  uint32_t ended[QUOR_POOL_SIZE];
  int num_ended = 0;
  for (quor_contact_request* o = core->contact_requests; o;) {
    quor_contact_request* next = o->next;
    // For an identity held here with keys K1 and K2, a request by K2 displaces a pending one by K1
    // to the same local identity. A request by a foreign key K3 displaces just K3's own earlier
    // one.
    bool same = quor_id_equal(o->luid, r->luid) && quor_id_equal(o->identity.uid, r->identity.uid) &&
                (memcmp(o->pubkey, r->pubkey, 32) == 0 || (held && !r->unknown_key && !o->unknown_key));
    // The link of the new request is left out: its older request is forgotten below, but the link
    // itself must stay open for the new one.
    if (same && o->connection_id != connection_id && num_ended < QUOR_POOL_SIZE) ended[num_ended++] = o->connection_id;
    if (same || o->connection_id == connection_id) forget(core, o);
    o = next;
  }
  for (int k = 0; k < num_ended; k++)
    for (int i = 0; i < QUOR_POOL_SIZE; i++) {
      quor_connection* o = &core->connections[i];
      // The slot is matched by connection id as well, as it may have passed to another link by
      // now.
      if (o->state != QUOR_CONN_FREE && o->id == ended[k] && o->contact_request) quor_host_connection_close(core, o);
    }
}

// Checks the arguments, the certificate and its proof, then queues the request without replying;
// the call stays open for quor_contact_request_answer. Until append, the new record belongs to
// this function and each early return has to free it; afterwards the list owns it.
void contact_request_op_handler(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = req->server->core;
  quor_connection* c = quor_c2c_request_link(req);
  if (!c) return;
  quor_cbor_reader rd;
  quor_cbor_value v0, v;
  if (quor_cbor_array_get(&rd, args, len, 0, &v0) != 0 || quor_cbor_value_type(&v0) != CBOR_TYPE_MAP) {
    quor_platform_log_line("Cannot get the object '0'");
    return quor_rpc_server_error(req, 501, "Bad contact request args");
  }
  const uint8_t* data = nullptr;
  uint64_t data_len = 0;
  if (quor_cbor_value_map_find(&v0, "data", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES ||
      quor_cbor_value_string_ref(&v, &data, &data_len) != 0) {
    quor_platform_log_line("0.data not bin data");
    return quor_rpc_server_error(req, 502, "contact req args does not have { data: <Buffer> }.");
  }
  // Oversized data is treated as empty. The parser answers -1 for that, so the request ends on the
  // fault path below.
  if (data_len > QUOR_CERT_DATA_MAX) data_len = 0;
  quor_cbor_value t;
  // Missing transports are logged and nothing more; the request goes on.
  if (quor_cbor_find_path(&rd, data, data_len, "hosts.0.transports.0", &t) != 0 || quor_cbor_value_type(&t) != CBOR_TYPE_TEXT)
    quor_platform_log_line("Contact request: no transports in data field!");
  const uint8_t* meta = nullptr;
  uint64_t meta_len = 0;
  if (quor_cbor_value_map_find(&v0, "meta", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES ||
      quor_cbor_value_string_ref(&v, &meta, &meta_len) != 0) {
    quor_platform_log_line("0.meta not bin data");
    return quor_rpc_server_error(req, 502, "contact req args does not have { meta: <Buffer> }.");
  }
  // Oversized meta is dropped while the request itself goes on, as one without meta.
  if (meta_len > QUOR_CONTACT_META_MAX) meta_len = 0;
  // The empty map means no meta.
  if (meta_len == 1 && meta[0] == 0xA0) meta_len = 0;
  quor_cbor_value signatures;
  if (quor_cbor_value_map_find(&v0, "signatures", &signatures) != 0 ||
      quor_cbor_value_type(&signatures) != CBOR_TYPE_ARRAY) {
    quor_platform_log_line("0.signatures not array");
    return quor_rpc_server_error(req, 503, "contact req args does not have { signatures: [...] }.");
  }

  auto* r = static_cast<quor_contact_request*>(quor_platform_malloc(sizeof(quor_contact_request)));
  if (!r) return quor_platform_log_line("Contact request dropped: out of memory");
  // Zeroed so that quor_contact_request_free can be used on a record that is only partly filled.
  memset(r, 0, sizeof *r);
  // The order matters: the signature check needs the signers the parser read, and the handshake
  // check comes last and stores the proving key in r->pubkey, which the steps below compare.
  int parsed = quor_contact_cert_parse(data, static_cast<size_t>(data_len), &r->identity);
  const char* fault = parsed == -1   ? "Could not parse identity uid from contact request cert"
                      : parsed == -2 ? "Could not parse identity name from contact request cert"
                      : !cert_signed(&signatures, data, static_cast<size_t>(data_len), &r->identity)
                          ? "Contact request cert signature does not verify"
                      : !proved_in_handshake(c, &r->identity, r->pubkey)
                          ? "Contact request cert is not of the key that opened the link"
                          : nullptr;
  if (fault) {
    // Unanswered and not kept (nor its open call). A link that carries no
    // other pending request ends now, so that the requester's core tells its
    // sender the request failed.
    quor_platform_log_line(fault);
    quor_contact_request_free(r);
    quor_rpc_server_delete_request(req);
    for (const quor_contact_request* o = core->contact_requests; o; o = o->next)
      if (o->connection_id == c->id) return;
    return quor_host_connection_close(core, c);
  }
  if (meta_len > 0) {
    // A copy, because the request waits in the list after this call has returned and its arguments
    // are no longer at hand.
    r->meta = static_cast<uint8_t*>(quor_platform_malloc(static_cast<size_t>(meta_len)));
    if (!r->meta) {
      quor_contact_request_free(r);
      return quor_rpc_server_delete_request(req);
    }
    memcpy(r->meta, meta, static_cast<size_t>(meta_len));
    r->meta_len = static_cast<size_t>(meta_len);
  }
  if (meta_is_join(r->meta, r->meta_len)) {
    // A join needs join mode on the local identity the link is for. This is tested before
    // drop_earlier, so a refused join leaves earlier pending requests alone.
    quor_identity_entry* e = quor_identity_find(core, c->luid);
    if (!e || !e->identity.join_enabled) {
      quor_platform_log("join-identity request rejected: join mode not enabled for '%s'",
                        e ? e->identity.name : "(unknown)");
      quor_contact_request_free(r);
      return quor_rpc_server_error(req, 403, "Join mode not enabled");
    }
  }
  memcpy(r->luid, c->luid, 32);
  const bool held = quor_identity_exists(core, r->identity.uid);
  // Set when the named identity is held here but the proving key is not among its signers. For an
  // identity not held here it stays false, since there is nothing to compare with.
  r->unknown_key = held && !quor_contact_key_held(core, r->identity.uid, r->pubkey);
  if (r->unknown_key) quor_platform_log_line("Contact request names an identity held here but not one of its keys");
  // Runs before append, otherwise the new request would match its own link and be forgotten at
  // once.
  drop_earlier(core, r, held, c->id);
  // The identity asks again: its earlier link gives way. Only its own key may
  // cut it.
  for (int i = 0; i < QUOR_POOL_SIZE && held && !r->unknown_key; i++) {
    quor_connection* o = &core->connections[i];
    if (o != c && o->state != QUOR_CONN_FREE && quor_id_equal(o->luid, c->luid) && quor_id_equal(o->ruid, r->identity.uid)) {
      quor_host_connection_close(core, o);
      break;
    }
  }
  // The open call and the connection id are kept together so that the answer can later check that
  // both still belong to each other.
  r->request = req;
  r->connection_id = c->id;
  append(core, r);
  // quor_contact_request_link compares this field with the request's identity, so without it the
  // answer would not find the link.
  memcpy(c->ruid, r->identity.uid, 32);
  signal(core, "contactRequest");
}

quor_rpc_op contact_request_op = {"contactRequest", nullptr, nullptr, contact_request_op_handler, nullptr};

// The joining core claims its signer in the identity it was let into.
void claim_joined_identity(quor_core* core, quor_connection* c, quor_identity* got) {
  const quor_signer* own = quor_identity_local_signer(core, c->luid);
  quor_signer* mine = nullptr;
  for (int i = 0; own && i < got->num_signers; i++)
    if (memcmp(got->signers[i].pubkey, own->pubkey, 32) == 0) mine = &got->signers[i];
  if (!mine) {
    quor_platform_log("join-identity: FAILED — our signer not found in received identity (%d signers, max %d)",
                      got->num_signers, kCertSignersMax);
    return signal(core, "contactRequest.rejected");
  }
  memcpy(mine->privkey, own->privkey, 64);
  // Both flags are needed: one marks the signer that can sign, the other makes the whole identity
  // a local one.
  mine->has_privkey = 1;
  got->has_privkey = 1;
  quor_platform_log("join-identity: Claimed signer in identity '%s'", got->name);
  // The uids and the name are copied so that the steps after the save depend on neither the link
  // nor the received record.
  uint8_t old_uid[32];
  memcpy(old_uid, c->luid, 32);
  uint8_t new_uid[32];
  memcpy(new_uid, got->uid, 32);
  char name[QUOR_NAME_FIELD];
  memcpy(name, got->name, sizeof name);
  // A failed save returns before the old identity is touched, so the core does not end up with
  // neither.
  if (quor_identity_save(core, got) != 0) return quor_platform_log_line("join-identity: saving the identity failed");
  quor_core_publish_own_host(core);
  signal(core, "identity");
  // Requests addressed to the old identity go before the identity they name does.
  quor_contact_requests_drop_luid(core, old_uid);
  quor_identity_remove(core, old_uid);
  if (core->hooks.local_identity_replaced) core->hooks.local_identity_replaced(core, old_uid, new_uid);
  signal(core, "identity");
  quor_platform_log("join-identity: Now acting as '%s'", name);
}

// Why an answer's certificate (data, read into got) does not count, or
// nullptr. It counts only when the keys this core was given for the asked
// identity prove it: the key that answered the link and the cert's signer.
const char* answer_fault(quor_core* core, const quor_connection* c, const uint8_t* reply, size_t len,
                         const uint8_t* data, size_t data_len, const quor_identity* got) {
  quor_cbor_reader rd;
  quor_cbor_value signatures;
  if (quor_cbor_find_path(&rd, reply, len, "data.signatures", &signatures) != 0 ||
      !cert_signed(&signatures, data, data_len, got))
    return "Contact request answer dropped: its cert signature does not verify";
  if (!quor_id_equal(got->uid, c->ruid)) return "Contact request answer dropped: it is not from the identity asked";
  if (!proved_in_handshake(c, got))
    return "Contact request answer dropped: its cert is not of the key that answered the link";
  if (!proved_by_known_key(core, c) || !cert_signed(&signatures, data, data_len, got, core, c))
    return "Contact request answer dropped: it is not signed by a key on the card";
  return nullptr;
}

void contact_request_reply(quor_rpc_client_entry*, void* ctx, const uint8_t* reply, size_t len) {
  auto* c = static_cast<quor_connection*>(ctx);
  quor_core* core = c->core;
  quor_cbor_reader rd;
  quor_cbor_value v;
  // A code in the reply means refusal. The link is not closed here; contact_answered keeps its
  // later end from being reported as an unanswered request.
  if (quor_cbor_find_path(&rd, reply, len, "data.code", &v) == 0) {
    quor_platform_log_line("Contact request rejected by remote core");
    c->contact_answered = 1;
    return signal(core, "contactRequest.rejected");
  }
  const uint8_t* data;
  uint64_t data_len;
  if (quor_cbor_find_path(&rd, reply, len, "data.data", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES ||
      quor_cbor_value_string_ref(&v, &data, &data_len) != 0) {
    request_failed(core, c, "Could not import contact cert, data.data not CborByteStringType");
    return quor_host_connection_close(core, c);
  }
  // As on the receiving side, oversized data becomes empty and fails in the parser.
  if (data_len > QUOR_CERT_DATA_MAX) data_len = 0;
  quor_identity got;
  memset(&got, 0, sizeof got);
  int parsed = quor_contact_cert_parse(data, static_cast<size_t>(data_len), &got);
  const char* fault = parsed == -1   ? "Could not parse identity uid from contact request"
                      : parsed == -2 ? "Could not parse identity name from contact request"
                                     : answer_fault(core, c, reply, len, data, static_cast<size_t>(data_len), &got);
  if (fault) {
    // Needed after a fault too, since the parser may already have allocated hosts.
    quor_identity_record_free(&got);
    quor_platform_log_line(fault);
    request_failed(core, c, fault);
    return quor_host_connection_close(core, c);
  }
  c->contact_answered = 1;
  // Whether this was a join is decided by the meta this core sent, not by anything in the reply.
  if (meta_is_join(c->contact_meta, static_cast<size_t>(c->contact_meta_len))) {
    claim_joined_identity(core, c, &got);
  } else {
    if (quor_identity_exists(core, got.uid)) {
      // For a contact already held, only the hosts are taken over; the stored name and signers
      // stay as they are.
      for (const quor_host* h = got.hosts; h; h = h->next) quor_identity_host_put(core, got.uid, h);
    } else {
      // Only what the certificate says about the contact: never a private key.
      got.has_privkey = 0;
      if (quor_identity_save(core, &got) != 0) {
        quor_platform_log_line("Failed to save contact identity from c2c request");
      } else {
        signal(core, "identity");
      }
    }
    quor_identity_contact_add(core, c->luid, got.uid);
  }
  signal(core, "contactRequestAccepted");
  quor_identity_record_free(&got);
  // Copied, with joined worked out, before the close, because the hook below needs them and the
  // connection's fields cannot be relied on once it is closed.
  uint8_t luid[32], ruid[32];
  memcpy(luid, c->luid, 32);
  memcpy(ruid, c->ruid, 32);
  bool joined = meta_is_join(c->contact_meta, static_cast<size_t>(c->contact_meta_len));
  quor_host_connection_close(core, c);
  // The new contacts link at once rather than at the next full connect pass.
  if (!joined && core->hooks.contact_made) core->hooks.contact_made(core, luid, ruid);
}

// A request of this core's that was not delivered goes on to the card's next
// transport: a new link takes over its meta, keys, the app's send and the
// transports left. False when there is none to try (or no free link).
bool dial_next(quor_core* core, quor_connection* c) {
  // contact_send is cleared once the app has had its reply, so another transport is tried only
  // while that call is still waiting.
  if (!c->contact_send || c->contact_num_dials == 0 || !c->contact_dials) return false;
  quor_connection* n = quor_connection_alloc(core, c->luid, c->ruid);
  if (!n) return false;
  n->contact_request = 1;
  n->contact_meta = c->contact_meta;
  n->contact_meta_len = c->contact_meta_len;
  // Ownership of the meta moves to the new link; clearing it here leaves a single owner.
  c->contact_meta = nullptr;
  c->contact_meta_len = 0;
  memcpy(n->contact_keys, c->contact_keys, sizeof n->contact_keys);
  n->contact_num_keys = c->contact_num_keys;
  n->contact_send = c->contact_send;
  c->contact_send = nullptr;
  // Copied before the array is shifted or freed. With transports A, B, C left, A is dialled now
  // and B, C move down to go with the new link as a count of 2; with A alone the array is freed.
  const quor_contact_dial d = c->contact_dials[0];
  if (c->contact_num_dials > 1) {
    memmove(c->contact_dials, c->contact_dials + 1, (c->contact_num_dials - 1u) * sizeof(quor_contact_dial));
    n->contact_dials = c->contact_dials;
    n->contact_num_dials = static_cast<uint8_t>(c->contact_num_dials - 1);
  } else {
    quor_platform_free(c->contact_dials);
  }
  // The array now belongs to the new link or is gone, so the old link must not free it when it
  // finishes closing.
  c->contact_dials = nullptr;
  c->contact_num_dials = 0;
  memcpy(n->rhid, d.rhid, 32);
  quor_platform_log("Contact request: trying the card's next transport %u.%u.%u.%u:%u", d.ip[0], d.ip[1], d.ip[2],
                    d.ip[3], d.port);
  quor_host_tcp_connect(core, n, d.ip, d.port);
  // True says that a new link has taken over the request, not that its connection succeeded.
  return true;
}

// Contact-request links end with their time, answered or not.
void contact_links_tick(quor_core* core, void*) {
  const uint32_t T = quor_core_now(core);
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_FREE || !c->contact_request) continue;
    // A link created at second 100 is kept up to and including 100 plus the limit and closed at
    // the first tick after that.
    if (c->created_at + QUOR_CONTACT_REQUEST_TTL < T) {
      quor_platform_log("Contact request link %d ends unanswered after %u s", i, QUOR_CONTACT_REQUEST_TTL);
      quor_host_connection_close(core, c);
    }
  }
}

}  // namespace

// Has to run after quor_core_c2c_init: the operation is registered on the insecure server that
// function creates, and is skipped if there is none.
void quor_contact_requests_init(quor_core* core) {
  core->link_hooks.contact_link_ready = quor_core_send_contact_request;
  core->link_hooks.contact_closed = quor_contact_requests_connection_closed;
  if (core->c2c_insecure_rpc) quor_rpc_server_register_op(core->c2c_insecure_rpc, &contact_request_op);
  quor_timer_add(core, contact_links_tick, nullptr, 1);
}

void quor_core_send_contact_request(quor_core* core, quor_connection* c) {
  // Whoever answered the link must hold a key of the identity asked, or it
  // does not hear the request at all.
  if (!proved_by_known_key(core, c)) {
    request_failed(core, c, "The side that answered holds no key of the card.");
    return quor_host_connection_close(core, c);
  }
  uint8_t cert[QUOR_CONTACT_CERT_MAX];
  size_t n = 0;
  // Signed into the buffer from its second byte on, which leaves the first free for the array
  // head. The request below is therefore n + 1 bytes long.
  if (quor_identity_sign_document(core, c->luid, c->contact_meta, static_cast<size_t>(c->contact_meta_len), cert + 1,
                                  sizeof cert - 1, &n) != QUOR_OK) {
    request_failed(core, c, "Could not construct the signed cert.");
    return quor_host_connection_close(core, c);
  }
  cert[0] = 0x81;  // the arguments: an array holding the certificate
  // Sending can end the link and free its slot. The id is compared afterwards, so that a freed or
  // reused slot is left alone.
  uint32_t id = c->id;
  if (!quor_rpc_client_request(&c->rpc_client, "contactRequest", cert, n + 1, contact_request_reply, c)) {
    if (c->state == QUOR_CONN_FREE || c->id != id) return;
    request_failed(core, c, "The contact request could not be sent.");
    return quor_host_connection_close(core, c);
  }
  if (c->state == QUOR_CONN_FREE || c->id != id) return;
  // From here on the close hook reports a failure instead of trying the next transport, so a
  // delivered request is not sent twice.
  c->contact_sent = 1;
  // The app's call is acknowledged on sending, not on acceptance; the outcome reaches it later as
  // a signal.
  answer_send(core, c, 0, nullptr);
}

// With a pubkey, only the request proved by that key matches. Without one, a request whose key is
// not marked unknown is preferred, and the oldest unknown one is returned if there is no other.
quor_contact_request* quor_contact_request_find(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                                const uint8_t* pubkey) {
  quor_contact_request* first = nullptr;
  for (quor_contact_request* r = core->contact_requests; r; r = r->next) {
    if (!quor_id_equal(r->luid, luid) || !quor_id_equal(r->identity.uid, ruid)) continue;
    if (pubkey) {
      if (memcmp(r->pubkey, pubkey, 32) == 0) return r;
    } else if (!r->unknown_key) {
      return r;
    } else if (!first) {
      first = r;
    }
  }
  return first;
}

// False as well when the identity is not held here at all.
bool quor_contact_key_held(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32]) {
  const quor_identity_entry* e = quor_identity_find(core, uid);
  for (int i = 0; e && i < e->identity.num_signers; i++)
    if (memcmp(e->identity.signers[i].pubkey, pubkey, 32) == 0) return true;
  return false;
}

// r must be in the list or the list empty, as its neighbours are followed without a check.
// Unlinking does not free r or touch its open call.
void quor_contact_request_unlink(quor_core* core, quor_contact_request* r) {
  quor_contact_request* head = core->contact_requests;
  if (!head) return;
  if (r == head) {
    core->contact_requests = r->next;
    // The new head inherits the pointer to the last entry: taking A from A, B, C leaves B.prev
    // pointing to C.
    if (r->next) r->next->prev = r->prev;
  } else {
    r->prev->next = r->next;
    if (r->next) {
      r->next->prev = r->prev;
    } else {
      // r was the last entry, so the head's prev has to move back to the one before it.
      head->prev = r->prev;
    }
  }
  r->next = r->prev = nullptr;
}

// Accepts null. The caller must have unlinked r if it was in the list; the RPC request it refers
// to is not deleted here.
void quor_contact_request_free(quor_contact_request* r) {
  if (!r) return;
  quor_identity_record_free(&r->identity);
  if (r->meta) quor_platform_free(r->meta);
  quor_platform_free(r);
}

// The id rules out a slot that has since gone to another link, and the two uids confirm that the
// link still stands for the same pair.
quor_connection* quor_contact_request_link(quor_core* core, const quor_contact_request* r) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state != QUOR_CONN_FREE && c->id == r->connection_id && quor_id_equal(c->luid, r->luid) &&
        quor_id_equal(c->ruid, r->identity.uid))
      return c;
  }
  return nullptr;
}

// Data accepts the request and is sent as the reply; null declines it with code 123. Nothing
// happens if the link has gone, and r stays the list's to free.
void quor_contact_request_answer(quor_core* core, quor_contact_request* r, const uint8_t* data, size_t len) {
  quor_connection* c = quor_contact_request_link(core, r);
  if (!c) return;
  if (core->c2c_insecure_rpc && quor_rpc_server_request_open(core->c2c_insecure_rpc, r->request) &&
      r->request->context == c) {
    if (data) {
      quor_rpc_server_send_ack(r->request, data, len);
    } else {
      quor_rpc_server_error(r->request, 123, "Declining contact request.");
    }
  }
  // Sending the reply may itself have ended the link.
  if (c->state == QUOR_CONN_FREE) return;
  // The answer must leave before the link goes.
  if (c->out_buf) {
    c->close_when_flushed = 1;
  } else {
    // The close hook frees a request of this link that is still listed, so r must not be used
    // after this.
    quor_host_connection_close(core, c);
  }
}

void quor_contact_requests_connection_closed(quor_core* core, quor_connection* c) {
  if (!c->contact_request) return;
  if (c->contact_num_keys > 0) {
    // A link this core opened (it carries the card's keys). A request that never reached the other side, or was never answered, is
    // not silently lost: the sender hears that it failed.
    if (c->contact_busy) {
      request_failed(core, c, "Too many pending requests at that installation.", 354);
    } else if (!c->contact_answered && (c->contact_sent || !dial_next(core, c))) {
      request_failed(core, c,
                     c->contact_sent ? "The link closed before the contact request was answered."
                                     : "The link closed before the contact request was delivered.",
                     353);
    }
    // When dial_next took the transports over, it cleared this pointer, so the array the new link
    // holds is not freed here.
    quor_platform_free(c->contact_dials);
    c->contact_dials = nullptr;
    c->contact_num_dials = 0;
    return;
  }
  for (quor_contact_request* r = core->contact_requests; r; r = r->next) {
    // drop_earlier leaves one pending request per link, so the walk can stop after the first
    // match, and it does not step on from the freed entry.
    if (r->connection_id != c->id) continue;
    quor_contact_request_unlink(core, r);
    quor_contact_request_free(r);
    signal(core, "contactRequest");
    return;
  }
}

// Frees the records without answering or deleting their open calls and without a signal; the links
// stay open.
void quor_contact_requests_drop_luid(quor_core* core, const uint8_t luid[32]) {
  for (quor_contact_request* r = core->contact_requests; r;) {
    quor_contact_request* next = r->next;
    if (quor_id_equal(r->luid, luid)) {
      quor_contact_request_unlink(core, r);
      quor_contact_request_free(r);
    }
    r = next;
  }
}

// Returns -1 without a readable map holding a 32-byte uid, -2 without a usable name, else 0. It
// checks no signature. After 0 the caller must release out with quor_identity_record_free.
int quor_contact_cert_parse(const uint8_t* data, size_t len, quor_identity* out) {
  memset(out, 0, sizeof *out);
  quor_cbor_value root, f, it;
  if (len == 0 || quor_cbor_parse_init(&root, data, len) != 0 || quor_cbor_value_type(&root) != CBOR_TYPE_MAP) return -1;
  const uint8_t* uid = quor_cbor_value_map_find(&root, "uid", &f) == 0 ? read_bytes(&f, 32) : nullptr;
  if (!uid) return -1;
  memcpy(out->uid, uid, 32);
  if (quor_cbor_value_map_find(&root, "name", &f) != 0 || !read_text(&f, QUOR_NAME_FIELD - 1, out->name, sizeof out->name))
    return -2;
  if (quor_cbor_value_map_find(&root, "signers", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_ARRAY &&
      quor_cbor_value_enter(&f, &it) == 0) {
    // Elements without a 32-byte pubkey are passed over and take no place: of three elements whose
    // second has a 31-byte key, two signers remain.
    while (!quor_cbor_value_at_end(&it) && out->num_signers < kCertSignersMax) {
      quor_cbor_value k;
      const uint8_t* pub = nullptr;
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&it, "pubkey", &k) == 0)
        pub = read_bytes(&k, 32);
      if (pub) {
        quor_signer& s = out->signers[out->num_signers++];
        memcpy(s.pubkey, pub, 32);
        if (quor_cbor_value_map_find(&it, "name", &k) == 0) read_text(&k, QUOR_NAME_FIELD - 1, s.name, sizeof s.name);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }
  // Read last because this is the step that allocates: the returns of -1 and -2 above leave
  // nothing to free.
  if (quor_cbor_value_map_find(&root, "hosts", &f) == 0) read_hosts(&f, out);
  return 0;
}
