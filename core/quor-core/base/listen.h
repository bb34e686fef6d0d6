// The core's TCP listening sockets (the peer port, the app ports): one way to
// make them, whose failure is a status for the caller, never the process's end.
#pragma once

#include <cstdint>

// A socket listening on ipv4:port (host byte order, INADDR_ANY or
// INADDR_LOOPBACK; port 0 takes a free one), non-blocking, close-on-exec,
// with SO_REUSEADDR. Its descriptor, or QUOR_ERR_IO with the failing call
// logged after `what`.
int quor_listen_tcp(uint32_t ipv4, uint16_t port, const char* what);
