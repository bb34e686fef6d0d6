// The host's side of links: the listening socket for peer cores, and the
// local IPv4 address. Called from the core's loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

// QUOR_OK, or QUOR_ERR_IO when fcntl refuses (logged).
[[nodiscard]] int quor_host_set_nonblocking(int fd);
// The listening socket for peer cores on the core's port (INADDR_ANY).
// QUOR_OK, or QUOR_ERR_IO when it cannot be made (logged).
int quor_host_server_listen(quor_core* core);
int quor_host_server_fd(quor_core* core);
void quor_host_local_ipv4(char* buf, size_t size);
// Up to max IPv4 addresses of this machine's interfaces that are up, loopback left out,
// as text (each up to 15 characters); their count.
int quor_host_local_ipv4_all(char (*out)[16], int max);
int quor_host_get_local_ip(quor_core* core, char* buf, size_t size);

// A transport text "[scheme://]a.b.c.d:port": the four address bytes and the
// port. QUOR_OK, or QUOR_ERR_BAD_DATA when it does not parse; then *bad_port
// (when given) tells whether the address was fine and the port was not.
int quor_parse_transport(const char* text, uint8_t ip[4], uint16_t* port, bool* bad_port = nullptr);
