// The stream between two UDP sockets on loopback, with loss, reordering and
// duplication injected in each side's send path.
#include "quor-core/utp/stream.h"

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

#include "quor-core/base/platform.h"
#include "quor-core/utp/impair.h"

namespace {

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

struct End {
  int fd = -1;
  sockaddr_in peer{};
  quor_stream* s = nullptr;
  quor_impairer im{};
  bool impaired = false;
  std::vector<uint8_t> got;
  std::vector<uint8_t> to_send;
  size_t offset = 0;
  bool connected = false, eof = false, close_after_send = false, closed = false;
  size_t pause_every = 0;  // bytes between pauses of the reader; resumed the next pass
  bool paused = false;
  bool syn_without_options = false;
  size_t longest_bitmap = 0;  // of the acks it sent
  int error = -1;

  static void out(void* ctx, const uint8_t* d, size_t n) {
    auto* e = static_cast<End*>(ctx);
    sendto(e->fd, d, n, 0, reinterpret_cast<const sockaddr*>(&e->peer), sizeof e->peer);
  }
  static void send(void* ctx, const uint8_t* d, size_t n) {
    auto* e = static_cast<End*>(ctx);
    quor_stream_header h;
    uint8_t plain[QUOR_STREAM_HEADER];
    if (quor_stream_parse(d, n, &h) == 0) {
      if (h.type == QUOR_STREAM_STATE && h.sack_len > e->longest_bitmap) e->longest_bitmap = h.sack_len;
      if (h.type == QUOR_STREAM_SYN && e->syn_without_options) {
        // As an end that knows no options sends its SYN.
        h.sack_len = 0;
        n = quor_stream_header_write(h, plain);
        d = plain;
      }
    }
    if (e->impaired) return quor_impairer_send(&e->im, d, n, out, e);
    out(ctx, d, n);
  }
  static void on_connect(void* ctx) { static_cast<End*>(ctx)->connected = true; }
  static void on_read(void* ctx, const uint8_t* b, size_t n) {
    auto* e = static_cast<End*>(ctx);
    e->got.insert(e->got.end(), b, b + n);
    // A reader that stops from inside its callback, as a slow consumer does.
    if (e->pause_every && e->got.size() / e->pause_every != (e->got.size() - n) / e->pause_every) {
      quor_stream_set_reading(e->s, false, now_us());
      e->paused = true;
    }
  }
  static void on_writable(void* ctx) { static_cast<End*>(ctx)->pump(); }
  static void on_eof(void* ctx) { static_cast<End*>(ctx)->eof = true; }
  static void on_error(void* ctx, int code) { static_cast<End*>(ctx)->error = code; }
  static quor_stream_callbacks callbacks() { return {send, on_connect, on_read, on_writable, on_eof, on_error}; }

