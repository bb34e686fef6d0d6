// STUN messages, the STUN server and two ICE agents on this host's addresses.
#include "quor-core/ice/agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/ice/ice.h"
#include "quor-core/ice/stun.h"
#include "quor-core/ice/stun_server.h"

namespace {

// The transaction id, twelve bytes as in a STUN header. The tests compare it with the parsed txid,
// both after a plain round trip and in the server's answer.
const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Writes one attribute of each kind with the writer, finishes the message with a password, and
// reads everything back through the parser and the two check functions.
TEST(Stun, RoundTripWithIntegrityAndFingerprint) {
  uint8_t buf[QUOR_STUN_MAX];
  quor_stun_writer w;
  quor_stun_begin(&w, buf, QUOR_STUN_BINDING_REQUEST, kTx);
  quor_stun_add_username(&w, "abcd:efgh");
  quor_stun_add_u32(&w, QUOR_STUN_PRIORITY, 0x6E00FFFF);
  quor_stun_add_u64(&w, QUOR_STUN_ICE_CONTROLLING, 0x0102030405060708ull);
  quor_stun_add_flag(&w, QUOR_STUN_USE_CANDIDATE);
  quor_stun_add_xor_address(&w, {0x0A000102, 40000});
  size_t n = quor_stun_finish(&w, "secret-password-0123456");
  ASSERT_GT(n, 0u);
  quor_stun_message m;
  ASSERT_EQ(quor_stun_parse(buf, n, &m), 0);
  EXPECT_EQ(m.type, QUOR_STUN_BINDING_REQUEST);
  EXPECT_EQ(memcmp(m.txid, kTx, 12), 0);
  EXPECT_STREQ(m.username, "abcd:efgh");
  EXPECT_EQ(m.priority, 0x6E00FFFFu);
  EXPECT_TRUE(m.controlling);
  EXPECT_EQ(m.tie_breaker, 0x0102030405060708ull);
  EXPECT_TRUE(m.use_candidate);
  ASSERT_TRUE(m.has_mapped);
  EXPECT_EQ(m.mapped.addr, 0x0A000102u);
  EXPECT_EQ(m.mapped.port, 40000);
  EXPECT_TRUE(quor_stun_check_integrity(buf, n, m, "secret-password-0123456"));
  EXPECT_FALSE(quor_stun_check_integrity(buf, n, m, "another-password-012345"));
  EXPECT_TRUE(quor_stun_check_fingerprint(buf, n, m));

  // One changed bit in the username: integrity and fingerprint both fail.
  buf[QUOR_STUN_HEADER + 4] ^= 0x01;
  // The parse still succeeds because the changed byte lies just after the attribute's four-byte
  // header: 'a' (0x61) becomes 0x60, while types and lengths stay as they were.
  ASSERT_EQ(quor_stun_parse(buf, n, &m), 0);
  EXPECT_FALSE(quor_stun_check_integrity(buf, n, m, "secret-password-0123456"));
  EXPECT_FALSE(quor_stun_check_fingerprint(buf, n, m));
}

// Builds one good message and derives each bad one from it by changing a single byte or cutting
// the end, so a refusal can be put down to that one defect.
TEST(Stun, MalformedMessagesAreRefused) {
  uint8_t good[QUOR_STUN_MAX];
  quor_stun_writer w;
  quor_stun_begin(&w, good, QUOR_STUN_BINDING_SUCCESS, kTx);
  quor_stun_add_xor_address(&w, {0x7F000001, 1});
  size_t n = quor_stun_finish(&w, nullptr);
  ASSERT_GT(n, 0u);
  std::vector<uint8_t> ok(good, good + n);
  // Works on a copy, so ok stays intact and the cases do not add up.
  auto with = [&](size_t i, uint8_t v) {
    auto b = ok;
    b[i] = v;
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Byte 3 is the low byte of the message length: adding 1 breaks the multiple of four, while
  // adding 4 keeps it but claims more bytes than the datagram has. Past the header, offset 3 is
  // the low byte of the first attribute's length and offset 5 is its address family.
  const Case bad[] = {
      {"short header", std::vector<uint8_t>(ok.begin(), ok.begin() + 19)},
      {"top bits set", with(0, 0x80)},
      {"wrong cookie", with(4, 0x22)},
      {"length not a multiple of four", with(3, static_cast<uint8_t>(ok[3] + 1))},
      {"length past the datagram", with(3, static_cast<uint8_t>(ok[3] + 4))},
      {"attribute past the end", with(QUOR_STUN_HEADER + 3, 200)},
      {"IPv6 family", with(QUOR_STUN_HEADER + 5, 0x02)},
      {"truncated body", std::vector<uint8_t>(ok.begin(), ok.end() - 2)},
  };
  quor_stun_message m;
  // The unchanged message has to parse first, otherwise the refusals below would prove nothing.
  ASSERT_EQ(quor_stun_parse(ok.data(), ok.size(), &m), 0);
  for (const Case& c : bad) EXPECT_EQ(quor_stun_parse(c.bytes.data(), c.bytes.size(), &m), -1) << c.what;
}

TEST(StunServer, AnswersWithTheSendersAddressAndStartsOnce) {
  quor_platform_install_host_hooks();
  quor_core core{};
  // Port 0 asks for no particular port, so the test reads back the one in use.
  ASSERT_EQ(quor_stun_server(&core, 0), 0);
  uint16_t port = quor_stun_server_port(&core);
  ASSERT_NE(port, 0);
  // The second call finds core.stun_server set and returns success without starting another; the
  // unchanged port shows it.
  EXPECT_EQ(quor_stun_server(&core, 0), 0);
  EXPECT_EQ(quor_stun_server_port(&core), port);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in me is still 0, so the system picks a free one and getsockname fetches it. The
  // server must later report exactly this port as the mapped one.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t ml = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
  uint8_t buf[QUOR_STUN_MAX];
  quor_stun_writer w;
  quor_stun_begin(&w, buf, QUOR_STUN_BINDING_REQUEST, kTx);
  size_t n = quor_stun_finish(&w, nullptr);
  sockaddr_in to = me;
  to.sin_port = htons(port);
  quor_stun_message m{};
  bool answered = false;
  // UDP promises no delivery, so the request is sent again after each silent 500 ms, at most 20
  // times, which bounds the wait at about ten seconds.
  for (int i = 0; i < 20 && !answered; i++) {
    sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) != 1) continue;
    uint8_t in[QUOR_STUN_MAX];
    ssize_t got = recv(fd, in, sizeof in, 0);
    answered = got > 0 && quor_stun_parse(in, static_cast<size_t>(got), &m) == 0;
  }
  close(fd);
  // The socket and the server are released before the assertion below, because a failed ASSERT
  // returns from the test at once.
  quor_stun_server_stop(core.stun_server);
  ASSERT_TRUE(answered);
  EXPECT_EQ(m.type, QUOR_STUN_BINDING_SUCCESS);
  EXPECT_EQ(memcmp(m.txid, kTx, 12), 0);
  ASSERT_TRUE(m.has_mapped);
  // INADDR_LOOPBACK is in host order, like the parsed address, so neither side needs converting.
  EXPECT_EQ(m.mapped.addr, INADDR_LOOPBACK);
  EXPECT_EQ(m.mapped.port, ntohs(me.sin_port));
}

