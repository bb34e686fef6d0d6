// peer.send throughput between two quor-core processes on loopback, against
// Mbed TLS AES-128-GCM sealing and opening the same messages in this process.
// Every message is sealed by one core and opened by the other, so the
// cipher's seal+open rate is what this design can reach at best. The two
// are measured in alternating rounds so that load from elsewhere hits both.
//
//   bench_links [rounds] [only this message size]
#include <mbedtls/gcm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// One framed peer.send request, built once; send() patches its id (a fixed
// four-byte integer at the end) so that no message is encoded twice.
class SendRequest {
 public:
  SendRequest(const Node& from, const Node& to, size_t size) {
    CborOut peer;
    peer.begin_map().text("luid").bytes(from.uid).text("ruid").bytes(to.uid).text("rhid").bytes(to.hid);
    peer.text("rsid").bytes(to.wsid).text("protocol").text("x").end();
    CborOut req;
    req.begin_map().text("op").text("peer.send").text("args");
    req.begin_array().raw(peer.data()).bytes(Bytes(size, 0x5A)).end();
    req.text("id").raw({0x1a, 0, 0, 0, 0}).end();
    wire_ = frame(req.data());
  }
  bool send(AppClient& app, uint32_t id) {
    uint8_t* p = wire_.data() + wire_.size() - 5;
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    return app.send_raw(wire_);
  }

 private:
  Bytes wire_;
};

// Seconds for `count` messages A to B, with up to `window` requests in flight;
// a request the core refuses for a full link ("507") is sent again.
double run_peer_send(Node& from, Node& to, size_t size, int count, int window, bool* ok) {
  SendRequest req(from, to, size);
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
  int acked = 0, in_flight = 0;
  uint32_t id = 1u << 20;
  bool failed = false;
  while (acked < count && !failed) {
    while (in_flight < window && acked + in_flight < count) {
      if (!req.send(*from.app, id++)) failed = true;
      in_flight++;
    }
    auto f = from.app->read_frame(20000);
    if (!f) break;
    CborIn m(std::move(*f));
    if (m.has("ack")) {
      acked++;
      in_flight--;
    } else if (m.has("err")) {
      in_flight--;
      if (m.integer("data.code") != 507) {
        fprintf(stderr, "peer.send failed: %s\n", m.text("data.msg").value_or("?").c_str());
        failed = true;
      }
    }
  }
  if (acked < count && !failed) fprintf(stderr, "peer.send: no answer within 20 s\n");
  receiver.join();
  *ok = received_all && acked == count && !failed;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds for `count` seals and opens of `size` bytes with one key.
double run_cipher(size_t size, int count) {
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  uint8_t key[16] = {1, 2, 3}, iv[12] = {0}, tag[16];
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  std::vector<uint8_t> plain(size, 0x5A), sealed(size), opened(size);
  auto t0 = Clock::now();
  for (int i = 0; i < count; i++) {
    iv[11] = static_cast<uint8_t>(i);
    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size, iv, sizeof iv, nullptr, 0, plain.data(), sealed.data(),
                              sizeof tag, tag);
    if (mbedtls_gcm_auth_decrypt(&gcm, size, iv, sizeof iv, nullptr, 0, tag, sizeof tag, sealed.data(),
                                 opened.data()) != 0)
      std::abort();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  mbedtls_gcm_free(&gcm);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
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
  const int window = 4;
  printf("peer.send A->B, %d requests in flight; cipher: Mbed TLS AES-128-GCM seal+open, one thread\n", window);
  printf("%-10s %12s %12s %14s %8s %8s\n", "size", "peer.send/s", "MB/s", "cipher MB/s", "ratio", "goal");
  struct Size {
    size_t bytes;
    int count;
  } sizes[] = {{1024, 4000}, {16384, 2000}, {262144, 400}};
  for (const auto& s : sizes) {
    if (only && s.bytes != only) continue;
    double peer_s = 0, cipher_s = 0;
    bool ok = true;
    // The notices of the new link arrive first; the receiver skips them.
    for (int r = 0; r < rounds; r++) {
      bool round_ok = false;
      peer_s += run_peer_send(a, b, s.bytes, s.count, window, &round_ok);
      ok = ok && round_ok;
      cipher_s += run_cipher(s.bytes, s.count);
    }
    const double mb = static_cast<double>(s.bytes) * s.count * rounds / 1e6;
    printf("%-10zu %12.0f %12.1f %14.1f %8.3f %8s%s\n", s.bytes, s.count * rounds / peer_s, mb / peer_s, mb / cipher_s,
           cipher_s / peer_s, s.bytes == 262144 ? ">= 0.50" : "-", ok ? "" : "  (incomplete)");
  }
  printf("ratio = peer.send MB/s / cipher seal+open MB/s\n");
  a.app.reset();
  b.app.reset();
  a.core.reset();
  b.core.reset();
  (void)system(("rm -rf '" + a.dir + "' '" + b.dir + "'").c_str());
  return 0;
}
