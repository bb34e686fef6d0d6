// Two people befriend each other the README's way: two installations from
// scripts/instance.sh, each a core and a window in a network namespace of its own, and
// nothing but the README's tessra-admin commands, aimed at each installation's socket
// (rename, card, request, requests, accept NAME, contacts). The windows are open all
// along: each shows the other person by the name they chose in People, without a reload,
// and then in the discussion they share, where each writes to the other. The windows are
// this program again (instance.sh runs what TESSRA_APP names as the window), built as the
// program builds its window. Needs root (network namespaces); skipped otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "window_steps.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

constexpr int kDeadlineMs = 120000;
// Far longer than a closed installation's link takes to end, well short of the 40 s
// after which a silent link is given up.
constexpr int kOfflineMs = 15000;
constexpr const char* kRoleEnv = "TESSRA_BEFRIEND_ROLE";  // "alice" or "bob", in the window
constexpr const char* kSharedEnv = "TESSRA_BEFRIEND_DIR";
const std::string kAlice = "Alice Liddell";
const std::string kBob = "Bob Builder";
const std::string kTopic = "Tea party";
const std::string kToBob = "hello Bob, from Alice";
const std::string kToAlice = "hello Alice, from Bob";
// The names the two choose once they are friends: Alice with tessra-admin, Bob in his
// profile. Each reaches the other window well within this bound, with no reload.
const std::string kAliceLater = "Alice Pleasance";
const std::string kBobLater = "Bob the Builder";
constexpr int kNameMs = 10000;

struct AdminRun {
  int status = -1;
  std::string out;
};

