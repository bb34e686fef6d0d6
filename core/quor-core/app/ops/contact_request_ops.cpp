// Contact request operations of the core-from-app server: send a request to
// a peer, list the received ones, accept or decline them.
#include "quor-core/app/ops/args.h"
#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/app/registry.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/relay/relay.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

// Fixed-size byte field of map m: copies it when it is a byte string of at
// most cap bytes (exactly cap when exact). False otherwise.
bool bytes_field(const quor_cbor_value* m, const char* key, uint8_t* dst, size_t cap, bool exact) {
  // The type and length are checked before the copy, so dst stays untouched on failure. With exact
  // false a shorter string is accepted and the rest of dst keeps what it held: 20 bytes into a
  // 32-byte field leave the last 12 as they were, so callers zero dst first.
  quor_cbor_value v;
  const uint8_t* d;
  uint64_t n;
  if (quor_cbor_value_map_find(m, key, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES ||
      quor_cbor_value_string_ref(&v, &d, &n) != 0 || n > cap || (exact && n != cap))
    return false;
  memcpy(dst, d, n);
  return true;
}

// A requester that told who it is in its meta ({data: <map of name, uid,
// pubkey, hid?, sid?, transports?>}) stays in the nearby table as a kind-3
// entry that never expires; the entry takes over the meta buffer.
void add_nearby_requester(quor_core* core, quor_contact_request* r) {
  // Gives up silently whenever a required part is missing or malformed; the accept that calls this
  // goes on regardless. Until the buffer is handed over near the end, r keeps its meta, so an
  // early return leaves ownership unchanged.
  quor_cbor_value root, data, m, v;
  const uint8_t* d;
  uint64_t n;
  if (!r->meta || quor_cbor_parse_init(&root, r->meta, r->meta_len) != 0 || quor_cbor_value_type(&root) != CBOR_TYPE_MAP ||
      quor_cbor_value_map_find(&root, "data", &data) != 0 || quor_cbor_value_type(&data) != CBOR_TYPE_BYTES ||
      quor_cbor_value_string_ref(&data, &d, &n) != 0 || n < 1 || n > 1024)
    return;
  // data is itself an encoded document inside a byte string, so it is parsed a second time, as a
  // map of its own.
  if (quor_cbor_parse_init(&m, d, static_cast<size_t>(n)) != 0 || quor_cbor_value_type(&m) != CBOR_TYPE_MAP) return;
  // Zeroed up front because the optional fields below may be absent or short, and their unset
  // bytes must read as zero.
  quor_nearby_entry e{};
  const uint8_t* name;
  uint64_t name_len;
  if (quor_cbor_value_map_find(&m, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_value_string_ref(&v, &name, &name_len) != 0 || name_len > QUOR_NEARBY_NAME_MAX)
    return;
  // uid and pubkey are required at exactly 32 bytes, while the results for hid and sid below are
  // ignored because those may be missing.
  if (!bytes_field(&m, "uid", e.uid, 32, true) || !bytes_field(&m, "pubkey", e.pubkey, 32, true)) return;
  memcpy(e.name, name, name_len);
  bytes_field(&m, "hid", e.host_id, 32, false);
  bytes_field(&m, "sid", e.service_id, 32, false);
  quor_cbor_value t;
  const uint8_t* url;
  uint64_t url_len;
  // Looks at the first transport alone. A missing, non-text or overlong one leaves the entry
  // without an address, and the requester is still added.
  if (quor_cbor_value_map_find(&m, "transports", &v) == 0 && quor_cbor_enter_array(&v, &t) == 0 &&
      !quor_cbor_value_at_end(&t) && quor_cbor_value_type(&t) == CBOR_TYPE_TEXT &&
      quor_cbor_value_string_ref(&t, &url, &url_len) == 0 && url_len < QUOR_TRANSPORT_FIELD) {
    if (quor_parse_url(reinterpret_cast<const char*>(url), static_cast<size_t>(url_len), e.ip, &e.port) != 0) {
      // A failed parse may already have written part of the address, so both fields go back to
      // zero.
      memset(e.ip, 0, sizeof e.ip);
      e.port = 0;
    }
  }
  e.kind = QUOR_NEARBY_CONTACT_REQ;
  e.last_seen = -1;
  e.meta = r->meta;
  e.meta_len = r->meta_len;
  // The entry now holds the buffer. Clearing the pointer keeps the later
  // quor_contact_request_free(r) from releasing memory the nearby entry still uses.
  r->meta = nullptr;
  r->meta_len = 0;
  quor_nearby_add(core, &e);
}

// kCertMax bounds the whole cert argument and kCertDataMax the data document inside it.
// kCertHostsMax limits how many hosts cert_dials looks at, and kRequestListMax is the size of the
// list reply's buffer.
constexpr size_t kCertMax = 16384;
constexpr int kCertHostsMax = 16;
constexpr size_t kCertDataMax = 1024;
constexpr size_t kRequestListMax = 16384;

// The pending request named by [luid, ruid, pubkey?] (pubkey: the key that
// made it, as listed, when several claim one uid), taken out of the list;
// answers the error itself and gives nullptr when there is none.
quor_contact_request* take_request(quor_rpc_request* req, const uint8_t* args, size_t len) {
  // From a non-null return on, the request is in no list and belongs to the caller, who must free
  // it on each path. On nullptr the error has already been sent, so the caller just returns.
  const uint8_t* luid = get(args, len, 0).bytes_of(32);
  if (!luid) return quor_rpc_server_error(req, 345, "Invalid luid."), nullptr;
  const uint8_t* ruid = get(args, len, 1).bytes_of(32);
  if (!ruid) return quor_rpc_server_error(req, 345, "Invalid ruid."), nullptr;
  arg a2 = get(args, len, 2);
  // A third argument that is not a byte string counts as not given and the lookup runs without a
  // key; a byte string of the wrong length is refused rather than ignored.
  const uint8_t* pubkey = a2.is_bytes() ? a2.bytes_of(32) : nullptr;
  if (a2.is_bytes() && !pubkey) return quor_rpc_server_error(req, 345, "Invalid pubkey."), nullptr;
  quor_core* core = core_of(req);
  quor_contact_request* r = quor_contact_request_find(core, luid, ruid, pubkey);
  if (!r) return quor_rpc_server_error(req, 356, "No such contact request found."), nullptr;
  quor_contact_request_unlink(core, r);
  // Emitted after the unlink, so a listener that fetches the list again no longer sees this
  // request.
  quor_core_signals_emit(core, "contactRequest");
  return r;
}

// The transports of a certificate's export document (every host's, in
// order) that parse as an address and port, at most max; their count.
int cert_dials(const uint8_t* data, size_t len, quor_contact_dial* out, int max) {
  // Returns 0 for an empty or malformed document, which the caller treats as no usable transport.
  // Entries that do not parse are skipped without using up a place in out.
  quor_cbor_value root, hosts, h, f, t;
  int n = 0;
  if (len == 0 || quor_cbor_parse_init(&root, data, len) != 0 || quor_cbor_value_type(&root) != CBOR_TYPE_MAP ||
      quor_cbor_value_map_find(&root, "hosts", &hosts) != 0 || quor_cbor_value_type(&hosts) != CBOR_TYPE_ARRAY ||
      quor_cbor_value_enter(&hosts, &h) != 0)
    return 0;
  // i counts hosts looked at and n counts dials stored, so the loop ends at whichever limit comes
  // first or at the end of the array.
  for (int i = 0; i < kCertHostsMax && n < max && !quor_cbor_value_at_end(&h); i++) {
    // Stays all zero when the host has no 32-byte host_id; its transports are still collected,
    // with a zero rhid.
    uint8_t hid[32] = {0};
    if (quor_cbor_value_type(&h) == CBOR_TYPE_MAP) bytes_field(&h, "host_id", hid, 32, true);
    if (quor_cbor_value_type(&h) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&h, "transports", &f) == 0 &&
        quor_cbor_value_type(&f) == CBOR_TYPE_ARRAY && quor_cbor_value_enter(&f, &t) == 0) {
      for (int j = 0; j < QUOR_HOST_TRANSPORTS_MAX && n < max && !quor_cbor_value_at_end(&t); j++) {
        const uint8_t* d;
        uint64_t tl;
        quor_contact_dial dial;
        memset(&dial, 0, sizeof dial);
        // The length is checked before the URL is parsed, and port 0 is rejected since nothing can
        // be dialled there. For a host listing a bad URL and then two good ones, n grows by two
        // and both carry the same host id.
        if (quor_cbor_value_type(&t) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(&t, &d, &tl) == 0 &&
            tl < QUOR_TRANSPORT_FIELD &&
            quor_parse_url(reinterpret_cast<const char*>(d), static_cast<size_t>(tl), dial.ip, &dial.port) == 0 &&
            dial.port != 0) {
          memcpy(dial.rhid, hid, 32);
          out[n++] = dial;
        }
        // When the reader cannot step forward the position is no longer usable, so this array is
        // left; the dials found so far are kept.
        if (quor_cbor_value_advance(&t) != 0) break;
      }
    }
    if (quor_cbor_value_advance(&h) != 0) break;
  }
  return n;
}

// A send whose app went away before the answer: its link forgets it.
void contact_send_ended(quor_rpc_request* req) {
  // Clears the pointer in the pool entry that still refers to req, so that a later answer on that
  // link does not reach a request that has ended. The pool may not be allocated yet, hence the
  // check on connections.
  quor_core* core = core_of(req);
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++)
    if (core->connections[i].contact_send == req) core->connections[i].contact_send = nullptr;
}

}  // namespace

