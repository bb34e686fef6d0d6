// The quor-core program as applications see it: real processes, each in a
// directory of its own, on free loopback ports, with local discovery off.
#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

// Each test gets a core process in a directory of its own. SetUp makes the directory, start()
// launches the core there, and app() connects and registers a client on the running core. The
// directory and both ports outlive the process, so after restart() a test talks to a new process
// that finds the files its predecessor left.
class CoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("quor-core-test-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The process handle goes before the directory, since the core works inside it.
    core_.reset();
    quor_test::remove_temp_dir(dir_);
  }

  // Starts the core with -l -b, a peer port and a tcp app transport.
  void start(std::vector<std::string> extra = {}) {
    // Zero means not chosen yet. A port once picked is kept, so restart() comes back on the same
    // address, and a test that wants another port has to assign it before calling start().
    if (!peer_port_) peer_port_ = free_tcp_port();
    if (!app_port_) app_port_ = free_tcp_port();
    std::vector<std::string> args{"-l", "-b", "-p", std::to_string(peer_port_), "-t", "tcp:" + std::to_string(app_port_)};
    // Extra arguments go last, so an added -t follows the fixture's own tcp transport on the
    // command line.
    args.insert(args.end(), extra.begin(), extra.end());
    core_ = std::make_unique<CoreProcess>(QUOR_CORE_BIN, dir_, args);
    // Clients may connect once this line is out. A failed ASSERT here leaves start() but does not
    // stop the calling test.
    ASSERT_TRUE(core_->wait_output("App transport: tcp:")) << core_->output();
  }

  // Extra arguments given to an earlier start() are not repeated.
  void restart() {
    core_->kill_now();
    core_.reset();
    start();
  }

  // The seed decides the wsid, so the same seed after a restart is the same application to the
  // core. Returns null when either the connection or the registration fails, which is why callers
  // assert on the result.
  std::unique_ptr<AppClient> app(uint8_t seed, bool ask_admin = false, const std::string& name = "test app") {
    auto c = AppClient::connect_tcp(app_port_);
    if (!c) return nullptr;
    if (!c->register_app(wsid_of(seed), name, {"tessra"}, ask_admin)) return nullptr;
    return c;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  uint16_t peer_port_ = 0;
  uint16_t app_port_ = 0;
  std::unique_ptr<CoreProcess> core_;
};

// The whole file must be exactly one complete CBOR item.
bool complete_cbor_file(const std::string& file) {
  // A missing or empty file counts as incomplete, not as an error of its own.
  auto b = read_file(file);
  if (!b || b->empty()) return false;
  quor_cbor_value v;
  quor_cbor_parse_init(&v, b->data(), b->size());
  // The size of the first item must equal the file's size, so bytes left over behind a valid item
  // fail the check too.
  return quor_cbor_value_item_size(&v) == b->size();
}

int count_lines(const std::string& s) {
  int n = 0;
  // The comparison adds 1 for a newline and 0 otherwise, so a last line without a newline is not
  // counted.
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

TEST(CoreOptions, BadArgumentsPrintTheirTextAndExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-h"}, "Quor Core 8163\n\n  Usage: "},
      {{"-B", "x"}, "Invalid bootstrap format, expected host:port"},
      {{"-T", "stunhost"}, "Invalid -T format, expected host:port"},
      {{"-c", "1.2.3"}, "Invalid IP address format"},
      {{"-t", "udp:5"}, "Error: Unknown transport spec 'udp:5'"},
      {{"-x"}, "Quor Core 8163"},
  };
  for (const auto& c : cases) {
    std::string dir = make_temp_dir("quor-core-opt-");
    CoreProcess p(QUOR_CORE_BIN, dir, c.args);
    // Waiting for the exit first means that the output read below is that of a finished process.
    EXPECT_EQ(p.wait_exit(), 1) << c.args[0];
    EXPECT_NE(p.output().find(c.text), std::string::npos) << c.args[0] << ": " << p.output();
    if (c.args[0] == "-h") {
      // rfind with position 0 can match at the very start alone, so nothing may be printed ahead
      // of the title.
      EXPECT_EQ(p.output().rfind("Quor Core 8163", 0), 0u);
      EXPECT_EQ(count_lines(p.output()), 25) << p.output();
    }
    quor_test::remove_temp_dir(dir);
  }
}