  void pump() {
    if (!s || quor_stream_state_of(s) != QUOR_STREAM_CONNECTED) return;
    while (offset < to_send.size()) {
      long n = quor_stream_write(s, to_send.data() + offset, to_send.size() - offset, now_us());
      if (n <= 0) break;
      offset += static_cast<size_t>(n);
    }
    if (offset == to_send.size() && close_after_send && !closed) {
      closed = true;
      quor_stream_close(s, now_us());
    }
  }
};

class StreamPair : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_platform_install_host_hooks();
    for (End* e : {&a_, &b_}) {
      e->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(e->fd, 0);
      int big = 4 << 20;
      setsockopt(e->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      setsockopt(e->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(e->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    a_.peer = addr_of(b_.fd);
    b_.peer = addr_of(a_.fd);
  }
  void TearDown() override {
    for (End* e : {&a_, &b_}) {
      quor_stream_free(e->s);
      if (e->fd >= 0) close(e->fd);
    }
  }
  static sockaddr_in addr_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
  }
  void impair(const quor_impairment& cfg) {
    quor_impairer_init(&a_.im, cfg);
    quor_impairment other = cfg;
    other.seed = cfg.seed * 31 + 7;
    quor_impairer_init(&b_.im, other);
    a_.impaired = b_.impaired = true;
  }
  void open() {
    a_.s = quor_stream_connect(0x51E55EED, 1000, End::callbacks(), &a_, now_us());
    ASSERT_NE(a_.s, nullptr);
  }
  bool opened() {
    open();
    return a_.s != nullptr;
  }
  // One pass: every datagram waiting on either socket, then the timers.
  void step() {
    pollfd p[2] = {{a_.fd, POLLIN, 0}, {b_.fd, POLLIN, 0}};
    poll(p, 2, 5);
    for (End* e : {&a_, &b_}) {
      if (e->paused) {
        e->paused = false;
        quor_stream_set_reading(e->s, true, now_us());
      }
      uint8_t d[2048];
      for (int i = 0; i < 256; i++) {
        ssize_t n = recv(e->fd, d, sizeof d, 0);
        if (n <= 0) break;
        quor_stream_header h;
        if (quor_stream_parse(d, static_cast<size_t>(n), &h) != 0) continue;
        if (!e->s) {
          if (h.type != QUOR_STREAM_SYN) continue;
          e->s = quor_stream_accept(h, 777777, End::callbacks(), e, now_us());
          e->connected = true;
          continue;
        }
        if (quor_stream_dead(e->s) && h.type != QUOR_STREAM_RESET) {
          // As the socket pool does for a stream it no longer holds.
          uint8_t r[QUOR_STREAM_HEADER];
          End::out(e, r, quor_stream_reset_for(h.id, r));
          continue;
        }
        quor_stream_input(e->s, h, now_us());
      }
      if (e->s) {
        uint64_t next = 0;
        quor_stream_flush_acks(e->s, now_us());
        quor_stream_tick(e->s, now_us(), &next);
        e->pump();
      }
      if (e->impaired) quor_impairer_flush(&e->im, End::out, e);
    }
  }
  template <class Done>
  bool run_until(Done done, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      step();
    }
    return true;
  }
  std::string debug() {
    std::string out;
    for (End* e : {&a_, &b_}) {
      if (!e->s) continue;
      quor_stream_stats st = quor_stream_stats_of(e->s);
      out += "sent " + std::to_string(st.sent) + " re " + std::to_string(st.retransmitted) + " cwnd " +
             std::to_string(st.cwnd) + " rto " + std::to_string(st.rto_ms) + " flight " + std::to_string(st.in_flight) +
             " state " + std::to_string(quor_stream_state_of(e->s)) + "; ";
    }
    return out;
  }
  End a_, b_;
};

TEST(StreamHeader, RoundTripAndRefusals) {
  uint8_t bitmap[3] = {0x05, 0, 0x80};
  quor_stream_header h{QUOR_STREAM_STATE, 512, 0xA1B2C3D4, 7, 0xFFFFFFFF, bitmap, 3, nullptr, 0};
  uint8_t d[QUOR_STREAM_MTU];
  size_t n = quor_stream_header_write(h, d);
  ASSERT_EQ(n, QUOR_STREAM_HEADER + 3);
  quor_stream_header r;
  ASSERT_EQ(quor_stream_parse(d, n, &r), 0);
  EXPECT_EQ(r.type, QUOR_STREAM_STATE);
  EXPECT_EQ(r.window, 512);
  EXPECT_EQ(r.id, 0xA1B2C3D4u);
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.ack, 0xFFFFFFFFu);
  ASSERT_EQ(r.sack_len, 3u);
  EXPECT_EQ(memcmp(r.sack, bitmap, 3), 0);
  EXPECT_EQ(r.payload_len, 0u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> ok(d, d + n);
  auto with = [&](size_t i, uint8_t v) {
    auto b = ok;
    b[i] = v;
    return b;
  };
  std::vector<uint8_t> state_payload = ok;
  state_payload.push_back(1);
  // A bitmap of n bytes that is all there: 128 is the most.
  auto with_bitmap = [&](size_t len) {
    auto b = std::vector<uint8_t>(ok.begin(), ok.begin() + QUOR_STREAM_HEADER);
    b[1] = static_cast<uint8_t>(len);
    b.resize(QUOR_STREAM_HEADER + len, 0xFF);
    return b;
  };
  std::vector<uint8_t> longest = with_bitmap(QUOR_STREAM_SACK_LONG);
  ASSERT_EQ(quor_stream_parse(longest.data(), longest.size(), &r), 0);
  EXPECT_EQ(r.sack_len, QUOR_STREAM_SACK_LONG);
  EXPECT_EQ(r.payload_len, 0u);
  const Case bad[] = {
      {"short", std::vector<uint8_t>(ok.begin(), ok.begin() + 15)},
      {"version 2", with(0, 0x22)},
      {"type 5", with(0, 0x15)},
      {"bitmap over 128", with_bitmap(QUOR_STREAM_SACK_LONG + 1)},
      {"bitmap past the end", with(1, 4)},
      {"payload on a STATE", state_payload},
      {"over 1200 bytes", std::vector<uint8_t>(QUOR_STREAM_MTU + 1, 0x10)},
  };
  for (const Case& c : bad) EXPECT_EQ(quor_stream_parse(c.bytes.data(), c.bytes.size(), &r), -1) << c.what;
}

struct TransferCase {
  const char* name;
  quor_impairment impairment;
  size_t a_to_b, b_to_a;
};

class StreamTransfer : public StreamPair, public ::testing::WithParamInterface<TransferCase> {};

// Both directions at once, then an orderly close from both sides: every byte
// arrives once and in order, and both streams end.
TEST_P(StreamTransfer, ArrivesIntactAndCloses) {
  const TransferCase& c = GetParam();
  impair(c.impairment);
  a_.to_send = pattern(c.a_to_b, 1);
  b_.to_send = pattern(c.b_to_a, 2);
  a_.close_after_send = b_.close_after_send = true;
  ASSERT_TRUE(opened());
  ASSERT_TRUE(run_until([&] { return a_.got.size() >= c.b_to_a && b_.got.size() >= c.a_to_b && a_.eof && b_.eof; }, 240))
      << debug() << "a got " << a_.got.size() << " b got " << b_.got.size() << " a error " << a_.error << " b error " << b_.error;
  EXPECT_TRUE(a_.got == b_.to_send);
  EXPECT_TRUE(b_.got == a_.to_send);
  ASSERT_TRUE(run_until([&] { return quor_stream_dead(a_.s) && quor_stream_dead(b_.s); }, 60));
  EXPECT_EQ(a_.error, -1);
  EXPECT_EQ(b_.error, -1);
  if (c.impairment.loss_ppm) {
    EXPECT_GT(quor_stream_stats_of(a_.s).retransmitted, 0u);
    EXPECT_GT(a_.im.dropped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StreamTransfer,
    ::testing::Values(TransferCase{"clean", {0, 0, 0, 1}, 4 << 20, 1 << 20},
                      TransferCase{"loss10_reorder_dup", {100000, 10000, 50000, 42}, 10 << 20, 256 << 10},
                      TransferCase{"loss30", {300000, 0, 0, 9}, 256 << 10, 64 << 10},
                      // Random loss is repaired at the full window: 64 MiB in bounded time.
                      TransferCase{"loss5_64MiB", {50000, 0, 0, 5}, 64 << 20, 64 << 10},
                      TransferCase{"one_byte", {0, 0, 0, 1}, 1, 0},
                      // The close comes when the window is full: the FIN waits for a slot.
                      TransferCase{"window_exact", {0, 0, 0, 1}, QUOR_STREAM_WINDOW * QUOR_STREAM_PAYLOAD, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct OptionsCase {
  const char* name;
  bool opener_offers, answer_offers;
};

class StreamLongAcks : public StreamPair, public ::testing::WithParamInterface<OptionsCase> {};

// Bitmaps past 32 bytes go only to an end whose SYN offered them; with or
// without them, a lossy transfer both ways arrives whole.
TEST_P(StreamLongAcks, OnlyToAnEndThatOffered) {
  const OptionsCase& c = GetParam();
  impair({10000, 10000, 0, 17});  // 1 % loss: holes far apart, with full windows past them
  a_.syn_without_options = !c.opener_offers;
  b_.syn_without_options = !c.answer_offers;
  a_.to_send = pattern(8 << 20, 5);
  b_.to_send = pattern(1 << 20, 6);
  a_.close_after_send = b_.close_after_send = true;
  ASSERT_TRUE(opened());
  ASSERT_TRUE(run_until([&] { return a_.eof && b_.eof; }, 240)) << debug() << " a got " << a_.got.size() << " b got " << b_.got.size();
  EXPECT_TRUE(b_.got == a_.to_send);
  EXPECT_TRUE(a_.got == b_.to_send);
  EXPECT_EQ(a_.error, -1);
  EXPECT_EQ(b_.error, -1);
  // b answers only an opener that offered; a sends long ones only once the answer offered back.
  if (!c.opener_offers) {
    EXPECT_LE(b_.longest_bitmap, QUOR_STREAM_SACK_MAX);
  }
  if (!c.opener_offers || !c.answer_offers) {
    EXPECT_LE(a_.longest_bitmap, QUOR_STREAM_SACK_MAX);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamLongAcks,
                         ::testing::Values(OptionsCase{"both_offer", true, true},
                                           OptionsCase{"opener_without_options", false, true},
                                           OptionsCase{"answer_without_options", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One end, fed by hand: a hole, then 400 packets past it. Its ack reaches
// all of them only when the peer's SYN offered long bitmaps; either way the
// opener's own SYN offers them.
TEST(StreamLongAcks, ReachPastAHoleOnlyWhenThePeerOffered) {
  quor_platform_install_host_hooks();
  struct Case {
    const char* what;
    bool opener, peer_offers;
    size_t longest;  // bitmap bytes of the ack
  };
  const Case cases[] = {
      {"acceptor, opener offered", false, true, 50},
      {"acceptor, opener did not", false, false, QUOR_STREAM_SACK_MAX},
      {"opener, answer offered", true, true, 50},
      {"opener, answer did not", true, false, QUOR_STREAM_SACK_MAX},
  };
  struct Sent {
    std::vector<std::vector<uint8_t>> dgrams;
    static void send(void* ctx, const uint8_t* d, size_t n) { static_cast<Sent*>(ctx)->dgrams.emplace_back(d, d + n); }
  };
  const quor_stream_callbacks cb = {Sent::send, nullptr, nullptr, nullptr, nullptr, nullptr};
  const uint8_t offer = 0x01, payload[100] = {0};
  for (const Case& c : cases) {
    Sent out;
    uint64_t t = 1000000;
    quor_stream_header syn{QUOR_STREAM_SYN, 4096, 7, 100, 0, c.peer_offers ? &offer : nullptr, c.peer_offers ? 1u : 0u,
                           nullptr, 0};
    quor_stream* s;
    if (c.opener) {
      s = quor_stream_connect(7, 5000, cb, &out, t);
      ASSERT_EQ(out.dgrams.size(), 1u) << c.what;
      quor_stream_header mine;
      ASSERT_EQ(quor_stream_parse(out.dgrams[0].data(), out.dgrams[0].size(), &mine), 0);
      EXPECT_TRUE(mine.sack_len == 1 && (mine.sack[0] & 1)) << c.what;
      syn.ack = 5000;  // the answer acks our SYN
      quor_stream_input(s, syn, t);
      ASSERT_EQ(quor_stream_state_of(s), QUOR_STREAM_CONNECTED) << c.what;
    } else {
      s = quor_stream_accept(syn, 5000, cb, &out, t);
      ASSERT_NE(s, nullptr);
    }
    // 101 is lost; 102..501 arrive.
    for (uint32_t seq = 102; seq <= 501; seq++) {
      quor_stream_header d{QUOR_STREAM_DATA, 4096, 7, seq, 5000, nullptr, 0, payload, sizeof payload};
      quor_stream_input(s, d, t);
    }
    quor_stream_flush_acks(s, t);
    size_t longest = 0;
    for (const auto& d : out.dgrams) {
      quor_stream_header h;
      ASSERT_EQ(quor_stream_parse(d.data(), d.size(), &h), 0) << c.what;
      if (h.type == QUOR_STREAM_STATE && h.sack_len > longest) longest = h.sack_len;
      // An answer offers back only what was offered.
      if (h.type == QUOR_STREAM_SYN && !c.opener) {
        EXPECT_EQ(h.sack_len, c.peer_offers ? 1u : 0u) << c.what;
      }
    }
    EXPECT_EQ(longest, c.longest) << c.what;
    quor_stream_free(s);
  }
}

// An opener fed its peer's acks by hand: it records the number of every
// DATA it sends, and the clock is the test's.
struct HandFedSender {
  static constexpr uint32_t kFirst = 5000;
  std::vector<uint32_t> data_seqs;  // of every DATA sent, in order
  uint64_t t = 1000000;
  quor_stream* s = nullptr;
  static void send(void* ctx, const uint8_t* d, size_t n) {
    quor_stream_header h;
    if (quor_stream_parse(d, n, &h) == 0 && h.type == QUOR_STREAM_DATA)
      static_cast<HandFedSender*>(ctx)->data_seqs.push_back(h.seq);
  }
  // Connected after one round trip, to a peer that offers long bitmaps when
  // asked, with `packets` full packets of bytes queued; false when not.
  bool start(uint64_t rtt, bool long_acks, size_t packets) {
    quor_platform_install_host_hooks();
    const quor_stream_callbacks cb = {send, nullptr, nullptr, nullptr, nullptr, nullptr};
    s = quor_stream_connect(7, kFirst, cb, this, t);
    static const uint8_t offer = 0x01;
    quor_stream_header syn{QUOR_STREAM_SYN, 4096, 7, 100, kFirst, long_acks ? &offer : nullptr, long_acks ? 1u : 0u,
                           nullptr, 0};
    t += rtt;
    quor_stream_input(s, syn, t);
    if (quor_stream_state_of(s) != QUOR_STREAM_CONNECTED) return false;
    std::vector<uint8_t> bytes = pattern(packets * QUOR_STREAM_PAYLOAD, static_cast<uint32_t>(packets));
    return quor_stream_write(s, bytes.data(), bytes.size(), t) == static_cast<long>(bytes.size());
  }
  ~HandFedSender() { quor_stream_free(s); }
  // An ack of everything up to `cumulative`, and of from..to past it.
  void ack(uint32_t cumulative, uint32_t from, uint32_t to) {
    uint8_t bitmap[QUOR_STREAM_SACK_LONG] = {0};
    size_t n = 0;
    for (uint32_t seq = from; from && seq <= to; seq++) {
      uint32_t i = seq - cumulative - 2;
      bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | 1u << (i % 8));
      n = i / 8 + 1 > n ? i / 8 + 1 : n;
    }
    quor_stream_header h{QUOR_STREAM_STATE, 4096, 7, 101, cumulative, n ? bitmap : nullptr, n, nullptr, 0};
    quor_stream_input(s, h, t);
  }
  size_t times_sent(uint32_t seq) const {
    size_t times = 0;
    for (uint32_t x : data_seqs) times += x == seq;
    return times;
  }
  bool sent_again(uint32_t seq) const { return times_sent(seq) > 1; }
  uint32_t highest_sent() const {
    uint32_t top = kFirst;
    for (uint32_t x : data_seqs) top = static_cast<int32_t>(x - top) > 0 ? x : top;
    return top;
  }
};

// A sender fed acks by hand, from a path that lets the rest of a window
// pass its first packet: the first time, the passed packet is taken for lost and sent
// again, and its early ack shows it was not; after that the same reordering
// sends nothing again, while a packet that never arrives is still sent
// again a round trip after its sending.
TEST(StreamReorder, LearntFromAPacketTakenForLost) {
  HandFedSender f;
  const uint64_t rtt = 10000;
  ASSERT_TRUE(f.start(rtt, false, 200));
  const uint32_t window = static_cast<uint32_t>(f.data_seqs.size());  // the first one
  ASSERT_GE(window, 4u);
  // 5001 is passed by the rest of the window: taken for lost and sent again
  // at once; the next ack, sooner than any round trip, reports it.
  const uint32_t last = 5000 + window;
  f.t += rtt;
  f.ack(5000, 5002, last);
  EXPECT_TRUE(f.sent_again(5001));
  f.t += 100;
  f.ack(last, 0, 0);
  // The next window goes out now; its first is passed as far: it waits
  // for its own ack.
  const uint32_t next = last + 1;
  ASSERT_GE(f.data_seqs.size(), window + 1 + window);
  f.t += rtt;
  f.ack(last, next + 1, next + window - 1);
  EXPECT_FALSE(f.sent_again(next));
  f.t += 100;
  f.ack(next + window - 1, 0, 0);
  EXPECT_FALSE(f.sent_again(next));
  // The one after them is lost: an ack well over a round trip after its
  // sending, reporting a packet sent after it, has it sent again.
  const uint32_t lost = next + window;
  f.t += rtt;
  f.ack(lost - 1, lost + 1, lost + 1);
  EXPECT_TRUE(f.sent_again(lost));
  EXPECT_EQ(quor_stream_stats_of(f.s).timeouts, 0u);
}

// A whole segmented message lost at once (54 packets in a row, as a packet
// filter drops an aggregate): the first ack that reports packets past the
// burst has each of them sent again once, with the window kept, and the
// next ack closes the hole; no probe or time-out is needed.
TEST(StreamBurstLoss, IsRepairedInOneRoundTrip) {
  HandFedSender f;
  const uint64_t rtt = 1000;
  ASSERT_TRUE(f.start(rtt, true, 3000));
  // Whole round trips acked until the window passes 300 packets.
  uint32_t acked = HandFedSender::kFirst;
  while (quor_stream_stats_of(f.s).cwnd < 300) {
    f.t += rtt;
    acked = f.highest_sent();
    f.ack(acked, 0, 0);
  }
  // The round now in flight loses 54 packets from its 11th on; the ack
  // reports the rest of the round as far as its bitmap reaches.
  const uint32_t from = acked + 11, to = acked + 64, top = f.highest_sent();
  ASSERT_GT(top, to + 200);
  const uint32_t reach = from + 8 * static_cast<uint32_t>(QUOR_STREAM_SACK_LONG) - 1;
  const quor_stream_stats before = quor_stream_stats_of(f.s);
  f.t += rtt;
  f.ack(from - 1, to + 1, top < reach ? top : reach);
  for (uint32_t seq = from; seq <= to; seq++) ASSERT_EQ(f.times_sent(seq), 2u) << seq;
  for (uint32_t seq = acked + 1; seq < from; seq++) EXPECT_EQ(f.times_sent(seq), 1u) << seq;
  f.t += rtt;
  f.ack(f.highest_sent(), 0, 0);
  for (uint32_t seq = from; seq <= to; seq++) ASSERT_EQ(f.times_sent(seq), 2u) << seq;
  const quor_stream_stats after = quor_stream_stats_of(f.s);
  EXPECT_EQ(after.retransmitted - before.retransmitted, to - from + 1);
  EXPECT_GE(after.cwnd, before.cwnd) << "a random burst is no congestion";
  EXPECT_EQ(after.backoffs, 0u);
  EXPECT_EQ(after.timeouts, 0u);
  EXPECT_EQ(after.probes, 0u);
}

class StreamStopStartReader : public StreamPair, public ::testing::WithParamInterface<TransferCase> {};

// A reader that pauses from inside on_read, mid-datagram run, and resumes a
// pass later: what arrived meanwhile waits in order, and what is handed
// straight on and what waited interleave without a byte lost, doubled or
// moved.
TEST_P(StreamStopStartReader, KeepsTheOrder) {
  const TransferCase& c = GetParam();
  impair(c.impairment);
  a_.to_send = pattern(c.a_to_b, 4);
  a_.close_after_send = b_.close_after_send = true;
  b_.pause_every = 100000;  // not a whole number of packets
  ASSERT_TRUE(opened());
  ASSERT_TRUE(run_until([&] { return b_.got.size() >= c.a_to_b && b_.eof; }, 240)) << debug() << " b got " << b_.got.size();
  EXPECT_TRUE(b_.got == a_.to_send);
  EXPECT_EQ(a_.error, -1);
  EXPECT_EQ(b_.error, -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamStopStartReader,
                         ::testing::Values(TransferCase{"clean", {0, 0, 0, 1}, 8 << 20, 0},
                                           TransferCase{"loss10_reorder_dup", {100000, 10000, 50000, 42}, 8 << 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class StreamPausedReader : public StreamPair, public ::testing::WithParamInterface<TransferCase> {};

// A reader that stops reading holds one window and no more: the writer can
// queue only what its own window takes beyond that, and stands still while
// the reader takes nothing. Reading again brings every byte once and in order.
TEST_P(StreamPausedReader, ShutsTheWindowAndLosesNothing) {
  const TransferCase& c = GetParam();
  impair(c.impairment);
  ASSERT_TRUE(opened());
  ASSERT_TRUE(run_until([&] { return a_.connected && b_.s; }, 30));
  quor_stream_set_reading(b_.s, false, now_us());
  EXPECT_FALSE(quor_stream_reading(b_.s));
  a_.to_send = pattern(c.a_to_b, 3);
  const size_t held_most = 2 * QUOR_STREAM_WINDOW * QUOR_STREAM_PAYLOAD;  // b's window, then a's
  ASSERT_TRUE(run_until([&] { return a_.offset == held_most; }, 120)) << debug() << " offset " << a_.offset;
  // A second more of passes: nothing more is taken or handed on, and neither side gives up.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  run_until([&] { return std::chrono::steady_clock::now() > until; }, 10);
  EXPECT_EQ(a_.offset, held_most);
  EXPECT_TRUE(b_.got.empty());
  EXPECT_EQ(a_.error, -1);
  EXPECT_EQ(quor_stream_state_of(a_.s), QUOR_STREAM_CONNECTED);

  quor_stream_set_reading(b_.s, true, now_us());
  ASSERT_TRUE(run_until([&] { return b_.got.size() == a_.to_send.size(); }, 240)) << debug() << " b got " << b_.got.size();
  EXPECT_TRUE(b_.got == a_.to_send);
  EXPECT_EQ(a_.error, -1);
  EXPECT_EQ(b_.error, -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamPausedReader,
                         ::testing::Values(TransferCase{"clean", {0, 0, 0, 1}, 12 << 20, 0},
                                           TransferCase{"loss10_reorder_dup", {100000, 10000, 50000, 42}, 12 << 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two streams joined in memory, on a clock the test moves.
struct MemEnd {
  quor_stream* s = nullptr;
  MemEnd* peer = nullptr;
  std::vector<std::vector<uint8_t>> inbox;
  std::vector<uint8_t> got;
  int error = -1;
  static void send(void* ctx, const uint8_t* d, size_t n) {
    static_cast<MemEnd*>(ctx)->peer->inbox.emplace_back(d, d + n);
  }
  static void on_read(void* ctx, const uint8_t* b, size_t n) {
    auto* e = static_cast<MemEnd*>(ctx);
    e->got.insert(e->got.end(), b, b + n);
  }
  static void on_error(void* ctx, int code) { static_cast<MemEnd*>(ctx)->error = code; }
  static quor_stream_callbacks callbacks() { return {send, nullptr, on_read, nullptr, nullptr, on_error}; }
};

// A reader paused for longer than the stream's dead time: the shut window is
// probed and answered all along, so neither side gives up, and resuming
// brings every byte.
TEST(StreamShutWindow, OutlastsTheDeadTimeAndResumesWhole) {
  quor_platform_install_host_hooks();
  MemEnd a, b;
  a.peer = &b;
  b.peer = &a;
  uint64_t t = 1000000;
  auto step = [&](uint64_t dt) {
    t += dt;
    for (MemEnd* e : {&a, &b}) {
      std::vector<std::vector<uint8_t>> in;
      in.swap(e->inbox);
      for (const auto& d : in) {
        quor_stream_header h;
        ASSERT_EQ(quor_stream_parse(d.data(), d.size(), &h), 0);
        if (!e->s) {
          e->s = quor_stream_accept(h, 5000, MemEnd::callbacks(), e, t);
          continue;
        }
        quor_stream_input(e->s, h, t);
      }
      if (e->s) quor_stream_tick(e->s, t, nullptr);
    }
  };
  a.s = quor_stream_connect(0xD00D, 1, MemEnd::callbacks(), &a, t);
  ASSERT_TRUE(a.s);
  for (int i = 0; i < 10 && (!b.s || quor_stream_state_of(a.s) != QUOR_STREAM_CONNECTED); i++) step(1000);
  ASSERT_EQ(quor_stream_state_of(a.s), QUOR_STREAM_CONNECTED);
  quor_stream_set_reading(b.s, false, t);

  std::vector<uint8_t> data = pattern(3 * QUOR_STREAM_WINDOW * QUOR_STREAM_PAYLOAD, 11);
  size_t offset = 0;
  auto write = [&] {
    while (offset < data.size()) {
      long n = quor_stream_write(a.s, data.data() + offset, data.size() - offset, t);
      if (n <= 0) break;
      offset += static_cast<size_t>(n);
    }
  };
  for (int i = 0; i < 200; i++) {
    write();
    step(1000);
  }
  EXPECT_EQ(offset, 2 * QUOR_STREAM_WINDOW * QUOR_STREAM_PAYLOAD);
  EXPECT_TRUE(b.got.empty());
  quor_stream_stats before = quor_stream_stats_of(a.s);
  for (int i = 0; i < 90; i++) step(1000000);  // 90 s, three dead times
  EXPECT_EQ(a.error, -1);
  EXPECT_EQ(b.error, -1);
  EXPECT_EQ(quor_stream_state_of(a.s), QUOR_STREAM_CONNECTED);
  EXPECT_EQ(quor_stream_state_of(b.s), QUOR_STREAM_CONNECTED);
  EXPECT_GT(quor_stream_stats_of(a.s).sent, before.sent) << "the shut window was never probed";

  quor_stream_set_reading(b.s, true, t);
  for (int i = 0; i < 20000 && b.got.size() < data.size(); i++) {
    write();
    step(1000);
  }
  EXPECT_TRUE(b.got == data) << "b got " << b.got.size() << " of " << data.size();
  EXPECT_EQ(a.error, -1);
  EXPECT_EQ(b.error, -1);
  quor_stream_free(a.s);
  quor_stream_free(b.s);
}

TEST_F(StreamPair, ResetReachesThePeerAsAnError) {
  ASSERT_TRUE(opened());
  ASSERT_TRUE(run_until([&] { return a_.connected && b_.s; }, 30));
  quor_stream_reset(b_.s);
  EXPECT_TRUE(quor_stream_dead(b_.s));
  ASSERT_TRUE(run_until([&] { return a_.error >= 0; }, 30));
  EXPECT_EQ(a_.error, QUOR_STREAM_RESET_BY_PEER);
  EXPECT_TRUE(quor_stream_dead(a_.s));
  EXPECT_EQ(quor_stream_write(a_.s, reinterpret_cast<const uint8_t*>("x"), 1, now_us()), -1);
}

TEST_F(StreamPair, ResetAnswerToASynIsARefusal) {
  ASSERT_TRUE(opened());
  uint8_t d[2048];
  pollfd p{b_.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ssize_t n = recv(b_.fd, d, sizeof d, 0);
  quor_stream_header h;
  ASSERT_EQ(quor_stream_parse(d, static_cast<size_t>(n), &h), 0);
  ASSERT_EQ(h.type, QUOR_STREAM_SYN);
  uint8_t r[QUOR_STREAM_HEADER];
  size_t rn = quor_stream_reset_for(h.id, r);
  sendto(b_.fd, r, rn, 0, reinterpret_cast<const sockaddr*>(&b_.peer), sizeof b_.peer);
  ASSERT_TRUE(run_until([&] { return a_.error >= 0; }, 30));
  EXPECT_EQ(a_.error, QUOR_STREAM_REFUSED);
  EXPECT_FALSE(a_.connected);
}

// Writes are refused before the answer arrives and accepted after; a writer
// that fills the window is told when room frees up.
TEST_F(StreamPair, WindowFillsAndFreesUp) {
  ASSERT_TRUE(opened());
  EXPECT_EQ(quor_stream_write(a_.s, reinterpret_cast<const uint8_t*>("x"), 1, now_us()), -1);
  ASSERT_TRUE(run_until([&] { return a_.connected && b_.s; }, 30));
  std::vector<uint8_t> big = pattern(QUOR_STREAM_WINDOW * QUOR_STREAM_PAYLOAD * 2, 5);
  long n = quor_stream_write(a_.s, big.data(), big.size(), now_us());
  EXPECT_GT(n, 0);
  EXPECT_LT(static_cast<size_t>(n), big.size());
  a_.to_send = big;
  a_.offset = static_cast<size_t>(n);
  ASSERT_TRUE(run_until([&] { return b_.got.size() == big.size(); }, 60));
  EXPECT_TRUE(b_.got == big);
}

}  // namespace
