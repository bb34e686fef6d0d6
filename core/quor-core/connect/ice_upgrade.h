// Moving a relayed link onto a direct path: eight upgrade slots, each with an
// ICE agent (ice/) and a uTP stream over it (utp/). The two cores exchange
// their ICE descriptions with the core-to-core request "iceOffer" on the
// relayed link; once the stream is up, the side that wins the tie-break sends
// the 11-byte preamble ("Q." 0x14 and an 8-byte token derived from the link's
// keys), and both sides end the relay path with an empty frame flagged 0x21
// (the last frame) before their first frame on uTP. A side reads uTP bytes
// into the link only after the peer's last frame arrived on the relay, so no
// frame is lost or reordered; the link keeps its keys and nonces.
//
// Tie-break: luid against ruid as 32-byte strings; for one identity on two
// hosts, this host's id against the link's rhid. This core wins when the
// comparison is greater than 0: it keeps its offer, opens the stream and
// sends the preamble.
//
// A slot that fails, or sticks (gathering over 10 s, preamble or last frame
// unanswered for 10 s, not READY after 300 s), is reset by the tick and the
// upgrade is tried once more 5 s later, unless a direct link exists by then.
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;
struct quor_connection;
struct quor_ice_agent;
struct quor_utp_socket;
struct quor_rpc_request;
struct quor_rpc_client_entry;

constexpr int QUOR_ICE_SLOTS_MAX = 8;
constexpr size_t QUOR_ICE_PREAMBLE_LEN = 11;

enum quor_ice_slot_state : uint32_t {
  QUOR_ICE_IDLE = 0,
  QUOR_ICE_GATHERING = 1,
  QUOR_ICE_POLLING_ANSWER = 2,
  QUOR_ICE_CONNECTING = 3,
  QUOR_ICE_CONNECTED = 4,
  QUOR_ICE_READY = 5,
  QUOR_ICE_FAILED = 6,
  QUOR_ICE_CLOSED = 7,
};

enum quor_ice_upgrade_state : uint32_t {
  QUOR_UPGRADE_NONE = 0,
  QUOR_UPGRADE_SENT_PREAMBLE = 1,
  QUOR_UPGRADE_SENT_LAST = 2,
  QUOR_UPGRADE_COMPLETE = 3,
};

struct quor_ice_slot {
  quor_core* core;
  uint8_t in_use;
  uint32_t index;
  uint32_t ice_state;
  uint8_t luid[32], ruid[32];
  quor_ice_agent* agent;
  quor_utp_socket* utp_sock;
  quor_connection* swapped_conn;
  uint8_t initiator;
  uint32_t created_at;
  quor_rpc_request* offer_request;      // answerer: the peer's iceOffer, answered when gathering ends
  quor_rpc_client_entry* offer_entry;   // initiator: our iceOffer waiting for its answer
  uint8_t awaiting_utp_accept;
  uint8_t pending_close;
  uint32_t retry_count;
  uint32_t upgrade_state;
  uint8_t outgoing_swapped, incoming_swapped;
  uint8_t* pre_swap_buf;
  uint64_t pre_swap_len, pre_swap_cap;
  uint8_t token[8];
  quor_connection* relay_conn;
  uint32_t relay_conn_id;
  quor_connection* upgrade_conn;
  uint32_t upgrade_conn_id;
  uint32_t upgrade_at;
  uint8_t preamble[QUOR_ICE_PREAMBLE_LEN];
  uint32_t preamble_len;
};

// A retry waiting for its time (one per slot at most).
struct quor_ice_retry {
  bool in_use;
  uint8_t luid[32], ruid[32];
  quor_connection* relay_conn;
  uint32_t relay_conn_id;
  uint32_t count;
  uint32_t due;  // core clock
};

// The eight slots and the retry table; QUOR_OK or QUOR_ERR_NO_MEMORY.
int quor_ice_slots_init(quor_core* core);
// As initiator, for a relayed link; 0 when started or a slot for the pair
// exists, -1 otherwise (no slot or agent free, gathering refused).
int quor_ice_upgrade_start(quor_core* core, quor_connection* c);
// The core-to-core operation "iceOffer" (args [offer text]); answers later,
// when this side's gathering ends.
void quor_ice_offer_op(quor_rpc_request* req, const uint8_t* args, size_t len);

quor_ice_slot* quor_ice_slot_find(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
void quor_ice_slot_reset(quor_core* core, quor_ice_slot* slot);
// The link is closing (pool's close path).
void quor_ice_connection_closed(quor_core* core, quor_connection* c);
// Every slot waiting to answer an offer gives up (a relay control connection
// closed) and answers the offer with 500 "Failed to start ICE".
void quor_ice_fail_pending_offers(quor_core* core);
// Pauses (false) or resumes reading on every link that runs over uTP, as the
// loop leaves TCP links unread while an app is behind; a paused link counts
// as heard from, so its silence does not close it.
void quor_ice_links_set_reading(quor_core* core, bool reading);
// A last frame arrived on the relay path of c.
void quor_ice_on_last_frame(quor_core* core, quor_connection* c);
// Every loop pass: resets, time-outs, the one retry; then the uTP streams.
void quor_ice_tick(quor_core* core);

const char* quor_ice_state_name(uint32_t state);
const char* quor_ice_upgrade_state_name(uint32_t state);
// The 8-byte token of a link: SHA-256 over tx_key XOR rx_key, first 8 bytes.
void quor_ice_token(const quor_connection* c, uint8_t out[8]);
