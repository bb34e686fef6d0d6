// Two (or more) machines in one test: each a real quor-core in a directory of
// its own, listening on loopback, and the whole tessra backend attached to it
// as the program builds it (build_backend), driven through the RPC bridge of
// window "main". An administrator client on each core makes the identity,
// grants it to the application and makes the nodes contacts of each other.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/json_form.h"
#include "document-store/value.h"
#include "quor-app-base/testing/test_support.h"
#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"
#include "quor-sdk/sync/sync.h"
#include "tessra/backend/shell/backend_parts.h"

namespace tessra::testing {

using appbase::testing::ack_data;
using appbase::testing::wait_for;
using appbase::testing::Window;
using quor_test::CborOut;

inline const std::string kAppName = "Tessra";
inline const std::string kProtocol = "tessra";

// The service id the core gives an application registered under `name`.
inline quor_test::Bytes wsid_of(const std::string& name) {
  quor_test::Bytes w(32, 0);
  std::memcpy(w.data(), name.data(), std::min<size_t>(name.size(), 32));
  return w;
}

namespace two_nodes_detail {
inline quor_test::Bytes b_(const quor_test::Bytes& b) { return CborOut().bytes(b).data(); }
}  // namespace two_nodes_detail

struct Node {
  std::string name;
  std::string dir = quor_test::make_temp_dir("tessra-node-");
  std::string sock = dir + "/core.sock";
  std::string state() const { return dir + "/state"; }
  std::string files_dir() const { return state() + "/files"; }
  uint16_t peer_port = 0;
  std::unique_ptr<quor_test::CoreProcess> core;
  std::unique_ptr<quor_test::AppClient> admin;  // registered as "tessra-admin"
  quor_test::Bytes uid, hid;
  quor_test::Bytes exported;  // the identity document, for the other cores
  shell::BackendParts parts;
  std::unique_ptr<Window> window;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    window.reset();
    admin.reset();
    core.reset();
    parts = {};
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  ds::Value uid_value() const { return ds::bytes_value(uid); }
  std::string uid_hex() const { return ds::to_hex(uid); }

  // One call through the window's bridge; the final reply or nothing.
  std::optional<ds::Value> call(const std::string& op, ds::Value args) { return window->call(op, std::move(args)); }
  // The data of an ack, or a failed expectation naming the reply.
  ds::Value ok(const std::string& op, ds::Value args) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r.has_value()) << op << ": no reply";
    if (!r) return ds::null_value();
    EXPECT_TRUE(appbase::testing::entry(*r, "ack") != nullptr) << op << ": " << *r;
    return ack_data(*r);
  }
  // Every ["topic", ...] item the bus has sent to the window on "signals" so far.
  std::vector<ds::Value> signals() {
    std::vector<ds::Value> out;
    for (auto& m : window->channel->received()) {
      const ds::Value* d = appbase::testing::entry(m, "data");
      if (appbase::testing::entry(m, "sig") && d && d->is_array() && !d->array.empty() && d->array[0].is_text())
        out.push_back(*d);
    }
    return out;
  }
  std::shared_ptr<quor::SyncState> sync() const { return parts.sync; }
};

// The node's identity granted to the application, which may see every contact. The
// core grants only to an application it has seen register once; the program's first
// use does the same through tessra-admin.
inline void grant_to_app(Node& n) {
  using namespace two_nodes_detail;
  {
    auto first = quor_test::AppClient::connect_unix(n.sock);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->register_app(wsid_of(kAppName), kAppName, {kProtocol}, false));
  }
  bool granted = wait_for(
      [&] {
        auto g = n.admin->call("app.grantIdentity", quor_test::array_of({b_(wsid_of(kAppName)), b_(n.uid)}));
        return g && g->boolean("data").value_or(false);
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(granted) << n.core->output();
  // A non-admin application sees only the contacts its settings let it see.
  CborOut all;
  all.begin_map().kv("mode", "all").end();
  auto seen = n.admin->call("app.setContacts", quor_test::array_of({b_(wsid_of(kAppName)), b_(n.uid), all.data()}));
  ASSERT_TRUE(seen && seen->boolean("data").value_or(false)) << n.core->output();
}

// A core on a free loopback port with an identity named `name` whose host
// record names that port, granted to the application, which may see every
// contact. The backend is the caller's (start_node, or a window's own start).
inline void start_granted_core(Node& n, const std::string& name) {
  using namespace two_nodes_detail;
  n.name = name;
  n.peer_port = quor_test::free_tcp_port();
  n.core = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, n.dir,
      std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock});
  ASSERT_TRUE(n.core->wait_output("App transport: unix:" + n.sock)) << n.core->output();

  n.admin = quor_test::AppClient::connect_unix(n.sock);
  ASSERT_TRUE(n.admin);
  ASSERT_TRUE(n.admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true));
  auto id = quor_test::make_reachable_identity(*n.admin, name, n.peer_port);
  ASSERT_TRUE(id) << n.core->output();
  n.uid = id->uid;
  n.hid = id->hid;
  n.exported = id->exported;
  ASSERT_NO_FATAL_FAILURE(grant_to_app(n));
}

