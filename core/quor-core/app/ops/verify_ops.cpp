// Verification operations of the core-from-app server: signatures checked
// here with a known signer's key, else asked of the admin apps (the verify bridge).
#include <mbedtls/sha256.h>

#include "quor-core/app/ops/args.h"
#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/app/registry.h"
#include "quor-core/identity/signing.h"
#include "quor-core/identity/verify_batch.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

// An identity.verify that waits for an admin app's verdict (listed in the core record).
struct quor_pending_verify {
  // Taken from the core's counter and sent in the signal, so that an admin app's response can name
  // this entry.
  int32_t id;
  // Borrowed, not owned: the end callback unlinks the entry when the request ends, so a listed
  // entry never points at a finished request.
  quor_rpc_request* req;
  quor_pending_verify* next;
};

namespace {

constexpr size_t kVerifyDataMax = 16384;
constexpr size_t kGenesisDataMax = 4096;
// The claim bounds serve both forms: outside them an optional claim is ignored, while a required
// one is refused with an error.
constexpr size_t kClaimMin = 5;
constexpr size_t kClaimMax = 512;
constexpr size_t kVerifySignalMax = 512;

// Unlinks and frees the entry waiting on req, if there is one. p points at the link and not at the
// entry, so the head and a later entry are removed the same way. One match is enough, since a
// request is listed at most once.
void drop_pending_of(quor_rpc_request* req) {
  for (quor_pending_verify** p = &core_of(req)->pending_verifies; *p; p = &(*p)->next) {
    if ((*p)->req == req) {
      quor_pending_verify* dead = *p;
      *p = dead->next;
      quor_platform_free(dead);
      return;
    }
  }
}

// The request ended (its app went away or cancelled it) before a verdict came.
void verify_request_ended(quor_rpc_request* req) { drop_pending_of(req); }

// The lengths fit 32 bits because callers limit the data to 16384 bytes and the claim to 512. A
// null claim with length 0 stands for no claim.
bool verify_with_pubkey(const uint8_t pubkey[32], const uint8_t* data, size_t data_len, const uint8_t* claim,
                        size_t claim_len, const uint8_t sig[64]) {
  return quor_identity_verify_pubkey(pubkey, data, static_cast<uint32_t>(data_len), claim,
                                     static_cast<uint32_t>(claim_len), sig) == QUOR_OK;
}

// Asks the admin apps; answers null itself when none could be asked.
void verify_bridge(quor_rpc_request* req, const uint8_t uid[32], const uint8_t* data, size_t data_len,
                   const uint8_t sig[64], const uint8_t signer_id[32], const uint8_t* claim, size_t claim_len) {
  quor_core* core = core_of(req);
  auto* p = static_cast<quor_pending_verify*>(quor_platform_malloc(sizeof(quor_pending_verify)));
  if (!p) return ack_null(req);
  // The counter moves on even when the attempt is given up below, so ids can have gaps.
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
  if (claim) quor_cbor_put_bytes(&w, "claim", claim, claim_len);
  size_t n = quor_cbor_writer_finish(&w);
  // The entry is not linked yet, so freeing it is enough, here and where no admin app was asked.
  if (n == 0) {
    quor_platform_free(p);
    return ack_null(req);
  }
  int asked = 0;
  // Admin apps are reached through the "signals" requests they keep open. An app with two such
  // requests gets the message twice; the first response settles the entry.
  for (quor_rpc_request* r = core->app_rpc ? core->app_rpc->requests : nullptr; r; r = r->next) {
    if (r->op && strcmp(r->op, "signals") == 0 && r->service && r->service->admin) {
      quor_rpc_server_send_sig(r, buf, n);
      asked++;
    }
  }
  if (asked == 0) {
    quor_platform_free(p);
    return ack_null(req);
  }
  // The entry is listed only once somebody was asked. From here on the request stays unanswered
  // until a response names its id, or until it ends and the callback removes the entry, so linking
  // and setting end_cb belong together.
  quor_pending_verify** tail = &core->pending_verifies;
  while (*tail) tail = &(*tail)->next;
  *tail = p;
  req->end_cb = verify_request_ended;
}

// The claim argument where it is optional: a byte string of 5 to 512 bytes, else none.
const uint8_t* optional_claim(const arg& a, size_t* n) {
  // For an argument that is not a byte string the length is not written; the null test comes first
  // so that an unset length is not read. A claim of 4 or 513 bytes then counts as absent, with
  // length 0.
  const uint8_t* c = a.is_bytes() ? a.str(n) : nullptr;
  if (!c || *n < kClaimMin || *n > kClaimMax) {
    *n = 0;
    return nullptr;
  }
  return c;
}

// A required claim; answers the error itself and returns nullptr when refused.
const uint8_t* required_claim(quor_rpc_request* req, const arg& a, size_t* n) {
  if (!a.is_bytes()) {
    quor_rpc_server_error(req, 345, "Invalid claim: expected Buffer.");
    return nullptr;
  }
  const uint8_t* c = a.str(n);
  if (!c) {
    quor_rpc_server_error(req, 345, "Failed to read claim.");
    return nullptr;
  }
  // Unlike the optional form, a claim of 4 or 513 bytes ends the operation here.
  if (*n < kClaimMin || *n > kClaimMax) {
    quor_rpc_server_error(req, 345, "Claim too large or too small.");
    return nullptr;
  }
  return c;
}

}  // namespace

