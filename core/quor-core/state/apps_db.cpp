/*
 * Holds what each application may do: its admin flag, granted identities, contact rules and pins,
 * in a hash table keyed by the 32-byte wsid. The table lives in core->apps and is mirrored in one
 * CBOR file, which is rewritten whole on every change. The functions that change an existing
 * grant, rule or pin alter the table first, save, and undo the change if saving fails, so memory
 * and file agree. Creating or renaming an entry is the exception: it stays in memory even when it
 * could not be stored. Load must run before the first change, or a save would replace the file
 * with a table that lacks its contents.
 */
#include "quor-core/state/apps_db.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/state/set_aside.h"

#undef uthash_malloc
#undef uthash_free
// uthash takes memory for its buckets through these macros, so the table's own storage also comes
// from the platform allocator.
#define uthash_malloc(sz) quor_platform_malloc(sz)
#define uthash_free(ptr, sz) quor_platform_free(ptr)

namespace {

// Frees the entry with both of its lists. It must be out of the hash table first, because the
// table's links are stored inside the entry.
void free_entry(quor_app_entry* e) {
  for (quor_contact_setting* s = e->settings; s;) {
    quor_contact_setting* n = s->next;
    quor_platform_free(s);
    s = n;
  }
  for (quor_pin* p = e->pins; p;) {
    quor_pin* n = p->next;
    quor_platform_free(p);
    p = n;
  }
  quor_platform_free(e);
}

// Clears the whole field and copies at most QUOR_APP_NAME_MAX characters, so the last byte stays
// zero and longer names are cut. A null name gives an empty one.
void copy_name(char dst[QUOR_APP_NAME_MAX + 1], const char* name) {
  memset(dst, 0, QUOR_APP_NAME_MAX + 1);
  if (name) strncpy(dst, name, QUOR_APP_NAME_MAX);
}

// An exact bound of the encoding below, from the table's own contents: every
// head is counted at its largest size, so the buffer always fits.
size_t save_size(quor_core* core) {
  // A 32-byte string takes two head bytes, type and length, so 34 in all.
  const size_t bstr32 = 2 + 32;
  size_t n = 16;  // outer map, "apps", array, breaks
  for (quor_app_entry* e = core->apps; e; e = static_cast<quor_app_entry*>(e->hh.next)) {
    // Example: an app with a three-letter name and one identity adds 2 + 5 + 34 + 5 + 2 + 3 + 6 +
    // 1 + 11 + 2 + 34 = 105 bytes here. A new field in the save function needs its key and largest
    // value added to this sum.
    n += 2 + 5 + bstr32 + 5 + 2 + strlen(e->name) + 6 + 1 + 11 + 2 + e->identity_count * bstr32;
    // The key and array of the contact settings are counted even when there are none and save
    // leaves them out; the same holds for the pins below.
    n += 16 + 2;
    for (quor_contact_setting* s = e->settings; s; s = s->next)
      n += 2 + 4 + bstr32 + 5 + 9 + 9 + 2 + s->contact_count * bstr32;
    n += 5 + 2;
    // Policy and priority are single bytes, which CBOR writes in at most two.
    for (quor_pin* p = e->pins; p; p = p->next) n += 2 + 3 * (5 + bstr32) + 7 + 2 + 9 + 2;
  }
  return n;
}

// Succeeds only for a byte string of exactly 32 bytes; otherwise out keeps what it held.
bool get_id(const quor_cbor_value* map, const char* key, uint8_t out[32]) {
  quor_cbor_value v;
  size_t n;
  if (quor_cbor_map_find(map, key, &v) != 0) return false;
  const uint8_t* data = quor_cbor_bytes_ref(&v, &n);
  if (!data || n != 32) return false;
  memcpy(out, data, 32);
  return true;
}

// Returns dflt when the key is missing or its value cannot be read as a 32-bit integer.
int64_t get_int_or(const quor_cbor_value* map, const char* key, int64_t dflt) {
  quor_cbor_value v;
  int32_t i;
  if (quor_cbor_map_find(map, key, &v) != 0 || quor_cbor_get_int(&v, &i) != 0) return dflt;
  return i;
}

// Reads one app map; false when the element had to be dropped.
bool load_app(quor_core* core, const quor_cbor_value* m) {
  uint8_t wsid[32];
  // The wsid is the table's key, so an element without a valid one is dropped before anything is
  // allocated.
  if (!get_id(m, "wsid", wsid)) return false;
  auto* e = static_cast<quor_app_entry*>(quor_platform_malloc(sizeof(quor_app_entry)));
  if (!e) {
    quor_platform_log_line("Failed to allocate app permission entry");
    return false;
  }
  // Zeroing gives the name its terminator, since the copy below brings none, and starts the lists
  // and counts empty.
  memset(e, 0, sizeof(*e));
  memcpy(e->wsid, wsid, 32);
  quor_cbor_value v, it;
  if (quor_cbor_map_find(m, "name", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_TEXT) {
    const uint8_t* data;
    uint64_t n;
    if (quor_cbor_value_string_ref(&v, &data, &n) == 0)
      memcpy(e->name, data, n > QUOR_APP_NAME_MAX ? QUOR_APP_NAME_MAX : static_cast<size_t>(n));
  }
  if (quor_cbor_map_find(m, "admin", &v) == 0) quor_cbor_get_bool(&v, &e->admin);
  if (quor_cbor_map_find(m, "identities", &v) == 0 && quor_cbor_enter_array(&v, &it) == 0) {
    // Stops at the capacity of the fixed array; further identities in the file are not read. An
    // item that is not 32 bytes long is skipped without using a slot.
    while (!quor_cbor_at_end(&it) && e->identity_count < QUOR_APP_IDENTITIES_MAX) {
      size_t n;
      const uint8_t* data = quor_cbor_bytes_ref(&it, &n);
      if (data && n == 32) memcpy(e->identities[e->identity_count++], data, 32);
      if (quor_cbor_next(&it) != 0) break;
    }
  }
  if (quor_cbor_map_find(m, "contactSettings", &v) == 0 && quor_cbor_enter_array(&v, &it) == 0) {
    // Appending through tail keeps the settings in the order of the file.
    quor_contact_setting** tail = &e->settings;
    while (!quor_cbor_at_end(&it)) {
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) {
        auto* s = static_cast<quor_contact_setting*>(quor_platform_malloc(sizeof(quor_contact_setting)));
        if (s) {
          memset(s, 0, sizeof(*s));
          get_id(&it, "uid", s->uid);
          s->mode = static_cast<int>(get_int_or(&it, "mode", 0));
          quor_cbor_value c, cit;
          if (quor_cbor_map_find(&it, "contacts", &c) == 0 && quor_cbor_enter_array(&c, &cit) == 0) {
            while (!quor_cbor_at_end(&cit) && s->contact_count < QUOR_APP_CONTACTS_MAX) {
              size_t n;
              const uint8_t* data = quor_cbor_bytes_ref(&cit, &n);
              if (data && n == 32) memcpy(s->contacts[s->contact_count++], data, 32);
              if (quor_cbor_next(&cit) != 0) break;
            }
          }
          *tail = s;
          tail = &s->next;
        }
      }
      if (quor_cbor_next(&it) != 0) break;
    }
  }
  if (quor_cbor_map_find(m, "pins", &v) == 0 && quor_cbor_enter_array(&v, &it) == 0) {
    quor_pin** tail = &e->pins;
    while (!quor_cbor_at_end(&it)) {
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) {
        auto* p = static_cast<quor_pin*>(quor_platform_malloc(sizeof(quor_pin)));
        if (p) {
          memset(p, 0, sizeof(*p));
          get_id(&it, "luid", p->luid);
          get_id(&it, "ruid", p->ruid);
          get_id(&it, "rhid", p->rhid);
          p->policy = static_cast<uint8_t>(get_int_or(&it, "policy", 0));
          p->priority = static_cast<uint8_t>(get_int_or(&it, "priority", 0));
          *tail = p;
          tail = &p->next;
        }
      }
      if (quor_cbor_next(&it) != 0) break;
    }
  }
  // The table hashes the wsid stored inside the entry, so that field must not change while the
  // entry is linked.
  HASH_ADD(hh, core->apps, wsid, 32, e);
  return true;
}

}  // namespace

