/*
 * Serves the application-facing requests that create, read, change, sign with and delete
 * identities and their signers. Handlers check their arguments in order and answer the first fault
 * with an error. They then work on the identity table held by the core and reply in CBOR.
 * Operations that change an identity or its signers save first and then tell others through
 * emit_identity, in some cases with a nearby broadcast or relay update too. Reads by an
 * application without admin rights are filtered through its grants and its contact visibility.
 * quor_identity_ops_bind connects the operation names to the handlers.
 */
#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/identity/genesis.h"

#include <cstdio>
#include <ctime>

#include <mbedtls/sha256.h>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/app/registry.h"
#include "quor-core/base/defaults.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/link.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/relay/relay.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

constexpr size_t kCreateReply = 4352;
constexpr size_t kGenesisMax = 4096;
constexpr size_t kListReply = 200256;
// Limits the list given to an application without admin rights, with granted identities and their
// contacts counted together. The list for an admin is bounded only by the kListReply buffer.
constexpr int kListMaxEntries = 64;
constexpr size_t kSignDataMax = 16384;

// Milliseconds since the Unix epoch, with the fraction cut off: 2 s and 5999999 ns give 2005. This
// is the settable clock, so two calls can go backwards; use it for time stamps and not for
// measuring intervals.
uint64_t wall_clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A text argument of at most max bytes, cut to 47 bytes into a name field.
bool name_arg(const arg& a, size_t max, char field[QUOR_NAME_FIELD]) {
  size_t n;
  const uint8_t* s = a.is_text() ? a.str(&n) : nullptr;
  // On refusal the field is left untouched, and callers build on that: signer.create then fills in
  // a default, and signer.add keeps the empty name it zeroed beforehand.
  if (!s || n > max) return false;
  quor_identity_copy_field(field, QUOR_NAME_FIELD, reinterpret_cast<const char*>(s), n);
  return true;
}

// Signer ids are not stored in the record; each one is computed here from the public key. An
// unnamed signer has no "name" key at all, so readers must treat it as optional.
void put_signers(quor_cbor_writer* w, const quor_identity* id) {
  quor_cbor_open_array(w, "signers");
  for (int i = 0; i < id->num_signers; i++) {
    uint8_t sid[32];
    quor_signer_id(id->signers[i].pubkey, sid);
    quor_cbor_open_map_element(w);
    quor_cbor_put_bytes(w, "signerId", sid, 32);
    if (id->signers[i].name[0]) quor_cbor_put_text(w, "name", id->signers[i].name);
    quor_cbor_close(w);
  }
  quor_cbor_close_array(w);
}

// Decides whether the caller may learn that ruid is a contact of luid. Admins see every contact. A
// request without a service entry sees none, and other callers depend on the visibility set for
// their wsid.
bool contact_visible(quor_rpc_request* req, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (is_admin(req)) return true;
  return req->service && quor_app_contact_visible(core_of(req), req->service->wsid, luid, ruid);
}

// The uid argument checks shared by several operations.
const uint8_t* uid_arg(quor_rpc_request* req, const arg& a, const char* not_bytes, const char* bad_len) {
  // A null result means the error reply has already been sent, so the caller must return without
  // answering again. The two messages separate a value of the wrong type from a byte string of the
  // wrong length.
  if (!a.is_bytes()) {
    quor_rpc_server_error(req, 400, not_bytes);
    return nullptr;
  }
  const uint8_t* uid = a.bytes_of(32);
  if (!uid) quor_rpc_server_error(req, 400, bad_len);
  return uid;
}

}  // namespace

