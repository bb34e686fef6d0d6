// A writer process killed mid-burst: its ds.db must hold whole changes only.
// The writer is this test program run again (its Burst test, which does
// nothing unless the parent names a state directory), editing children and
// deleting and restoring their parents from two threads and reporting every
// acknowledged change on a pipe. The parent kills it at a different point of
// the burst each round and checks the file in between.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "document-store/cbor.h"
#include "document-store/edit.h"
#include "document-store/json_form.h"
#include "document-store/sqlite.h"
#include "document-store/testing/temp_dir.h"

extern char** environ;

namespace ds {
namespace {

constexpr const char* kDirVar = "DS_KILL_TEST_DIR";
constexpr int kAckFd = 3;
constexpr int kParents = 3, kChildren = 3;

Hash32 hash_at(const Document& doc) { return content_hash(doc).value(); }

Document node(const std::string& name, const std::optional<Hash32>& parent) {
  Document d;
  d.set("_type", text_value("node"));
  d.set("name", text_value(name));
  d.set("n", int_value(0));
  if (parent) d.set("parent", bytes_value(Bytes(parent->begin(), parent->end())));
  return d;
}

std::shared_ptr<DocumentStore> open_store(const std::string& dir) {
  auto p = open_sqlite_persistence(dir + "/ds.db");
  EXPECT_TRUE(p.ok()) << p.error().display();
  if (!p.ok()) return nullptr;
  auto store = std::make_shared<DocumentStore>(p.value());
  store->validation = false;  // untyped rules: what is checked here is storage
  return store;
}

// The documents of the run, the same in parent and writer.
struct Tree {
  std::vector<Hash32> parents, children;
  Tree() {
    for (int p = 0; p < kParents; p++) {
      parents.push_back(hash_at(node("p" + std::to_string(p), std::nullopt)));
      for (int c = 0; c < kChildren; c++)
        children.push_back(hash_at(node("c" + std::to_string(p) + std::to_string(c), parents.back())));
    }
  }
};

void seed(DocumentStore& store) {
  for (int p = 0; p < kParents; p++) {
    std::vector<Document> docs{node("p" + std::to_string(p), std::nullopt)};
    for (int c = 0; c < kChildren; c++)
      docs.push_back(node("c" + std::to_string(p) + std::to_string(c), hash_at(docs.front())));
    for (const Document& d : docs) {
      Bytes bytes = hashable_view(d).value();
      LogEntry e;
      e.hash = sha256_digest(bytes);
      e.root = e.hash;
      e.doc_type = "node";
      e.received_at = int64_t(now_millis());
      e.cbor = bytes;
      ChangeBatch batch;
      batch.log = e;
      batch.put_documents.emplace_back(e.hash, DocumentRow{decode_cbor(bytes).value(), Bytes(32, 1), std::nullopt});
      ASSERT_TRUE(store.persistence->commit_change(std::move(batch)).ok());
    }
  }
}

// The writer: runs until it is killed.
TEST(KillTest, Burst) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "run by KillTest.WholeChangesSurviveAKillMidBurst";
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  const Tree tree;
  auto ack = [](const Hash32& h) {
    std::string line = to_hex(std::span<const uint8_t>(h)) + "\n";
    if (write(kAckFd, line.data(), line.size()) != ssize_t(line.size())) std::_Exit(2);
  };
  std::thread edits([&] {
    for (uint64_t i = 0;; i++) {
      const Hash32& target = i % 4 == 0 ? tree.parents[i / 4 % kParents] : tree.children[i % tree.children.size()];
      UpdatePlan plan;
      plan.inc["n"] = 1;
      auto r = edit_document(*store, eq_hash({}, target), plan, Bytes(32, 7));
      if (r.ok()) ack(r->hash);
    }
  });
  for (uint64_t i = 0;; i++) {
    UpdatePlan plan;
    if (i % 2)
      plan.restore = true;
    else
      plan.delete_ = true;
    auto r = edit_document(*store, eq_hash({}, tree.parents[i / 2 % kParents]), plan, Bytes(32, 8));
    if (r.ok()) ack(r->hash);
  }
}

// Starts the writer on `dir`; its acknowledgements arrive on *ack_fd.
pid_t start_writer(const std::string& dir, int* ack_fd) {
  // Both ends close on exec; the writer keeps only its copy on kAckFd (which
  // the read end may occupy here, so nothing is closed in the child).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kAckFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; e++) env_text.push_back(*e);
  env_text.push_back(std::string(kDirVar) + "=" + dir);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KillTest.Burst";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  *ack_fd = fds[0];
  return pid;
}

// Reads acknowledged hashes until `want` arrived, the pipe closed or the
// deadline passed.
void read_acks(int fd, size_t want, std::set<Hash32>& acked, std::string& partial) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  size_t got = 0;
  while (got < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    partial.append(buf, size_t(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      auto h = hash_from_hex(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      if (h) acked.insert(*h), got++;
    }
  }
}

// Every document is live or trashed, never both; its state holds exactly the
// logged increments and carries the newest logged change; every
// acknowledged change is logged. One writer per root makes each root's log a
// chain (each change names the one before it, a restore its tombstone), so
// the newest change is the one no other names.
void check_file(const std::string& dir, const Tree& tree, const std::set<Hash32>& acked, int round) {
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  for (const Hash32& h : acked) EXPECT_TRUE(store->persistence->get_log_entry(h).value()) << "round " << round;
  std::vector<Hash32> all = tree.parents;
  all.insert(all.end(), tree.children.begin(), tree.children.end());
  for (const Hash32& root : all) {
    const std::string where = "round " + std::to_string(round) + ", " + hash_hex(root);
    auto row = store->persistence->get_document(root);
    auto trash = store->persistence->get_trash(root);
    ASSERT_TRUE(row.ok() && trash.ok()) << where;
    ASSERT_NE(row.value().has_value(), trash.value().has_value()) << where;
    auto log = store->persistence->log_for_root(root);
    ASSERT_TRUE(log.ok()) << where;
    std::set<Hash32> named;
    for (const LogEntry& e : log.value())
      if (e.prev) named.insert(*e.prev);
    std::vector<Hash32> heads;
    Int incs = 0;
    bool deleted = false;
    for (const LogEntry& e : log.value()) {
      if (!named.count(e.hash)) heads.push_back(e.hash);
      auto envelope = decode_cbor(e.cbor);
      ASSERT_TRUE(envelope.ok()) << where;
      const Value* update = envelope->get("update");
      if (update && map_get(update->map, "$inc")) incs++;
      if (!named.count(e.hash) && update && map_get(update->map, "$delete")) deleted = true;
    }
    ASSERT_EQ(heads.size(), 1u) << where;
    const Document& state = row.value() ? row.value()->doc : trash.value()->doc;
    ASSERT_TRUE(state.get("n")) << where;
    EXPECT_EQ(state.get("n")->integer, incs) << where;
    if (deleted) {
      ASSERT_TRUE(trash.value()) << where;
      EXPECT_EQ(trash.value()->grp, heads[0]) << where;
    } else {
      const auto& prev = row.value() ? row.value()->prev_edit : trash.value()->prev_edit;
      EXPECT_EQ(prev.value_or(root), heads[0]) << where;
    }
  }
}

TEST(KillTest, WholeChangesSurviveAKillMidBurst) {
  const testing_fixture::TempDir temp("ds-kill-");
  const std::string dir = temp.path().string();
  const Tree tree;
  {
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    seed(*store);
  }
  std::set<Hash32> acked;
  for (int round = 0; round < 12; round++) {
    int fd = -1;
    const pid_t pid = start_writer(dir, &fd);
    ASSERT_GT(pid, 0);
    std::string partial;
    read_acks(fd, size_t(20 + 13 * round), acked, partial);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Acknowledgements already in the pipe were given before the kill.
    for (;;) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, size_t(n));
    }
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
      if (auto h = hash_from_hex(partial.substr(0, nl))) acked.insert(*h);
    close(fd);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    check_file(dir, tree, acked, round);
  }
  EXPECT_GT(acked.size(), 100u);
}

}  // namespace
}  // namespace ds