// One end of a connection: the agent and a record of what its callbacks reported. The Side's own
// address is passed as the callbacks' user pointer, so it must stay in place for as long as the
// agent lives.
struct Side {
  quor_ice_agent* agent = nullptr;
  bool gathered = false;
  std::vector<int> states;
  std::vector<std::string> got;
  static void on_state(quor_ice_agent*, int s, void* u) { static_cast<Side*>(u)->states.push_back(s); }
  static void on_gathered(quor_ice_agent*, void* u) { static_cast<Side*>(u)->gathered = true; }
  // Copies the bytes with their explicit length, so a datagram containing zero bytes is kept
  // whole.
  static void on_recv(quor_ice_agent*, const uint8_t* d, size_t n, void* u) {
    static_cast<Side*>(u)->got.emplace_back(reinterpret_cast<const char*>(d), n);
  }
  int state() const { return agent ? quor_ice_agent_state_of(agent) : -1; }
  // The buffer has one byte more than the longest description, for the terminator. A failure gives
  // an empty string, which the searches in exchange then reject.
  std::string description() const {
    char text[QUOR_ICE_DESCRIPTION_MAX + 1];
    return quor_ice_agent_local_description(agent, text, sizeof text) == 0 ? text : "";
  }
};

// Two agents in one process, a_ controlling and b_ controlled, sharing one local STUN server. No
// thread serves the agents: they move only while run_until is polling and processing them.
class AgentPair : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_platform_install_host_hooks();
    stun_ = quor_stun_server_start(0);
    ASSERT_NE(stun_, nullptr);
    quor_ice_agent_callbacks cb{Side::on_state, Side::on_gathered, Side::on_recv};
    quor_ice_agent_config cfg{};
    cfg.has_stun = true;
    cfg.stun = {INADDR_LOOPBACK, quor_stun_server_port_of(stun_)};
    cfg.controlling = true;
    // cfg is reused for both agents; only the controlling flag differs, so exactly one of them
    // nominates.
    a_.agent = quor_ice_agent_create(cfg, cb, &a_);
    cfg.controlling = false;
    b_.agent = quor_ice_agent_create(cfg, cb, &b_);
    ASSERT_NE(a_.agent, nullptr);
    ASSERT_NE(b_.agent, nullptr);
  }
  void TearDown() override {
    // The agents go before the STUN server they were configured with.
    quor_ice_agent_destroy(a_.agent);
    quor_ice_agent_destroy(b_.agent);
    quor_stun_server_stop(stun_);
  }
  // Drives both agents until done() holds, or returns false once the deadline has passed. The
  // condition is tested before the clock, so one that already holds succeeds without any polling.
  template <class Done>
  bool run_until(Done done, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p[2] = {{quor_ice_agent_fd(a_.agent), POLLIN, 0}, {quor_ice_agent_fd(b_.agent), POLLIN, 0}};
      int t = std::min(quor_ice_agent_timeout_ms(a_.agent), quor_ice_agent_timeout_ms(b_.agent));
      // Waits for the nearer of the two timers but never over 50 ms: timeouts of 400 and 20 give
      // 20, while 400 and 1000 give 50. The result of poll is not needed, since process also runs
      // the timers and has to be called either way.
      poll(p, 2, std::min(t, 50));
      quor_ice_agent_process(a_.agent);
      quor_ice_agent_process(b_.agent);
    }
    return true;
  }
  // Offer, answer, as the upgrade exchanges them: the answerer takes the
  // offer before it gathers.
  void exchange(const std::string& tamper_answer_pwd = "") {
    ASSERT_EQ(quor_ice_agent_gather(a_.agent), 0);
    // The offer is read only after gathering is done, so that it lists the candidates found.
    ASSERT_TRUE(run_until([&] { return a_.gathered; }, 30));
    std::string offer = a_.description();
    ASSERT_NE(offer.find("a=ice-ufrag:"), std::string::npos);
    ASSERT_NE(offer.find("typ host"), std::string::npos);
    ASSERT_EQ(quor_ice_agent_set_remote_description(b_.agent, offer.c_str()), 0);
    ASSERT_EQ(quor_ice_agent_gather(b_.agent), 0);
    ASSERT_TRUE(run_until([&] { return b_.gathered; }, 30));
    std::string answer = b_.description();
    if (!tamper_answer_pwd.empty()) {
      // Skips the ten characters of "a=ice-pwd:" to reach the value; the replacement stops before
      // the '\r', which keeps the line ending intact.
      size_t at = answer.find("a=ice-pwd:") + 10;
      answer.replace(at, answer.find('\r', at) - at, tamper_answer_pwd);
    }
    // Only now does a_ have both its own candidates and the peer's, which is what its checks wait
    // for.
    ASSERT_EQ(quor_ice_agent_set_remote_description(a_.agent, answer.c_str()), 0);
  }
  quor_stun_service* stun_ = nullptr;
  Side a_, b_;
};