// Works in three stages: validate the card and collect its addresses and keys, copy the optional
// meta, then fill a connection and start dialling. On success nothing is answered here; the
// request is parked in the connection's contact_send. Errors before the connection is allocated
// are answered directly.
void quor_identity_contact_request_send_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* luid = get(args, len, 0).bytes_of(32);
  if (!luid) return quor_rpc_server_error(req, 345, "Expected luid: Buffer(32)");
  arg a1 = get(args, len, 1);
  if (!a1.is_bytes()) return quor_rpc_server_error(req, 345, "Expected cert: Buffer");
  size_t cert_len;
  const uint8_t* cert = a1.str(&cert_len);
  if (!cert) return quor_rpc_server_error(req, 345, "Failed to read cert.");
  if (cert_len == 0 || cert_len > kCertMax) return quor_rpc_server_error(req, 345, "Cert too large or empty.");
  quor_cbor_value root, v;
  const uint8_t* data;
  uint64_t data_len;
  quor_cbor_parse_init(&root, cert, cert_len);
  if (quor_cbor_value_type(&root) != CBOR_TYPE_MAP || quor_cbor_value_map_find(&root, "data", &v) != 0 ||
      quor_cbor_value_type(&v) != CBOR_TYPE_BYTES)
    return quor_rpc_server_error(req, 345, "Cert does not have { data: <Buffer> }.");
  if (quor_cbor_value_string_ref(&v, &data, &data_len) != 0) return quor_rpc_server_error(req, 345, "Failed to read cert data.");
  if (data_len > kCertDataMax) return quor_rpc_server_error(req, 345, "Cert data too large.");

  quor_cbor_reader r;
  const uint8_t* d;
  uint64_t n;
  // The lookups from here on run inside the data document, not in the outer map that carries it.
  if (quor_cbor_find_path(&r, data, data_len, "uid", &v) != 0) return quor_rpc_server_error(req, 351, "uid not found in cert");
  if (quor_cbor_value_type(&v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&v, &d, &n) != 0 || n != 32)
    return quor_rpc_server_error(req, 351, "uid not Buffer(32)");
  // Copied out now because v and d are reused by the lookups that follow.
  uint8_t ruid[32];
  memcpy(ruid, d, 32);
  // This only establishes that a first signer key of the right size exists, to give a precise
  // error. The keys themselves are taken from the parsed card further down.
  if (quor_cbor_find_path(&r, data, data_len, "signers.0.pubkey", &v) != 0)
    return quor_rpc_server_error(req, 351, "signers[0].pubkey not found in cert");
  if (quor_cbor_value_type(&v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&v, &d, &n) != 0 || n != 32)
    return quor_rpc_server_error(req, 351, "signers[0].pubkey not Buffer(32)");
  if (quor_cbor_find_path(&r, data, data_len, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT)
    return quor_rpc_server_error(req, 351, "name not found in cert");
  // Tested apart from cert_dials so that a card without a transport gets a different message from
  // one whose transports do not parse into an address and port.
  if (quor_cbor_find_path(&r, data, data_len, "hosts.0.transports.0", &v) != 0 ||
      quor_cbor_value_type(&v) != CBOR_TYPE_TEXT)
    return quor_rpc_server_error(req, 351, "No transports available.");
  // Every transport of the card is tried in turn until one delivers the request.
  quor_contact_dial dials[QUOR_CONTACT_DIALS_MAX];
  int num_dials = cert_dials(data, static_cast<size_t>(data_len), dials, QUOR_CONTACT_DIALS_MAX);
  if (num_dials == 0) return quor_rpc_server_error(req, 351, "Transport not usable as address and port.");
  quor_platform_log("Friend request transport: %u.%u.%u.%u:%u (of %d)", dials[0].ip[0], dials[0].ip[1], dials[0].ip[2],
                    dials[0].ip[3], dials[0].port, num_dials);

  // meta is optional: when absent or empty it stays null with length 0. Once allocated it belongs
  // to this function until the connection takes it, so the error returns in between free it.
  uint8_t* meta = nullptr;
  size_t meta_len = 0;
  arg a2 = get(args, len, 2);
  if (a2.is_bytes()) {
    const uint8_t* m = a2.str(&meta_len);
    if (!m) return quor_rpc_server_error(req, 340, "Failed reading contact request meta data.");
    if (meta_len > QUOR_CONTACT_META_MAX) return quor_rpc_server_error(req, 340, "Argument 3 too big");
    if (meta_len > 0) {
      meta = static_cast<uint8_t*>(quor_platform_malloc(meta_len));
      if (!meta) return quor_rpc_server_error(req, 340, "Failed allocating memory for contact request meta data.");
      memcpy(meta, m, meta_len);
    }
  }
  // The card's signers are the keys the answer must be proven with.
  quor_identity card;
  int parsed = quor_contact_cert_parse(data, static_cast<size_t>(data_len), &card);
  // A card that fails to parse counts as having no keys, which leads to the 351 error below.
  int num_keys = parsed == 0 ? card.num_signers : 0;
  uint8_t keys[QUOR_CONTACT_KEYS_MAX][32];
  // The keys are copied out because the card record is freed right after. Signers beyond
  // QUOR_CONTACT_KEYS_MAX are left out.
  for (int i = 0; i < num_keys && i < QUOR_CONTACT_KEYS_MAX; i++) memcpy(keys[i], card.signers[i].pubkey, 32);
  quor_identity_record_free(&card);
  if (num_keys == 0) {
    quor_platform_free(meta);
    return quor_rpc_server_error(req, 351, "No signer keys in cert.");
  }
  // A card of an identity held here speaks for it only with a key it holds.
  bool shares_key = !quor_identity_exists(core, ruid);
  for (int i = 0; i < num_keys && i < QUOR_CONTACT_KEYS_MAX && !shares_key; i++)
    shares_key = quor_contact_key_held(core, ruid, keys[i]);
  if (!shares_key) {
    quor_platform_free(meta);
    return quor_rpc_server_error(req, 352, "The card names an identity held here but none of its keys.");
  }
  quor_connection* c = quor_connection_alloc(core, luid, ruid);
  if (!c) {
    quor_platform_free(meta);
    quor_platform_log_line("Cannot open a contact request connection because no vacant quor connection available.");
    return quor_rpc_server_error(req, 341,
                                 "Cannot open a contact request connection because no vacant quor connection available.");
  }
  c->contact_request = 1;
  // The connection takes over the meta buffer here, so it must not be freed in this function any
  // more.
  c->contact_meta = meta;
  c->contact_meta_len = meta_len;
  // Capped to match the copy loop above; it tells how many slots of contact_keys are filled.
  c->contact_num_keys = static_cast<uint8_t>(num_keys < QUOR_CONTACT_KEYS_MAX ? num_keys : QUOR_CONTACT_KEYS_MAX);
  memcpy(c->contact_keys, keys, sizeof keys);
  memcpy(c->rhid, dials[0].rhid, 32);
  // The first dial is used at once, so only the others are stored for later tries: of three dials,
  // dials[1] and dials[2] are copied and the count is 2. If the allocation fails, the send still
  // goes ahead with the first address.
  if (num_dials > 1) {
    c->contact_dials = static_cast<quor_contact_dial*>(quor_platform_malloc((num_dials - 1u) * sizeof(quor_contact_dial)));
    if (c->contact_dials) {
      memcpy(c->contact_dials, dials + 1, (num_dials - 1u) * sizeof(quor_contact_dial));
      c->contact_num_dials = static_cast<uint8_t>(num_dials - 1);
    }
  }
  // Answered once the request is out on a link to a holder of the card's
  // keys, or with the reason it is not (link/contact_request.h).
  c->contact_send = req;
  // Both links between request and connection are set before the dial starts: contact_send lets
  // the connection answer the app, and end_cb removes that pointer if the request ends first.
  req->end_cb = contact_send_ended;
  quor_host_tcp_connect(core, c, dials[0].ip, dials[0].port);
}

