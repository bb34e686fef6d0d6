// The service registry (at most 10 registered applications), what an
// application's messages mean (registration, "ready", the rest RPC), the
// signal mechanism ("signals" subscriptions) and the core-from-app RPC server.
// Above the app server (server.h), below peer notices, which hear of a ready
// or removed application through core->app_hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/base/core.h"
#include "quor-core/rpc/rpc.h"

// Empties the registry and installs the app server's hooks: a logged-in
// slot's messages come here, and a closed slot's service is removed.
void quor_service_registry_init(quor_core* core);
quor_service_entry* quor_service_registry_get(quor_core* core);
bool quor_service_entry_in_use(quor_core* core, const quor_service_entry* e);
void quor_service_register(quor_core* core, const uint8_t wsid[32], const char* name, const uint8_t* reg,
                           size_t len);
quor_service_entry* quor_service_find_by_wsid(quor_core* core, const uint8_t wsid[32]);
void quor_service_remove(quor_core* core, const uint8_t wsid[32]);
bool quor_service_identity_permitted(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]);

// One message of the app of wsid: its registration {wsid, name, protocols},
// {ready: true}, or else a request of the core-from-app server.
void quor_app_message_handler(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len);

// Signals: partial replies on open "signals" requests.
void quor_signals_op(quor_rpc_request* req, const uint8_t* args, size_t len);
// The word goes to the administrator applications; "identity" to every application.
void quor_core_signals_emit(quor_core* core, const char* word);
void quor_core_signals_emit_to_app(quor_core* core, const uint8_t wsid[32], const char* word);

// The core-from-app server: registers every bound operation of the table
// (bind the op groups first).
void quor_core_app_rpc_init(quor_core* core);
int quor_core_app_rpc_send(quor_rpc_request* req, const uint8_t* data, size_t len);
void quor_core_app_rpc_receive(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len);
void quor_core_app_rpc_end_service(quor_core* core, quor_service_entry* service);

// Tells application A about local application B as if it were a peer.
void quor_service_send_local_peer(quor_core* core, const uint8_t wsid_a[32], quor_service_entry* b, bool online);