// One README command: tessra-admin --socket SOCK ARGS (ARGS quoted as a shell would take them).
AdminRun admin(const std::string& sock, const std::string& args) {
  AdminRun r;
  const std::string cmd = std::string(TESSRA_ADMIN_BIN) + " --socket '" + sock + "' " + args + " 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chat's message with this text names its author so.
std::string message_by(const std::string& text, const std::string& author) {
  return "Array.from(document.querySelectorAll('.discussion-chat .chat-message')).some((m) => "
         "m.textContent.includes(" + json(text).dump() + ") && m.textContent.includes(" + json(author).dump() + "))";
}

struct Installation {
  std::string name;
  fs::path home;
  std::unique_ptr<quor_test::CoreProcess> script;
  std::string sock() const { return (home / ".quor" / "core.sock").string(); }
  std::string log() const { return script ? script->output() : ""; }
};

class TessraBefriend : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Installation* i : {&a_, &b_}) {
      if (!i->script) continue;
      if (i->script->running()) i->script->kill_now(SIGTERM);
      EXPECT_GE(i->script->wait_exit(60000), 0) << "instance " << i->name << " did not end\n" << i->log();
    }
    if (!base_.empty()) quor_test::remove_temp_dir(base_);
  }

  void start(Installation& i, const std::string& name, const std::string& role) {
    i.name = name;
    i.home = fs::path(base_) / name;
    const fs::path logs = fs::path(base_) / ("log-" + name);
    fs::create_directories(logs);
    setenv(kRoleEnv, role.c_str(), 1);
    i.script = std::make_unique<quor_test::CoreProcess>(
        "/bin/bash", logs.string(), std::vector<std::string>{INSTANCE_SH, name, TESSRA_BUILD_DIR});
    unsetenv(kRoleEnv);
  }

  // Two installations whose windows run `window_test` of this program, befriended with
  // the README's commands: done once each lists the other as an online contact.
  void befriend(const std::string& window_test) {
    base_ = quor_test::make_temp_dir("tessra-befriend-");
    ASSERT_FALSE(base_.empty());
    shared_ = fs::path(base_) / "shared";
    fs::create_directories(shared_);
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    setenv("TESSRA_INSTANCES", base_.c_str(), 1);
    setenv("TESSRA_APP", self, 1);
    setenv("GTEST_FILTER", window_test.c_str(), 1);
    setenv(kSharedEnv, shared_.c_str(), 1);
    const std::string tag = std::to_string(getpid() % 100000);
    start(a_, "a" + tag, "alice");
    start(b_, "b" + tag, "bob");
    unsetenv("GTEST_FILTER");
    unsetenv("TESSRA_APP");

    // Both up, first use done: named after the installation, its address recorded.
    for (Installation* i : {&a_, &b_}) {
      ASSERT_TRUE(i->script->wait_output("tessra-admin: identity granted to Tessra", kDeadlineMs)) << i->log();
      EXPECT_NE(i->log().find("tessra-admin: created identity \"" + i->name + "\""), std::string::npos) << i->log();
      EXPECT_NE(i->log().find("tessra-admin --socket " + i->sock() + " card"), std::string::npos) << i->log();
    }

    // The README's commands, as the two people type them.
    AdminRun r = admin(a_.sock(), "rename '" + kAlice + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    r = admin(b_.sock(), "rename '" + kBob + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    AdminRun card = admin(a_.sock(), "card");
    ASSERT_EQ(card.status, 0) << card.out;
    EXPECT_EQ(card.out.find("warning"), std::string::npos) << card.out;
    const std::string card_a = card.out.substr(0, card.out.find('\n'));
    r = admin(b_.sock(), "request " + card_a);
    ASSERT_EQ(r.status, 0) << r.out << a_.log() << b_.log();
    AdminRun listed;
    ASSERT_TRUE(quor_test::wait_until([&] {
      listed = admin(a_.sock(), "requests");
      return listed.out.rfind(kBob + " ", 0) == 0;
    }, kDeadlineMs)) << listed.out << a_.log() << b_.log();
    r = admin(a_.sock(), "accept '" + kBob + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "accepted " + kBob + "\n");
    AdminRun ca, cb;
    ASSERT_TRUE(quor_test::wait_until([&] {
      ca = admin(a_.sock(), "contacts");
      cb = admin(b_.sock(), "contacts");
      return ca.out.rfind(kBob + " ", 0) == 0 && ca.out.find(" online\n") != std::string::npos &&
             cb.out.rfind(kAlice + " ", 0) == 0 && cb.out.find(" online\n") != std::string::npos;
    }, kDeadlineMs)) << ca.out << cb.out << a_.log() << b_.log();
  }

  std::string base_;
  fs::path shared_;
  Installation a_, b_;
};

TEST_F(TessraBefriend, TwoInstancesBefriendTheReadmeWayAndSeeEachOtherByName) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; run the tests as root to try two installations";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display for the windows";
  ASSERT_NO_FATAL_FAILURE(befriend("TessraBefriendWindow.Window"));

  // The windows do the rest and end; each installation ends with its window.
  const int a_status = a_.script->wait_exit(kStepMs * 8);
  const int b_status = b_.script->wait_exit(kStepMs * 8);
  EXPECT_EQ(a_status, 0) << a_.log();
  EXPECT_EQ(b_status, 0) << b_.log();
  EXPECT_EQ(read_text(shared_ / "alice.json"), "true") << a_.log();
  EXPECT_EQ(read_text(shared_ / "bob.json"), "true") << b_.log();
}

// Bob closes his window with its close button while Alice looks at People: his
// installation ends with it, and Alice's window shows him offline well before a link
// that went silent would be given up (40 s).
TEST_F(TessraBefriend, ClosingOneWindowTurnsItsPersonOfflineInTheOther) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; run the tests as root to try two installations";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display for the windows";
  ASSERT_NO_FATAL_FAILURE(befriend("TessraBefriendWindow.CloseWindow"));

  const int b_status = b_.script->wait_exit(kStepMs * 4);
  const int a_status = a_.script->wait_exit(kStepMs * 4);
  EXPECT_EQ(b_status, 0) << b_.log();
  EXPECT_EQ(a_status, 0) << a_.log();
  EXPECT_EQ(read_text(shared_ / "bob.json"), "true") << b_.log();
  EXPECT_EQ(read_text(shared_ / "alice.json"), "true") << a_.log() << "\n----\n" << b_.log();
  std::cout << "offline in Alice's window " << read_text(shared_ / "offline-ms") << " ms after Bob's close; dot "
            << read_text(shared_ / "dot-colours") << "\n";
}

