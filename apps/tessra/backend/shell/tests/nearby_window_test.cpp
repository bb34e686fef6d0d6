// Two Tessra installations on one local network, as two users on two machines would
// have them: each a core in a network namespace of its own on a private bridge, with
// local discovery on, and a real window under Xvfb in the same namespace. The two are
// given nothing but each other's identity document, which names no address: their cores
// find each other by local discovery and link, A creates a discussion and invites B, B
// accepts, and A's message reaches B's chat. The test process is A's window; B's is
// this program run again inside B's namespace. Needs root; skipped otherwise.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/netns_lan.h"
#include "two_nodes.h"
#include "window_steps.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;
using quor_test::CborOut;

namespace {

constexpr const char* kPeerEnv = "TESSRA_NEARBY_PEER_DIR";
const std::string kName = "Found on the lan";
const std::string kHello = "hello across the bridge";

const std::string kTimeline = "__id('discussion-page-sidebar')";

// A core in namespace i of the lan with local discovery on, an identity whose document
// names no address, granted to Tessra.
void start_lan_core(const quor_test::NetnsLan& lan, int i, tessra::testing::Node& n, const std::string& name) {
  using tessra::testing::wsid_of;
  n.name = name;
  n.core = lan.start(i, QUOR_CORE_BIN, n.dir, {"-p", "37009", "-t", "unix:" + n.sock});
  ASSERT_TRUE(n.core->wait_output("App transport: unix:" + n.sock)) << n.core->output();
  n.admin = quor_test::AppClient::connect_unix(n.sock);
  ASSERT_TRUE(n.admin);
  ASSERT_TRUE(n.admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true));
  auto created = n.admin->call("identity.create", quor_test::array_of({CborOut().text(name).data()}));
  ASSERT_TRUE(created && created->bytes("data.uid")) << n.core->output();
  n.uid = *created->bytes("data.uid");
  auto exported = n.admin->call("identity.export", quor_test::array_of({CborOut().bytes(n.uid).data()}));
  ASSERT_TRUE(exported);
  n.exported = quor_test::raw_item(exported->raw(), "data");
  ASSERT_FALSE(n.exported.empty());
  ASSERT_NO_FATAL_FAILURE(tessra::testing::grant_to_app(n));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TessraNearby, TwoInstancesFindEachOtherAndShareADiscussionWithoutAnAddress) {
  using namespace tessra::testing;
  if (!quor_test::NetnsLan::available()) GTEST_SKIP() << "network namespaces need root";
  quor_test::NetnsLan lan(2);
  ASSERT_TRUE(lan.ok()) << lan.error();
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_lan_core(lan, 0, a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_lan_core(lan, 1, b, "bob"));
  // Contacts from the identity documents alone; nobody dials.
  for (auto [n, other] : {std::pair<Node*, Node*>{&a, &b}, {&b, &a}}) {
    auto i = n->admin->call("identity.contact.import", quor_test::array_of({CborOut().bytes(other->exported).data()}));
    ASSERT_TRUE(i && !i->has("err")) << n->core->output();
    auto c = n->admin->call("identity.contact.add",
                            quor_test::array_of({CborOut().bytes(n->uid).data(), CborOut().bytes(other->uid).data()}));
    ASSERT_TRUE(c && !c->has("err")) << n->core->output();
  }

  TempHome home("tessra-nearby");
  const fs::path shared = home.dir / "peer";
  fs::create_directories(shared);
  // B: this program again, inside B's namespace, on B's core.
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  setenv(kPeerEnv, shared.c_str(), 1);
  setenv("QUOR_SOCKET", b.sock.c_str(), 1);
  auto peer = lan.start(1, self, shared.string(), {"--gtest_filter=TessraNearby.PeerWindow"});
  unsetenv(kPeerEnv);
  setenv("QUOR_SOCKET", a.sock.c_str(), 1);
  // A's window lives in A's namespace, beside its core (its own 127.0.0.1:9123).
  ASSERT_TRUE(lan.enter(0));

  StderrCapture err(home.dir / "stderr.log");
  const std::string b8 = b.uid_hex().substr(0, 8);
  std::string shown;
  StepRun run;
  std::vector<Step> steps = {{"the timeline", kTimeline, nullptr}};
  for (Step& s : new_discussion_up_to_its_members_panel(kName)) steps.push_back(std::move(s));
  std::vector<Step> invite = {
      click("bob in the picker", "__q('[data-testid=invite-send-" + b8 + "]')", "[data-testid=invite-send-" + b8 + "]"),
      {"the invite sent", "/Sent/.test(__q('[data-testid=invite-contact-" + b8 + "]').textContent)",
       shoot("tessra_nearby_invite_sent.png", &run)},
      click("close the picker", "true", "[data-testid=invite-done]"),
      click("close the members panel", "document.querySelectorAll('[data-testid=modal]').length === 1", ".modal-close"),
      {"write", "!__q('[data-testid=modal]')",
       act(type_into("discussion-message-input", kHello))},
      click("send", "!__q('[data-testid=discussion-send-button]').disabled", "[data-testid=discussion-send-button]"),
      {"sent", "__texts().includes(" + json(kHello).dump() + ")", read_into("JSON.stringify(__texts())", &shown)},
  };
  steps.insert(steps.end(), invite.begin(), invite.end());
  run_steps(run, std::move(steps));
  const int peer_status = peer->wait_exit(kStepMs * 4);
  ASSERT_EQ(run.failure, "") << "page: " << shown << "\npeer:\n" << peer->output() << "\nA:\n" << err.text()
                             << "\ncore A:\n" << a.core->output() << "\ncore B:\n" << b.core->output();
  ASSERT_EQ(peer_status, 0) << peer->output() << "\ncore B:\n" << b.core->output();
  EXPECT_EQ(json::parse(read_text(shared / "shown.json"), nullptr, false), json::array({kHello}));
  // The link the two cores made by themselves is a direct one on the bridge.
  auto links = a.admin->call("connection.list");
  ASSERT_TRUE(links && links->count("data").value_or(0) >= 1);
  EXPECT_EQ(links->text("data.0.remoteAddress").value_or("").rfind(lan.address(1) + ":", 0), 0u);
}

