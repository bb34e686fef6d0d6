// A download whose serving core dies: B fetches a file from A, A's core is
// killed with SIGKILL in the middle while several chunks wait in it for the
// link, and B is left with no partial file, a
// status that names the short stream, and a transfer that completes by
// itself once A's core is back. A partial file left by an earlier backend is
// gone once the backend has started. And the window's steering of downloads:
// "transfer.cancel" and "transfer.retry" as the transfers panel sends them,
// and the "upload.progress" of the serving side.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/test_support.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

ds::Value text(const std::string& s) { return ds::text_value(s); }

// Partial downloads in a store directory.
std::vector<std::string> partial_downloads(const Node& n) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(n.files_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".dl.", 0) == 0) out.push_back(name);
  }
  return out;
}

uintmax_t partial_bytes(const Node& n) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& name : partial_downloads(n)) {
    auto size = fs::file_size(fs::path(n.files_dir()) / name, ec);
    if (!ec) total += size;
  }
  return total;
}

// The record of `hash` in n's "transfer.list", or null.
ds::Value listed(Node& n, const std::string& hash) {
  ds::Value all = n.ok("transfer.list", ds::array_value());
  const ds::Value* r = all.is_map() ? ds::map_get(all.map, hash) : nullptr;
  return r ? *r : ds::null_value();
}

std::string text_field(const ds::Value& record, const char* key) {
  const ds::Value* v = record.is_map() ? ds::map_get(record.map, key) : nullptr;
  return v && v->is_text() ? v->text : "";
}

bool completed(Node& n, const std::string& hash) {
  for (const auto& s : n.signals()) {
    if (s.array.size() != 2 || !s.array[0].is_text("download.complete") || !s.array[1].is_map()) continue;
    const ds::Value* h = ds::map_get(s.array[1].map, "hash");
    if (h && h->is_text(hash)) return true;
  }
  return false;
}

TEST(TransferFaultsTwoNodes, ServingCoreKilledMidTransferLeavesNoPartialFileAndTheTransferResumesWhenItIsBack) {
  Node a, b;
  // What a backend that crashed mid-download leaves behind.
  const fs::path stale = fs::path(b.files_dir()) / (".dl." + std::string(64, 'f') + ".4194303");
  files::test::write_file(stale, "half of a file");
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  EXPECT_FALSE(fs::exists(stale)) << "the partial file of an earlier run survived the start";
  b.window->send("signals", ds::array_value());
  ASSERT_TRUE(wait_for([&] { return appbase::testing::count_topic(b.signals(), "ok") > 0; }, seconds(10)));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_TRUE(wait_for([&] { return b.parts.transfers->online_peers().size() == 1; }, seconds(10)));

  // Large enough to be caught in the middle even on a fast link.
  const std::string bytes = files::test::pattern_bytes(size_t(32) << 20);
  auto stored = files::ingest_bytes(a.state(), bytes, "film.mp4", "video/mp4");
  ASSERT_TRUE(stored.ok()) << stored.error();
  const std::string hash = stored.value().hash;
  const std::string size = std::to_string(bytes.size());

  EXPECT_EQ(b.ok("transfer.add", ds::array_value({text(hash)})), ds::bool_value(true));
  ASSERT_TRUE(wait_for([&] { return partial_bytes(b) > 0; }, seconds(60))) << "the download never started";
  // B's core held still, so that A's side backs up: several chunks wait in
  // A's core for the link at once (one being written, the others queued).
  ::kill(b.core->pid(), SIGSTOP);
  int64_t most_queued = 0;
  bool backed_up = wait_for(
      [&] {
        auto l = a.admin->call("connection.list");
        int64_t q = l ? l->integer("data.0.outQueued").value_or(0) : 0;
        most_queued = std::max(most_queued, q);
        return q >= 2;
      },
      seconds(30));
  // Frozen first, so that the kill surely falls in the middle of the file.
  ::kill(a.core->pid(), SIGSTOP);
  ::kill(b.core->pid(), SIGCONT);
  ASSERT_TRUE(backed_up) << "at most " << most_queued << " chunks queued behind the one being written";
  ASSERT_LT(partial_bytes(b), bytes.size()) << "the file arrived before the core could be stopped";
  a.core->kill_now(SIGKILL);

  // The attempt ends with the link: no partial file, and the status says why
  // and that it waits for the peer.
  ds::Value waiting;
  ASSERT_TRUE(wait_for(
      [&] {
        waiting = listed(b, hash);
        return text_field(waiting, "status") == "nopeer";
      },
      seconds(60)))
      << waiting;
  const std::string cause = text_field(waiting, "errorCause");
  EXPECT_EQ(cause.rfind("stream ended after ", 0), 0u) << cause;
  EXPECT_NE(cause.find(" of " + size + " bytes; retrying once a peer is online"), std::string::npos) << cause;
  EXPECT_EQ(partial_downloads(b), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(files::content_path(b.state(), hash)));
  EXPECT_FALSE(completed(b, hash));

  // A's core comes back; nobody asks B again.
  ASSERT_NO_FATAL_FAILURE(restart_core(a));
  ASSERT_TRUE(a.admin->call("connection.check"));
  ASSERT_TRUE(b.admin->call("connection.check"));
  ASSERT_TRUE(wait_for([&] { return completed(b, hash); }, seconds(150)))
      << listed(b, hash) << "\n" << a.core->output() << "\n----\n" << b.core->output();
  EXPECT_TRUE(files::test::read_file(files::content_path(b.state(), hash)) == bytes);
  ds::Value done = listed(b, hash);
  EXPECT_EQ(text_field(done, "status"), "completed");
  const ds::Value* retries = ds::map_get(done.map, "retryCount");
  EXPECT_TRUE(retries && retries->is_integer() && retries->integer >= 1) << done;
  EXPECT_EQ(partial_downloads(b), std::vector<std::string>{});
}