// start_granted_core, then the backend attached to it.
inline void start_node(Node& n, const std::string& name) {
  ASSERT_NO_FATAL_FAILURE(start_granted_core(n, name));
  ::testing::internal::CaptureStderr();
  auto parts = shell::build_backend(n.state(), n.sock);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parts.ok()) << parts.error();
  n.parts = std::move(parts.value());
  ASSERT_TRUE(n.parts.sync) << "sync did not start";
  n.window = std::make_unique<Window>(n.parts.registry->get("main"));
}

// The key under which `local`'s sync knows its session with `remote`.
inline std::string peer_key_of(const Node& local, const Node& remote) {
  return quor::peer_key(quor::PeerRecord{local.uid, remote.uid, remote.hid, wsid_of(kAppName), kProtocol, true});
}

// No pull under way on either side: pull counts that hold still a while.
inline void settle(Node& a, Node& b) {
  uint64_t pa = a.sync()->pulls_started(), pb = b.sync()->pulls_started();
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t na = a.sync()->pulls_started(), nb = b.sync()->pulls_started();
    // A pull that started before and runs on counts too: a notice that comes
    // meanwhile only asks it to go round again.
    const bool running = a.sync()->pulls_running() || b.sync()->pulls_running();
    if (na == pa && nb == pb && !running) {
      quiet++;
    } else {
      quiet = 0;
      pa = na;
      pb = nb;
    }
  }
}

// The node's core again, in its directory with its port and socket, with its
// administrator client; a backend attached to it finds it by reconnecting.
inline void restart_core(Node& n) {
  n.admin.reset();
  n.core = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, n.dir,
      std::vector<std::string>{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock});
  ASSERT_TRUE(n.core->wait_output("App transport: unix:" + n.sock)) << n.core->output();
  n.admin = quor_test::AppClient::connect_unix(n.sock);
  ASSERT_TRUE(n.admin);
  ASSERT_TRUE(n.admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true));
}

// Contacts of each other, and both cores told to dial.
inline void make_contacts(Node& a, Node& b) {
  using namespace two_nodes_detail;
  for (auto [n, other] : {std::pair<Node*, Node*>{&a, &b}, {&b, &a}}) {
    auto i = n->admin->call("identity.contact.import", quor_test::array_of({b_(other->exported)}));
    ASSERT_TRUE(i && !i->has("err")) << n->core->output();
    auto c = n->admin->call("identity.contact.add", quor_test::array_of({b_(n->uid), b_(other->uid)}));
    ASSERT_TRUE(c && !c->has("err")) << n->core->output();
  }
  ASSERT_TRUE(a.admin->call("connection.check"));
  ASSERT_TRUE(b.admin->call("connection.check"));
}

// Contacts of each other, both dial; done once each sync sees the other online
// and the pulls that follow have ended.
inline void link(Node& a, Node& b) {
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, b));
  ASSERT_TRUE(wait_for(
      [&] { return a.sync()->has_peer(peer_key_of(a, b)) && b.sync()->has_peer(peer_key_of(b, a)); },
      std::chrono::seconds(30)))
      << a.core->output() << "\n----\n" << b.core->output();
  // Both sides dialled: one of the two sessions may still be replaced by the
  // other, which starts pulls of its own.
  settle(a, b);
}

