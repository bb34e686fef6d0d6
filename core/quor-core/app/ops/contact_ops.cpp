// Verification and contact operations of the core-from-app server.
#include <mbedtls/sha256.h>

#include "quor-core/app/ops/args.h"
#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/app/registry.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/relay/relay.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

// An identity.verify that waits for an admin app's verdict (listed in the core record).
struct quor_pending_verify {
  // The number sent to the admin apps in the signal; identity.verify.response brings it back to
  // find this entry.
  int32_t id;
  // The request still waiting for its answer. The entry must leave the list before this request
  // ends, which verify_request_ended sees to.
  quor_rpc_request* req;
  quor_pending_verify* next;
};

namespace {

// Limit for the signed data of identity.verify and of each item of identity.verify.many. It lies
// far below 2^32, so the uint32_t casts in verify_with_pubkey lose nothing.
constexpr size_t kVerifyDataMax = 16384;
constexpr size_t kGenesisDataMax = 4096;
// The claim bounds are inclusive and shared by the optional claim, the required claim and the
// batch items: 5 and 512 bytes pass, 4 and 513 do not.
constexpr size_t kClaimMin = 5;
constexpr size_t kClaimMax = 512;
constexpr size_t kImportMax = 16384;
// Room for the whole signal. The uid, hash, sign and signerId alone take 32 + 32 + 64 + 32 = 160
// bytes, so a claim of more than 352 bytes cannot fit beside them and the request is answered
// null.
constexpr size_t kVerifySignalMax = 512;

void drop_pending_of(quor_rpc_request* req) {
  // Walks the links instead of the nodes, so the head needs no special case: with entries A, B, C
  // and the request in B, p points at A's next field, which is then set to C. The search stops at
  // the first match because verify_bridge lists a request once. A request without an entry leaves
  // the list unchanged.
  for (quor_pending_verify** p = &core_of(req)->pending_verifies; *p; p = &(*p)->next) {
    if ((*p)->req == req) {
      // The entry is kept in a local because it has to be unlinked through its own next field
      // before its memory is released.
      quor_pending_verify* dead = *p;
      *p = dead->next;
      quor_platform_free(dead);
      return;
    }
  }
}

// The request ended (its app went away or cancelled it) before a verdict came.
void verify_request_ended(quor_rpc_request* req) { drop_pending_of(req); }

bool verify_with_pubkey(quor_core* core, const uint8_t pubkey[32], const uint8_t* data, size_t data_len,
                        const uint8_t* claim, size_t claim_len, const uint8_t sig[64]) {
  // The hash check takes a signer record, so a bare key is wrapped in one. Everything but the
  // public key is zero, which suffices for verifying. A result other than QUOR_OK counts as false,
  // with no distinction between a bad signature and another failure.
  quor_signer_keys keys;
  memset(&keys, 0, sizeof keys);
  memcpy(keys.pubkey, pubkey, 32);
  return quor_identity_verify_hash(core, &keys, data, static_cast<uint32_t>(data_len), claim,
                                   static_cast<uint32_t>(claim_len), sig) == QUOR_OK;
}

// Asks the admin apps; answers null itself when none could be asked.
void verify_bridge(quor_rpc_request* req, const uint8_t uid[32], const uint8_t* data, size_t data_len,
                   const uint8_t sig[64], const uint8_t signer_id[32], const uint8_t* claim, size_t claim_len) {
  quor_core* core = core_of(req);
  // The entry is made first because the signal must carry its id, but it joins the pending list
  // only once an app has been asked. The failure exits in between can therefore free it without
  // unlinking anything.
  auto* p = static_cast<quor_pending_verify*>(quor_platform_malloc(sizeof(quor_pending_verify)));
  if (!p) return ack_null(req);
  // The counter advances even if no app can be asked afterwards, so the ids in use may have gaps.
  p->id = ++core->verify_counter;
  p->req = req;
  p->next = nullptr;

  uint8_t hash[32] = {0};
  memcpy(hash, data, data_len < 32 ? data_len : 32);
  uint8_t buf[kVerifySignalMax];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  quor_cbor_add_text(&w, "identity.verify.request");
  quor_cbor_open_map_element(&w);
  quor_cbor_put_int(&w, "id", p->id);
  quor_cbor_put_bytes(&w, "uid", uid, 32);
  quor_cbor_put_bytes(&w, "hash", hash, 32);
  quor_cbor_put_bytes(&w, "sign", sig, 64);
  quor_cbor_put_bytes(&w, "signerId", signer_id, 32);
  // Without a claim the key is left out of the map altogether, not sent as null or as an empty
  // string.
  if (claim) quor_cbor_put_bytes(&w, "claim", claim, claim_len);
  size_t n = quor_cbor_writer_finish(&w);
  // The signal could not be written into buf. No app has been told yet, so null goes straight back
  // to the requester.
  if (n == 0) {
    quor_platform_free(p);
    return ack_null(req);
  }
  int asked = 0;
  // Goes over the open requests of the app server. A core without an app server gives an empty
  // walk, and asked stays 0.
  for (quor_rpc_request* r = core->app_rpc ? core->app_rpc->requests : nullptr; r; r = r->next) {
    // An app is reached through the "signals" request it keeps open, and its service must be an
    // admin one. If several match, each is sent the same id, and the first verdict settles the
    // request, since identity.verify.response takes the entry out.
    if (r->op && strcmp(r->op, "signals") == 0 && r->service && r->service->admin) {
      quor_rpc_server_send_sig(r, buf, n);
      asked++;
    }
  }
  // With nobody to give a verdict the request would wait without end, so it is answered null now.
  if (asked == 0) {
    quor_platform_free(p);
    return ack_null(req);
  }
  // Starts at the address of the list head, so on an empty list the new entry becomes the head by
  // the same assignment that otherwise appends it behind the last one.
  quor_pending_verify** tail = &core->pending_verifies;
  while (*tail) tail = &(*tail)->next;
  *tail = p;
  // From here on the request is answered by identity.verify.response. Should it end earlier, this
  // hook removes the entry, which would otherwise keep a pointer to a finished request.
  req->end_cb = verify_request_ended;
}

// The claim argument where it is optional: a byte string of 5 to 512 bytes, else none.
const uint8_t* optional_claim(const arg& a, size_t* n) {
  // When the argument is not a byte string, n is not written. The test below checks the pointer
  // first and so does not read the length in that case.
  const uint8_t* c = a.is_bytes() ? a.str(n) : nullptr;
  // A claim out of range is handled as absent and raises no error: 4 bytes give nullptr and length
  // 0, and the signature is then checked without a claim.
  if (!c || *n < kClaimMin || *n > kClaimMax) {
    *n = 0;
    return nullptr;
  }
  return c;
}

// A required claim; answers the error itself and returns nullptr when refused.
const uint8_t* required_claim(quor_rpc_request* req, const arg& a, size_t* n) {
  // Unlike optional_claim, a wrong type, an unreadable string and a wrong size each end the
  // request here. The caller must return at once on nullptr, since the request already has its
  // answer.
  if (!a.is_bytes()) {
    quor_rpc_server_error(req, 345, "Invalid claim: expected Buffer.");
    return nullptr;
  }
  const uint8_t* c = a.str(n);
  if (!c) {
    quor_rpc_server_error(req, 345, "Failed to read claim.");
    return nullptr;
  }
  if (*n < kClaimMin || *n > kClaimMax) {
    quor_rpc_server_error(req, 345, "Claim too large or too small.");
    return nullptr;
  }
  return c;
}

bool text_is(const quor_cbor_value* v, const char* want) {
  const uint8_t* d;
  uint64_t n;
  return quor_cbor_value_type(v) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(v, &d, &n) == 0 && n == strlen(want) &&
         memcmp(d, want, n) == 0;
}


// Fixed-size byte field of map m: copies it when it is a byte string of at
// most cap bytes (exactly cap when exact). False otherwise.
bool bytes_field(const quor_cbor_value* m, const char* key, uint8_t* dst, size_t cap, bool exact) {
  quor_cbor_value v;
  const uint8_t* d;
  uint64_t n;
  // The length is checked before the copy, so dst cannot overflow, and on false dst is untouched.
  // Without exact a shorter string passes and leaves the tail of dst as it was: 20 bytes into a
  // field of 32 keep the last 12 as the caller set them.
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
  quor_cbor_value root, data, m, v;
  const uint8_t* d;
  uint64_t n;
  // The outer map holds the requester's details as a byte string that is itself encoded CBOR, so
  // it has to be parsed a second time below. Any mismatch ends the function quietly, and the meta
  // buffer then stays with the request.
  if (!r->meta || quor_cbor_parse_init(&root, r->meta, r->meta_len) != 0 || quor_cbor_value_type(&root) != CBOR_TYPE_MAP ||
      quor_cbor_value_map_find(&root, "data", &data) != 0 || quor_cbor_value_type(&data) != CBOR_TYPE_BYTES ||
      quor_cbor_value_string_ref(&data, &d, &n) != 0 || n < 1 || n > 1024)
    return;
  // m and the values found in it point into the meta buffer; nothing is copied until the entry's
  // fields are filled.
  if (quor_cbor_parse_init(&m, d, static_cast<size_t>(n)) != 0 || quor_cbor_value_type(&m) != CBOR_TYPE_MAP) return;
  // Zeroed, so that optional fields that do not turn up and the unused tails of shorter ones read
  // as zero.
  quor_nearby_entry e{};
  const uint8_t* name;
  uint64_t name_len;
  if (quor_cbor_value_map_find(&m, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_value_string_ref(&v, &name, &name_len) != 0 || name_len > QUOR_NEARBY_NAME_MAX)
    return;
  // uid and pubkey are required at their full 32 bytes. Without them the requester is not listed.
  if (!bytes_field(&m, "uid", e.uid, 32, true) || !bytes_field(&m, "pubkey", e.pubkey, 32, true)) return;
  memcpy(e.name, name, name_len);
  // The result is ignored on purpose for hid and sid: an absent or oversized field leaves its
  // zeros and does not keep the requester off the list.
  bytes_field(&m, "hid", e.host_id, 32, false);
  bytes_field(&m, "sid", e.service_id, 32, false);
  quor_cbor_value t;
  const uint8_t* url;
  uint64_t url_len;
  // Looks at the first transport alone. If it is missing, is not text or is too long, the entry is
  // still added, with zero address and port.
  if (quor_cbor_value_map_find(&m, "transports", &v) == 0 && quor_cbor_enter_array(&v, &t) == 0 &&
      !quor_cbor_value_at_end(&t) && quor_cbor_value_type(&t) == CBOR_TYPE_TEXT &&
      quor_cbor_value_string_ref(&t, &url, &url_len) == 0 && url_len < QUOR_TRANSPORT_FIELD) {
    if (quor_parse_url(reinterpret_cast<const char*>(url), static_cast<size_t>(url_len), e.ip, &e.port) != 0) {
      // Clears whatever the failed parse may have left, so the entry shows either a complete
      // address or none.
      memset(e.ip, 0, sizeof e.ip);
      e.port = 0;
    }
  }
  e.kind = QUOR_NEARBY_CONTACT_REQ;
  e.last_seen = -1;
  // Ownership moves here. The request's pointer is cleared below, so freeing the request later
  // does not reach the buffer the entry now holds. Callers must have finished with r->meta before
  // this.
  e.meta = r->meta;
  e.meta_len = r->meta_len;
  r->meta = nullptr;
  r->meta_len = 0;
  quor_nearby_add(core, &e);
}
}  // namespace

void quor_identity_verify_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  // The pointers taken from the arguments refer to the request's own bytes. They are used before
  // this handler returns, and the pending entry keeps none of them.
  const uint8_t* uid = get(args, len, 0).bytes_of(32);
  if (!uid) return quor_rpc_server_error(req, 345, "Invalid uid.");
  arg a1 = get(args, len, 1);
  size_t data_len;
  const uint8_t* data = data_arg(req, a1, kVerifyDataMax, &data_len);
  if (!data) return;
  const uint8_t* sig = get(args, len, 2).bytes_of(64);
  if (!sig) return quor_rpc_server_error(req, 345, "Invalid signature: expected Buffer(64).");
  const uint8_t* signer_id = get(args, len, 3).bytes_of(32);
  if (!signer_id) return quor_rpc_server_error(req, 345, "Invalid signerId: expected Buffer(32).");
  size_t claim_len;
  const uint8_t* claim = optional_claim(get(args, len, 4), &claim_len);