// Makes a new local identity in a fixed order: key pair, genesis document, uid as the hash of that
// document, a signature over the uid, then the saved record. Relay, nearby peers and applications
// hear of it only after the save succeeded. The reply carries the genesis and its signature but no
// private key.
void quor_identity_create_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  size_t name_len;
  const uint8_t* name = a0.is_text() ? a0.str(&name_len) : nullptr;
  if (!name) return quor_rpc_server_error(req, 400, "Argument 1 (name) must be string");
  // Up to 255 bytes are accepted. The genesis gets the name in full, while the record and the
  // signer keep only the version cut to fit QUOR_NAME_FIELD, so the two can differ for a long
  // name.
  if (name_len >= 256) return quor_rpc_server_error(req, 400, "Argument 1 (name) too long");
  char short_name[QUOR_NAME_FIELD];
  quor_identity_copy_field(short_name, sizeof short_name, reinterpret_cast<const char*>(name), name_len);

  // Read once and used for both the genesis and the claim, so the two carry the same time.
  const uint64_t now = wall_clock_ms();
  quor_signer_keys keys;
  if (quor_identity_keypair_create(core, &keys, short_name) != QUOR_OK) {
    quor_platform_log_line("Failed to make identity keys: no strong random source");
    return quor_rpc_server_error(req, 500, "Failed to save identity");
  }
  uint8_t genesis[kGenesisMax];
  size_t genesis_len = quor_identity_genesis_encode(genesis, sizeof genesis, name, name_len, now, keys.pubkey,
                                                    keys.signer_id);
  if (genesis_len == 0) {
    quor_signer_keys_wipe(&keys);
    quor_platform_log_line("Failed to build identity document CBOR");
    return quor_rpc_server_error(req, 500, "Internal error: CBOR build failed");
  }
  uint8_t uid[32];
  // The uid is the SHA-256 of the exact genesis bytes (the last argument 0 selects SHA-256 and not
  // SHA-224). Any change to the encoding, even one of key order, would give a different uid, so
  // the bytes that are hashed must be the ones stored and returned.
  mbedtls_sha256_ret(genesis, genesis_len, uid, 0);
  uint8_t claim[64];
  size_t claim_len = quor_identity_claim_encode(claim, sizeof claim, now);
  uint8_t sig[64];
  uint32_t sig_len = 0;
  quor_identity_sign_hash(core, &keys, uid, 32, claim, static_cast<uint32_t>(claim_len), sig, &sig_len);

  quor_identity rec;
  // Zeroing first makes the fields not set below read as none: no contacts, no hosts, no head
  // hash.
  memset(&rec, 0, sizeof rec);
  memcpy(rec.uid, uid, 32);
  memcpy(rec.name, short_name, QUOR_NAME_FIELD);
  memcpy(rec.signers[0].pubkey, keys.pubkey, 32);
  memcpy(rec.signers[0].privkey, keys.privkey, 64);
  rec.signers[0].has_privkey = 1;
  memcpy(rec.signers[0].name, short_name, QUOR_NAME_FIELD);
  rec.num_signers = 1;
  rec.has_privkey = 1;
  rec.genesis = static_cast<uint8_t*>(quor_platform_malloc(genesis_len));
  if (rec.genesis) {
    memcpy(rec.genesis, genesis, genesis_len);
    rec.genesis_len = genesis_len;
  }
  // Only the local copy of the keys is wiped here; the reply below still reads keys.signer_id, so
  // the wipe has to leave the public parts in place.
  quor_signer_keys_wipe(&keys);
  const bool saved = quor_identity_save(core, &rec) == 0;
  quor_identity_record_free(&rec);
  // The record holds a second copy of the private key, so it is cleared as well, by a call the
  // compiler may not drop. It comes after the free because the genesis pointer lives in the
  // record, and before the check of saved so that both outcomes clear it.
  explicit_bzero(&rec, sizeof rec);
  if (!saved) {
    quor_platform_log_line("Failed to save identity to index");
    return quor_rpc_server_error(req, 500, "Failed to save identity");
  }

  quor_relay_add_for_identity(core, uid);
  quor_nearby_broadcast_identity(core, uid);
  emit_identity(core);

  uint8_t out[kCreateReply];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bytes(&w, "uid", uid, 32);
  quor_cbor_put_bytes(&w, "data", genesis, genesis_len);
  // An array although it has one element here: the signature made by the first signer over the
  // uid, together with the claim that was signed along with it.
  quor_cbor_open_array(&w, "signed");
  quor_cbor_open_map_element(&w);
  quor_cbor_put_bytes(&w, "uid", uid, 32);
  quor_cbor_put_bytes(&w, "signerId", keys.signer_id, 32);
  quor_cbor_put_text(&w, "algo", "ed25519");
  quor_cbor_put_bytes(&w, "sign", sig, 64);
  quor_cbor_put_bytes(&w, "claim", claim, claim_len);
  quor_cbor_close(&w);
  quor_cbor_close_array(&w);
  ack_or(req, &w, 500, "Internal error", "CBOR error in identity_create response");
}

