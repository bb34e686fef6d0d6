// Two real quor-core processes on loopback, each in a directory of its own
// with its own peer port and Unix app socket, local discovery off: links,
// peer notices, peer.send, loss and return of a core, and refused handshakes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/link.h"
#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

Bytes b_(const Bytes& b) { return CborOut().bytes(b).data(); }
Bytes t_(const std::string& s) { return CborOut().text(s).data(); }

struct Node {
  std::string dir;
  uint16_t peer_port = 0;
  std::unique_ptr<CoreProcess> core;
  std::unique_ptr<AppClient> app;
  Bytes wsid, uid, hid;
  std::string sock() const { return dir + "/app.sock"; }
};

class TwoCores : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      n_[i].dir = make_temp_dir("quor-links-");
      n_[i].peer_port = free_tcp_port();
      n_[i].wsid = wsid_of(static_cast<uint8_t>(40 + i));
    }
  }
  void TearDown() override {
    for (auto& n : n_) {
      n.app.reset();
      n.core.reset();
      quor_test::remove_temp_dir(n.dir);
    }
  }

  void start(Node& n) {
    n.core = std::make_unique<CoreProcess>(
        QUOR_CORE_BIN, n.dir, std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock()});
    ASSERT_TRUE(n.core->wait_output("App transport: unix:")) << n.core->output();
    n.app = AppClient::connect_unix(n.sock());
    ASSERT_TRUE(n.app);
    // The first application of a core asks for and gets the admin right.
    ASSERT_TRUE(n.app->register_app(n.wsid, "x app", {"x"}, true));
  }

  // Identity with a host record that names this core's peer port, exported.
  Bytes make_identity(Node& n, const std::string& name, uint16_t advertised_port) {
    auto c = n.app->call("identity.create", array_of({t_(name)}));
    EXPECT_TRUE(c && c->bytes("data.uid")) << (c ? "" : "no reply");
    n.uid = *c->bytes("data.uid");
    auto h = n.app->call("host.get");
    n.hid = *h->bytes("data.hid");
    CborOut hosts;
    hosts.begin_map().text("hosts").begin_array().begin_map();
    hosts.text("hostId").bytes(n.hid);
    hosts.text("transports").begin_array().text("relay://127.0.0.1:1").text("quor://127.0.0.1:" + std::to_string(advertised_port)).end();
    hosts.end().end().end();
    auto u = n.app->call("identity.update", array_of({b_(n.uid), hosts.data()}));
    EXPECT_TRUE(u && u->boolean("data.success").value_or(false));
    auto e = n.app->call("identity.export", array_of({b_(n.uid)}));
    EXPECT_TRUE(e.has_value());
    return raw_item(e->raw(), "data");
  }

  void import_contact(Node& n, const Bytes& doc, const Bytes& their_uid) {
    auto i = n.app->call("identity.contact.import", array_of({b_(doc)}));
    ASSERT_TRUE(i && i->has("ack")) << "import failed";
    auto a = n.app->call("identity.contact.add", array_of({b_(n.uid), b_(their_uid)}));
    ASSERT_TRUE(a && a->boolean("data").value_or(false));
  }

  // Both cores know each other as contacts; A's contact record for B may name
  // another port (a proxy) than B's own.
  void pair(uint16_t b_port_seen_by_a = 0) {
    start(n_[0]);
    start(n_[1]);
    Bytes da = make_identity(n_[0], "alice", n_[0].peer_port);
    Bytes db = make_identity(n_[1], "bob", b_port_seen_by_a ? b_port_seen_by_a : n_[1].peer_port);
    import_contact(n_[0], db, n_[1].uid);
    import_contact(n_[1], da, n_[0].uid);
  }

  // The next peer notice for protocol "x" with the given online flag.
  std::optional<CborIn> wait_notice(Node& n, bool online, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      auto m = n.app->next_message(left > 0 ? left : 1);
      if (!m) return std::nullopt;
      if (m->text("type") == "peer" && m->text("peer.protocol") == "x" && m->boolean("peer.online") == online &&
          !m->has("peer.type"))
        return m;
    }
    return std::nullopt;
  }

  void expect_peer_record(const CborIn& m, const Node& self, const Node& other, bool online) {
    EXPECT_EQ(m.bytes("peer.luid"), self.uid);
    EXPECT_EQ(m.bytes("peer.ruid"), other.uid);
    EXPECT_EQ(m.bytes("peer.rhid"), other.hid);
    EXPECT_EQ(m.bytes("peer.rsid"), other.wsid);
    EXPECT_EQ(m.text("peer.protocol"), "x");
    EXPECT_EQ(m.boolean("peer.online"), online);
    EXPECT_EQ(m.keys("peer"), (std::vector<std::string>{"luid", "ruid", "rhid", "rsid", "protocol", "online"}));
  }

  // Towards the first app of the other core, or the app of service id rsid there.
  Bytes peer_map(const Node& from, const Node& to, const Bytes& rsid = {}) {
    CborOut p;
    p.begin_map();
    p.text("luid").bytes(from.uid).text("ruid").bytes(to.uid).text("rhid").bytes(to.hid);
    p.text("rsid").bytes(rsid.empty() ? to.wsid : rsid);
    p.text("protocol").text("x").end();
    return p.data();
  }

  bool linked() {
    auto l = n_[0].app->call("connection.list");
    return l && l->count("data").value_or(0) == 1;
  }

  Node n_[2];

 public:
  void start_node(Node& n) { start(n); }
  Bytes identity_for(Node& n, const std::string& name, uint16_t port) { return make_identity(n, name, port); }
};

