/*
 * Turns lists of sync records into CBOR values and back, and reads a discover or pull reply into
 * records plus a cursor. Encoding nests from list to record to signature, and decoding descends
 * the same way, so a fault found deep in a signature travels up as text and replaces the whole
 * result. The reply reader builds on the list decoder and accepts both reply shapes. The functions
 * share no state and need no order of calls.
 */
#include "quor-sdk/sync/sync_record.h"

#include <algorithm>
#include <optional>

#include "document-store/cbor.h"
#include "quor-sdk/value_readers.h"

namespace quor {

namespace {

using platform::fail;
using Err = std::string;

ds::Value text(const char* s) { return ds::text_value(s); }

// Times are signed in memory but unsigned on the wire. The cast keeps the bits, so -1 goes out as
// 18446744073709551615 and the cast back in read_record gives -1 again.
ds::Value u64(int64_t v) { return ds::int_value(ds::Int(uint64_t(v))); }

ds::Value signature_map(const ds::SignatureEntry& s) {
  ds::Map m;
  m.push_back({text("uid"), ds::bytes_value(s.uid)});
  if (s.signer_id) m.push_back({text("signerId"), ds::bytes_value(*s.signer_id)});
  m.push_back({text("algo"), ds::text_value(s.algo)});
  m.push_back({text("sign"), ds::bytes_value(s.sign)});
  if (s.claim) m.push_back({text("claim"), ds::bytes_value(*s.claim)});
  return ds::map_value(std::move(m));
}

ds::Value record_map(const SyncRecord& r) {
  ds::Map m;
  m.push_back({text("hash"), ds::bytes_value(std::span<const uint8_t>(r.hash))});
  m.push_back({text("data"), ds::bytes_value(r.data)});
  m.push_back({text("time"), u64(r.time)});
  if (r.received_at) m.push_back({text("receivedAt"), u64(*r.received_at)});
  // A list that is present but empty is written as an empty array, which keeps it apart from an
  // absent one after decoding.
  if (r.signatures) {
    ds::Array list;
    for (const auto& s : *r.signatures) list.push_back(signature_map(s));
    m.push_back({text("signed"), ds::array_value(std::move(list))});
  }
  return ds::map_value(std::move(m));
}

// Marks a field as met; the second time is a fault.
platform::Result<void, Err> once(bool& seen, const char* name) {
  // Callers run this before they read the value, so a null counts as the field's one use and a
  // repeat after it still fails.
  if (seen) return fail(std::string("duplicate field `") + name + "`");
  seen = true;
  return {};
}

// Reads entries in the order they arrive, so the earliest bad entry decides the fault. Missing
// fields are judged only after the whole map is read, in the order uid, algo, sign: a map with
// only "uid" fails on `algo`. Unknown keys are skipped along with their values, even when
// repeated.
platform::Result<ds::SignatureEntry, Err> read_signature(const ds::Value& item) {
  const ds::Value& v = untagged(item);
  if (!v.is_map()) return fail(invalid_type(v, "map"));
  ds::SignatureEntry s;
  bool uid = false, signer = false, algo = false, sign = false, claim = false;
  for (const auto& e : v.map) {
    const ds::Value& key = untagged(e.key);
    if (!key.is_text()) return fail(invalid_type(key, "str"));
    const auto& k = key.text;
    if (k == "uid" || k == "sign") {
      if (auto r = once(k == "uid" ? uid : sign, k.c_str()); !r) return fail(r.error());
      auto b = value_as_bytes(e.value);
      if (!b) return fail(b.error());
      (k == "uid" ? s.uid : s.sign) = std::move(b.value());
    } else if (k == "algo") {
      if (auto r = once(algo, "algo"); !r) return fail(r.error());
      auto t = value_as_text(e.value);
      if (!t) return fail(t.error());
      s.algo = std::move(t.value());
    } else if (k == "signerId" || k == "claim") {
      if (auto r = once(k == "claim" ? claim : signer, k.c_str()); !r) return fail(r.error());
      auto& slot = k == "claim" ? s.claim : s.signer_id;
      // Null stands for an absent optional field; the loop moves on to the next entry with the
      // slot empty.
      if (e.value.is_null()) {
        slot.reset();
        continue;
      }
      auto b = value_as_bytes(e.value);
      if (!b) return fail(b.error());
      slot = std::move(b.value());
    }
  }
  if (!uid) return fail(std::string("missing field `uid`"));
  if (!algo) return fail(std::string("missing field `algo`"));
  if (!sign) return fail(std::string("missing field `sign`"));
  return s;
}

platform::Result<SyncRecord, Err> read_record(const ds::Value& item) {
  const ds::Value& v = untagged(item);
  if (!v.is_map()) return fail(invalid_type(v, "map"));
  SyncRecord r;
  // The flags record that a key was met, since the values cannot tell: a time of 0 and empty data
  // are both valid when their keys are there.
  bool hash = false, data = false, time = false, received = false, signed_ = false;
  for (const auto& e : v.map) {
    const ds::Value& key = untagged(e.key);
    if (!key.is_text()) return fail(invalid_type(key, "str"));
    const auto& k = key.text;
    if (k == "hash") {
      if (auto x = once(hash, "hash"); !x) return fail(x.error());
      auto b = value_as_bytes(e.value);
      if (!b) return fail(b.error());
      // std::copy does not check the room in the fixed-size hash, so the length must be settled
      // before it runs.
      if (b->size() != 32) return fail("Hash must be 32 bytes, got " + std::to_string(b->size()));
      std::copy(b->begin(), b->end(), r.hash.begin());
    } else if (k == "data") {
      if (auto x = once(data, "data"); !x) return fail(x.error());
      auto b = value_as_bytes(e.value);
      if (!b) return fail(b.error());
      r.data = std::move(b.value());
    } else if (k == "time") {
      if (auto x = once(time, "time"); !x) return fail(x.error());
      auto t = value_as_u64(e.value);
      if (!t) return fail(t.error());
      r.time = int64_t(t.value());
    } else if (k == "receivedAt") {
      if (auto x = once(received, "receivedAt"); !x) return fail(x.error());
      if (e.value.is_null()) {
        r.received_at.reset();
        continue;
      }
      auto t = value_as_u64(e.value);
      if (!t) return fail(t.error());
      r.received_at = int64_t(t.value());
    } else if (k == "signed") {
      if (auto x = once(signed_, "signed"); !x) return fail(x.error());
      if (e.value.is_null()) {
        r.signatures.reset();
        continue;
      }
      const ds::Value& list = untagged(e.value);
      if (!list.is_array()) return fail(invalid_type(list, "array"));
      std::vector<ds::SignatureEntry> sigs;
      for (const auto& s : list.array) {
        auto entry = read_signature(s);
        if (!entry) return fail(entry.error());
        sigs.push_back(std::move(entry.value()));
      }
      r.signatures = std::move(sigs);
    }
  }
  // Reached only once every entry has decoded, so a bad signature is reported ahead of a missing
  // `time`.
  if (!hash) return fail(std::string("missing field `hash`"));
  if (!data) return fail(std::string("missing field `data`"));
  if (!time) return fail(std::string("missing field `time`"));
  return r;
}

}  // namespace

ds::Value encode_sync_records(const std::vector<SyncRecord>& records) {
  ds::Array items;
  items.reserve(records.size());
  for (const auto& r : records) items.push_back(record_map(r));
  return ds::array_value(std::move(items));
}

ds::Bytes encode_sync_record_bytes(const std::vector<SyncRecord>& records) {
  return ds::encode_key_bytes(encode_sync_records(records));
}

platform::Result<std::vector<SyncRecord>, std::string> decode_sync_records(const ds::Value& value) {
  const ds::Value& v = untagged(value);
  if (!v.is_array()) return fail(invalid_type(v, "array"));
  std::vector<SyncRecord> out;
  out.reserve(v.array.size());
  for (const auto& item : v.array) {
    auto r = read_record(item);
    if (!r) return fail(r.error());
    out.push_back(std::move(r.value()));
  }
  return out;
}

uint64_t record_time(const SyncRecord& r) { return uint64_t(r.received_at ? *r.received_at : r.time); }

platform::Result<ReplyPage, std::string> decode_reply_page(const ds::Value& value, uint64_t since) {
  const ds::Value& v = untagged(value);
  ReplyPage page;
  // Both reply forms can only raise this value, so the cursor does not go back. With since 10, a
  // plain list with record times 7 and 12 gives 12, and an empty list gives 10.
  page.next = since;
  if (!v.is_map()) {
    auto list = decode_sync_records(v);
    if (!list) return fail(list.error());
    page.records = std::move(list.value());
    for (const auto& r : page.records) page.next = std::max(page.next, record_time(r));
    return page;
  }
  const ds::Value* records = ds::map_get(v.map, "records");
  if (!records) return fail(std::string("missing field `records`"));
  auto list = decode_sync_records(*records);
  if (!list) return fail(list.error());
  page.records = std::move(list.value());
  if (const ds::Value* next = ds::map_get(v.map, "next")) {
    auto n = value_as_u64(*next);
    if (!n) return fail(n.error());
    // A cursor below since is raised to it: since 10 and next 4 give 10. Without "next" the cursor
    // stays at since, and the record times are not consulted.
    page.next = std::max(since, n.value());
  }
  // A missing or non-boolean "more" keeps the default false, which ends the paging instead of
  // failing the reply.
  if (const ds::Value* more = ds::map_get(v.map, "more"); more && more->is_bool()) page.more = more->boolean;
  return page;
}

}  // namespace quor