void quor_apps_db_clear(quor_core* core) {
  quor_app_entry *e, *tmp;
  // HASH_ITER fetches the next entry before the body runs, which allows deleting and freeing the
  // current one.
  HASH_ITER(hh, core->apps, e, tmp) {
    HASH_DEL(core->apps, e);
    free_entry(e);
  }
}

// Replaces the table with the contents of the file. A missing or empty file is a normal first
// start and gives an empty table. Pointers to entries from before the call are no longer valid.
int quor_apps_db_load(quor_core* core) {
  quor_apps_db_clear(core);
  int fd = quor_fs_open(QUOR_APPS_FILE);
  if (fd < 0) return 0;
  // Seeking to the end gives the size; the second seek goes back so that the read starts at the
  // first byte.
  off_t size = quor_fs_lseek(fd, 0, SEEK_END);
  quor_fs_lseek(fd, 0, SEEK_SET);
  if (size <= 0) {
    quor_fs_close(fd);
    quor_platform_log_line("quor_apps.db is new or empty: no application has a grant yet");
    return 0;
  }
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(static_cast<size_t>(size)));
  if (!buf) {
    quor_fs_close(fd);
    quor_platform_log_line("Failed to allocate memory for app db");
    return QUOR_ERR_NO_MEMORY;
  }
  ssize_t got = quor_fs_read(fd, buf, static_cast<size_t>(size));
  quor_fs_close(fd);
  if (got != size) {
    quor_platform_free(buf);
    quor_platform_log_line("Failed to read app db");
    // Never let a later save replace a file we could not read with a partial table.
    quor_state_set_aside(core, QUOR_APPS_FILE, "the applications' grants");
    return QUOR_ERR_IO;
  }
  // Checks the outer item as a whole first; a length of 0 marks the file as incomplete even if
  // some apps can still be read.
  bool complete = quor_cbor_item_length(buf, static_cast<size_t>(size)) != 0;
  quor_cbor_reader r;
  quor_cbor_value v, it;
  if (quor_cbor_find_path(&r, buf, static_cast<size_t>(size), "apps", &v) == 0 && quor_cbor_enter_array(&v, &it) == 0) {
    while (!quor_cbor_at_end(&it)) {
      // One dropped app does not stop the load: the others are still taken over, but the file
      // counts as incomplete.
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP && !load_app(core, &it)) complete = false;
      if (quor_cbor_next(&it) != 0) {
        complete = false;
        break;
      }
    }
  } else {
    complete = false;
  }
  quor_platform_free(buf);
  // The apps that could be read stay in use and the result is still QUOR_OK. The file is set aside
  // because the next save would write only those apps.
  if (!complete) quor_state_set_aside(core, QUOR_APPS_FILE, "the applications' grants");
  return QUOR_OK;
}