Bytes payload_of(int i, int dir) {
  size_t len = 1 + (static_cast<size_t>(i) * 7919u) % 16384u;
  if (i == 1) len = 16384;
  Bytes p(len);
  uint32_t x = static_cast<uint32_t>(i * 2654435761u) ^ static_cast<uint32_t>(dir);
  for (auto& b : p) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

// A raw client of a core's peer port: sends bytes, tells whether the core closed it.
bool core_closes_after(uint16_t port, const Bytes& bytes) {
  auto c = AppClient::connect_tcp(port);
  if (!c || !c->send_raw(bytes)) return false;
  return c->wait_closed(5000);
}

Bytes hello(uint8_t version_type, const Bytes& target_uid, const Bytes& own_uid, const Bytes& signer_id) {
  Bytes h{'Q', '.', version_type};
  h.insert(h.end(), target_uid.begin(), target_uid.end());
  h.insert(h.end(), 32, 0);
  h.insert(h.end(), own_uid.begin(), own_uid.end());
  h.insert(h.end(), signer_id.begin(), signer_id.end());
  return h;
}

// A TCP connection to 127.0.0.1:port from the loopback address src; -1 on failure.
int connect_from(const char* src, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, src, &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end closed fd (nothing more to read, or a reset).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  uint8_t buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace

TEST_F(TwoCores, ContactsConnectAndApplicationsSeeEachOtherOnline) {
  pair();
  // Both cores dial at once: each keeps the same one of the two links.
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(n_[1].app->call("connection.check").has_value());
  for (int i = 0; i < 2; i++) {
    auto m = wait_notice(n_[i], true);
    ASSERT_TRUE(m) << n_[i].core->output();
    expect_peer_record(*m, n_[i], n_[1 - i], true);
  }
  ASSERT_TRUE(wait_until([&] { return linked(); }, 5000));
  // Until both handshakes are through, each side may list the link it dialled;
  // once settled, both hold the same link: outgoing on one side, incoming on the other.
  std::optional<CborIn> l0, l1;
  bool settled = wait_until([&] {
    l0 = n_[0].app->call("connection.list");
    l1 = n_[1].app->call("connection.list");
    return l0 && l1 && l0->count("data") == 1u && l1->count("data") == 1u &&
           l0->boolean("data.0.outgoing") != l1->boolean("data.0.outgoing");
  }, 5000);
  ASSERT_TRUE(settled) << n_[0].core->output() << n_[1].core->output();
  EXPECT_EQ(l0->text("data.0.transport"), "tcp");
  EXPECT_EQ(l0->text("data.0.protocolState"), "quor_running");

  auto apps = n_[0].app->call("connection.apps", array_of({[&] {
    CborOut h;
    h.begin_map().text("luid").bytes(n_[0].uid).text("ruid").bytes(n_[1].uid).text("rhid").bytes(n_[1].hid).end();
    return h.data();
  }()}));
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->bytes("data.0.rsid"), n_[1].wsid);
  EXPECT_EQ(apps->text("data.0.protocols.0"), "x");
  EXPECT_EQ(apps->text("data.0.name"), "x app");
}

TEST_F(TwoCores, PeerSendCarriesTenThousandFramesEachWayInOrder) {
  pair();
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true));
  ASSERT_TRUE(wait_notice(n_[1], true));
  constexpr int kFrames = 10000;
  std::atomic<int> failures{0};
  // One direction at a time: the sender's client then only sees its replies.
  for (int self = 0; self < 2; self++) {
    Node& me = n_[self];
    Node& other = n_[1 - self];
    std::thread receiver([&] {
      for (int i = 0; i < kFrames; i++) {
        std::optional<CborIn> m;
        do m = other.app->next_message(20000);
        while (m && m->text("type") != "frame");
        if (!m || m->bytes("data") != payload_of(i, self) || m->bytes("peer.rsid") != me.wsid ||
            m->bytes("peer.luid") != other.uid || m->bytes("peer.ruid") != me.uid) {
          failures++;
          return;
        }
      }
    });
    Bytes peer = peer_map(me, other);
    for (int i = 0; i < kFrames && failures == 0; i++) {
      Bytes a = array_of({peer, b_(payload_of(i, self))});
      for (;;) {
        auto r = me.app->call("peer.send", a, 20000);
        if (r && r->has("ack")) break;
        if (r && r->integer("data.code") == 507) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        failures++;
        break;
      }
    }
    receiver.join();
  }
  EXPECT_EQ(failures.load(), 0) << n_[0].core->output().substr(0, 2000);
}