// Admins get the whole table with signers. Other applications get their granted identities and,
// after each one that has a private key, the contacts they may see. An application that is not
// registered, or has no grants, receives an empty array.
void quor_identity_list_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = core_of(req);
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(kListReply));
  if (!buf) return quor_rpc_server_error(req, 500, "Out of memory");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, kListReply);
  quor_cbor_root_open_array(&w);

  // Writes one identity. The "contacts" key is left out when the caller can see no contact, so
  // contacts are counted in a first pass and the array is opened only if a second pass has
  // something to write. A hidden contact therefore leaves no trace in the entry.
  auto entry = [&](const quor_identity* id, bool with_signers) {
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "uid", id->uid, 32);
    quor_cbor_put_text(&w, "name", id->name);
    quor_cbor_put_bool(&w, "privkey", id->has_privkey != 0);
    if (id->has_privkey && id->num_contacts) {
      int visible = 0;
      for (int i = 0; i < id->num_contacts; i++)
        if (contact_visible(req, id->uid, id->contacts[i])) visible++;
      if (visible) {
        quor_cbor_open_array(&w, "contacts");
        for (int i = 0; i < id->num_contacts; i++)
          if (contact_visible(req, id->uid, id->contacts[i])) quor_cbor_add_bytes(&w, id->contacts[i], 32);
        quor_cbor_close_array(&w);
      }
    }
    if (with_signers && id->num_signers) put_signers(&w, id);
    quor_cbor_close(&w);
  };

  if (is_admin(req)) {
    // hh.next is the uthash link, which walks the entries in the order they were added. There is
    // no cap on entries here; a table that does not fit the buffer makes the writer fail, and the
    // finish below then returns 0.
    for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next))
      entry(&e->identity, true);
  } else {
    // Remembers what has been written so that a contact shared by two granted identities appears
    // once. It keeps pointers to the uids in the table entries, which works because the table is
    // not changed during the walk.
    const uint8_t* listed[kListMaxEntries];
    int nlisted = 0;
    quor_app_entry* app = req->service ? quor_app_find(core, req->service->wsid) : nullptr;
    for (int g = 0; app && g < app->identity_count && nlisted < kListMaxEntries; g++) {
      quor_identity_entry* e = quor_identity_find(core, app->identities[g]);
      if (!e) continue;
      entry(&e->identity, false);
      listed[nlisted++] = e->uid;
      const quor_identity* id = &e->identity;
      // A granted identity without a private key is itself just a contact, so no contact list is
      // followed from it.
      if (!id->has_privkey) continue;
      for (int i = 0; i < id->num_contacts && nlisted < kListMaxEntries; i++) {
        const uint8_t* c = id->contacts[i];
        // Visibility is judged for the pair: the same contact may be hidden under one granted
        // identity and shown under another. Contacts no longer in the table are skipped just
        // after.
        if (!quor_app_contact_visible(core, req->service->wsid, id->uid, c)) continue;
        quor_identity_entry* ce = quor_identity_find(core, c);
        if (!ce) continue;
        bool seen = false;
        for (int k = 0; k < nlisted; k++)
          if (memcmp(listed[k], c, 32) == 0) seen = true;
        if (seen) continue;
        entry(&ce->identity, false);
        listed[nlisted++] = ce->uid;
      }
    }
  }
  // Finishing yields the encoded length, or 0 if anything failed to encode or fit. The buffer is
  // freed on both paths, and on success only after the send call has returned.
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) {
    quor_platform_free(buf);
    quor_platform_log_line("CBOR error in identity_list_all");
    return quor_rpc_server_error(req, 500, "Internal error");
  }
  quor_rpc_server_send_ack(req, buf, n);
  quor_platform_free(buf);
}

