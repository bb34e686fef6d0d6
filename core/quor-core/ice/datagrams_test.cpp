// Batched datagram I/O between two UDP sockets on loopback.
#include "quor-core/ice/datagrams.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

int bound_socket(sockaddr_in* out) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *out = a;
  return fd;
}

// Sends the datagrams through one queue (runs of one length leave segmented
// where the kernel can) and reads until all arrived or nothing comes.
std::vector<std::vector<uint8_t>> send_and_read(const std::vector<std::vector<uint8_t>>& sent, bool gro) {
  sockaddr_in from{}, to{};
  int tx = bound_socket(&from), rx = bound_socket(&to);
  std::vector<std::vector<uint8_t>> got;
  if (tx < 0 || rx < 0) return got;
  if (gro) {
    EXPECT_TRUE(quor_dgram_enable_gro(rx));
  }
  auto q = std::make_unique<quor_dgram_queue>();
  q->count = 0;
  for (const auto& d : sent) quor_dgram_queue_send(q.get(), tx, to, d.data(), d.size());
  quor_dgram_queue_flush(q.get(), tx);
  auto b = std::make_unique<quor_dgram_batch>();
  while (got.size() < sent.size()) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    int n = quor_dgram_read(rx, b.get(), gro);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(b->from[i].sin_port, from.sin_port);
      got.emplace_back(b->data[i], b->data[i] + b->len[i]);
    }
  }
  close(tx);
  close(rx);
  return got;
}

}  // namespace

// Runs of full-size datagrams with shorter ones between them, then a long
// run of small ones, read with and without the kernel's coalescing: each
// arrives once, whole and in order.
TEST(Datagrams, RunsOfEqualDatagramsArriveWholeWithOrWithoutCoalescing) {
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 300; i++) {
    size_t len = i % 41 == 40 ? 16 + static_cast<size_t>(i % 7) : 1200;
    std::vector<uint8_t> d(len);
    for (size_t k = 0; k < len; k++) d[k] = static_cast<uint8_t>(i * 13 + k);
    sent.push_back(d);
  }
  // A run of small ones longer than one message may carry.
  for (int i = 0; i < 100; i++) sent.push_back(std::vector<uint8_t>(24, static_cast<uint8_t>(i)));
  for (bool gro : {false, true}) EXPECT_EQ(send_and_read(sent, gro), sent) << (gro ? "coalesced" : "plain");
}

// More than a batch, one too long to queue among them: everything arrives
// once, in the order it was sent, with its length and its sender.
TEST(Datagrams, QueuedBurstArrivesInOrderThroughBatchedReads) {
  sockaddr_in from{}, to{};
  int tx = bound_socket(&from), rx = bound_socket(&to);
  ASSERT_GE(tx, 0);
  ASSERT_GE(rx, 0);
  std::vector<std::vector<uint8_t>> sent;
  auto q = std::make_unique<quor_dgram_queue>();
  q->count = 0;
  for (int i = 0; i < QUOR_DGRAM_QUEUED + 3 * QUOR_DGRAM_BATCH + 5; i++) {
    size_t len = i == 40 ? QUOR_DGRAM_QUEUED_MAX + 300 : 1 + static_cast<size_t>(i * 37) % 1200;
    std::vector<uint8_t> d(len, static_cast<uint8_t>(i));
    d[0] = static_cast<uint8_t>(i);
    quor_dgram_queue_send(q.get(), tx, to, d.data(), d.size());
    sent.push_back(d);
  }
  EXPECT_GT(q->count, 0);  // the tail waits for the flush
  quor_dgram_queue_flush(q.get(), tx);
  EXPECT_EQ(q->count, 0);

  auto b = std::make_unique<quor_dgram_batch>();
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < sent.size()) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    int n = quor_dgram_read(rx, b.get());
    ASSERT_LE(n, QUOR_DGRAM_BATCH);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(b->from[i].sin_port, from.sin_port);
      got.emplace_back(b->data[i], b->data[i] + b->len[i]);
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(quor_dgram_read(rx, b.get()), 0);  // empty: no datagram, no wait
  close(tx);
  close(rx);
}
