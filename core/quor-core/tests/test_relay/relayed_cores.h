// A test fixture: two quor-core processes, A and B, each in its own namespace
// of a RelayLab (relay_lab.h), each with a Unix app socket in its own
// directory, local discovery off, an admin application "x app" (protocol "x")
// and one identity ("alice" on A, "bob" on B). Tests that need the relay call
// relay_on() and then wait for the relay transport; GTEST_SKIP when the lab
// cannot be built (not root). With fixture_app_ false, start() runs only the core.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"
#include "quor-core/tests/test_relay/relay_lab.h"

#ifndef QUOR_CORE_BIN
#error "QUOR_CORE_BIN must name the quor-core program"
#endif

namespace quor_test {

class RelayedCores : public ::testing::Test {
 protected:
  struct Node {
    RelayLab::Host host = RelayLab::A;
    std::string name;
    std::string dir;
    std::unique_ptr<CoreProcess> core;
    std::unique_ptr<AppClient> app;
    Bytes wsid, uid, hid;
    std::string sock() const { return dir + "/app.sock"; }
  };

  void SetUp() override {
    lab_dir_ = make_temp_dir("quor-relay-lab-");
    for (int i = 0; i < 2; i++) {
      n_[i].host = i == 0 ? RelayLab::A : RelayLab::B;
      n_[i].name = i == 0 ? "alice" : "bob";
      n_[i].dir = make_temp_dir("quor-relayed-");
      n_[i].wsid = wsid_of(static_cast<uint8_t>(60 + i));
    }
    if (RelayLab::available(&why_)) {
      lab_ = std::make_unique<RelayLab>(lab_dir_);
      if (!lab_->ok()) why_ = lab_->why();
    }
  }

  void TearDown() override {
    for (auto& n : n_) {
      n.app.reset();
      n.core.reset();
    }
    lab_.reset();
    for (auto& n : n_) (void)system(("rm -rf '" + n.dir + "'").c_str());
    (void)system(("rm -rf '" + lab_dir_ + "'").c_str());
  }

  bool lab_ready() const { return lab_ && lab_->ok(); }

  static Bytes b_(const Bytes& b) { return CborOut().bytes(b).data(); }
  static Bytes t_(const std::string& s) { return CborOut().text(s).data(); }

  // Starts the core of n (again, after restart) and its admin application;
  // creates the node's identity the first time.
  void start(Node& n) {
    n.core = std::make_unique<CoreProcess>(
        RelayLab::exec_binary(), n.dir,
        lab_->exec_args(n.host, QUOR_CORE_BIN, {"-l", "-b", "-p", "37009", "-t", "unix:" + n.sock()}));
    ASSERT_TRUE(n.core->wait_output("App transport: unix:")) << n.core->output();
    if (!fixture_app_) return;
    n.app = AppClient::connect_unix(n.sock());
    ASSERT_TRUE(n.app);
    ASSERT_TRUE(n.app->register_app(n.wsid, "x app", {"x"}, true));
    auto h = n.app->call("host.get");
    ASSERT_TRUE(h && h->bytes("data.hid"));
    n.hid = *h->bytes("data.hid");
    if (n.uid.empty()) {
      auto c = n.app->call("identity.create", array_of({t_(n.name)}));
      ASSERT_TRUE(c && c->bytes("data.uid"));
      n.uid = *c->bytes("data.uid");
    }
  }

  // Makes the relay of the lab the default relay in n's quor.conf (the core
  // writes the file on its first start; it must not run now).
  void set_default_relay(Node& n) {
    ASSERT_TRUE(add_to_quor_conf(n.dir, CborOut().text("default_relay").text(lab_->relay_address()).data()));
  }

  void restart(Node& n) {
    n.app.reset();
    n.core.reset();
    start(n);
  }

  void start_both() {
    start(n_[0]);
    start(n_[1]);
    relay_on(n_[0]);
    relay_on(n_[1]);
  }

  void relay_on(Node& n) {
    auto r = n.app->call("relay.add", array_of({t_(lab_->relay_address())}));
    ASSERT_TRUE(r && r->boolean("data").value_or(false));
  }

  // The node's identity names its host with the relay transport (the relay gave
  // it a session id).
  bool wait_relay_transport(Node& n, int timeout_ms = 30000) {
    std::string want = "relay://" + lab_->relay_address();
    return wait_until([&] {
      auto e = n.app->call("identity.export", array_of({b_(n.uid)}));
      if (!e) return false;
      CborIn doc(raw_item(e->raw(), "data"));
      for (size_t h = 0; h < doc.count("hosts").value_or(0); h++) {
        std::string p = "hosts." + std::to_string(h);
        if (doc.bytes(p + ".host_id") != n.hid) continue;
        for (size_t t = 0; t < doc.count(p + ".transports").value_or(0); t++)
          if (doc.text(p + ".transports." + std::to_string(t)) == want) return true;
      }
      return false;
    }, timeout_ms);
  }

  Bytes export_of(Node& n) {
    auto e = n.app->call("identity.export", array_of({b_(n.uid)}));
    EXPECT_TRUE(e.has_value());
    return e ? raw_item(e->raw(), "data") : Bytes{};
  }

  // Each side imports the other's identity and adds it as a contact.
  void befriend_directly() {
    Bytes docs[2] = {export_of(n_[0]), export_of(n_[1])};
    for (int i = 0; i < 2; i++) {
      auto im = n_[i].app->call("identity.contact.import", array_of({b_(docs[1 - i])}));
      ASSERT_TRUE(im && im->has("ack")) << "import failed";
      auto a = n_[i].app->call("identity.contact.add", array_of({b_(n_[i].uid), b_(n_[1 - i].uid)}));
      ASSERT_TRUE(a && a->boolean("data").value_or(false));
    }
  }

  // The next peer notice for protocol "x" with the given online flag.
  std::optional<CborIn> wait_notice(Node& n, bool online, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      auto m = n.app->next_message(left > 0 ? left : 1);
      if (!m) return std::nullopt;
      if (m->text("type") == "peer" && m->text("peer.protocol") == "x" && m->boolean("peer.online") == online &&
          !m->has("peer.type"))
        return m;
    }
    return std::nullopt;
  }

  // The next signal with this word on a "signals" subscription of n's app.
  std::optional<CborIn> wait_signal(Node& n, const std::string& word, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      auto m = n.app->next_message(left > 0 ? left : 1);
      if (!m) return std::nullopt;
      if (m->has("sig") && m->text("data.0") == word) return m;
    }
    return std::nullopt;
  }

  Bytes peer_map(const Node& from, const Node& to) {
    CborOut p;
    p.begin_map();
    p.text("luid").bytes(from.uid).text("ruid").bytes(to.uid).text("rhid").bytes(to.hid).text("rsid").bytes(to.wsid);
    p.text("protocol").text("x").end();
    return p.data();
  }

  bool fixture_app_ = true;  // false: start() runs the core only, no app, no identity
  std::string lab_dir_;
  std::string why_;
  std::unique_ptr<RelayLab> lab_;
  Node n_[2];
};

}  // namespace quor_test