// The receiving app stops reading mid-stream for as long as it takes the
// sender to stall: its core must hold the link back rather than drop frames
// it can no longer queue, and the sender must see that as waiting.
TEST_F(TwoCores, PeerSendToAnAppThatPausesReadingHoldsTheSenderBackAndLosesNothing) {
  pair();
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true));
  ASSERT_TRUE(wait_notice(n_[1], true));
  constexpr int kFrames = 6000;  // about 48 MiB, well past what the cores may queue
  Node& me = n_[0];
  Bytes peer = peer_map(me, n_[1]);
  PausedRun run = run_against_paused_reader(*n_[1].app, kFrames, [](int i) { return payload_of(i, 7); },
                                            [&](int i) { return peer_send_until_acked(*me.app, peer, payload_of(i, 7)); });
  EXPECT_TRUE(run.stalled) << "the sender ran on while the app read nothing";
  EXPECT_EQ(run.received, kFrames);
  EXPECT_EQ(run.failures, 0) << n_[1].core->output().substr(0, 2000);
}

// One app sending to another on the same core is held back while the other
// pauses reading (the core stops reading the sender), and loses nothing:
// 80 MiB, past every queue the core keeps for an app.
TEST_F(TwoCores, AppToAppFramesToAnAppThatPausesReadingHoldTheSenderBackAndLoseNothing) {
  start(n_[0]);
  make_identity(n_[0], "alice", n_[0].peer_port);
  Node& me = n_[0];
  Bytes reader_wsid = wsid_of(61);
  auto reader = AppClient::connect_unix(me.sock());
  ASSERT_TRUE(reader && reader->register_app(reader_wsid, "y app", {"x"}, false));
  CborOut to;
  to.begin_map().text("luid").bytes(me.uid).text("ruid").bytes(me.uid).text("rhid").bytes(me.hid);
  to.text("rsid").bytes(reader_wsid).text("protocol").text("x").end();
  constexpr int kFrames = 10000;
  PausedRun run = run_against_paused_reader(*reader, kFrames, [](int i) { return payload_of(i, 5); }, [&](int i) {
    auto r = me.app->call("peer.send", array_of({to.data(), b_(payload_of(i, 5))}), 30000);
    return r && r->has("ack");
  });
  EXPECT_TRUE(run.stalled) << "the sending app ran on while the other read nothing";
  EXPECT_EQ(run.received, kFrames);
  EXPECT_EQ(run.failures, 0) << me.core->output().substr(0, 2000);
  EXPECT_EQ(me.core->output().find("frame of"), std::string::npos) << "a frame was dropped";
}

// B's core disconnects an app that stops reading for good once the bound of
// its quor.conf has passed; another app of that core then gets all its frames.
TEST_F(TwoCores, AnAppThatStopsReadingIsDisconnectedAfterTheBoundAndTheOtherAppsGoOn) {
  pair();
  n_[1].app.reset();
  n_[1].core.reset();
  ASSERT_TRUE(add_to_quor_conf(n_[1].dir, CborOut().text("app_stuck_seconds").uint(3).data()));
  start(n_[1]);
  Bytes other_wsid = wsid_of(60);
  auto other = AppClient::connect_unix(n_[1].sock());
  ASSERT_TRUE(other && other->register_app(other_wsid, "y app", {"x"}, false));
  auto admin = n_[1].app->call("app.setAdmin", array_of({b_(other_wsid), CborOut().boolean(true).data()}));
  ASSERT_TRUE(admin && admin->boolean("data").value_or(false));
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true));

  // The stuck app is B's first one: it reads nothing from here on.
  Node& me = n_[0];
  Bytes to_stuck = peer_map(me, n_[1]);
  Bytes to_other = peer_map(me, n_[1], other_wsid);
  auto send = [&](const Bytes& peer, const Bytes& payload) { return peer_send_until_acked(*me.app, peer, payload); };
  constexpr int kStuckFrames = 1000;  // 16 MiB, past the mark whatever the socket buffers hold
  constexpr int kOtherFrames = 200;
  for (int i = 0; i < kStuckFrames; i++) ASSERT_TRUE(send(to_stuck, Bytes(16384, static_cast<uint8_t>(i))));
  for (int i = 0; i < kOtherFrames; i++) ASSERT_TRUE(send(to_other, payload_of(i, 3)));

  ASSERT_TRUE(n_[1].core->wait_output("has read nothing for 3 s")) << n_[1].core->output().substr(0, 4000);
  EXPECT_TRUE(n_[1].app->wait_closed(30000)) << "the stuck app was not disconnected";
  for (int i = 0; i < kOtherFrames; i++) {
    std::optional<CborIn> m;
    do m = other->next_message(30000);
    while (m && m->text("type") != "frame");
    ASSERT_TRUE(m) << "frame " << i << " of the reading app did not come";
    ASSERT_EQ(m->bytes("data"), payload_of(i, 3)) << "frame " << i;
  }
  // The core still serves its remaining app.
  EXPECT_TRUE(other->call("host.get").has_value());
}

