// Datagrams from the direct path: STUN messages (with their integrity and
// fingerprint checks) and stream datagrams. The stream datagrams go into one
// live stream kept from input to input (made again only once it has died, so
// that inputs do not pay for a new stream's buffers), and into the core's
// pool of uTP sockets as datagrams arriving on ICE paths reach it (a SYN opens
// a socket for its path, the rest go to that path's stream). Neither reader
// may read past a datagram, and the streams must survive any sequence of
// well-formed headers.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/ice/stun.h"
#include "quor-core/utp/stream.h"
#include "quor-core/utp/utp.h"

namespace {

constexpr int kPaths = 8;

int quiet(const char*, va_list) { return 0; }
void drop(void*, const uint8_t*, size_t) {}
void read_all(void*, const uint8_t*, size_t) {}

quor_core core;
quor_stream* kept = nullptr;
uint64_t now = 1000000;
quor_utp_socket* paths[kPaths];
int path_slots[kPaths];  // the owners' slots the sockets name

quor_stream* live_stream() {
  if (kept && quor_stream_dead(kept)) {
    quor_stream_free(kept);
    kept = nullptr;
  }
  if (!kept) {
    quor_stream_header syn{};
    syn.type = QUOR_STREAM_SYN;
    syn.id = 7;
    syn.seq = 100;
    syn.window = 64;
    quor_stream_callbacks cb{drop, nullptr, read_all, nullptr, nullptr, nullptr};
    kept = quor_stream_accept(syn, 5000, cb, nullptr, now);
  }
  return kept;
}

void to_stream(uint8_t* d, size_t len) {
  quor_stream* s = live_stream();
  if (!s) return;
  if (len >= QUOR_STREAM_HEADER) {
    // Most inputs would fail on the id; give them the stream's own.
    d[4] = d[5] = d[6] = 0;
    d[7] = 7;
  }
  quor_stream_header h;
  if (quor_stream_parse(d, len, &h) == 0) quor_stream_input(s, h, now);
  now += 50000;
  uint64_t next = 0;
  quor_stream_tick(s, now, &next);
  if (len & 1) {
    static uint8_t payload[4 * QUOR_STREAM_MTU];
    memset(payload, 0xAB, sizeof payload);
    size_t n = len * 3 < sizeof payload ? len * 3 : sizeof payload;
    quor_stream_write(s, payload, n, now);
  }
}

void to_pool(int path, uint8_t* d, size_t len) {
  quor_utp_socket*& s = paths[path];
  if (s && (!s->in_use || !s->utp)) s = nullptr;
  if (!s) {
    s = quor_utp_ice_accept_input(&core, nullptr, &path_slots[path], static_cast<uint32_t>(path), d, len);
    return;
  }
  if (len >= QUOR_STREAM_HEADER && (d[0] & 0x0F) != QUOR_STREAM_SYN) {
    uint32_t id = quor_stream_id(s->utp);
    d[4] = static_cast<uint8_t>(id >> 24);
    d[5] = static_cast<uint8_t>(id >> 16);
    d[6] = static_cast<uint8_t>(id >> 8);
    d[7] = static_cast<uint8_t>(id);
  }
  quor_utp_ice_input(&core, s, d, len);
  if (len & 1) {
    uint8_t payload[QUOR_STREAM_MTU];
    memset(payload, 0xCD, sizeof payload);
    quor_utp_socket_write(s, payload, len < sizeof payload ? len : sizeof payload);
  }
  // An ended stream is given back, and its path may open another.
  if (quor_stream_dead(s->utp)) {
    quor_utp_socket_close(s);
    s = nullptr;
  }
}

}  // namespace

// Input: a run of datagrams, each led by two bytes: the top bit sends it to
// the pool (the next three bits name its path there), the low twelve bits
// are its length (up to 4095: past the 1200-byte limit too).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    quor_platform_install_host_hooks();
    quor_platform_set_vprintf(quiet);
    if (quor_utp_init(&core) != QUOR_OK) return 0;
    ready = true;
  }
  quor_stun_message m;
  if (quor_stun_parse(data, size, &m) == 0) {
    quor_stun_check_integrity(data, size, m, "0123456789012345678901");
    quor_stun_check_fingerprint(data, size, m);
  }

  size_t at = 0;
  while (at + 2 <= size) {
    const unsigned lead = static_cast<unsigned>(data[at]) << 8 | data[at + 1];
    at += 2;
    size_t n = lead & 0x0FFF;
    if (n > size - at) n = size - at;
    static uint8_t d[4096];
    memcpy(d, data + at, n);
    at += n;
    if (lead & 0x8000) {
      to_pool(static_cast<int>((lead >> 12) & 7), d, n);
    } else {
      to_stream(d, n);
    }
  }
  quor_utp_tick(&core);
  return 0;
}