TEST_F(CoreProcessTest, EmptyDirectoryGetsQuorConfWithAStableHostId) {
  start();
  // 52 bytes is the whole document: 1 for the map's opening byte, 8 for the key "version", 5 for
  // "8163", 3 for the key "id", 34 for a 32-byte string with its two-byte head, and 1 for the
  // closing byte.
  ASSERT_TRUE(wait_until([&] { return read_file(path("quor.conf")).value_or(Bytes{}).size() == 52; }, 5000));
  Bytes first = *read_file(path("quor.conf"));
  CborIn conf(first);
  EXPECT_EQ(conf.text("version"), "8163");
  ASSERT_TRUE(conf.bytes("id").has_value());
  EXPECT_EQ(conf.bytes("id")->size(), 32u);
  EXPECT_NE(*conf.bytes("id"), Bytes(32, 0));
  // 0xBF opens a CBOR map of indefinite length and 0xFF closes it, so the last byte shows that the
  // document was written to its end.
  EXPECT_EQ(first[0], 0xBF);
  EXPECT_EQ(first.back(), 0xFF);
  EXPECT_FALSE(read_file(path("quor.conf.tmp")).has_value());

  // Listening for peer cores on the -p port; a hello it cannot serve is closed.
  auto peer = AppClient::connect_tcp(peer_port_);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->send_raw(Bytes{'Q', '.', 0x22}));
  ASSERT_TRUE(peer->send_raw(Bytes(128, 0)));
  EXPECT_TRUE(peer->wait_closed());

  // The second process must report the id that the first one saved, and must leave the file byte
  // for byte as it was.
  restart();
  auto c = app(1, true);
  ASSERT_TRUE(c);
  auto hc = c->call("host.config");
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->bytes("data.hid"), conf.bytes("id"));
  EXPECT_EQ(*read_file(path("quor.conf")), first);
}

TEST_F(CoreProcessTest, VersionRequestGetsExactlyItsReplyBytes) {
  start();
  auto c = app(1);
  ASSERT_TRUE(c);
  // {op: "version", id: 7} without args.
  CborOut req;
  req.begin_map().kv("op", "version").text("id").uint(7).end();
  ASSERT_TRUE(c->send_frame(req.data()));
  auto reply = c->read_frame();
  ASSERT_TRUE(reply);
  // The bytes are an open map, "data" with "8163", "ack" with 7, and the closing byte. The ack
  // repeats the request's id, and comparing raw bytes also fixes the order of the keys.
  Bytes expected{0xBF, 0x64, 'd', 'a', 't', 'a', 0x64, '8', '1', '6', '3', 0x63, 'a', 'c', 'k', 0x07, 0xFF};
  EXPECT_EQ(*reply, expected);
}

