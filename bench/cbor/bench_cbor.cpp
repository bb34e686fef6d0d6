// Canonical CBOR encode + decode of a typical ~2 KB document, measured against
// nlohmann-json's to_cbor/from_cbor on the same content in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "document-store/cbor.h"
#include "document-store/value.h"

namespace {

using namespace ds;

// Builds one fixed document in memory and times two CBOR codecs on it, first as an encode and
// decode round trip, then as each half alone. One lazily built value feeds every benchmark, and it
// is converted to the other library's tree before that library is timed. The reporter collects the
// time of each run by benchmark name while the runs go by. Once they are over it pairs the names
// by their shared ending and prints documents per second and the ratio.
MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }

// Derives 32 repeatable bytes from the seed, so the document is the same in every run. Arithmetic
// wraps at 256: seed 1 gives 31, 38, 45 and so on, and seed 40 starts at 216 (1240 mod 256).
Bytes hash_bytes(uint8_t seed) {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(seed * 31 + i * 7);
  return b;
}

// A discussion post with its identity, edit chain, sharing, write rules and a
// few comments: about 2 KB of canonical CBOR.
Value typical_document() {
  std::string body;
  for (int i = 0; i < 18; i++) body += "Line " + std::to_string(i) + " of a post body with some ordinary words. ";
  Array comments;
  // The numbers exercise different CBOR widths: likes runs from 0 to 15 and fits in the initial
  // byte, while time exceeds 32 bits and needs an eight-byte argument. Scores such as 0.1 and 0.35
  // have no exact binary form, so a shorter float would change them.
  for (int i = 0; i < 6; i++)
    comments.push_back(map_value({kv("author", bytes_value(hash_bytes(uint8_t(40 + i)))),
                                  kv("text", text_value("comment number " + std::to_string(i) + ", short")),
                                  kv("time", int_value(1765800000000 + i * 1000)),
                                  kv("likes", int_value(i * 3)), kv("score", float_value(0.25 * i + 0.1))}));
  Array tags;
  for (const char* t : {"news", "cbor", "p2p", "desktop", "linux"}) tags.push_back(text_value(t));
  return map_value({
      kv("_type", text_value("discussion.post")),
      kv("root", bytes_value(hash_bytes(1))),
      kv("prev", bytes_value(hash_bytes(2))),
      kv("parent", bytes_value(hash_bytes(3))),
      kv("uid", bytes_value(hash_bytes(4))),
      kv("time", int_value(1765843200123)),
      kv("title", text_value("A typical discussion post")),
      kv("body", text_value(body)),
      kv("tags", array_value(tags)),
      kv("pinned", bool_value(false)),
      kv("edited", null_value()),
      kv("share", map_value({kv("members", array_value({bytes_value(hash_bytes(5)), bytes_value(hash_bytes(6))})),
                             kv("public", bool_value(false))})),
      kv("write", map_value({kv("$delete", text_value("owner")), kv("title", text_value("owner")),
                             kv("comments", map_value({kv("$push", text_value("member"))}))})),
      kv("comments", array_value(comments)),
  });
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer: return nlohmann::json(int64_t(v.integer));
    // The binary wrapper makes to_cbor write a byte string; a plain vector would become an array
    // of numbers.
    case Value::Kind::Bytes: return nlohmann::json::binary(v.bytes);
    case Value::Kind::Float: return nlohmann::json(v.number);
    case Value::Kind::Text: return nlohmann::json(v.text);
    case Value::Kind::Bool: return nlohmann::json(v.boolean);
    case Value::Kind::Null: return nlohmann::json(nullptr);
    // Keeps the inner value and drops the tag itself. typical_document() builds no tags, so both
    // codecs still see the same content.
    case Value::Kind::Tag: return to_nlohmann(v.tag_inner());
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.array) a.push_back(to_nlohmann(e));
      return a;
    }
    case Value::Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      // Only the key's text is used, which suits kv() as it makes text keys. A repeated key would
      // keep its last value.
      for (const MapEntry& e : v.map) o[e.key.text] = to_nlohmann(e.value);
      return o;
    }
  }
  return nullptr;
}

// Built on the first call and then shared by reference, so later calls do not pay for
// construction.
const Value& doc() {
  static const Value d = typical_document();
  return d;
}

void BM_Canonical_EncodeDecode(benchmark::State& state) {
  const Value& v = doc();
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = canonical_cbor_bytes(v);
    auto dec = decode_cbor(*enc);
    benchmark::DoNotOptimize(dec);
    // Counts the encoded size once per iteration, although the bytes are both written and read.
    bytes += enc->size();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Canonical_EncodeDecode);

void BM_Nlohmann_EncodeDecode(benchmark::State& state) {
  // Converted ahead of the loop so that building the tree stays out of the measured time.
  const nlohmann::json j = to_nlohmann(doc());
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> enc = nlohmann::json::to_cbor(j);
    nlohmann::json dec = nlohmann::json::from_cbor(enc);
    benchmark::DoNotOptimize(dec);
    bytes += enc.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Nlohmann_EncodeDecode);

void BM_Canonical_Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(canonical_cbor_bytes(doc()));
}
BENCHMARK(BM_Canonical_Encode);

void BM_Nlohmann_Encode(benchmark::State& state) {
  const nlohmann::json j = to_nlohmann(doc());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(j));
}
BENCHMARK(BM_Nlohmann_Encode);

void BM_Canonical_Decode(benchmark::State& state) {
  Bytes enc = *canonical_cbor_bytes(doc());
  for (auto _ : state) benchmark::DoNotOptimize(decode_cbor(enc));
}
BENCHMARK(BM_Canonical_Decode);

void BM_Nlohmann_Decode(benchmark::State& state) {
  // This decoder reads its own library's encoding, not the canonical bytes.
  std::vector<uint8_t> enc = nlohmann::json::to_cbor(to_nlohmann(doc()));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(enc));
}
BENCHMARK(BM_Nlohmann_Decode);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A repeated benchmark name overwrites the earlier time, so the last one reported counts.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\ndocument: %zu bytes of canonical CBOR\n", canonical_cbor_bytes(doc())->size());
    for (const char* what : {"EncodeDecode", "Encode", "Decode"}) {
      double ours = times_["BM_Canonical_" + std::string(what)];
      double theirs = times_["BM_Nlohmann_" + std::string(what)];
      // A benchmark left out by a filter has no entry, and the map lookup yields 0. Skipping the
      // pair avoids dividing by zero.
      if (ours <= 0 || theirs <= 0) continue;
      // Times are in nanoseconds, the library's default unit, hence 1e9. With 4000 against 6000 ns
      // this prints 250000 and 166667 docs/s and a ratio of 1.50x; above 1 means the canonical
      // codec is faster.
      std::printf("%-12s canonical %10.0f docs/s   nlohmann %10.0f docs/s   ratio %.2fx\n", what, 1e9 / ours,
                  1e9 / theirs, theirs / ours);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
