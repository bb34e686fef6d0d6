// The host port: the core's sockets for peer cores and local discovery, and
// the local IPv4 address. Called from the core's loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

constexpr uint16_t QUOR_NEARBY_PORT = 9090;

// perror(message), then exit status 0.
[[noreturn]] void error(const char* message);
void quor_host_set_nonblocking(int fd);
// The listening socket for peer cores on the core's port (INADDR_ANY).
void setup_quor_server(quor_core* core);
int quor_host_server_fd();
// The local-discovery socket on UDP 9090, or -1.
void quor_host_nearby_listen();
int quor_host_nearby_fd();
void quor_host_nearby_receive(quor_core* core);
int quor_host_send_broadcast(quor_core* core, const uint8_t* data, size_t len);
void quor_host_local_ipv4(char* buf, size_t size);
int quor_host_get_local_ip(quor_core* core, char* buf, size_t size);
void quor_host_relay_init(quor_core* core);
