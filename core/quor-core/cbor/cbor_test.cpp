// The core's CBOR writer and reader: encoding rules, sticky errors, depth,
// path lookup and the bounds of string copies.
#include "quor-core/cbor/cbor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes finish(quor_cbor_writer& w) {
  size_t n = quor_cbor_writer_finish(&w);
  uint8_t* b = quor_cbor_writer_buffer(&w);
  return Bytes(b, b + n);
}

}  // namespace

TEST(CborWriter, EncodesIndefiniteContainersAndShortestIntegers) {
  uint8_t buf[256];
  quor_cbor_writer w;

  quor_cbor_writer_init(&w, buf, sizeof buf);
  EXPECT_EQ(finish(w), (Bytes{0xBF, 0xFF}));

  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_text(&w, "8163");
  EXPECT_EQ(finish(w), (Bytes{0x64, '8', '1', '6', '3'}));

  struct Case {
    int64_t v;
    Bytes enc;
  } ints[] = {
      {0, {0x00}},       {23, {0x17}},           {24, {0x18, 24}},        {255, {0x18, 0xFF}},
      {256, {0x19, 1, 0}}, {-1, {0x20}},         {-25, {0x38, 24}},       {65536, {0x1A, 0, 1, 0, 0}},
      {INT64_C(4294967296), {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : ints) {
    quor_cbor_writer_init(&w, buf, sizeof buf);
    quor_cbor_put_int64(&w, "k", c.v);
    Bytes want{0xBF, 0x61, 'k'};
    want.insert(want.end(), c.enc.begin(), c.enc.end());
    want.push_back(0xFF);
    EXPECT_EQ(finish(w), want) << c.v;
  }

  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_open_array(&w, "a");
  quor_cbor_add_text(&w, "x");
  quor_cbor_open_map_element(&w);
  quor_cbor_put_bool(&w, "t", true);
  quor_cbor_close(&w);
  quor_cbor_add_raw(&w, reinterpret_cast<const uint8_t*>("\xF6"), 1);
  EXPECT_EQ(finish(w), (Bytes{0xBF, 0x61, 'a', 0x9F, 0x61, 'x', 0xBF, 0x61, 't', 0xF5, 0xFF, 0xF6, 0xFF, 0xFF}));
}

TEST(CborWriter, FailuresAreStickyAndFinishGivesZero) {
  uint8_t buf[64];
  quor_cbor_writer w;

  // A 16th nested level fails, even when the caller closes every level.
  quor_cbor_writer_init(&w, buf, sizeof buf);
  for (int i = 0; i < 14; i++) EXPECT_EQ(quor_cbor_open_array(&w, "a"), 0) << i;
  quor_cbor_open_array(&w, "a");  // level 15 is the last one allowed
  EXPECT_EQ(quor_cbor_open_array(&w, "a"), -1);
  for (int i = 0; i < 15; i++) quor_cbor_close(&w);
  EXPECT_EQ(quor_cbor_writer_finish(&w), 0u);

  // One byte short of the closing breaks, at any depth; the exact size fits.
  auto build = [](uint8_t* b, size_t cap, int depth) {
    quor_cbor_writer x;
    quor_cbor_writer_init(&x, b, cap);
    for (int i = 0; i < depth; i++) quor_cbor_open_map(&x, "m");
    quor_cbor_put_text(&x, "t", "some text");
    return quor_cbor_writer_finish(&x);
  };
  for (int depth = 0; depth < 4; depth++) {
    uint8_t big[64];
    size_t exact = build(big, sizeof big, depth);
    ASSERT_GT(exact, 0u);
    uint8_t b[64];
    EXPECT_EQ(build(b, exact, depth), exact) << depth;
    EXPECT_EQ(build(b, exact - 1, depth), 0u) << depth;
  }

  // Once failed, nothing more is written.
  quor_cbor_writer_init(&w, buf, 4);
  EXPECT_EQ(quor_cbor_put_text(&w, "long key", "v"), -1);
  EXPECT_EQ(quor_cbor_put_int(&w, "k", 1), -1);
  EXPECT_EQ(quor_cbor_writer_finish(&w), 0u);

  // Put without an open container fails without poisoning the writer.
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  EXPECT_EQ(quor_cbor_put_int(&w, "k", 1), -1);
  EXPECT_EQ(quor_cbor_close(&w), -1);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(quor_cbor_root_null(&w), 0);
  EXPECT_EQ(finish(w), (Bytes{0xF6}));
}

TEST(CborReader, DottedPathsFindTheirValues) {
  // [{luid: h'0102'}, 5]
  const Bytes args{0x9F, 0xBF, 0x64, 'l', 'u', 'i', 'd', 0x42, 1, 2, 0xFF, 0x05, 0xFF};
  // {hosts: [{transports: ["tcp"]}], n: -3}
  const Bytes hosts{0xA2, 0x65, 'h', 'o', 's', 't', 's', 0x81, 0xA1, 0x6A, 't', 'r', 'a', 'n', 's', 'p', 'o',
                    'r', 't', 's', 0x81, 0x63, 't', 'c', 'p', 0x61, 'n', 0x22};
  struct Case {
    const Bytes* buf;
    const char* path;
    bool found;
    uint8_t type;
  } cases[] = {
      {&args, "0.luid", true, CBOR_TYPE_BYTES},
      {&args, "1", true, CBOR_TYPE_INTEGER},
      {&args, "2", false, 0},
      {&args, "1.x", false, 0},
      {&args, "01x", false, 0},
      {&args, "", true, CBOR_TYPE_ARRAY},
      {&hosts, "hosts.0.transports.0", true, CBOR_TYPE_TEXT},
      {&hosts, "hosts.1", false, 0},
      {&hosts, "n", true, CBOR_TYPE_INTEGER},
      {&hosts, "missing", false, 0},
  };
  for (const auto& c : cases) {
    quor_cbor_reader r;
    quor_cbor_value v;
    int rc = quor_cbor_find_path(&r, c.buf->data(), c.buf->size(), c.path, &v);
    EXPECT_EQ(rc == 0, c.found) << c.path;
    if (c.found && rc == 0) {
      EXPECT_EQ(quor_cbor_value_type(&v), c.type) << c.path;
    }
  }
  quor_cbor_reader r;
  quor_cbor_value v;
  ASSERT_EQ(quor_cbor_find_path(&r, hosts.data(), hosts.size(), "n", &v), 0);
  int32_t n = 0;
  EXPECT_EQ(quor_cbor_get_int(&v, &n), 0);
  EXPECT_EQ(n, -3);
  ASSERT_EQ(quor_cbor_array_get(&r, args.data(), args.size(), 0, &v), 0);
  size_t len = 0;
  quor_cbor_value luid;
  ASSERT_EQ(quor_cbor_map_find(&v, "luid", &luid), 0);
  const uint8_t* p = quor_cbor_bytes_ref(&luid, &len);
  ASSERT_TRUE(p);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(p[1], 2);
  // A top item that is no container refuses every lookup.
  const Bytes scalar{0x05};
  EXPECT_EQ(quor_cbor_find_path(&r, scalar.data(), scalar.size(), "", &v), -1);
}

TEST(CborReader, StringCopiesRespectTheirCapacity) {
  const Bytes item{0x63, 'a', 'b', 'c'};
  quor_cbor_value v;
  quor_cbor_parse_init(&v, item.data(), item.size());
  struct Case {
    size_t cap;
    int rc;
    bool terminated;
  } cases[] = {{4, 0, true}, {3, 0, false}, {2, -1, false}};
  for (const auto& c : cases) {
    char dst[8];
    memset(dst, 'Z', sizeof dst);
    size_t len = 0;
    EXPECT_EQ(quor_cbor_get_text(&v, dst, c.cap, &len), c.rc) << c.cap;
    EXPECT_EQ(len, 3u);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(dst, 3), "abc");
    }
    EXPECT_EQ(dst[3] == 0, c.terminated) << c.cap;
  }
  uint8_t b[4];
  EXPECT_EQ(quor_cbor_get_bytes(&v, b, sizeof b, nullptr), -1);  // wrong type
  // Chunked text is copied whole.
  const Bytes chunked{0x7F, 0x61, 'a', 0x62, 'b', 'c', 0xFF};
  quor_cbor_parse_init(&v, chunked.data(), chunked.size());
  char dst[8];
  size_t len = 0;
  EXPECT_EQ(quor_cbor_get_text(&v, dst, sizeof dst, &len), 0);
  EXPECT_EQ(std::string(dst), "abc");
  // Integers outside 32 bits keep their low bits.
  const Bytes big{0x1B, 0, 0, 0, 1, 0, 0, 0, 7};
  quor_cbor_parse_init(&v, big.data(), big.size());
  int32_t i = 0;
  EXPECT_EQ(quor_cbor_get_int(&v, &i), 0);
  EXPECT_EQ(i, 7);
}