// The window follows the bus, as the web interface does.
inline void follow_bus(Node& n) {
  n.window->send("signals", ds::array_value());
  ASSERT_TRUE(wait_for([&] { return appbase::testing::count_topic(n.signals(), "ok") > 0; }, std::chrono::seconds(10)));
}

// The other side's window: this test program run again with `gtest_filter`, in a
// network namespace of its own (its media server needs its own 127.0.0.1:9123),
// reaching `remote`'s core by its Unix socket. `env` tells it the directory both
// sides share; this process stays on `local`'s core. Null when the program's own
// path cannot be read.
inline std::unique_ptr<quor_test::CoreProcess> start_peer_instance(const char* env, const std::filesystem::path& shared,
                                                                   const Node& local, const Node& remote,
                                                                   const std::string& gtest_filter) {
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe: " << std::strerror(errno);
    return nullptr;
  }
  setenv(env, shared.c_str(), 1);
  setenv("QUOR_SOCKET", remote.sock.c_str(), 1);
  auto peer = std::make_unique<quor_test::CoreProcess>(
      "/usr/bin/unshare", shared.string(),
      std::vector<std::string>{"-n", "sh", "-c",
                               std::string("ip link set lo up && exec ") + self + " --gtest_filter=" + gtest_filter});
  unsetenv(env);
  setenv("QUOR_SOCKET", local.sock.c_str(), 1);
  return peer;
}

// JSON forms of documents, as the web interface writes them.
inline nlohmann::json buf(const quor_test::Bytes& b) { return {{"__buf", ds::to_hex(b)}}; }

inline ds::Value value_of(const nlohmann::json& j) {
  auto v = ds::json_to_value(j);
  EXPECT_TRUE(v.ok()) << j.dump();
  return v.ok() ? v.value() : ds::null_value();
}

inline nlohmann::json json_of(const ds::Value& v) {
  auto j = ds::value_to_json(v);
  return j.ok() ? j.value() : nlohmann::json();
}

// The 32 bytes of an ack that answers with a document hash.
inline quor_test::Bytes added_hash(Node& n, const std::string& type, const nlohmann::json& content) {
  ds::Value h = n.ok("document.add", ds::array_value({n.uid_value(), ds::text_value(type), value_of(content)}));
  EXPECT_TRUE(h.is_bytes() && h.bytes.size() == 32) << type << ": " << h;
  return h.is_bytes() ? h.bytes : quor_test::Bytes{};
}

// A discussion as the discussion form writes it: its creator the first admin,
// shared with its own members, admins manage it and members post in it.
inline nlohmann::json discussion_content(const Node& creator, const std::string& name) {
  using nlohmann::json;
  return {
      {"name", name},
      {"members", json::array({{{"userId", buf(creator.uid)}, {"role", "admin"}}})},
      {"settings", {{"allowAttachments", true}, {"allowImages", true}, {"allowVideos", true}, {"maxMessageLength", 8192}}},
      {"share", {{"self", true}}},
      {"write",
       {{"*", json::array({"^uid", {{"role", "admin"}}})},
        {"uid", "uid"},
        {"$delete", json::array({"^uid", {{"role", "admin"}}})},
        {"members", {{"allow", {{"role", "admin"}}}, {"add", {{"role", "admin"}}}, {"remove", {{"role", "admin"}}}}},
        {"settings", {{"role", "admin"}}},
        {"$child",
         {{"comment",
           {{"$create", json::array({{{"role", "admin"}}, {{"role", "member"}}})},
            {"*", "uid"},
            {"$delete", json::array({"uid", "^uid", {{"role", "admin"}}})}}}}}}},
  };
}

// An invitation as the members panel's picker writes it.
inline nlohmann::json invite_content(const Node& inviter, const Node& invitee, const quor_test::Bytes& context, const std::string& name) {
  using nlohmann::json;
  return {
      {"context", buf(context)},
      {"contextType", "discussion"},
      {"contextName", name},
      {"invitee", buf(invitee.uid)},
      {"status", "pending"},
      {"write",
       {{"*", "uid"}, {"status", "invitee"}, {"profileHash", "invitee"}, {"$delete", json::array({"uid", "invitee"})}}},
      {"share", {{"users", {{inviter.uid_hex(), {{"license", "SRL"}}}, {invitee.uid_hex(), {{"license", "SRL"}}}}}}},
  };
}

}  // namespace tessra::testing
