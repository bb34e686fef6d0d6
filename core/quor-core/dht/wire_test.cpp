// The DHT's bytes on the wire: each message as built, and what the reader
// makes of received datagrams, hostile ones included.
#include "quor-core/dht/wire.h"

#include <gtest/gtest.h>

#include "quor-core/base/status.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kId(32, 'A');
const std::string kTarget(32, 'T');
// The s suffix keeps both zero bytes; built from the plain literal, the string would end after
// "QU". The envelope takes only a pointer to it, with no length, and the expected messages show
// four bytes being read from there.
const std::string kVersion = "QU\0\0"s;
// Calls below pass the literal length 8 and the expected strings spell out "8:tok8byte", so a
// token of another length means changing those as well.
const std::string kToken = "tok8byte";

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The envelope borrows the bytes of tid. With a temporary such as "pn\0\0"s it is good only until
// the end of the full expression, so it is made inside the build call that uses it.
quor_dht_envelope env(const std::string& tid) { return {u8(tid), tid.size(), u8(kVersion)}; }

// Any negative result becomes a readable marker, so a failed build shows up as a plain mismatch
// and a negative length never reaches the string constructor.
std::string built(int len, const uint8_t* buf) { return len < 0 ? "<ENOSPC>" : std::string(reinterpret_cast<const char*>(buf), len); }

// A bencoded byte string: str("abc") gives "3:abc". The count comes from size(), so zero bytes
// inside s are counted and kept.
std::string str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Parses s (with the zero byte the host appends).
quor_dht_parse_result parse(const std::string& s, quor_dht_message* m) {
  // This buffer is gone once parse returns, yet the tests read the id, transaction id and token
  // from m afterwards. They rely on the message holding its own copies, not pointers into the
  // datagram.
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  // The length passed is s.size(), not b.size(): the appended zero byte lies behind the datagram
  // and is not part of it.
  return quor_dht_parse(b.data(), s.size(), m);
}

