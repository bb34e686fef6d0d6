// The operation table of the core-from-app server: 66 operations in a fixed
// order with their signature, doc text and right, one copy per core record.
// Handlers are bound by name by the module that implements them; an operation without a handler is not
// registered, so it answers 8 "Command not found or permission denied.".
#pragma once

#include <cstddef>

#include "quor-core/rpc/rpc.h"

enum quor_app_right { QUOR_RIGHT_ANY = 0, QUOR_RIGHT_ADMIN = 1, QUOR_RIGHT_IDENTITY = 2 };

struct quor_app_op_row {
  const char* name;
  const char* args;  // signature, or nullptr
  const char* doc;   // or nullptr
  quor_app_right right;
  quor_rpc_handler handler;  // nullptr until bound
  quor_rpc_op op;            // the entry linked into the server
};

// Binds a handler to the operation of that name; QUOR_OK, or QUOR_ERR_NOT_FOUND for an unknown name.
// Call before quor_core_app_rpc_init registers the table.
int quor_core_app_op_bind(quor_core* core, const char* name, quor_rpc_handler handler);
// Binds a group of operations; QUOR_OK, or QUOR_ERR_NOT_FOUND when any name is
// unknown (the known ones are bound all the same).
struct quor_app_op_binding {
  const char* name;
  quor_rpc_handler handler;
};
int quor_core_app_op_bind_all(quor_core* core, const quor_app_op_binding* group, size_t count);
// The core's rows (nullptr and *count 0 when memory runs out).
quor_app_op_row* quor_core_app_op_table(quor_core* core, int* count);

// Identity-grant check for handlers: admin services pass, others need the
// uid granted. Answers 403 "Identity not granted" itself when refused.
bool quor_app_request_identity_permitted(quor_rpc_request* req, const uint8_t uid[32]);
// The core of a request of the core-from-app server.
quor_core* quor_app_request_core(quor_rpc_request* req);