TEST(CborReader, ItemLengthOnlyForCompleteWellFormedItems) {
  struct Case {
    Bytes buf;
    size_t len;
  } cases[] = {
      {{0xBF, 0x61, 'a', 0x01, 0xFF, 0xAA, 0xBB}, 5},  // extra bytes after the map
      {{0xA1, 0x61, 'a'}, 0},                          // value missing
      {{0xBF, 0x61, 'a', 0x01}, 0},                    // no break
      {{0xBF, 0x61, 'a', 0xFF}, 0},                    // key without value
      {{0x5A, 0xFF, 0xFF, 0xFF, 0xFF}, 0},             // string longer than the buffer
      {{0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},  // absurd count
      {{0xFF}, 0},                                     // a lone break
      {{0x1C}, 0},                                     // reserved additional information
      {{0x7F, 0x41, 'x', 0xFF}, 0},                    // byte chunk inside text
      {{0xC1, 0x1A, 0, 0, 0, 1}, 6},                   // tagged integer
      {{0xF9, 0x3C, 0x00}, 3},                         // half float
  };
  for (const auto& c : cases)
    EXPECT_EQ(quor_cbor_item_length(c.buf.data(), c.buf.size()), c.len) << static_cast<int>(c.buf[0]);
  // Nesting beyond the parser's limit is refused rather than followed.
  Bytes deep(CBOR_MAX_NESTING + 10, 0x81);
  deep.push_back(0x00);
  EXPECT_EQ(quor_cbor_item_length(deep.data(), deep.size()), 0u);
}
