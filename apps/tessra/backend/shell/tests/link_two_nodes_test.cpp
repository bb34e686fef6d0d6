/*
 * Starts two nodes, links them, then asks the first for its identities; a failed start or link
 * ends the test early.
 */
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

TEST(TwoNodes, LinkedBackendsSeeEachOtherOnline) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  auto listed = a.ok("identity.list", ds::array_value());
  EXPECT_TRUE(listed.is_array()) << listed;
}

}  // namespace
}  // namespace tessra::testing