TEST(DhtWire, MessagesAreBuiltByteForByte) {
  const std::string blob = "hello";
  const std::string gp_tid = "gp\x34\x12"s;  // search id 0x1234, least significant byte first
  using Build = std::function<int(uint8_t*, size_t)>;
  // Each build is a function of buffer and size so that the loop can run it twice, with ample room
  // and with too little. The expected strings are split after "\0" on purpose: joined with the
  // following "1:v", the escape would read as "\01" and swallow the digit.
  struct Case {
    const char* what;
    Build build;
    std::string expected;
  } cases[] = {
      {"ping", [&](uint8_t* b, size_t n) { return quor_dht_build_ping(b, n, env("pn\0\0"s), u8(kId)); },
       "d1:ad2:id" + str(kId) + "e1:q4:ping1:t4:pn\0\0"s + "1:v4:QU\0\0"s + "1:y1:qe"},
      {"find_node",
       [&](uint8_t* b, size_t n) {
         // A want argument of 0 leaves the "want" key out altogether; the next case passes 3 and
         // gets both "n4" and "n6".
         return quor_dht_build_find_node(b, n, env("fn\0\0"s), u8(kId), u8(kTarget), 0);
       },
       "d1:ad2:id" + str(kId) + "6:target" + str(kTarget) + "e1:q9:find_node1:t4:fn\0\0"s + "1:v4:QU\0\0"s + "1:y1:qe"},
      {"find_node with a want list",
       [&](uint8_t* b, size_t n) {
         return quor_dht_build_find_node(b, n, env("fn\0\0"s), u8(kId), u8(kTarget), 3);
       },
       "d1:ad2:id" + str(kId) + "6:target" + str(kTarget) + "4:wantl2:n42:n6ee1:q9:find_node1:t4:fn\0\0"s +
           "1:v4:QU\0\0"s + "1:y1:qe"},
      {"get_peers",
       [&](uint8_t* b, size_t n) { return quor_dht_build_get_peers(b, n, env(gp_tid), u8(kId), u8(kTarget)); },
       "d1:ad2:id" + str(kId) + "9:info_hash" + str(kTarget) + "e1:q9:get_peers1:t4:" + gp_tid + "1:v4:QU\0\0"s +
           "1:y1:qe"},
      {"announce_peer",
       [&](uint8_t* b, size_t n) {
         return quor_dht_build_announce_peer(b, n, env("ap\1\0"s), u8(kId), u8(kTarget), 6881, u8(kToken), 8);
       },
       "d1:ad2:id" + str(kId) + "9:info_hash" + str(kTarget) +
           "4:porti6881e5:token8:tok8bytee1:q13:announce_peer1:t4:ap\1\0"s + "1:v4:QU\0\0"s + "1:y1:qe"},
      {"get_mutable",
       [&](uint8_t* b, size_t n) { return quor_dht_build_get_mutable(b, n, env("gm\2\0"s), u8(kId), u8(kTarget)); },
       "d1:ad2:id" + str(kId) + "6:target" + str(kTarget) + "e1:q11:get_mutable1:t4:gm\2\0"s + "1:v4:QU\0\0"s +
           "1:y1:qe"},
      {"put_mutable with the largest seq",
       [&](uint8_t* b, size_t n) {
         // This seq is 2^64 - 1, so it comes out right only if it is printed as unsigned. The
         // expected keys stand in sorted order, as bencoding demands: blob, id, seq, target,
         // token.
         return quor_dht_build_put_mutable(b, n, env("pm\3\0"s), u8(kId), u8(kTarget), 18446744073709551615ull, u8(blob),
                                           blob.size(), u8(kToken), 8);
       },
       "d1:ad4:blob5:hello2:id" + str(kId) + "3:seqi18446744073709551615e6:target" + str(kTarget) +
           "5:token8:tok8bytee1:q11:put_mutable1:t4:pm\3\0"s + "1:v4:QU\0\0"s + "1:y1:qe"},
      {"pong", [&](uint8_t* b, size_t n) { return quor_dht_build_pong(b, n, env("pn\0\0"s), u8(kId)); },
       "d1:rd2:id" + str(kId) + "e1:t4:pn\0\0"s + "1:v4:QU\0\0"s + "1:y1:re"},
      {"put answer",
       [&](uint8_t* b, size_t n) { return quor_dht_build_put_answer(b, n, env("pm\3\0"s), u8(kId), false); },
       "d1:rd2:id" + str(kId) + "6:storedi0ee1:t4:pm\3\0"s + "1:v4:QU\0\0"s + "1:y1:re"},
      {"error",
       [&](uint8_t* b, size_t n) {
         // The error body is a list of code and text, 30 bytes here, and unlike the queries and
         // answers it carries no sender id.
         return quor_dht_build_error(b, n, env("ap\1\0"s), 203, "Announce_peer with wrong token");
       },
       "d1:eli203e30:Announce_peer with wrong tokene1:t4:ap\1\0"s + "1:v4:QU\0\0"s + "1:y1:ee"},
      {"no version",
       [&](uint8_t* b, size_t n) {
         // The envelope is a named variable here and is used in a later statement, so the id it
         // points at must be named too; a temporary would already be gone.
         static const std::string tid = "pn\0\0"s;
         // A null version drops the whole "v" pair from the message instead of sending an empty
         // one.
         quor_dht_envelope e{u8(tid), 4, nullptr};
         return quor_dht_build_ping(b, n, e, u8(kId));
       },
       "d1:ad2:id" + str(kId) + "e1:q4:ping1:t4:pn\0\0"s + "1:y1:qe"},
  };
  for (const auto& c : cases) {
    uint8_t buf[QUOR_DHT_LARGE_MSG];
    // The comparison covers the length as well as the bytes. The ping, for example, is 79 bytes
    // with its version, so it must build here and be refused below when given 78.
    EXPECT_EQ(built(c.build(buf, sizeof buf), buf), c.expected) << c.what;
    // One byte short of room: not built at all.
    EXPECT_EQ(c.build(buf, c.expected.size() - 1), QUOR_ERR_FULL) << c.what;
  }
}

