// The identity table in memory: records, their signers, contacts and hosts.
#include "quor-core/state/identity_db.h"

#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_internal.h"

namespace {

// The copy belongs to the caller. Its next pointer is cleared so that it does not drag the
// source's list along with it.
quor_host* host_copy(const quor_host* h) {
  auto* c = static_cast<quor_host*>(quor_platform_malloc(sizeof(quor_host)));
  if (!c) return nullptr;
  *c = *h;
  c->next = nullptr;
  return c;
}

bool has_any_privkey(const quor_identity* id) {
  for (int i = 0; i < id->num_signers; i++)
    if (id->signers[i].has_privkey) return true;
  return false;
}

void emit_identity(quor_core* core) {
  if (core->hooks.identity_changed) core->hooks.identity_changed(core);
}

// Compares whole fixed-size fields in all slots, used or not, so bytes after a text and unused
// slots must be zero. Order counts too: the same two transports swapped are a difference.
bool host_transports_differ(const quor_host* a, const quor_host* b) {
  if (a->num_transports != b->num_transports) return true;
  for (int i = 0; i < QUOR_HOST_TRANSPORTS_MAX; i++)
    if (memcmp(a->transports[i], b->transports[i], QUOR_TRANSPORT_FIELD) != 0) return true;
  return false;
}

}  // namespace

// Cuts the text to cap - 1 bytes and zero-fills the rest, which lets whole fields be compared with
// memcmp. With cap 8, a 10-byte text keeps 7 bytes and a terminator, while "ab" is followed by 6
// zeros. The check for cap 0 keeps cap - 1 from wrapping around.
void quor_identity_copy_field(char* field, size_t cap, const char* text, size_t len) {
  if (cap == 0) return;
  if (!text) len = 0;
  if (len > cap - 1) len = cap - 1;
  if (len) memcpy(field, text, len);
  memset(field + len, 0, cap - len);
}

quor_identity_entry* quor_identity_table(quor_core* core) { return core->identities; }

quor_identity_entry* quor_identity_find(quor_core* core, const uint8_t uid[32]) {
  quor_identity_entry* e = nullptr;
  // Checked before the lookup, because hashing reads 32 bytes from the key.
  if (!uid) return nullptr;
  HASH_FIND(hh, core->identities, uid, 32, e);
  return e;
}

bool quor_identity_exists(quor_core* core, const uint8_t uid[32]) { return quor_identity_find(core, uid) != nullptr; }

// Goes by the record's own has_privkey flag, which adding and removing signers keep in step with
// the signer list.
int quor_identity_count_local(quor_core* core) {
  int n = 0;
  for (quor_identity_entry* e = core->identities; e; e = static_cast<quor_identity_entry*>(e->hh.next))
    if (e->identity.has_privkey) n++;
  return n;
}

// The buffer must hold n * 32 bytes. Uids are packed without gaps in the order the entries were
// added to the table, and the result is how many were written, which may be less than n.
int quor_identity_list_local(quor_core* core, uint8_t* out, int n) {
  int copied = 0;
  if (n <= 0 || !out) return 0;
  for (quor_identity_entry* e = core->identities; e && copied < n; e = static_cast<quor_identity_entry*>(e->hh.next)) {
    if (!e->identity.has_privkey) continue;
    memcpy(out + 32 * copied, e->uid, 32);
    copied++;
  }
  return copied;
}

int quor_identity_local_uids(quor_core* core, uint8_t (*out)[32], int max) {
  return quor_identity_list_local(core, reinterpret_cast<uint8_t*>(out), max);
}