  // When the core holds this signer of the identity, its own check is final, and a false result is
  // not passed on to the admin apps.
  if (const quor_signer* s = quor_identity_find_signer(core, uid, signer_id))
    return ack_bool(req, verify_with_pubkey(core, s->pubkey, data, data_len, claim, claim_len, sig));
  // The signer is unknown here, so the verdict is asked for. The bridge either answers null at
  // once or leaves the request open.
  verify_bridge(req, uid, data, data_len, sig, signer_id, claim, claim_len);
}

namespace {

// One item of identity.verify.many, [uid, data, sign, signerId, claim?]:
// 1 or 0 for the core's own verdict, -1 when the core does not hold the
// signer or the item is not of that form (the caller asks identity.verify).
int verify_item(quor_core* core, const quor_cbor_value* item) {
  quor_cbor_value it;
  if (quor_cbor_value_type(item) != CBOR_TYPE_ARRAY || quor_cbor_value_enter(item, &it) != 0) return -1;
  // Slots for uid, data, sign, signerId and claim, in that order. A null pointer means that the
  // element was absent or not a byte string.
  const uint8_t* field[5] = {nullptr};
  uint64_t size[5] = {0};
  int n = 0;
  // Reads at most five elements; further ones are ignored. A non-bytes element still takes its
  // position, so [uid, data, sign, signerId, null] is a valid item without a claim, while a text
  // in place of the signature leaves field[2] null and gives -1.
  while (n < 5 && !quor_cbor_value_at_end(&it)) {
    if (quor_cbor_value_type(&it) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&it, &field[n], &size[n]) != 0)
      return -1;
    n++;
    if (quor_cbor_value_advance(&it) != 0) return -1;
  }
  // The first four fields are required, with the same sizes as in identity.verify: 32, 1 to 16384,
  // 64 and 32 bytes.
  if (n < 4 || !field[0] || size[0] != 32 || !field[1] || size[1] == 0 || size[1] > kVerifyDataMax || !field[2] ||
      size[2] != 64 || !field[3] || size[3] != 32)
    return -1;
  const uint8_t* claim = field[4];
  size_t claim_len = static_cast<size_t>(size[4]);
  // Same rule as optional_claim: a claim outside 5 to 512 bytes is dropped and the item is checked
  // without one.
  if (!claim || claim_len < kClaimMin || claim_len > kClaimMax) {
    claim = nullptr;
    claim_len = 0;
  }
  // Here identity.verify would turn to the admin apps. A batch does not wait for them and reports
  // -1, which goes out as null.
  const quor_signer* s = quor_identity_find_signer(core, field[0], field[3]);
  if (!s) return -1;
  return verify_with_pubkey(core, s->pubkey, field[1], static_cast<size_t>(size[1]), claim, claim_len, field[2]) ? 1 : 0;
}

}  // namespace

