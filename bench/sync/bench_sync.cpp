// bench_sync [count]: A holds `count` small notes shared with B (default
// 10000); B connects, discovers, verifies and injects them all. Prints the
// documents per second and their ratio to the Ed25519 verifications per
// second measured here, which bounds what sync can reach.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "quor-sdk/sync/sync_test_net.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double verify_rate() {
  uint8_t pub[32], priv[64], seed[32] = {7}, sig[64];
  quor_ed25519_keypair(pub, priv, seed);
  uint8_t msg[96] = {1};
  quor_ed25519_sign(sig, msg, sizeof msg, priv);
  int n = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < 1.0) {
    for (int i = 0; i < 50; i++) n += quor_ed25519_verify(sig, msg, sizeof msg, pub);
  }
  return n / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  // On a RAM disk when there is one: the figure is sync's cost, not fsync's.
  const char* base = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "/dev/shm";
  std::printf("files under %s\n", base);
  quor::testing::SyncNet net(base);
  auto& a = net.add_node("a", 1);
  auto& b = net.add_node("b", 2);
  std::vector<ds::Hash32> roots;
  const auto fill = Clock::now();
  for (int i = 0; i < count; i++) {
    ds::Document d = ds::testing_fixture::jdoc(R"({"_type":"note"})");
    d.set("title", ds::text_value("note " + std::to_string(i)));
    d.set("time", ds::int_value(1000 + i));
    d.set("share", ds::map_value({{ds::text_value("users"),
                                   ds::map_value({{ds::text_value(ds::to_hex(b.id.uid)), ds::bool_value(true)}})}}));
    roots.push_back(a.add(std::move(d), *net.keys, 1 + i));
  }
  std::printf("prepared %d documents on A in %.2f s\n", count, seconds_since(fill));

  const auto start = Clock::now();
  net.link(a, b);
  const bool done = quor::testing::wait_until(
      [&] {
        if (b.changed_calls.load() < 1) return false;
        auto last = b.persistence->get_log_entry(roots.back());
        return last && last.value();
      },
      std::chrono::seconds(600));
  const double elapsed = seconds_since(start);
  if (!done) {
    std::printf("sync did not finish within 600 s\n");
    return 1;
  }
  int missing = 0;
  for (const auto& r : roots) {
    auto e = b.persistence->get_log_entry(r);
    if (!e || !e.value()) missing++;
  }
  const double docs_per_s = count / elapsed;
  const double verifies_per_s = verify_rate();
  std::printf("synced %d documents A->B in %.2f s (%d missing)\n", count, elapsed, missing);
  std::printf("sync: %.0f docs/s\n", docs_per_s);
  std::printf("ed25519 verify: %.0f /s\n", verifies_per_s);
  std::printf("ratio docs/s to verify/s: %.3f\n", docs_per_s / verifies_per_s);
  return missing == 0 ? 0 : 1;
}
