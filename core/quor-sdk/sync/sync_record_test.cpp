// The SyncRecord list form: exact encoding, round trips and every fault the
// decoder names.
#include <gtest/gtest.h>

#include "document-store/cbor.h"
#include "quor-sdk/sync/sync_record.h"

namespace quor {
namespace {

using ds::Value;

Value t(const char* s) { return ds::text_value(s); }
Value b(size_t n, uint8_t fill = 1) { return ds::bytes_value(ds::Bytes(n, fill)); }
// Takes a signed number so that the negative time case can be built.
Value u(int64_t v) { return ds::int_value(v); }
// Takes a list of pairs, not a map type, because the fault cases need repeated keys and a chosen
// entry order.
Value m(std::vector<std::pair<const char*, Value>> entries) {
  ds::Map out;
  for (auto& [k, v] : entries) out.push_back({t(k), std::move(v)});
  return ds::map_value(std::move(out));
}
Value list(std::vector<Value> items) { return ds::array_value(std::move(items)); }

// Sets each optional field at least once: the first signature carries signerId and claim, the
// second neither. Fill bytes and times differ from field to field, so two swapped values would
// break the round-trip comparison.
SyncRecord full_record() {
  SyncRecord r;
  r.hash.fill(7);
  r.data = {0xa1, 0x61, 0x61, 0x01};
  r.time = 42;
  r.received_at = 43;
  ds::SignatureEntry s;
  s.uid = ds::Bytes(32, 2);
  s.algo = "ed25519";
  s.sign = ds::Bytes(64, 3);
  s.signer_id = ds::Bytes(32, 4);
  s.claim = ds::Bytes{9, 9, 9, 9, 9};
  ds::SignatureEntry bare;
  bare.uid = ds::Bytes(32, 5);
  bare.algo = "ed25519";
  bare.sign = ds::Bytes(64, 6);
  r.signatures = std::vector<ds::SignatureEntry>{s, bare};
  return r;
}

// Keeps the map's own order, so comparing the result checks the order of the keys and not just
// which are there.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> out;
  for (const auto& e : map.map) out.push_back(e.key.text);
  return out;
}

TEST(SyncRecordCodec, KeysInFixedOrderAndAbsentFieldsLeftOut) {
  SyncRecord plain;
  plain.hash.fill(1);
  plain.data = {1, 2};
  plain.time = 5;
  const Value v = encode_sync_records({full_record(), plain});
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.array.size(), 2u);
  EXPECT_EQ(keys_of(v.array[0]), (std::vector<std::string>{"hash", "data", "time", "receivedAt", "signed"}));
  EXPECT_EQ(keys_of(v.array[1]), (std::vector<std::string>{"hash", "data", "time"}));
  const Value& sigs = *ds::map_get(v.array[0].map, "signed");
  EXPECT_EQ(keys_of(sigs.array[0]), (std::vector<std::string>{"uid", "signerId", "algo", "sign", "claim"}));
  EXPECT_EQ(keys_of(sigs.array[1]), (std::vector<std::string>{"uid", "algo", "sign"}));
  EXPECT_EQ(encode_sync_records({}), list({}));
}

TEST(SyncRecordCodec, RoundTrips) {
  // Data stays empty and time is 0, so a decoder that judged presence by value would call these
  // fields missing.
  SyncRecord plain;
  plain.hash.fill(0xff);
  plain.time = 0;
  SyncRecord big = full_record();
  // The largest time an int64_t holds, to show that the casts to unsigned and back lose nothing.
  big.time = INT64_MAX;
  big.data = ds::Bytes(10000, 0x5a);  // past the reader's scratch buffer
  for (const auto& records : std::vector<std::vector<SyncRecord>>{{}, {plain}, {full_record(), plain, big}}) {
    auto back = decode_sync_records(encode_sync_records(records));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), records);
  }
}

TEST(SyncRecordCodec, DecodingFaults) {
  // A complete signature, so that in "second record faulty" the first record passes and the fault
  // must come from the second.
  const Value ok_sig = m({{"uid", b(32)}, {"algo", t("ed25519")}, {"sign", b(64)}});
  struct Case {
    const char* name;
    Value input;
    const char* error;  // empty: decodes
  };
  // Where an input breaks several rules, the expected text pins which one is met first. A record
  // with only "hash" lacks both data and time but names `data`, because the checks run hash, data,
  // time. A receivedAt of null followed by 2 is a duplicate, because null also counts as a use.
  // Repeated unknown keys pass.
  const std::vector<Case> cases = {
      {"not an array", m({}), "invalid type: map, expected array"},
      {"item not a map", list({u(1)}), "invalid type: integer `1`, expected map"},
      {"key not text", list({ds::map_value({{u(1), u(2)}})}), "invalid type: integer `1`, expected str"},
      {"short hash", list({m({{"hash", b(31)}, {"data", b(1)}, {"time", u(1)}})}), "Hash must be 32 bytes, got 31"},
      {"negative time", list({m({{"hash", b(32)}, {"data", b(1)}, {"time", u(-1)}})}),
       "invalid type: integer `-1`, expected u64"},
      {"missing data and time", list({m({{"hash", b(32)}})}), "missing field `data`"},
      {"missing hash", list({m({{"data", b(1)}, {"time", u(1)}})}), "missing field `hash`"},
      {"receivedAt twice, null first",
       list({m({{"hash", b(32)}, {"data", b(1)}, {"time", u(1)}, {"receivedAt", ds::null_value()}, {"receivedAt", u(2)}})}),
       "duplicate field `receivedAt`"},
      {"receivedAt null", list({m({{"hash", b(32)}, {"data", b(1)}, {"time", u(1)}, {"receivedAt", ds::null_value()}})}),
       ""},
      {"unknown keys, repeated", list({m({{"x", list({u(1)})}, {"hash", b(32)}, {"x", m({})}, {"data", b(1)}, {"time", u(1)}})}),
       ""},
      {"signed not an array", list({m({{"hash", b(32)}, {"data", b(1)}, {"time", u(1)}, {"signed", u(3)}})}),
       "invalid type: integer `3`, expected array"},
      {"signature without sign",
       list({m({{"hash", b(32)}, {"data", b(1)}, {"time", u(1)},
                {"signed", list({m({{"uid", b(32)}, {"algo", t("ed25519")}})})}})}),
       "missing field `sign`"},
      {"signature judged before the record's missing time",
       list({m({{"hash", b(32)}, {"data", b(1)}, {"signed", list({m({{"uid", b(32)}})})}})}), "missing field `algo`"},
      {"second record faulty",
       list({m({{"hash", b(32)}, {"data", b(1)}, {"time", u(1)}, {"signed", list({ok_sig})}}), m({{"hash", b(32)}})}),
       "missing field `data`"},
      {"tagged array and records", ds::tag_value(55799, list({ds::tag_value(1, m({{"hash", b(32)}, {"data", b(1)}, {"time", u(1)}}))})),
       ""},
  };
  for (const auto& c : cases) {
    auto r = decode_sync_records(c.input);
    if (std::string(c.error).empty()) {
      // The error text is asked for only when r failed, as a good result has none to print.
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r ? "" : r.error());
    } else {
      // ASSERT leaves the test here if the input decodes, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(SyncRecordCodec, RecordTimePrefersReceivedAt) {
  SyncRecord r;
  r.time = 50;
  EXPECT_EQ(record_time(r), 50u);
  // Lies below time, so a function that took the later of the two would return 50 and fail.
  r.received_at = 20;
  EXPECT_EQ(record_time(r), 20u);
}

}  // namespace
}  // namespace quor
