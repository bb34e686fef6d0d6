// The identity, signer, contact and verification operations of the
// core-from-app server. Each handler answers exactly once (the verify bridge
// may answer in a later pass, when an admin app responds).
//
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;
struct quor_rpc_request;

// Binds the identity, signer, contact and verification operations into the
// core-from-app table by name; 0, or -1 when a name is not in the table.
int quor_identity_ops_bind(quor_core* core);

void quor_identity_create_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_list_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_get_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_update_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_remove_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_export_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_sign_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_signer_create_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_signer_add_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_signer_remove_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_join_enable_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_join_disable_op(quor_rpc_request* req, const uint8_t* args, size_t len);

void quor_identity_verify_op(quor_rpc_request* req, const uint8_t* args, size_t len);
// identity.verify.many [items]: each item [uid, data, sign, signerId,
// claim?] is checked as identity.verify checks it, at most
// QUOR_VERIFY_MANY_MAX items a request (else 345 "Too many items."). Answers
// an array of true / false / null, one per item in order; null where the
// core holds no such signer or the item is malformed, which the caller asks
// again through identity.verify (that road reaches the admin apps).
#define QUOR_VERIFY_MANY_MAX 256
void quor_identity_verify_many_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_verify_genesis_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_verify_raw_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_verify_response_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_import_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_list_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_add_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_request_send_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_request_list_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_request_accept_op(quor_rpc_request* req, const uint8_t* args, size_t len);
void quor_identity_contact_request_decline_op(quor_rpc_request* req, const uint8_t* args, size_t len);
