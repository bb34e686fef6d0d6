// tessra-admin befriending two installations whose cores meet only through the
// test relay: card, request, requests, accept, contacts; and the first-use
// set-up recording where this core is reached.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/render_sqlite.h"
#include "quor-core/testing/quor_test_client.h"
#include "quor-core/tests/test_relay/relayed_cores.h"
#include "shown_names.h"

using namespace quor_test;

namespace {

struct AdminRun {
  int status = -1;
  std::string out;
};

// Runs tessra-admin against a node's socket; its exit status and standard output.
AdminRun admin(const std::string& sock, const std::string& args) {
  AdminRun r;
  std::string cmd = std::string(TESSRA_ADMIN_BIN) + " --socket '" + sock + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string hex_of(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char x : s) h += {d[x >> 4], d[x & 15]};
  return h;
}

// Writes the profile of uid with that alias into dir/rendered.db as Tessra's
// renderer does; an empty dir name leaves it.
void write_profile(const std::string& dir, const std::string& uid_hex, const std::string& alias) {
  auto db = ds::open_rendered_db(dir + "/rendered.db");
  ASSERT_TRUE(db) << db.error();
  auto uid = ds::from_hex(uid_hex);
  ASSERT_TRUE(uid);
  auto row = ds::Document::from_value(
      ds::map_value({{ds::text_value("uid"), ds::bytes_value(uid.value())}, {ds::text_value("alias"), ds::text_value(alias)}}));
  ASSERT_TRUE(row);
  const ds::Hash32 hash = ds::sha256_digest(uid.value());  // one profile per person here
  auto r = db.value().renderer->render({ds::RenderItem::upsert(*row, hash, "profile")});
  ASSERT_TRUE(r) << r.error();
}

class TessraAdmin : public RelayedCores {
 protected:
  // A fresh installation as a person sets it up: the core with the lab's relay
  // as its default relay, then tessra-admin as its first (admin) application,
  // which creates the identity. Returns the identity's uid as tessra-admin
  // shows it in a contact list of the other side.
  // Without a name the identity is named after the person running it.
  void install(Node& n, const std::string& address = "", bool named = true) {
    fixture_app_ = false;
    start(n);
    n.core.reset();
    set_default_relay(n);
    start(n);
    std::string args = (named ? "--name " + n.name : std::string()) + " --app tessra-admin --wait 5";
    if (!address.empty()) args += " --address " + address;
    AdminRun setup = admin(n.sock(), args);
    ASSERT_EQ(setup.status, 0) << setup.out << n.core->output();
    const std::string name = named ? n.name : person();
    ASSERT_NE(setup.out.find("created identity \"" + name + "\""), std::string::npos) << setup.out;
  }

  // The account's full name, else its login.
  static std::string person() {
    const passwd* pw = getpwuid(getuid());
    std::string full = pw && pw->pw_gecos ? pw->pw_gecos : "";
    full = full.substr(0, full.find(','));
    return !full.empty() ? full : pw ? pw->pw_name : "";
  }

  // Two fresh installations: alice's on n_[0], bob's on n_[1].
  void install_both() {
    ASSERT_NO_FATAL_FAILURE(install(n_[0]));
    ASSERT_NO_FATAL_FAILURE(install(n_[1]));
  }

  std::string requests_of(Node& n) { return admin(n.sock(), "requests").out; }

  // All that `card` printed: the card's line, then its fingerprint.
  std::string card_out(Node& n) {
    AdminRun card = admin(n.sock(), "card --wait 30");
    EXPECT_EQ(card.status, 0) << card.out;
    return card.out;
  }
  std::string card_of(Node& n) {
    std::string out = card_out(n);
    std::string line = out.substr(0, out.find('\n'));
    EXPECT_GT(line.size(), 100u) << out;
    last_card_out_[line] = out;
    return line;
  }
  // The fingerprint `card` printed with a card (card_of) or in its output (card_out).
  std::string keys_of(const std::string& card_or_out) {
    auto known = last_card_out_.find(card_or_out);
    const std::string& out = known != last_card_out_.end() ? known->second : card_or_out;
    size_t at = out.find("tessra-admin: keys ");
    if (at == std::string::npos) return "(none)";
    return out.substr(at + 19, 19);
  }
  std::map<std::string, std::string> last_card_out_;

  // from sends a contact request with the card; the uid to then lists it
  // under, from its requests (empty when it never arrives).
  std::string request_with(Node& from, Node& to, const std::string& card) {
    AdminRun sent = admin(from.sock(), "request " + card);
    EXPECT_EQ(sent.status, 0) << sent.out << from.core->output();
    return requester_uid(to, from.name);
  }

