/*
 * Builds the test network by running ip commands through the shell, then starts the relay inside
 * one of the namespaces. The constructor works in strict order and stops at the first failure,
 * leaving ok_ false and the reason in why_. Later commands and processes enter a namespace by the
 * names it stored in ns_, which the destructor also uses to clean up a half-built lab.
 */
#include "quor-core/tests/test_relay/relay_lab.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#ifndef QUOR_TEST_RELAY_BIN
#error "QUOR_TEST_RELAY_BIN must name the quor-test-relay program"
#endif

namespace quor_test {

namespace {

const char* kIp = "/usr/sbin/ip";
std::atomic<int> lab_counter{0};

}  // namespace

bool RelayLab::available(std::string* why) {
  if (geteuid() != 0) return *why = "network namespaces need root", false;
  if (access(kIp, X_OK) != 0) return *why = std::string(kIp) + " is missing", false;
  return true;
}

std::string RelayLab::exec_binary() { return kIp; }

std::vector<std::string> RelayLab::exec_args(Host h, const std::string& program,
                                             const std::vector<std::string>& args) const {
  // For host A and program P with argument x, this gives netns exec, A's namespace name, P, x, to
  // be passed to the ip binary.
  std::vector<std::string> v{"netns", "exec", ns_[h], program};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

bool RelayLab::sh(const std::string& command) {
  if (system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  why_ = "failed: " + command;
  return false;
}

int RelayLab::run(Host h, const std::string& command) const {
  // The calling shell parses the command first, so in "a; b" only a would run inside the
  // namespace; wrap such commands in bash -c. The result is system()'s wait status, where exit
  // code 1 reads as 256, so compare it only with zero.
  return system((std::string(kIp) + " netns exec " + ns_[h] + " " + command + " >/dev/null 2>&1").c_str());
}

RelayLab::RelayLab(const std::string& dir) {
  if (!available(&why_)) return;
  std::string tag = std::to_string(getpid()) + "x" + std::to_string(lab_counter++);
  const char* names[] = {"qa", "qb", "qr"};
  for (int i = 0; i < 3; i++) ns_[i] = std::string(names[i]) + tag;
  std::string ip = kIp;
  auto in = [&](Host h, const std::string& c) { return ip + " -n " + ns_[h] + " " + c; };
  bool built = true;
  for (int i = 0; i < 3 && built; i++) built = sh(ip + " netns add " + ns_[i]);
  // Both ends are created directly inside their namespaces, so these fixed names cannot clash
  // between labs.
  built = built && sh(ip + " link add name va netns " + ns_[A] + " type veth peer name ra netns " + ns_[R]) &&
          sh(ip + " link add name vb netns " + ns_[B] + " type veth peer name rb netns " + ns_[R]);
  for (int i = 0; i < 3 && built; i++) built = sh(in(static_cast<Host>(i), "link set lo up"));
  // Addresses and links come before the routes, because a gateway must be reachable when its route
  // is added.
  built = built && sh(in(A, "addr add 10.91.1.2/24 dev va")) && sh(in(A, "link set va up")) &&
          sh(in(R, "addr add 10.91.1.1/24 dev ra")) && sh(in(R, "link set ra up")) &&
          sh(in(B, "addr add 10.91.2.2/24 dev vb")) && sh(in(B, "link set vb up")) &&
          sh(in(R, "addr add 10.91.2.1/24 dev rb")) && sh(in(R, "link set rb up")) &&
          sh(in(R, "addr add 10.91.0.1/32 dev lo")) && sh(in(A, "route add 10.91.0.0/24 via 10.91.1.1")) &&
          sh(in(B, "route add 10.91.0.0/24 via 10.91.2.1")) &&
          sh(ip + " netns exec " + ns_[R] + " sysctl -qw net.ipv4.ip_forward=0");
  if (!built) return;
  relay_ = std::make_unique<CoreProcess>(exec_binary(), dir, exec_args(R, QUOR_TEST_RELAY_BIN, {"10.91.0.1", "40000"}));
  if (!relay_->wait_output("test relay listening on")) {
    why_ = "the test relay did not start: " + relay_->output();
    return;
  }
  ok_ = true;
}

RelayLab::~RelayLab() {
  // The relay must end first, since a running process keeps its namespace alive after the name is
  // deleted.
  relay_.reset();
  for (auto& n : ns_)
    if (!n.empty()) (void)system((std::string(kIp) + " netns del " + n + " >/dev/null 2>&1").c_str());
}

std::string RelayLab::relay_address() const { return "10.91.0.1:40000"; }

std::string RelayLab::address(Host h) const {
  switch (h) {
    case A: return "10.91.1.2";
    case B: return "10.91.2.2";
    default: return "10.91.0.1";
  }
}

}  // namespace quor_test
