// Two users writing into one discussion at the same time, each through the
// RPC road the web interface takes: once the writing stops, both machines
// must hold the same comments, every acknowledged one among them, and list
// them in the same order; also when one machine's core is killed and started
// again while the writes go on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "document-store/cbor.h"
#include "quor-app-base/bridge.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using nlohmann::json;

// Comments each side writes. At about a hundred a second per side the whole
// run stays within a minute or two on a loaded machine.
constexpr int kCommentsPerSide = 1000;
constexpr auto kConverge = std::chrono::seconds(120);

json buf(const quor_test::Bytes& b) { return {{"__buf", ds::to_hex(b)}}; }

ds::Value value_of(const json& j) {
  auto v = ds::json_to_value(j);
  EXPECT_TRUE(v.ok()) << j.dump();
  return v.ok() ? v.value() : ds::null_value();
}

// Replies by request id, for callers on several threads; the window test
// channel decodes its whole history on every look, which thousands of calls
// cannot afford.
class ReplyChannel : public appbase::WindowChannel {
 public:
  platform::Result<void, std::string> send(const ds::Bytes& message) override {
    auto v = ds::decode_cbor_item(message);
    if (!v || !v.value().is_map()) return {};
    for (const char* key : {"ack", "err"}) {
      const ds::Value* id = appbase::testing::entry(v.value(), key);
      if (!id || !id->is_integer()) continue;
      std::lock_guard<std::mutex> l(mu_);
      replies_[uint64_t(id->integer)] = v.value();
      cv_.notify_all();
    }
    return {};
  }
  std::optional<ds::Value> take(uint64_t id, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return replies_.count(id) != 0; })) return std::nullopt;
    ds::Value v = std::move(replies_[id]);
    replies_.erase(id);
    return v;
  }

 private:
  std::mutex mu_;  // guards replies_
  std::condition_variable cv_;
  std::map<uint64_t, ds::Value> replies_;
};

// Calls through a node's window bridge from any thread.
struct Caller {
  std::shared_ptr<appbase::RpcBridge> bridge;
  std::shared_ptr<ReplyChannel> channel = std::make_shared<ReplyChannel>();
  std::atomic<uint64_t> next_id{1};

  explicit Caller(Node& n) : bridge(n.parts.registry->get("main")) { bridge->set_channel(channel); }

  std::optional<ds::Value> call(const std::string& op, ds::Value args) {
    const uint64_t id = next_id++;
    if (!bridge->send(quor::encode_value(quor::request_map(op, std::move(args), id)))) return std::nullopt;
    return channel->take(id, std::chrono::seconds(30));
  }
  // The 32-byte hash a document.add acknowledged, or nothing.
  std::optional<quor_test::Bytes> add(const Node& n, const std::string& type, const json& content) {
    auto r = call("document.add", ds::array_value({n.uid_value(), ds::text_value(type), value_of(content)}));
    if (!r || !appbase::testing::entry(*r, "ack")) return std::nullopt;
    ds::Value h = ack_data(*r);
    if (!h.is_bytes() || h.bytes.size() != 32) return std::nullopt;
    return h.bytes;
  }
  // The hashes of the discussion's messages, in the order the chat shows them,
  // read page by page.
  std::vector<quor_test::Bytes> messages(const quor_test::Bytes& discussion) {
    std::vector<quor_test::Bytes> out;
    constexpr int kPage = 500;
    for (;;) {
      auto r = call("comment.tree",
                    ds::array_value({ds::bytes_value(discussion),
                                     value_of({{"depth", 1}, {"limit", kPage}, {"skip", int(out.size())},
                                               {"sortOrder", "asc"}})}));
      if (!r) return out;
      const ds::Value rows = ack_data(*r);
      for (const auto& row : rows.array) {
        const ds::Value* h = row.is_map() ? ds::map_get(row.map, "hash") : nullptr;
        if (h && h->is_bytes()) out.push_back(h->bytes);
      }
      if (rows.array.size() < size_t(kPage)) return out;
    }
  }
};

// A discussion made by `a` with `b` already a member, shared with its members;
// B follows it through its pull roots.
json discussion_content(const Node& a, const Node& b) {
  return {
      {"name", "Busy room"},
      {"members", json::array({{{"userId", buf(a.uid)}, {"role", "admin"}}, {{"userId", buf(b.uid)}, {"role", "member"}}})},
      {"share", {{"self", true}}},
      {"write",
       {{"*", json::array({"^uid", {{"role", "admin"}}})},
        {"uid", "uid"},
        {"members", {{"allow", {{"role", "admin"}}}, {"add", {{"role", "admin"}}}, {"remove", {{"role", "admin"}}}}},
        {"$child",
         {{"comment",
           {{"$create", json::array({{{"role", "admin"}}, {{"role", "member"}}})}, {"*", "uid"}}}}}}},
  };
}