  // An app connection registered as the core's admin, under the name the
  // first-use tool registers with.
  static std::unique_ptr<AppClient> admin_client(Node& n) {
    auto client = AppClient::connect_unix(n.sock());
    Bytes wsid(32, 0);
    const std::string admin_name = "tessra-admin";
    std::copy(admin_name.begin(), admin_name.end(), wsid.begin());
    if (!client || !client->register_app(wsid, admin_name, {}, true)) return nullptr;
    return client;
  }

  // The uid of the only contact line of n, from its list of requests.
  std::string requester_uid(Node& n, const std::string& name) {
    AdminRun listed;
    std::string uid;
    wait_until([&] {
      listed = admin(n.sock(), "requests");
      size_t at = listed.out.find(name + " ");
      if (at == std::string::npos) return false;
      uid = listed.out.substr(at + name.size() + 1, 64);
      return true;
    }, 30000);
    return uid;
  }
};

}  // namespace

TEST_F(TessraAdmin, CardRequestAcceptMakesMutualContactsThatGoOnline) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_NO_FATAL_FAILURE(install_both());
  std::string card_b = card_of(b);
  EXPECT_EQ(requests_of(b), "no contact requests\n");
  std::string alice = request_with(a, b, card_b);
  ASSERT_EQ(alice.size(), 64u) << b.core->output() << lab_->relay()->output();
  EXPECT_EQ(requests_of(b), "alice " + alice + " keys " + keys_of(card_out(a)) + "\n");
  AdminRun accepted = admin(b.sock(), "accept alice");
  ASSERT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_EQ(accepted.out, "accepted alice\n");
  EXPECT_EQ(requests_of(b), "no contact requests\n");

  // Both list the other, and the link comes up through the relay by itself.
  AdminRun ca, cb;
  ASSERT_TRUE(wait_until([&] {
    ca = admin(a.sock(), "contacts");
    cb = admin(b.sock(), "contacts");
    return ca.out.rfind("bob ", 0) == 0 && ca.out.find(" online keys ") != std::string::npos &&
           cb.out.rfind("alice " + alice + " online keys ", 0) == 0;
  }, 40000)) << ca.out << cb.out << a.core->output() << b.core->output();
  // The fingerprint each side shows of the other is the one the other's card showed.
  EXPECT_EQ(ca.out.substr(ca.out.find(" keys ") + 6), keys_of(card_b) + "\n");
  EXPECT_EQ(cb.out.substr(cb.out.find(" keys ") + 6), keys_of(card_out(a)) + "\n");

  AdminRun unknown = admin(b.sock(), "decline carol");
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.out.find("no contact request from carol"), std::string::npos);
}

TEST_F(TessraAdmin, DeclineAnswersTheRequesterAndAddsNoContact) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_NO_FATAL_FAILURE(install_both());
  std::string alice = request_with(a, b, card_of(b));
  ASSERT_EQ(alice.size(), 64u);
  AdminRun declined = admin(b.sock(), "decline " + alice);
  ASSERT_EQ(declined.status, 0) << declined.out;
  EXPECT_EQ(declined.out, "declined alice\n");
  EXPECT_TRUE(a.core->wait_output("Contact request rejected by remote core")) << a.core->output();
  EXPECT_EQ(admin(a.sock(), "contacts").out, "no contacts\n");
  EXPECT_EQ(admin(b.sock(), "contacts").out, "no contacts\n");
  EXPECT_EQ(requests_of(b), "no contact requests\n");
}

TEST_F(TessraAdmin, FirstUseRecordsTheAddressPeersReachThisCoreAt) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  install(n_[0], "10.91.1.2:37009");
  // The card names this host by its direct address and, once the relay answers, through the relay.
  AdminRun card;
  std::string relay = "relay://" + lab_->relay_address();
  std::string direct = "quor://10.91.1.2:37009";
  ASSERT_TRUE(wait_until([&] {
    card = admin(n_[0].sock(), "card");
    return card.out.find(hex_of(relay)) != std::string::npos;
  }, 30000)) << card.out << n_[0].core->output();
  EXPECT_NE(card.out.find(hex_of(direct)), std::string::npos);
  // An address without its port is refused before anything is recorded.
  for (const char* bad : {"10.91.1.2", "10.91.1:37009", "10.91.1.2:0", "10.91.1.2:x"}) {
    AdminRun refused = admin(n_[0].sock(), std::string("--app tessra-admin --wait 5 --address ") + bad);
    EXPECT_NE(refused.status, 0) << bad;
    EXPECT_NE(refused.out.find("--address"), std::string::npos) << refused.out;
  }
  AdminRun unchanged = admin(n_[0].sock(), "card");
  EXPECT_EQ(unchanged.out, card.out);
  // Running the set-up again records nothing twice.
  AdminRun again = admin(n_[0].sock(), "--app tessra-admin --wait 5 --address 10.91.1.2:37009");
  ASSERT_EQ(again.status, 0) << again.out;
  AdminRun card2 = admin(n_[0].sock(), "card");
  EXPECT_EQ(card2.out, card.out);
}