// Encodes the whole table and replaces the file in one call. Nothing in the table is changed, so a
// caller can undo its own step when this fails.
int quor_apps_db_save(quor_core* core) {
  size_t cap = save_size(core);
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!buf) {
    quor_platform_log_line("Failed to allocate buffer for app db save");
    return QUOR_ERR_NO_MEMORY;
  }
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, cap);
  quor_cbor_open_array(&w, "apps");
  for (quor_app_entry* e = core->apps; e; e = static_cast<quor_app_entry*>(e->hh.next)) {
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "wsid", e->wsid, 32);
    quor_cbor_put_text(&w, "name", e->name);
    quor_cbor_put_bool(&w, "admin", e->admin);
    quor_cbor_open_array(&w, "identities");
    for (int i = 0; i < e->identity_count; i++) quor_cbor_add_bytes(&w, e->identities[i], 32);
    quor_cbor_close(&w);
    // Empty lists are left out; load treats a missing key as an empty list, so nothing is lost.
    if (e->settings) {
      quor_cbor_open_array(&w, "contactSettings");
      for (quor_contact_setting* s = e->settings; s; s = s->next) {
        quor_cbor_open_map_element(&w);
        quor_cbor_put_bytes(&w, "uid", s->uid, 32);
        quor_cbor_put_int(&w, "mode", s->mode);
        // A rule without contacts can still matter through its mode, so the setting is written and
        // only its empty array is omitted.
        if (s->contact_count > 0) {
          quor_cbor_open_array(&w, "contacts");
          for (int i = 0; i < s->contact_count; i++) quor_cbor_add_bytes(&w, s->contacts[i], 32);
          quor_cbor_close(&w);
        }
        quor_cbor_close(&w);
      }
      quor_cbor_close(&w);
    }
    if (e->pins) {
      quor_cbor_open_array(&w, "pins");
      for (quor_pin* p = e->pins; p; p = p->next) {
        quor_cbor_open_map_element(&w);
        quor_cbor_put_bytes(&w, "luid", p->luid, 32);
        quor_cbor_put_bytes(&w, "ruid", p->ruid, 32);
        quor_cbor_put_bytes(&w, "rhid", p->rhid, 32);
        quor_cbor_put_int(&w, "policy", p->policy);
        quor_cbor_put_int(&w, "priority", p->priority);
        quor_cbor_close(&w);
      }
      quor_cbor_close(&w);
    }
    quor_cbor_close(&w);
  }
  quor_cbor_close(&w);
  size_t n = quor_cbor_writer_finish(&w);
  // The writer reports a failed encoding as length 0. Leaving here keeps the existing file
  // untouched.
  if (n == 0) {
    quor_platform_free(buf);
    quor_platform_log_line("CBOR error when saving app db");
    return QUOR_ERR_FULL;
  }
  ssize_t rc = quor_fs_replace(QUOR_APPS_FILE, buf, n);
  quor_platform_free(buf);
  if (rc < 0) {
    quor_platform_log_line("Failed to open/create app db file");
    return QUOR_ERR_IO;
  }
  return QUOR_OK;
}