TEST_F(CoreProcessTest, OperationNamesThatAreUnknownOrTooLong) {
  start();
  auto c = app(1);
  ASSERT_TRUE(c);
  // The lengths sit on both sides of the limit: 47 characters still reach the lookup and fail as
  // unknown, while 48 are refused for their length. "methods" does exist, but this application did
  // not ask to be admin.
  struct Case {
    std::string op;
    int code;
    std::string msg;
  } cases[] = {
      {"no.such.op", 8, "Command not found or permission denied."},
      {std::string(47, 'a'), 8, "Command not found or permission denied."},
      {std::string(48, 'a'), 63, "Op string is too long."},
      {"methods", 403, "Admin permission required"},
  };
  for (const auto& k : cases) {
    auto r = c->call(k.op);
    ASSERT_TRUE(r) << k.op.size();
    EXPECT_EQ(r->integer("data.code"), k.code) << k.op;
    EXPECT_EQ(r->text("data.msg"), k.msg) << k.op;
  }
  // 49 characters cannot even be read: no reply, and the link stays usable.
  uint32_t id = c->send_request(std::string(49, 'a'));
  EXPECT_FALSE(c->wait_reply(id, 300));
  auto v = c->call("version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text("data"), "8163");
}

TEST_F(CoreProcessTest, FramingErrorsCloseTheSlotWithTheirMessage) {
  start();
  // After the three preamble bytes, a frame is the byte 0x20 and a four-byte length, high byte
  // first. 0x00400001 is 4194305, one above the maximum. Preamble byte 0x2B is logged by its
  // halves, version 2 and type 11. In the last case the length says 2, but the first empty map
  // 0xA0 ends after 1 byte.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string log;
  } cases[] = {
      {"frame too large", {'Q', '.', 0x2A, 0x20, 0x00, 0x40, 0x00, 0x01}, "app_server: Frame too large! 4194305 (max: 4194304)"},
      {"bad version", {'Q', '.', 0x2A, 0x24, 0, 0, 0, 1, 0xA0}, "app_server: Invalid frame version byte 0x24"},
      {"bad preamble", {'Q', '.', 0x2B}, "App server handshake error, version 2, type 11 (got 0x2b)"},
      {"secure preamble", {'Q', '.', 0x18}, "Error: App server secure handshake not implemented."},
      {"two items in one frame", {'Q', '.', 0x2A, 0x20, 0, 0, 0, 2, 0xA0, 0xA0}, "Payload size mismatch, 1 while expecting 2"},
  };
  for (const auto& k : cases) {
    // A new connection per case, because the core closes the one that broke the framing.
    auto c = AppClient::connect_tcp(app_port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_raw(k.bytes));
    EXPECT_TRUE(c->wait_closed()) << k.what;
    EXPECT_TRUE(core_->wait_output(k.log)) << k.what << "\n" << core_->output();
  }
  // A frame of exactly 4 MiB is taken: the core answers the registration inside it.
  auto big = AppClient::connect_tcp(app_port_);
  ASSERT_TRUE(big);
  CborOut reg;
  reg.begin_map().text("wsid").bytes(wsid_of(9)).kv("name", "big").text("protocols").begin_array().end();
  // The pad fills the frame to the exact limit. Taken off are the bytes written so far, 1 for the
  // map's closing byte, 4 for the key "pad" with its head, and 5 for the head of a byte string
  // whose length needs four bytes.
  Bytes pad(4194304 - reg.data().size() - 1 - 4 - 5);
  reg.text("pad").bytes(pad).end();
  ASSERT_EQ(reg.data().size(), 4194304u);
  ASSERT_TRUE(big->send_preamble());
  // A frame of length zero carries no item and must not be taken for the registration that
  // follows.
  ASSERT_TRUE(big->send_raw({0x20, 0, 0, 0, 0}));  // keep-alive first
  ASSERT_TRUE(big->send_frame(reg.data()));
  auto ready = big->read_frame(20000);
  ASSERT_TRUE(ready);
  EXPECT_EQ(CborIn(*ready).text("signal"), "ready");
}

TEST_F(CoreProcessTest, TwentyApplicationsFitAndTheTwentyFirstIsRefused) {
  start();
  std::vector<std::unique_ptr<AppClient>> apps;
  for (int i = 0; i < 20; i++) {
    apps.push_back(app(static_cast<uint8_t>(i + 1)));
    ASSERT_TRUE(apps.back()) << i;  // beyond ten services the ready still comes
  }
  // The connection itself still succeeds; the refusal shows as the core closing it.
  auto extra = AppClient::connect_tcp(app_port_);
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->wait_closed());
  EXPECT_TRUE(core_->wait_output("No vacant app connection found!"));
  // A freed slot is taken again.
  apps[19].reset();
  // The core may notice the closed connection a little later, so registering is tried again until
  // a slot is free.
  EXPECT_TRUE(wait_until([&] { return app(40) != nullptr; }, 5000));
}

