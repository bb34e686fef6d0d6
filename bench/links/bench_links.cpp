// peer.send throughput between two quor-core processes on loopback, against a
// plain TCP socket pair that moves the same messages (length-prefixed) in the
// same run. Prints messages/s, MB/s and the ratio for a few message sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;
using Clock = std::chrono::steady_clock;

namespace {


struct Node {
  std::string dir;
  uint16_t port = 0;
  std::unique_ptr<CoreProcess> core;
  std::unique_ptr<AppClient> app;
  Bytes wsid, uid, hid, doc;
};

bool start(Node& n, uint8_t seed, const std::string& name) {
  n.dir = make_temp_dir("quor-bench-links-");
  n.port = free_tcp_port();
  std::string sock = n.dir + "/app.sock";
  n.core = std::make_unique<CoreProcess>(QUOR_CORE_BIN, n.dir,
                                         std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.port), "-t", "unix:" + sock});
  if (!n.core->wait_output("App transport: unix:")) return false;
  n.app = AppClient::connect_unix(sock);
  n.wsid = wsid_of(seed);
  if (!n.app || !n.app->register_app(n.wsid, "bench", {"x"}, true)) return false;
  auto c = n.app->call("identity.create", array_of({CborOut().text(name).data()}));
  auto h = n.app->call("host.get");
  if (!c || !h) return false;
  n.uid = *c->bytes("data.uid");
  n.hid = *h->bytes("data.hid");
  CborOut hosts;
  hosts.begin_map().text("hosts").begin_array().begin_map().text("hostId").bytes(n.hid);
  hosts.text("transports").begin_array().text("quor://127.0.0.1:" + std::to_string(n.port)).end().end().end().end();
  n.app->call("identity.update", array_of({CborOut().bytes(n.uid).data(), hosts.data()}));
  auto e = n.app->call("identity.export", array_of({CborOut().bytes(n.uid).data()}));
  if (!e) return false;
  n.doc = raw_item(e->raw(), "data");
  return true;
}

void befriend(Node& n, const Node& other) {
  n.app->call("identity.contact.import", array_of({CborOut().bytes(other.doc).data()}));
  n.app->call("identity.contact.add", array_of({CborOut().bytes(n.uid).data(), CborOut().bytes(other.uid).data()}));
}

struct Result {
  double seconds;
  bool ok;
};

Result run_peer_send(Node& from, Node& to, size_t size, int count) {
  CborOut peer;
  peer.begin_map().text("luid").bytes(from.uid).text("ruid").bytes(to.uid).text("rhid").bytes(to.hid);
  peer.text("rsid").bytes(to.wsid).text("protocol").text("x").end();
  Bytes payload(size, 0x5A);
  Bytes a = array_of({peer.data(), CborOut().bytes(payload).data()});
  bool received_all = true;
  auto t0 = Clock::now();
  std::thread receiver([&] {
    for (int i = 0; i < count; i++) {
      std::optional<CborIn> m;
      do m = to.app->next_message(20000);
      while (m && m->text("type") != "frame");
      if (!m) {
        received_all = false;
        return;
      }
    }
  });
  bool sent_all = true;
  for (int i = 0; i < count && sent_all; i++) {
    for (;;) {
      auto r = from.app->call("peer.send", a, 20000);
      if (r && r->has("ack")) break;
      if (r && r->integer("data.code") == 507) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      sent_all = false;
      break;
    }
  }
  receiver.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), sent_all && received_all};
}

// The same messages over one loopback TCP connection, 4-byte length prefix each.
Result run_tcp(size_t size, int count) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int r = accept(l, nullptr, nullptr);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes msg(4 + size, 0x5A);
  msg[0] = static_cast<uint8_t>(size >> 24);
  msg[1] = static_cast<uint8_t>(size >> 16);
  msg[2] = static_cast<uint8_t>(size >> 8);
  msg[3] = static_cast<uint8_t>(size);
  auto t0 = Clock::now();
  bool ok = true;
  std::thread receiver([&] {
    std::vector<uint8_t> buf(4 + size);
    for (int i = 0; i < count && ok; i++) {
      size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = read(r, buf.data() + got, buf.size() - got);
        if (n <= 0) {
          ok = false;
          return;
        }
        got += static_cast<size_t>(n);
      }
    }
  });
  for (int i = 0; i < count; i++) {
    size_t sent = 0;
    while (sent < msg.size()) {
      ssize_t n = write(s, msg.data() + sent, msg.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  receiver.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(s);
  close(r);
  close(l);
  return {secs, ok};
}

}  // namespace

int main() {
  Node a, b;
  if (!start(a, 1, "alice") || !start(b, 2, "bob")) {
    fprintf(stderr, "cores did not start\n");
    return 1;
  }
  befriend(a, b);
  befriend(b, a);
  a.app->call("connection.check");
  bool up = wait_until([&] {
    auto l = a.app->call("connection.list");
    return l && l->count("data").value_or(0) == 1;
  }, 10000);
  if (!up) {
    fprintf(stderr, "cores did not connect\n");
    return 1;
  }
  // The notices of the new link arrive first; the receiver skips them.
  printf("%-10s %8s %14s %10s %14s %10s %8s\n", "size", "count", "peer.send/s", "MB/s", "tcp msgs/s", "MB/s", "ratio");
  struct Size {
    size_t bytes;
    int count;
  } sizes[] = {{64, 5000}, {1024, 5000}, {16384, 2000}, {262144, 200}};
  for (const auto& s : sizes) {
    Result p = run_peer_send(a, b, s.bytes, s.count);
    Result t = run_tcp(s.bytes, s.count);
    double mb = static_cast<double>(s.bytes) * s.count / 1e6;
    printf("%-10zu %8d %14.0f %10.1f %14.0f %10.1f %8.3f%s\n", s.bytes, s.count, s.count / p.seconds, mb / p.seconds,
           s.count / t.seconds, mb / t.seconds, t.seconds / p.seconds, p.ok && t.ok ? "" : "  (incomplete)");
  }
  printf("ratio = peer.send throughput / plain TCP throughput\n");
  a.app.reset();
  b.app.reset();
  a.core.reset();
  b.core.reset();
  (void)system(("rm -rf '" + a.dir + "' '" + b.dir + "'").c_str());
  return 0;
}
