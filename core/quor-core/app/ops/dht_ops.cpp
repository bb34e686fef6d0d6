/*
 * Turns requests from an admin application into quor_dht_ calls and packs the results into CBOR
 * maps sent back through ack_map. Handlers read their arguments first and refuse a bad one with
 * code 307 before touching the DHT. Announce and search need a ready DHT, bootstrap creates it
 * when it is absent, and status and the list work without the ready check. Announce may be
 * answered later, from a callback that holds the request pointer; the others answer before they
 * return. No state is kept here between requests: a caller that pages through the list sends the
 * next start index itself.
 */
#include "quor-core/app/ops/dht_ops.h"

#include <cstdint>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/dht/dht.h"

using namespace quor_op_args;

namespace {

// Goes together with kPageItems: 200 items of 70 bytes would still fit (14000), 300 would not
// (21000).
constexpr size_t kReplyMax = 16384;
constexpr int kPageItems = 100;  // about 70 bytes each: a page always fits kReplyMax

void ack_map(quor_rpc_request* req, quor_cbor_writer* w) { ack_or(req, w, 303, "Failed writing response."); }

// 0 when the DHT runs and is ready; else answers the request itself.
bool ready_or_error(quor_rpc_request* req) {
  // A false result means that the request has its answer, so the caller must return without
  // sending another.
  quor_core* core = core_of(req);
  if (!core->dht) {
    quor_rpc_server_error(req, 500, "DHT not initialized.");
    return false;
  }
  if (quor_dht_state(core) != QUOR_DHT_READY) {
    quor_rpc_server_error(req, 500, "DHT not ready.");
    return false;
  }
  return true;
}

// Leaves out ready_or_error because this is the call that gets a DHT going. A bootstrap that fails
// to start is still an ack, with success false; errors are kept for bad arguments and a failed
// init.
void op_bootstrap(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  char host[256];
  int rc = arg_text(args, len, 0, host, sizeof host, nullptr);
  if (rc == QUOR_ERR_ARG) return quor_rpc_server_error(req, 307, "Argument 0 (host) must be string.");
  if (rc != 0) return quor_rpc_server_error(req, 307, "Failed to read host string.");
  arg a1 = get(args, len, 1);
  uint64_t port = 0;
  bool negative = false;
  if (a1.type() != CBOR_TYPE_INTEGER) return quor_rpc_server_error(req, 307, "Argument 1 (port) must be int.");
  // The sign comes back apart from the magnitude, so -5 would otherwise pass as port 5.
  if (quor_cbor_value_get_int_parts(&a1.value, &port, &negative) != 0 || negative)
    return quor_rpc_server_error(req, 307, negative ? "Argument 1 (port) must be int." : "Failed to read port.");
  if (port < 1 || port > 65535) return quor_rpc_server_error(req, 307, "Invalid port number.");
  if (!core->dht && quor_dht_init(core, 0) != 0) return quor_rpc_server_error(req, 500, "Failed to initialize DHT.");
  bool ok = quor_dht_bootstrap(core, host, static_cast<uint16_t>(port)) == 0;
  uint8_t buf[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bool(&w, "success", ok);
  ack_map(req, &w);
}

// The names stand in the order of the state numbers: 3 gives "ready", 5 or -1 gives "unknown". A
// new state needs its name at its own index and a higher bound.
const char* state_name(int s) {
  static const char* names[] = {"uninit", "starting", "bootstrapping", "ready", "error"};
  return s >= 0 && s <= 4 ? names[s] : "unknown";
}

// Asks for no ready DHT, since a state such as "starting" is just what the caller wants to learn.
void op_status(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = core_of(req);
  int good = 0, dubious = 0, cached = 0;
  quor_dht_node_counts(core, &good, &dubious, &cached);
  uint8_t buf[128];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "state", state_name(quor_dht_state(core)));
  quor_cbor_put_int(&w, "goodNodes", good);
  quor_cbor_put_int(&w, "dubiousNodes", dubious);
  quor_cbor_put_int(&w, "cachedNodes", cached);
  ack_map(req, &w);
}

void answer_announce(quor_rpc_request* req, int kept) {
  uint8_t buf[48];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bool(&w, "success", kept > 0);
  quor_cbor_put_int(&w, "announced", kept > 0 ? kept : 0);
  ack_map(req, &w);
}

// Runs when the puts have ended, by which time the server or the request may be gone. The request
// pointer is used only once the server confirms that it is still open.
void announce_done(quor_core* core, void* user, int kept) {
  auto* req = static_cast<quor_rpc_request*>(user);
  if (core->app_rpc && quor_rpc_server_request_open(core->app_rpc, req)) answer_announce(req, kept);
}

// Answered once the puts end: "announced" counts the records some node said it kept.
void op_announce(quor_rpc_request* req, const uint8_t*, size_t) {
  if (!ready_or_error(req)) return;
  // A positive result leaves the answer to announce_done. Zero or less is answered here with
  // success false and announced 0.
  if (quor_dht_announce(core_of(req), announce_done, req) <= 0) answer_announce(req, 0);
}

void op_search(quor_rpc_request* req, const uint8_t* args, size_t len) {
  if (!ready_or_error(req)) return;
  arg a0 = get(args, len, 0);
  if (!a0.is_bytes()) return quor_rpc_server_error(req, 307, "Argument 0 (signerId) must be Buffer.");
  // Null unless the value is exactly 32 bytes long, which is why type and length get separate
  // messages.
  const uint8_t* key = a0.bytes_of(32);
  if (!key) return quor_rpc_server_error(req, 307, "Argument 0 (signerId) must be Buffer(32).");
  bool ok = quor_dht_search(core_of(req), key) == 0;
  uint8_t buf[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bool(&w, "success", ok);
  ack_map(req, &w);
}

int list_item(void* user, const quor_dht_mutable_item* item) {
  auto* w = static_cast<quor_cbor_writer*>(user);
  // The longest CBOR unsigned integer is one head byte and eight value bytes. A seq of 7 takes one
  // byte, 300 takes three; enc.len passes on just the bytes used.
  uint8_t seq[9];
  quor_cbor_encoder enc;
  quor_cbor_enc_init(&enc, seq, sizeof seq);
  quor_cbor_enc_uint(&enc, item->seq);
  quor_cbor_open_map_element(w);
  quor_cbor_put_bytes(w, "target", item->target, 32);
  quor_cbor_put_raw(w, "seq", seq, enc.len);
  quor_cbor_put_int(w, "blobLen", static_cast<int32_t>(item->blob_len));
  quor_cbor_put_int64(w, "time", static_cast<int64_t>(item->time));
  quor_cbor_close(w);
  return w->error != 0;  // stop once the reply is full
}

// One page of the list: the items from index start on, at most kPageItems.
struct list_page {
  quor_cbor_writer* w;
  int index, start, written;
};

// A nonzero result ends the walk. With start 100, the items at index 0 to 99 are passed over and
// the one at 100 is the first written; after 100 written items the next one stops the walk.
int page_item(void* user, const quor_dht_mutable_item* item) {
  auto* p = static_cast<list_page*>(user);
  if (p->index++ < p->start) return 0;
  if (p->written == kPageItems) return 1;
  p->written++;
  return list_item(p->w, item);
}

// (start?): { count, items, next? }; next is the start of the following page.
void op_mutable_list(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  uint64_t start = 0;
  arg a0 = get(args, len, 0);
  // A null argument counts as absent and gives the first page. The INT32_MAX limit keeps the later
  // cast to int exact.
  if (a0.present && a0.type() != CBOR_TYPE_NULL) {
    bool negative = false;
    if (a0.type() != CBOR_TYPE_INTEGER || quor_cbor_value_get_int_parts(&a0.value, &start, &negative) != 0 ||
        negative || start > INT32_MAX)
      return quor_rpc_server_error(req, 307, "Argument 0 (start) must be a non-negative int.");
  }
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(kReplyMax));
  if (!buf) return quor_rpc_server_error(req, 303, "Failed writing response.");
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, kReplyMax);
  // Without a callback the list call just yields the total, which must be known before the items
  // to come first in the reply.
  int count = quor_dht_mutable_list(core, nullptr, nullptr);
  quor_cbor_put_int(&w, "count", count);
  quor_cbor_open_array(&w, "items");
  list_page page{&w, 0, static_cast<int>(start), 0};
  quor_dht_mutable_list(core, page_item, &page);
  quor_cbor_close_array(&w);
  // With 250 items, start 100 and 100 written give next 200; start 200 and 50 written reach 250,
  // so next is left out. The 64-bit sum cannot overflow for a start near INT32_MAX.
  if (static_cast<int64_t>(start) + page.written < count) quor_cbor_put_int64(&w, "next", static_cast<int64_t>(start) + page.written);
  ack_map(req, &w);
  quor_platform_free(buf);
}

}  // namespace

int quor_dht_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"dht.bootstrap", op_bootstrap}, {"dht.status", op_status},
      {"dht.announce", op_announce},   {"dht.search", op_search},
      {"dht.mutable.list", op_mutable_list},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