// Moves the record into the table: the struct is copied, and the caller's pointers and counts for
// contacts, hosts and genesis are cleared so that those buffers have one owner. On nullptr nothing
// has moved, and the caller still owns them. Replacing an entry keeps its address but frees its
// old lists, so pointers into those lists go stale.
quor_identity_entry* quor_identity_db_put(quor_core* core, quor_identity* record) {
  if (!record) return nullptr;
  quor_identity_entry* e = nullptr;
  HASH_FIND(hh, core->identities, record->uid, 32, e);
  if (e) {
    // The caller may have edited the table's own record in place; freeing its buffers here would
    // destroy the data being stored.
    if (&e->identity == record) return e;
    quor_identity_record_free(&e->identity);
    e->identity = *record;
  } else {
    e = static_cast<quor_identity_entry*>(quor_identity_zalloc(sizeof(quor_identity_entry)));
    if (!e) {
      quor_platform_log_line("Failed to allocate identity entry");
      return nullptr;
    }
    // The hash table keeps a pointer to this key inside the entry, so it must be filled before
    // HASH_ADD and must not change while the entry is in the table.
    memcpy(e->uid, record->uid, 32);
    e->identity = *record;
    HASH_ADD(hh, core->identities, uid, 32, e);
  }
  // The table owns these buffers now.
  record->contacts = nullptr;
  record->num_contacts = 0;
  record->hosts = nullptr;
  record->num_hosts = 0;
  record->genesis = nullptr;
  record->genesis_len = 0;
  return e;
}

// With a null record this just writes the table as it stands, which suits edits made in place. If
// writing fails, the record has already moved into the table.
int quor_identity_save(quor_core* core, quor_identity* record) {
  if (record && !quor_identity_db_put(core, record)) return QUOR_ERR_NO_MEMORY;
  return quor_identity_db_save(core);
}

// Gives the caller an independent copy, to be released with quor_identity_record_free. The output
// is zeroed first, so it holds no stray pointers when the uid is not found.
int quor_identity_get(quor_core* core, const uint8_t uid[32], quor_identity* out) {
  if (!out) return QUOR_ERR_ARG;
  memset(out, 0, sizeof *out);
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  const quor_identity& src = e->identity;
  *out = src;
  // After the struct copy these pointers still refer to the table's buffers. They must be cleared
  // before the first jump to oom, or the cleanup there would free the table's own data.
  out->contacts = nullptr;
  out->num_contacts = 0;
  out->hosts = nullptr;
  out->num_hosts = 0;
  out->genesis = nullptr;
  out->genesis_len = 0;
  if (src.num_contacts) {
    out->contacts = static_cast<uint8_t(*)[32]>(quor_platform_malloc(src.num_contacts * 32u));
    if (!out->contacts) goto oom;
    memcpy(out->contacts, src.contacts, src.num_contacts * 32u);
    out->num_contacts = src.num_contacts;
  }
  {
    // Each copy is linked in before the next is allocated, so the list keeps its order and a
    // failure halfway frees the copies made so far.
    quor_host** tail = &out->hosts;
    for (const quor_host* h = src.hosts; h; h = h->next) {
      quor_host* c = host_copy(h);
      if (!c) goto oom;
      *tail = c;
      tail = &c->next;
      out->num_hosts++;
    }
  }
  if (src.genesis_len) {
    out->genesis = static_cast<uint8_t*>(quor_platform_malloc(src.genesis_len));
    if (!out->genesis) goto oom;
    memcpy(out->genesis, src.genesis, src.genesis_len);
    out->genesis_len = src.genesis_len;
  }
  return QUOR_OK;
oom:
  quor_identity_record_free(out);
  return QUOR_ERR_NO_MEMORY;
}

void quor_host_list_free(quor_host* host) {
  while (host) {
    quor_host* next = host->next;
    quor_platform_free(host);
    host = next;
  }
}

// Frees what the record points to but not the record itself, so it also serves records embedded in
// an entry or held on the stack.
void quor_identity_record_free(quor_identity* record) {
  if (!record) return;
  quor_platform_free(record->contacts);
  record->contacts = nullptr;
  quor_host_list_free(record->hosts);
  record->hosts = nullptr;
  quor_platform_free(record->genesis);
  record->genesis = nullptr;
  record->num_signers = 0;
  record->num_contacts = 0;
  record->num_hosts = 0;
  record->genesis_len = 0;
}

int quor_identity_remove(quor_core* core, const uint8_t uid[32]) {
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  // The hash links live inside the entry, so it has to be unlinked before it is freed.
  HASH_DEL(core->identities, e);
  quor_identity_entry_free(e);
  return quor_identity_db_save(core);
}

// ---- Signers --------------------------------------------------------------