// Arguments are read in order and the first fault ends the operation; data_arg sends its own
// error. A signer the core knows is checked at once and gives true or false. Otherwise
// verify_bridge takes over, and the reply comes later or is null.
void quor_identity_verify_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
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

  if (const quor_signer* s = quor_identity_find_signer(core, uid, signer_id))
    return ack_bool(req, verify_with_pubkey(s->pubkey, data, data_len, claim, claim_len, sig));
  verify_bridge(req, uid, data, data_len, sig, signer_id, claim, claim_len);
}

namespace {

// One item of identity.verify.many, [uid, data, sign, signerId, claim?],
// read into job: true when the core holds the signer and the item is of that
// form; false when the caller asks identity.verify instead (null).
bool read_item(quor_core* core, const quor_cbor_value* item, quor_verify_job* job) {
  quor_cbor_value it;
  if (quor_cbor_value_type(item) != CBOR_TYPE_ARRAY || quor_cbor_value_enter(item, &it) != 0) return false;
  // A field that is not a byte string leaves its slot null. In the first four that fails the test
  // below; in the fifth it only means that there is no claim.
  const uint8_t* field[5] = {nullptr};
  uint64_t size[5] = {0};
  int n = 0;
  // Reading stops after five fields, so further elements of an item are ignored.
  while (n < 5 && !quor_cbor_value_at_end(&it)) {
    if (quor_cbor_value_type(&it) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&it, &field[n], &size[n]) != 0)
      return false;
    n++;
    if (quor_cbor_value_advance(&it) != 0) return false;
  }
  if (n < 4 || !field[0] || size[0] != 32 || !field[1] || size[1] == 0 || size[1] > kVerifyDataMax || !field[2] ||
      size[2] != 64 || !field[3] || size[3] != 32)
    return false;
  const uint8_t* claim = field[4];
  size_t claim_len = static_cast<size_t>(size[4]);
  if (!claim || claim_len < kClaimMin || claim_len > kClaimMax) {
    claim = nullptr;
    claim_len = 0;
  }
  const quor_signer* s = quor_identity_find_signer(core, field[0], field[3]);
  if (!s) return false;
  // The job only borrows: data, claim and signature point into the request's arguments and the key
  // into the signer record, so both must stay unchanged until the batch has run.
  job->pubkey = s->pubkey;
  job->data = field[1];
  job->data_len = static_cast<uint32_t>(size[1]);
  job->claim = claim;
  job->claim_len = static_cast<uint32_t>(claim_len);
  job->sig = field[2];
  job->ok = 0;
  return true;
}

}  // namespace

// Gives one answer per item, in the order received. A broken array or too many items refuses the
// whole request before any signature is checked, whereas an item that cannot be judged here just
// becomes null; no admin app is asked.
void quor_identity_verify_many_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  quor_cbor_value it;
  if (a0.type() != CBOR_TYPE_ARRAY || quor_cbor_value_enter(&a0.value, &it) != 0)
    return quor_rpc_server_error(req, 345, "Invalid items: expected Array.");
  // Every item is read (and its signer looked up) here on the loop; only the
  // checks go to the batch, which touches no core state.
  quor_verify_job jobs[QUOR_VERIFY_MANY_MAX];
  int16_t job_of[QUOR_VERIFY_MANY_MAX];  // the item's job, -1 for null
  size_t count = 0, njobs = 0;
  while (!quor_cbor_value_at_end(&it)) {
    // Tested before a slot is used. Since njobs never exceeds count, this one test keeps both
    // arrays in bounds.
    if (count == QUOR_VERIFY_MANY_MAX) return quor_rpc_server_error(req, 345, "Too many items.");
    // njobs advances only for an accepted item, so a refused one leaves its slot to the next.
    // Items good, bad, good give job_of 0, -1, 1 and two jobs.
    job_of[count++] = read_item(core, &it, &jobs[njobs]) ? static_cast<int16_t>(njobs++) : -1;
    if (quor_cbor_value_advance(&it) != 0) return quor_rpc_server_error(req, 345, "Invalid items: expected Array.");
  }
  quor_verify_batch(jobs, njobs);
  // A definite array of true / false / null, one a byte.
  uint8_t reply[3 + QUOR_VERIFY_MANY_MAX];
  for (size_t i = 0; i < count; i++) reply[3 + i] = job_of[i] < 0 ? 0xF6 : jobs[job_of[i]].ok ? 0xF5 : 0xF4;
  static_assert(QUOR_VERIFY_MANY_MAX <= 0xFFFF, "two-byte array head");
  // 0x99 is the CBOR head of an array with a 16-bit length, high byte first. It is used for short
  // arrays too, which keeps the answers at offset 3: true, null, false become 99 00 03 F5 F6 F4.
  reply[0] = 0x99;
  reply[1] = static_cast<uint8_t>(count >> 8);
  reply[2] = static_cast<uint8_t>(count);
  quor_rpc_server_send_ack(req, reply, 3 + count);
}