TEST_F(CoreProcessTest, OnlyTheFirstApplicationThatAsksBecomesAdminAcrossRestarts) {
  start();
  {
    // The order matters: "first" has to be registered before "second" asks as well.
    auto a = app(1, true, "first");
    auto b = app(2, true, "second");
    ASSERT_TRUE(a && b);
    auto ra = a->call("methods");
    auto rb = b->call("methods");
    ASSERT_TRUE(ra && rb);
    EXPECT_TRUE(ra->has("ack"));
    EXPECT_TRUE(ra->has("data.version"));
    EXPECT_EQ(rb->integer("data.code"), 403);
  }
  restart();
  // The order is turned round on purpose. "second" connects first and asks again, while "first"
  // does not ask, so the role can come only from what was saved under the wsid.
  auto b = app(2, true, "second");
  auto a = app(1, false, "first");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->call("methods")->integer("data.code"), 403);
  EXPECT_TRUE(a->call("methods")->has("ack"));
  CborIn db(read_file(path("quor_apps.db")).value_or(Bytes{}));
  EXPECT_EQ(db.count("apps"), 2u);
  EXPECT_EQ(db.boolean("apps.0.admin"), true);
  EXPECT_EQ(db.boolean("apps.1.admin"), false);
  EXPECT_EQ(db.text("apps.1.name"), "second");
}

TEST_F(CoreProcessTest, SignalsAndAdminRequestsReachTheRightSubscriptions) {
  start();
  auto admin = app(1, true);
  auto other = app(2);
  ASSERT_TRUE(admin && other);
  // The id of a "signals" request stays in use: its first reply is "ok", and later signals arrive
  // under the same id. The "ok" must be read before waiting for a signal.
  uint32_t admin_sub = admin->send_request("signals");
  uint32_t other_sub = other->send_request("signals");
  EXPECT_EQ(admin->wait_reply(admin_sub)->text("data.0"), "ok");
  EXPECT_EQ(other->wait_reply(other_sub)->text("data.0"), "ok");

  CborOut args;
  // The request type is one character longer than what is passed on: 32 go in and the
  // administrator's signal carries 31.
  args.begin_array().text(std::string(32, 'T')).text("because").end();
  auto r = other->call("admin.request", args.data());
  ASSERT_TRUE(r);
  int64_t id = r->integer("data.id").value_or(-1);
  // Request ids count from 1 in a newly started core.
  EXPECT_EQ(id, 1);
  auto sig = admin->wait_reply(admin_sub);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->text("data.0"), "admin.request");
  EXPECT_EQ(sig->text("data.1.requestType"), std::string(31, 'T'));
  EXPECT_EQ(sig->bytes("data.1.appId"), wsid_of(2));
  EXPECT_EQ(sig->text("data.1.motive"), "because");

  CborOut resp;
  resp.begin_array().sint(id).boolean(true).text("granted").end();
  EXPECT_EQ(admin->call("admin.response", resp.data())->boolean("data"), true);
  auto back = other->wait_reply(other_sub);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text("data.0"), "admin.response");
  EXPECT_EQ(back->text("data.1.message"), "granted");
  // The first answer used up the request, so the same answer sent again finds nothing.
  EXPECT_EQ(admin->call("admin.response", resp.data())->integer("data.code"), 404);

  // A departing application is announced to administrators.
  other.reset();
  auto app_sig = admin->wait_reply(admin_sub);
  ASSERT_TRUE(app_sig);
  EXPECT_EQ(app_sig->text("data.0"), "app");
}