int quor_identity_signer_add(quor_core* core, const uint8_t uid[32], const quor_signer* signer) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!signer) return QUOR_ERR_ARG;
  if (!id) return QUOR_ERR_NOT_FOUND;
  // A public key that is already listed counts as success, with no write to the file.
  for (int i = 0; i < id->num_signers; i++)
    if (quor_id_equal(id->signers[i].pubkey, signer->pubkey)) return QUOR_OK;
  if (id->num_signers >= QUOR_SIGNERS_MAX) return QUOR_ERR_FULL;
  id->signers[id->num_signers] = *signer;
  // Forces a terminator in case the caller's name fills the whole field.
  id->signers[id->num_signers].name[QUOR_NAME_FIELD - 1] = 0;
  id->num_signers++;
  if (signer->has_privkey) id->has_privkey = 1;
  return quor_identity_db_save(core);
}

int quor_identity_signer_remove(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32]) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!pubkey) return QUOR_ERR_ARG;
  if (!id) return QUOR_ERR_NOT_FOUND;
  int at = -1;
  for (int i = 0; i < id->num_signers; i++) {
    if (quor_id_equal(id->signers[i].pubkey, pubkey)) {
      at = i;
      break;
    }
  }
  if (at < 0) return QUOR_ERR_NOT_FOUND;
  // Closes the gap while keeping the order. Removing index 1 of 4 moves 2 to 1 and 3 to 2; slot 3
  // then holds a leftover duplicate, which is wiped below.
  for (int i = at; i + 1 < id->num_signers; i++) id->signers[i] = id->signers[i + 1];
  id->num_signers--;
  explicit_bzero(&id->signers[id->num_signers], sizeof(quor_signer));
  // Recomputed rather than cleared, since another signer may still hold a private key. Without one
  // the identity no longer counts as local.
  id->has_privkey = has_any_privkey(id) ? 1 : 0;
  return quor_identity_db_save(core);
}

// The first signer with a private key wins, so list order matters. The pointer leads into the
// record, and removing a signer can shift a different one under it.
quor_signer* quor_identity_local_signer(quor_core* core, const uint8_t uid[32]) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!id) return nullptr;
  for (int i = 0; i < id->num_signers; i++)
    if (id->signers[i].has_privkey) return &id->signers[i];
  return nullptr;
}

quor_signer* quor_identity_find_signer(quor_core* core, const uint8_t uid[32], const uint8_t signer_id[32]) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!id || !signer_id) return nullptr;
  for (int i = 0; i < id->num_signers; i++) {
    uint8_t sid[32];
    // Signer ids are derived from the public key at each lookup, so the search costs one
    // derivation per signer tried.
    quor_identity_signer_id_of(id->signers[i].pubkey, sid);
    if (quor_id_equal(sid, signer_id)) return &id->signers[i];
  }
  return nullptr;
}

// ---- Contacts -------------------------------------------------------------

int quor_identity_contact_add(quor_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]) {
  if (!uid || !contact_uid) return QUOR_ERR_ARG;
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!id) return QUOR_ERR_NOT_FOUND;
  for (int i = 0; i < id->num_contacts; i++)
    if (quor_id_equal(id->contacts[i], contact_uid)) return QUOR_OK;
  if (id->num_contacts >= QUOR_CONTACTS_MAX) return QUOR_ERR_FULL;
  // Grows by one 32-byte slot: from 3 contacts to 4 the block becomes 128 bytes. The result goes
  // to a separate variable so that a failed realloc leaves the old list intact.
  auto* grown = static_cast<uint8_t(*)[32]>(quor_platform_realloc(id->contacts, (id->num_contacts + 1u) * 32u));
  if (!grown) return QUOR_ERR_NO_MEMORY;
  id->contacts = grown;
  memcpy(id->contacts[id->num_contacts], contact_uid, 32);
  id->num_contacts++;
  return quor_identity_db_save(core);
}

bool quor_identity_is_contact(quor_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!id || !contact_uid) return false;
  for (int i = 0; i < id->num_contacts; i++)
    if (quor_id_equal(id->contacts[i], contact_uid)) return true;
  return false;
}

// ---- Hosts ----------------------------------------------------------------

quor_host* quor_identity_host_find(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32]) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!id || !host_id) return nullptr;
  for (quor_host* h = id->hosts; h; h = h->next)
    if (quor_id_equal(h->host_id, host_id)) return h;
  return nullptr;
}