// Checks a genesis block against the key it carries itself: the key comes from the first entry of
// "signers", and the signature is checked over the SHA-256 of the whole data, not over the data.
// No signer lookup takes place.
void quor_identity_verify_genesis_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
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
  if (quor_cbor_value_enter(&signers, &first) != 0 || quor_cbor_value_type(&first) != CBOR_TYPE_MAP)
    return quor_rpc_server_error(req, 345, "signers[0] is not a map.");
  // The last "pubkey" of the map counts.
  uint8_t pubkey[32];
  bool have_pubkey = false;
  quor_cbor_value it;
  if (quor_cbor_value_enter(&first, &it) == 0) {
    while (!quor_cbor_value_at_end(&it)) {
      // The key has to be compared before the cursor moves on to its value.
      const bool is_pubkey = text_is(&it, "pubkey");
      if (quor_cbor_value_advance(&it) != 0 || quor_cbor_value_at_end(&it)) break;
      if (is_pubkey) {
        const uint8_t* d;
        uint64_t n;
        // Set anew at each "pubkey", so a later one of the wrong type or length cancels an earlier
        // good one.
        have_pubkey = quor_cbor_value_type(&it) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&it, &d, &n) == 0 && n == 32;
        if (have_pubkey) memcpy(pubkey, d, 32);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }
  if (!have_pubkey) return quor_rpc_server_error(req, 345, "No pubkey found in genesis signers.");
  uint8_t uid[32];
  mbedtls_sha256_ret(data, data_len, uid, 0);
  ack_bool(req, verify_with_pubkey(pubkey, uid, 32, claim, claim_len, sig));
}

// The caller supplies both key and hash, so neither the signer lookup nor the admin apps are
// involved.
void quor_identity_verify_raw_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  const uint8_t* pubkey = get(args, len, 0).bytes_of(32);
  if (!pubkey) return quor_rpc_server_error(req, 345, "Invalid pubkey: expected Buffer(32).");
  const uint8_t* hash = get(args, len, 1).bytes_of(32);
  if (!hash) return quor_rpc_server_error(req, 345, "Invalid hash: expected Buffer(32).");
  const uint8_t* sig = get(args, len, 2).bytes_of(64);
  if (!sig) return quor_rpc_server_error(req, 345, "Invalid signature: expected Buffer(64).");
  size_t claim_len;
  const uint8_t* claim = required_claim(req, get(args, len, 3), &claim_len);
  if (!claim) return;
  ack_bool(req, verify_with_pubkey(pubkey, hash, 32, claim, claim_len, sig));
}

// Settles a waiting identity.verify with two replies: the verdict goes to the waiting request and
// true to the sender of this one. A second response with the same id finds no entry and gets 404.
void quor_identity_verify_response_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  arg a0 = get(args, len, 0);
  int64_t id;
  if (a0.type() != CBOR_TYPE_INTEGER || quor_cbor_value_get_int64(&a0.value, &id) != 0)
    return quor_rpc_server_error(req, 400, "Argument 0 (id) must be int");
  arg a1 = get(args, len, 1);
  bool result;
  if (a1.type() != CBOR_TYPE_BOOLEAN || quor_cbor_value_get_bool(&a1.value, &result) != 0)
    return quor_rpc_server_error(req, 400, "Argument 1 (result) must be bool");
  quor_rpc_request* waiting = nullptr;
  for (quor_pending_verify** p = &core_of(req)->pending_verifies; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      quor_pending_verify* found = *p;
      *p = found->next;
      waiting = found->req;
      quor_platform_free(found);
      break;
    }
  }
  if (!waiting) return quor_rpc_server_error(req, 404, "Verify request not found");
  // The entry is already unlinked and freed, so the callback has nothing left to clean up and is
  // taken off before the reply.
  waiting->end_cb = nullptr;
  ack_bool(waiting, result);
  ack_bool(req, true);
}
