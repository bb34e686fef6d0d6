// tessra-admin: first-use set-up of a local core for Tessra. Connects to the core's Unix
// socket as an administrator application, creates an identity when the core holds none
// of its own, grants one own identity to the application "Tessra" (which the core knows
// once Tessra has registered, so the grant is retried until then) and lets Tessra see
// all of that identity's contacts as peers.
//
//   tessra-admin [--socket PATH] [--name NAME] [--app APP] [--wait SECONDS]
//   tessra-admin --check [--socket PATH]   exit 0 when a core answers on the socket
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "document-store/value.h"
#include "quor-sdk/app_client.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_client.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: tessra-admin [--check] [--socket PATH] [--name NAME] [--app APP] [--wait SECONDS]\n");
}

std::string default_socket() {
  if (const char* s = std::getenv("QUOR_SOCKET")) return s;
  const char* home = std::getenv("HOME");
  return home ? std::string(home) + "/.quor/core.sock" : "/tmp/quor-core.sock";
}

// The application identifier the core derives from a registered name.
ds::Bytes wsid_of(const std::string& name) {
  ds::Bytes w(32, 0);
  std::memcpy(w.data(), name.data(), std::min<size_t>(name.size(), 32));
  return w;
}

const ds::Value* member(const ds::Value& v, const char* name) { return v.is_map() ? ds::map_get(v.map, name) : nullptr; }

}  // namespace

int main(int argc, char** argv) {
  std::string socket = default_socket(), name = "Me", app = "Tessra";
  int wait_s = 60;
  bool check = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--check") {
      check = true;
      continue;
    }
    if (i + 1 >= argc) return usage(), 2;
    if (a == "--socket") socket = argv[++i];
    else if (a == "--name") name = argv[++i];
    else if (a == "--app") app = argv[++i];
    else if (a == "--wait") wait_s = std::atoi(argv[++i]);
    else return usage(), 2;
  }

  auto fd = quor::connect_unix(socket);
  if (check) return fd ? 0 : 1;
  if (!fd) {
    std::fprintf(stderr, "tessra-admin: connect %s: %s\n", socket.c_str(), fd.error().display().c_str());
    return 1;
  }
  quor::RegisterOptions options;
  options.admin = true;
  auto client = quor::AppClient::connect_fd(fd->release(), "tessra-admin", options, std::nullopt);
  if (!client) {
    std::fprintf(stderr, "tessra-admin: register: %s\n", client.error().display().c_str());
    return 1;
  }
  auto rpc = (*client)->rpc();

  auto list = quor::forward_request(*rpc, "identity.list", ds::array_value());
  if (!list) {
    std::fprintf(stderr, "tessra-admin: identity.list: %s\n", list.error().c_str());
    return 1;
  }
  ds::Bytes uid;
  if (list->is_array()) {
    for (const ds::Value& id : list->array) {
      const ds::Value* priv = member(id, "privkey");
      const ds::Value* u = member(id, "uid");
      if (priv && priv->is_bool() && priv->boolean && u && u->is_bytes()) {
        uid = u->bytes;
        break;
      }
    }
  }
  if (uid.empty()) {
    auto created = quor::forward_request(*rpc, "identity.create", ds::array_value({ds::text_value(name)}));
    const ds::Value* u = created ? member(created.value(), "uid") : nullptr;
    if (!u || !u->is_bytes()) {
      std::fprintf(stderr, "tessra-admin: identity.create: %s\n",
                   created ? "reply without uid" : created.error().c_str());
      return 1;
    }
    uid = u->bytes;
    std::fprintf(stderr, "tessra-admin: created identity \"%s\"\n", name.c_str());
  }

  // The core refuses the grant until the application has registered once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  std::string last;
  while (true) {
    auto granted = quor::forward_request(
        *rpc, "app.grantIdentity", ds::array_value({ds::bytes_value(wsid_of(app)), ds::bytes_value(uid)}));
    // false: the core has no entry for the application yet.
    if (granted && granted.value().is_bool() && granted.value().boolean) {
      std::fprintf(stderr, "tessra-admin: identity granted to %s\n", app.c_str());
      // Without a contact setting a non-admin application sees no peer at all.
      auto seen = quor::forward_request(
          *rpc, "app.setContacts",
          ds::array_value({ds::bytes_value(wsid_of(app)), ds::bytes_value(uid),
                           ds::map_value({{ds::text_value("mode"), ds::text_value("all")}})}));
      if (!seen) {
        std::fprintf(stderr, "tessra-admin: app.setContacts: %s\n", seen.error().c_str());
        return 1;
      }
      return 0;
    }
    last = granted ? std::string("false (the application has not registered yet)") : granted.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::fprintf(stderr, "tessra-admin: app.grantIdentity: %s\n", last.c_str());
  return 1;
}