// Reads one identity in full. An application without admin rights needs a grant for the uid, or a
// granted local identity that has it as a visible contact. The permission test runs before the
// lookup, so a refused caller gets 403 whether or not the uid exists.
void quor_identity_get_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = uid_arg(req, get(args, len, 0), "Argument 1 must be Buffer", "Argument 1 must be Buffer(32)");
  if (!uid) return;
  const bool admin = is_admin(req);
  if (!admin) {
    if (!req->service) return quor_rpc_server_error(req, 403, "Identity not granted");
    bool allowed = quor_app_identity_granted(core, req->service->wsid, uid);
    quor_app_entry* app = quor_app_find(core, req->service->wsid);
    for (int g = 0; !allowed && app && g < app->identity_count; g++) {
      const uint8_t* luid = app->identities[g];
      quor_identity_entry* le = quor_identity_find(core, luid);
      // All three conditions are needed: the granted identity must be local, must really have the
      // uid as a contact, and must show that contact to this application. An allow list naming a
      // uid that is nobody's contact opens nothing.
      if (le && le->identity.has_privkey && quor_identity_is_contact(core, luid, uid) &&
          quor_app_contact_visible(core, req->service->wsid, luid, uid))
        allowed = true;
    }
    if (!allowed) return quor_rpc_server_error(req, 403, "Identity not granted");
  }
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return quor_rpc_server_error(req, 404, "Identity not found");
  const quor_identity* id = &e->identity;

  // Sized from the record: an identity with many hosts or contacts still reads back.
  const size_t cap = quor_identity_encoded_bound(id);
  auto* out = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!out) return quor_rpc_server_error(req, 500, "Internal error");
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, cap);
  quor_cbor_put_bytes(&w, "uid", id->uid, 32);
  quor_cbor_put_text(&w, "name", id->name);
  quor_cbor_put_bool(&w, "privkey", id->has_privkey != 0);
  if (admin) put_signers(&w, id);
  // Unlike in the list, the "contacts" key is present even when empty, which is also what an
  // identity without a private key gets.
  quor_cbor_open_array(&w, "contacts");
  if (id->has_privkey)
    for (int i = 0; i < id->num_contacts; i++)
      if (contact_visible(req, id->uid, id->contacts[i])) quor_cbor_add_bytes(&w, id->contacts[i], 32);
  quor_cbor_close_array(&w);
  quor_cbor_open_array(&w, "hosts");
  for (const quor_host* h = id->hosts; h; h = h->next) {
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "hostId", h->host_id, 32);
    // Optional host fields are written only when set, so a missing "lastSeen" means zero in the
    // record and a missing "public" means false.
    if (h->name[0]) quor_cbor_put_text(&w, "name", h->name);
    if (h->role[0]) quor_cbor_put_text(&w, "role", h->role);
    if (h->num_transports) {
      quor_cbor_open_array(&w, "transports");
      for (int i = 0; i < h->num_transports; i++) quor_cbor_add_text(&w, h->transports[i]);
      quor_cbor_close_array(&w);
    }
    if (h->last_seen) quor_cbor_put_int64(&w, "lastSeen", h->last_seen);
    if (h->is_public) quor_cbor_put_bool(&w, "public", true);
    quor_cbor_close(&w);
  }
  quor_cbor_close_array(&w);
  if (id->has_head_hash) quor_cbor_put_bytes(&w, "headHash", id->head_hash, 32);
  ack_or(req, &w, 500, "Internal error", "CBOR error in identity_get_full");
  quor_platform_free(out);
}

