// Identities the core knows, their signers, contacts and hosts, and the file
// quor_identity_db.cbor that holds them.
//
// One in-memory table keyed by the 32-byte uid, iterated in insertion order (a
// replaced identity keeps its place); that order is the file's and the lists'.
// Local identities hold at least one private key; contacts hold public keys only.
// Every change is written at once, the whole table, through a temporary file
// that is renamed into place (mode 0600: the file holds private keys). A file
// that fails to load is set aside under a name of its own
// (quor_identity_db.cbor.bad-<time>[-n], state/set_aside.h), so that the next
// save cannot overwrite it and a later damaged file never replaces it.
//
// File layout (CBOR, definite lengths): {"version": 1, "identities": [identity...]}
//   identity: uid, name, has_privkey, num_signers, signers, contacts?, hosts?,
//             genesis?, head_hash?
//   signer:   pubkey, privkey?, has_privkey, name
//   host:     host_id, name?, transports, role, last_seen, public?
//
// Pointers into the table stay valid until the next add, replace or remove.
// Called from the core's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/base/status.h"

#include <uthash.h>

struct quor_core;

constexpr const char* QUOR_IDENTITY_DB_FILE = "quor_identity_db.cbor";
constexpr size_t QUOR_IDENTITY_DB_MAX = 262144;
constexpr int QUOR_SIGNERS_MAX = 16;
constexpr int QUOR_NAME_FIELD = 48;  // 47 bytes of text and a NUL
constexpr int QUOR_HOST_TRANSPORTS_MAX = 4;
constexpr int QUOR_TRANSPORT_FIELD = 64;
constexpr int QUOR_ROLE_FIELD = 16;
constexpr int QUOR_HOSTS_MAX = 255;
constexpr int QUOR_CONTACTS_MAX = 65535;

struct quor_signer {
  uint8_t pubkey[32];
  uint8_t privkey[64];  // seed then public key; all zero when absent
  uint8_t has_privkey;
  char name[QUOR_NAME_FIELD];
};

struct quor_host {
  uint8_t host_id[32];
  char name[QUOR_NAME_FIELD];
  char transports[QUOR_HOST_TRANSPORTS_MAX][QUOR_TRANSPORT_FIELD];
  uint8_t num_transports;
  char role[QUOR_ROLE_FIELD];
  uint32_t last_seen;  // core clock seconds, 0 when unknown
  uint8_t is_public;
  quor_host* next;
};

struct quor_identity {
  uint8_t uid[32];
  char name[QUOR_NAME_FIELD];
  quor_signer signers[QUOR_SIGNERS_MAX];
  int32_t num_signers;
  uint8_t (*contacts)[32];  // owned
  uint16_t num_contacts;
  quor_host* hosts;  // owned list
  uint8_t num_hosts;
  uint8_t has_privkey;
  uint8_t* genesis;  // owned, may be absent
  size_t genesis_len;
  uint8_t head_hash[32];
  uint8_t has_head_hash;
  uint8_t join_enabled;  // memory only: off after every load
};

struct quor_identity_entry {
  uint8_t uid[32];
  quor_identity identity;
  UT_hash_handle hh;
};

// ---- Table and file -------------------------------------------------------

// The head of the core's table (insertion order through hh.next).
quor_identity_entry* quor_identity_table(quor_core* core);
quor_identity_entry* quor_identity_find(quor_core* core, const uint8_t uid[32]);
bool quor_identity_exists(quor_core* core, const uint8_t uid[32]);
int quor_identity_count_local(quor_core* core);
// Copies the uids of the first n local identities in table order; the count copied.
int quor_identity_list_local(quor_core* core, uint8_t* out, int n);
// The same as rows of 32 bytes: writes at most max uids and returns the count written.
int quor_identity_local_uids(quor_core* core, uint8_t (*out)[32], int max);