void quor_identity_verify_many_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  quor_cbor_value it;
  if (a0.type() != CBOR_TYPE_ARRAY || quor_cbor_value_enter(&a0.value, &it) != 0)
    return quor_rpc_server_error(req, 345, "Invalid items: expected Array.");
  // A definite array of true / false / null, one a byte.
  uint8_t reply[3 + QUOR_VERIFY_MANY_MAX];
  size_t count = 0;
  // Verdicts keep the order of the items, so the caller matches them by position. If the array
  // turns out broken or too long partway, the whole request gets an error and the verdicts reached
  // so far are not sent.
  while (!quor_cbor_value_at_end(&it)) {
    // Tested before the item is checked, so an array of exactly QUOR_VERIFY_MANY_MAX items passes,
    // and the item after that is refused before anything is written past the reply buffer.
    if (count == QUOR_VERIFY_MANY_MAX) return quor_rpc_server_error(req, 345, "Too many items.");
    const int v = verify_item(core, &it);
    // One-byte CBOR values: 0xF6 is null, 0xF5 true and 0xF4 false. The test for a negative
    // verdict has to come first, because -1 would also count as true.
    reply[3 + count++] = v < 0 ? 0xF6 : v ? 0xF5 : 0xF4;
    if (quor_cbor_value_advance(&it) != 0) return quor_rpc_server_error(req, 345, "Invalid items: expected Array.");
  }
  static_assert(QUOR_VERIFY_MANY_MAX <= 0xFFFF, "two-byte array head");
  // 0x99 announces an array whose length follows in two bytes, high byte first. Three items give
  // 99 00 03 and then three verdict bytes. The fixed three-byte head lets the verdicts be stored
  // before their count is known.
  reply[0] = 0x99;
  reply[1] = static_cast<uint8_t>(count >> 8);
  reply[2] = static_cast<uint8_t>(count);
  quor_rpc_server_send_ack(req, reply, 3 + count);
}

