/*
 * Checks the frame layer over local socket pairs, with one end playing the core. Expected bytes
 * are mostly built by hand with header and concat, so a mistake shared by the writer and the
 * reader would still show. Where a test sends more than a socket buffer may hold, the sending runs
 * on its own thread while the main thread reads; otherwise the send could block for good. Small
 * messages are simply queued before the code under test reads them.
 */
#include "quor-sdk/frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quor-sdk/testing/fake_core.h"

namespace quor {
namespace {

using ds::Bytes;

// Two connected stream ends: what is written to one is read from the other. Both close with the
// Pair unless a test moves or resets one earlier.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int sv[2];
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
};

// Bypasses write_frame so that malformed and truncated frames can be sent. send may take just part
// of the data, hence the loop.
void send_bytes(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t k = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(k, 0);
    off += static_cast<size_t>(k);
  }
}

Bytes header(uint8_t version, uint32_t n) {
  return {version, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One read that does not wait. It suits data already queued by a finished call and shorter than
// 8192 bytes; any surplus bytes would show up in the comparison too.
Bytes recv_available(int fd) {
  Bytes out(8192);
  ssize_t k = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(k > 0 ? static_cast<size_t>(k) : 0);
  return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Registration, TessraRegistersWithExactlyTheseBytes) {
  Pair p;
  ASSERT_TRUE(register_app(p.a.get(), "Tessra", RegisterOptions{{"tessra"}, false}).ok());
  // 0xa4 opens a map of four entries and 0x64 a text of 4 bytes. The other single bytes are CBOR
  // heads in the same way: 0x66 is a text of 6, 0x6b one of 11.
  Bytes body = {0xa4, 0x64};
  body = concat(body, text_bytes("wsid"));
  // A length of 32 does not fit in the head byte, so 0x58 announces one length byte, 0x20.
  body = concat(body, {0x58, 0x20});
  body = concat(body, text_bytes("Tessra"));
  // The 6 bytes of the name and 26 zeros fill the 32.
  body.resize(body.size() + 26, 0);
  body = concat(body, {0x64});
  body = concat(body, text_bytes("name"));
  body = concat(body, {0x66});
  body = concat(body, text_bytes("Tessra"));
  body = concat(body, {0x69});
  body = concat(body, text_bytes("protocols"));
  body = concat(body, {0x81, 0x66});
  body = concat(body, text_bytes("tessra"));
  body = concat(body, {0x6b});
  body = concat(body, text_bytes("permissions"));
  // A map of one entry, whose value 0xf4 below is false.
  body = concat(body, {0xa1, 0x65});
  body = concat(body, text_bytes("admin"));
  body = concat(body, {0xf4});
  ASSERT_EQ(body.size(), 90u);
  Bytes expected = concat(concat(text_bytes("Q.*"), header(0x20, 90)), body);
  EXPECT_EQ(recv_available(p.b.get()), expected);
}

TEST(Registration, LongNameKeepsItsTextAndCutsTheWsid) {
  std::string name(40, 'n');
  // Index 31 is the last byte kept in the wsid and 32 the first one cut, so distinct letters there
  // expose a cut that is off by one.
  name[31] = 'x';
  name[32] = 'y';
  ds::Value m = registration_map(name, RegisterOptions{{"a", "b"}, true});
  Bytes wsid(name.begin(), name.begin() + 32);
  EXPECT_EQ(ds::map_get(m.map, "wsid")->bytes, wsid);
  EXPECT_EQ(ds::map_get(m.map, "name")->text, name);
  EXPECT_EQ(ds::map_get(m.map, "protocols")->array.size(), 2u);
  EXPECT_TRUE(ds::map_get(ds::map_get(m.map, "permissions")->map, "admin")->boolean);
}

TEST(ReadFrame, HeaderAndBodyChecks) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;  // empty: a value is read
  };
  Bytes one_int = {0x05};
  // The first case has both a bad version and a huge length, which pins the order of the two
  // checks. The length 4194305 is one above the cap.
  const Case cases[] = {
      {"version 0x21 refused before the length", concat(header(0x21, 0xffffffff), one_int),
       "unexpected frame version 0x21"},
      {"length above 4 MiB", header(0x20, 4194305), "frame too large (4194305 bytes)"},
      {"empty body holds no item", header(0x20, 0), "cbor decode:"},
      {"truncated header", {0x20, 0x00}, "io: unexpected end of stream"},
      {"truncated body", concat(header(0x20, 4), {0x05}), "io: unexpected end of stream"},
      {"extra bytes after the item are ignored", concat(header(0x20, 3), {0x05, 0xff, 0xff}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The sending side is shut down after this, so a truncated frame meets end of stream;
    // read_frame has no deadline and would otherwise wait forever.
    send_bytes(p.a.get(), c.wire);
    ::shutdown(p.a.get(), SHUT_WR);
    auto r = read_frame(p.b.get());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, ds::int_value(5));
    } else {
      ASSERT_FALSE(r.ok());
      // rfind from position 0 tests for a prefix, so the decoder's own detail after "cbor decode:"
      // is left open.
      EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    }
  }
}

