// The people and settings screens of the program's own page in the real window under
// Xvfb, beside real cores: contacts whose online state follows the other machine's core,
// a profile saved here (created, then edited) that the other machine reads, an
// invitation accepted from the list; the settings tabs, the schema explorer and its form, and the reset.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "two_nodes.h"
#include "window_steps.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

// Page helper beside the shared ones.
const char* const kHelpers = R"JS((() => {
  // Polls a backend call until pick(data) is truthy, then keeps it under window[name].
  window.__until = (name, op, args, pick) => {
    const poll = async () => {
      const [err, data] = await window.rpc.request(op, typeof args === 'function' ? args() : args);
      const got = !err && pick(data);
      if (got) window[name] = got; else setTimeout(poll, 200);
    };
    poll();
  };
})(), 0)JS";

// A test step that waits, off the page, for a condition of the other machine.
std::function<void(WebKitWebView*, std::function<void()>)> wait_then(StepRun* run, std::string what,
                                                                     std::function<bool()> cond,
                                                                     std::function<void()> after = {}) {
  // The lambda captures by copy because it runs long after wait_then has returned. Only run stays
  // a pointer, so the StepRun must outlive the whole run; the tests keep it as a local beside
  // run_steps. The WebView argument goes unused, as the condition is asked in C++ and not in the
  // page.
  return [=](WebKitWebView*, std::function<void()> next) {
    // The first callback runs once cond holds, the second when 60000 ms pass without that. Either
    // way next is called exactly once, which hands control back to the run.
    window_test::when(cond,
                      [after, next] {
                        if (after) after();
                        next();
                      },
                      [run, what, next] {
                        // The text is stored before next, so the failure is already recorded when
                        // the run continues. A lost profile, for example, ends up as "never: alice
                        // reads bob's status" in the test's final check that failure is empty.
                        run->failure = "never: " + what;
                        next();
                      },
                      60000);
  };
}

// Reads whose profile as node n's backend sees it, so profile_of(a, b) is bob's profile as it
// reached alice. A failed call or an answer that is not an object becomes an empty object: callers
// use value("status", ""), which throws on any other JSON type, and a poll must be able to ask
// again before the profile has arrived.
json profile_of(tessra::testing::Node& n, const tessra::testing::Node& whose) {
  auto r = n.call("profile.get", ds::array_value({whose.uid_value()}));
  const json p = r ? tessra::testing::json_of(tessra::testing::ack_data(*r)) : json();
  return p.is_object() ? p : json::object();
}

// Asks n's backend for the discussion and looks for who among its members. Anything short of a
// well-formed answer counts as "not a member yet", because this is polled while bob's acceptance
// is still on its way to alice.
bool is_member(tessra::testing::Node& n, const quor_test::Bytes& discussion, const tessra::testing::Node& who) {
  auto r = n.call("discussion.get", ds::array_value({ds::bytes_value(discussion)}));
  if (!r || !appbase::testing::entry(*r, "ack")) return false;
  const json d = tessra::testing::json_of(tessra::testing::ack_data(*r));
  // The key is tested before it is used: d is const, and operator[] on a const object without that
  // key is undefined behaviour instead of an insertion.
  if (!d.is_object() || !d.contains("members") || !d["members"].is_array()) return false;
  // User ids are compared in the JSON form that buf gives the uid bytes. An entry without userId
  // falls back to null, which equals no such id, and the is_object test keeps value() from
  // throwing on an odd entry.
  for (const auto& m : d["members"])
    if (m.is_object() && m.value("userId", json()) == tessra::testing::buf(who.uid)) return true;
  return false;
}

