// TCP as a link transport: the send function and descriptor cell of a TCP
// context, outgoing connections, and the select loop's side of the peer
// sockets. A relay or uTP transport provides the same: a send function of
// quor_conn_send_fn, its context in send_ctx, and a close (close_transport).
// Above the pool (link.h), below the handshake: what it reads goes to the
// pool's state machine, which hands it up.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

struct quor_core;
struct quor_connection;

// Writes what the socket takes now; the rest is left to the caller as pending
// output (never a busy retry). The count written, or -1 when the socket is dead.
int quor_host_fd_send(quor_connection* c, const uint8_t* data, size_t len);
// Opens an outgoing non-blocking TCP connection for the context; 0.
int quor_host_tcp_connect(quor_core* core, quor_connection* c, const uint8_t ip[4], uint16_t port);
// Descriptor of a TCP context, or -1.
int quor_connection_fd(const quor_connection* c);
// Closes the socket of a TCP context and frees its cell; nothing for others.
// The context's close_transport, set with its send function.
void quor_tcp_close_socket(quor_connection* c);

// Peer connections inside the select loop. Socket errors met here
// (getsockopt, accept, read) are logged and the loop goes on; a full send
// buffer is retried when the descriptor is writable. With read_links false
// the connected links are left unread (their output still flows), so TCP
// holds the peer back while the apps they feed are behind; their silence
// meanwhile is the core's own and does not count towards the ping timeout.
void quor_core_loop_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd, bool read_links);
void quor_core_loop_serve(quor_core* core, fd_set* rd, fd_set* wr);
// A TCP connection accepted by the listening socket for peer cores.
void quor_core_accept_peer(quor_core* core, int fd);