// Applies whichever of hosts, name and headHash the changes map holds, straight to the table
// entry. A name or headHash of the wrong type or size is ignored and the reply is still success; a
// bad hostId is refused with 400. The file is written only if something was applied, so an empty
// map costs no save.
void quor_identity_update_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  const uint8_t* uid = a0.bytes_of(32);
  if (!uid) return quor_rpc_server_error(req, 400, "Argument 1 must be Buffer(32)");
  arg changes = get(args, len, 1);
  if (!changes.is_map()) return quor_rpc_server_error(req, 400, "Argument 2 must be object");
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return quor_rpc_server_error(req, 404, "Identity not found");
  quor_identity* id = &e->identity;
  bool changed = false;

  quor_cbor_value v;
  // The hosts first: a refused host id leaves the identity as it was.
  if (quor_cbor_value_map_find(&changes.value, "hosts", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY) {
    // The new list is built on the side and replaces the old one only when it is complete. The
    // tail pointer always addresses the last next field, so hosts keep the order in which they
    // were sent.
    quor_host* list = nullptr;
    quor_host** tail = &list;
    int count = 0;
    quor_cbor_value it;
    bool oom = false, bad_id = false;
    if (quor_cbor_value_enter(&v, &it) == 0) {
      while (!quor_cbor_value_at_end(&it)) {
        // Elements that are not maps, and maps beyond QUOR_HOSTS_MAX, are stepped over without an
        // error. Because count stops at that limit, it also bounds the value stored in num_hosts.
        if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP && count < QUOR_HOSTS_MAX) {
          auto* h = static_cast<quor_host*>(quor_platform_malloc(sizeof(quor_host)));
          if (!h) {
            oom = true;
            break;
          }
          // The zero fill also ends the strings: the copies below take fewer bytes than the field
          // holds, so at least one zero byte remains after the text.
          memset(h, 0, sizeof *h);
          quor_cbor_value f;
          const uint8_t* d;
          uint64_t n;
          // A host id is 32 bytes; anything else would be stored as another host's id.
          if (quor_cbor_value_map_find(&it, "hostId", &f) == 0) {
            if (quor_cbor_value_type(&f) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&f, &d, &n) != 0 || n != 32) {
              // This host is not linked into the list yet, so the shared cleanup after the loop
              // would not reach it; it has to be freed here.
              quor_platform_free(h);
              bad_id = true;
              break;
            }
            memcpy(h->host_id, d, n);
          }
          if (quor_cbor_value_map_find(&it, "name", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_TEXT &&
              quor_cbor_value_string_ref(&f, &d, &n) == 0 && n < QUOR_NAME_FIELD)
            memcpy(h->name, d, n);
          if (quor_cbor_value_map_find(&it, "role", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_TEXT &&
              quor_cbor_value_string_ref(&f, &d, &n) == 0 && n < QUOR_ROLE_FIELD)
            memcpy(h->role, d, n);
          bool pub;
          if (quor_cbor_value_map_find(&it, "public", &f) == 0 && quor_cbor_value_get_bool(&f, &pub) == 0)
            h->is_public = pub ? 1 : 0;
          quor_cbor_value t;
          if (quor_cbor_value_map_find(&it, "transports", &f) == 0 && quor_cbor_enter_array(&f, &t) == 0) {
            // Counts text elements looked at, while num_transports counts those stored. A text too
            // long for the field therefore uses up one of the allowed places, and an element that
            // is not text uses none.
            int seen = 0;
            while (!quor_cbor_value_at_end(&t) && seen < QUOR_HOST_TRANSPORTS_MAX) {
              if (quor_cbor_value_type(&t) == CBOR_TYPE_TEXT) {
                seen++;
                if (quor_cbor_value_string_ref(&t, &d, &n) == 0 && n < QUOR_TRANSPORT_FIELD) {
                  memcpy(h->transports[h->num_transports], d, n);
                  h->num_transports++;
                }
              }
              if (quor_cbor_value_advance(&t) != 0) break;
            }
          }
          *tail = h;
          tail = &h->next;
          count++;
        }
        if (quor_cbor_value_advance(&it) != 0) break;
      }
    }
    if (oom || bad_id) {
      quor_host_list_free(list);
      if (bad_id) return quor_rpc_server_error(req, 400, "hostId must be Buffer(32)");
      return quor_rpc_server_error(req, 500, "Failed to save identity");
    }
    // The old hosts are released only now that nothing can be refused any more. No comparison is
    // made, so sending the same hosts again still counts as a change and causes a save.
    quor_host_list_free(id->hosts);
    id->hosts = list;
    id->num_hosts = static_cast<uint8_t>(count);
    changed = true;
  }
  if (quor_cbor_value_map_find(&changes.value, "name", &v) == 0) {
    arg n;
    // Wraps the map value as an argument so that name_arg can apply the same rules. With a field
    // of 48 bytes, a name of 48 is cut to 47 and stored, while one of 49 is ignored.
    n.present = true;
    n.value = v;
    char name[QUOR_NAME_FIELD];
    // The comparison covers the whole field and not just the text, so sending the current name
    // again is meant to cause no write.
    if (name_arg(n, QUOR_NAME_FIELD, name) && memcmp(name, id->name, QUOR_NAME_FIELD) != 0) {
      memcpy(id->name, name, QUOR_NAME_FIELD);
      changed = true;
    }
  }
  if (quor_cbor_value_map_find(&changes.value, "headHash", &v) == 0) {
    const uint8_t* d;
    uint64_t n;
    if (quor_cbor_value_type(&v) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&v, &d, &n) == 0 && n == 32) {
      memcpy(id->head_hash, d, 32);
      id->has_head_hash = 1;
      changed = true;
    }
  }
  if (changed) {
    // The entry was edited in place in the table, so there is no separate record to hand over and
    // null is passed.
    if (quor_identity_save(core, nullptr) != 0) return quor_rpc_server_error(req, 500, "Failed to save identity");
    emit_identity(core);
  }
  uint8_t out[64];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bool(&w, "success", true);
  ack_or(req, &w, 500, "Internal error");
}