// Alice is a backend without a window on a core of her own; this window is Bob's.
TEST(TessraPeople, ContactsFollowThePeersCoreProfileReachesItAndAnInvitationIsAccepted) {
  using namespace tessra::testing;
  // The two sides are started differently on purpose: a gets a backend that the test calls
  // directly, while b gets only a granted core, since bob's backend is the window itself. Both
  // must run, and know each other as contacts, before the window opens and looks for alice.
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, b));

  TempHome home("tessra-people");
  // Has to be set before run_steps brings up the window, which reaches its core through this
  // socket. The variable belongs to the whole process, so every test here sets it to its own core
  // first.
  setenv("QUOR_SOCKET", b.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  // A page expression, not a value: it is pasted into the conditions below and evaluated anew each
  // time. dataset entries are strings, hence the comparisons with 'true' and 'false' in quotes.
  const std::string contact = "__id('contact-alice')";
  const std::string name = "Weekend plans";
  // Filled by a step in the middle of the run and read by later ones through reference captures,
  // which stay valid because run_steps returns only when the run is over.
  quor_test::Bytes discussion, invite;
  std::string seen;
  StepRun run;
  // Each step has a name, a page condition to wait for and an action to take once it holds; the
  // condition "true" acts at once. The order carries the test: alice must be seen online before
  // her core is stopped, or the offline state would prove nothing, and the first profile save must
  // have closed its form before the second edit opens it again with the stored status.
  run_steps(run, {
      {"the frame", "__q('[data-action=\"nav.people\"]')",
       act(std::string(kHelpers) + "; __click('[data-action=\"nav.people\"]'); 0")},
      {"alice online", contact + " && " + contact + ".dataset.online === 'true'", shoot("tessra_people.png", &run)},
      {"alice's core stopped", "true",
       [&](WebKitWebView*, auto next) {
         // Signal 9 cannot be handled, so alice's core has no chance to take leave of bob's; the
         // contact has to go offline from the lost connection alone. wait_exit then makes sure the
         // old process is gone before a later step starts a new one.
         a.core->kill_now(9);
         a.core->wait_exit();
         next();
       }},
      {"alice offline", contact + ".dataset.online === 'false'", shoot("tessra_people_offline.png", &run)},
      {"alice's core back", "true",
       [&](WebKitWebView*, auto next) {
         // The core has to be back before the two connection.check calls, as alice's is answered
         // by the restarted process. Both sides are asked, and the next step waits for the page to
         // show her online.
         restart_core(a);
         a.admin->call("connection.check");
         b.admin->call("connection.check");
         next();
       }},
      {"alice online again", contact + ".dataset.online === 'true'", act("__click('[data-testid^=people-edit-]'); 0")},
      {"the profile form", "__q('[data-testid=profile-status-input]')",
       act(type_into("profile-status-input", "Out hiking"))},
      {"the status typed", "__q('[data-testid=profile-status-input]').value === 'Out hiking'",
       shoot("tessra_profile_form.png", &run)},
      {"saved", "true", act("__click('[data-testid=profile-save-button]'); 0")},
      {"the form closed", "!__q('[data-testid=profile-form]')",
       [&](WebKitWebView*, auto next) {
         // Alice invites Bob to a discussion of hers.
         discussion = added_hash(a, "discussion", discussion_content(a, name));
         // The invite carries the discussion's hash, so the discussion has to be stored first. The
         // hash is kept as well for the later is_member poll, which looks the same discussion up
         // on alice's side.
         invite = added_hash(a, "invite", invite_content(a, b, discussion, name));
         next();
       }},
      {"the invitation", "__q('[data-testid^=invite-item-]')", shoot("tessra_people_invite.png", &run)},
      {"accept", "true", act("__click('[data-testid^=invite-accept-]'); 0")},
      {"accepted", "!__q('[data-testid^=invite-item-]') && document.body.textContent.includes('Joined \"" + name + "\"')",
       shoot("tessra_people_joined.png", &run)},
      {"bob a member on alice's side", "true",
       wait_then(&run, "alice's discussion lists bob", [&] { return is_member(a, discussion, b); })},
      {"bob's profile on alice's side", "true",
       wait_then(&run, "alice reads bob's status", [&] { return profile_of(a, b).value("status", "") == "Out hiking"; })},
      {"the discussion here", "true",
       act("(async () => { const [, ids] = await window.rpc.request('identity.list', []);"
           " const me = ids.find((i) => i.privkey).uid;"
           " __until('__joined', 'discussion.list', [me], (d) => Array.isArray(d) && d.find((x) => x.name === '" + name +
           "')); })(), 0")},
      {"joined", "window.__joined", read_into("JSON.stringify(window.__joined)", &seen)},
      // The stored profile edited again: a save of the existing document.
      {"edit again", "true", act("__click('[data-testid^=people-edit-]'); 0")},
      {"the stored status", "(__q('[data-testid=profile-status-input]') || {}).value === 'Out hiking'",
       act(type_into("profile-status-input", "Back home"))},
      {"the new status typed", "__q('[data-testid=profile-status-input]').value === 'Back home'",
       act("__click('[data-testid=profile-save-button]'); 0")},
      {"the edit closed", "!__q('[data-testid=profile-form]')",
       act("(async () => { const [, ids] = await window.rpc.request('identity.list', []);"
           " const me = ids.find((i) => i.privkey).uid;"
           " __until('__resaved', 'profile.get', [me], (p) => p && p.status === 'Back home'); })(), 0")},
      {"the edit stored here", "window.__resaved",
       wait_then(&run, "alice reads bob's new status", [&] { return profile_of(a, b).value("status", "") == "Back home"; })},
  });
  // Must come before the parsing: if a step failed, seen may still be empty, and the captured
  // stderr and alice's core output say more than a parse error would.
  ASSERT_EQ(run.failure, "") << err.text() << "\n" << a.core->output();
  // With exceptions off, unreadable text gives a discarded value, for which is_object is false, so
  // the next line fails with the raw text shown.
  const json joined = json::parse(seen, nullptr, false);
  ASSERT_TRUE(joined.is_object()) << seen;
  EXPECT_EQ(joined.value("name", ""), name) << seen;
  // Read once more through alice's backend after the run, so it is her copy that must hold the
  // second status and no longer "Out hiking".
  EXPECT_EQ(profile_of(a, b).value("status", ""), "Back home");
  // file_size throws when the file does not exist, so a screenshot that was never taken fails the
  // test just as an empty one does.
  for (const char* shot : {"tessra_people.png", "tessra_people_offline.png", "tessra_profile_form.png",
                           "tessra_people_invite.png", "tessra_people_joined.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

// What the explorer and the form show of the comment this test writes.
const char* const kExplorerSeen = R"JS(JSON.stringify({
  types: Array.from(document.querySelectorAll('[data-testid^=schema-type-]')).map((e) => e.dataset.testid.slice(12)),
  allowed: Array.from(document.querySelectorAll('[data-testid^=action-allowed-]')).map((e) => e.dataset.testid.slice(15)),
  denied: Array.from(document.querySelectorAll('[data-testid^=action-denied-]')).map((e) => e.dataset.testid.slice(14)),
  as: (__q('[data-testid=schema-actions-result]') || {}).textContent,
}))JS";

