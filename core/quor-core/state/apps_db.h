// The app permission store: what every application that ever registered may
// do (admin flag, granted identities, contact settings, pins), keyed by its
// 32-byte wsid and written whole to quor_apps.db after every change.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uthash.h>

#include "quor-core/base/status.h"

struct quor_core;

constexpr const char* QUOR_APPS_FILE = "quor_apps.db";
constexpr int QUOR_APP_NAME_MAX = 31;
constexpr int QUOR_APP_IDENTITIES_MAX = 8;
constexpr int QUOR_APP_CONTACTS_MAX = 32;
constexpr int QUOR_APP_PINS_MAX = 32;

enum quor_contact_mode { QUOR_CONTACTS_NONE = 0, QUOR_CONTACTS_ALL = 1, QUOR_CONTACTS_ALLOW = 2, QUOR_CONTACTS_DENY = 3 };

struct quor_contact_setting {
  uint8_t uid[32];
  int mode;
  uint8_t contacts[QUOR_APP_CONTACTS_MAX][32];
  int contact_count;
  quor_contact_setting* next;
};

struct quor_pin {
  uint8_t luid[32], ruid[32], rhid[32];
  uint8_t policy;  // 0 always, 1 eager
  uint8_t priority;
  quor_pin* next;
};

struct quor_app_entry {
  uint8_t wsid[32];
  char name[QUOR_APP_NAME_MAX + 1];
  bool admin;
  uint8_t identities[QUOR_APP_IDENTITIES_MAX][32];
  int identity_count;
  quor_contact_setting* settings;
  quor_pin* pins;
  UT_hash_handle hh;
};

// QUOR_OK (also for a missing, empty or malformed file), QUOR_ERR_NO_MEMORY, or
// QUOR_ERR_IO for a short read. A file that does not load whole is set aside
// (state/set_aside.h) and what could be read of it is kept.
int quor_apps_db_load(quor_core* core);
// QUOR_OK, QUOR_ERR_NO_MEMORY, QUOR_ERR_FULL, or QUOR_ERR_IO when the file cannot be replaced.
int quor_apps_db_save(quor_core* core);
quor_app_entry* quor_app_find(quor_core* core, const uint8_t wsid[32]);
int quor_apps_count(quor_core* core);
int quor_apps_admin_count(quor_core* core);
// name may be nullptr. An admin request is honoured only while no entry is admin.
// An entry that cannot be stored is kept for this run (its registration goes
// on) and logged.
quor_app_entry* quor_app_get_or_create(quor_core* core, const uint8_t wsid[32], const char* name, bool admin_request);
bool quor_app_identity_granted(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
// The changes below save the table and answer QUOR_OK; QUOR_ERR_NOT_FOUND for an
// unknown app (or a revoked identity, an unpinned peer that is not there),
// QUOR_ERR_FULL at 8 identities or 32 pins, QUOR_ERR_DENIED for contact settings
// of an identity not granted, QUOR_ERR_NO_MEMORY; or what quor_apps_db_save
// answered when the table could not be stored (the change is then undone, so
// the table stays what the file holds).
int quor_app_grant_identity(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]);

int quor_app_revoke_identity(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
int quor_app_remove(quor_core* core, const uint8_t wsid[32]);
// QUOR_OK, or QUOR_ERR_NOT_FOUND when the app has no entry.
int quor_app_set_admin(quor_core* core, const uint8_t wsid[32], bool admin);
int quor_app_set_contacts(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32], int mode,
                          const uint8_t (*contacts)[32], int count);
quor_contact_setting* quor_app_contact_setting(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
bool quor_app_contact_visible(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32]);
bool quor_app_peer_permitted(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32]);
int quor_app_pin(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32],
                 const uint8_t rhid[32], uint8_t policy, uint8_t priority);
int quor_app_unpin(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32], const uint8_t ruid[32],
                   const uint8_t rhid[32]);
// All apps' pins merged by peer: "always" wins, the smallest priority wins.
quor_pin* quor_app_pins_collect(quor_core* core);
void quor_app_pins_free(quor_pin* list);
// Frees the whole table (tests and reload).
void quor_apps_db_clear(quor_core* core);
