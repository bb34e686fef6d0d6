/*
 * Moves UDP datagrams in batches to save system calls. On the way out, datagrams are copied into a
 * queue, and a flush groups neighbours into segmented messages and hands them to sendmmsg. On the
 * way in, one recvmmsg fills a store, and coalesced reads are cut back into single datagrams that
 * point into it. Nothing here waits for the socket, and a flush empties the queue whether or not
 * the kernel took everything. A process-wide flag remembers that segmentation was refused, so
 * later flushes on any socket do without it.
 */
#include "quor-core/ice/datagrams.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>

#include <cerrno>
#include <cstring>

namespace {

// Segmentation offload: a run of datagrams of one length to one address
// (the last may be shorter) leaves as one message the kernel cuts up.
// Cleared for good the first time the kernel refuses it.
std::atomic<bool> g_segment_offload{true};
// Stays below 65507 bytes, the largest payload of a UDP datagram over IPv4.
constexpr size_t kSegmentBytesMax = 65000;
constexpr int kSegmentsMax = 64;  // what older kernels take in one message

bool same_to(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Room for one control message with a 16-bit segment size, aligned because it is accessed through
// a cmsghdr pointer.
struct segment_control {
  alignas(cmsghdr) uint8_t buf[CMSG_SPACE(sizeof(uint16_t))];
};

// Builds the messages for q: with offload, one per run. The number built.
int build_messages(quor_dgram_queue* q, mmsghdr* m, iovec* v, segment_control* ctl, int* first, bool offload) {
  int count = 0;
  for (int i = 0; i < q->count;) {
    int run = 1;
    size_t bytes = q->len[i];
    // The last test ends a run after its first shorter datagram, since the kernel cuts at one
    // fixed size. Lengths 1200, 1200, 500, 1200 to one address give a run of three and then a run
    // of one.
    while (offload && i + run < q->count && run < kSegmentsMax && same_to(q->to[i], q->to[i + run]) &&
           q->len[i + run] <= q->len[i] && bytes + q->len[i + run] <= kSegmentBytesMax &&
           q->len[i + run - 1] == q->len[i])
      bytes += q->len[i + run++];
    mmsghdr& h = m[count];
    memset(&h, 0, sizeof h);
    // The iovecs are indexed by datagram, not by message, so a run's pieces lie next to each other
    // from v[i] on.
    for (int k = 0; k < run; k++) v[i + k] = {q->data[i + k], q->len[i + k]};
    h.msg_hdr.msg_name = &q->to[i];
    h.msg_hdr.msg_namelen = sizeof q->to[i];
    h.msg_hdr.msg_iov = &v[i];
    h.msg_hdr.msg_iovlen = static_cast<size_t>(run);
    // A single datagram gets no control data. The flush relies on this to tell segmented messages
    // from plain ones.
    if (run > 1) {
      h.msg_hdr.msg_control = ctl[count].buf;
      h.msg_hdr.msg_controllen = sizeof ctl[count].buf;
      cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = q->len[i];
      memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    // Remembers which datagram each message starts with, so the flush can go back from a refused
    // message to its datagrams.
    first[count++] = i;
    i += run;
  }
  return count;
}

}  // namespace

void quor_dgram_queue_flush(quor_dgram_queue* q, int fd) {
  mmsghdr m[QUOR_DGRAM_QUEUED];
  iovec v[QUOR_DGRAM_QUEUED];
  segment_control ctl[QUOR_DGRAM_QUEUED];
  int first[QUOR_DGRAM_QUEUED];
  // One local copy decides for the whole flush. Relaxed order is enough because the flag guards no
  // other data.
  bool offload = g_segment_offload.load(std::memory_order_relaxed);
  int count = build_messages(q, m, v, ctl, first, offload);
  int at = 0;
  while (at < count) {
    // The kernel may take fewer messages than offered. It reports an error only when the first one
    // fails, so after an error m[at] is the message concerned.
    int r = sendmmsg(fd, m + at, static_cast<unsigned>(count - at), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      at += r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      break;
    } else if (r < 0 && offload && m[at].msg_hdr.msg_controllen && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // No offload here (an old kernel, or a device without checksum
      // offload): the rest goes out one datagram a message from now on.
      g_segment_offload = false;
      offload = false;
      // Datagrams before this one have already been dealt with. From here on, messages are rebuilt
      // under their datagram's index: with runs of three and two and the second refused, from is
      // 3, m[3] and m[4] are filled, and sending resumes at 3 with count 5.
      int from = first[at];
      for (int i = from; i < q->count; i++) {
        v[i] = {q->data[i], q->len[i]};
        memset(&m[i], 0, sizeof m[i]);
        m[i].msg_hdr.msg_name = &q->to[i];
        m[i].msg_hdr.msg_namelen = sizeof q->to[i];
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      at = from;
      count = q->count;
    } else {
      at++;  // this one was refused; the rest may still go
    }
  }
  q->count = 0;
}

void quor_dgram_queue_send(quor_dgram_queue* q, int fd, const sockaddr_in& to, const uint8_t* d, size_t len) {
  if (len > QUOR_DGRAM_QUEUED_MAX) {
    // What is queued goes first, so the long datagram does not overtake it.
    quor_dgram_queue_flush(q, fd);
    sendto(fd, d, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return;
  }
  if (q->count == QUOR_DGRAM_QUEUED) quor_dgram_queue_flush(q, fd);
  int i = q->count++;
  q->to[i] = to;
  q->len[i] = static_cast<uint16_t>(len);
  // The bytes are copied, so the caller may reuse its buffer at once. The length fits in 16 bits
  // because longer datagrams took the branch above.
  memcpy(q->data[i], d, len);
}

bool quor_dgram_enable_gro(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

int quor_dgram_read(int fd, quor_dgram_batch* b, bool gro) {
  static_assert(QUOR_DGRAM_BATCH * QUOR_DGRAM_READ_MAX <= sizeof b->store, "the plain reads fit the store");
  const int messages = gro ? QUOR_DGRAM_GRO_MESSAGES : QUOR_DGRAM_BATCH;
  const size_t room = gro ? QUOR_DGRAM_GRO_BYTES : QUOR_DGRAM_READ_MAX;
  mmsghdr m[QUOR_DGRAM_BATCH];
  iovec v[QUOR_DGRAM_BATCH];
  sockaddr_in from[QUOR_DGRAM_BATCH];
  alignas(cmsghdr) uint8_t ctl[QUOR_DGRAM_GRO_MESSAGES][CMSG_SPACE(sizeof(int))];
  for (int i = 0; i < messages; i++) {
    v[i] = {b->store + static_cast<size_t>(i) * room, room};
    memset(&m[i], 0, sizeof m[i]);
    m[i].msg_hdr.msg_name = &from[i];
    m[i].msg_hdr.msg_namelen = sizeof from[i];
    m[i].msg_hdr.msg_iov = &v[i];
    m[i].msg_hdr.msg_iovlen = 1;
    if (gro) {
      m[i].msg_hdr.msg_control = ctl[i];
      m[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
  }
  int n;
  do n = recvmmsg(fd, m, static_cast<unsigned>(messages), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  b->count = 0;
  // On an error n is -1, so full is false, the loop below does not run and the count returned is
  // 0.
  b->full = n == messages;
  for (int i = 0; i < n; i++) {
    // Only IPv4 senders are named in full; anything else reads as family 0.
    sockaddr_in sender = from[i];
    if (m[i].msg_hdr.msg_namelen < sizeof(sockaddr_in)) sender.sin_family = 0;
    // Without a size from the kernel, the whole read counts as one datagram.
    size_t total = m[i].msg_len, segment = total;
    if (gro) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m[i].msg_hdr); c; c = CMSG_NXTHDR(&m[i].msg_hdr, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<size_t>(size);
        }
    }
    const uint8_t* at = static_cast<const uint8_t*>(v[i].iov_base);
    // A truncated read (longer than the room) is dropped whole.
    if (m[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    // Cuts the read at the segment size: 3000 bytes with size 1200 give 1200, 1200 and 600. The
    // second condition lets an empty datagram through once, and the break below ends that case, as
    // a segment of 0 would never advance.
    for (size_t off = 0; off < total || (total == 0 && off == 0); off += segment) {
      if (b->count == QUOR_DGRAM_ITEMS) break;
      size_t len = total - off < segment ? total - off : segment;
      // Points into the batch's store, so the data lasts only until the next read into the same
      // batch.
      b->data[b->count] = at + off;
      b->len[b->count] = len;
      b->from[b->count] = sender;
      b->count++;
      if (total == 0) break;
    }
  }
  return b->count;
}