TEST(DhtWire, RepliesCarryNodesTokenValuesAndItems) {
  uint8_t buf[QUOR_DHT_LARGE_MSG];
  std::string node(38, 'N');
  const uint8_t v1[6] = {10, 0, 0, 1, 0x1A, 0xE1};
  const uint8_t* values[] = {v1};
  const size_t lens[] = {6};
  // Zeroed first, so that fields not set below start out as null or 0. The struct only points at
  // node, values and lens, which must outlive the build calls; values[i] is lens[i] bytes long.
  quor_dht_reply_nodes r{};
  r.nodes = u8(node);
  r.nodes_len = node.size();
  r.token = u8(kToken);
  r.token_len = 8;
  r.values = values;
  r.value_lens = lens;
  r.num_values = 1;
  EXPECT_EQ(built(quor_dht_build_nodes(buf, sizeof buf, env("gp\0\0"s), u8(kId), r), buf),
            "d1:rd2:id" + str(kId) + "5:nodes" + str(node) + "5:token8:tok8byte6:valuesl6:\x0a\0\0\x01\x1a\xe1"s +
                "ee1:t4:gp\0\0"s + "1:v4:QU\0\0"s + "1:y1:re");
  // The same reply is used again for the item answers. With no values left, the "values" key must
  // vanish, while nodes and token are still sent.
  r.values = nullptr;
  r.num_values = 0;
  const std::string blob = "xyz";
  EXPECT_EQ(built(quor_dht_build_mutable_response(buf, sizeof buf, env("gm\0\0"s), u8(kId), r, 9, u8(blob), 3), buf),
            "d1:rd4:blob3:xyz2:id" + str(kId) + "5:nodes" + str(node) + "3:seqi9e5:token8:tok8bytee1:t4:gm\0\0"s +
                "1:v4:QU\0\0"s + "1:y1:re");
  // Without an item neither blob nor seq is sent.
  EXPECT_EQ(built(quor_dht_build_mutable_response(buf, sizeof buf, env("gm\0\0"s), u8(kId), r, 0, nullptr, 0), buf),
            "d1:rd2:id" + str(kId) + "5:nodes" + str(node) + "5:token8:tok8bytee1:t4:gm\0\0"s + "1:v4:QU\0\0"s +
                "1:y1:re");
}

TEST(DhtWire, AMessageThatDoesNotFitIsNotBuilt) {
  uint8_t buf[QUOR_DHT_LARGE_MSG];
  std::string blob(QUOR_DHT_BLOB_MAX, 'b');
  // The blob itself is of legal size, so the small buffer is the sole reason for refusal; the same
  // message given the large buffer is built just below.
  EXPECT_EQ(quor_dht_build_put_mutable(buf, QUOR_DHT_SMALL_MSG, env("pm\0\0"s), u8(kId), u8(kTarget), 1, u8(blob),
                                       blob.size(), u8(kToken), 8),
            QUOR_ERR_FULL);
  EXPECT_GT(quor_dht_build_put_mutable(buf, sizeof buf, env("pm\0\0"s), u8(kId), u8(kTarget), 1, u8(blob), blob.size(),
                                       u8(kToken), 8),
            0);
  // One byte over the blob limit gives a different error from a full buffer, so a caller can tell
  // that more room would not help.
  std::string too_big(QUOR_DHT_BLOB_MAX + 1, 'b');
  EXPECT_EQ(quor_dht_build_put_mutable(buf, sizeof buf, env("pm\0\0"s), u8(kId), u8(kTarget), 1, u8(too_big),
                                       too_big.size(), u8(kToken), 8),
            QUOR_ERR_SIZE);
}

TEST(DhtWire, BuiltQueriesReadBack) {
  uint8_t buf[QUOR_DHT_LARGE_MSG];
  quor_dht_message m;
  std::string blob(QUOR_DHT_BLOB_MAX, 'b');
  int n = quor_dht_build_put_mutable(buf, sizeof buf, env("pm\7\0"s), u8(kId), u8(kTarget), 42, u8(blob), blob.size(),
                                     u8(kToken), 8);
  // ASSERT stops the test here, before fields of a message that was not read are looked at. A
  // failed build also ends here, since its marker text is not bencoding.
  ASSERT_EQ(parse(built(n, buf), &m), QUOR_DHT_PARSE_OK);
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_PUT_MUTABLE);
  // Compared by tid_len because the id ends in a zero byte, which a C string comparison would
  // lose.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.tid), m.tid_len), "pm\7\0"s);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.id), 32), kId);
  EXPECT_TRUE(m.has_target);
  EXPECT_TRUE(m.has_seq);
  EXPECT_EQ(m.seq, 42u);
  EXPECT_EQ(m.blob_len, QUOR_DHT_BLOB_MAX);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.token), m.token_len), kToken);

  n = quor_dht_build_announce_peer(buf, sizeof buf, env("ap\0\0"s), u8(kId), u8(kTarget), 6881, u8(kToken), 8);
  ASSERT_EQ(parse(built(n, buf), &m), QUOR_DHT_PARSE_OK);
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_ANNOUNCE_PEER);
  EXPECT_TRUE(m.has_info_hash);
  EXPECT_EQ(m.port, 6881);
}

