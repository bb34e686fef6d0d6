// What a write costs its peer: B holds thousands of documents of its own,
// and one write on A still makes B send only a few requests (counted by B's
// sync); and a share that one backend, a process of its own, survives being
// killed in the middle of twice.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "tessra/backend/shell/tests/bulk_documents.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

// The discussion's rendered row on n, through the road the interface takes.
bool shows(Node& n, const ds::Hash32& h) {
  auto r = n.call("discussion.get", ds::array_value({ds::bytes_value(std::span<const uint8_t>(h))}));
  return r && appbase::testing::entry(*r, "ack") != nullptr;
}

// One discussion written on A through document.add and shared with B; the
// requests B's sync sent until B shows it and both sides are quiet.
uint64_t requests_for_one_write(Node& a, Node& b, const std::string& name) {
  settle(a, b);
  const uint64_t before = b.sync()->requests_sent();
  ds::Document doc = bulk::discussion_doc(a.uid, b.uid, name);
  ds::Value content = doc.value();
  ds::Value h = a.ok("document.add", ds::array_value({a.uid_value(), ds::text_value("discussion"), content}));
  EXPECT_TRUE(h.is_bytes() && h.bytes.size() == 32);
  if (!h.is_bytes() || h.bytes.size() != 32) return UINT64_MAX;
  ds::Hash32 hash{};
  std::copy(h.bytes.begin(), h.bytes.end(), hash.begin());
  EXPECT_TRUE(wait_for([&] { return shows(b, hash); }, std::chrono::seconds(60))) << "B never showed " << name;
  settle(a, b);
  return b.sync()->requests_sent() - before;
}

TEST(SyncCost, OneWriteCostsThePeerTheSameRequestsWhateverItHolds) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  const uint64_t empty = requests_for_one_write(a, b, "first");

  int failed = 0;
  const auto own = bulk::make_discussions(*b.parts.services->store, b.uid, std::nullopt, 5000, &failed);
  ASSERT_EQ(failed, 0);
  // B's next run meets its 5,000 roots once (one question for the lot).
  b.sync()->trigger_pull(b.uid);
  settle(a, b);
  const uint64_t held = requests_for_one_write(a, b, "second");
  const uint64_t again = requests_for_one_write(a, b, "third");
  std::printf("requests B sent for one write on A: %llu holding nothing, %llu and %llu holding 5,000\n",
              (unsigned long long)empty, (unsigned long long)held, (unsigned long long)again);
  // A run is a discover and a changes walk; a notice that arrives during a
  // run may add one more run. Nothing in proportion to the 5,000.
  const uint64_t bound = 3 * std::max<uint64_t>(empty, 2);
  EXPECT_LE(held, bound);
  EXPECT_LE(again, bound);
}


// ---- a share that survives its receiver being killed ----

constexpr int kShared = 10000;
constexpr int kOwnPerStart = 50;

const char* env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<ds::Hash32> read_hash_lines(const std::string& path) {
  std::vector<ds::Hash32> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto b = ds::from_hex(line);
    if (!b || b->size() != 32) continue;
    ds::Hash32 h{};
    std::copy(b->begin(), b->end(), h.begin());
    out.push_back(h);
  }
  return out;
}