TEST_F(TwoCores, KilledCoreGoesOfflineAndComesBackOnTheTimers) {
  pair();
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true));
  n_[1].app.reset();
  n_[1].core->kill_now();
  n_[1].core.reset();
  auto off = wait_notice(n_[0], false);
  ASSERT_TRUE(off);
  expect_peer_record(*off, n_[0], n_[1], false);
  start(n_[1]);
  // No operation asks for it: the next full connect pass of either core does.
  auto on = wait_notice(n_[0], true, 75000);
  ASSERT_TRUE(on) << n_[0].core->output();
  expect_peer_record(*on, n_[0], n_[1], true);
}

TEST_F(TwoCores, FlippedCiphertextBitClosesTheLink) {
  // A reaches B through a relay of bytes that can flip one bit of a frame.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  uint16_t proxy_port = ntohs(a.sin_port);
  pair(proxy_port);
  std::atomic<bool> flip{false}, stop{false};
  uint16_t b_port = n_[1].peer_port;
  std::thread proxy([&] {
    pollfd lp{lfd, POLLIN, 0};
    if (poll(&lp, 1, 10000) <= 0) return;
    int in = accept(lfd, nullptr, nullptr);
    int out = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.sin_port = htons(b_port);
    if (connect(out, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
    // Parses A's stream: raw hello and public value, 2-byte frames until the
    // handshake is done, then 5-byte headers; flips the last byte of a frame.
    Bytes acc;
    size_t pos = 0, raw = 131 + 386;
    int short_frames = 0;
    while (!stop) {
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      uint8_t buf[65536];
      if (p[1].revents) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        (void)!write(in, buf, static_cast<size_t>(n));
      }
      if (p[0].revents) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) break;
        acc.insert(acc.end(), buf, buf + n);
        for (;;) {
          if (pos < raw) {
            pos = std::min(raw, acc.size());
            if (pos < raw) break;
            continue;
          }
          size_t hl = short_frames < 2 ? 2 : 5;
          if (acc.size() < pos + hl) break;
          size_t len = hl == 2 ? (size_t{acc[pos]} << 8 | acc[pos + 1])
                               : (size_t{acc[pos + 1]} << 24 | size_t{acc[pos + 2]} << 16 | size_t{acc[pos + 3]} << 8 | acc[pos + 4]);
          if (acc.size() < pos + hl + len) break;
          if (hl == 5 && flip.exchange(false)) acc[pos + hl + len / 2] ^= 0x01;
          pos += hl + len;
          if (hl == 2) short_frames++;
        }
        size_t sent = acc.size() - static_cast<size_t>(n);
        (void)!write(out, acc.data() + sent, static_cast<size_t>(n));
      }
    }
    close(in);
    close(out);
  });
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true)) << n_[0].core->output() << n_[1].core->output();
  ASSERT_TRUE(wait_notice(n_[1], true));
  flip = true;
  auto r = n_[0].app->call("peer.send", array_of({peer_map(n_[0], n_[1]), b_(Bytes(100, 7))}));
  ASSERT_TRUE(r && r->has("ack"));
  EXPECT_TRUE(wait_notice(n_[1], false));
  EXPECT_TRUE(wait_notice(n_[0], false));
  EXPECT_TRUE(n_[1].core->wait_output("There was an error while decrypting Quor message"));
  stop = true;
  proxy.join();
  close(lfd);
}

TEST_F(TwoCores, PeerSendToTheOwnHostIsDeliveredLocallyWithTheIdsSwapped) {
  pair();
  Node& a = n_[0];
  CborOut peer;
  peer.begin_map().text("luid").bytes(a.uid).text("ruid").bytes(n_[1].uid).text("rhid").bytes(a.hid);
  peer.text("rsid").bytes(a.wsid).text("protocol").text("x").end();
  auto r = a.app->call("peer.send", array_of({peer.data(), b_({9, 8, 7})}));
  ASSERT_TRUE(r && r->has("ack"));
  std::optional<CborIn> m;
  do m = a.app->next_message(5000);
  while (m && m->text("type") != "frame");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes("peer.luid"), n_[1].uid);
  EXPECT_EQ(m->bytes("peer.ruid"), a.uid);
  EXPECT_EQ(m->bytes("peer.rhid"), a.hid);
  EXPECT_EQ(m->bytes("peer.rsid"), a.wsid);
  EXPECT_EQ(m->bytes("data"), (Bytes{9, 8, 7}));
  // Towards another host without a link: refused, nothing pending.
  auto none = a.app->call("peer.send", array_of({peer_map(a, n_[1]), b_({1})}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->integer("data.code"), 311);
  EXPECT_EQ(none->text("data.msg"), "No connection.");
}