// Checks a new identity against itself: the key comes out of the genesis document, and the
// signature must cover the document's hash together with the claim. Nothing is looked up in the
// identity table, so the identity need not be known.
void quor_identity_verify_genesis_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  size_t data_len;
  const uint8_t* data = data_arg(req, a0, kGenesisDataMax, &data_len);
  if (!data) return;
  const uint8_t* sig = get(args, len, 1).bytes_of(64);
  if (!sig) return quor_rpc_server_error(req, 345, "Invalid signature: expected Buffer(64).");
  size_t claim_len;
  const uint8_t* claim = required_claim(req, get(args, len, 2), &claim_len);
  if (!claim) return;

  quor_cbor_value root, signers;
  quor_cbor_parse_init(&root, data, data_len);
  if (quor_cbor_value_type(&root) != CBOR_TYPE_MAP || quor_cbor_value_map_find(&root, "signers", &signers) != 0)
    return quor_rpc_server_error(req, 345, "Genesis missing signers array.");
  if (quor_cbor_value_type(&signers) != CBOR_TYPE_ARRAY) return quor_rpc_server_error(req, 345, "signers is not an array.");
  quor_cbor_value first;
  // Just the first signer is considered; any others in the array are not looked at. An empty array
  // is refused here as well.
  if (quor_cbor_value_enter(&signers, &first) != 0 || quor_cbor_value_type(&first) != CBOR_TYPE_MAP)
    return quor_rpc_server_error(req, 345, "signers[0] is not a map.");
  // The last "pubkey" of the map counts.
  uint8_t pubkey[32];
  bool have_pubkey = false;
  quor_cbor_value it;
  if (quor_cbor_value_enter(&first, &it) == 0) {
    // Walks the map by hand, key and value in turn: each round notes whether the key is "pubkey",
    // steps to its value, reads it if wanted and steps to the next key.
    while (!quor_cbor_value_at_end(&it)) {
      const bool is_pubkey = text_is(&it, "pubkey");
      // Stops at a broken element or at a key without a value. A pubkey read in an earlier round
      // stays valid.
      if (quor_cbor_value_advance(&it) != 0 || quor_cbor_value_at_end(&it)) break;
      if (is_pubkey) {
        const uint8_t* d;
        uint64_t n;
        // Assigned anew for every "pubkey", so a later one of the wrong type or length also
        // cancels an earlier good one: a 32-byte key followed by a 31-byte key ends in the error
        // below.
        have_pubkey = quor_cbor_value_type(&it) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&it, &d, &n) == 0 && n == 32;
        if (have_pubkey) memcpy(pubkey, d, 32);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }
  if (!have_pubkey) return quor_rpc_server_error(req, 345, "No pubkey found in genesis signers.");
  uint8_t uid[32];
  // The uid is the SHA-256 of the document's bytes exactly as received, so encoding the same
  // content differently would give another uid. The last argument, 0, selects SHA-256 and not
  // SHA-224.
  mbedtls_sha256_ret(data, data_len, uid, 0);
  ack_bool(req, verify_with_pubkey(core, pubkey, uid, 32, claim, claim_len, sig));
}

// The caller supplies key and hash itself, so the answer says just whether the signature fits
// them. It does not say whether the key belongs to any identity. The claim is required, as for a
// genesis.
void quor_identity_verify_raw_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* pubkey = get(args, len, 0).bytes_of(32);
  if (!pubkey) return quor_rpc_server_error(req, 345, "Invalid pubkey: expected Buffer(32).");
  const uint8_t* hash = get(args, len, 1).bytes_of(32);
  if (!hash) return quor_rpc_server_error(req, 345, "Invalid hash: expected Buffer(32).");
  const uint8_t* sig = get(args, len, 2).bytes_of(64);
  if (!sig) return quor_rpc_server_error(req, 345, "Invalid signature: expected Buffer(64).");
  size_t claim_len;
  const uint8_t* claim = required_claim(req, get(args, len, 3), &claim_len);
  if (!claim) return;
  ack_bool(req, verify_with_pubkey(core, pubkey, hash, 32, claim, claim_len, sig));
}

// The second half of verify_bridge: an app returns the id from the signal with its verdict. Two
// requests are answered here, first the one that waited, then the one that brought the verdict.
void quor_identity_verify_response_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  arg a0 = get(args, len, 0);
  int64_t id;
  if (a0.type() != CBOR_TYPE_INTEGER || quor_cbor_value_get_int64(&a0.value, &id) != 0)
    return quor_rpc_server_error(req, 400, "Argument 0 (id) must be int");
  arg a1 = get(args, len, 1);
  bool result;
  if (a1.type() != CBOR_TYPE_BOOLEAN || quor_cbor_value_get_bool(&a1.value, &result) != 0)
    return quor_rpc_server_error(req, 400, "Argument 1 (result) must be bool");
  // Stays null if no entry has this id, which is also the case for the second of two apps that
  // answer the same signal, or when the waiting request ended in the meantime. The app then gets
  // 404.
  quor_rpc_request* waiting = nullptr;
  for (quor_pending_verify** p = &core_of(req)->pending_verifies; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      quor_pending_verify* found = *p;
      *p = found->next;
      // The waiting request is copied out before the entry is freed.
      waiting = found->req;
      quor_platform_free(found);
      break;
    }
  }
  if (!waiting) return quor_rpc_server_error(req, 404, "Verify request not found");
  // The entry is already gone, so the end hook has nothing left to remove. It is cleared before
  // the answer is sent.
  waiting->end_cb = nullptr;
  ack_bool(waiting, result);
  ack_bool(req, true);
}

