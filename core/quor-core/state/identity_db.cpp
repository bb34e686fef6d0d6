#include "quor-core/state/identity_db.h"

#include <cstdio>
#include <cstring>

#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/state/config.h"

#undef uthash_malloc
#undef uthash_free
#define uthash_malloc(sz) quor_platform_malloc(sz)
#define uthash_free(ptr, sz) quor_platform_free(ptr)

namespace {

void* zalloc(size_t n) {
  void* p = quor_platform_malloc(n);
  if (p) memset(p, 0, n);
  return p;
}

quor_host* host_copy(const quor_host* h) {
  auto* c = static_cast<quor_host*>(quor_platform_malloc(sizeof(quor_host)));
  if (!c) return nullptr;
  *c = *h;
  c->next = nullptr;
  return c;
}

quor_identity* find_identity(quor_core* core, const uint8_t uid[32]) {
  quor_identity_entry* e = nullptr;
  if (!uid) return nullptr;
  HASH_FIND(hh, core->identities, uid, 32, e);
  return e ? &e->identity : nullptr;
}

bool has_any_privkey(const quor_identity* id) {
  for (int i = 0; i < id->num_signers; i++)
    if (id->signers[i].has_privkey) return true;
  return false;
}

void signer_id_of(const uint8_t pubkey[32], uint8_t out[32]) { mbedtls_sha256_ret(pubkey, 32, out, 0); }

// ---- Definite-length CBOR for the file ------------------------------------

int enc_key(quor_cbor_encoder* e, const char* k) { return quor_cbor_enc_text(e, k, strlen(k)); }
int enc_text(quor_cbor_encoder* e, const char* t) { return quor_cbor_enc_text(e, t, strlen(t)); }

int encode_signer(quor_cbor_encoder* e, const quor_signer* s) {
  int rc = quor_cbor_enc_head(e, 5, 3 + (s->has_privkey ? 1 : 0));
  rc |= enc_key(e, "pubkey") | quor_cbor_enc_bytes(e, s->pubkey, 32);
  if (s->has_privkey) rc |= enc_key(e, "privkey") | quor_cbor_enc_bytes(e, s->privkey, 64);
  rc |= enc_key(e, "has_privkey") | quor_cbor_enc_bool(e, s->has_privkey != 0);
  rc |= enc_key(e, "name") | enc_text(e, s->name);
  return rc;
}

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
    if (quor_cbor_value_advance(&it) != 0 || quor_cbor_value_at_end(&it)) return;
    if (text_key) f(reinterpret_cast<const char*>(k), static_cast<size_t>(klen), &it);
    if (quor_cbor_value_advance(&it) != 0) return;
  }
}

template <typename F>
void for_each_element(const quor_cbor_value* array, F&& f) {
  quor_cbor_value it;
  if (quor_cbor_value_type(array) != CBOR_TYPE_ARRAY || quor_cbor_value_enter(array, &it) != 0) return;
  while (!quor_cbor_value_at_end(&it)) {
    f(&it);
    if (quor_cbor_value_advance(&it) != 0) return;
  }
}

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
  if (quor_cbor_value_type(v) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(v, &data, &len) == 0 && len < cap) {
    memcpy(dst, data, static_cast<size_t>(len));
    dst[len] = 0;
  }
}

void read_bool(const quor_cbor_value* v, uint8_t* dst) {
  bool b;
  if (quor_cbor_value_get_bool(v, &b) == 0) *dst = b ? 1 : 0;
}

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
      h->num_transports = 0;
      for_each_element(v, [&](const quor_cbor_value* t) {
        if (h->num_transports >= QUOR_HOST_TRANSPORTS_MAX || quor_cbor_value_type(t) != CBOR_TYPE_TEXT) return;
        char* slot = h->transports[h->num_transports];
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
      for_each_element(v, [&](const quor_cbor_value* c) {
        uint64_t len;
        const uint8_t* d;
        if (quor_cbor_value_type(c) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(c, &d, &len) == 0 && len == 32) count++;
      });
      if (count > QUOR_CONTACTS_MAX) count = QUOR_CONTACTS_MAX;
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
        if (id->num_contacts < count && quor_cbor_value_type(c) == CBOR_TYPE_BYTES &&
            quor_cbor_value_string_ref(c, &d, &len) == 0 && len == 32)
          memcpy(id->contacts[id->num_contacts++], d, 32);
      });
    } else if (key_is(k, n, "hosts")) {
      if (quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return;
      quor_host_list_free(id->hosts);
      id->hosts = nullptr;
      id->num_hosts = 0;
      quor_host** tail = &id->hosts;
      for_each_element(v, [&](const quor_cbor_value* h) {
        if (!ok || id->num_hosts >= QUOR_HOSTS_MAX || quor_cbor_value_type(h) != CBOR_TYPE_MAP) return;
        auto* host = static_cast<quor_host*>(zalloc(sizeof(quor_host)));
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
        id->has_head_hash = 1;
      }
    }
  });
  if (num_signers < 0) num_signers = 0;
  id->num_signers = static_cast<int32_t>(num_signers < signer_maps ? num_signers : signer_maps);
  // Slots beyond the count stay clear, so that a later add starts clean.
  for (int i = id->num_signers; i < QUOR_SIGNERS_MAX; i++) memset(&id->signers[i], 0, sizeof(quor_signer));
  return ok;
}

