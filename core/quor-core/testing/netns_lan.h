// A private local network for tests that need real broadcasts: a bridge and
// network namespaces joined to it by veth pairs, on 10.89.0.0/24. Each
// namespace has loopback, its address on eth0 and a route for the limited
// broadcast (255.255.255.255) onto the bridge, and nothing else: no default
// route, and the bridge has no address on this machine, so nothing sent inside
// can leave it. Names carry the test's pid (one lan per process at a time).
// Everything is removed by the destructor, also when the test fails. Needs root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

namespace quor_test {

class NetnsLan {
 public:
  // Makes the bridge and `hosts` namespaces (10.89.0.2, .3, ...); ok() tells
  // whether every step worked.
  explicit NetnsLan(int hosts);
  ~NetnsLan();
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& ns(int i) const { return names_[static_cast<size_t>(i)]; }
  std::string address(int i) const { return "10.89.0." + std::to_string(i + 2); }
  // A process started inside namespace i (through `ip netns exec`), as CoreProcess.
  std::unique_ptr<CoreProcess> start(int i, const std::string& binary, const std::string& dir,
                                     const std::vector<std::string>& args) const;
  // A UDP socket bound to 0.0.0.0:port inside namespace i (SO_REUSEADDR), or -1.
  int udp_socket(int i, uint16_t port) const;
  // Moves the calling thread (and what it starts from now on) into namespace i,
  // as a program of that host; the destructor moves it back first. False on failure.
  bool enter(int i);

  // True when this process may make namespaces.
  static bool available();

 private:
  bool run(const std::string& cmd);
  std::string bridge_;
  std::vector<std::string> names_, links_;
  int home_ns_ = -1;  // the entering thread's own namespace, while it is away
  bool ok_ = true;
  std::string error_;
};

}  // namespace quor_test