// A query around an argument dictionary body (the keys inside "a").
std::string query(const std::string& name, const std::string& args, const std::string& tid = "pn\0\0"s) {
  // The args are complete key and value pairs placed after the id. Some callers pass "blob", which
  // sorts before "id", so these tests rely on the reader accepting keys out of order.
  return "d1:ad2:id" + str(kId) + args + "e1:q" + str(name) + "1:t" + str(tid) + "1:y1:qe";
}

TEST(DhtWire, FieldsOutsideTheirRangeReadAsAbsent) {
  // One message serves all the cases and is not cleared between them, so the reader must reset it.
  // The 1153-byte blob comes right after the 1152-byte one and would show a stale length
  // otherwise.
  quor_dht_message m;
  struct Case {
    const char* what;
    std::string msg;
    // Absence shows as length 0, port 0 or a false has_ flag. A bad field costs only itself: after
    // the oversized blob seq is still read, and the 7-byte value is skipped while two of 6 bytes
    // (12) and one of 18 are kept.
    std::function<bool(const quor_dht_message&)> holds;
  } cases[] = {
      {"blob of 1152 bytes is read", query("put_mutable", "4:blob" + str(std::string(1152, 'x')) + "3:seqi1e"),
       [](const quor_dht_message& m) { return m.blob_len == 1152; }},
      {"blob of 1153 bytes is none", query("put_mutable", "4:blob" + str(std::string(1153, 'x')) + "3:seqi1e"),
       [](const quor_dht_message& m) { return m.blob_len == 0 && m.has_seq; }},
      {"token of 127 bytes is read", query("announce_peer", "5:token" + str(std::string(127, 't'))),
       [](const quor_dht_message& m) { return m.token_len == 127; }},
      {"token of 128 bytes is none", query("announce_peer", "5:token" + str(std::string(128, 't'))),
       [](const quor_dht_message& m) { return m.token_len == 0; }},
      {"transaction id of 15 bytes is read", query("ping", "", std::string(15, 'x')),
       [](const quor_dht_message& m) { return m.tid_len == 15; }},
      {"transaction id of 16 bytes is none", query("ping", "", std::string(16, 'x')),
       [](const quor_dht_message& m) { return m.tid_len == 0; }},
      {"port 0 is none", query("announce_peer", "4:porti0e"), [](const quor_dht_message& m) { return m.port == 0; }},
      {"port 65536 is none", query("announce_peer", "4:porti65536e"),
       [](const quor_dht_message& m) { return m.port == 0; }},
      {"implied port", query("announce_peer", "12:implied_porti1e4:porti0e"),
       [](const quor_dht_message& m) { return m.implied_port && m.port == 0; }},
      {"negative seq is none", query("put_mutable", "3:seqi-1e"), [](const quor_dht_message& m) { return !m.has_seq; }},
      {"a 7-byte value keeps the others",
       query("get_peers", "6:valuesl6:abcdef7:abcdefg18:" + std::string(18, 'v') + "6:ghijkle"),
       [](const quor_dht_message& m) { return m.values_len == 12 && m.values6_len == 18; }},
      {"want n4 only", query("find_node", "4:wantl2:n42:xxe"),
       [](const quor_dht_message& m) { return m.has_want && m.want4 && !m.want6; }},
      {"nodes of 608 bytes are read", query("find_node", "5:nodes" + str(std::string(608, 'n'))),
       [](const quor_dht_message& m) { return m.nodes_len == 608; }},
      {"nodes of 646 bytes are none", query("find_node", "5:nodes" + str(std::string(646, 'n'))),
       [](const quor_dht_message& m) { return m.nodes_len == 0; }},
      {"stored 1 is read", "d1:rd2:id" + str(kId) + "6:storedi1ee1:t2:aa1:y1:re",
       [](const quor_dht_message& m) { return m.has_stored && m.stored; }},
      {"stored 2 is none", "d1:rd2:id" + str(kId) + "6:storedi2ee1:t2:aa1:y1:re",
       [](const quor_dht_message& m) { return !m.has_stored; }},
      {"info_hash of 31 bytes is none", query("get_peers", "9:info_hash" + str(std::string(31, 'h'))),
       [](const quor_dht_message& m) { return !m.has_info_hash; }},
  };
  for (const auto& c : cases) {
    // An out-of-range field must not make the whole message fail, hence OK is required for every
    // case. A refusal ends the test, and later cases do not run.
    ASSERT_EQ(parse(c.msg, &m), QUOR_DHT_PARSE_OK) << c.what;
    EXPECT_TRUE(c.holds(m)) << c.what;
  }
}

