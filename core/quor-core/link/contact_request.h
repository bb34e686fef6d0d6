// Contact requests between cores. A core that wants a contact opens a
// contact-request link (hello type 0x13) and, once its handshake is done,
// calls "contactRequest" on the peer's server "c2c insecure" with its signed
// certificate {data: export document, meta, signatures}. The asked core keeps
// the request pending (the list below, in arrival order) and answers only when
// a user accepts (an ack carrying its own certificate) or declines (error 123)
// through the contact operations of app/ops. The same exchange carries a join
// request (meta {type: "join-identity"}): the asked identity, in join mode,
// takes the joining device's signers, and the joining core claims its signer
// in the identity it receives and acts as that identity from then on.
//
// Trust: a certificate counts only when one of its signatures verifies with a
// signer it lists, and when that signer is the key that proved itself in the
// link's handshake (its signature of the handshake hash, kept on the link until
// the certificate arrives), so a copied certificate cannot be replayed by
// another core. An answer must come from the identity that was asked, and
// count only when it is proven by a key this core holds for that identity:
// a signer of the card it was given (identity.contact.request.send, or the
// announced key for nearby.contactRequest) or of the record it already holds.
// The side that answers the link must prove one of those keys in the
// handshake before it is sent the request at all.
//
// The sender hears what became of its request: identity.contact.request.send
// is answered once the request is out (true), or with the reason it is not:
// error 353 when the link failed before the request was out (no answer at the
// address, a refused or unfinished handshake; trying again may mend it), 354
// when the asked core refused the link for the requests it already holds
// (later may do), 352 when the side that answered holds no key of the card
// (or the card names an identity held here and none of its keys). A request that was sent and then dropped (refused by the asked core,
// which then closes the link; an answer not proven by the card's keys; a link
// that closed unanswered) signals "contactRequest.failed".
//
// A request that names a uid this core already holds is that identity's only
// when the key that proved it is one of the held record's signers. Otherwise
// it is kept apart, marked unknown_key: it closes no link, replaces no request
// and, accepted, touches neither the record nor the contacts. On the sending
// side likewise: for a uid this core holds, only the record's signers prove
// the answer, whatever the card says.
//
// Limits, so that strangers cannot fill the pool: at most
// QUOR_CONTACT_LINKS_MAX incoming contact-request links at once, and
// QUOR_CONTACT_LINKS_PER_SOURCE of them from one address (further hellos are
// refused by the handshake, link/handshake.h, with a frame the requesting
// core reports as error 354); every contact-request link, and with it its
// pending request, ends QUOR_CONTACT_REQUEST_TTL seconds after it was opened;
// a pending request ends when its link closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/link/handshake.h"
#include "quor-core/state/identity_db.h"

struct quor_core;
struct quor_connection;
struct quor_rpc_request;

constexpr uint32_t QUOR_CONTACT_REQUEST_TTL = 600;
constexpr size_t QUOR_CONTACT_META_MAX = 512;
constexpr size_t QUOR_CONTACT_CERT_MAX = 3072;

struct quor_contact_request {
  uint8_t luid[32];        // the local identity asked
  quor_identity identity;  // the requester, from its certificate (owns its hosts)
  uint8_t pubkey[32];      // the certificate's signer that proved the link
  uint8_t unknown_key;     // the uid is held here and pubkey is none of its signers
  uint8_t* meta;           // owned, nullptr when empty
  size_t meta_len;
  quor_rpc_request* request;  // the open contactRequest, answered by accept or decline
  uint32_t connection_id;     // the link it arrived on
  quor_contact_request* prev;
  quor_contact_request* next;
};

// The contactRequest operation on "c2c insecure", the one-second timer
// that ends contact-request links after their time, and the link hooks of
// this file: a request link this core opened is ready, a request link closed.
void quor_contact_requests_init(quor_core* core);

// A contact-request link this core opened has finished its handshake: sends
// the contactRequest with the local identity's certificate and the link's meta,
// when the answering side proved a key of the asked identity.
void quor_core_send_contact_request(quor_core* core, quor_connection* c);

// The pending request for (luid, ruid) proved by pubkey, or nullptr. Without
// a pubkey: the one whose key is known here, else the earliest.
quor_contact_request* quor_contact_request_find(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                                const uint8_t* pubkey = nullptr);
// Whether pubkey is a signer of the identity uid held here.
bool quor_contact_key_held(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32]);
// Takes a request out of the list (the caller frees it).
void quor_contact_request_unlink(quor_core* core, quor_contact_request* r);
void quor_contact_request_free(quor_contact_request* r);
// The link of a pending request, or nullptr when it is gone.
quor_connection* quor_contact_request_link(quor_core* core, const quor_contact_request* r);
// Answers the requester (data nullptr: the error 123 "Declining contact
// request."), then closes the link once the answer is out.
void quor_contact_request_answer(quor_core* core, quor_contact_request* r, const uint8_t* data, size_t len);

// The link closed: its pending request goes; a request this core sent that
// was not answered fails (the pool's contact_closed hook), unless it was not
// delivered yet and the card names another transport: a new link to that one
// takes over the request and the app's send.
void quor_contact_requests_connection_closed(quor_core* core, quor_connection* c);
// The local identity is gone: its pending requests go.
void quor_contact_requests_drop_luid(quor_core* core, const uint8_t luid[32]);

// Reads a certificate's export document into out (uid, name, signers, hosts);
// 0, -1 without a 32-byte uid, -2 without a name. out owns its hosts.
int quor_contact_cert_parse(const uint8_t* data, size_t len, quor_identity* out);