// The entry returned belongs to the table; removing the app, clearing or loading makes the pointer
// invalid.
quor_app_entry* quor_app_find(quor_core* core, const uint8_t wsid[32]) {
  quor_app_entry* e = nullptr;
  HASH_FIND(hh, core->apps, wsid, 32, e);
  return e;
}

int quor_apps_count(quor_core* core) { return static_cast<int>(HASH_COUNT(core->apps)); }

int quor_apps_admin_count(quor_core* core) {
  int n = 0;
  for (quor_app_entry* e = core->apps; e; e = static_cast<quor_app_entry*>(e->hh.next)) n += e->admin ? 1 : 0;
  return n;
}

// Finds the app's entry or makes one, and keeps its name up to date. Returns nullptr only when
// memory for a new entry is missing; a failed save is just logged.
quor_app_entry* quor_app_get_or_create(quor_core* core, const uint8_t wsid[32], const char* name, bool admin_request) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (e) {
    bool changed = false;
    if (name && strncmp(e->name, name, 32) != 0) {
      copy_name(e->name, name);
      changed = true;
    }
    // An admin request is granted only while no app is admin. If two apps ask in turn, the first
    // gets the flag and the second an ordinary entry, with no error to tell it so.
    if (admin_request && !e->admin && quor_apps_admin_count(core) == 0) {
      e->admin = true;
      changed = true;
    }
    if (changed && quor_apps_db_save(core) != QUOR_OK)
      quor_platform_log("The entry of app %s is not stored: it holds only until the core stops", e->name);
    return e;
  }
  e = static_cast<quor_app_entry*>(quor_platform_malloc(sizeof(quor_app_entry)));
  if (!e) {
    quor_platform_log_line("Failed to allocate app permission entry");
    return nullptr;
  }
  memset(e, 0, sizeof(*e));
  memcpy(e->wsid, wsid, 32);
  copy_name(e->name, name);
  // The new entry is not linked yet, so the count covers the other apps alone.
  e->admin = admin_request && quor_apps_admin_count(core) == 0;
  HASH_ADD(hh, core->apps, wsid, 32, e);
  if (quor_apps_db_save(core) != QUOR_OK)
    quor_platform_log("The entry of app %s is not stored: it holds only until the core stops", e->name);
  return e;
}

