// Two quor-core processes on loopback whose identities are contacts of each
// other, an app-protocol client on each, and peer.send between them with
// several requests in flight: shared by the benchmarks that drive real cores.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

namespace bench {

using namespace quor_test;
using Clock = std::chrono::steady_clock;

struct Node {
  std::string dir;
  uint16_t port = 0;
  std::unique_ptr<CoreProcess> core;
  std::unique_ptr<AppClient> app;
  Bytes wsid, uid, hid, doc;
};

// A core in a fresh directory, an admin client registered as `wsid` for
// `protocols`, and an identity `name` whose host record names the core's port.
inline bool start(Node& n, const Bytes& wsid, const std::string& name, const std::vector<std::string>& protocols) {
  n.dir = make_temp_dir("quor-bench-links-");
  n.port = free_tcp_port();
  std::string sock = n.dir + "/app.sock";
  n.core = std::make_unique<CoreProcess>(QUOR_CORE_BIN, n.dir,
                                         std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.port), "-t", "unix:" + sock});
  if (!n.core->wait_output("App transport: unix:")) return false;
  n.app = AppClient::connect_unix(sock);
  n.wsid = wsid;
  if (!n.app || !n.app->register_app(n.wsid, "bench", protocols, true)) return false;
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

inline void befriend(Node& n, const Node& other) {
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
inline double run_peer_send(Node& from, Node& to, size_t size, int count, int window, bool* ok) {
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

// Both identities become contacts of each other; true once A lists the link.
inline bool link(Node& a, Node& b) {
  befriend(a, b);
  befriend(b, a);
  a.app->call("connection.check");
  return wait_until([&] {
    auto l = a.app->call("connection.list");
    return l && l->count("data").value_or(0) == 1;
  }, 10000);
}

inline void stop(Node& n) {
  n.app.reset();
  n.core.reset();
  (void)system(("rm -rf '" + n.dir + "'").c_str());
}

}  // namespace bench