// Every single changed byte of a card, wherever it is, is refused with a clear
// text before anything is sent; the card itself still goes through.
TEST_F(TessraAdmin, CardWithAnyChangedByteIsRefused) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_NO_FATAL_FAILURE(install_both());
  const std::string card = card_of(b);
  ASSERT_EQ(card.size() % 2, 0u);
  auto byte_at = [&](size_t i) { return static_cast<uint8_t>(std::stoi(card.substr(2 * i, 2), nullptr, 16)); };
  static const char* digits = "0123456789abcdef";
  const uint8_t changes[] = {0x01, 0x80, 0xFF};
  for (size_t i = 0; i < card.size() / 2; i++) {
    for (uint8_t x : changes) {
      uint8_t v = byte_at(i) ^ x;
      std::string damaged = card;
      damaged[2 * i] = digits[v >> 4];
      damaged[2 * i + 1] = digits[v & 15];
      AdminRun r = admin(a.sock(), "request " + damaged);
      ASSERT_EQ(r.status, 1) << "byte " << i << " ^ " << int(x) << ": " << r.out;
      ASSERT_NE(r.out.find("tessra-admin: request: the card is damaged (copy it again whole): "), std::string::npos)
          << "byte " << i << " ^ " << int(x) << ": " << r.out;
    }
  }
  struct Case {
    std::string card, says;
  };
  const std::vector<Case> cases = {
      {card.substr(0, card.size() - 2), "the card is damaged"},
      {card + "00", "the card is damaged"},
      {card.substr(0, card.size() - 1), "it is not hex"},
      {"zz" + card.substr(2), "it is not hex"},
  };
  for (const Case& c : cases) {
    AdminRun r = admin(a.sock(), "request " + c.card);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  EXPECT_EQ(requests_of(b), "no contact requests\n");
  EXPECT_EQ(request_with(a, b, card).size(), 64u);
}

// A request to an installation that is away (its core stopped, so its relay
// has no way to it) is not lost: the sender hears it was not delivered and
// sends it again until it arrives.
TEST_F(TessraAdmin, RequestToAnInstallationThatIsAwayIsSentAgainUntilItArrives) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_NO_FATAL_FAILURE(install_both());
  const std::string card = card_of(b);
  b.core.reset();
  AdminRun sent;
  std::thread sender([&] { sent = admin(a.sock(), "--wait 120 request " + card); });
  bool failed_once = a.core->wait_output("The link closed before the contact request was delivered.", 60000);
  start(b);
  sender.join();
  ASSERT_TRUE(failed_once) << a.core->output();
  EXPECT_EQ(sent.status, 0) << sent.out << a.core->output();
  EXPECT_NE(sent.out.find("trying again"), std::string::npos) << sent.out;
  EXPECT_EQ(requester_uid(b, "alice").size(), 64u) << b.core->output();
}

// The relay command is how a person names a relay: the core keeps it in its
// settings and uses it, and a malformed address is refused.
TEST_F(TessraAdmin, RelayCommandKeepsTheRelayInTheCoresSettings) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& n = n_[0];
  ASSERT_NO_FATAL_FAILURE(install(n, "", false));
  {
    auto client = admin_client(n);
    ASSERT_TRUE(client);
    auto removed = client->call("relay.remove", array_of({CborOut().text(lab_->relay_address()).data()}));
    ASSERT_TRUE(removed && removed->boolean("data").value_or(false));
  }
  EXPECT_NE(admin(n.sock(), "relay not-an-address").status, 0);
  EXPECT_EQ(admin(n.sock(), "relay").status, 2) << "an address is needed";
  AdminRun added = admin(n.sock(), "relay " + lab_->relay_address());
  ASSERT_EQ(added.status, 0) << added.out;
  auto client = admin_client(n);
  ASSERT_TRUE(client);
  auto relays = client->call("relay.list");
  ASSERT_TRUE(relays);
  ASSERT_EQ(relays->count("data").value_or(0), 1u);
  EXPECT_EQ(relays->text("data.0.host").value_or(""), lab_->relay_address());
}