TEST_F(CoreProcessTest, HostNameIsCheckedSavedAndReadBack) {
  start();
  auto a = app(1, true);
  ASSERT_TRUE(a);
  // 49 characters and a number are refused. 48 are accepted but cut, which is why 47 are expected
  // when the name is read back.
  struct Case {
    Bytes args;
    int code;  // 0: success
  } cases[] = {
      {CborOut().begin_array().text(std::string(49, 'n')).end().data(), 400},
      {CborOut().begin_array().uint(5).end().data(), 400},
      {CborOut().begin_array().text(std::string(48, 'n')).end().data(), 0},
  };
  for (const auto& k : cases) {
    auto r = a->call("host.setName", k.args);
    ASSERT_TRUE(r);
    if (k.code) {
      EXPECT_EQ(r->integer("data.code"), k.code);
    } else {
      EXPECT_EQ(r->boolean("data.success"), true);
    }
  }
  EXPECT_EQ(a->call("host.get")->text("data.name"), std::string(47, 'n'));
  restart();
  auto b = app(1, true);
  EXPECT_EQ(b->call("host.get")->text("data.name"), std::string(47, 'n'));
}

TEST_F(CoreProcessTest, KilledDuringSavesLeavesCompleteFiles) {
  start();
  {
    auto a = app(1, true);  // an admin exists before the bursts
    ASSERT_TRUE(a);
  }
  // Different delays let the kill fall at different points of the two bursts of saves.
  const int delays_ms[] = {20, 60, 120, 250};
  // The counter runs on from round to round instead of starting again at 10, and it begins above
  // the admin's seed 1.
  std::atomic<int> seed{10};
  for (int delay : delays_ms) {
    // quor.conf: a burst of host names from the admin, saved one by one.
    auto admin = app(1, true);
    ASSERT_TRUE(admin);
    // The requests are sent without waiting for replies, so saves are still under way when the
    // kill comes.
    for (int i = 0; i < 200; i++)
      admin->send_request("host.setName", CborOut().begin_array().text("name-" + std::to_string(i)).end().data());
    // quor_apps.db: new applications one after the other, each saved on registration.
    std::atomic<bool> stop{false};
    // The thread keeps its clients connected while it adds more. It ends at the first failed
    // connection or registration, or when stop is set.
    std::thread registrar([&] {
      std::vector<std::unique_ptr<AppClient>> keep;
      while (!stop) {
        auto c = AppClient::connect_tcp(app_port_, 500);
        if (!c || !c->register_app(wsid_of(static_cast<uint8_t>(seed++)), "burst", {"x"}, false, 2000)) break;
        keep.push_back(std::move(c));
      }
    });
    usleep(static_cast<useconds_t>(delay) * 1000);
    // The kill comes before stop is set, so the registrar is not told to pause first.
    core_->kill_now();
    stop = true;
    // The thread uses locals of this round by reference and has to end before they go out of
    // scope.
    registrar.join();
    // Both files are checked before the next start(), while no core is running that could rewrite
    // them.
    EXPECT_TRUE(complete_cbor_file(path("quor_apps.db"))) << delay;
    EXPECT_TRUE(complete_cbor_file(path("quor.conf"))) << delay;
    CborIn conf(read_file(path("quor.conf")).value_or(Bytes{}));
    EXPECT_EQ(conf.bytes("id").value_or(Bytes{}).size(), 32u);
    admin.reset();
    core_.reset();
    start();
  }
  auto a = app(1, false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->call("methods")->has("ack"));  // the admin survived every kill
}

