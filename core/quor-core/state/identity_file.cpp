// quor_identity_db.cbor: the whole table written at once and read back (the
// layout is in identity_db.h).
#include <cstdio>
#include <cstring>

#include "quor-core/cbor/cbor.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/state/identity_internal.h"
#include "quor-core/state/set_aside.h"

namespace {

// ---- Definite-length CBOR for the file ------------------------------------

int enc_key(quor_cbor_encoder* e, const char* k) { return quor_cbor_enc_text(e, k, strlen(k)); }
// Takes the length from strlen, so t has to be NUL-terminated; the NUL itself is not stored.
int enc_text(quor_cbor_encoder* e, const char* t) { return quor_cbor_enc_text(e, t, strlen(t)); }

// The head of a definite-length map states its number of pairs up front, so the count must match
// the pairs written below: 3, or 4 with a private key. Whoever adds a field has to raise it too,
// or the reader takes the items that follow for part of this map. The return codes are OR-ed
// together, so the result is only zero or nonzero, not a particular error.
int encode_signer(quor_cbor_encoder* e, const quor_signer* s) {
  int rc = quor_cbor_enc_head(e, 5, 3 + (s->has_privkey ? 1 : 0));
  rc |= enc_key(e, "pubkey") | quor_cbor_enc_bytes(e, s->pubkey, 32);
  if (s->has_privkey) rc |= enc_key(e, "privkey") | quor_cbor_enc_bytes(e, s->privkey, 64);
  rc |= enc_key(e, "has_privkey") | quor_cbor_enc_bool(e, s->has_privkey != 0);
  rc |= enc_key(e, "name") | enc_text(e, s->name);
  return rc;
}

// Four pairs are written for each host; name and public add one each when set, so a named public
// host has 6. An absent name or public reads back as empty or 0, because read_host fills a zeroed
// record.
int encode_host(quor_cbor_encoder* e, const quor_host* h) {
  int rc = quor_cbor_enc_head(e, 5, 4 + (h->name[0] ? 1 : 0) + (h->is_public ? 1 : 0));
  rc |= enc_key(e, "host_id") | quor_cbor_enc_bytes(e, h->host_id, 32);
  if (h->name[0]) rc |= enc_key(e, "name") | enc_text(e, h->name);
  rc |= enc_key(e, "transports") | quor_cbor_enc_head(e, 4, h->num_transports);
  for (int i = 0; i < h->num_transports; i++) rc |= enc_text(e, h->transports[i]);
  rc |= enc_key(e, "role") | enc_text(e, h->role);
  rc |= enc_key(e, "last_seen") | quor_cbor_enc_uint(e, h->last_seen);
  if (h->is_public) rc |= enc_key(e, "public") | quor_cbor_enc_bool(e, true);
  return rc;
}

// Five pairs are fixed, and contacts, hosts, genesis and head_hash count only when present: an
// identity with contacts and a head hash but no hosts or genesis has 7. Each condition in the sum
// has to stay the same as the one that guards its pair below.
int encode_identity(quor_cbor_encoder* e, const quor_identity* id) {
  const int pairs = 5 + (id->num_contacts ? 1 : 0) + (id->num_hosts ? 1 : 0) + (id->genesis_len ? 1 : 0) +
                    (id->has_head_hash ? 1 : 0);
  int rc = quor_cbor_enc_head(e, 5, pairs);
  rc |= enc_key(e, "uid") | quor_cbor_enc_bytes(e, id->uid, 32);
  rc |= enc_key(e, "name") | enc_text(e, id->name);
  rc |= enc_key(e, "has_privkey") | quor_cbor_enc_bool(e, id->has_privkey != 0);
  rc |= enc_key(e, "num_signers") | quor_cbor_enc_uint(e, static_cast<uint64_t>(id->num_signers));
  rc |= enc_key(e, "signers") | quor_cbor_enc_head(e, 4, id->num_signers);
  for (int i = 0; i < id->num_signers; i++) rc |= encode_signer(e, &id->signers[i]);
  if (id->num_contacts) {
    rc |= enc_key(e, "contacts") | quor_cbor_enc_head(e, 4, id->num_contacts);
    for (int i = 0; i < id->num_contacts; i++) rc |= quor_cbor_enc_bytes(e, id->contacts[i], 32);
  }
  if (id->num_hosts) {
    rc |= enc_key(e, "hosts") | quor_cbor_enc_head(e, 4, id->num_hosts);
    // The array head was written from num_hosts while the loop follows the list, so the two must
    // agree or the file becomes malformed.
    for (const quor_host* h = id->hosts; h; h = h->next) rc |= encode_host(e, h);
  }
  if (id->genesis_len) rc |= enc_key(e, "genesis") | quor_cbor_enc_bytes(e, id->genesis, id->genesis_len);
  if (id->has_head_hash) rc |= enc_key(e, "head_hash") | quor_cbor_enc_bytes(e, id->head_hash, 32);
  return rc;
}

// ---- Reading the file -----------------------------------------------------

// Walks the pairs of a map: calls f(key, key_len, value) for every text key.
template <typename F>
void for_each_pair(const quor_cbor_value* map, F&& f) {
  quor_cbor_value it;
  if (quor_cbor_value_type(map) != CBOR_TYPE_MAP || quor_cbor_value_enter(map, &it) != 0) return;
  while (!quor_cbor_value_at_end(&it)) {
    const uint8_t* k = nullptr;
    uint64_t klen = 0;
    bool text_key = quor_cbor_value_type(&it) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(&it, &k, &klen) == 0;
    // Steps from the key to its value. A key without a value ends the walk, so f is not handed an
    // iterator that stands at the end.
    if (quor_cbor_value_advance(&it) != 0 || quor_cbor_value_at_end(&it)) return;
    // A pair whose key is not text is stepped over together with its value. Repeated keys are not
    // filtered out: f runs once for each, which is why the readers below reset a list before they
    // fill it.
    if (text_key) f(reinterpret_cast<const char*>(k), static_cast<size_t>(klen), &it);
    if (quor_cbor_value_advance(&it) != 0) return;
  }
}

// Calls f on each element in order and does nothing when the value is not an array. f has no way
// to stop the walk, so a callback that has had enough returns early for the elements that remain.
template <typename F>
void for_each_element(const quor_cbor_value* array, F&& f) {
  quor_cbor_value it;
  if (quor_cbor_value_type(array) != CBOR_TYPE_ARRAY || quor_cbor_value_enter(array, &it) != 0) return;
  while (!quor_cbor_value_at_end(&it)) {
    f(&it);
    if (quor_cbor_value_advance(&it) != 0) return;
  }
}

// The key comes with a length and no NUL, so the lengths are compared first; that also keeps
// "name" from matching a longer key that starts with it.
bool key_is(const char* k, size_t n, const char* want) { return n == strlen(want) && memcmp(k, want, n) == 0; }

// A byte string of exactly n bytes into dst; anything else leaves dst alone.
void read_exact_bytes(const quor_cbor_value* v, uint8_t* dst, size_t n) {
  const uint8_t* data;
  uint64_t len;
  if (quor_cbor_value_type(v) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(v, &data, &len) == 0 && len == n)
    memcpy(dst, data, n);
}

// A text of at most cap - 1 bytes into the field; a longer one leaves it empty.
void read_text_field(const quor_cbor_value* v, char* dst, size_t cap) {
  const uint8_t* data;
  uint64_t len;
  // The strict comparison leaves one byte for the NUL. A refused text does not touch dst, so the
  // field ends up empty only because the records are zeroed before they are read.
  if (quor_cbor_value_type(v) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(v, &data, &len) == 0 && len < cap) {
    memcpy(dst, data, static_cast<size_t>(len));
    dst[len] = 0;
  }
}

// A value that is not a boolean leaves the flag as it was, which is 0 in a fresh record.
void read_bool(const quor_cbor_value* v, uint8_t* dst) {
  bool b;
  if (quor_cbor_value_get_bool(v, &b) == 0) *dst = b ? 1 : 0;
}

// Expects a zeroed slot: a missing or unsuitable entry keeps its zero value and raises no error.
// Unknown keys are ignored.
void read_signer(const quor_cbor_value* map, quor_signer* s) {
  for_each_pair(map, [&](const char* k, size_t n, const quor_cbor_value* v) {
    if (key_is(k, n, "pubkey")) read_exact_bytes(v, s->pubkey, 32);
    else if (key_is(k, n, "privkey")) read_exact_bytes(v, s->privkey, 64);
    else if (key_is(k, n, "has_privkey")) read_bool(v, &s->has_privkey);
    else if (key_is(k, n, "name")) read_text_field(v, s->name, QUOR_NAME_FIELD);
  });
}

void read_host(const quor_cbor_value* map, quor_host* h) {
  for_each_pair(map, [&](const char* k, size_t n, const quor_cbor_value* v) {
    if (key_is(k, n, "host_id")) {
      read_exact_bytes(v, h->host_id, 32);
    } else if (key_is(k, n, "name")) {
      read_text_field(v, h->name, QUOR_NAME_FIELD);
    } else if (key_is(k, n, "role")) {
      read_text_field(v, h->role, QUOR_ROLE_FIELD);
    } else if (key_is(k, n, "last_seen")) {
      int64_t t;
      if (quor_cbor_value_get_int64(v, &t) == 0 && t >= 0) h->last_seen = static_cast<uint32_t>(t);
    } else if (key_is(k, n, "public")) {
      read_bool(v, &h->is_public);
    } else if (key_is(k, n, "transports")) {
      // Starts over if the key occurs twice, so the second list replaces the first instead of
      // adding to it.
      h->num_transports = 0;
      for_each_element(v, [&](const quor_cbor_value* t) {
        if (h->num_transports >= QUOR_HOST_TRANSPORTS_MAX || quor_cbor_value_type(t) != CBOR_TYPE_TEXT) return;
        char* slot = h->transports[h->num_transports];
        // With a repeated key the slot may still hold a text from the first list; emptying it
        // keeps that text from showing through when the new one is too long to copy.
        slot[0] = 0;
        read_text_field(t, slot, QUOR_TRANSPORT_FIELD);
        h->num_transports++;
      });
    }
  });
}

// Reads one identity map into a zeroed record; false when memory runs out.
bool read_identity(const quor_cbor_value* map, quor_identity* id) {
  int64_t num_signers = 0;
  int signer_maps = 0;
  bool ok = true;
  for_each_pair(map, [&](const char* k, size_t n, const quor_cbor_value* v) {
    if (key_is(k, n, "uid")) {
      read_exact_bytes(v, id->uid, 32);
    } else if (key_is(k, n, "name")) {
      read_text_field(v, id->name, QUOR_NAME_FIELD);
    } else if (key_is(k, n, "has_privkey")) {
      read_bool(v, &id->has_privkey);
    } else if (key_is(k, n, "num_signers")) {
      int64_t c;
      // Only noted here, because num_signers may stand before or after the signers array; the two
      // are reconciled once the whole map has been walked.
      if (quor_cbor_value_get_int64(v, &c) == 0) num_signers = c;
    } else if (key_is(k, n, "signers")) {
      if (quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return;
      signer_maps = 0;
      memset(id->signers, 0, sizeof id->signers);
      for_each_element(v, [&](const quor_cbor_value* s) {
        if (signer_maps >= QUOR_SIGNERS_MAX || quor_cbor_value_type(s) != CBOR_TYPE_MAP) return;
        read_signer(s, &id->signers[signer_maps++]);
      });
    } else if (key_is(k, n, "contacts")) {
      if (quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return;
      int count = 0;
      // The first pass only counts the usable contacts, so that one block of the right size can be
      // allocated; the second applies the same test and copies them. An element that is not a byte
      // string of 32 bytes is skipped in both.
      for_each_element(v, [&](const quor_cbor_value* c) {
        uint64_t len;
        const uint8_t* d;
        if (quor_cbor_value_type(c) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(c, &d, &len) == 0 && len == 32) count++;
      });
      if (count > QUOR_CONTACTS_MAX) count = QUOR_CONTACTS_MAX;
      // Frees the list of an earlier "contacts" key. Pointer and count are cleared before the
      // allocation, so the record can still be released properly if that fails.
      quor_platform_free(id->contacts);
      id->contacts = nullptr;
      id->num_contacts = 0;
      if (count == 0) return;
      id->contacts = static_cast<uint8_t(*)[32]>(quor_platform_malloc(static_cast<size_t>(count) * 32));
      if (!id->contacts) {
        ok = false;
        return;
      }
      for_each_element(v, [&](const quor_cbor_value* c) {
        uint64_t len;
        const uint8_t* d;
        // The count was capped at QUOR_CONTACTS_MAX, so this bound keeps a longer list from
        // running past the block.
        if (id->num_contacts < count && quor_cbor_value_type(c) == CBOR_TYPE_BYTES &&
            quor_cbor_value_string_ref(c, &d, &len) == 0 && len == 32)
          memcpy(id->contacts[id->num_contacts++], d, 32);
      });
    } else if (key_is(k, n, "hosts")) {
      if (quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return;
      quor_host_list_free(id->hosts);
      id->hosts = nullptr;
      id->num_hosts = 0;
      // tail points at the link to fill next, so hosts are appended in file order without walking
      // the list. Saving follows the same links and keeps that order.
      quor_host** tail = &id->hosts;
      for_each_element(v, [&](const quor_cbor_value* h) {
        if (!ok || id->num_hosts >= QUOR_HOSTS_MAX || quor_cbor_value_type(h) != CBOR_TYPE_MAP) return;
        auto* host = static_cast<quor_host*>(quor_identity_zalloc(sizeof(quor_host)));
        if (!host) {
          ok = false;
          return;
        }
        read_host(h, host);
        *tail = host;
        tail = &host->next;
        id->num_hosts++;
      });
    } else if (key_is(k, n, "genesis")) {
      const uint8_t* d;
      uint64_t len;
      if (quor_cbor_value_type(v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(v, &d, &len) != 0) return;
      quor_platform_free(id->genesis);
      id->genesis = nullptr;
      id->genesis_len = 0;
      if (len == 0) return;
      // The bytes are copied because the file buffer is wiped and freed once reading ends.
      id->genesis = static_cast<uint8_t*>(quor_platform_malloc(static_cast<size_t>(len)));
      if (!id->genesis) {
        ok = false;
        return;
      }
      memcpy(id->genesis, d, static_cast<size_t>(len));
      id->genesis_len = static_cast<size_t>(len);
    } else if (key_is(k, n, "head_hash")) {
      const uint8_t* d;
      uint64_t len;
      if (quor_cbor_value_type(v) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(v, &d, &len) == 0 && len == 32) {
        memcpy(id->head_hash, d, 32);
        // Set only together with a full 32-byte hash, so the flag and the bytes agree.
        id->has_head_hash = 1;
      }
    }
  });
  if (num_signers < 0) num_signers = 0;
  // The smaller number wins. A stated 3 with two maps gives 2 signers; a stated 1 with four maps
  // gives 1, and the loop below wipes the other three. Without a num_signers entry the result is
  // 0.
  id->num_signers = static_cast<int32_t>(num_signers < signer_maps ? num_signers : signer_maps);
  // Slots beyond the count stay clear, so that a later add starts clean.
  for (int i = id->num_signers; i < QUOR_SIGNERS_MAX; i++) memset(&id->signers[i], 0, sizeof(quor_signer));
  return ok;
}

}  // namespace

// ---- The file -------------------------------------------------------------

int quor_identity_db_save(quor_core* core) {
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(QUOR_IDENTITY_DB_MAX));
  if (!buf) {
    quor_platform_log_line("Failed to allocate buffer for identity DB write");
    return QUOR_ERR_NO_MEMORY;
  }
  quor_cbor_encoder e;
  quor_cbor_enc_init(&e, buf, QUOR_IDENTITY_DB_MAX);
  // The root map has two pairs, version and identities. The array head takes its length from
  // HASH_COUNT, so every entry of the table has to be encoded by the loop.
  int rc = quor_cbor_enc_head(&e, 5, 2);
  rc |= enc_key(&e, "version") | quor_cbor_enc_uint(&e, 1);
  rc |= enc_key(&e, "identities") | quor_cbor_enc_head(&e, 4, HASH_COUNT(core->identities));
  // Follows uthash's insertion order, so identities are stored in the order they were added. The
  // loop ends at the first entry that fails, and the result is then given up as a whole.
  for (quor_identity_entry* it = core->identities; it && rc == 0; it = static_cast<quor_identity_entry*>(it->hh.next))
    rc |= encode_identity(&e, &it->identity);
  if (rc != 0) {
    // Too large for the file: keep the last good one.
    explicit_bzero(buf, e.len);
    quor_platform_free(buf);
    return QUOR_ERR_FULL;
  }
  ssize_t written = quor_fs_replace(QUOR_IDENTITY_DB_FILE, buf, e.len);
  // The buffer holds private keys in the clear. explicit_bzero is used because a plain memset just
  // before a free may be optimised away.
  explicit_bzero(buf, e.len);
  quor_platform_free(buf);
  if (written == -1) {
    quor_platform_log_line("Failed to open identity DB for writing");
    return QUOR_ERR_IO;
  }
  // A short count is an error as well. The cast keeps the comparison signed, so that other
  // negative results also end up here.
  if (written != static_cast<ssize_t>(e.len)) {
    quor_platform_log("Failed to write identity DB: %d/%zu", written < 0 ? 0 : static_cast<int>(written), e.len);
    return QUOR_ERR_IO;
  }
  return QUOR_OK;
}

// Adds the identities of the file to the table and returns how many, or a negative error. A
// missing or empty file is the normal first start and gives 0. The table is not cleared here,
// neither before reading nor after a failure; quor_identity_db_load does both.
int quor_identity_db_read(quor_core* core) {
  int fd = quor_fs_open(QUOR_IDENTITY_DB_FILE);
  if (fd < 0) return 0;
  off_t size = quor_fs_lseek(fd, 0, SEEK_END);
  if (size <= 0) {
    quor_fs_close(fd);
    quor_platform_log_line("quor_identity_db.cbor is new or empty: no identities yet");
    return 0;
  }
  if (size > static_cast<off_t>(QUOR_IDENTITY_DB_MAX)) {
    quor_platform_log("Invalid identity DB size: %d", static_cast<int>(size));
    quor_fs_close(fd);
    return QUOR_ERR_SIZE;
  }
  quor_fs_lseek(fd, 0, SEEK_SET);
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(static_cast<size_t>(size)));
  if (!buf) {
    quor_platform_log_line("Failed to allocate buffer for identity DB read");
    quor_fs_close(fd);
    return QUOR_ERR_NO_MEMORY;
  }
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the size is reached. End
  // of file and errors both leave the loop and show up as a short count below.
  while (got < static_cast<size_t>(size)) {
    ssize_t n = quor_fs_read(fd, buf + got, static_cast<size_t>(size) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  quor_fs_close(fd);
  // Every return after the allocation goes through here, because the buffer holds private keys and
  // has to be wiped before it is freed.
  auto done = [&](int rc) {
    explicit_bzero(buf, static_cast<size_t>(size));
    quor_platform_free(buf);
    return rc;
  };
  if (got < static_cast<size_t>(size)) {
    quor_platform_log("Failed to read identity DB: %d/%d", static_cast<int>(got), static_cast<int>(size));
    return done(QUOR_ERR_IO);
  }
  // The whole root item must be well-formed before anything is taken from it,
  // so a damaged file never yields part of its table.
  quor_cbor_value root;
  quor_cbor_parse_init(&root, buf, got);
  if (quor_cbor_value_type(&root) != CBOR_TYPE_MAP || quor_cbor_item_length(buf, got) == 0) {
    quor_platform_log_line("Invalid identity DB format");
    return done(QUOR_ERR_BAD_DATA);
  }
  int count = 0;
  bool failed = false;
  bool found = false;
  for_each_pair(&root, [&](const char* k, size_t n, const quor_cbor_value* v) {
    // Only the first "identities" array counts. A well-formed root map without one loads as zero
    // identities.
    if (found || !key_is(k, n, "identities") || quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return;
    found = true;
    for_each_element(v, [&](const quor_cbor_value* m) {
      if (failed || quor_cbor_value_type(m) != CBOR_TYPE_MAP) return;
      quor_identity rec;
      memset(&rec, 0, sizeof rec);
      // read_identity may have allocated contacts, hosts or genesis before it failed, so the
      // record is released on either failure. After a successful put it is not freed here.
      if (!read_identity(m, &rec) || !quor_identity_db_put(core, &rec)) {
        quor_identity_record_free(&rec);
        failed = true;
        return;
      }
      count++;
    });
  });
  if (failed) return done(QUOR_ERR_BAD_DATA);
  return done(count);
}

void quor_identity_db_clear(quor_core* core) {
  quor_identity_entry *e, *tmp;
  // HASH_ITER keeps the next entry in tmp, which allows e to be freed inside the loop. HASH_DEL
  // has to come first, since the links of the table lie in the entry itself.
  HASH_ITER(hh, core->identities, e, tmp) {
    HASH_DEL(core->identities, e);
    quor_identity_entry_free(e);
  }
  core->identities = nullptr;
}

// Replaces the table with what the file holds, so loading twice does not mix old and new entries.
// Returns the number of identities or the negative error of the read.
int quor_identity_db_load(quor_core* core) {
  quor_identity_db_clear(core);
  int rc = quor_identity_db_read(core);
  if (rc < 0) {
    quor_platform_log_line("Failed to load identity database");
    // Nothing of a damaged file is kept in the table, and the file itself is
    // moved out of the way so the next save starts a new one beside it.
    quor_identity_db_clear(core);
    quor_state_set_aside(core, QUOR_IDENTITY_DB_FILE, "the identities, their private keys and contacts");
    return rc;
  }
  return rc;
}