TEST_F(AgentPair, ChecksNominateOnePairAndCarryDatagrams) {
  exchange();
  ASSERT_TRUE(run_until([&] { return a_.state() == QUOR_ICE_AGENT_COMPLETED && b_.state() == QUOR_ICE_AGENT_COMPLETED; }, 60));
  // states holds the reports in callback order, so the first one must come from the gather call.
  EXPECT_EQ(a_.states.front(), QUOR_ICE_AGENT_GATHERING);
  EXPECT_NE(std::find(a_.states.begin(), a_.states.end(), QUOR_ICE_AGENT_CONNECTING), a_.states.end());
  EXPECT_NE(std::find(a_.states.begin(), a_.states.end(), QUOR_ICE_AGENT_CONNECTED), a_.states.end());
  quor_ipv4 ra{}, rb{};
  ASSERT_TRUE(quor_ice_agent_selected(a_.agent, &ra));
  ASSERT_TRUE(quor_ice_agent_selected(b_.agent, &rb));
  // Only ports are compared, because which of this host's addresses wins is not fixed. Each agent
  // has a single socket, so its port identifies it.
  EXPECT_EQ(ra.port, quor_ice_agent_port(b_.agent));
  EXPECT_EQ(rb.port, quor_ice_agent_port(a_.agent));

  const uint8_t ping[] = {0x12, 'p', 'i', 'n', 'g'};
  const uint8_t pong[] = {0x12, 'p', 'o', 'n', 'g'};
  ASSERT_EQ(quor_ice_agent_send(a_.agent, ping, sizeof ping), 0);
  ASSERT_EQ(quor_ice_agent_send(b_.agent, pong, sizeof pong), 0);
  ASSERT_TRUE(run_until([&] { return !a_.got.empty() && !b_.got.empty(); }, 30));
  // The hex escape ends at 'p', which is not a hex digit, so the literal is the same five bytes as
  // the ping array.
  EXPECT_EQ(b_.got.front(), std::string("\x12ping"));
  EXPECT_EQ(a_.got.front(), std::string("\x12pong"));
}

