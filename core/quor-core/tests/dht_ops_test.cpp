// The DHT operations on a real core started without -d: their rights,
// arguments and answers before and after dht.bootstrap starts the DHT. The
// only datagram sent goes to 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

// Drives one core process per test through two app connections, one registered with the admin flag
// and one without. These three helpers each encode a single CBOR item, and array_of joins such
// items into the argument list of a call. The fixture brings up the core and both clients, and its
// answer method flattens a reply into one string, so a test can compare code and message together.
// DHT state lives in the core and changes once a bootstrap succeeds, so the order of calls inside
// a test matters.
Bytes t_(const std::string& s) { return CborOut().text(s).data(); }
Bytes u_(uint64_t v) { return CborOut().uint(v).data(); }
Bytes b_(const Bytes& b) { return CborOut().bytes(b).data(); }

class DhtOps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("quor-dht-ops-");
    ASSERT_FALSE(dir_.empty());
    uint16_t app_port = free_tcp_port();
    core_ = std::make_unique<CoreProcess>(
        QUOR_CORE_BIN, dir_,
        std::vector<std::string>{"-l", "-b", "-p", std::to_string(free_tcp_port()), "-t", "tcp:" + std::to_string(app_port)});
    // The port accepts clients only once the core has announced its transport, so connecting waits
    // for that line.
    ASSERT_TRUE(core_->wait_output("App transport: tcp:")) << core_->output();
    admin_ = AppClient::connect_tcp(app_port);
    ASSERT_TRUE(admin_ && admin_->register_app(wsid_of(1), "admin", {"x"}, true));
    plain_ = AppClient::connect_tcp(app_port);
    ASSERT_TRUE(plain_ && plain_->register_app(wsid_of(2), "plain", {"x"}, false));
  }
  void TearDown() override {
    // Clients close before the core they talk to, and the core is gone before its directory is
    // deleted.
    admin_.reset();
    plain_.reset();
    core_.reset();
    (void)system(("rm -rf '" + dir_ + "'").c_str());
  }

  // "code msg" of an error reply, or "ok" for an ack.
  std::string answer(AppClient& c, const std::string& op, const Bytes& args = {}) {
    auto r = c.call(op, args);
    if (!r) return "no reply";
    if (r->has("ack")) return "ok";
    // An error without a code shows as -1, which matches no expected string.
    return std::to_string(r->integer("data.code").value_or(-1)) + " " + r->text("data.msg").value_or("");
  }

  std::string dir_;
  std::unique_ptr<CoreProcess> core_;
  std::unique_ptr<AppClient> admin_, plain_;
};

TEST_F(DhtOps, EveryOperationNeedsTheAdminRight) {
  // No arguments are passed, yet dht.bootstrap must answer 403 and not 307: the right is checked
  // before the arguments.
  for (const char* op : {"dht.bootstrap", "dht.status", "dht.announce", "dht.search", "dht.mutable.list"})
    EXPECT_EQ(answer(*plain_, op), "403 Admin permission required") << op;
}

TEST_F(DhtOps, WithoutADhtStatusAndListAnswerAndTheRestRefuse) {
  auto s = admin_->call("dht.status");
  ASSERT_TRUE(s && s->has("ack"));
  EXPECT_EQ(s->text("data.state"), "uninit");
  // A missing field yields no value, which differs from 0, so the counters must be present as well
  // as zero.
  for (const char* k : {"data.goodNodes", "data.dubiousNodes", "data.cachedNodes"}) EXPECT_EQ(s->integer(k), 0) << k;
  auto l = admin_->call("dht.mutable.list");
  ASSERT_TRUE(l && l->has("ack"));
  EXPECT_EQ(l->integer("data.count"), 0);
  EXPECT_EQ(l->count("data.items"), 0u);
  EXPECT_EQ(answer(*admin_, "dht.announce"), "500 DHT not initialized.");
  EXPECT_EQ(answer(*admin_, "dht.search", array_of({b_(Bytes(32, 1))})), "500 DHT not initialized.");
}

TEST_F(DhtOps, BootstrapChecksItsArgumentsThenStartsTheDht) {
  struct Case {
    const char* what;
    Bytes args;
    std::string expected;
  } cases[] = {
      {"no host", array_of({}), "307 Argument 0 (host) must be string."},
      {"host not text", array_of({u_(1), u_(1)}), "307 Argument 0 (host) must be string."},
      {"host of 256 bytes", array_of({t_(std::string(256, 'h')), u_(1)}), "307 Failed to read host string."},
      {"port not int", array_of({t_("127.0.0.1"), t_("7")}), "307 Argument 1 (port) must be int."},
      {"port 0", array_of({t_("127.0.0.1"), u_(0)}), "307 Invalid port number."},
      {"port 65536", array_of({t_("127.0.0.1"), u_(65536)}), "307 Invalid port number."},
  };
  // The refused calls run before the valid one, while the state can still show that nothing
  // started. Ports 0 and 65536 lie just outside the valid range 1 to 65535.
  for (const auto& c : cases) EXPECT_EQ(answer(*admin_, "dht.bootstrap", c.args), c.expected) << c.what;
  auto s = admin_->call("dht.status");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text("data.state"), "uninit");  // none of them started anything

  auto b = admin_->call("dht.bootstrap", array_of({t_("127.0.0.1"), u_(9)}));
  ASSERT_TRUE(b && b->has("ack"));
  EXPECT_EQ(b->boolean("data.success"), true);
  s = admin_->call("dht.status");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text("data.state"), "bootstrapping");
  // An ack to bootstrap means started, not joined: the refusal changes from "not initialized" to
  // "not ready".
  EXPECT_EQ(answer(*admin_, "dht.announce"), "500 DHT not ready.");
  EXPECT_EQ(answer(*admin_, "dht.search", array_of({b_(Bytes(31, 1))})), "500 DHT not ready.");
  // Started once: a second bootstrap pings again on the same DHT.
  b = admin_->call("dht.bootstrap", array_of({t_("127.0.0.1"), u_(9)}));
  ASSERT_TRUE(b && b->has("ack"));
  EXPECT_EQ(b->boolean("data.success"), true);
}

}  // namespace
