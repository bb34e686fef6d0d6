// Datagrams moved in batches: what one loop pass sends on a socket leaves in
// one sendmmsg (runs of one length segmented by the kernel, UDP_SEGMENT), and
// a read takes what is waiting, up to a batch, in one recvmmsg (runs
// coalesced by the kernel where the socket asked for it, UDP_GRO). On the
// direct path each datagram's trip through the kernel, not its copy, is what
// the stream pays for.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

constexpr int QUOR_DGRAM_BATCH = 32;
// Datagrams a queue holds before it is sent: room for two full segmented
// messages of stream packets (54 of 1200 bytes each), so that a pass that
// sends a lot makes few, large messages and few system calls.
constexpr int QUOR_DGRAM_QUEUED = 128;
constexpr size_t QUOR_DGRAM_QUEUED_MAX = 1500;  // longer datagrams go out alone
constexpr size_t QUOR_DGRAM_READ_MAX = 2048;

// Outgoing datagrams of one socket, in order. About 190 KiB: keep it off
// small stacks.
struct quor_dgram_queue {
  int count;
  sockaddr_in to[QUOR_DGRAM_QUEUED];
  uint16_t len[QUOR_DGRAM_QUEUED];
  uint8_t data[QUOR_DGRAM_QUEUED][QUOR_DGRAM_QUEUED_MAX];
};

// Queues one datagram for fd; a full queue is sent first, and a datagram too
// long to queue is sent at once after what is queued.
void quor_dgram_queue_send(quor_dgram_queue* q, int fd, const sockaddr_in& to, const uint8_t* d, size_t len);
// Sends what is queued: runs of equal-length datagrams to one address as one
// segmentation-offload message each where the kernel has it (UDP_SEGMENT),
// the others one a message. As with one sendto each, a full socket buffer
// loses what it does not take and a refused datagram loses only itself.
void quor_dgram_queue_flush(quor_dgram_queue* q, int fd);

// Asks the kernel to hand runs of datagrams from one sender over as one
// coalesced read (UDP_GRO); false where it cannot, and reads stay one
// datagram each.
bool quor_dgram_enable_gro(int fd);

constexpr int QUOR_DGRAM_GRO_MESSAGES = 4;       // coalesced reads per system call
constexpr size_t QUOR_DGRAM_GRO_BYTES = 65536;   // the most one coalesced read holds
constexpr int QUOR_DGRAM_ITEMS = 256;            // datagrams one read gives at most (64 a coalesced read)

// What one read took: count datagrams, each data[i] (len[i] bytes, into
// store) from from[i]. full: the read took as many messages as it asked for,
// so more may be waiting. 256 KiB: keep it off small stacks.
struct quor_dgram_batch {
  int count;
  bool full;
  sockaddr_in from[QUOR_DGRAM_ITEMS];
  size_t len[QUOR_DGRAM_ITEMS];
  const uint8_t* data[QUOR_DGRAM_ITEMS];
  uint8_t store[QUOR_DGRAM_GRO_MESSAGES * QUOR_DGRAM_GRO_BYTES];
};

// Reads what is waiting on fd without blocking: up to QUOR_DGRAM_BATCH
// datagrams, or with gro (the socket's coalescing on) up to
// QUOR_DGRAM_GRO_MESSAGES coalesced reads cut back into their datagrams.
// The count, 0 when nothing (or an ICMP error of an earlier datagram, which
// ends only this read) is there.
int quor_dgram_read(int fd, quor_dgram_batch* b, bool gro = false);