TEST(ReadFrame, ExactlyFourMebibytesIsRead) {
  Pair p;
  // A byte string item filling the body: 0x5a, a 4-byte length, the bytes.
  const uint32_t n = MAX_FRAME_BODY;
  Bytes wire = header(0x20, n);
  // The item's head takes 5 bytes, so 4194299 bytes of content bring the body to exactly 4194304.
  uint32_t inner = n - 5;
  // Byte by byte: GCC 12 misreads a vector insert of a short list as out of bounds.
  for (uint8_t b : {uint8_t(0x5a), uint8_t(inner >> 24), uint8_t(inner >> 16), uint8_t(inner >> 8), uint8_t(inner)})
    wire.push_back(b);
  wire.resize(wire.size() + inner, 0xab);
  std::thread writer([&] { send_bytes(p.a.get(), wire); });
  auto r = read_frame(p.b.get());
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->bytes.size(), inner);
}

TEST(AwaitReady, SkipsOtherFramesAndAcknowledges) {
  Pair p;
  auto map2 = [](const char* k1, const char* v1, const char* k2, const char* v2) {
    return ds::map_value({{ds::text_value(k1), ds::text_value(v1)}, {ds::text_value(k2), ds::text_value(v2)}});
  };
  // The first frame has the wrong type, the second the right type with another signal; neither may
  // end the wait.
  ASSERT_TRUE(write_frame(p.b.get(), map2("type", "peer", "peer", "x")).ok());
  ASSERT_TRUE(write_frame(p.b.get(), map2("type", "signal", "signal", "app")).ok());
  ASSERT_TRUE(write_frame(p.b.get(), map2("type", "signal", "signal", "ready")).ok());
  ASSERT_TRUE(await_ready(p.a.get()).ok());
  // Reading at the core's end shows that the acknowledgement was sent.
  auto ack = read_frame(p.b.get());
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(*ack, ds::map_value({{ds::text_value("ready"), ds::bool_value(true)}}));
}

TEST(AwaitReady, EndsOnCloseAndIsBoundedOnSilence) {
  {
    Pair p;
    // End of stream has to end the wait at once with Io, not after the full timeout.
    p.b.reset();
    auto r = await_ready(p.a.get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RpcError::Kind::Io);
  }
  {
    // A core that refuses a registration says nothing at all; the wait
    // must end by itself.
    Pair p;
    ASSERT_TRUE(write_frame(p.b.get(), ds::map_value({{ds::text_value("type"), ds::text_value("signal")},
                                                       {ds::text_value("signal"), ds::text_value("other")}}))
                    .ok());
    // A short limit keeps the test quick; the default is checked below as a constant instead of
    // being waited out.
    auto r = await_ready(p.a.get(), std::chrono::milliseconds(200));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RpcError::Kind::Timeout);
    EXPECT_EQ(READY_TIMEOUT, std::chrono::seconds(10));
  }
}

TEST(FrameWriter, ConcurrentSendsGiveWholeFrames) {
  Pair p;
  auto dup = dup_fd(p.a.get());
  ASSERT_TRUE(dup.ok());
  FrameWriter writer(std::move(dup).value());
  // The byte string is over kGatherBytes and is gathered; the text is encoded whole whatever its
  // length. Both ways of writing thus compete for the lock.
  const ds::Value big = ds::bytes_value(Bytes(300000, 1));
  const ds::Value small = ds::text_value(std::string(200000, 's'));
  std::thread t1([&] {
    for (int i = 0; i < 5; i++) ASSERT_TRUE(writer.send(big).ok());
  });
  std::thread t2([&] {
    for (int i = 0; i < 5; i++) ASSERT_TRUE(writer.send(small).ok());
  });
  // Mixed frames would break a header or match neither value, so ten clean reads with five of each
  // show that the frames stayed whole.
  int bigs = 0, smalls = 0;
  for (int i = 0; i < 10; i++) {
    auto f = read_frame(p.b.get());
    ASSERT_TRUE(f.ok()) << f.error().display();
    if (*f == big) bigs++;
    else if (*f == small) smalls++;
  }
  t1.join();
  t2.join();
  EXPECT_EQ(bigs, 5);
  EXPECT_EQ(smalls, 5);
}