void quor_identity_remove_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid =
      uid_arg(req, get(args, len, 0), "Argument 1 (uid) must be Buffer(32)", "Argument 1 (uid) must be 32 bytes");
  if (!uid) return;
  if (!quor_identity_exists(core, uid)) return quor_rpc_server_error(req, 404, "Identity not found");
  // Its links go first: peers see it go offline, and nothing is sent as it any more.
  quor_connection_close_local(core, uid);
  // The pending contact requests and relay entries are dropped only once the record is really
  // gone; if the removal fails, the identity keeps them.
  const bool ok = quor_identity_remove(core, uid) == 0;
  if (ok) quor_contact_requests_drop_luid(core, uid);
  if (ok) quor_relay_remove_uid(core, uid);
  ack_bool(req, ok);
  emit_identity(core);
}

// Returns the encoded record as the raw reply.
void quor_identity_export_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = get(args, len, 0).bytes_of(32);
  if (!uid) {
    quor_platform_log_line("Could not get argument[0]: uid, expecting Buffer(32)");
    return quor_rpc_server_error(req, 8, "Missing export uid argument, expecting Buffer(32)");
  }
  quor_identity_entry* e = quor_identity_find(core, uid);
  // An unknown uid leaves out null, so it ends in the same 343 answer as a failed allocation or a
  // failed export; callers cannot tell these apart.
  const size_t cap = e ? quor_identity_encoded_bound(&e->identity) : 0;
  auto* out = e ? static_cast<uint8_t*>(quor_platform_malloc(cap)) : nullptr;
  size_t n = 0;
  if (!out || quor_identity_export(core, uid, out, cap, &n) != 0) {
    quor_platform_free(out);
    return quor_rpc_server_error(req, 343, "Failed to export identity.");
  }
  quor_rpc_server_send_ack(req, out, n);
  quor_platform_free(out);
}

// Signs caller data with the identity's local signer. Permission is checked before the signer is
// looked up, so an application without rights does not learn whether a private key is held here.
void quor_identity_sign_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = get(args, len, 0).bytes_of(32);
  if (!uid) return quor_rpc_server_error(req, 345, "Invalid uid.");
  // The bare return relies on the permission check having sent its own refusal; answering here as
  // well would make two replies. The data_arg check below works the same way.
  if (!quor_app_request_identity_permitted(req, uid)) return;
  const quor_signer* signer = quor_identity_local_signer(core, uid);
  if (!signer) return quor_rpc_server_error(req, 345, "No local signer for identity.");
  arg a1 = get(args, len, 1);
  size_t data_len;
  const uint8_t* data = data_arg(req, a1, kSignDataMax, &data_len);
  if (!data) return;
  size_t claim_len = 0;
  arg a2 = get(args, len, 2);
  const uint8_t* claim = a2.is_bytes() ? a2.str(&claim_len) : nullptr;
  // A claim of unsuitable length is dropped and not refused: with 4 or 513 bytes the signature is
  // the same as with no claim, while 5 and 512 are signed. The reply does not say which happened.
  if (!claim || claim_len < 5 || claim_len > 512) {
    claim = nullptr;
    claim_len = 0;
  }
  quor_signer_keys keys;
  quor_signer_keys_from_signer(signer, &keys);
  uint8_t sig[64];
  uint32_t sig_len = 0;
  int rc = quor_identity_sign_hash(core, &keys, data, static_cast<uint32_t>(data_len), claim,
                                   static_cast<uint32_t>(claim_len), sig, &sig_len);
  // Wiped before the result is examined so that a failed signature leaves no key behind either.
  // The reply still needs keys.signer_id, which has to survive the wipe.
  quor_signer_keys_wipe(&keys);
  if (rc != QUOR_OK) return quor_rpc_server_error(req, 345, "Failed producing signature");
  uint8_t out[256];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bytes(&w, "uid", uid, 32);
  quor_cbor_put_bytes(&w, "signerId", keys.signer_id, 32);
  quor_cbor_put_bytes(&w, "sign", sig, 64);
  ack_or(req, &w, 344, "Failed writing response.");
}