bool quor_app_identity_granted(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return false;
  for (int i = 0; i < e->identity_count; i++)
    if (quor_id_equal(e->identities[i], uid)) return true;
  return false;
}

// Granting an identity twice succeeds without a second slot or a save. The app must already have
// an entry.
int quor_app_grant_identity(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  if (quor_app_identity_granted(core, wsid, uid)) return QUOR_OK;
  if (e->identity_count >= QUOR_APP_IDENTITIES_MAX) {
    quor_platform_log_line("App has reached max identities limit");
    return QUOR_ERR_FULL;
  }
  memcpy(e->identities[e->identity_count++], uid, 32);
  int rc = quor_apps_db_save(core);
  // Takes back the slot just filled and clears it, so the grant does not hold in memory without
  // being stored.
  if (rc != QUOR_OK) memset(e->identities[--e->identity_count], 0, 32);
  return rc;
}

// Takes away the identity together with the contact setting that belongs to it, in a single save.
// An identity that was not granted gives QUOR_ERR_NOT_FOUND.
int quor_app_revoke_identity(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  int at = -1;
  for (int i = 0; i < e->identity_count; i++)
    if (quor_id_equal(e->identities[i], uid)) at = i;
  if (at < 0) return QUOR_ERR_NOT_FOUND;
  // The shift below overwrites the revoked id, so the whole array is kept to restore it with its
  // order.
  uint8_t before[QUOR_APP_IDENTITIES_MAX][32];
  memcpy(before, e->identities, sizeof before);
  // Closes the gap. With A, B, C and at = 1, 3 - 1 - 1 = 1 id moves down, giving A, C, C; the
  // count drops to 2 and the last slot is cleared.
  memmove(e->identities[at], e->identities[at + 1], static_cast<size_t>(e->identity_count - at - 1) * 32);
  e->identity_count--;
  memset(e->identities[e->identity_count], 0, 32);
  quor_contact_setting** link = nullptr;
  quor_contact_setting* gone = nullptr;
  for (quor_contact_setting** p = &e->settings; *p; p = &(*p)->next) {
    if (quor_id_equal((*p)->uid, uid)) {
      // The unlinked setting keeps its own next pointer, so writing it back through link restores
      // the list exactly. It is freed only after the save succeeded.
      link = p;
      gone = *p;
      *p = gone->next;
      break;
    }
  }
  int rc = quor_apps_db_save(core);
  if (rc != QUOR_OK) {  // the table stays what the file holds
    memcpy(e->identities, before, sizeof before);
    e->identity_count++;
    if (gone) *link = gone;
    return rc;
  }
  quor_platform_free(gone);
  return QUOR_OK;
}

int quor_app_remove(quor_core* core, const uint8_t wsid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  // The entry leaves the table before saving so that the file is written without it, but its
  // memory is kept until the save succeeded. After a failure it is added again, which puts it last
  // in the iteration order.
  HASH_DEL(core->apps, e);
  int rc = quor_apps_db_save(core);
  if (rc != QUOR_OK) {
    HASH_ADD(hh, core->apps, wsid, 32, e);
    return rc;
  }
  free_entry(e);
  return QUOR_OK;
}

// Sets the flag whatever the number of admins, so this is how a second one comes about. Once no
// admin is left, the next admin request in quor_app_get_or_create is granted again.
int quor_app_set_admin(quor_core* core, const uint8_t wsid[32], bool admin) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  const bool before = e->admin;
  e->admin = admin;
  int rc = quor_apps_db_save(core);
  if (rc != QUOR_OK) e->admin = before;
  return rc;
}

// Returns the table's own setting, or nullptr if the app or the setting does not exist. Revoking
// the identity or resetting its contacts frees it, so do not keep the pointer.
quor_contact_setting* quor_app_contact_setting(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return nullptr;
  for (quor_contact_setting* s = e->settings; s; s = s->next)
    if (quor_id_equal(s->uid, uid)) return s;
  return nullptr;
}

