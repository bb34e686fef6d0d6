#include "quor-core/ice/datagrams.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

void quor_dgram_queue_flush(quor_dgram_queue* q, int fd) {
  mmsghdr m[QUOR_DGRAM_BATCH];
  iovec v[QUOR_DGRAM_BATCH];
  for (int i = 0; i < q->count; i++) {
    v[i] = {q->data[i], q->len[i]};
    memset(&m[i], 0, sizeof m[i]);
    m[i].msg_hdr.msg_name = &q->to[i];
    m[i].msg_hdr.msg_namelen = sizeof q->to[i];
    m[i].msg_hdr.msg_iov = &v[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  int at = 0;
  while (at < q->count) {
    int r = sendmmsg(fd, m + at, static_cast<unsigned>(q->count - at), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      at += r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      break;
    } else {
      at++;  // this one was refused; the rest may still go
    }
  }
  q->count = 0;
}

void quor_dgram_queue_send(quor_dgram_queue* q, int fd, const sockaddr_in& to, const uint8_t* d, size_t len) {
  if (len > QUOR_DGRAM_QUEUED_MAX) {
    quor_dgram_queue_flush(q, fd);
    sendto(fd, d, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return;
  }
  if (q->count == QUOR_DGRAM_BATCH) quor_dgram_queue_flush(q, fd);
  int i = q->count++;
  q->to[i] = to;
  q->len[i] = static_cast<uint16_t>(len);
  memcpy(q->data[i], d, len);
}

int quor_dgram_read(int fd, quor_dgram_batch* b) {
  mmsghdr m[QUOR_DGRAM_BATCH];
  iovec v[QUOR_DGRAM_BATCH];
  for (int i = 0; i < QUOR_DGRAM_BATCH; i++) {
    v[i] = {b->data[i], sizeof b->data[i]};
    memset(&m[i], 0, sizeof m[i]);
    m[i].msg_hdr.msg_name = &b->from[i];
    m[i].msg_hdr.msg_namelen = sizeof b->from[i];
    m[i].msg_hdr.msg_iov = &v[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do n = recvmmsg(fd, m, QUOR_DGRAM_BATCH, MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  b->count = n > 0 ? n : 0;
  for (int i = 0; i < b->count; i++) {
    b->len[i] = m[i].msg_len;
    // Only IPv4 senders are named in full; anything else reads as family 0.
    if (m[i].msg_hdr.msg_namelen < sizeof(sockaddr_in)) b->from[i].sin_family = 0;
  }
  return b->count;
}