// The geneses a ds.db holds, read beside the backend that writes it.
std::set<ds::Hash32> geneses_in(const std::string& ds_db) {
  std::set<ds::Hash32> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ds_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT hash FROM _ds_log WHERE prev IS NULL", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (sqlite3_column_bytes(st, 0) != 32) continue;
      ds::Hash32 h{};
      std::memcpy(h.data(), sqlite3_column_blob(st, 0), 32);
      out.insert(h);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The receiving backend as a process of its own (this program again): on
// each start it writes kOwnPerStart discussions shared with A (their hashes
// appended to `own` once stored), then serves and pulls until it is killed.
TEST(SyncCost, ReceiverProcess) {
  const std::string dir = env_or_empty("TESSRA_RECEIVER_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by SyncCost.ShareSurvivesItsReceiverKilledTwice";
  Node n;
  // Killed, so its destructor never runs: the home a Node makes is not used.
  std::error_code ignored;
  std::filesystem::remove(n.dir, ignored);
  n.dir.clear();
  n.uid = ds::from_hex(env_or_empty("TESSRA_RECEIVER_UID")).value();
  const ds::Bytes peer = ds::from_hex(env_or_empty("TESSRA_RECEIVER_PEER")).value();
  auto parts = shell::build_backend(env_or_empty("TESSRA_RECEIVER_STATE"), env_or_empty("TESSRA_RECEIVER_SOCK"));
  ASSERT_TRUE(parts.ok()) << parts.error();
  n.parts = std::move(parts.value());
  int failed = 0;
  const auto own = bulk::make_discussions(*n.parts.services->store, n.uid, peer, kOwnPerStart, &failed);
  {
    std::ofstream out(dir + "/own", std::ios::app);
    for (const auto& h : own) out << ds::to_hex(h) << "\n";
  }
  for (;;) {
    if (n.parts.sync) n.parts.sync->trigger_pull(n.uid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// A shares 10,000 discussions with C, written in batches while C's backend
// (a process of its own) is killed with SIGKILL twice and started again on
// its state; within 30 s of A's last write both hold the same documents.
TEST(SyncCost, ShareSurvivesItsReceiverKilledTwice) {
  Node a, c;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(c, "carol"));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, c));
  const std::string child_dir = c.dir + "/backend";
  std::filesystem::create_directories(child_dir);
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto launch = [&] {
    setenv("TESSRA_RECEIVER_DIR", child_dir.c_str(), 1);
    setenv("TESSRA_RECEIVER_STATE", c.state().c_str(), 1);
    setenv("TESSRA_RECEIVER_SOCK", c.sock.c_str(), 1);
    setenv("TESSRA_RECEIVER_UID", c.uid_hex().c_str(), 1);
    setenv("TESSRA_RECEIVER_PEER", a.uid_hex().c_str(), 1);
    auto p = std::make_unique<quor_test::CoreProcess>(self, child_dir,
                                                      std::vector<std::string>{"--gtest_filter=SyncCost.ReceiverProcess"});
    for (const char* v : {"TESSRA_RECEIVER_DIR", "TESSRA_RECEIVER_STATE", "TESSRA_RECEIVER_SOCK", "TESSRA_RECEIVER_UID",
                          "TESSRA_RECEIVER_PEER"})
      unsetenv(v);
    return p;
  };
  const std::string own_file = child_dir + "/own";
  auto child = launch();
  ASSERT_TRUE(wait_for([&] { return read_hash_lines(own_file).size() >= size_t(kOwnPerStart); },
                       std::chrono::seconds(60)))
      << child->output();

  // A's discussions, a batch at a time; the receiver is killed after the
  // third and the sixth of ten.
  constexpr int kBatches = 10;
  int starts = 1;
  std::set<ds::Hash32> shared;
  for (int k = 0; k < kBatches; k++) {
    int failed = 0;
    const auto made = bulk::make_discussions(*a.parts.services->store, a.uid, c.uid, kShared / kBatches, &failed);
    ASSERT_EQ(failed, 0);
    shared.insert(made.begin(), made.end());
    if (k == 2 || k == 5) {
      // Mid-way through what it was sent, once this start's own writes are
      // stored: a start killed before it wrote would have nothing to send.
      const size_t own_so_far = size_t(starts * kOwnPerStart);
      ASSERT_TRUE(wait_for(
          [&] {
            return read_hash_lines(own_file).size() >= own_so_far &&
                   geneses_in(c.state() + "/ds.db").size() > own_so_far;
          },
          std::chrono::seconds(60)))
          << child->output();
      EXPECT_TRUE(child->running()) << child->output();
      child->kill_now(SIGKILL);
      (void)child->wait_exit(10000);
      child = launch();
      starts++;
    }
  }
  const auto last_write = std::chrono::steady_clock::now();
  ASSERT_EQ(shared.size(), size_t(kShared));

  size_t missing_on_c = 0, missing_on_a = 0;
  const bool same = wait_for(
      [&] {
        const std::set<ds::Hash32> on_c = geneses_in(c.state() + "/ds.db");
        const std::vector<ds::Hash32> own = read_hash_lines(own_file);
        missing_on_c = 0;
        missing_on_a = 0;
        for (const auto& h : shared) missing_on_c += on_c.count(h) == 0;
        auto held = a.parts.services->store->persistence->logged(own);
        if (!held) return false;
        for (bool b : held.value()) missing_on_a += b ? 0 : 1;
        return missing_on_c == 0 && missing_on_a == 0 && own.size() >= size_t(3 * kOwnPerStart);
      },
      std::chrono::seconds(30));
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_write).count();
  child->kill_now(SIGTERM);
  (void)child->wait_exit(10000);
  EXPECT_TRUE(same) << "30 s after the last write C lacks " << missing_on_c << " of A's " << kShared
                    << ", A lacks " << missing_on_a << " of C's";
  std::printf("%d discussions shared, receiver killed twice: both hold the same %.1f s after the last write\n", kShared,
              after);
}

}  // namespace
}  // namespace tessra::testing