// Generates a key pair on this device and adds it to the identity as a further signer. Only the
// public key goes back to the caller.
void quor_identity_signer_create_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = uid_arg(req, get(args, len, 0), "Argument 1 (identityUid) must be Buffer(32)",
                               "Argument 1 (identityUid) must be 32 bytes");
  if (!uid) return;
  if (!quor_identity_exists(core, uid)) return quor_rpc_server_error(req, 404, "Identity not found");
  char name[QUOR_NAME_FIELD];
  // A missing, wrongly typed or too long name is no error; the signer is then called "Signer",
  // whose 6 bytes are passed as the length.
  if (!name_arg(get(args, len, 1), QUOR_NAME_FIELD, name))
    quor_identity_copy_field(name, sizeof name, "Signer", 6);
  quor_signer_keys keys;
  if (quor_identity_keypair_create(core, &keys, name) != QUOR_OK)
    return quor_rpc_server_error(req, 500, "Failed to add signer to identity");
  quor_signer s;
  memset(&s, 0, sizeof s);
  memcpy(s.pubkey, keys.pubkey, 32);
  memcpy(s.privkey, keys.privkey, 64);
  s.has_privkey = 1;
  memcpy(s.name, name, QUOR_NAME_FIELD);
  // The private key is in two places by now, keys and s. This clears the first, and s is cleared
  // right after the add, before its result is checked.
  quor_signer_keys_wipe(&keys);
  const int rc = quor_identity_signer_add(core, uid, &s);
  explicit_bzero(&s, sizeof s);
  if (rc != 0) return quor_rpc_server_error(req, 500, "Failed to add signer to identity");
  quor_nearby_broadcast_identity(core, uid);
  emit_identity(core);
  uint8_t out[128];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bytes(&w, "pubkey", keys.pubkey, 32);
  ack_or(req, &w, 500, "Internal error");
}

// Adds the public key of a signer whose private key is held elsewhere; has_privkey stays 0 from
// the zero fill. A key that is already present is answered with added = false and not with an
// error.
void quor_identity_signer_add_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = uid_arg(req, get(args, len, 0), "Argument 1 (identityUid) must be Buffer(32)",
                               "Argument 1 (identityUid) must be 32 bytes");
  if (!uid) return;
  const uint8_t* pubkey =
      uid_arg(req, get(args, len, 1), "Argument 2 (pubkey) must be Buffer(32)", "Argument 2 (pubkey) must be 32 bytes");
  if (!pubkey) return;
  // With a public key of small order, signatures can be made that pass without any private key, so
  // such a key must not become a signer.
  if (quor_ed25519_small_order(pubkey)) return quor_rpc_server_error(req, 400, "Argument 2 (pubkey) is a key of small order");
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return quor_rpc_server_error(req, 404, "Identity not found");
  quor_signer s;
  memset(&s, 0, sizeof s);
  memcpy(s.pubkey, pubkey, 32);
  name_arg(get(args, len, 2), QUOR_NAME_FIELD, s.name);
  // Adding a key that is already there also returns 0, so success alone does not show whether
  // anything was added; a higher signer count does. The broadcast and the event depend on it.
  const int before = e->identity.num_signers;
  if (quor_identity_signer_add(core, uid, &s) != 0)
    return quor_rpc_server_error(req, 500, "Failed to add signer to identity");
  // Looked up again after the add, so the result does not depend on the earlier pointer still
  // being good.
  e = quor_identity_find(core, uid);
  const bool added = e && e->identity.num_signers > before;
  if (added) {
    quor_nearby_broadcast_identity(core, uid);
    emit_identity(core);
  }
  uint8_t out[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bool(&w, "added", added);
  ack_or(req, &w, 500, "Internal error");
}