// Works in three stages: the whole record is read and checked, then saved, then its hosts are
// added one by one. Errors in the first stage leave the database as it was.
void quor_identity_contact_import_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  if (!a0.is_bytes()) {
    quor_platform_log_line("Expected argument 1 to be Buffer");
    return quor_rpc_server_error(req, 76, "Expected argument 1 to be Buffer");
  }
  size_t doc_len;
  const uint8_t* doc = a0.str(&doc_len);
  if (!doc) return quor_rpc_server_error(req, 76, "Failed to read import data");
  if (doc_len > kImportMax) return quor_rpc_server_error(req, 76, "Import data too large");

  quor_cbor_value root, v;
  quor_cbor_parse_init(&root, doc, doc_len);
  const uint8_t* d;
  uint64_t n;
  if (doc_len == 0 || quor_cbor_value_type(&root) != CBOR_TYPE_MAP || quor_cbor_value_map_find(&root, "uid", &v) != 0 ||
      quor_cbor_value_type(&v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&v, &d, &n) != 0)
    return quor_rpc_server_error(req, 76, "Invalid import format - expected { uid, name, signers }");
  if (n != 32) return quor_rpc_server_error(req, 76, "Invalid uid field");
  quor_identity rec;
  // The zeroes serve as terminators: the text fields are copied without one, and their length
  // checks (n < field size) leave at least one zero byte at the end.
  memset(&rec, 0, sizeof rec);
  memcpy(rec.uid, d, 32);
  if (quor_cbor_value_map_find(&root, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_value_string_ref(&v, &d, &n) != 0 || n >= QUOR_NAME_FIELD)
    return quor_rpc_server_error(req, 76, "Missing or invalid name field");
  memcpy(rec.name, d, n);

  quor_cbor_value it;
  if (quor_cbor_value_map_find(&root, "signers", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY &&
      quor_cbor_value_enter(&v, &it) == 0) {
    // Signers beyond QUOR_SIGNERS_MAX are ignored without an error. An element that is not a map
    // with a usable pubkey is passed over and takes no slot.
    while (!quor_cbor_value_at_end(&it) && rec.num_signers < QUOR_SIGNERS_MAX) {
      quor_cbor_value f;
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&it, "pubkey", &f) == 0 &&
          quor_cbor_value_type(&f) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&f, &d, &n) == 0 && n <= 32) {
        // The slot is claimed before the key is checked. That is harmless to the count, because a
        // refused key ends the whole import.
        quor_signer& s = rec.signers[rec.num_signers++];
        memcpy(s.pubkey, d, n);
        // A key of small order is refused because signatures under such a key do not prove
        // possession of a secret. One such key rejects the whole document, not just this signer,
        // and nothing has been saved at this point.
        if (quor_ed25519_small_order(s.pubkey)) return quor_rpc_server_error(req, 76, "Signer key of small order");
        // The signer's name is optional; one that is absent or too long stays empty and the signer
        // is kept.
        if (quor_cbor_value_map_find(&it, "name", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_TEXT &&
            quor_cbor_value_string_ref(&f, &d, &n) == 0 && n < QUOR_NAME_FIELD)
          memcpy(s.name, d, n);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }
  if (rec.num_signers == 0) return quor_rpc_server_error(req, 76, "Identity has no signers");
  // The head hash is optional too. has_head_hash tells a given hash from the zeroed field, and a
  // value of another length counts as absent.
  if (quor_cbor_value_map_find(&root, "headHash", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES &&
      quor_cbor_value_string_ref(&v, &d, &n) == 0 && n == 32) {
    memcpy(rec.head_hash, d, 32);
    rec.has_head_hash = 1;
  }
  // An import does not update a known identity. The test stands before the save and before the
  // hosts, so neither the stored record nor its host list is touched.
  if (quor_identity_exists(core, rec.uid)) return quor_rpc_server_error(req, 202, "Identity already exists.");
  if (quor_identity_save(core, &rec) != 0) return quor_rpc_server_error(req, 201, "Failed to save identity.");

  // Hosts are stored under the uid, so the identity has to be saved first. From here on the import
  // succeeds whatever the hosts look like: unusable ones are skipped and a failed host_put is not
  // reported.
  if (quor_cbor_value_map_find(&root, "hosts", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY &&
      quor_cbor_value_enter(&v, &it) == 0) {
    while (!quor_cbor_value_at_end(&it)) {
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) {
        quor_host h;
        // A fresh zeroed record per element, so that nothing from the host before it carries over
        // and the copied texts end in a zero.
        memset(&h, 0, sizeof h);
        quor_cbor_value f, t;
        if (quor_cbor_value_map_find(&it, "host_id", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_BYTES &&
            quor_cbor_value_string_ref(&f, &d, &n) == 0 && n <= 32)
          memcpy(h.host_id, d, n);
        if (quor_cbor_value_map_find(&it, "role", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_TEXT &&
            quor_cbor_value_string_ref(&f, &d, &n) == 0 && n < QUOR_ROLE_FIELD)
          memcpy(h.role, d, n);
        if (quor_cbor_value_map_find(&it, "transports", &f) == 0 && quor_cbor_enter_array(&f, &t) == 0) {
          // num_transports counts the accepted addresses, not the elements seen: of a number, a
          // good text and a text too long for the field, one is kept and stands at index 0.
          while (!quor_cbor_value_at_end(&t) && h.num_transports < QUOR_HOST_TRANSPORTS_MAX) {
            if (quor_cbor_value_type(&t) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(&t, &d, &n) == 0 &&
                n < QUOR_TRANSPORT_FIELD) {
              memcpy(h.transports[h.num_transports], d, n);
              h.num_transports++;
            }
            if (quor_cbor_value_advance(&t) != 0) break;
          }
        }
        // A host without a usable transport offers no way to reach it and is not stored. A missing
        // host_id or role does not stop it.
        if (h.num_transports > 0) quor_identity_host_put(core, rec.uid, &h);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }

  uint8_t out[kImportMax];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bytes(&w, "uid", rec.uid, 32);
  quor_cbor_put_text(&w, "name", rec.name);
  ack_or(req, &w, 76, "Failed writing response.");
}

void quor_identity_contact_list_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = get(args, len, 0).bytes_of(32);
  if (!uid) return quor_rpc_server_error(req, 400, "Argument 1 must be Buffer(32)");
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return quor_rpc_server_error(req, 404, "Identity not found");
  // A contacts list belongs to an identity whose private key is held here; an imported contact has
  // none.
  if (!e->identity.has_privkey) return quor_rpc_server_error(req, 400, "Contact identity has no contacts list");
  uint8_t out[4096];
  quor_cbor_writer w;
  // The list must fit these 4096 bytes. A longer one is logged and answered with 500, not cut
  // short.
  quor_cbor_writer_init_bare(&w, out, sizeof out);
  quor_cbor_root_open_array(&w);
  for (int i = 0; i < e->identity.num_contacts; i++) {
    quor_identity_entry* c = quor_identity_find(core, e->identity.contacts[i]);
    // The contacts list holds bare uids. One without a record of its own in the table has no name
    // to show and is left out, so the reply can be shorter than num_contacts.
    if (!c) continue;
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "uid", c->uid, 32);
    quor_cbor_put_text(&w, "name", c->identity.name);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 500, "Internal error", "CBOR error in identity_contact_list");
}

void quor_identity_contact_add_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* luid = get(args, len, 0).bytes_of(32);
  if (!luid) return quor_rpc_server_error(req, 400, "Expected luid: Buffer(32)");
  const uint8_t* ruid = get(args, len, 1).bytes_of(32);
  if (!ruid) return quor_rpc_server_error(req, 400, "Expected ruid: Buffer(32)");
  // Both identities must already be in the table. Testing them apart gives the app a message that
  // says which one is missing, and for the remote one what to do about it.
  if (!quor_identity_exists(core, luid)) return quor_rpc_server_error(req, 404, "Local identity not found.");
  if (!quor_identity_exists(core, ruid))
    return quor_rpc_server_error(req, 404,
                                 "Remote identity not found in database. Import it first with identity.contact.import.");
  // The link is stored on the local identity alone. A full list and a lack of memory give the same
  // reply, and any result not named here counts as a failure to persist.
  switch (quor_identity_contact_add(core, luid, ruid)) {
    case QUOR_OK: break;
    case QUOR_ERR_ARG: return quor_rpc_server_error(req, 400, "Invalid parameters.");
    case QUOR_ERR_NOT_FOUND: return quor_rpc_server_error(req, 404, "Local identity not found.");
    case QUOR_ERR_FULL:
    case QUOR_ERR_NO_MEMORY: return quor_rpc_server_error(req, 500, "Memory allocation failed.");
    default: return quor_rpc_server_error(req, 500, "Failed to persist contact.");
  }
  // Reached just after a successful add, so the apps are not told of a change that did not happen.
  emit_identity(core);
  ack_bool(req, true);
}

// ---- Contact requests -----------------------------------------------------

namespace {

// Limits for a contact request: the whole card, the signed data inside it, and the reply that
// lists the pending requests. A card may pass the first limit and still be refused for the second.
constexpr size_t kCertMax = 16384;
constexpr size_t kCertDataMax = 1024;
constexpr size_t kRequestListMax = 16384;

// The pending request named by [luid, ruid], taken out of the list; answers
// the error itself and gives nullptr when there is none.
quor_contact_request* take_request(quor_rpc_request* req, const uint8_t* args, size_t len) {
  const uint8_t* luid = get(args, len, 0).bytes_of(32);
  if (!luid) return quor_rpc_server_error(req, 345, "Invalid luid."), nullptr;
  const uint8_t* ruid = get(args, len, 1).bytes_of(32);
  if (!ruid) return quor_rpc_server_error(req, 345, "Invalid ruid."), nullptr;
  quor_core* core = core_of(req);
  quor_contact_request* r = quor_contact_request_find(core, luid, ruid);
  if (!r) return quor_rpc_server_error(req, 356, "No such contact request found."), nullptr;
  // From here the request belongs to the caller, which has to free it on every path. It is off the
  // list even if the accept or decline fails afterwards, so a second try is answered with 356.
  quor_contact_request_unlink(core, r);
  quor_core_signals_emit(core, "contactRequest");
  return r;
}

// A send whose app went away before the answer: its link forgets it.
void contact_send_ended(quor_rpc_request* req) {
  quor_core* core = core_of(req);
  // Goes through the whole pool, because the request does not record which link carries it.
  // Clearing the pointer keeps the link from answering a request that has ended; the link itself
  // is not closed.
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++)
    if (core->connections[i].contact_send == req) core->connections[i].contact_send = nullptr;
}

}  // namespace

// Takes the other side's card, gets uid, address and keys out of it and opens a link to that
// address. On success no answer is sent from here: the request is attached to the link and
// answered later.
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
  // From here on the paths are looked up in the card's inner data, which is an encoded document of
  // its own. Numbers in a path are array positions: "signers.0.pubkey" is the key of the first
  // signer.
  if (quor_cbor_find_path(&r, data, data_len, "uid", &v) != 0) return quor_rpc_server_error(req, 351, "uid not found in cert");
  if (quor_cbor_value_type(&v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&v, &d, &n) != 0 || n != 32)
    return quor_rpc_server_error(req, 351, "uid not Buffer(32)");
  // Copied because d is used again for the fields that follow.
  uint8_t ruid[32];
  memcpy(ruid, d, 32);
  if (quor_cbor_find_path(&r, data, data_len, "signers.0.pubkey", &v) != 0)
    return quor_rpc_server_error(req, 351, "signers[0].pubkey not found in cert");
  if (quor_cbor_value_type(&v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&v, &d, &n) != 0 || n != 32)
    return quor_rpc_server_error(req, 351, "signers[0].pubkey not Buffer(32)");
  if (quor_cbor_find_path(&r, data, data_len, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT)
    return quor_rpc_server_error(req, 351, "name not found in cert");
  // Just the first transport of the first host is tried; a card whose usable address stands second
  // is refused.
  if (quor_cbor_find_path(&r, data, data_len, "hosts.0.transports.0", &v) != 0 ||
      quor_cbor_value_type(&v) != CBOR_TYPE_TEXT || quor_cbor_value_string_ref(&v, &d, &n) != 0 ||
      n >= QUOR_TRANSPORT_FIELD)
    return quor_rpc_server_error(req, 351, "No transports available.");
  char transport[QUOR_TRANSPORT_FIELD];
  memcpy(transport, d, n);
  // The CBOR text has no terminator, and the string functions below need one. The check n <
  // QUOR_TRANSPORT_FIELD leaves room for it.
  transport[n] = 0;
  const char* target = strncmp(transport, "quor://", 7) == 0 ? transport + 7 : transport;
  quor_platform_log("Friend request transport: %s", target);
  uint8_t ip[4] = {0};
  uint16_t port = 0;
  // A port of 0 cannot be connected to, so it is refused even when the parser accepts the text.
  if (quor_parse_url(target, strlen(target), ip, &port) != 0 || port == 0)
    return quor_rpc_server_error(req, 351, "Transport not usable as address and port.");
  uint8_t rhid[32] = {0};
  if (quor_cbor_find_path(&r, data, data_len, "hosts.0.host_id", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES &&
      quor_cbor_value_string_ref(&v, &d, &n) == 0 && n == 32)
    memcpy(rhid, d, 32);  // lets a relay find the host

  uint8_t* meta = nullptr;
  size_t meta_len = 0;
  arg a2 = get(args, len, 2);
  // The meta argument is optional, and a value that is not a byte string counts as absent. An
  // empty string is accepted and allocates nothing.
  if (a2.is_bytes()) {
    const uint8_t* m = a2.str(&meta_len);
    if (!m) return quor_rpc_server_error(req, 340, "Failed reading contact request meta data.");
    if (meta_len > QUOR_CONTACT_META_MAX) return quor_rpc_server_error(req, 340, "Argument 3 too big");
    if (meta_len > 0) {
      // A copy is needed because the link uses the meta after this handler has returned. Until a
      // link takes it over, the error exits below have to free it.
      meta = static_cast<uint8_t*>(quor_platform_malloc(meta_len));
      if (!meta) return quor_rpc_server_error(req, 340, "Failed allocating memory for contact request meta data.");
      memcpy(meta, m, meta_len);
    }
  }
  // The card's signers are the keys the answer must be proven with.
  quor_identity card;
  int parsed = quor_contact_cert_parse(data, static_cast<size_t>(data_len), &card);
  // A card that cannot be parsed counts as one without keys, so both cases end in the same error
  // below.
  int num_keys = parsed == 0 ? card.num_signers : 0;
  uint8_t keys[QUOR_CONTACT_KEYS_MAX][32];
  // Copies the keys out before the card record is freed. Keys beyond QUOR_CONTACT_KEYS_MAX are
  // dropped.
  for (int i = 0; i < num_keys && i < QUOR_CONTACT_KEYS_MAX; i++) memcpy(keys[i], card.signers[i].pubkey, 32);
  quor_identity_record_free(&card);
  if (num_keys == 0) {
    quor_platform_free(meta);
    return quor_rpc_server_error(req, 351, "No signer keys in cert.");
  }
  // Takes a slot of the connection pool; when none is vacant the request fails at once and is not
  // queued.
  quor_connection* c = quor_connection_alloc(core, luid, ruid);
  if (!c) {
    quor_platform_free(meta);
    quor_platform_log_line("Cannot open a contact request connection because no vacant quor connection available.");
    return quor_rpc_server_error(req, 341,
                                 "Cannot open a contact request connection because no vacant quor connection available.");
  }
  c->contact_request = 1;
  // The link holds the meta buffer from here on, so this handler must not free it any more.
  c->contact_meta = meta;
  c->contact_meta_len = meta_len;
  // Tells how many slots of contact_keys count; the copy below moves the whole array whatever the
  // number.
  c->contact_num_keys = static_cast<uint8_t>(num_keys < QUOR_CONTACT_KEYS_MAX ? num_keys : QUOR_CONTACT_KEYS_MAX);
  memcpy(c->contact_keys, keys, sizeof keys);
  memcpy(c->rhid, rhid, 32);
  // Answered once the request is out on a link to a holder of the card's
  // keys, or with the reason it is not (link/contact_request.h).
  c->contact_send = req;
  // Set together with contact_send and before the connect begins, so the link and the request know
  // of each other from the start. If the app goes away, contact_send_ended breaks the tie.
  req->end_cb = contact_send_ended;
  quor_host_tcp_connect(core, c, ip, port);
}

void quor_identity_contact_request_list_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = core_of(req);
  // Taken from the heap and freed after the reply has been sent. A list too long for it is
  // answered with 344 as a whole.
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
    for (int i = 0; i < r->identity.num_signers; i++) {
      quor_cbor_open_map_element(&w);
      quor_cbor_put_bytes(&w, "pubkey", r->identity.signers[i].pubkey, 32);
      // A signer without a name gets no "name" key, so readers must treat the key as optional.
      if (r->identity.signers[i].name[0]) quor_cbor_put_text(&w, "name", r->identity.signers[i].name);
      quor_cbor_close(&w);
    }
    quor_cbor_close_array(&w);
    // Gives the length of the first complete CBOR item in the meta, so bytes after it are not
    // passed on. Meta that is absent or does not start with a readable item gives 0, and the key
    // is left out.
    size_t item = r->meta ? quor_cbor_item_length(r->meta, r->meta_len < kRequestListMax ? r->meta_len : kRequestListMax) : 0;
    if (item > 0) quor_cbor_put_bytes(&w, "meta", r->meta, item);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 344, "Failed writing response.");
  quor_platform_free(buf);
}

void quor_identity_contact_request_accept_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  // Accepting ends in one of two ways. A "join-identity" request adds the requester's signers to
  // the local identity; any other request stores the requester as a contact. Both then list it as
  // nearby, send it the local identity's signed document and free the request.
  quor_contact_request* r = take_request(req, args, len);
  if (!r) return;
  quor_core* core = core_of(req);
  // Checked before anything is stored: if the requester's link is gone, the answer could not reach
  // it, so the request is dropped without a change to the identities.
  if (!quor_contact_request_link(core, r)) {
    quor_contact_request_free(r);
    return quor_rpc_server_error(req, 344, "Friend request connection not found while trying to accept.");
  }
  quor_cbor_value root, t;
  // The type is read from the requester's own meta. Meta that is missing, unreadable or of another
  // type means an ordinary contact request.
  bool join = r->meta && quor_cbor_parse_init(&root, r->meta, r->meta_len) == 0 &&
              quor_cbor_value_type(&root) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&root, "type", &t) == 0 &&
              text_is(&t, "join-identity");
  if (join) {
    for (int i = 0; i < r->identity.num_signers; i++) {
      // Works on a copy, so the request's record keeps its values. Any private key field is
      // cleared because a joining device contributes just its public key.
      quor_signer s = r->identity.signers[i];
      s.has_privkey = 0;
      memset(s.privkey, 0, sizeof s.privkey);
      quor_identity_signer_add(core, r->luid, &s);
    }
    emit_identity(core);
    quor_platform_log("join-identity: Added %d signer(s) from joining device", r->identity.num_signers);
  } else {
    if (quor_identity_exists(core, r->identity.uid)) {
      // A known identity keeps its stored name and signers; just the hosts from the request are
      // put into its record.
      for (const quor_host* h = r->identity.hosts; h; h = h->next) quor_identity_host_put(core, r->identity.uid, h);
    } else {
      // The new record is that of someone else, so it must not count as an identity whose key is
      // held here.
      r->identity.has_privkey = 0;
      if (quor_identity_save(core, &r->identity) != 0) {
        quor_platform_log_line("Failed to save contact identity");
      } else {
        emit_identity(core);
      }
    }
    // A failure is logged and does not stop the acceptance: the requester still gets its answer
    // and the app still gets true.
    int rc = quor_identity_contact_add(core, r->luid, r->identity.uid);
    if (rc < 0) quor_platform_log("Failed to add contact to local identity: %d", rc);
  }
  // Must follow the look at the meta type above, because it may take the meta buffer away from the
  // request and leave r->meta null.
  add_nearby_requester(core, r);
  uint8_t cert[QUOR_CONTACT_CERT_MAX];
  size_t n = 0;
  // Signs the local identity's document with no extra data. This is what the requester receives as
  // proof of who accepted.
  if (quor_identity_sign_document(core, r->luid, nullptr, 0, cert, sizeof cert, &n) != QUOR_OK) {
    quor_platform_log_line("Could not construct the signed cert");
    quor_contact_request_free(r);
    return quor_rpc_server_error(req, 500, "Could not construct the signed cert.");
  }
  // The answer is sent while the request still exists, since it names the link; the record is
  // freed right after.
  quor_contact_request_answer(core, r, cert, n);
  quor_contact_request_free(r);
  ack_true(req, "identity_contact_request_accept");
}

void quor_identity_contact_request_decline_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_contact_request* r = take_request(req, args, len);
  if (!r) return;
  quor_core* core = core_of(req);
  // As with accept, a vanished link leaves nobody to inform. The request is gone from the list all
  // the same, as take_request has already removed it.
  if (!quor_contact_request_link(core, r)) {
    quor_contact_request_free(r);
    return quor_rpc_server_error(req, 344, "Contact request connection not found while trying to decline.");
  }
  quor_platform_log_line("Declining contact request (informing requester) and closing connection");
  // The same call as in accept, but with no document and length 0, which marks the answer as a
  // refusal. No identity, contact or nearby entry is written on this path.
  quor_contact_request_answer(core, r, nullptr, 0);
  quor_contact_request_free(r);
  ack_true(req, "identity_contact_request_decline");
}
