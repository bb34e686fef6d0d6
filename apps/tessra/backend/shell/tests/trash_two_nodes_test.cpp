// A discussion deleted on one machine while the other writes comments into
// it, then restored: the deletion reaches the other machine as an edit does,
// and every comment written meanwhile ends up on both.
#include <chrono>
#include <cstdio>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(120);

json room(const Node& a, const Node& b, const std::string& name) {
  json d = discussion_content(a, name);
  d["members"].push_back({{"userId", buf(b.uid)}, {"role", "member"}});
  return d;
}

json comment(const Node& author, const quor_test::Bytes& discussion, const std::string& text) {
  return {{"uid", buf(author.uid)},
          {"replyTo", buf(discussion)},
          {"parent", buf(discussion)},
          {"comment", text},
          {"share", {{"ref", "parent"}}}};
}

// The discussion's name on n, or nothing while n does not show it.
std::optional<std::string> name_on(Node& n, const quor_test::Bytes& discussion) {
  auto r = n.call("discussion.get", ds::array_value({ds::bytes_value(discussion)}));
  if (!r || !appbase::testing::entry(*r, "ack")) return std::nullopt;
  const ds::Value d = ack_data(*r);
  const ds::Value* name = d.is_map() ? ds::map_get(d.map, "name") : nullptr;
  return name && name->is_text() ? std::optional<std::string>(name->text) : std::optional<std::string>("");
}

std::set<quor_test::Bytes> comments_on(Node& n, const quor_test::Bytes& discussion) {
  std::set<quor_test::Bytes> out;
  auto r = n.call("comment.tree", ds::array_value({ds::bytes_value(discussion),
                                                    value_of({{"depth", 1}, {"limit", 1000}, {"sortOrder", "asc"}})}));
  if (!r || !appbase::testing::entry(*r, "ack")) return out;
  for (const auto& row : ack_data(*r).array) {
    const ds::Value* h = row.is_map() ? ds::map_get(row.map, "hash") : nullptr;
    if (h && h->is_bytes()) out.insert(h->bytes);
  }
  return out;
}

// B's comment, or nothing when B refuses it (the discussion is in its trash).
std::optional<quor_test::Bytes> write(Node& b, const quor_test::Bytes& discussion, int i) {
  auto r = b.call("document.add", ds::array_value({b.uid_value(), ds::text_value("comment"),
                                                   value_of(comment(b, discussion, "bob " + std::to_string(i)))}));
  if (!r || !appbase::testing::entry(*r, "ack")) return std::nullopt;
  const ds::Value h = ack_data(*r);
  if (!h.is_bytes() || h.bytes.size() != 32) return std::nullopt;
  return h.bytes;
}

TEST(TwoNodes, ADiscussionDeletedWhileCommentsArriveKeepsThemAllOnceRestored) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  // Two rooms of A that B follows: one is deleted, the other edited at the
  // same moment, so the deletion is timed against an edit on the same road.
  const quor_test::Bytes doomed = added_hash(a, "discussion", room(a, b, "doomed"));
  const quor_test::Bytes other = added_hash(a, "discussion", room(a, b, "other"));
  added_hash(b, "pullRoots", {{"uid", buf(b.uid)},
                              {"roots", json::array({buf(doomed), buf(other)})},
                              {"share", {{"self", true}}},
                              {"write", {{"*", "uid"}}}});
  ASSERT_TRUE(wait_for(
      [&] {
        if (name_on(b, doomed) && name_on(b, other)) return true;
        a.parts.sync->trigger_pull(a.uid);
        b.parts.sync->trigger_pull(b.uid);
        return false;
      },
      kWait));

  std::set<quor_test::Bytes> written;
  int i = 0;
  for (; i < 5; i++) {
    auto h = write(b, doomed, i);
    ASSERT_TRUE(h);
    written.insert(*h);
  }

  // A deletes one room and renames the other at the same moment. Nothing
  // pulls by hand: the notices of A's writes carry both.
  const auto t0 = Clock::now();
  a.ok("document.delete", ds::array_value({a.uid_value(), ds::bytes_value(doomed)}));
  a.ok("document.edit", ds::array_value({a.uid_value(), ds::bytes_value(other), value_of({{"$set", {{"name", "renamed"}}}})}));
  std::optional<Clock::duration> edited, deleted;
  ASSERT_TRUE(wait_for(
      [&] {
        if (!edited && name_on(b, other) == std::optional<std::string>("renamed")) edited = Clock::now() - t0;
        if (!deleted && !name_on(b, doomed)) deleted = Clock::now() - t0;
        return edited && deleted;
      },
      kWait))
      << "edit shown: " << edited.has_value() << ", deletion shown: " << deleted.has_value();
  // As fast as the edit, give or take a pull of the other room.
  EXPECT_LE(*deleted, 3 * *edited) << "deleted after " << std::chrono::duration<double>(*deleted).count()
                                   << " s, edited after " << std::chrono::duration<double>(*edited).count() << " s";
  a.ok("trash.restore", ds::array_value({a.uid_value(), ds::bytes_value(doomed)}));
  ASSERT_TRUE(wait_for([&] { return name_on(b, doomed).has_value(); }, kWait));

  // Deleted again while B writes into it as fast as it can: each comment B
  // takes before the deletion reaches it was made after the deletion, and
  // reaches A while the room is in A's trash.
  a.ok("document.delete", ds::array_value({a.uid_value(), ds::bytes_value(doomed)}));
  int in_flight = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        auto h = write(b, doomed, i++);
        if (!h) return true;
        written.insert(*h);
        in_flight++;
        return false;
      },
      kWait));
  EXPECT_GT(in_flight, 0) << "the deletion reached B before its first comment";
  // B refuses comments while the room is in its trash.
  EXPECT_FALSE(write(b, doomed, i++));

  // Restored on A: B takes comments again once the restore reaches it.
  a.ok("trash.restore", ds::array_value({a.uid_value(), ds::bytes_value(doomed)}));
  int after = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        if (auto h = write(b, doomed, i++)) {
          written.insert(*h);
          after++;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return after >= 3;
      },
      kWait));

  std::set<quor_test::Bytes> on_a, on_b;
  const bool all = wait_for(
      [&] {
        on_a = comments_on(a, doomed);
        on_b = comments_on(b, doomed);
        if (on_a == written && on_b == written) return true;
        a.parts.sync->trigger_pull(a.uid);
        b.parts.sync->trigger_pull(b.uid);
        return false;
      },
      kWait);
  size_t missing_a = 0, missing_b = 0;
  for (const auto& h : written) {
    missing_a += on_a.count(h) == 0;
    missing_b += on_b.count(h) == 0;
  }
  EXPECT_TRUE(all) << written.size() << " written: A misses " << missing_a << ", B misses " << missing_b;
  std::printf("deletion shown on B after %.0f ms, the edit after %.0f ms; %zu comments on both, %d of them written "
              "after the deletion\n",
              std::chrono::duration<double, std::milli>(*deleted).count(),
              std::chrono::duration<double, std::milli>(*edited).count(), written.size(), in_flight);
  EXPECT_EQ(name_on(a, doomed), std::optional<std::string>("doomed"));
  EXPECT_EQ(name_on(b, doomed), std::optional<std::string>("doomed"));
}

}  // namespace
}  // namespace tessra::testing