quor_host* quor_identity_host_list(quor_core* core, const uint8_t uid[32]) {
  quor_identity* id = quor_identity_record_of(core, uid);
  // This is the live list, not a copy, so the caller must not free it. An unknown identity and one
  // without hosts both give nullptr.
  return id ? id->hosts : nullptr;
}

int quor_identity_host_put(quor_core* core, const uint8_t uid[32], const quor_host* host) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!host) return QUOR_ERR_ARG;
  if (!id) return QUOR_ERR_NOT_FOUND;
  quor_host* existing = nullptr;
  for (quor_host* h = id->hosts; h; h = h->next) {
    if (quor_id_equal(h->host_id, host->host_id)) {
      existing = h;
      break;
    }
  }
  if (!existing) {
    if (id->num_hosts >= QUOR_HOSTS_MAX) return QUOR_ERR_FULL;
    quor_host* c = host_copy(host);
    if (!c) {
      quor_platform_log_line("Failed to allocate host");
      return QUOR_ERR_NO_MEMORY;
    }
    // New hosts go to the front, so nodes already in the list stay where they are.
    c->next = id->hosts;
    id->hosts = c;
    id->num_hosts++;
  } else {
    bool changed = false;
    // Transports are replaced as a set, never merged. A host given without any leaves the stored
    // ones alone.
    if (host->num_transports > 0 && host_transports_differ(existing, host)) {
      memcpy(existing->transports, host->transports, sizeof existing->transports);
      existing->num_transports = host->num_transports;
      changed = true;
    }
    // The first non-empty name stays, and the role below follows the same rule.
    if (host->name[0] && !existing->name[0]) {
      memcpy(existing->name, host->name, QUOR_NAME_FIELD);
      changed = true;
    }
    if (host->role[0] && !existing->role[0]) {
      memcpy(existing->role, host->role, QUOR_ROLE_FIELD);
      changed = true;
    }
    // Time only moves forward: with 100 stored, 90 is ignored and 120 is taken.
    if (host->last_seen > existing->last_seen) {
      existing->last_seen = host->last_seen;
      changed = true;
    }
    if (host->is_public && !existing->is_public) {
      existing->is_public = 1;
      changed = true;
    }
    // Repeating known facts costs no file write and does not call the hook.
    if (!changed) return QUOR_OK;
  }
  int rc = quor_identity_db_save(core);
  // The hook runs only once the change is in the file.
  if (rc == 0) emit_identity(core);
  return rc;
}

int quor_identity_host_add_transport(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32],
                                     const char* transport) {
  quor_host* h = quor_identity_host_find(core, uid, host_id);
  if (!transport) return QUOR_ERR_ARG;
  if (!h) return QUOR_ERR_NOT_FOUND;
  if (h->num_transports >= QUOR_HOST_TRANSPORTS_MAX) return QUOR_ERR_FULL;
  char want[QUOR_TRANSPORT_FIELD];
  // Padded and cut just as stored transports are, so the whole-field comparison below finds a
  // duplicate even when the text was too long.
  quor_identity_copy_field(want, sizeof want, transport, strlen(transport));
  for (int i = 0; i < h->num_transports; i++)
    if (memcmp(h->transports[i], want, QUOR_TRANSPORT_FIELD) == 0) return QUOR_OK;

  memcpy(h->transports[h->num_transports], want, QUOR_TRANSPORT_FIELD);
  h->num_transports++;
  return quor_identity_db_save(core);
}

// Adds this host to the host list of up to 16 local identities, in table order. The record carries
// no transports and a last_seen of 0, so merging it leaves those stored values alone.
void quor_core_publish_own_host(quor_core* core) {
  uint8_t uids[16][32];
  int n = quor_identity_list_local(core, &uids[0][0], 16);
  quor_host own;
  memset(&own, 0, sizeof own);
  // May create the host id and write the configuration if none exists yet.
  quor_core_get_host_id(core, own.host_id);
  quor_identity_copy_field(own.name, sizeof own.name, core->host_name, strlen(core->host_name));
  own.is_public = 1;
  // Results are ignored, so one identity with a full host list does not stop the others.
  for (int i = 0; i < n; i++) quor_identity_host_put(core, uids[i], &own);
}
