/*
 * Keeps a constant list of the operations offered to apps and gives each core its own writable
 * copy, in which the handlers are filled in. Binding and reading both go through core_rows, which
 * makes that copy on first use and keeps it in core->app_ops, so later calls work on the same
 * rows. Modules bind by name, singly or in groups, before the server registers the table. The last
 * two functions serve handlers at request time: one finds the core behind a request, the other
 * decides whether the calling service may act for an identity.
 */
#include "quor-core/app/op_table.h"

#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/apps_db.h"

namespace {

// Takes name, signature, doc text and right. The handler starts as nullptr and the op entry empty
// because both belong to one core and are set in its copy, never in this const table. Signature
// and doc may both be nullptr, as in the host.config row.
#define ROW(n, a, d, r) {n, a, d, r, nullptr, {}}
// Each core copies this into its record on the first bind.
const quor_app_op_row table[] = {
    ROW("methods", "(void): string", nullptr, QUOR_RIGHT_ADMIN),
    ROW("signals", "(filter?: string): Signal", nullptr, QUOR_RIGHT_ANY),
    ROW("version", "(void): string", "Returns core version.", QUOR_RIGHT_ANY),
    ROW("permissions", "(void): Permissions", "Get this app's granted permissions.", QUOR_RIGHT_ANY),
    ROW("peer.send", "(peer: Peer, payload: Buffer): bool", "Send payload to peer.", QUOR_RIGHT_IDENTITY),
    ROW("peer.pin", "(luid: Uid, ruid: Uid, rhid: Hid, policy: string, priority?: int): bool",
        "Pin a peer — keep connected.", QUOR_RIGHT_IDENTITY),
    ROW("peer.unpin", "(luid: Uid, ruid: Uid, rhid: Hid): bool", "Remove a peer pin.", QUOR_RIGHT_IDENTITY),
    ROW("peer.pins", "(void): Pin[]", "List this app's peer pins.", QUOR_RIGHT_ANY),
    ROW("identity.signer.create", "(identityUid: Uid, name?: string): { signerId, pubkey }",
        "Create new signer for existing identity", QUOR_RIGHT_ADMIN),
    ROW("identity.signer.add", "(identityUid: Uid, pubkey: Buffer(32), name?: string): { added: bool }",
        "Add remote signer (no privkey) to identity. Idempotent.", QUOR_RIGHT_ADMIN),
    ROW("identity.export", "(uid: Uid): Document", nullptr, QUOR_RIGHT_ADMIN),
    ROW("identity.signer.remove", "(identityUid: Uid, signerId: Uid): bool",
        "Remove signer from identity (signer is destroyed)", QUOR_RIGHT_ADMIN),
    ROW("identity.sign", "(uid: Uid, document: Document, claim: Buffer): Document", nullptr, QUOR_RIGHT_IDENTITY),
    ROW("identity.verify", "(document: Document): Document", nullptr, QUOR_RIGHT_ANY),
    ROW("identity.verify.many", "(items: [uid, data, sign, signerId, claim?][]): (bool | null)[]",
        "Verify up to 256 signatures; null where the signer is not known here.", QUOR_RIGHT_ANY),
    ROW("identity.verifyGenesis", "(data: Buffer, sign: Buffer, claim: Buffer): bool",
        "Verify identity genesis using embedded pubkey.", QUOR_RIGHT_ANY),
    ROW("identity.verifyRaw", "(pubkey: Buffer(32), hash: Buffer(32), sign: Buffer(64), claim: Buffer): bool",
        "Verify signature with explicit pubkey. Admin only.", QUOR_RIGHT_ADMIN),
    ROW("identity.verify.response", "(id: int, result: bool): bool", "Respond to verify bridge request. Admin only.",
        QUOR_RIGHT_ADMIN),
    ROW("identity.create", "(name: string): { uid, data, signed }",
        "Create new identity. Returns genesis CBOR for ds.inject.", QUOR_RIGHT_ADMIN),
    ROW("identity.list", "(void): Identity[]", "List all identities (own + contacts).", QUOR_RIGHT_ANY),
    ROW("identity.get", "(uid: Uid): Identity", "Get identity with signers and contacts.", QUOR_RIGHT_IDENTITY),
    ROW("identity.update", "(uid: Uid, { name?, hosts? }): { success: bool }", "Update identity metadata or host list.",
        QUOR_RIGHT_ADMIN),
    ROW("identity.remove", "(uid: Uid): bool", "Remove identity and close all its connections.", QUOR_RIGHT_ADMIN),
    ROW("identity.contact.list", "(uid: Uid): Contact[]", "List contacts of an identity.", QUOR_RIGHT_ADMIN),
    ROW("identity.contact.import", "(document: Document): Contact", nullptr, QUOR_RIGHT_ADMIN),
    ROW("identity.contact.request.send", "(luid: Uid, contact: Contact): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("identity.contact.request.list", "(void): ContactRequest[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("identity.contact.request.accept", "(luid: Uid, ruid: Uid): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("identity.contact.request.decline", "(luid: Uid, ruid: Uid): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("identity.contact.add", "(luid: Uid, ruid: Uid): bool", "Directly add a contact (bypasses contact request flow).",
        QUOR_RIGHT_ADMIN),
    ROW("identity.join.enable", "(uid: Uid): void", "Enable join mode — allow other signers to join this identity.",
        QUOR_RIGHT_ADMIN),
    ROW("identity.join.disable", "(uid: Uid): void", "Disable join mode — reject join-identity requests.",
        QUOR_RIGHT_ADMIN),
    ROW("connection.list", "(void): Connection[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("connection.pool", "(void): PoolEntry[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("connection.apps", "(host: Host): App[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("connection.disconnect", "(id: number): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("connection.connect", "(luid: Buffer, ruid: Buffer, rhid?: Buffer): { attempts: number }",
        "Targeted connect attempt to a host. Counterpart of connection.disconnect.", QUOR_RIGHT_ADMIN),
    ROW("connection.disconnectAll", "(): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("connection.check", "(id: number): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("ice.list", "(void): IceConn[]",
        "List ICE connection pool slots — state, role, swap progress, peer UIDs. Admin only.", QUOR_RIGHT_ADMIN),
    ROW("relay.list", "(void): Relay[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("relay.add", "(relay: string): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("relay.remove", "(relay: string): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("nearby.list", "(void): Identity[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("nearby.clear", "(void): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("nearby.announce", "(void): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("nearby.contactRequest", "(luid: Uid, ruid: Uid, rhid: Hid, meta?: Buffer): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("dht.bootstrap", "(host: string, port: int): { success: bool }", nullptr, QUOR_RIGHT_ADMIN),
    ROW("dht.status", "(void): { state: string, goodNodes: int, ... }", nullptr, QUOR_RIGHT_ADMIN),
    ROW("dht.announce", "(void): { success: bool, announced: int }", nullptr, QUOR_RIGHT_ADMIN),
    ROW("dht.search", "(signerId: Buffer): { success: bool }", nullptr, QUOR_RIGHT_ADMIN),
    ROW("dht.mutable.list", "(start?: int): { count: int, items: [...], next?: int }", nullptr, QUOR_RIGHT_ADMIN),
    ROW("host.config", nullptr, nullptr, QUOR_RIGHT_ADMIN),
    ROW("host.get", "(void): { hid, name?, transports }", "Get host ID, name and direct transports.", QUOR_RIGHT_ADMIN),
    ROW("host.status", "(void): { setAside: [{ file, keptAs, earlier }] }",
        "State files that failed to load and the names they were kept under.", QUOR_RIGHT_ANY),
    ROW("host.setName", "(name: string): { success: bool }", "Set this host's display name.", QUOR_RIGHT_ADMIN),
    ROW("host.skipConnectionAcl", "(bool): string", nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.list", "(void): App[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.remove", "(wsid: Buffer): bool", "Remove app and its permissions.", QUOR_RIGHT_ADMIN),
    ROW("app.grantIdentity", "(wsid: Buffer, uid: Buffer): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.revokeIdentity", "(wsid: Buffer, uid: Buffer): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.setAdmin", "(wsid: Buffer, admin: bool): bool", nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.peers", "(wsid: Buffer): Peer[]", nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.setContacts", "(wsid: Buffer, uid: Buffer, settings: { mode: string, contacts?: Buffer[] }): bool",
        nullptr, QUOR_RIGHT_ADMIN),
    ROW("app.getContacts", "(wsid: Buffer, uid: Buffer): { mode: string, contacts: Buffer[] }", nullptr,
        QUOR_RIGHT_ADMIN),
    ROW("admin.request", "(type: string, motive?: string): { id: int }", "Request something from admin app.",
        QUOR_RIGHT_ANY),
    ROW("admin.response", "(id: int, success: bool, message?: string): bool",
        "Respond to an admin request (admin only).", QUOR_RIGHT_ADMIN),
};
#undef ROW

// Taken from the array itself, so the search in bind and the count handed to callers cannot drift
// from the rows. Each core's copy has the same length, so one constant serves them all.
constexpr int table_size = sizeof(table) / sizeof(table[0]);
// Stops the build when a row is added or removed without changing this number; one more operation
// means raising it to 68.
static_assert(table_size == 67);

// Returns the core's rows, creating them if this is the first call for that core. On nullptr
// nothing has been stored, so a later call tries the allocation again.
quor_app_op_row* core_rows(quor_core* core) {
  if (!core->app_ops) {
    auto* rows = static_cast<quor_app_op_row*>(quor_platform_malloc(sizeof table));
    if (!rows) return nullptr;
    // A flat copy is enough: the text pointers keep pointing at the string literals, which live as
    // long as the program, and only handler and op come to differ between cores.
    memcpy(rows, table, sizeof table);
    // Stored only after the copy is complete, so app_ops is either null or a full table.
    core->app_ops = rows;
  }
  // The address stays the same from call to call. That matters because each row holds the entry
  // linked into the server, so moving or reallocating the rows would leave those links dangling.
  return core->app_ops;
}

}  // namespace

// Looks the name up from the first row on and sets the handler in this core's copy only; other
// cores keep theirs. Fails with QUOR_ERR_NO_MEMORY when the copy cannot be made, before any name
// is compared.
int quor_core_app_op_bind(quor_core* core, const char* name, quor_rpc_handler handler) {
  quor_app_op_row* rows = core_rows(core);
  if (!rows) return QUOR_ERR_NO_MEMORY;
  for (int i = 0; i < table_size; i++) {
    quor_app_op_row& row = rows[i];
    // The whole name has to match, including case: "identity.verify" does not stop at
    // "identity.verify.many" or "identity.verifyRaw".
    if (strcmp(row.name, name) == 0) {
      // Binding the same name again replaces the earlier handler, and binding nullptr returns the
      // row to its unbound state.
      row.handler = handler;
      return QUOR_OK;
    }
  }
  return QUOR_ERR_NOT_FOUND;
}

// Binds the entries in order and does not stop at a failure. An empty group returns QUOR_OK
// without creating the core's rows.
int quor_core_app_op_bind_all(quor_core* core, const quor_app_op_binding* group, size_t count) {
  int rc = QUOR_OK;
  // A later success does not clear an earlier error, and a later error replaces it. For results
  // OK, NOT_FOUND, OK the group returns NOT_FOUND, with the first and third handlers bound.
  for (size_t i = 0; i < count; i++)
    if (int r = quor_core_app_op_bind(core, group[i].name, group[i].handler); r != QUOR_OK) rc = r;
  return rc;
}

// Gives out the live rows, not a snapshot, so what the caller writes into them is what later binds
// and reads see. Works before any bind too; every handler is then still nullptr.
quor_app_op_row* quor_core_app_op_table(quor_core* core, int* count) {
  quor_app_op_row* rows = core_rows(core);
  *count = rows ? table_size : 0;
  return rows;
}

// Goes through the server that received the request, so handlers need no global core and several
// cores can exist side by side.
quor_core* quor_app_request_core(quor_rpc_request* req) { return req->server->core; }

// Handlers call this before acting on uid. On false the 403 has already been sent, so the caller
// must simply return and not answer again.
bool quor_app_request_identity_permitted(quor_rpc_request* req, const uint8_t uid[32]) {
  quor_service_entry* s = req->service;
  // Admin is tested first, so an admin service passes for any uid without a lookup of its grants.
  if (s && s->admin) return true;
  // Grants are looked up by the service's wsid. A request without a service skips both tests and
  // is refused.
  if (s && quor_app_identity_granted(quor_app_request_core(req), s->wsid, uid)) return true;
  quor_rpc_server_error(req, 403, "Identity not granted");
  return false;
}