// Stores the contact rule of one granted identity, replacing its mode and list together. A count
// above QUOR_APP_CONTACTS_MAX is cut to that limit without an error, and contacts is not read when
// the count is 0.
int quor_app_set_contacts(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32], int mode,
                          const uint8_t (*contacts)[32], int count) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  if (!quor_app_identity_granted(core, wsid, uid)) return QUOR_ERR_DENIED;
  if (count > QUOR_APP_CONTACTS_MAX) count = QUOR_APP_CONTACTS_MAX;
  if (count < 0) count = 0;
  // Holds the address of the link to the setting, so the same pointer serves to read it, unlink it
  // and put it back. It ends on the null link when no setting exists.
  quor_contact_setting** at = &e->settings;
  while (*at && !quor_id_equal((*at)->uid, uid)) at = &(*at)->next;
  // Each change is undone when the table cannot be stored, so the table stays
  // what the file holds.
  int rc = QUOR_OK;
  if (*at) {
    quor_contact_setting* s = *at;
    // Mode 0 with no contacts is stored as no setting at all. Asking for it when none exists
    // returns QUOR_OK without a save.
    if (mode == 0 && count == 0) {
      *at = s->next;
      rc = quor_apps_db_save(core);
      if (rc != QUOR_OK) *at = s;
      else quor_platform_free(s);
    } else {
      // A copy of the whole struct, including contacts and next, so a single assignment undoes the
      // change.
      const quor_contact_setting before = *s;
      s->mode = mode;
      s->contact_count = count;
      if (count) memcpy(s->contacts, contacts, static_cast<size_t>(count) * 32);
      rc = quor_apps_db_save(core);
      if (rc != QUOR_OK) *s = before;
    }
  } else if (mode != 0 || count != 0) {
    auto* s = static_cast<quor_contact_setting*>(quor_platform_malloc(sizeof(quor_contact_setting)));
    if (!s) return QUOR_ERR_NO_MEMORY;
    memset(s, 0, sizeof(*s));
    memcpy(s->uid, uid, 32);
    s->mode = mode;
    s->contact_count = count;
    if (count) memcpy(s->contacts, contacts, static_cast<size_t>(count) * 32);
    s->next = e->settings;
    e->settings = s;
    rc = quor_apps_db_save(core);
    if (rc != QUOR_OK) {
      e->settings = s->next;
      quor_platform_free(s);
    }
  }
  return rc;
}

// Answers whether the contact rule for luid lets the app see ruid. It does not check that luid is
// granted to the app; quor_app_peer_permitted does that first.
bool quor_app_contact_visible(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return false;
  if (e->admin) return true;
  quor_contact_setting* s = quor_app_contact_setting(core, wsid, luid);
  // Without a setting an ordinary app sees nobody.
  if (!s) return false;
  bool listed = false;
  for (int i = 0; i < s->contact_count; i++)
    if (quor_id_equal(s->contacts[i], ruid)) listed = true;
  // With only A listed, ALLOW shows A alone, DENY shows everyone but A, and ALL ignores the list.
  switch (s->mode) {
    case QUOR_CONTACTS_ALL: return true;
    case QUOR_CONTACTS_ALLOW: return listed;
    case QUOR_CONTACTS_DENY: return !listed;
    // The mode is a plain integer taken from the file or the caller, so an unknown value must hide
    // the contact.
    default: return false;
  }
}

// The full check for an app acting as luid towards ruid: admin passes, then the identity must be
// granted, then the contact rule decides.
bool quor_app_peer_permitted(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return false;
  if (e->admin) return true;
  if (!quor_app_identity_granted(core, wsid, luid)) return false;
  // An identity may reach itself without any contact rule.
  if (quor_id_equal(luid, ruid)) return true;
  return quor_app_contact_visible(core, wsid, luid, ruid);
}