TEST_F(TwoCores, AnApplicationLeavingIsAnnouncedOfflineAndForgotten) {
  pair();
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true));
  ASSERT_TRUE(wait_notice(n_[1], true));
  n_[1].app.reset();  // B's application disconnects; B's core stays
  auto off = wait_notice(n_[0], false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->bytes("peer.rsid"), n_[1].wsid);
  CborOut h;
  h.begin_map().text("luid").bytes(n_[0].uid).text("ruid").bytes(n_[1].uid).text("rhid").bytes(n_[1].hid).end();
  auto apps = n_[0].app->call("connection.apps", array_of({h.data()}));
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->count("data"), 0u);
  EXPECT_TRUE(linked()) << "the link between the cores stays";
  // The application comes back: announced online again on the same link.
  n_[1].app = AppClient::connect_unix(n_[1].sock());
  ASSERT_TRUE(n_[1].app && n_[1].app->register_app(n_[1].wsid, "x app", {"x"}, true));
  ASSERT_TRUE(n_[1].app->send_frame(CborOut().begin_map().text("ready").boolean(true).end().data()));
  auto on = wait_notice(n_[0], true);
  ASSERT_TRUE(on);
  expect_peer_record(*on, n_[0], n_[1], true);
}

TEST_F(TwoCores, HellosThatCannotBeServedAreRefusedWithTheirReason) {
  pair();
  Bytes signer_a;  // A's real signer id, from the identity listing on B
  auto g = n_[1].app->call("identity.get", array_of({b_(n_[0].uid)}));
  ASSERT_TRUE(g && g->bytes("data.signers.0.signerId")) << (g ? "" : "no reply");
  signer_a = *g->bytes("data.signers.0.signerId");
  Bytes unknown(32, 0x5A);
  struct Case {
    Bytes bytes;
    const char* log;
  } cases[] = {
      {hello(0x12, n_[1].uid, n_[0].uid, unknown), "Client signer not found in their identity"},
      {hello(0x22, n_[1].uid, n_[0].uid, signer_a), "Bad version attempted"},
      {hello(0x14, n_[1].uid, n_[0].uid, signer_a), "Unknown connection type 0x4"},
      {hello(0x12, Bytes(32, 1), n_[0].uid, signer_a), "Local identity not found"},
      {hello(0x12, n_[1].uid, Bytes(32, 2), signer_a), "Remote identity not found"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(core_closes_after(n_[1].peer_port, c.bytes)) << c.log;
    EXPECT_TRUE(n_[1].core->wait_output(c.log)) << c.log;
  }
  // The core goes on serving: the real pair still connects.
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  EXPECT_TRUE(wait_notice(n_[0], true));
}

TEST_F(TwoCores, ConnectionOperationsCheckTheirArguments) {
  pair();
  auto code = [&](const std::string& op, const Bytes& a) {
    auto r = n_[0].app->call(op, a);
    return r ? r->integer("data.code").value_or(0) : -1;
  };
  struct Case {
    std::string op;
    Bytes args;
    int64_t code;
  } cases[] = {
      {"connection.disconnect", array_of({t_("1")}), 343},
      {"connection.disconnect", array_of({CborOut().uint(100).data()}), 344},
      {"connection.connect", array_of({b_(Bytes(31, 0)), b_(n_[1].uid)}), 343},
      {"connection.connect", array_of({b_(n_[0].uid)}), 343},
      {"connection.connect", array_of({b_(n_[0].uid), b_(n_[1].uid), b_(Bytes(16, 0))}), 343},
      {"connection.apps", array_of({t_("x")}), 307},
      {"connection.apps", array_of({CborOut().begin_map().text("luid").bytes(n_[0].uid).end().data()}), 307},
      {"peer.send", array_of({CborOut().begin_map().text("luid").bytes(Bytes(3, 0)).end().data(), b_({1})}), 311},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.op, c.args), c.code) << c.op;
  // Disconnecting a free slot changes nothing and answers true.
  auto d = n_[0].app->call("connection.disconnect", array_of({CborOut().uint(99).data()}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->boolean("data"), true);
  // A contact with an rhid given as text: every host is tried.
  auto c = n_[0].app->call("connection.connect", array_of({b_(n_[0].uid), b_(n_[1].uid), t_("any")}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->integer("data.attempts"), 1);
  auto none = n_[0].app->call("connection.connect", array_of({b_(n_[0].uid), b_(Bytes(32, 9))}));
  EXPECT_EQ(none->integer("data.attempts"), 0);
  // A non-admin application is refused.
  auto other = AppClient::connect_unix(n_[0].sock());
  ASSERT_TRUE(other && other->register_app(wsid_of(77), "plain", {"x"}, true));
  auto refused = other->call("connection.list");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->integer("data.code"), 403);
  EXPECT_EQ(refused->text("data.msg"), "Admin permission required");
}

TEST_F(TwoCores, RemovedIdentityLosesItsLinksAndCannotSend) {
  pair();
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(n_[0], true));
  ASSERT_TRUE(wait_notice(n_[1], true));
  auto r = n_[1].app->call("identity.remove", array_of({b_(n_[1].uid)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->boolean("data"), true);
  auto off = wait_notice(n_[0], false);
  ASSERT_TRUE(off) << n_[1].core->output();
  expect_peer_record(*off, n_[0], n_[1], false);
  EXPECT_TRUE(wait_until([&] {
    auto l = n_[1].app->call("connection.list");
    return l && l->count("data") == 0u;
  }, 10000));
  auto sent = n_[1].app->call("peer.send", array_of({peer_map(n_[1], n_[0]), b_({1, 2, 3})}));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->has("ack")) << "sent as a removed identity";
  // Nothing reaches A's application.
  std::optional<CborIn> m;
  do m = n_[0].app->next_message(2000);
  while (m && m->text("type") != "frame");
  EXPECT_FALSE(m);
}

TEST_F(TwoCores, StrangerContactHellosDoNotFillThePool) {
  pair();
  // From many addresses, each within the bound of unproven connections per source.
  std::vector<int> strangers;
  for (int i = 0; i < 100; i++) {
    std::string src = "127.0.1." + std::to_string(2 + i / 4);
    int fd = connect_from(src.c_str(), n_[1].peer_port);
    ASSERT_GE(fd, 0) << i << " " << strerror(errno);
    Bytes stranger(32, static_cast<uint8_t>(i));
    Bytes h = hello(0x13, n_[1].uid, stranger, stranger);
    ASSERT_EQ(write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
    strangers.push_back(fd);
  }
  // A few are let into their handshake (the reply of 418 bytes); the rest are
  // refused at the hello (with the short busy frame) or, once the pool keeps
  // its reserve, at the accept: closed before any handshake byte.
  int replied = 0, refused = 0;
  for (int fd : strangers) {
    size_t got = 0;
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && got < 418 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[1024];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got += static_cast<size_t>(n);
      closed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    if (got >= 418) replied++;
    if (closed && got < 418) refused++;
  }
  for (int fd : strangers) close(fd);
  EXPECT_EQ(replied, QUOR_CONTACT_LINKS_MAX);
  EXPECT_EQ(refused, 100 - QUOR_CONTACT_LINKS_MAX);
  EXPECT_TRUE(n_[1].core->wait_output("Too many contact requests at once"));
  // The pool is free for a real peer at once, not after the strangers time out.
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  EXPECT_TRUE(wait_notice(n_[0], true, 15000)) << n_[1].core->output().substr(0, 4000);
}

// 130 connections from one address that never send a byte hold only a few
// slots, and those for seconds: a contact still links at once, whichever side
// dials, and so do the core's own dials.
TEST_F(TwoCores, IdleConnectionsFromOneAddressKeepNoContactOut) {
  struct Case {
    int dialler;  // 1: the side under the flood dials; 0: the contact dials it
  };
  for (Case k : {Case{1}, Case{0}}) {
    SCOPED_TRACE(k.dialler);
    pair();
    std::vector<int> idle;
    for (int i = 0; i < 130; i++) {
      int fd = connect_from("127.0.0.2", n_[1].peer_port);
      ASSERT_GE(fd, 0) << i << " " << strerror(errno);
      idle.push_back(fd);
    }
    auto closed = [&] {
      int n = 0;
      for (int fd : idle) n += closed_by_peer(fd) ? 1 : 0;
      return n;
    };
    // All but a few are refused as they come.
    ASSERT_TRUE(wait_until([&] { return closed() >= 130 - QUOR_STRANGERS_PER_SOURCE; }, 10000)) << closed();
    ASSERT_TRUE(n_[k.dialler].app->call("connection.check").has_value());
    EXPECT_TRUE(wait_notice(n_[0], true, 15000)) << n_[1].core->output().substr(0, 4000);
    EXPECT_TRUE(wait_notice(n_[1], true, 15000)) << n_[1].core->output().substr(0, 4000);
    // The few that were let in are closed for their silence, long before a handshake's time.
    EXPECT_TRUE(wait_until([&] { return closed() == 130; }, 20000)) << closed();
    EXPECT_TRUE(n_[1].core->wait_output("Nothing received in"));
    for (int fd : idle) close(fd);
    TearDown();
    SetUp();
  }
}

// While the core is stopped nothing is accepted: what the kernel holds for it
// is the listen backlog, and a whole pool's worth of connects must fit.
TEST_F(TwoCores, ABurstOfConnectsWaitsInTheBacklog) {
  start(n_[0]);
  ASSERT_EQ(kill(n_[0].core->pid(), SIGSTOP), 0);
  std::vector<int> tcp, local;
  for (int i = 0; i < 100; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(n_[0].peer_port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    tcp.push_back(fd);
  }
  int refused = 0;
  for (int i = 0; i < 30; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, n_[0].sock().c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) refused++;
    local.push_back(fd);
  }
  EXPECT_EQ(refused, 0) << "app connects refused by a full backlog";
  auto connected = [&] {
    int n = 0;
    for (int fd : tcp) {
      pollfd p{fd, POLLOUT, 0};
      int err = -1;
      socklen_t len = sizeof err;
      if (poll(&p, 1, 0) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) n++;
    }
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return connected() == 100; }, 10000)) << connected() << " of 100 connected";
  ASSERT_EQ(kill(n_[0].core->pid(), SIGCONT), 0);
  for (int fd : tcp) close(fd);
  for (int fd : local) close(fd);
  auto v = n_[0].app->call("version");
  EXPECT_TRUE(v && v->has("ack"));
}