void free_entry(quor_identity_entry* e) {
  quor_identity_record_free(&e->identity);
  explicit_bzero(&e->identity, sizeof e->identity);  // private keys
  quor_platform_free(e);
}

void emit_identity(quor_core* core) {
  if (core->hooks.identity_changed) core->hooks.identity_changed(core);
}

bool host_transports_differ(const quor_host* a, const quor_host* b) {
  if (a->num_transports != b->num_transports) return true;
  for (int i = 0; i < QUOR_HOST_TRANSPORTS_MAX; i++)
    if (memcmp(a->transports[i], b->transports[i], QUOR_TRANSPORT_FIELD) != 0) return true;
  return false;
}

}  // namespace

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
  if (!uid) return nullptr;
  HASH_FIND(hh, core->identities, uid, 32, e);
  return e;
}

bool quor_identity_exists(quor_core* core, const uint8_t uid[32]) { return quor_identity_find(core, uid) != nullptr; }

int quor_identity_count_local(quor_core* core) {
  int n = 0;
  for (quor_identity_entry* e = core->identities; e; e = static_cast<quor_identity_entry*>(e->hh.next))
    if (e->identity.has_privkey) n++;
  return n;
}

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

quor_identity_entry* quor_identity_db_put(quor_core* core, quor_identity* record) {
  if (!record) return nullptr;
  quor_identity_entry* e = nullptr;
  HASH_FIND(hh, core->identities, record->uid, 32, e);
  if (e) {
    if (&e->identity == record) return e;
    quor_identity_record_free(&e->identity);
    e->identity = *record;
  } else {
    e = static_cast<quor_identity_entry*>(zalloc(sizeof(quor_identity_entry)));
    if (!e) {
      quor_platform_log_line("Failed to allocate identity entry");
      return nullptr;
    }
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

int quor_identity_db_save(quor_core* core) {
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(QUOR_IDENTITY_DB_MAX));
  if (!buf) {
    quor_platform_log_line("Failed to allocate buffer for identity DB write");
    return QUOR_ERR_NO_MEMORY;
  }
  quor_cbor_encoder e;
  quor_cbor_enc_init(&e, buf, QUOR_IDENTITY_DB_MAX);
  int rc = quor_cbor_enc_head(&e, 5, 2);
  rc |= enc_key(&e, "version") | quor_cbor_enc_uint(&e, 1);
  rc |= enc_key(&e, "identities") | quor_cbor_enc_head(&e, 4, HASH_COUNT(core->identities));
  for (quor_identity_entry* it = core->identities; it && rc == 0; it = static_cast<quor_identity_entry*>(it->hh.next))
    rc |= encode_identity(&e, &it->identity);
  if (rc != 0) {
    // Too large for the file: keep the last good one.
    explicit_bzero(buf, e.len);
    quor_platform_free(buf);
    return QUOR_ERR_FULL;
  }
  ssize_t written = quor_fs_replace(QUOR_IDENTITY_DB_FILE, buf, e.len);
  explicit_bzero(buf, e.len);
  quor_platform_free(buf);
  if (written == -1) {
    quor_platform_log_line("Failed to open identity DB for writing");
    return QUOR_ERR_IO;
  }
  if (written != static_cast<ssize_t>(e.len)) {
    quor_platform_log("Failed to write identity DB: %d/%zu", written < 0 ? 0 : static_cast<int>(written), e.len);
    return QUOR_ERR_IO;
  }
  return QUOR_OK;
}

int quor_identity_db_read(quor_core* core) {
  int fd = quor_fs_open(QUOR_IDENTITY_DB_FILE);
  if (fd < 0) return 0;
  off_t size = quor_fs_lseek(fd, 0, SEEK_END);
  if (size <= 0) {
    quor_fs_close(fd);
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
  while (got < static_cast<size_t>(size)) {
    ssize_t n = quor_fs_read(fd, buf + got, static_cast<size_t>(size) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  quor_fs_close(fd);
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
    if (found || !key_is(k, n, "identities") || quor_cbor_value_type(v) != CBOR_TYPE_ARRAY) return;
    found = true;
    for_each_element(v, [&](const quor_cbor_value* m) {
      if (failed || quor_cbor_value_type(m) != CBOR_TYPE_MAP) return;
      quor_identity rec;
      memset(&rec, 0, sizeof rec);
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
  HASH_ITER(hh, core->identities, e, tmp) {
    HASH_DEL(core->identities, e);
    free_entry(e);
  }
  core->identities = nullptr;
}

int quor_identity_db_load(quor_core* core) {
  quor_identity_db_clear(core);
  int rc = quor_identity_db_read(core);
  if (rc < 0) {
    quor_platform_log_line("Failed to load identity database");
    // Nothing of a damaged file is kept in the table, and the file itself is
    // moved out of the way so the next save starts a new one beside it.
    quor_identity_db_clear(core);
    quor_fs_set_aside(QUOR_IDENTITY_DB_FILE);
    return rc;
  }
  return rc;
}

int quor_identity_save(quor_core* core, quor_identity* record) {
  if (record && !quor_identity_db_put(core, record)) return QUOR_ERR_NO_MEMORY;
  return quor_identity_db_save(core);
}

int quor_identity_get(quor_core* core, const uint8_t uid[32], quor_identity* out) {
  if (!out) return QUOR_ERR_ARG;
  memset(out, 0, sizeof *out);
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  const quor_identity& src = e->identity;
  *out = src;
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
  HASH_DEL(core->identities, e);
  free_entry(e);
  return quor_identity_db_save(core);
}

// ---- Signers --------------------------------------------------------------

int quor_identity_signer_add(quor_core* core, const uint8_t uid[32], const quor_signer* signer) {
  quor_identity* id = find_identity(core, uid);
  if (!signer) return QUOR_ERR_ARG;
  if (!id) return QUOR_ERR_NOT_FOUND;
  for (int i = 0; i < id->num_signers; i++)
    if (quor_id_equal(id->signers[i].pubkey, signer->pubkey)) return QUOR_OK;
  if (id->num_signers >= QUOR_SIGNERS_MAX) return QUOR_ERR_FULL;
  id->signers[id->num_signers] = *signer;
  id->signers[id->num_signers].name[QUOR_NAME_FIELD - 1] = 0;
  id->num_signers++;
  if (signer->has_privkey) id->has_privkey = 1;
  return quor_identity_db_save(core);
}

int quor_identity_signer_remove(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32]) {
  quor_identity* id = find_identity(core, uid);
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
  for (int i = at; i + 1 < id->num_signers; i++) id->signers[i] = id->signers[i + 1];
  id->num_signers--;
  explicit_bzero(&id->signers[id->num_signers], sizeof(quor_signer));
  id->has_privkey = has_any_privkey(id) ? 1 : 0;
  return quor_identity_db_save(core);
}

quor_signer* quor_identity_local_signer(quor_core* core, const uint8_t uid[32]) {
  quor_identity* id = find_identity(core, uid);
  if (!id) return nullptr;
  for (int i = 0; i < id->num_signers; i++)
    if (id->signers[i].has_privkey) return &id->signers[i];
  return nullptr;
}

quor_signer* quor_identity_find_signer(quor_core* core, const uint8_t uid[32], const uint8_t signer_id[32]) {
  quor_identity* id = find_identity(core, uid);
  if (!id || !signer_id) return nullptr;
  for (int i = 0; i < id->num_signers; i++) {
    uint8_t sid[32];
    signer_id_of(id->signers[i].pubkey, sid);
    if (quor_id_equal(sid, signer_id)) return &id->signers[i];
  }
  return nullptr;
}

// ---- Contacts -------------------------------------------------------------

int quor_identity_contact_add(quor_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]) {
  if (!uid || !contact_uid) return QUOR_ERR_ARG;
  quor_identity* id = find_identity(core, uid);
  if (!id) return QUOR_ERR_NOT_FOUND;
  for (int i = 0; i < id->num_contacts; i++)
    if (quor_id_equal(id->contacts[i], contact_uid)) return QUOR_OK;
  if (id->num_contacts >= QUOR_CONTACTS_MAX) return QUOR_ERR_FULL;
  auto* grown = static_cast<uint8_t(*)[32]>(quor_platform_realloc(id->contacts, (id->num_contacts + 1u) * 32u));
  if (!grown) return QUOR_ERR_NO_MEMORY;
  id->contacts = grown;
  memcpy(id->contacts[id->num_contacts], contact_uid, 32);
  id->num_contacts++;
  return quor_identity_db_save(core);
}

bool quor_identity_is_contact(quor_core* core, const uint8_t uid[32], const uint8_t contact_uid[32]) {
  quor_identity* id = find_identity(core, uid);
  if (!id || !contact_uid) return false;
  for (int i = 0; i < id->num_contacts; i++)
    if (quor_id_equal(id->contacts[i], contact_uid)) return true;
  return false;
}

// ---- Hosts ----------------------------------------------------------------

quor_host* quor_identity_host_find(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32]) {
  quor_identity* id = find_identity(core, uid);
  if (!id || !host_id) return nullptr;
  for (quor_host* h = id->hosts; h; h = h->next)
    if (quor_id_equal(h->host_id, host_id)) return h;
  return nullptr;
}

quor_host* quor_identity_host_list(quor_core* core, const uint8_t uid[32]) {
  quor_identity* id = find_identity(core, uid);
  return id ? id->hosts : nullptr;
}

int quor_identity_host_put(quor_core* core, const uint8_t uid[32], const quor_host* host) {
  quor_identity* id = find_identity(core, uid);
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
    c->next = id->hosts;
    id->hosts = c;
    id->num_hosts++;
  } else {
    bool changed = false;
    if (host->num_transports > 0 && host_transports_differ(existing, host)) {
      memcpy(existing->transports, host->transports, sizeof existing->transports);
      existing->num_transports = host->num_transports;
      changed = true;
    }
    if (host->name[0] && !existing->name[0]) {
      memcpy(existing->name, host->name, QUOR_NAME_FIELD);
      changed = true;
    }
    if (host->role[0] && !existing->role[0]) {
      memcpy(existing->role, host->role, QUOR_ROLE_FIELD);
      changed = true;
    }
    if (host->last_seen > existing->last_seen) {
      existing->last_seen = host->last_seen;
      changed = true;
    }
    if (host->is_public && !existing->is_public) {
      existing->is_public = 1;
      changed = true;
    }
    if (!changed) return QUOR_OK;
  }
  int rc = quor_identity_db_save(core);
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
  quor_identity_copy_field(want, sizeof want, transport, strlen(transport));
  for (int i = 0; i < h->num_transports; i++)
    if (memcmp(h->transports[i], want, QUOR_TRANSPORT_FIELD) == 0) return QUOR_OK;

  memcpy(h->transports[h->num_transports], want, QUOR_TRANSPORT_FIELD);
  h->num_transports++;
  return quor_identity_db_save(core);
}

void quor_core_publish_own_host(quor_core* core) {
  uint8_t uids[16][32];
  int n = quor_identity_list_local(core, &uids[0][0], 16);
  quor_host own;
  memset(&own, 0, sizeof own);
  quor_core_get_host_id(core, own.host_id);
  quor_identity_copy_field(own.name, sizeof own.name, core->host_name, strlen(core->host_name));
  own.is_public = 1;
  for (int i = 0; i < n; i++) quor_identity_host_put(core, uids[i], &own);
}

// ---- Export ---------------------------------------------------------------

size_t quor_identity_encoded_bound(const quor_identity* id) {
  // Per host: its id, name, role, 4 transports, lastSeen and public with their
  // keys come to 418 bytes; per signer 140; per contact 34.
  return 512 + 160u * static_cast<size_t>(id->num_signers) + 40u * id->num_contacts + 512u * id->num_hosts;
}

int quor_identity_export(quor_core* core, const uint8_t uid[32], uint8_t* buf, size_t size, size_t* out_len) {
  quor_identity* id = find_identity(core, uid);
  if (!buf) return QUOR_ERR_ARG;
  if (!id) return QUOR_ERR_NOT_FOUND;
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, size);
  quor_cbor_put_bytes(&w, "uid", id->uid, 32);
  quor_cbor_put_text(&w, "name", id->name);
  quor_cbor_open_array(&w, "signers");
  for (int i = 0; i < id->num_signers; i++) {
    const quor_signer& s = id->signers[i];
    uint8_t sid[32];
    signer_id_of(s.pubkey, sid);
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "signerId", sid, 32);
    quor_cbor_put_bytes(&w, "pubkey", s.pubkey, 32);
    if (s.name[0]) quor_cbor_put_text(&w, "name", s.name);
    quor_cbor_close(&w);
  }
  quor_cbor_close_array(&w);
  if (id->hosts) {
    quor_cbor_open_array(&w, "hosts");
    for (const quor_host* h = id->hosts; h; h = h->next) {
      quor_cbor_open_map_element(&w);
      quor_cbor_put_bytes(&w, "host_id", h->host_id, 32);
      if (h->name[0]) quor_cbor_put_text(&w, "name", h->name);
      if (h->role[0]) quor_cbor_put_text(&w, "role", h->role);
      if (h->num_transports) {
        quor_cbor_open_array(&w, "transports");
        for (int i = 0; i < h->num_transports; i++) quor_cbor_add_text(&w, h->transports[i]);
        quor_cbor_close_array(&w);
      }
      quor_cbor_close(&w);
    }
    quor_cbor_close_array(&w);
  }
  if (id->has_head_hash) quor_cbor_put_bytes(&w, "headHash", id->head_hash, 32);
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) return QUOR_ERR_FULL;
  if (out_len) *out_len = n;
  return QUOR_OK;
}