TEST_F(TessraAdmin, FirstUseNamesThePersonRenameChangesItAndTheCardCarriesTheCoresAddresses) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& n = n_[0];
  ASSERT_NO_FATAL_FAILURE(install(n, "", false));
  // This core goes without its relay, and host.get names where it is reached directly.
  std::vector<std::string> direct;
  {
    auto client = admin_client(n);
    ASSERT_TRUE(client);
    auto removed = client->call("relay.remove", array_of({CborOut().text(lab_->relay_address()).data()}));
    ASSERT_TRUE(removed && removed->boolean("data").value_or(false))
        << (removed ? removed->text("data.msg").value_or("?") : "no reply");
    auto host = client->call("host.get");
    ASSERT_TRUE(host);
    for (size_t i = 0; i < host->count("data.transports").value_or(0); i++)
      direct.push_back(*host->text("data.transports." + std::to_string(i)));
  }
  AdminRun renamed = admin(n.sock(), "rename 'Alice Liddell'");
  ASSERT_EQ(renamed.status, 0) << renamed.out;
  EXPECT_EQ(renamed.out, "renamed to Alice Liddell\n");
  EXPECT_EQ(admin(n.sock(), "rename").status, 2) << "a name is needed";

  AdminRun card = admin(n.sock(), "card --wait 30");
  ASSERT_EQ(card.status, 0) << card.out;
  EXPECT_NE(card.out.find(hex_of("Alice Liddell")), std::string::npos);

  // Two at once: the core takes one tessra-admin at a time (it leaves the second
  // registration unanswered), and the other waits its turn.
  AdminRun second;
  {
    auto holder = admin_client(n);
    ASSERT_TRUE(holder);
    std::thread renamer([&] { second = admin(n.sock(), "rename 'Alice L.'"); });
    EXPECT_TRUE(n.core->wait_output("Service was already registered")) << "the second is kept waiting";
    holder.reset();
    renamer.join();
  }
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("renamed to Alice L."), std::string::npos) << second.out;
  for (const std::string& t : direct) EXPECT_NE(card.out.find(hex_of(t)), std::string::npos) << t;
}

// contacts names a contact as Tessra's window does: by the alias of the profile
// that contact signed, kept in Tessra's state directory, else by the card's name.
TEST_F(TessraAdmin, ContactsNameAContactByTheAliasOfItsProfile) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  Node& a = n_[0];
  Node& b = n_[1];
  ASSERT_NO_FATAL_FAILURE(install_both());
  std::string alice = request_with(a, b, card_of(b));
  ASSERT_EQ(alice.size(), 64u) << b.core->output();
  ASSERT_EQ(admin(b.sock(), "accept alice").status, 0);
  const std::string data = b.dir + "/tessra";
  ASSERT_EQ(system(("mkdir -p '" + data + "'").c_str()), 0);
  const std::string other(64, 'e');

  struct Case {
    const char* what;
    std::string profile_uid;  // empty: write none
    std::string alias;
    std::string listed;       // the line's start
  };
  const std::vector<Case> cases = {
      {"no rendered.db", "", "", "alice " + alice + " "},
      {"only someone else's profile", other, "Mallory", "alice " + alice + " "},
      {"the contact's alias, without its controls", alice, "Alice\x1b[2J Liddell\n",
       "Alice[2J Liddell (card: alice) " + alice + " "},
      {"an empty alias", alice, "", "alice " + alice + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.profile_uid.empty()) {
      ASSERT_NO_FATAL_FAILURE(write_profile(data, c.profile_uid, c.alias));
    }
    AdminRun listed = admin(b.sock(), "--data '" + data + "' contacts");
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(listed.out.rfind(c.listed, 0), 0u) << listed.out;
  }
  // A socket that is not in a home's place names no state directory.
  ASSERT_NO_FATAL_FAILURE(write_profile(data, alice, "Alice Liddell"));
  EXPECT_EQ(admin(b.sock(), "contacts").out.rfind("alice " + alice + " ", 0), 0u);
}

TEST(TessraAdminDataDir, FollowsTheSocketsHome) {
  struct Case {
    const char* what;
    std::string option, socket;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"given", "/d", "/h/.quor/core.sock", "/d"},
      {"an instance's socket", "", "/i/alice/.quor/core.sock", "/i/alice/.local/share/org.tessra.app"},
      {"a socket elsewhere", "", "/run/x/app.sock", ""},
      {"only the suffix", "", "/.quor/core.sock", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tessra_admin::tessra_data_dir(c.option, c.socket, "/default.sock"), c.dir) << c.what;
}