// The pullRoots record by which n follows `root`, its own and writable by every member.
json pull_roots_content(const Node& n, const quor_test::Bytes& root) {
  return {{"uid", buf(n.uid)},
          {"roots", json::array({buf(root)})},
          {"share", {{"self", true}}},
          {"write", {{"*", "uid"}}}};
}

json message_content(const Node& author, const quor_test::Bytes& discussion, const std::string& text) {
  return {{"uid", buf(author.uid)},
          {"replyTo", buf(discussion)},
          {"parent", buf(discussion)},
          {"comment", text},
          {"share", {{"ref", "parent"}}}};
}

// Writes kCommentsPerSide comments one after the other, as a user would;
// a write that fails (its core is down) is made again until acknowledged.
class Writer {
 public:
  Writer(Node& n, Caller& c, quor_test::Bytes discussion, int count = kCommentsPerSide,
         std::chrono::seconds limit = kConverge)
      : node_(n), caller_(c), discussion_(std::move(discussion)), count_(count), limit_(limit) {}
  void start() {
    thread_ = std::thread([this] {
      const auto give_up = std::chrono::steady_clock::now() + limit_;
      for (int i = 0; i < count_ && std::chrono::steady_clock::now() < give_up;) {
        auto h = caller_.add(node_, "comment", message_content(node_, discussion_, node_.name + " " + std::to_string(i)));
        if (!h) {
          failures_++;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          acked_.push_back(*h);
        }
        i++;
      }
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  size_t acked_count() {
    std::lock_guard<std::mutex> l(mu_);
    return acked_.size();
  }
  std::vector<quor_test::Bytes> acked() {
    std::lock_guard<std::mutex> l(mu_);
    return acked_;
  }
  int failures() const { return failures_.load(); }
  ~Writer() { join(); }

 private:
  Node& node_;
  Caller& caller_;
  quor_test::Bytes discussion_;
  int count_;
  std::chrono::seconds limit_;
  std::thread thread_;
  std::mutex mu_;  // guards acked_
  std::vector<quor_test::Bytes> acked_;
  std::atomic<int> failures_{0};
};

// SIGKILL and a fresh start of the node's core on the same directory and
// ports; the backend finds it again by itself, the administrator client and
// the dial to the other core are made anew.
void restart_core(Node& n, Node& other) {
  n.core->kill_now(SIGKILL);
  n.admin.reset();
  n.core = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, n.dir,
      std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock});
  ASSERT_TRUE(n.core->wait_output("App transport: unix:" + n.sock, 10000)) << n.core->output();
  n.admin = quor_test::AppClient::connect_unix(n.sock);
  ASSERT_TRUE(n.admin);
  ASSERT_TRUE(n.admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true));
  ASSERT_TRUE(n.admin->call("connection.check"));
  ASSERT_TRUE(other.admin->call("connection.check"));
}

void converge(int kills) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  Caller ca(a), cb(b);

  const auto discussion = ca.add(a, "discussion", discussion_content(a, b));
  ASSERT_TRUE(discussion);
  ASSERT_TRUE(cb.add(b, "pullRoots", pull_roots_content(b, *discussion)));
  // B's next pull (A announces its own writes) brings the discussion.
  ASSERT_TRUE(wait_for(
      [&] {
        auto r = cb.call("discussion.get", ds::array_value({ds::bytes_value(*discussion)}));
        if (!r || !appbase::testing::entry(*r, "ack")) {
          a.parts.sync->trigger_pull(a.uid);
          b.parts.sync->trigger_pull(b.uid);
          return false;
        }
        return true;
      },
      std::chrono::seconds(30)))
      << b.core->output();

  const auto started = std::chrono::steady_clock::now();
  Writer wa(a, ca, *discussion), wb(b, cb, *discussion);
  wa.start();
  wb.start();
  for (int k = 1; k <= kills; k++) {
    const size_t at = size_t(kCommentsPerSide) * k / (kills + 1);
    ASSERT_TRUE(wait_for([&] { return wb.acked_count() >= at; }, kConverge));
    ASSERT_NO_FATAL_FAILURE(restart_core(b, a));
  }
  wa.join();
  wb.join();
  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(wa.acked_count(), size_t(kCommentsPerSide));
  ASSERT_EQ(wb.acked_count(), size_t(kCommentsPerSide));

  std::set<quor_test::Bytes> acked;
  for (auto* w : {&wa, &wb})
    for (const auto& h : w->acked()) acked.insert(h);
  ASSERT_EQ(acked.size(), size_t(2 * kCommentsPerSide));

  // Converged: both hold every acknowledged comment and list them alike.
  std::vector<quor_test::Bytes> on_a, on_b;
  const bool same = wait_for(
      [&] {
        on_a = ca.messages(*discussion);
        on_b = cb.messages(*discussion);
        return on_a.size() == acked.size() && on_a == on_b;
      },
      kConverge);
  std::set<quor_test::Bytes> have_a(on_a.begin(), on_a.end()), have_b(on_b.begin(), on_b.end());
  size_t missing_a = 0, missing_b = 0;
  for (const auto& h : acked) {
    missing_a += have_a.count(h) == 0;
    missing_b += have_b.count(h) == 0;
  }
  EXPECT_TRUE(same) << "A lists " << on_a.size() << " (missing " << missing_a << "), B lists " << on_b.size()
                    << " (missing " << missing_b << ")";
  EXPECT_EQ(missing_a, 0u);
  EXPECT_EQ(missing_b, 0u);
  EXPECT_EQ(have_a.size(), on_a.size()) << "a comment is listed twice";

  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%d comments per side, %d core restarts: written in %.0f ms (%d failed writes retried), converged %.0f ms later\n",
              kCommentsPerSide, kills, ms(written - started), wa.failures() + wb.failures(),
              ms(std::chrono::steady_clock::now() - written));
}