// "code msg" of an error reply, or "" for any other.
std::string error_text(const std::optional<ds::Value>& reply) {
  if (!reply || !appbase::testing::entry(*reply, "err")) return "";
  const ds::Value* d = appbase::testing::entry(*reply, "data");
  const ds::Value* code = d ? appbase::testing::entry(*d, "code") : nullptr;
  const ds::Value* msg = d ? appbase::testing::entry(*d, "msg") : nullptr;
  return (code && code->is_integer() ? ds::int_to_string(code->integer) : "?") + " " +
         (msg && msg->is_text() ? msg->text : "?");
}

// The "upload.progress" maps on n's window about `hash`, oldest first.
std::vector<ds::Value> uploads_of(Node& n, const std::string& hash) {
  std::vector<ds::Value> out;
  for (const auto& s : n.signals()) {
    if (s.array.size() != 2 || !s.array[0].is_text("upload.progress") || !s.array[1].is_map()) continue;
    const ds::Value* h = ds::map_get(s.array[1].map, "hash");
    if (h && h->is_text(hash)) out.push_back(s.array[1]);
  }
  return out;
}

TEST(TransferFaultsTwoNodes, PanelCancelsAndRetriesADownloadAndTheServingSideReportsItsUpload) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  for (Node* n : {&a, &b}) {
    n->window->send("signals", ds::array_value());
    ASSERT_TRUE(wait_for([&] { return appbase::testing::count_topic(n->signals(), "ok") > 0; }, seconds(10)));
  }
  const std::string bytes = files::test::pattern_bytes(700000);
  auto stored = files::ingest_bytes(a.state(), bytes, "song.ogg", "audio/ogg");
  ASSERT_TRUE(stored.ok()) << stored.error();
  const std::string hash = stored.value().hash;

  EXPECT_EQ(error_text(b.call("transfer.retry", ds::array_value({text(hash)}))), "404 transfer not found");
  EXPECT_EQ(error_text(b.call("transfer.cancel", ds::array_value())), "400 expected [hash: bytes|hex]");

  // Not linked yet: the download waits for a peer, and the panel cancels it.
  EXPECT_EQ(b.ok("transfer.add", ds::array_value({ds::array_value({text(hash)}), ds::int_value(5)})),
            ds::bool_value(true));
  EXPECT_EQ(b.ok("transfer.cancel", ds::array_value({text(hash)})), ds::bool_value(true));
  ds::Value cancelled = listed(b, hash);
  EXPECT_EQ(text_field(cancelled, "status"), "failed") << cancelled;
  EXPECT_EQ(text_field(cancelled, "errorCause"), "cancelled") << cancelled;
  EXPECT_EQ(error_text(b.call("transfer.cancel", ds::array_value({text(hash)}))), "400 transfer is failed");

  // Retried, it completes once A is online.
  EXPECT_EQ(b.ok("transfer.retry", ds::array_value({text(hash)})), ds::bool_value(true));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_TRUE(wait_for([&] { return completed(b, hash); }, seconds(60))) << listed(b, hash);
  EXPECT_TRUE(files::test::read_file(files::content_path(b.state(), hash)) == bytes);
  ds::Value done = listed(b, hash);
  EXPECT_EQ(text_field(done, "status"), "completed");
  EXPECT_EQ(*ds::map_get(done.map, "retryCount"), ds::int_value(1));
  EXPECT_EQ(error_text(b.call("transfer.retry", ds::array_value({text(hash)}))), "400 transfer is completed");

  // A's window saw the file leave.
  ASSERT_TRUE(wait_for([&] {
    auto ups = uploads_of(a, hash);
    return !ups.empty() && text_field(ups.back(), "status") == "completed";
  }, seconds(30)));
  auto ups = uploads_of(a, hash);
  EXPECT_EQ(text_field(ups.front(), "status"), "active");
  EXPECT_EQ(text_field(ups.back(), "filename"), "song.ogg");
  EXPECT_EQ(*ds::map_get(ups.back().map, "bytesTransferred"), ds::int_value(ds::Int(bytes.size())));
  EXPECT_EQ(*ds::map_get(ups.back().map, "totalBytes"), ds::int_value(ds::Int(bytes.size())));
  EXPECT_EQ(*ds::map_get(ups.back().map, "progress"), ds::float_value(1.0));
}

}  // namespace
}  // namespace tessra::testing