// Walks the pending requests and writes one map per request into a fixed buffer of kRequestListMax
// bytes. Nothing is changed, so the requests stay pending.
void quor_identity_contact_request_list_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = core_of(req);
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(kRequestListMax));
  if (!buf) return quor_rpc_server_error(req, 344, "Failed writing response.");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, kRequestListMax);
  quor_cbor_root_open_array(&w);
  for (const quor_contact_request* r = core->contact_requests; r; r = r->next) {
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "luid", r->luid, 32);
    quor_cbor_put_bytes(&w, "ruid", r->identity.uid, 32);
    quor_cbor_put_text(&w, "name", r->identity.name);
    quor_cbor_open_array(&w, "signers");
    // A signer's name is written only when it is not empty, so readers must expect the field to be
    // missing.
    for (int i = 0; i < r->identity.num_signers; i++) {
      quor_cbor_open_map_element(&w);
      quor_cbor_put_bytes(&w, "pubkey", r->identity.signers[i].pubkey, 32);
      if (r->identity.signers[i].name[0]) quor_cbor_put_text(&w, "name", r->identity.signers[i].name);
      quor_cbor_close(&w);
    }
    quor_cbor_close_array(&w);
    // The key that made this request, separate from the signers the identity lists. Passing it
    // back as the third argument of accept or decline picks this request when several share a luid
    // and ruid.
    quor_cbor_put_bytes(&w, "pubkey", r->pubkey, 32);
    // The uid is one held here, the key is none of its signers: not that identity.
    if (r->unknown_key) quor_cbor_put_bool(&w, "unknownKey", true);
    // Measures the first CBOR item in meta, looking at no more than kRequestListMax bytes, and
    // sends just that item. Bytes after it are dropped, and with a length of 0 the field is left
    // out.
    size_t item = r->meta ? quor_cbor_item_length(r->meta, r->meta_len < kRequestListMax ? r->meta_len : kRequestListMax) : 0;
    if (item > 0) quor_cbor_put_bytes(&w, "meta", r->meta, item);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 344, "Failed writing response.");
  quor_platform_free(buf);
}

