// Two installations side by side, as scripts/instance.sh starts them: each in a network
// namespace of its own with its own home, window, core and media server on 127.0.0.1:9123
// at the same time; then one core is given the other's address and the two link over the
// bridge; and, given only each other's identity documents, they find and link each
// other by local discovery. Needs root (network namespaces); skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor-core/testing/quor_test_client.h"

namespace fs = std::filesystem;
using quor_test::AppClient;
using quor_test::Bytes;
using quor_test::CborIn;
using quor_test::CborOut;

namespace {

constexpr int kDeadlineMs = 90000;
constexpr uint16_t kCorePort = 37009;  // the core's default, free in each namespace

Bytes wsid_of(const std::string& name) {
  Bytes w(32, 0);
  std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 32), w.begin());
  return w;
}

Bytes one_bytes(const Bytes& b) { return CborOut().begin_array().bytes(b).end().data(); }

// One started installation: the script's process and what it said about itself.
struct Instance {
  std::string name;
  fs::path home;
  std::unique_ptr<quor_test::CoreProcess> script;
  std::string address;
  std::unique_ptr<AppClient> admin;
  Bytes uid, hid;

  std::string socket() const { return (home / ".quor" / "core.sock").string(); }
  std::string log() const { return script ? script->output() : ""; }
};

std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; run the tests as root to try two installations";
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display for the windows";
    base_ = quor_test::make_temp_dir("tessra-instances-");
    ASSERT_FALSE(base_.empty());
    setenv("TESSRA_INSTANCES", base_.c_str(), 1);
  }
  void TearDown() override {
    for (Instance* i : {&a_, &b_}) {
      i->admin.reset();
      if (!i->script) continue;
      i->script->kill_now(SIGTERM);
      EXPECT_GE(i->script->wait_exit(60000), 0) << "instance " << i->name << " did not end on TERM\n" << i->log();
      EXPECT_EQ(run_text("ip netns list | grep -c '^tessra-" + i->name + "\\b'"), "0\n")
          << "namespace of " << i->name << " left behind";
    }
    // The last installation to end leaves nothing in /run (unless others still run).
    if (a_.script && run_text("ip netns list | grep -c '^tessra-'") == "0\n") {
      EXPECT_FALSE(fs::exists("/run/tessra-instances.lock"));
    }
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  void start(Instance& i, const std::string& name) {
    i.name = name;
    i.home = fs::path(base_) / name;
    const fs::path logs = fs::path(base_) / ("log-" + name);
    fs::create_directories(logs);
    i.script = std::make_unique<quor_test::CoreProcess>(
        "/bin/bash", logs.string(), std::vector<std::string>{INSTANCE_SH, name, TESSRA_BUILD_DIR});
  }

  // The installation is up: its own core, its window's page, its media server on the
  // fixed port, and the first-use grant done.
  void wait_up(Instance& i) {
    const std::string said = "instance " + i.name + ": address ";
    ASSERT_TRUE(i.script->wait_output(said, kDeadlineMs)) << i.log();
    const std::string log = i.log();
    const size_t at = log.find(said) + said.size();
    i.address = log.substr(at, log.find(',', at) - at);
    for (const char* line : {"run: quor-core started on", "[media] loopback media server on http://127.0.0.1:9123",
                             "[webui:", "tessra-admin: identity granted to Tessra"}) {
      ASSERT_TRUE(i.script->wait_output(line, kDeadlineMs)) << i.name << " never said: " << line << "\n" << i.log();
    }
    // The core takes one tessra-admin at a time: wait until the instance's own first use
    // has ended (run.sh marks it once that process is gone).
    const fs::path granted = i.home / ".local" / "state" / "tessra-core" / "tessra-identity-granted";
    ASSERT_TRUE(quor_test::wait_until([&] { return fs::exists(granted); }, kDeadlineMs)) << i.log();
    i.admin = AppClient::connect_unix(i.socket(), kDeadlineMs);
    ASSERT_TRUE(i.admin) << i.socket();
    // As the first-use tool, which created the identity and so sees it.
    ASSERT_TRUE(i.admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true, kDeadlineMs));
    auto ids = i.admin->call("identity.list", CborOut().begin_array().end().data(), kDeadlineMs);
    ASSERT_TRUE(ids && ids->bytes("data.0.uid"))
        << (ids ? ids->text("data.msg").value_or("no data.msg") + " / count " +
                      std::to_string(ids->count("data").value_or(0))
                : "no reply")
        << "\n" << i.log();
    i.uid = *ids->bytes("data.0.uid");
    auto host = i.admin->call("host.get", {}, kDeadlineMs);
    ASSERT_TRUE(host && host->bytes("data.hid"));
    i.hid = *host->bytes("data.hid");
  }

  // The identity document of `from` naming its address on the bridge, as `to` imports it.
  void make_known(Instance& from, Instance& to) {
    CborOut update;
    update.begin_array().bytes(from.uid).begin_map().text("hosts").begin_array().begin_map();
    update.text("hostId").bytes(from.hid);
    update.text("transports").begin_array().text("quor://" + from.address + ":" + std::to_string(kCorePort)).end();
    update.end().end().end().end();
    auto updated = from.admin->call("identity.update", update.data(), kDeadlineMs);
    ASSERT_TRUE(updated && updated->boolean("data.success").value_or(false)) << from.log();
    auto exported = from.admin->call("identity.export", one_bytes(from.uid), kDeadlineMs);
    ASSERT_TRUE(exported && exported->has("data"));
    auto imported =
        to.admin->call("identity.contact.import", one_bytes(quor_test::raw_item(exported->raw(), "data")), kDeadlineMs);
    ASSERT_TRUE(imported && !imported->has("err")) << to.log();
    auto added = to.admin->call("identity.contact.add", CborOut().begin_array().bytes(to.uid).bytes(from.uid).end().data(),
                                kDeadlineMs);
    ASSERT_TRUE(added && !added->has("err")) << to.log();
  }

  // from's identity document as the core exports it (naming no address), taken by to
  // as a contact.
  void take_contact(Instance& from, Instance& to) {
    auto exported = from.admin->call("identity.export", one_bytes(from.uid), kDeadlineMs);
    ASSERT_TRUE(exported && exported->has("data"));
    auto imported =
        to.admin->call("identity.contact.import", one_bytes(quor_test::raw_item(exported->raw(), "data")), kDeadlineMs);
    ASSERT_TRUE(imported && !imported->has("err")) << to.log();
    auto added = to.admin->call("identity.contact.add", CborOut().begin_array().bytes(to.uid).bytes(from.uid).end().data(),
                                kDeadlineMs);
    ASSERT_TRUE(added && !added->has("err")) << to.log();
  }

  bool hears(Instance& i, const Bytes& uid) {
    auto l = i.admin->call("nearby.list", CborOut().begin_array().end().data(), kDeadlineMs);
    for (size_t k = 0; l && k < l->count("data").value_or(0); k++)
      if (l->bytes("data." + std::to_string(k) + ".ruid") == uid) return true;
    return false;
  }

  size_t connections(Instance& i) {
    auto l = i.admin->call("connection.list", CborOut().begin_array().end().data(), kDeadlineMs);
    return l ? l->count("data").value_or(0) : 0;
  }

  std::string base_;
  Instance a_, b_;
};