TEST_F(CoreProcessTest, UnixSocketIsPrivateToItsUser) {
  std::string sock = path("core.sock");
  start({"-t", "unix:" + sock});
  // start() waits for the tcp transport's line alone, so the unix one needs its own wait before
  // the socket file is examined.
  ASSERT_TRUE(core_->wait_output("App transport: unix:"));
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto c = AppClient::connect_unix(sock);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->register_app(wsid_of(1), "unix app", {"tessra"}, false));

  // The checks above have run by now, although the test is then reported as skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Even with the file and its directory opened up, a process of another user is refused.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  // With the file modes out of the way, a refusal has to come from the core's own check of the
  // connecting user.
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  pid_t child = fork();
  if (child == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. The exit codes tell the steps apart: 2 for the switch of user, 3 for the connection, 4
    // for a link that stayed open.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto other = AppClient::connect_unix(sock, 2000);
    if (!other) _exit(3);
    // _exit skips the destructors and exit handlers inherited from the test, which belong to the
    // parent.
    _exit(other->wait_closed(5000) ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(core_->wait_output("Unix transport: refused a connection from uid 65534"));
  EXPECT_TRUE(c->call("version").has_value());  // the core goes on
}

namespace {

// A non-loopback IPv4 address of this machine, if there is one.
std::string outside_address() {
  // The first match in the system's interface order wins. An empty string means that there is none
  // or that the list could not be read.
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null pointer here, so that is tested before the
    // family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out = buf;
    break;
  }
  freeifaddrs(list);
  return out;
}

// One blocking attempt; whatever makes connect fail counts as not reachable.
bool can_connect(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST_F(CoreProcessTest, TcpAppListenerIsLoopbackOnlyUnlessAskedOtherwise) {
  std::string ip = outside_address();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback address";
  start();
  EXPECT_TRUE(can_connect("127.0.0.1", app_port_));
  EXPECT_FALSE(can_connect(ip, app_port_));
  core_->kill_now();
  core_.reset();
  // start() keeps a port that is already set, so the second run is given its new one here.
  app_port_ = free_tcp_port();
  start({"-g"});
  EXPECT_TRUE(core_->wait_output("API bound to 0.0.0.0!"));
  EXPECT_TRUE(can_connect(ip, app_port_));
}

// host.get names where peers dial the core directly: its peer port on every address
// beyond loopback (none on a machine that has only loopback).
TEST_F(CoreProcessTest, HostGetNamesTheDirectTransportsBeyondLoopback) {
  start();
  auto a = app(1, true);
  ASSERT_TRUE(a);
  auto host = a->call("host.get");
  ASSERT_TRUE(host && host->has("data.transports"));
  std::vector<std::string> got;
  for (size_t i = 0; i < host->count("data.transports").value_or(0); i++)
    got.push_back(host->text("data.transports." + std::to_string(i)).value_or(""));
  const std::string port = ":" + std::to_string(peer_port_);
  for (const std::string& t : got) {
    EXPECT_EQ(t.rfind("quor://", 0), 0u) << t;
    EXPECT_EQ(t.rfind("quor://127.", 0), std::string::npos) << t;
    // The length is compared first, because the unsigned subtraction would wrap for a text shorter
    // than the port suffix.
    EXPECT_TRUE(t.size() > port.size() && t.compare(t.size() - port.size(), port.size(), port) == 0) << t;
  }
  const std::string ip = outside_address();
  if (ip.empty()) {
    EXPECT_TRUE(got.empty());
  } else {
    // Other interfaces may add entries, so the known address just has to be among them.
    EXPECT_NE(std::find(got.begin(), got.end(), "quor://" + ip + port), got.end()) << ip;
  }
}

TEST_F(CoreProcessTest, AnApplicationThatDoesNotReadDoesNotStallOthers) {
  start();
  auto slow = AppClient::connect_tcp(app_port_, 5000, 4096);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->register_app(wsid_of(1), "slow", {"tessra"}, true));
  // 200 subscriptions: every admin.request below sends the slow admin 200 signals.
  std::vector<uint32_t> subs;
  for (int i = 0; i < 200; i++) subs.push_back(slow->send_request("signals"));
  // Reading the "ok" of every subscription now means that the next reply on any of these ids is a
  // signal.
  for (uint32_t id : subs) ASSERT_TRUE(slow->wait_reply(id));
  auto fast = app(2);
  ASSERT_TRUE(fast);
  // About 9 MB of signals for a reader that has stopped reading.
  for (int i = 0; i < 300; i++) {
    // The 3000 ms limit is what shows a stall: the reply must come although 300 requests put
    // 60,000 signals in line for the slow admin.
    auto r = fast->call("admin.request", CborOut().begin_array().text("t").end().data(), 3000);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->integer("data.id"), i + 1);
  }
  // The slow reader still gets its signals in order once it reads.
  auto first = slow->wait_reply(subs[0], 10000);
  ASSERT_TRUE(first);
  // The oldest signal comes out first, so nothing was dropped from the front of the queue.
  EXPECT_EQ(first->text("data.0"), "admin.request");
  EXPECT_EQ(first->integer("data.1.id"), 1);
}