// The caller names the signer by signer id, but the removal works by public key, so the id is
// first resolved within this identity.
void quor_identity_signer_remove_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = uid_arg(req, get(args, len, 0), "Argument 1 (identityUid) must be Buffer(32)",
                               "Argument 1 (identityUid) must be 32 bytes");
  if (!uid) return;
  const uint8_t* sid = uid_arg(req, get(args, len, 1), "Argument 2 (signerId) must be Buffer(32)",
                               "Argument 2 (signerId) must be 32 bytes");
  if (!sid) return;
  if (!quor_identity_exists(core, uid)) return quor_rpc_server_error(req, 404, "Identity not found");
  quor_signer* s = quor_identity_find_signer(core, uid, sid);
  if (!s) return quor_rpc_server_error(req, 404, "Signer not found in identity");
  uint8_t pubkey[32];
  // Copied out first, so that the removal is not handed a pointer into the very signer it deletes.
  memcpy(pubkey, s->pubkey, 32);
  const bool ok = quor_identity_signer_remove(core, uid, pubkey) == 0;
  emit_identity(core);
  ack_bool(req, ok);
}

// Shared by the enable and disable operations. Enabling needs a local private key; disabling is
// allowed for any known identity. The flag is set on the table entry, and no save is requested
// here.
static void join_set(quor_rpc_request* req, const uint8_t* args, size_t len, bool enable) {
  quor_core* core = core_of(req);
  const uint8_t* uid = get(args, len, 0).bytes_of(32);
  if (!uid) return quor_rpc_server_error(req, 8, "Invalid uid argument");
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return quor_rpc_server_error(req, 404, "Identity not found");
  if (enable && !e->identity.has_privkey)
    return quor_rpc_server_error(req, 403, "Cannot enable join mode for a contact (no private key)");
  e->identity.join_enabled = enable ? 1 : 0;
  quor_platform_log(enable ? "join mode enabled for identity '%s'" : "join mode disabled for identity '%s'",
                       e->identity.name);
  quor_rpc_server_send_ack(req, nullptr, 0);
}

void quor_identity_join_enable_op(quor_rpc_request* req, const uint8_t* args, size_t len) { join_set(req, args, len, true); }
void quor_identity_join_disable_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  join_set(req, args, len, false);
}

// The count is computed from the array, so a new operation needs only a line here, but its name
// must also exist in the operation table or the bind returns -1.
int quor_identity_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"identity.create", quor_identity_create_op},
      {"identity.list", quor_identity_list_op},
      {"identity.get", quor_identity_get_op},
      {"identity.update", quor_identity_update_op},
      {"identity.remove", quor_identity_remove_op},
      {"identity.export", quor_identity_export_op},
      {"identity.sign", quor_identity_sign_op},
      {"identity.signer.create", quor_identity_signer_create_op},
      {"identity.signer.add", quor_identity_signer_add_op},
      {"identity.signer.remove", quor_identity_signer_remove_op},
      {"identity.join.enable", quor_identity_join_enable_op},
      {"identity.join.disable", quor_identity_join_disable_op},
      {"identity.verify", quor_identity_verify_op},
      {"identity.verify.many", quor_identity_verify_many_op},
      {"identity.verifyGenesis", quor_identity_verify_genesis_op},
      {"identity.verifyRaw", quor_identity_verify_raw_op},
      {"identity.verify.response", quor_identity_verify_response_op},
      {"identity.contact.import", quor_identity_contact_import_op},
      {"identity.contact.list", quor_identity_contact_list_op},
      {"identity.contact.add", quor_identity_contact_add_op},
      {"identity.contact.request.send", quor_identity_contact_request_send_op},
      {"identity.contact.request.list", quor_identity_contact_request_list_op},
      {"identity.contact.request.accept", quor_identity_contact_request_accept_op},
      {"identity.contact.request.decline", quor_identity_contact_request_decline_op},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
