// A network for relay tests: two hosts, A and B, that cannot reach each other,
// each joined only to a relay host R that runs quor-test-relay.
//
//   ns A  10.91.1.2 --veth-- 10.91.1.1  ns R  10.91.2.1 --veth-- 10.91.2.2  ns B
//                                 relay on 10.91.0.1:40000
//
// A and B route only 10.91.0.0/24 (the relay's address) through R, and R does
// not forward, so every byte between A and B goes through the relay. The
// namespaces carry this process's pid and a counter in their names, so labs of
// tests running side by side never meet; the destructor deletes them (and with
// them the veth pairs), also after a failed assertion. Needs root.
//
// Processes run inside a namespace through `ip netns exec`: spawn
// lab.exec_binary() with lab.exec_args(host, program, args), for example with
// quor_test::CoreProcess.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

namespace quor_test {

class RelayLab {
 public:
  enum Host { A = 0, B = 1, R = 2 };

  // Builds the namespaces and starts the relay (its log goes to dir/core.log).
  // ok() tells whether that worked; why() says what failed.
  explicit RelayLab(const std::string& dir);
  ~RelayLab();
  RelayLab(const RelayLab&) = delete;
  RelayLab& operator=(const RelayLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // "10.91.0.1:40000", as relay.add takes it.
  std::string relay_address() const;
  // The host's own address ("10.91.1.2" for A).
  std::string address(Host h) const;
  const std::string& ns(Host h) const { return ns_[h]; }
  CoreProcess* relay() { return relay_.get(); }

  static std::string exec_binary();
  std::vector<std::string> exec_args(Host h, const std::string& program, const std::vector<std::string>& args) const;
  // Runs one command in the host's namespace; its exit status.
  int run(Host h, const std::string& command) const;

  // Whether this process may build namespaces at all (root, ip present).
  static bool available(std::string* why);

 private:
  bool sh(const std::string& command);
  std::string ns_[3];
  std::unique_ptr<CoreProcess> relay_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace quor_test