// One comment document is followed through the whole screen: written from the page, found in the
// explorer, edited in the form, then wiped by the reset, which therefore has to come last. State
// passes between steps in page globals: __doc holds the document's hash and builds the later
// selectors, while __edited, __fresh and __after mark that a backend call has delivered.
TEST(TessraSettings, TabsExplorerFormAndResetOnARealCore) {
  TempHome home("tessra-settings");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", 60000)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  // Runs beside the window for the length of the test. The name given here is what the checks at
  // the end look for, both in "As: Ada" and in the identity list after the reset.
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(),
                               {"--socket", core.sock, "--name", "Ada", "--wait", "30"});
  // The write map gives $delete to 'uid', which is why the explorer must later list $delete as
  // allowed for Ada. The closing ", 0" makes the script evaluate to a number and not to the
  // pending promise; the step does not wait for the writes, so the next one polls window.__doc.
  const char* const kWrite = R"JS((async () => {
    const [, ids] = await window.rpc.request('identity.list', []);
    window.__me = ids[0].uid;
    const [e, h] = await window.rpc.request('document.add', [window.__me, 'comment',
      { comment: 'first draft', share: { public: { license: 'SRL' } }, write: { comment: 'uid', $delete: 'uid' } }]);
    window.__doc = e ? { error: e } : String(h);
    __click('[data-action="nav.settings"]');
  })(), 0)JS";
  // after_reset is written twice. The first script only starts the backend calls and evaluates to
  // 0; the second read waits for window.__after and replaces that with the real JSON.
  std::string explorer, after_reset;
  StepRun run;
  run_steps(run, {
      {"the frame", "__q('[data-action=\"nav.settings\"]')", act(std::string(kHelpers) + "; " + kWrite)},
      {"transfers first",
       "window.__doc && __q('[data-testid=settings-tab-transfers][aria-selected=true]') && __q('[data-testid=transfers-panel]')",
       shoot("tessra_settings_transfers.png", &run)},
      {"to trash", "true", act("__click('[data-testid=settings-tab-trash]'); 0")},
      {"the trash tab", "__q('[data-testid=trash-list]')", shoot("tessra_settings_trash.png", &run)},
      {"to schema", "true", act("__click('[data-testid=settings-tab-schema]'); 0")},
      {"the types", "document.querySelectorAll('[data-testid^=schema-type-]').length >= 12",
       act("__click('[data-testid=schema-type-comment]'); 0")},
      {"the type's tabs", "__q('[data-testid=schema-tab-actions]')", act("__click('[data-testid=schema-tab-actions]'); 0")},
      {"the comment listed", "__q('[data-testid=schema-doc-' + window.__doc + '] .schema-doc-pick')",
       act("__click('[data-testid=schema-doc-' + window.__doc + '] .schema-doc-pick'); 0")},
      {"the permissions", "__q('[data-testid=schema-actions-result]')", shoot("tessra_schema_explorer.png", &run)},
      {"what they say", "true", read_into(kExplorerSeen, &explorer)},
      {"to the form", "true", act("__click('[data-testid=schema-tab-edit]'); 0")},
      {"the form tab", "__q('[data-testid=schema-mode-edit]')", act("__click('[data-testid=schema-mode-edit]'); 0")},
      {"the edit list", "__q('[data-testid=schema-edit] [data-testid=schema-doc-' + window.__doc + '] .schema-doc-pick')",
       act("__click('[data-testid=schema-edit] [data-testid=schema-doc-' + window.__doc + '] .schema-doc-pick'); 0")},
      {"the loaded document", "__q('[data-testid=schema-form-comment]') && __q('[data-testid=schema-form-comment]').value === 'first draft'",
       act(type_into("schema-form-comment", "edited in the form"))},
      {"the edit typed", "__q('[data-testid=schema-form-comment]').value === 'edited in the form'",
       shoot("tessra_schema_form.png", &run)},
      {"submit", "true",
       act("__click('[data-testid=schema-form-submit]');"
           " setTimeout(() => { const e = __q('[data-testid=schema-form-error]'); if (e) console.error('form error:', e.textContent); }, 3000);"
           " __until('__edited', 'document.get', [window.__doc], (d) => d && d.comment === 'edited in the form'); 0")},
      {"the edit stored", "window.__edited", act("__click('[data-testid=settings-tab-reset]'); 0")},
      {"the reset tab", "__q('[data-action=\"settings.deleteIdentity\"]')", act("__click('[data-action=\"settings.deleteIdentity\"]'); 0")},
      {"the question", "__q('[data-testid=confirm-dialog]')", shoot("tessra_settings_reset.png", &run)},
      {"confirmed", "true",
       act("__click('[data-testid=confirm-confirm]'); __until('__fresh', 'schema.documents', ['comment', { limit: 50 }], (d) => Array.isArray(d) && d.length === 0); 0")},
      {"a fresh installation", "window.__fresh", read_into(R"JS((async () => {
         const [, ids] = await window.rpc.request('identity.list', []);
         const [, trash] = await window.rpc.request('trash.list', [{}]);
         window.__after = JSON.stringify({ ids: (ids || []).map((i) => i.name), trash: (trash || []).length });
       })(), 0)JS", &after_reset)},
      {"the state after reset", "window.__after", read_into("window.__after", &after_reset)},
  });
  ASSERT_EQ(run.failure, "") << explorer << "\n" << err.text() << "\n" << after_reset;
  // kExplorerSeen builds this object in one go, after the step that waited for the permissions.
  // That wait matters for "as": JSON.stringify drops a key whose value is undefined, and the key
  // would be missing if the result element were not there.
  const json e = json::parse(explorer, nullptr, false);
  ASSERT_TRUE(e.is_object()) << explorer;
  // The step waits for at least 12 types so that a half-filled list is not read; here the number
  // must be exact. A type added to or removed from the schema changes this count, and a removal
  // also the wait.
  EXPECT_EQ(e["types"].size(), 12u) << explorer;
  EXPECT_NE(e["as"].get<std::string>().find("As: Ada"), std::string::npos) << explorer;
  auto has = [](const json& list, const std::string& key) {
    for (const auto& k : list)
      if (k == key) return true;
    return false;
  };
  // The names come with their test-id prefix cut off: "action-allowed-$delete" without its first
  // 15 characters is "$delete".
  EXPECT_TRUE(has(e["allowed"], "$delete")) << explorer;
  // Both lists are checked, so an explorer that allowed everything would fail as well.
  EXPECT_FALSE(e["denied"].empty()) << explorer;
  const json after = json::parse(after_reset, nullptr, false);
  // The reset wipes documents but must leave exactly one identity, still named Ada. A failed
  // identity.list would show up here too, since the page turns it into an empty list.
  EXPECT_EQ(after["ids"], json::array({"Ada"})) << after_reset;
  EXPECT_EQ(after["trash"], 0) << after_reset;
  for (const char* shot : {"tessra_settings_transfers.png", "tessra_settings_trash.png", "tessra_schema_explorer.png",
                           "tessra_schema_form.png", "tessra_settings_reset.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

}  // namespace