TEST_F(TwoInstances, RunTheirWindowsAtOnceAndTheirCoresLink) {
  const std::string tag = std::to_string(getpid() % 100000);
  start(a_, "a" + tag);
  start(b_, "b" + tag);
  ASSERT_NO_FATAL_FAILURE(wait_up(a_));
  ASSERT_NO_FATAL_FAILURE(wait_up(b_));

  // Both windows, cores and media servers are there at once, each in its own place.
  EXPECT_TRUE(a_.script->running()) << a_.log();
  EXPECT_TRUE(b_.script->running()) << b_.log();
  EXPECT_NE(a_.address, b_.address);
  EXPECT_EQ(a_.address.rfind("10.77.0.", 0), 0u) << a_.address;
  EXPECT_NE(a_.uid, b_.uid);
  EXPECT_NE(a_.hid, b_.hid);
  for (Instance* i : {&a_, &b_}) {
    EXPECT_TRUE(fs::exists(i->home / ".local" / "share" / "org.tessra.app" / "ds.db")) << i->home;
    EXPECT_EQ(i->log().find("loopback bind 127.0.0.1:9123 failed"), std::string::npos) << i->log();
  }
  EXPECT_EQ(connections(a_), 0u);

  // B's identity and address go to A, A's identity to B; then A dials.
  ASSERT_NO_FATAL_FAILURE(make_known(b_, a_));
  ASSERT_NO_FATAL_FAILURE(make_known(a_, b_));
  auto dial = a_.admin->call("connection.connect", CborOut().begin_array().bytes(a_.uid).bytes(b_.uid).end().data(),
                             kDeadlineMs);
  ASSERT_TRUE(dial && dial->has("ack")) << a_.log();
  ASSERT_TRUE(quor_test::wait_until([&] { return connections(a_) > 0 && connections(b_) > 0; }, kDeadlineMs))
      << a_.log() << "\n----\n" << b_.log();
}

TEST_F(TwoInstances, FindEachOtherOnTheBridgeAndLinkWithoutAnAddress) {
  const std::string tag = std::to_string(getpid() % 100000);
  start(a_, "c" + tag);
  start(b_, "d" + tag);
  ASSERT_NO_FATAL_FAILURE(wait_up(a_));
  ASSERT_NO_FATAL_FAILURE(wait_up(b_));

  // Local discovery: each core hears the other's broadcasts on the bridge.
  ASSERT_TRUE(quor_test::wait_until([&] { return hears(a_, b_.uid) && hears(b_, a_.uid); }, kDeadlineMs))
      << a_.log() << "\n----\n" << b_.log();
  EXPECT_EQ(connections(a_), 0u) << "not contacts yet";

  // The identity documents only; no address is given anywhere.
  ASSERT_NO_FATAL_FAILURE(take_contact(b_, a_));
  ASSERT_NO_FATAL_FAILURE(take_contact(a_, b_));
  ASSERT_TRUE(quor_test::wait_until([&] { return connections(a_) > 0 && connections(b_) > 0; }, kDeadlineMs))
      << a_.log() << "\n----\n" << b_.log();
}

}  // namespace
