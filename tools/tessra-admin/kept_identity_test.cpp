// A damaged identity file never costs the only copy of a private key: each
// damaged file is kept under a name of its own across restarts, the core
// names the copies, and tessra-admin makes no new identity over them unasked.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"
#include "tessra-admin/admin_run.h"

using namespace quor_test;
using tessra_admin_test::admin;
using tessra_admin_test::AdminRun;

namespace {

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class KeptIdentity : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("tessra-kept-identity-"); }
  void TearDown() override {
    core_.reset();
    remove_temp_dir(dir_);
  }
  std::string sock() const { return dir_ + "/app.sock"; }
  std::string db() const { return dir_ + "/quor_identity_db.cbor"; }
  void start() {
    core_.reset();
    core_ = std::make_unique<CoreProcess>(
        QUOR_CORE_BIN, dir_,
        std::vector<std::string>{"-l", "-b", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + sock()});
    ASSERT_TRUE(core_->wait_output("App transport: unix:")) << core_->output();
  }
  // Stops the core, cuts its identity file in half (it no longer decodes) and
  // starts it again; the damaged bytes.
  Bytes damage_and_restart() {
    core_->kill_now();
    core_.reset();
    Bytes file = read_file(db()).value_or(Bytes{});
    EXPECT_GT(file.size(), 64u);
    file.resize(file.size() / 2);
    write_file(db(), file);
    start();
    return file;
  }
  // What host.status lists for the identity file: kept name -> earlier.
  std::vector<std::pair<std::string, bool>> status_of_identity_file() {
    auto app = AppClient::connect_unix(sock());
    std::vector<std::pair<std::string, bool>> out;
    if (!app || !app->register_app(wsid_of(77), "status reader", {}, false)) {
      ADD_FAILURE() << "no app connection";
      return out;
    }
    auto r = app->call("host.status");
    if (!r || !r->has("ack")) {
      ADD_FAILURE() << "host.status failed";
      return out;
    }
    for (size_t i = 0; i < r->count("data.setAside").value_or(0); i++) {
      const std::string at = "data.setAside." + std::to_string(i);
      if (r->text(at + ".file").value_or("") != "quor_identity_db.cbor") continue;
      out.emplace_back(r->text(at + ".keptAs").value_or(""), r->boolean(at + ".earlier").value_or(false));
    }
    return out;
  }
  static std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  std::string dir_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(KeptIdentity, TwoDamagedFilesAreBothKeptAndNoIdentityIsMadeOverThemUnasked) {
  ASSERT_NO_FATAL_FAILURE(start());
  AdminRun first = admin(sock(), "--name First --app tessra-admin --wait 5");
  ASSERT_EQ(first.status, 0) << first.out;

  // First damage: the copy is named in the log and in host.status, and the
  // set-up refuses to make a new identity without being told.
  const Bytes damaged1 = damage_and_restart();
  auto copies = set_aside_copies(dir_, "quor_identity_db.cbor");
  ASSERT_EQ(copies.size(), 1u);
  const std::string kept1 = base(copies[0]);
  EXPECT_TRUE(core_->wait_output("it was kept as " + kept1)) << core_->output();
  EXPECT_EQ(status_of_identity_file(), (std::vector<std::pair<std::string, bool>>{{kept1, false}}));
  AdminRun refused = admin(sock(), "--name Second --app tessra-admin --wait 5");
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find(kept1), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("--new-identity"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("created identity"), std::string::npos) << refused.out;

  // Told so, it makes one, and says where the earlier one stays.
  AdminRun made = admin(sock(), "--name Second --app tessra-admin --wait 5 --new-identity");
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_NE(made.out.find("created identity \"Second\""), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("earlier identity stays in " + kept1), std::string::npos) << made.out;

  // Second damage: both damaged files are on disk whole, the core names both
  // (the first as kept by an earlier run), and the set-up refuses again.
  const Bytes damaged2 = damage_and_restart();
  copies = set_aside_copies(dir_, "quor_identity_db.cbor");
  ASSERT_EQ(copies.size(), 2u);
  std::vector<Bytes> contents = {read_file(copies[0]).value_or(Bytes{}), read_file(copies[1]).value_or(Bytes{})};
  std::vector<Bytes> want = {damaged1, damaged2};
  std::sort(contents.begin(), contents.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(contents, want);
  const std::string kept2 = base(copies[0]) == kept1 ? base(copies[1]) : base(copies[0]);
  EXPECT_TRUE(core_->wait_output("set aside by an earlier run as " + kept1)) << core_->output();
  EXPECT_TRUE(core_->wait_output("it was kept as " + kept2)) << core_->output();
  EXPECT_EQ(status_of_identity_file(), (std::vector<std::pair<std::string, bool>>{{kept1, true}, {kept2, false}}));
  refused = admin(sock(), "--name Third --app tessra-admin --wait 5");
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find(kept1), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find(kept2), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("created identity"), std::string::npos) << refused.out;
}

}  // namespace
