// The core's two source checks (scripts/check-core-layers.sh with the layer
// table CMake wrote, scripts/check-core-no-exit.sh), each run on a copy of the
// core's tree with one fault put in: each fault must fail the check and be
// named in its output, and the untouched copy must pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quor-core/testing/quor_test_client.h"

namespace fs = std::filesystem;

namespace {

// A copy of the core's sources and of the layer table, removed with it.
class TreeCopy {
 public:
  TreeCopy() : dir_("quor-core-checks-"), root_(dir_.path()) {
    if (dir_.path().empty()) return;
    fs::copy(QUOR_CORE_SRC, root_ / "core", fs::copy_options::recursive);
    fs::copy_file(QUOR_CORE_LAYER_TABLE, root_ / "layers.txt");
  }
  bool ok() const { return !dir_.path().empty() && fs::exists(root_ / "layers.txt"); }
  fs::path core() const { return root_ / "core"; }
  fs::path table() const { return root_ / "layers.txt"; }

  void append(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app) << text;
  }

 private:
  quor_test::TempDir dir_;
  fs::path root_;
};

using Outcome = quor_test::CommandRun;

Outcome check_layers(const TreeCopy& t) {
  return quor_test::run_command(std::string("sh ") + QUOR_CHECK_LAYERS + " " + t.core().string() + " " + t.table().string());
}

Outcome check_no_exit(const TreeCopy& t) {
  return quor_test::run_command(std::string("sh ") + QUOR_CHECK_NO_EXIT + " " + t.core().string());
}

}  // namespace

TEST(CoreLayerCheck, TheTableFromCMakeNamesWhatEachLayerUses) {
  std::ifstream in(QUOR_CORE_LAYER_TABLE);
  std::stringstream all;
  all << in.rdbuf();
  // Lines of the table as CMake wrote them from the DEPS: dht and ice are
  // branches of their own, not links of a chain.
  EXPECT_NE(all.str().find("\nice:base:\n"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find("\ndht:base cbor crypto/ed25519 state:\n"), std::string::npos) << all.str();
  // The folders whose files call each other in one direction carry their order.
  EXPECT_NE(all.str().find(":link+pool+output tcp+host handshake frames c2c_rpc contact_request network\n"),
            std::string::npos)
      << all.str();
  EXPECT_NE(all.str().find(":server+server_state+transports op_table registry peer_notices\n"), std::string::npos)
      << all.str();
}

TEST(CoreLayerCheck, FailsOnEachIncludeOrTableAgainstTheLayers) {
  struct Case {
    const char* what;
    const char* file;    // below the core, appended to (nullptr: none)
    const char* text;
    const char* table_from;  // a table edit (nullptr: none)
    const char* table_to;
    const char* expect;  // in the output
  };
  const Case cases[] = {
      {"a lower layer includes a higher one", "base/id.h", "#include \"quor-core/state/config.h\"\n", nullptr,
       nullptr, "base/id.h (base) includes state/config.h"},
      {"a layer includes one beside it that it does not name", "ice/stun.cpp",
       "#include \"quor-core/dht/dht.h\"\n", nullptr, nullptr, "ice/stun.cpp (ice) includes dht/dht.h"},
      {"a layer includes one below it that it does not name", "dht/wire.h",
       "#include \"quor-core/rpc/rpc.h\"\n", nullptr, nullptr, "dht/wire.h (dht) includes rpc/rpc.h"},
      {"a folder that is no layer", "extra/extra.cpp", "int extra;\n", nullptr, nullptr,
       "extra/extra.cpp belongs to no layer"},
      {"a header of no layer", "relay/relay.cpp", "#include \"quor-core/nowhere/x.h\"\n", nullptr, nullptr,
       "includes nowhere/x.h, which belongs to no layer"},
      {"a file includes one above it in its folder", "link/pool.cpp",
       "#include \"quor-core/link/contact_request.h\"\n", nullptr, nullptr,
       "link/pool.cpp includes link/contact_request.h, which is above it in the file order of link"},
      {"a header includes one above it in its folder", "app/server.h", "#include \"quor-core/app/registry.h\"\n",
       nullptr, nullptr, "app/server.h includes app/registry.h, which is above it in the file order of app"},
      {"a file with no place in its folder's order", "link/extra.cpp", "int extra;\n", nullptr, nullptr,
       "link/extra.cpp has no place in the file order of link"},
      {"a use dropped from the table", nullptr, nullptr, "\ndht:base cbor crypto/ed25519 state:\n",
       "\ndht:base cbor state:\n", "(dht) includes crypto/ed25519/"},
      {"a cycle in the table", nullptr, nullptr, "\nbase::\n", "\nbase:ice:\n", "the layer table has a cycle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeCopy t;
    ASSERT_TRUE(t.ok());
    if (c.file) t.append(t.core() / c.file, c.text);
    if (c.table_from) {
      // The table's first line has no newline before it; give it one to match.
      std::string table = "\n";
      {
        std::ifstream in(t.table());
        std::stringstream all;
        all << in.rdbuf();
        table += all.str();
      }
      size_t at = table.find(c.table_from);
      ASSERT_NE(at, std::string::npos) << table;
      table.replace(at, strlen(c.table_from), c.table_to);
      std::ofstream(t.table(), std::ios::trunc) << table.substr(1);
    }
    Outcome r = check_layers(t);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
  }
}

TEST(CoreLayerCheck, TheUntouchedCopyPasses) {
  TreeCopy t;
  ASSERT_TRUE(t.ok());
  Outcome r = check_layers(t);
  EXPECT_EQ(r.status, 0) << r.out;
  r = check_no_exit(t);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CoreNoExitCheck, FailsOnEachWayOutOfTheProcess) {
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"link/host.cpp", "void f() { exit(1); }\n"},
      {"app/transports.cpp", "void f() { std::exit(0); }\n"},
      {"node/main_loop.cpp", "void f() { _exit(2); }\n"},
      {"dht/dht.h", "inline void f() { abort(); }\n"},
      {"state/config.cpp", "void f() { std::terminate(); }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TreeCopy t;
    ASSERT_TRUE(t.ok());
    t.append(t.core() / c.file, c.text);
    Outcome r = check_no_exit(t);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.file), std::string::npos) << r.out;
  }
}

TEST(CoreNoExitCheck, LeavesTheProgramAndTheTestsAlone) {
  TreeCopy t;
  ASSERT_TRUE(t.ok());
  t.append(t.core() / "node/main.cpp", "void f() { exit(1); }\n");
  t.append(t.core() / "link/host_test.cpp", "void f() { _exit(1); }\n");
  t.append(t.core() / "tests/some_test.cpp", "void f() { abort(); }\n");
  // A name that only ends in "exit" is no exit.
  t.append(t.core() / "app/server.cpp", "int wait_exit(int); void f() { wait_exit(1); }\n");
  Outcome r = check_no_exit(t);
  EXPECT_EQ(r.status, 0) << r.out;
}