// Adds a pin or updates the existing one. The triple luid, ruid, rhid identifies a pin within an
// app, so pinning again changes policy and priority instead of making a duplicate.
int quor_app_pin(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32],
                 const uint8_t rhid[32], uint8_t policy, uint8_t priority) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  int n = 0;
  for (quor_pin* p = e->pins; p; p = p->next, n++) {
    if (quor_id_equal(p->luid, luid) && quor_id_equal(p->ruid, ruid) && quor_id_equal(p->rhid, rhid)) {
      const uint8_t old_policy = p->policy, old_priority = p->priority;
      p->policy = policy;
      p->priority = priority;
      int rc = quor_apps_db_save(core);
      if (rc != QUOR_OK) {
        p->policy = old_policy;
        p->priority = old_priority;
      }
      return rc;
    }
  }
  // Checked after the search, so an app at its limit can still change the pins it has. The loop
  // has counted them in n.
  if (n >= QUOR_APP_PINS_MAX) {
    quor_platform_log("App has reached max pins limit (%d)", QUOR_APP_PINS_MAX);
    return QUOR_ERR_FULL;
  }
  auto* p = static_cast<quor_pin*>(quor_platform_malloc(sizeof(quor_pin)));
  if (!p) return QUOR_ERR_NO_MEMORY;
  memcpy(p->luid, luid, 32);
  memcpy(p->ruid, ruid, 32);
  memcpy(p->rhid, rhid, 32);
  p->policy = policy;
  p->priority = priority;
  p->next = e->pins;
  e->pins = p;
  int rc = quor_apps_db_save(core);
  // The new pin is still the head of the list, so undoing means moving the head on to its
  // successor.
  if (rc != QUOR_OK) {
    e->pins = p->next;
    quor_platform_free(p);
  }
  return rc;
}

// Removes the pin with exactly this triple. It is unlinked for the save and freed only once that
// succeeded; otherwise the link is put back.
int quor_app_unpin(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32],
                   const uint8_t rhid[32]) {
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!e) return QUOR_ERR_NOT_FOUND;
  for (quor_pin** p = &e->pins; *p; p = &(*p)->next) {
    if (quor_id_equal((*p)->luid, luid) && quor_id_equal((*p)->ruid, ruid) && quor_id_equal((*p)->rhid, rhid)) {
      quor_pin* gone = *p;
      *p = gone->next;
      int rc = quor_apps_db_save(core);
      if (rc != QUOR_OK) {
        *p = gone;
        return rc;
      }
      quor_platform_free(gone);
      return QUOR_OK;
    }
  }
  return QUOR_ERR_NOT_FOUND;

}

// Merges the pins of all apps into a new list with one pin per triple. The caller owns the copies
// and frees them with quor_app_pins_free; changing them does not affect the table.
quor_pin* quor_app_pins_collect(quor_core* core) {
  quor_pin* out = nullptr;
  for (quor_app_entry* e = core->apps; e; e = static_cast<quor_app_entry*>(e->hh.next)) {
    for (quor_pin* p = e->pins; p; p = p->next) {
      quor_pin* have = nullptr;
      for (quor_pin* q = out; q; q = q->next)
        if (quor_id_equal(q->luid, p->luid) && quor_id_equal(q->ruid, p->ruid) && quor_id_equal(q->rhid, p->rhid)) have = q;
      if (have) {
        // The lower value wins for each field by itself: policy 2, priority 5 merged with policy
        // 3, priority 1 gives 2 and 1, a pair that neither app asked for.
        if (p->policy < have->policy) have->policy = p->policy;
        if (p->priority < have->priority) have->priority = p->priority;
        continue;
      }
      auto* c = static_cast<quor_pin*>(quor_platform_malloc(sizeof(quor_pin)));
      // Without memory this pin is left out and the collection goes on with the others.
      if (!c) continue;
      *c = *p;
      // The struct copy also brought the next pointer of the app's own list, so it must be
      // overwritten before c joins the result.
      c->next = out;
      out = c;
    }
  }
  return out;
}

// For lists from quor_app_pins_collect; an app's own pins are freed with its entry. An empty list
// is fine.
void quor_app_pins_free(quor_pin* list) {
  while (list) {
    quor_pin* n = list->next;
    quor_platform_free(list);
    list = n;
  }
}