// ---- three backends, one of them a process of its own that is killed ----

// Comments each of the three writes; CI runs the full count, a developer may
// make a run shorter.
int comments_per_backend() {
  const char* n = std::getenv("TESSRA_CONVERGE_COMMENTS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

std::vector<quor_test::Bytes> read_hashes(const std::string& path) {
  std::vector<quor_test::Bytes> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto b = ds::from_hex(line);
    if (b && b->size() == 32) out.push_back(*b);
  }
  return out;
}

const char* env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The backend of the third user, run as this test program again: "write"
// writes the comments not yet acknowledged (one hash a line in `acked`, each
// written once its ack came), "list" serves its peers and rewrites `listed`
// with the discussion as comment.tree gives it, until it is stopped.
TEST(ThreeBackends, BackendProcess) {
  const std::string dir = env_or_empty("TESSRA_CHILD_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by ThreeBackends.EveryAcknowledgedCommentIsListedAlikeOnAll";
  Node n;
  // This process lives on the parent's state and is killed, so its destructor
  // never runs: the home a Node makes for itself would be left behind.
  std::error_code ignored;
  std::filesystem::remove(n.dir, ignored);
  n.dir.clear();
  n.name = "carol";
  n.uid = ds::from_hex(env_or_empty("TESSRA_CHILD_UID")).value();
  const quor_test::Bytes room = ds::from_hex(env_or_empty("TESSRA_CHILD_ROOM")).value();
  auto parts = shell::build_backend(env_or_empty("TESSRA_CHILD_STATE"), env_or_empty("TESSRA_CHILD_SOCK"));
  ASSERT_TRUE(parts.ok()) << parts.error();
  n.parts = std::move(parts.value());
  Caller c(n);
  ASSERT_TRUE(c.add(n, "pullRoots", pull_roots_content(n, room)));
  if (std::string(env_or_empty("TESSRA_CHILD_MODE")) == "list") {
    for (;;) {
      if (n.parts.sync) n.parts.sync->trigger_pull(n.uid);
      std::ofstream out(dir + "/listed.tmp", std::ios::trunc);
      for (const auto& h : c.messages(room)) out << ds::to_hex(h) << "\n";
      out.close();
      std::rename((dir + "/listed.tmp").c_str(), (dir + "/listed").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  const int total = comments_per_backend();
  const int fd = ::open((dir + "/acked").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  for (int i = int(read_hashes(dir + "/acked").size()); i < total;) {
    auto h = c.add(n, "comment", message_content(n, room, "carol " + std::to_string(i)));
    if (!h) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const std::string line = ds::to_hex(*h) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    i++;
  }
  ::close(fd);
}

// Three users write into one discussion at once, each through the road the
// web interface takes; the third user's backend is a process of its own,
// killed with SIGKILL twice while it writes and started again on its state.
// Every acknowledged comment is then listed on all three (comment.tree, each
// through its own backend) in the same order.
TEST(ThreeBackends, EveryAcknowledgedCommentIsListedAlikeOnAll) {
  const int per = comments_per_backend();
  Node a, b, c;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(c, "carol"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, c));
  ASSERT_NO_FATAL_FAILURE(make_contacts(b, c));
  Caller ca(a), cb(b);

  json room = discussion_content(a, b);
  room["members"].push_back({{"userId", buf(c.uid)}, {"role", "member"}});
  const auto discussion = ca.add(a, "discussion", room);
  ASSERT_TRUE(discussion);
  ASSERT_TRUE(cb.add(b, "pullRoots", pull_roots_content(b, *discussion)));

  const std::string child_dir = c.dir + "/backend";
  std::filesystem::create_directories(child_dir);
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto launch = [&](const char* mode) {
    setenv("TESSRA_CHILD_DIR", child_dir.c_str(), 1);
    setenv("TESSRA_CHILD_STATE", c.state().c_str(), 1);
    setenv("TESSRA_CHILD_SOCK", c.sock.c_str(), 1);
    setenv("TESSRA_CHILD_UID", c.uid_hex().c_str(), 1);
    setenv("TESSRA_CHILD_ROOM", ds::to_hex(*discussion).c_str(), 1);
    setenv("TESSRA_CHILD_MODE", mode, 1);
    auto p = std::make_unique<quor_test::CoreProcess>(
        self, child_dir, std::vector<std::string>{"--gtest_filter=ThreeBackends.BackendProcess"});
    for (const char* v : {"TESSRA_CHILD_DIR", "TESSRA_CHILD_STATE", "TESSRA_CHILD_SOCK", "TESSRA_CHILD_UID",
                          "TESSRA_CHILD_ROOM", "TESSRA_CHILD_MODE"})
      unsetenv(v);
    return p;
  };
  auto pull_all = [&] {
    a.parts.sync->trigger_pull(a.uid);
    b.parts.sync->trigger_pull(b.uid);
  };
  // B has the discussion before anyone writes.
  ASSERT_TRUE(wait_for(
      [&] {
        auto r = cb.call("discussion.get", ds::array_value({ds::bytes_value(*discussion)}));
        if (r && appbase::testing::entry(*r, "ack")) return true;
        pull_all();
        return false;
      },
      std::chrono::seconds(30)));

  const auto started = std::chrono::steady_clock::now();
  auto child = launch("write");
  Writer wa(a, ca, *discussion, per, std::chrono::seconds(240)), wb(b, cb, *discussion, per, std::chrono::seconds(240));
  wa.start();
  wb.start();
  const std::string acked_file = child_dir + "/acked";
  for (int k = 1; k <= 2; k++) {
    const size_t at = size_t(per) * k / 3;
    ASSERT_TRUE(wait_for([&] { return read_hashes(acked_file).size() >= at || !child->running(); },
                         std::chrono::seconds(240)))
        << child->output();
    EXPECT_TRUE(child->running()) << "the backend ended before it was killed: " << child->output();
    child->kill_now(SIGKILL);
    (void)child->wait_exit(10000);
    child = launch("write");
  }
  EXPECT_EQ(child->wait_exit(240000), 0) << child->output();
  wa.join();
  wb.join();
  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(wa.acked_count(), size_t(per));
  ASSERT_EQ(wb.acked_count(), size_t(per));
  const std::vector<quor_test::Bytes> by_c = read_hashes(acked_file);
  ASSERT_EQ(by_c.size(), size_t(per));

  std::set<quor_test::Bytes> acked(by_c.begin(), by_c.end());
  for (auto* w : {&wa, &wb})
    for (const auto& h : w->acked()) acked.insert(h);
  ASSERT_EQ(acked.size(), size_t(3 * per));

  child = launch("list");
  std::vector<quor_test::Bytes> on_a, on_b, on_c;
  const bool same = wait_for(
      [&] {
        pull_all();
        on_a = ca.messages(*discussion);
        on_b = cb.messages(*discussion);
        on_c = read_hashes(child_dir + "/listed");
        return on_a.size() >= acked.size() && on_a == on_b && on_a == on_c;
      },
      std::chrono::seconds(240));
  child->kill_now(SIGTERM);
  (void)child->wait_exit(10000);
  std::set<quor_test::Bytes> listed(on_a.begin(), on_a.end());
  size_t missing = 0;
  for (const auto& h : acked) missing += listed.count(h) == 0;
  EXPECT_TRUE(same) << "A lists " << on_a.size() << ", B " << on_b.size() << ", C " << on_c.size() << "; "
                    << acked.size() << " acknowledged";
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(listed.size(), on_a.size()) << "a comment is listed twice";
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("3 x %d comments, one backend killed twice: written in %.0f ms, listed alike %.0f ms later\n", per,
              ms(written - started), ms(std::chrono::steady_clock::now() - written));
}

TEST(TwoNodes, ConcurrentWritersConvergeToTheSameCommentsInTheSameOrder) { converge(0); }

TEST(TwoNodes, ConcurrentWritersConvergeWhileOneCoreIsKilledTwice) { converge(2); }

}  // namespace
}  // namespace tessra::testing