// Friends already, both windows open: Alice renames herself with tessra-admin and Bob
// saves a new name in his profile. Each window shows the other's new name in People,
// which stays open, and in the chat they share, within a bound and without a reload.
TEST_F(TessraBefriend, ARenameAndAProfileNameReachTheOtherWindowWithoutAReload) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; run the tests as root to try two installations";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display for the windows";
  ASSERT_NO_FATAL_FAILURE(befriend("TessraBefriendWindow.Names"));

  // Once both windows look at People after their chat, Alice renames herself.
  ASSERT_TRUE(quor_test::wait_until([&] {
    return (fs::exists(shared_ / "alice-people") && fs::exists(shared_ / "bob-people")) ||
           !a_.script->running() || !b_.script->running();
  }, kStepMs * 4)) << a_.log() << b_.log();
  AdminRun r = admin(a_.sock(), "rename '" + kAliceLater + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  std::ofstream(shared_ / "renamed") << "1";

  const int a_status = a_.script->wait_exit(kStepMs * 6);
  const int b_status = b_.script->wait_exit(kStepMs * 6);
  EXPECT_EQ(a_status, 0) << a_.log();
  EXPECT_EQ(b_status, 0) << b_.log();
  EXPECT_EQ(read_text(shared_ / "alice.json"), "true") << a_.log();
  EXPECT_EQ(read_text(shared_ / "bob.json"), "true") << b_.log();
}

}  // namespace