TEST_F(AgentPair, WrongPasswordFailsTheChecks) {
  // The replacement has 25 characters, within the 22 to 64 a password may have. The description is
  // therefore accepted, and the failure has to come from the checks themselves.
  exchange("WRONGwrongWRONGwrongWRONG");
  ASSERT_TRUE(run_until([&] { return a_.state() == QUOR_ICE_AGENT_FAILED; }, 60));
  EXPECT_FALSE(quor_ice_agent_selected(a_.agent, nullptr));
  const uint8_t d[] = {0x12};
  // Without a chosen pair there is nowhere to send, so the call has to report -1.
  EXPECT_EQ(quor_ice_agent_send(a_.agent, d, 1), -1);
}

TEST(AgentDescription, RefusesWhatItCannotUse) {
  quor_platform_install_host_hooks();
  // Apart from the empty text, each entry has one defect: a password of five characters, a ufrag
  // of two, no candidate, an IPv6 address, and a ';' in the ufrag. The other passwords have 22
  // characters, the shortest length allowed.
  const char* bad[] = {
      "",
      "a=ice-ufrag:abcd\r\na=ice-pwd:short\r\na=candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\n",
      "a=ice-ufrag:ab\r\na=ice-pwd:0123456789012345678901\r\na=candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\n",
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n",
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=candidate:1 1 UDP 1 fe80::1 5000 typ host\r\n",
      "a=ice-ufrag:ab;d\r\na=ice-pwd:0123456789012345678901\r\na=candidate:1 1 UDP 1 10.0.0.1 5000 typ host\r\n",
  };
  for (const char* text : bad) {
    // A new agent for each text, so nothing a refused description left behind can affect the next
    // case.
    quor_ice_agent* a = quor_ice_agent_create({}, {}, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(quor_ice_agent_set_remote_description(a, text), -1) << text;
    quor_ice_agent_destroy(a);
  }
}

}  // namespace