// Adds record as a new entry or replaces the entry with its uid, taking over its
// contacts, hosts and genesis (record no longer refers to them). The entry, or
// nullptr when memory runs out.
quor_identity_entry* quor_identity_db_put(quor_core* core, quor_identity* record);
// QUOR_OK; QUOR_ERR_FULL when the table does not encode within 256 KiB,
// QUOR_ERR_IO when the file cannot be replaced (the old file then stays as it
// was), QUOR_ERR_NO_MEMORY.
int quor_identity_db_save(quor_core* core);
// Reads the file into the table: the number of identities read, 0 for an absent
// or empty file; QUOR_ERR_SIZE, QUOR_ERR_IO or QUOR_ERR_BAD_DATA for a file
// that is too large, unreadable or malformed (nothing is then added).
int quor_identity_db_read(quor_core* core);
// Empties the table and reads the file; on a read error the file is set aside
// and the read's status returned.
int quor_identity_db_load(quor_core* core);
// Frees every entry (tests and reload).
void quor_identity_db_clear(quor_core* core);
// Puts record when given (QUOR_ERR_NO_MEMORY when that fails), then saves.
int quor_identity_save(quor_core* core, quor_identity* record);

// Deep copy into out (cleared first); QUOR_ERR_NOT_FOUND when uid is unknown.
int quor_identity_get(quor_core* core, const uint8_t uid[32], quor_identity* out);
void quor_identity_record_free(quor_identity* record);
void quor_host_list_free(quor_host* host);
// Removes the identity and saves; QUOR_ERR_NOT_FOUND when uid is unknown, else
// the save's result.
int quor_identity_remove(quor_core* core, const uint8_t uid[32]);

// ---- Signers --------------------------------------------------------------

// QUOR_OK without change when the public key is present; QUOR_ERR_FULL when 16
// signers are present, QUOR_ERR_NOT_FOUND when uid is unknown; else the save's
// result. Removing: QUOR_ERR_NOT_FOUND for an unknown uid or public key.
int quor_identity_signer_add(quor_core* core, const uint8_t uid[32], const quor_signer* signer);
int quor_identity_signer_remove(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32]);
// The first signer with a private key, or nullptr.
quor_signer* quor_identity_local_signer(quor_core* core, const uint8_t uid[32]);
// The signer whose SHA-256 of pubkey is signer_id, or nullptr.
quor_signer* quor_identity_find_signer(quor_core* core, const uint8_t uid[32], const uint8_t signer_id[32]);

// ---- Contacts -------------------------------------------------------------

// QUOR_OK (also when already a contact, then nothing is saved); QUOR_ERR_ARG
// missing argument, QUOR_ERR_NOT_FOUND unknown identity, QUOR_ERR_FULL 65535
// contacts present, QUOR_ERR_NO_MEMORY; else the save's result.
int quor_identity_contact_add(quor_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]);
bool quor_identity_is_contact(quor_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]);

// ---- Hosts ----------------------------------------------------------------

quor_host* quor_identity_host_find(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32]);
quor_host* quor_identity_host_list(quor_core* core, const uint8_t uid[32]);
// Adds a new host at the front, or merges into the host with the same id (a set
// name or role is kept, public is never cleared, last_seen never decreases,
// transports are replaced when the new host has different ones).
// QUOR_ERR_NOT_FOUND unknown identity, QUOR_ERR_FULL 255 hosts present,
// QUOR_ERR_NO_MEMORY; QUOR_OK when nothing changed; else the save's result.
// Emits "identity" after a successful save.
int quor_identity_host_put(quor_core* core, const uint8_t uid[32], const quor_host* host);
// QUOR_ERR_NOT_FOUND unknown identity or host, QUOR_ERR_FULL 4 transports
// present; QUOR_OK when present already; else the save's result.
int quor_identity_host_add_transport(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32],
                                     const char* transport);
// Puts the core's own host (host id, host name, public) into the first 16 local identities.
void quor_core_publish_own_host(quor_core* core);

// ---- Export ---------------------------------------------------------------

// The export document {uid, name, signers: [{signerId, pubkey, name?}], hosts?,
// headHash?}, written with the core's CBOR writer; it carries no private key.
// QUOR_OK, QUOR_ERR_NOT_FOUND when uid is unknown, QUOR_ERR_FULL when the
// document does not fit size bytes.

int quor_identity_export(quor_core* core, const uint8_t uid[32], uint8_t* buf, size_t size, size_t* out_len);

// An upper bound on the bytes of any one map the core writes about an identity
// (identity.get's reply, the export document), every field at its largest; a
// buffer of this size always holds what the table accepted.
size_t quor_identity_encoded_bound(const quor_identity* id);

// Copies text into a fixed field of cap bytes (cap - 1 bytes of text at most, NUL-terminated).
void quor_identity_copy_field(char* field, size_t cap, const char* text, size_t len);