namespace {

// A third core that poses as bob: its own key, bob's uid and name in its
// identity (the file edited while it is stopped), so that its certificates
// verify and name bob.
void make_impostor(TwoCores* t, Node& s, const Bytes& victim_uid, Bytes* doc) {
  s.dir = make_temp_dir("quor-links-");
  s.peer_port = free_tcp_port();
  s.wsid = wsid_of(60);
  t->start_node(s);
  t->identity_for(s, "bob", s.peer_port);
  Bytes own = s.uid;
  s.app.reset();
  s.core.reset();
  auto db = read_file(s.dir + "/quor_identity_db.cbor");
  ASSERT_TRUE(db);
  size_t replaced = 0;
  for (auto at = std::search(db->begin(), db->end(), own.begin(), own.end()); at != db->end();
       at = std::search(at, db->end(), own.begin(), own.end())) {
    at = std::copy(victim_uid.begin(), victim_uid.end(), at);
    replaced++;
  }
  ASSERT_GT(replaced, 0u);
  FILE* f = fopen((s.dir + "/quor_identity_db.cbor").c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(db->data(), 1, db->size(), f);
  fclose(f);
  t->start_node(s);
  s.uid = victim_uid;
  auto e = s.app->call("identity.export", array_of({b_(s.uid)}));
  ASSERT_TRUE(e && e->has("data")) << s.core->output();
  *doc = raw_item(e->raw(), "data");
}

Bytes card_from(const Bytes& doc) { return CborOut().begin_map().text("data").bytes(doc).end().data(); }

}  // namespace

// Alice and bob are linked. A stranger whose certificates claim bob's uid
// and name asks alice again and again: the link with the real bob stays, bob
// still hears alice, the requests are listed as of an unknown key, and
// accepting one leaves bob's record and the contacts as they were.
TEST_F(TwoCores, RequestsClaimingAContactsUidCutNothingAndChangeNothing) {
  pair();
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_TRUE(a.app->call("connection.check").has_value());
  ASSERT_TRUE(wait_notice(a, true)) << a.core->output();
  ASSERT_TRUE(wait_notice(b, true)) << b.core->output();
  Node s;
  Bytes forged_doc;
  ASSERT_NO_FATAL_FAILURE(make_impostor(this, s, b.uid, &forged_doc));
  auto bob_before = a.app->call("identity.get", array_of({b_(b.uid)}));
  auto contacts_before = a.app->call("identity.contact.list", array_of({b_(a.uid)}));
  ASSERT_TRUE(bob_before && contacts_before);
  // The link alice holds with bob: its slot and age.
  auto bob_link = [&](int64_t* cid, int64_t* age) {
    auto l = a.app->call("connection.list");
    for (size_t i = 0; l && i < l->count("data").value_or(0); i++) {
      std::string at = "data." + std::to_string(i);
      if (l->bytes(at + ".ruid") == b.uid && l->bytes(at + ".rhid") == b.hid && l->boolean(at + ".contactRequest") == false) {
        *cid = l->integer(at + ".cid").value_or(-1);
        *age = l->integer(at + ".age").value_or(-1);
        return true;
      }
    }
    return false;
  };
  int64_t cid0 = -1, age0 = -1;
  ASSERT_TRUE(bob_link(&cid0, &age0));
  auto e = a.app->call("identity.export", array_of({b_(a.uid)}));
  Bytes alice_card = card_from(raw_item(e->raw(), "data"));

  auto unknown_listed = [&] {
    auto l = a.app->call("identity.contact.request.list");
    for (size_t i = 0; l && i < l->count("data").value_or(0); i++)
      if (l->bytes("data." + std::to_string(i) + ".ruid") == b.uid &&
          l->boolean("data." + std::to_string(i) + ".unknownKey").value_or(false))
        return true;
    return false;
  };
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    auto sent = s.app->call("identity.contact.request.send", array_of({b_(s.uid), b_(alice_card)}));
    ASSERT_TRUE(sent && sent->boolean("data").value_or(false)) << (sent ? sent->text("data.msg").value_or("") : "") << s.core->output();
    ASSERT_TRUE(a.core->wait_output("Contact request names an identity held here but not one of its keys"));
    ASSERT_TRUE(wait_until(unknown_listed, 10000)) << a.core->output();
    int64_t cid = -1, age = -1;
    ASSERT_TRUE(bob_link(&cid, &age)) << a.core->output();
    EXPECT_EQ(cid, cid0);
    EXPECT_GE(age, age0);
    EXPECT_TRUE(peer_send_until_acked(*a.app, peer_map(a, b), payload_of(i, 3)));
  }
  // Bob heard every one, in order.
  for (int i = 0; i < 6; i++) {
    std::optional<CborIn> m;
    do m = b.app->next_message(20000);
    while (m && m->text("type") != "frame");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->bytes("data"), payload_of(i, 3)) << i;
  }
  // The stranger's link names bob's uid, and is listed as a request's.
  auto links = a.app->call("connection.list");
  int request_links = 0;
  for (size_t i = 0; links && i < links->count("data").value_or(0); i++) {
    std::string at = "data." + std::to_string(i);
    if (links->bytes(at + ".ruid") == b.uid && links->boolean(at + ".contactRequest") == true) request_links++;
  }
  EXPECT_EQ(request_links, 1);
  auto l = a.app->call("identity.contact.request.list");
  ASSERT_EQ(l->count("data"), 1u) << "each request of the stranger gives way to its next";
  EXPECT_EQ(l->text("data.0.name"), "bob");
  EXPECT_EQ(l->boolean("data.0.unknownKey"), true);

  auto acc = a.app->call("identity.contact.request.accept", array_of({b_(a.uid), b_(b.uid)}));
  ASSERT_TRUE(acc && acc->boolean("data").value_or(false)) << a.core->output();
  EXPECT_TRUE(a.core->wait_output("Accepting a contact request of unknown key"));
  auto bob_after = a.app->call("identity.get", array_of({b_(b.uid)}));
  auto contacts_after = a.app->call("identity.contact.list", array_of({b_(a.uid)}));
  EXPECT_EQ(raw_item(bob_after->raw(), "data"), raw_item(bob_before->raw(), "data"));
  EXPECT_EQ(raw_item(contacts_after->raw(), "data"), raw_item(contacts_before->raw(), "data"));
  EXPECT_TRUE(peer_send_until_acked(*a.app, peer_map(a, b), payload_of(9, 3)));
  int64_t cid = -1, age = -1;
  EXPECT_TRUE(bob_link(&cid, &age));
  EXPECT_EQ(cid, cid0);

  // The stranger's card for bob, given to alice, changes bob's record neither.
  auto refused = a.app->call("identity.contact.request.send", array_of({b_(a.uid), b_(card_from(forged_doc))}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->integer("data.code"), 352);
  EXPECT_EQ(refused->text("data.msg"), "The card names an identity held here but none of its keys.");
  bob_after = a.app->call("identity.get", array_of({b_(b.uid)}));
  EXPECT_EQ(raw_item(bob_after->raw(), "data"), raw_item(bob_before->raw(), "data"));
  s.app.reset();
  s.core.reset();
  remove_temp_dir(s.dir);
}

