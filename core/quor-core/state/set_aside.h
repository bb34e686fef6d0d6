// A state file that fails to load is moved out of the way before anything
// replaces it, under a name no later set-aside takes, and the person is told:
// a log line that names both files, and a record in the core that
// host.status answers with.
#pragma once

#include "quor-core/base/status.h"

struct quor_core;

// Sets `file` aside (quor_fs_set_aside), logs what it held (`holds`, e.g. "the
// identities and their private keys") and where it now is, and records it in
// core->set_aside. QUOR_OK, or the error of quor_fs_set_aside when it could
// not be moved (also logged: the next save would replace it).
int quor_state_set_aside(quor_core* core, const char* file, const char* holds);
// Records the copies that earlier runs set aside in the working directory
// (of quor.conf, quor_identity_db.cbor, quor_apps.db; at most 12, by name,
// leaving room for this run's) and logs each: a person who missed the first
// notice still hears of them.
void quor_state_find_set_aside(quor_core* core);