// B's window, run by the test above; skipped when run alone.
TEST(TessraNearby, PeerWindow) {
  const char* dir = std::getenv(kPeerEnv);
  if (!dir || !*dir) GTEST_SKIP() << "run by TwoInstancesFindEachOtherAndShareADiscussionWithoutAnAddress";
  const fs::path shared = dir;
  TempHome home("tessra-nearby-peer");
  std::string shown;
  StepRun run;
  run_steps(run, {
      {"the timeline", kTimeline, act("__click('[data-action=\"nav.people\"]'); 0")},
      click("the invitation", "__q('[data-testid^=invite-item-]') && !__q('[data-testid^=invite-accept-]').disabled",
            "[data-testid^=invite-accept-]"),
      {"joined", "!__q('[data-testid^=invite-item-]') && document.body.textContent.includes('Joined \"" + kName + "\"')",
       shoot("tessra_nearby_peer_joined.png", &run)},
      click("back to the timeline", "true", "[data-action=\"nav.browse\"]"),
      click("the discussion card", "__q('[data-testid^=discussion-card-] .timeline-entry-content')",
            "[data-testid^=discussion-card-] .timeline-entry-content"),
      {"alice's message", "__texts().includes(" + json(kHello).dump() + ")", shoot("tessra_nearby_peer_chat.png", &run)},
      {"what it shows", "true", read_into("JSON.stringify(__texts())", &shown)},
  });
  ASSERT_EQ(run.failure, "") << "page: " << shown;
  std::ofstream(shared / "shown.json") << shown;
}

}  // namespace