// The fixture is not used here because its start() puts a -t of its own on the command line.
TEST(CoreAppServer, TheLaterOfMinusAAndMinusTDecidesWhichServerRuns) {
  struct Case {
    bool legacy_last;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    std::string dir = make_temp_dir("quor-core-legacy-");
    uint16_t legacy = free_tcp_port(), transport = free_tcp_port();
    std::vector<std::string> t{"-t", "tcp:" + std::to_string(transport)};
    std::vector<std::string> a{"-a", std::to_string(legacy)};
    std::vector<std::string> args{"-l", "-b", "-p", std::to_string(free_tcp_port())};
    // With legacy_last the order is -t then -a, so the -a port must answer and the -t port must
    // refuse; otherwise the two change places.
    for (auto& part : c.legacy_last ? std::vector{t, a} : std::vector{a, t}) args.insert(args.end(), part.begin(), part.end());
    CoreProcess core(QUOR_CORE_BIN, dir, args);
    uint16_t served = c.legacy_last ? legacy : transport;
    uint16_t unused = c.legacy_last ? transport : legacy;
    auto app = AppClient::connect_tcp(served);
    ASSERT_TRUE(app) << c.legacy_last;
    ASSERT_TRUE(app->register_app(wsid_of(1), "app", {"tessra"}, false)) << c.legacy_last;
    EXPECT_EQ(app->call("version")->text("data"), "8163");
    EXPECT_FALSE(AppClient::connect_tcp(unused, 200)) << c.legacy_last;
    // The "App transport:" line may appear only when the transport server is the one that runs.
    EXPECT_EQ(core.output().find("App transport:") != std::string::npos, !c.legacy_last);
    core.kill_now();
    quor_test::remove_temp_dir(dir);
  }
}

TEST_F(CoreProcessTest, RegistrationsThatFailATestGetNoReady) {
  start();
  // Name lengths 32, 33 and 34 cover the longest accepted name and two separate refusals, each
  // with its own message.
  struct Case {
    std::string name;
    bool other_wsid;  // registration names a wsid other than the login's
    std::string log;  // empty: accepted
  } cases[] = {
      {std::string(32, 'n'), false, ""},
      {std::string(33, 'n'), false, "Service name too long"},
      {std::string(34, 'n'), false, "Failed to extract service name"},
      {"ok", true, "WSID mismatch"},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    auto cl = AppClient::connect_tcp(app_port_);
    ASSERT_TRUE(cl);
    Bytes login = CborOut().begin_map().text("wsid").bytes(wsid_of(seed)).end().data();
    ASSERT_TRUE(cl->send_preamble());
    if (c.other_wsid) {
      ASSERT_TRUE(cl->send_frame(login));  // logs the slot in first
    }
    // In the mismatch case the slot logs in with seed 4 and then registers with 104. The other
    // cases send no login and register with their own seed.
    ASSERT_TRUE(cl->send_frame(registration(wsid_of(static_cast<uint8_t>(seed + (c.other_wsid ? 100 : 0))), c.name,
                                            {"tessra"}, false)));
    // An expected ready gets up to 5000 ms, while 300 ms of silence is enough to count as none.
    auto reply = cl->read_frame(c.log.empty() ? 5000 : 300);
    EXPECT_EQ(reply.has_value(), c.log.empty()) << c.name.size();
    if (!c.log.empty()) {
      EXPECT_TRUE(core_->wait_output(c.log)) << c.log;
    }
    seed++;
  }
}