// Exactly n bytes from fd.
Bytes recv_bytes(int fd, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    // A closed or failed socket gives a short result, which then fails the caller's comparison.
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

TEST(FrameWriter, WritesExactlyTheEncodingWhereverLargeByteStringsLie) {
  auto bytes = [](size_t n, uint8_t seed) {
    Bytes b(n);
    // Neighbouring bytes differ and the seed shifts the pattern, so content that is moved or
    // swapped does not compare equal.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return ds::bytes_value(std::move(b));
  };
  auto map = [](std::vector<std::pair<ds::Value, ds::Value>> entries) {
    ds::Map m;
    for (auto& [k, v] : entries) m.push_back({std::move(k), std::move(v)});
    return ds::map_value(std::move(m));
  };
  ds::Array many;
  // With the large string added below there are 24 elements, the smallest count that needs a
  // length byte after the array's head.
  for (int i = 0; i < 23; i++) many.push_back(ds::int_value(i * 1000));
  many.push_back(bytes(kGatherBytes, 9));
  ds::Value tagged;
  tagged.kind = ds::Value::Kind::Tag;
  // 300 needs a two-byte argument in the tag's head.
  tagged.tag = 300;
  // The text between two large strings makes gather_into open a new encoded piece after a byte
  // string.
  tagged.array.push_back(ds::array_value({bytes(200000, 3), ds::text_value("between"), bytes(kGatherBytes + 1, 4)}));
  const struct Case {
    const char* name;
    ds::Value v;
  } cases[] = {
      {"a bare large byte string", bytes(524292, 1)},
      {"one byte short of being gathered", bytes(kGatherBytes - 1, 2)},
      {"a peer.send request", map({{ds::text_value("op"), ds::text_value("peer.send")},
                                   {ds::text_value("args"), ds::array_value({map({{ds::text_value("luid"), bytes(32, 5)}}),
                                                                             bytes(524310, 6)})},
                                   {ds::text_value("id"), ds::int_value(4294967296)}})},
      {"a tag around an array of two", tagged},
      {"an array of 24 with the large one last", ds::array_value(many)},
      {"a large key, a float and a null", map({{bytes(kGatherBytes * 2, 7), ds::float_value(1.5)},
                                               {ds::text_value("n"), ds::null_value()}})},
      {"nothing large", map({{ds::text_value("sig"), ds::int_value(3)}, {ds::text_value("data"), bytes(100, 8)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    FrameWriter writer(std::move(p.a));
    // The plain encoding is the reference that the gathered write must match byte for byte.
    const Bytes body = encode_value(c.v);
    std::thread t([&] { ASSERT_TRUE(writer.send(c.v).ok()); });
    const Bytes wire = recv_bytes(p.b.get(), 5 + body.size());
    t.join();
    EXPECT_TRUE(wire == concat(header(0x20, uint32_t(body.size())), body));
  }
  // Past the frame cap nothing is written at all.
  Pair p;
  FrameWriter writer(std::move(p.a));
  // The two contents alone fill the cap of 4194304; the array head and two 5-byte string heads
  // take the body to 4194315.
  auto r = writer.send(ds::array_value({bytes(MAX_FRAME_BODY / 2, 1), bytes(MAX_FRAME_BODY / 2, 2)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcError::Kind::OversizedFrame);
  // The stream must still be usable, and this value must be the first thing read: a stray byte of
  // the refused frame would come before it.
  ASSERT_TRUE(writer.send(ds::int_value(5)).ok());
  auto next = read_frame(p.b.get());
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(*next, ds::int_value(5));
}

TEST(ReadFrame, OneScratchBufferServesFramesOfEverySizeInTurn) {
  Pair p;
  // Small values follow large ones, so the buffer still holds old bytes past the new body;
  // decoding must stop at the current frame's length.
  const ds::Value values[] = {ds::bytes_value(Bytes(1 << 20, 0xab)), ds::int_value(5),
                              ds::text_value(std::string(300000, 't')), ds::bytes_value(Bytes(1 << 20, 0xcd)),
                              ds::array_value({ds::int_value(1)})};
  std::thread writer([&] {
    for (const ds::Value& v : values) ASSERT_TRUE(write_frame(p.a.get(), v).ok());
  });
  Bytes scratch;
  for (const ds::Value& v : values) {
    auto r = read_frame(p.b.get(), scratch);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(*r == v);
  }
  writer.join();
  // The buffer keeps the size of the largest body, which is the 1 MiB content plus its head.
  EXPECT_GE(scratch.size(), size_t(1) << 20);
}

TEST(FrameWriter, ClosedPeerGivesIoNotASignal) {
  Pair p;
  FrameWriter writer(std::move(p.a));
  // Writing to a closed peer raises SIGPIPE by default, which would end the test process before
  // any check ran.
  p.b.reset();
  auto r = writer.send(ds::int_value(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RpcError::Kind::Io);
}

}  // namespace
}  // namespace quor