// Eight contact-request hellos from one address hold only that address's
// share: a real request from another address is let in and listed. Past its
// own address's share a requester is told the installation holds too many.
TEST_F(TwoCores, OneAddressHoldsOnlyItsShareOfContactRequests) {
  pair();
  Node& a = n_[0];
  Node& b = n_[1];
  // A third identity on alice's core, unknown to bob, asks.
  auto c = a.app->call("identity.create", array_of({t_("carol")}));
  ASSERT_TRUE(c && c->bytes("data.uid"));
  Bytes carol = *c->bytes("data.uid");
  auto e = b.app->call("identity.export", array_of({b_(b.uid)}));
  Bytes bob_card = card_from(raw_item(e->raw(), "data"));

  std::vector<int> strangers;
  for (int i = 0; i < 8; i++) {
    int fd = connect_from("127.0.0.2", b.peer_port);
    ASSERT_GE(fd, 0) << i << " " << strerror(errno);
    Bytes stranger(32, static_cast<uint8_t>(0x70 + i));
    Bytes h = hello(0x13, b.uid, stranger, stranger);
    ASSERT_EQ(write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
    strangers.push_back(fd);
  }
  int replied = 0, busy = 0;
  for (int fd : strangers) {
    Bytes got;
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed && got.size() < 418 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[1024];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      closed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    if (got.size() >= 418) replied++;
    if (closed && got == Bytes{0x00, 0x04, 'b', 'u', 's', 'y'}) busy++;
  }
  EXPECT_EQ(replied, 2);
  EXPECT_EQ(busy, 6);

  auto sent = a.app->call("identity.contact.request.send", array_of({b_(carol), b_(bob_card)}));
  ASSERT_TRUE(sent && sent->boolean("data").value_or(false)) << (sent ? sent->text("data.msg").value_or("") : "") << a.core->output();
  ASSERT_TRUE(wait_until([&] {
    auto l = b.app->call("identity.contact.request.list");
    return l && l->count("data") == 1u && l->bytes("data.0.ruid") == carol && !l->has("data.0.unknownKey");
  }, 15000)) << b.core->output();

  // Alice's address holds carol's request; one more link fills its share.
  int fd = connect_from("127.0.0.1", b.peer_port);
  ASSERT_GE(fd, 0);
  Bytes stranger(32, 0x7F);
  Bytes h = hello(0x13, b.uid, stranger, stranger);
  ASSERT_EQ(write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
  ASSERT_TRUE(wait_until([&] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }, 15000));
  auto again = a.app->call("identity.contact.request.send", array_of({b_(a.uid), b_(bob_card)}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->integer("data.code"), 354) << a.core->output();
  EXPECT_EQ(again->text("data.msg"), "Too many pending requests at that installation.");
  close(fd);
  for (int s : strangers) close(s);
}