// Takes the request off the list, updates the stored identities according to its kind, then
// answers the requester with a signed card of the local identity. The request is owned here from
// the first line on, so each exit after that frees it.
void quor_identity_contact_request_accept_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_contact_request* r = take_request(req, args, len);
  if (!r) return;
  quor_core* core = core_of(req);
  // Checked before anything is stored: without a link to answer on, no identity is changed. The
  // request has already left the list by then, so it cannot be accepted a second time.
  if (!quor_contact_request_link(core, r)) {
    quor_contact_request_free(r);
    return quor_rpc_server_error(req, 344, "Friend request connection not found while trying to accept.");
  }
  quor_cbor_value root, t;
  // Depends on the order of the tests: a null meta stops at the first one, and t is read only
  // after it has been found.
  bool join = r->meta && quor_cbor_parse_init(&root, r->meta, r->meta_len) == 0 &&
              quor_cbor_value_type(&root) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&root, "type", &t) == 0 &&
              text_is(&t, "join-identity");
  // Tested ahead of join, so a request with an unknown key cannot add signers even when its meta
  // says join-identity.
  if (r->unknown_key) {
    // Not the identity it names: the requester hears our card, and nothing
    // here changes.
    quor_platform_log_line("Accepting a contact request of unknown key: the identity it names is left as it is");
  } else if (join) {
    for (int i = 0; i < r->identity.num_signers; i++) {
      // Works on a copy whose private key part is cleared, so only the public side of the joining
      // device's signer is added to the local identity luid.
      quor_signer s = r->identity.signers[i];
      s.has_privkey = 0;
      memset(s.privkey, 0, sizeof s.privkey);
      quor_identity_signer_add(core, r->luid, &s);
    }
    emit_identity(core);
    quor_platform_log("join-identity: Added %d signer(s) from joining device", r->identity.num_signers);
  } else {
    if (quor_identity_exists(core, r->identity.uid)) {
      // For an identity already stored only its hosts are written; its record is not replaced by
      // the one in the request.
      for (const quor_host* h = r->identity.hosts; h; h = h->next) quor_identity_host_put(core, r->identity.uid, h);
    } else {
      // The record comes from a peer, so it is marked as having no private key before it is saved.
      r->identity.has_privkey = 0;
      if (quor_identity_save(core, &r->identity) != 0) {
        quor_platform_log_line("Failed to save contact identity");
      } else {
        emit_identity(core);
      }
    }
    // Runs for both new and known identities, and also after a failed save. A failure is logged
    // and does not stop the accept.
    int rc = quor_identity_contact_add(core, r->luid, r->identity.uid);
    if (rc < 0) quor_platform_log("Failed to add contact to local identity: %d", rc);
  }
  // Must come before the request is freed, and after the join test, because it moves meta out of
  // r.
  if (!r->unknown_key) add_nearby_requester(core, r);
  uint8_t cert[QUOR_CONTACT_CERT_MAX];
  size_t n = 0;
  // If signing fails the app gets an error and the requester gets no card, but the identity
  // changes made above stay in place.
  if (quor_identity_sign_document(core, r->luid, nullptr, 0, cert, sizeof cert, &n) != QUOR_OK) {
    quor_platform_log_line("Could not construct the signed cert");
    quor_contact_request_free(r);
    return quor_rpc_server_error(req, 500, "Could not construct the signed cert.");
  }
  quor_contact_request_answer(core, r, cert, n);
  quor_contact_request_free(r);
  ack_true(req, "identity_contact_request_accept");
}

// Takes the same path as accept, without touching stored identities or the nearby table. The
// request is gone from the list even when no link is found and error 344 is returned.
void quor_identity_contact_request_decline_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_contact_request* r = take_request(req, args, len);
  if (!r) return;
  quor_core* core = core_of(req);
  if (!quor_contact_request_link(core, r)) {
    quor_contact_request_free(r);
    return quor_rpc_server_error(req, 344, "Contact request connection not found while trying to decline.");
  }
  quor_platform_log_line("Declining contact request (informing requester) and closing connection");
  // A null card of length 0 is what sets a decline apart from an accept, which passes its signed
  // card to the same call. The answer goes out before the request is freed because it needs r.
  quor_contact_request_answer(core, r, nullptr, 0);
  quor_contact_request_free(r);
  ack_true(req, "identity_contact_request_decline");
}
