// Datagrams from the direct path: STUN messages (with their integrity and
// fingerprint checks) and stream datagrams, the latter fed into a live
// stream. Neither reader may read past a datagram, and the stream must
// survive any sequence of well-formed headers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/ice/stun.h"
#include "quor-core/utp/stream.h"

namespace {

void drop(void*, const uint8_t*, size_t) {}
void read_all(void*, const uint8_t*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quor_platform_install_host_hooks();
  quor_stun_message m;
  if (quor_stun_parse(data, size, &m) == 0) {
    quor_stun_check_integrity(data, size, m, "0123456789012345678901");
    quor_stun_check_fingerprint(data, size, m);
  }

  // The input as a run of datagrams, each led by a one-byte length.
  quor_stream_header syn{};
  syn.type = QUOR_STREAM_SYN;
  syn.id = 7;
  syn.seq = 100;
  syn.window = 64;
  quor_stream_callbacks cb{drop, nullptr, read_all, nullptr, nullptr, nullptr};
  uint64_t now = 1000000;
  quor_stream* s = quor_stream_accept(syn, 5000, cb, nullptr, now);
  if (!s) return 0;
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    uint8_t d[QUOR_STREAM_MTU];
    size_t len = n < sizeof d ? n : sizeof d;
    memcpy(d, data + at, len);
    at += n;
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
      uint8_t payload[3000];
      memset(payload, 0xAB, sizeof payload);
      quor_stream_write(s, payload, len * 3, now);
    }
  }
  quor_stream_free(s);
  return 0;
}
