/*
 * Wraps the socket and interface calls that links need: opening the peer listener, finding this
 * machine's IPv4 addresses and reading a transport text. The listener's descriptor stays in
 * core->server_fd; the address lookups keep nothing between calls and ask the system afresh. The
 * single-address lookup follows the default route's interface, while the list variant takes
 * addresses from interfaces that are up.
 */
#include "quor-core/link/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/listen.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"

namespace {

// Matches exactly "lo" and "lo0", so "lo1" does not count as loopback. Each test runs only when
// the one before it held, so a shorter name is not read past its terminator.
bool is_loopback_name(const char* name) {
  return name[0] == 'l' && name[1] == 'o' && (name[2] == 0 || (name[2] == '0' && name[3] == 0));
}

}  // namespace

int quor_host_set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  // The flags read above are kept and O_NONBLOCK is added, since F_SETFL replaces the whole set.
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    perror("When setting socket to non-blocking mode");
    return QUOR_ERR_IO;
  }
  return QUOR_OK;
}

int quor_host_server_listen(quor_core* core) {
  int fd = quor_listen_tcp(INADDR_ANY, quor_core_get_port(core), "peer server");
  if (fd < 0) return fd;
  core->server_fd = fd;
  return QUOR_OK;
}

int quor_host_server_fd(quor_core* core) { return core->server_fd; }

// Leaves buf untouched when nothing is found or a call fails, so the caller clears it first, as
// quor_host_get_local_ip does.
void quor_host_local_ipv4(char* buf, size_t size) {
  char iface[32] = {0};
  bool have_default = false;
  if (FILE* f = fopen("/proc/net/route", "re")) {
    char line[100];
    bool header = true;
    while (fgets(line, sizeof line, f)) {
      if (header) {
        header = false;
        continue;
      }
      char* save = nullptr;
      char* name = strtok_r(line, " \t", &save);
      char* dest = name ? strtok_r(nullptr, " \t", &save) : nullptr;
      // The second column is the destination in hex, and all zeros is the default route. The first
      // such row wins.
      if (name && dest && strcmp(dest, "00000000") == 0) {
        strncpy(iface, name, 31);
        have_default = true;
        break;
      }
    }
    fclose(f);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) {
    perror("getifaddrs");
    return;
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || is_loopback_name(a->ifa_name)) continue;
    // With a default route, only its interface will do: if that one has no IPv4 address, the
    // result stays empty. Without one, the first non-loopback IPv4 address is taken.
    if (have_default && strcmp(a->ifa_name, iface) != 0) continue;
    char host[NI_MAXHOST];
    int rc = getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      printf("getnameinfo() failed: %s\n", gai_strerror(rc));
      continue;
    }
    strncpy(buf, host, size);
    break;
  }
  freeifaddrs(list);
}

int quor_host_local_ipv4_all(char (*out)[16], int max) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return 0;
  int n = 0;
  for (ifaddrs* a = list; a && n < max; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // n moves on only after a successful conversion, so a failed one leaves no gap in out.
    if (inet_ntop(AF_INET, &in->sin_addr, out[n], 16)) n++;
  }
  freeifaddrs(list);
  return n;
}

int quor_host_get_local_ip(quor_core*, char* buf, size_t size) {
  memset(buf, 0, size);
  quor_host_local_ipv4(buf, size);
  return 0;
}


int quor_parse_transport(const char* text, uint8_t ip[4], uint16_t* port, bool* bad_port) {
  if (bad_port) *bad_port = false;
  const char* s = strstr(text, "//");
  s = s ? s + 2 : text;
  unsigned a, b, c, d;
  int used = 0;
  if (sscanf(s, "%3u.%3u.%3u.%3u%n", &a, &b, &c, &d, &used) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return QUOR_ERR_BAD_DATA;
  s += used;
  char* end = nullptr;
  // Asking for a digit after the colon keeps out the signs and spaces strtoul would accept.
  // Without one, end stays null and the text is refused; "80x" fails because end stops at the x.
  unsigned long p = *s == ':' && s[1] >= '0' && s[1] <= '9' ? strtoul(s + 1, &end, 10) : 0;
  if (!end || *end != 0 || p > 65535) {
    if (bad_port) *bad_port = true;
    return QUOR_ERR_BAD_DATA;
  }
  // The outputs are written only after every check has passed, so a refused text leaves ip and
  // port as they were.
  ip[0] = static_cast<uint8_t>(a);
  ip[1] = static_cast<uint8_t>(b);
  ip[2] = static_cast<uint8_t>(c);
  ip[3] = static_cast<uint8_t>(d);
  *port = static_cast<uint16_t>(p);
  return QUOR_OK;
}