// The window of one installation: the other person shows up in People by name while the
// window stays open, then the discussion: Alice starts it and invites Bob, Bob joins, and
// each reads the other's message under the other's name.
TEST(TessraBefriendWindow, Window) {
  const char* role_env = std::getenv(kRoleEnv);
  const char* dir = std::getenv(kSharedEnv);
  if (!role_env || !dir) GTEST_SKIP() << "run by TwoInstancesBefriendTheReadmeWayAndSeeEachOtherByName";
  const std::string role = role_env;
  const bool alice = role == "alice";
  const std::string other = alice ? kBob : kAlice;
  StepRun run;
  std::string shown;
  std::vector<Step> steps = {
      {"the timeline", "__id('discussion-page-sidebar')", act("__click('[data-action=\"nav.people\"]'); 0")},
      {"the other person in People, by name", "__q('.people-contacts') && " + shows(other) + " && !" + shows("No contacts"),
       shoot("tessra_befriend_people_" + role + ".png", &run)},
  };
  if (alice) {
    std::vector<Step> more = {click("back to the timeline", "true", "[data-action=\"nav.browse\"]")};
    for (Step& s : new_discussion_up_to_its_members_panel(kTopic)) more.push_back(std::move(s));
    std::vector<Step> invite = {
        click("Bob in the picker, by name",
              "__q('[data-testid^=invite-contact-]') && __q('[data-testid^=invite-contact-]').textContent.includes(" +
                  json(kBob).dump() + ")",
              "[data-testid^=invite-send-]"),
        {"the invite sent", "/Sent/.test(__q('[data-testid^=invite-contact-]').textContent)", nullptr},
        click("close the picker", "true", "[data-testid=invite-done]"),
        click("close the members panel", "document.querySelectorAll('[data-testid=modal]').length === 1", ".modal-close"),
        {"write", "!__q('[data-testid=modal]')",
         act(type_into("discussion-message-input", kToBob))},
        click("send", "!__q('[data-testid=discussion-send-button]').disabled", "[data-testid=discussion-send-button]"),
        {"Bob's answer under his name", message_by(kToAlice, kBob), shoot("tessra_befriend_chat_alice.png", &run)},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    steps.insert(steps.end(), invite.begin(), invite.end());
  } else {
    std::vector<Step> more = {
        click("the invitation", "__q('[data-testid^=invite-item-]') && !__q('[data-testid^=invite-accept-]').disabled",
              "[data-testid^=invite-accept-]"),
        click("joined, back to the timeline", "!__q('[data-testid^=invite-item-]') && " + shows("Joined \"" + kTopic + "\""),
              "[data-action=\"nav.browse\"]"),
        click("the discussion card", "__q('[data-testid^=discussion-card-] .timeline-entry-content')",
              "[data-testid^=discussion-card-] .timeline-entry-content"),
        {"Alice's message under her name", message_by(kToBob, kAlice),
         act(type_into("discussion-message-input", kToAlice))},
        click("send", "!__q('[data-testid=discussion-send-button]').disabled", "[data-testid=discussion-send-button]"),
        {"sent", "__texts().includes(" + json(kToAlice).dump() + ")", shoot("tessra_befriend_chat_bob.png", &run)},
        // Bob's core stays until Alice has read the answer.
        {"Alice is done", "true", nullptr, [dir] { return fs::exists(fs::path(dir) / "alice.json"); }},
    };
    steps.insert(steps.end(), more.begin(), more.end());
  }
  steps.push_back({"what it shows", "true", read_into("JSON.stringify(__texts())", &shown)});
  run_steps(run, steps);
  std::ofstream(fs::path(dir) / (role + ".json")) << (run.failure.empty() ? "true" : json(run.failure).dump());
  ASSERT_EQ(run.failure, "") << "page: " << shown;
}

// Each window waits until People shows the other person online; then Bob closes his
// window as a user does, with its close button, and Alice's People turns him offline
// within the bound.
TEST(TessraBefriendWindow, CloseWindow) {
  const char* role_env = std::getenv(kRoleEnv);
  const char* dir = std::getenv(kSharedEnv);
  if (!role_env || !dir) GTEST_SKIP() << "run by ClosingOneWindowTurnsItsPersonOfflineInTheOther";
  const fs::path shared = dir;
  const std::string role = role_env;
  const bool alice = role == "alice";
  const std::string other = alice ? kBob : kAlice;
  const std::string row = "Array.from(document.querySelectorAll('.people-contacts .contact-row')).find((r) => "
                          "r.textContent.includes(" + json(other).dump() + "))";
  const fs::path watching = shared / "alice-watching";
  const fs::path closing = shared / "bob-closing";
  StepRun run;
  gint64 closed_at = 0;
  std::string colours;
  std::vector<Step> steps = {
      {"the timeline", "__id('discussion-page-sidebar')", act("__click('[data-action=\"nav.people\"]'); 0")},
      {"the other person online in People", row + ".dataset.online === 'true' && " + row +
                                                ".querySelector('.online-dot.online')",
       act("window.__onlineColour = getComputedStyle(" + row + ".querySelector('.online-dot')).backgroundColor; 0")},
  };
  if (alice) {
    steps.push_back({"watching", "true", [watching](WebKitWebView*, std::function<void()> next) {
                       std::ofstream(watching) << "1";
                       next();
                     }});
    steps.push_back({"Bob closes his window", "true", [&closed_at](WebKitWebView*, std::function<void()> next) {
                       closed_at = g_get_monotonic_time();
                       next();
                     }, [closing] { return fs::exists(closing); }});
    // The dot is drawn grey, not merely marked offline: a stray rule once kept
    // every offline dot green.
    const std::string dot_colour = "getComputedStyle(" + row + ".querySelector('.online-dot')).backgroundColor";
    const std::string grey = "((c) => { const m = c.match(/^rgba?\\((\\d+), (\\d+), (\\d+)/); "
                             "return !!m && Math.max(+m[1], +m[2], +m[3]) - Math.min(+m[1], +m[2], +m[3]) < 24; })";
    Step offline{"Bob offline in People", row + ".dataset.online === 'false' && " + row +
                                              ".querySelector('.online-dot.offline') && " + dot_colour +
                                              " !== window.__onlineColour && " + grey + "(" + dot_colour + ")",
                 [&run, &closed_at, &colours, shared, dot_colour](WebKitWebView* view, std::function<void()> next) {
                   std::ofstream(shared / "offline-ms") << (g_get_monotonic_time() - closed_at) / 1000;
                   read_into("window.__onlineColour + ' online, ' + " + dot_colour + " + ' offline'",
                             &colours)(view, [&run, view, next = std::move(next)]() mutable {
                     shoot("tessra_befriend_closed_alice.png", &run)(view, std::move(next));
                   });
                 }};
    offline.within_ms = kOfflineMs;
    steps.push_back(offline);
  } else {
    steps.push_back({"close the window", "true",
                     [closing](WebKitWebView* view, std::function<void()> next) {
                       std::ofstream(closing) << "1";
                       page_do(view, "__click('.window-control.close'); 0", std::move(next));
                     },
                     [watching] { return fs::exists(watching); }});
    // Never reached: the window has closed and the run ended with it.
    steps.push_back({"closed", "false", nullptr});
  }
  run_steps(run, steps);
  if (alice) std::ofstream(shared / "dot-colours") << colours;
  std::ofstream(shared / (role + ".json")) << (run.failure.empty() ? "true" : json(run.failure).dump());
  ASSERT_EQ(run.failure, "");
}

// Alice and Bob first chat as in Window; then each waits in People. Alice's rename (by
// the test, with tessra-admin) shows in Bob's open People and then in his chat; Bob saves
// a new name in his profile (the field opens with the name he has), which shows in his
// own People at once and in Alice's open People and chat.
TEST(TessraBefriendWindow, Names) {
  const char* role_env = std::getenv(kRoleEnv);
  const char* dir = std::getenv(kSharedEnv);
  if (!role_env || !dir) GTEST_SKIP() << "run by ARenameAndAProfileNameReachTheOtherWindowWithoutAReload";
  const fs::path shared = dir;
  const std::string role = role_env;
  const bool alice = role == "alice";
  const std::string other = alice ? kBob : kAlice;
  const std::string other_later = alice ? kBobLater : kAliceLater;
  const std::string contact_row = "Array.from(document.querySelectorAll('.people-contacts .contact-row')).some((r) => "
                                  "r.textContent.includes(" + json(other_later).dump() + "))";
  const std::string own_name = "Array.from(document.querySelectorAll('.people-section-header .people-name')).some((n) => "
                               "n.textContent === " + json(alice ? kAliceLater : kBobLater).dump() + ")";
  auto file = [shared](const char* name) { return [p = shared / name] { return fs::exists(p); }; };
  auto mark = [shared](const char* name) {
    return [p = shared / name](WebKitWebView*, std::function<void()> next) {
      std::ofstream(p) << "1";
      next();
    };
  };
  StepRun run;
  std::string shown;
  std::vector<Step> steps = {
      {"the timeline", "__id('discussion-page-sidebar')", act("__click('[data-action=\"nav.people\"]'); 0")},
      {"the other person in People, by name", "__q('.people-contacts') && " + shows(other) + " && !" + shows("No contacts"),
       nullptr},
  };
  auto people = [&](const char* done) {
    return std::vector<Step>{
        click("to People", "true", "[data-action=\"nav.people\"]"),
        {"People open", "__q('.people-contacts') && " + shows(other), mark(done)},
    };
  };
  auto chat = [&](const std::string& text, const std::string& author, const std::string& shot) {
    return std::vector<Step>{
        click("back to the timeline", "true", "[data-action=\"nav.browse\"]"),
        click("the discussion card", "__q('[data-testid^=discussion-card-] .timeline-entry-content')",
              "[data-testid^=discussion-card-] .timeline-entry-content"),
        // The name is here already (People showed it); the chat only has to load.
        {"the message under the new name", message_by(text, author), shoot(shot, &run)},
        {"the header's picture is small", "Array.from(document.querySelectorAll('.discussion-chat .user-identity')).every("
                                          "(u) => u.firstElementChild.getBoundingClientRect().height <= 32)", nullptr},
    };
  };
  auto add = [&steps](std::vector<Step> more) { steps.insert(steps.end(), more.begin(), more.end()); };
  if (alice) {
    add({click("back to the timeline", "true", "[data-action=\"nav.browse\"]")});
    add(new_discussion_up_to_its_members_panel(kTopic));
    add({
        click("Bob in the picker", "__q('[data-testid^=invite-send-]')", "[data-testid^=invite-send-]"),
        {"the invite sent", "/Sent/.test(__q('[data-testid^=invite-contact-]').textContent)", nullptr},
        click("close the picker", "true", "[data-testid=invite-done]"),
        click("close the members panel", "document.querySelectorAll('[data-testid=modal]').length === 1", ".modal-close"),
        {"write", "!__q('[data-testid=modal]')", act(type_into("discussion-message-input", kToBob))},
        click("send", "!__q('[data-testid=discussion-send-button]').disabled", "[data-testid=discussion-send-button]"),
        {"Bob's answer", message_by(kToAlice, kBob), nullptr},
    });
    add(people("alice-people"));
    add({
        {"renamed", "true", nullptr, file("renamed")},
        {"her own new name in People", own_name, nullptr, nullptr, kNameMs},
        {"Bob saved his profile", "true", nullptr, file("bob-saved")},
        {"Bob's new name in her open People", contact_row, shoot("tessra_names_people_alice.png", &run), nullptr,
         kNameMs},
    });
    add(chat(kToAlice, kBobLater, "tessra_names_chat_alice.png"));
    add({{"done", "true", mark("alice-done")}});
  } else {
    add({
        click("the invitation", "__q('[data-testid^=invite-item-]') && !__q('[data-testid^=invite-accept-]').disabled",
              "[data-testid^=invite-accept-]"),
        click("joined, back to the timeline", "!__q('[data-testid^=invite-item-]') && " + shows("Joined \"" + kTopic + "\""),
              "[data-action=\"nav.browse\"]"),
        click("the discussion card", "__q('[data-testid^=discussion-card-] .timeline-entry-content')",
              "[data-testid^=discussion-card-] .timeline-entry-content"),
        {"Alice's message", message_by(kToBob, kAlice), act(type_into("discussion-message-input", kToAlice))},
        click("send", "!__q('[data-testid=discussion-send-button]').disabled", "[data-testid=discussion-send-button]"),
        {"sent", "__texts().includes(" + json(kToAlice).dump() + ")", nullptr},
    });
    add(people("bob-people"));
    add({
        {"renamed", "true", nullptr, file("renamed")},
        {"Alice's new name in his open People", contact_row, shoot("tessra_names_people_bob.png", &run), nullptr,
         kNameMs},
        click("edit his profile", "__q('[data-testid^=people-edit-]')", "[data-testid^=people-edit-]"),
        {"the name field opens with his name", "__id('profile-alias-input') && __id('profile-alias-input').value === " +
                                                   json(kBob).dump(),
         act(type_into("profile-alias-input", kBobLater))},
        click("save", "__id('profile-alias-input').value === " + json(kBobLater).dump(), "[data-testid=profile-save-button]"),
        {"saved", "!__q('[data-testid=modal]')", mark("bob-saved")},
        {"his own new name in his open People", own_name, nullptr, nullptr, kNameMs},
    });
    add(chat(kToBob, kAliceLater, "tessra_names_chat_bob.png"));
    // Bob's core stays until Alice has read his new name.
    add({{"Alice is done", "true", nullptr, file("alice-done")}});
  }
  steps.push_back({"what it shows", "true", read_into("JSON.stringify(__texts())", &shown)});
  run_steps(run, steps);
  std::ofstream(shared / (role + ".json")) << (run.failure.empty() ? "true" : json(run.failure).dump());
  ASSERT_EQ(run.failure, "") << "page: " << shown;
}