TEST(DhtWire, BytesInsideABlobOrTokenNeverPlantFields) {
  quor_dht_message m;
  // A blob carrying the byte patterns of a reply, a target and a sender id.
  std::string planted = "1:y1:r6:target32:" + std::string(32, 'P') + "2:id32:" + std::string(32, 'Q');
  // The planted text is 88 bytes, within the limits for both blob and token, so both are taken as
  // data. The reader has to step over them by their stated length; a search for "6:target32:"
  // would hit the planted one.
  ASSERT_EQ(parse(query("put_mutable", "4:blob" + str(planted) + "3:seqi5e5:token" + str(planted)), &m),
            QUOR_DHT_PARSE_OK);
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_PUT_MUTABLE);
  // The real arguments hold no target, so one found here could only have come from inside the blob
  // or the token.
  EXPECT_FALSE(m.has_target);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.id), 32), kId);
  EXPECT_EQ(m.blob_len, planted.size());
  // A key of the outer dictionary inside the arguments is not the message kind.
  ASSERT_EQ(parse("d1:ad2:id" + str(kId) + "1:y1:re1:q4:ping1:t2:aa1:y1:qe", &m), QUOR_DHT_PARSE_OK);
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_PING);
}

TEST(DhtWire, MalformedDatagramsAreRefused) {
  quor_dht_message m;
  struct Case {
    const char* what;
    std::string msg;
    // TRUNCATED is for data that ends inside an item, UNPARSEABLE for complete bytes that make no
    // acceptable message. The 70-byte ping cut to 60 ends one byte into its 4-byte transaction id.
    // A seq too large for 64 bits refuses the message, whereas the negative one above merely reads
    // as absent.
    quor_dht_parse_result result;
  } cases[] = {
      {"string past the end", "d1:ad2:id" + str(kId) + "5:token99:abce", QUOR_DHT_PARSE_TRUNCATED},
      {"id cut short", "d1:ad2:id32:AAAA", QUOR_DHT_PARSE_TRUNCATED},
      {"dictionary not closed", query("ping", "").substr(0, 60), QUOR_DHT_PARSE_TRUNCATED},
      {"no sender id", "d1:ade1:q4:ping1:t2:aa1:y1:qe", QUOR_DHT_PARSE_UNPARSEABLE},
      {"all-zero sender id", "d1:ad2:id" + str(std::string(32, '\0')) + "e1:q4:ping1:t2:aa1:y1:qe",
       QUOR_DHT_PARSE_UNPARSEABLE},
      {"unknown query", query("vote", ""), QUOR_DHT_PARSE_UNPARSEABLE},
      {"no kind", "d1:ad2:id" + str(kId) + "ee", QUOR_DHT_PARSE_UNPARSEABLE},
      {"not a dictionary", "l4:pinge", QUOR_DHT_PARSE_UNPARSEABLE},
      {"nesting without end", "d1:x" + std::string(64, 'l') + std::string(64, 'e') + "e", QUOR_DHT_PARSE_UNPARSEABLE},
      {"integer without digits", query("announce_peer", "4:portie"), QUOR_DHT_PARSE_UNPARSEABLE},
      {"integer overflow", query("put_mutable", "3:seqi99999999999999999999e"), QUOR_DHT_PARSE_UNPARSEABLE},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.msg, &m), c.result) << c.what;
  // An error message reads as such and is never taken for a query.
  ASSERT_EQ(parse("d1:eli203e4:oopse1:t2:aa1:y1:ee", &m), QUOR_DHT_PARSE_OK);
  // This message has no sender id and is still accepted, while a ping without one is refused
  // above.
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_ERROR);
}

}  // namespace
