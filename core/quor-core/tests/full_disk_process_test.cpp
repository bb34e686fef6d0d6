// A core whose directory is on a full disk: a change of the permission store
// answers an error instead of success, and what was stored before survives a
// restart once space is back. The disk is a small tmpfs this test mounts, so
// it needs root.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

Bytes args_of(const std::function<void(CborOut&)>& fill) {
  CborOut o;
  o.begin_array();
  fill(o);
  o.end();
  return o.data();
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the core's directory";
    dir_ = make_temp_dir("quor-full-disk-");
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700"), 0) << errno;
    mounted_ = true;
  }
  void TearDown() override {
    core_.reset();
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) remove_temp_dir(dir_);
  }
  void start() {
    core_.reset();
    core_ = std::make_unique<CoreProcess>(
        QUOR_CORE_BIN, dir_,
        std::vector<std::string>{"-l", "-b", "-p", std::to_string(free_tcp_port()), "-t", "unix:" + dir_ + "/app.sock"});
    ASSERT_TRUE(core_->wait_output("App transport: unix:")) << core_->output();
  }
  std::unique_ptr<AppClient> app(uint8_t seed, bool admin) {
    auto c = AppClient::connect_unix(dir_ + "/app.sock");
    if (!c || !c->register_app(wsid_of(seed), admin ? "admin" : "Tessra", {"tessra"}, admin)) return nullptr;
    return c;
  }
  // Writes a filler file until the disk refuses more.
  void fill() {
    FILE* f = fopen((dir_ + "/filler").c_str(), "wb");
    ASSERT_TRUE(f);
    std::vector<char> block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
  }
  Bytes create_identity(AppClient& admin, const std::string& name) {
    auto r = admin.call("identity.create", args_of([&](CborOut& o) { o.text(name); }));
    EXPECT_TRUE(r && r->has("ack"));
    return r ? r->bytes("data.uid").value_or(Bytes{}) : Bytes{};
  }
  // The identities app.list shows for the app of seed.
  std::vector<Bytes> granted(AppClient& admin, uint8_t seed) {
    std::vector<Bytes> out;
    auto r = admin.call("app.list");
    for (size_t i = 0; r && i < r->count("data").value_or(0); i++) {
      const std::string at = "data." + std::to_string(i);
      if (r->bytes(at + ".wsid") != wsid_of(seed)) continue;
      for (size_t k = 0; k < r->count(at + ".identities").value_or(0); k++)
        out.push_back(r->bytes(at + ".identities." + std::to_string(k)).value_or(Bytes{}));
    }
    return out;
  }

  std::string dir_;
  bool mounted_ = false;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(FullDisk, AGrantThatCannotBeStoredIsAnErrorAndTheEarlierGrantSurvives) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto admin = app(1, true);
  auto tessra = app(2, false);
  ASSERT_TRUE(admin && tessra);
  const Bytes first = create_identity(*admin, "first"), second = create_identity(*admin, "second");
  auto ok = admin->call("app.grantIdentity", args_of([&](CborOut& o) { o.bytes(wsid_of(2)).bytes(first); }));
  ASSERT_TRUE(ok && ok->has("ack") && ok->boolean("data").value_or(false));

  ASSERT_NO_FATAL_FAILURE(fill());
  auto refused = admin->call("app.grantIdentity", args_of([&](CborOut& o) { o.bytes(wsid_of(2)).bytes(second); }));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->has("err"));
  EXPECT_NE(refused->text("data.msg").value_or("").find("could not be stored"), std::string::npos);
  auto contacts = admin->call("app.setContacts", args_of([&](CborOut& o) {
    o.bytes(wsid_of(2)).bytes(first).begin_map().text("mode").text("all").end();
  }));
  ASSERT_TRUE(contacts);
  EXPECT_TRUE(contacts->has("err"));
  // The refused grant is not in force either.
  EXPECT_EQ(granted(*admin, 2), std::vector<Bytes>{first});

  // Space back, a restart: the earlier grant is there, the refused one is not.
  ASSERT_EQ(unlink((dir_ + "/filler").c_str()), 0);
  admin.reset();
  tessra.reset();
  core_->kill_now();
  ASSERT_NO_FATAL_FAILURE(start());
  admin = app(1, true);
  ASSERT_TRUE(admin);
  EXPECT_EQ(granted(*admin, 2), std::vector<Bytes>{first});
  EXPECT_TRUE(set_aside_copies(dir_, "quor_apps.db").empty());
}

}  // namespace
