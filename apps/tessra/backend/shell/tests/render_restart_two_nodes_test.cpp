// A backend stopped between the ds.db commit of a new comment and its render
// (the renderer taken away, as a kill at that moment leaves it): after the
// restart the comment is in the writer's own discussion, as on the peer.
#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "document-store/store.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using nlohmann::json;

std::vector<quor_test::Bytes> listed(Node& n, const quor_test::Bytes& discussion) {
  std::vector<quor_test::Bytes> out;
  auto r = n.call("comment.tree", ds::array_value({ds::bytes_value(discussion),
                                                   value_of({{"depth", 1}, {"limit", 1000}, {"sortOrder", "asc"}})}));
  if (!r || !appbase::testing::entry(*r, "ack")) return out;
  for (const auto& row : ack_data(*r).array) {
    const ds::Value* h = row.is_map() ? ds::map_get(row.map, "hash") : nullptr;
    if (h && h->is_bytes()) out.push_back(h->bytes);
  }
  return out;
}

json comment_of(const Node& author, const quor_test::Bytes& discussion, const std::string& text) {
  return {{"uid", buf(author.uid)},
          {"replyTo", buf(discussion)},
          {"parent", buf(discussion)},
          {"comment", text},
          {"share", {{"ref", "parent"}}}};
}

TEST(TwoNodes, ACommentCommittedButNotRenderedIsListedAfterTheRestart) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  json room = discussion_content(a, "Room");
  room["members"] = json::array({{{"userId", buf(a.uid)}, {"role", "admin"}}, {{"userId", buf(b.uid)}, {"role", "member"}}});
  const quor_test::Bytes discussion = added_hash(a, "discussion", room);
  ASSERT_EQ(discussion.size(), 32u);
  ASSERT_EQ(added_hash(b, "pullRoots",
                       {{"uid", buf(b.uid)},
                        {"roots", json::array({buf(discussion)})},
                        {"share", {{"self", true}}},
                        {"write", {{"*", "uid"}}}})
                .size(),
            32u);
  const quor_test::Bytes first = added_hash(a, "comment", comment_of(a, discussion, "rendered"));
  ASSERT_EQ(listed(a, discussion).size(), 1u);
  // The peer follows the discussion (A announces its writes; both pull).
  auto pull_both = [&] {
    if (a.parts.sync) a.parts.sync->trigger_pull(a.uid);
    b.parts.sync->trigger_pull(b.uid);
  };
  ASSERT_TRUE(wait_for(
      [&] {
        pull_both();
        return listed(b, discussion).size() == 1;
      },
      std::chrono::seconds(60)));

  // The next comment is committed to ds.db and never rendered.
  a.parts.services->store->renderer = nullptr;
  const quor_test::Bytes lost = added_hash(a, "comment", comment_of(a, discussion, "committed only"));
  ASSERT_EQ(lost.size(), 32u);
  EXPECT_EQ(listed(a, discussion).size(), 1u);

  // The backend starts again on the same state; the peer has it meanwhile.
  a.window.reset();
  a.parts = {};
  ::testing::internal::CaptureStderr();
  auto parts = shell::build_backend(a.state(), a.sock);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parts.ok()) << parts.error();
  a.parts = std::move(parts.value());
  a.window = std::make_unique<Window>(a.parts.registry->get("main"));
  EXPECT_EQ(listed(a, discussion), (std::vector<quor_test::Bytes>{first, lost}));
  EXPECT_TRUE(wait_for(
      [&] {
        pull_both();
        return listed(b, discussion).size() == 2;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(listed(b, discussion), listed(a, discussion));
}

// Empty database files (left by a crash before their first write, or a full
// disk) start fresh, and the log says which: the backend comes up and writes.
TEST(OneNode, EmptyDatabaseFilesStartFreshWithAMessage) {
  Node a;
  ASSERT_NO_FATAL_FAILURE(start_granted_core(a, "alice"));
  std::filesystem::create_directories(a.state());
  const char* names[] = {"ds.db", "rendered.db", "sync_progress.db"};
  for (const char* name : names) std::ofstream(a.state() + "/" + name, std::ios::binary | std::ios::trunc);
  ::testing::internal::CaptureStderr();
  auto parts = shell::build_backend(a.state(), a.sock);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parts.ok()) << parts.error();
  a.parts = std::move(parts.value());
  for (const char* name : names)
    EXPECT_NE(log.find(a.state() + "/" + name + " is empty: it starts fresh"), std::string::npos) << name << "\n" << log;
  a.window = std::make_unique<Window>(a.parts.registry->get("main"));
  EXPECT_EQ(added_hash(a, "discussion", discussion_content(a, "Room")).size(), 32u);

  // Files that hold data are not mentioned at the next start.
  a.window.reset();
  a.parts = {};
  ::testing::internal::CaptureStderr();
  auto again = shell::build_backend(a.state(), a.sock);
  const std::string second = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error();
  a.parts = std::move(again.value());
  EXPECT_EQ(second.find("is empty"), std::string::npos) << second;
}

}  // namespace
}  // namespace tessra::testing
