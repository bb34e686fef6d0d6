#include "quor-core/testing/netns_lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace quor_test {

namespace {

const char* ip_binary() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "ip";
}

}  // namespace

bool NetnsLan::available() { return geteuid() == 0 && access(ip_binary(), X_OK) == 0; }

bool NetnsLan::run(const std::string& cmd) {
  if (!ok_) return false;
  if (system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    ok_ = false;
    error_ = "failed: " + cmd;
  }
  return ok_;
}

NetnsLan::NetnsLan(int hosts) {
  const std::string ip = ip_binary();
  const std::string tag = std::to_string(getpid());
  bridge_ = "qbr" + tag;
  run(ip + " link add " + bridge_ + " type bridge");
  run(ip + " link set " + bridge_ + " up");
  for (int i = 0; i < hosts; i++) {
    const std::string ns = "quor-lan-" + tag + "-" + std::to_string(i);
    const std::string host_end = "qv" + tag + "n" + std::to_string(i);
    const std::string ns_end = "qp" + tag + "n" + std::to_string(i);
    if (!run(ip + " netns add " + ns)) break;
    names_.push_back(ns);
    if (!run(ip + " link add " + host_end + " type veth peer name " + ns_end)) break;
    links_.push_back(host_end);
    run(ip + " link set " + host_end + " master " + bridge_ + " up");
    run(ip + " link set " + ns_end + " netns " + ns);
    run(ip + " -n " + ns + " link set " + ns_end + " name eth0");
    run(ip + " -n " + ns + " addr add " + address(i) + "/24 dev eth0");
    run(ip + " -n " + ns + " link set eth0 up");
    run(ip + " -n " + ns + " link set lo up");
    // Broadcasts to 255.255.255.255 need a route; this one reaches the bridge only.
    run(ip + " -n " + ns + " route add 255.255.255.255/32 dev eth0");
  }
}

NetnsLan::~NetnsLan() {
  if (home_ns_ >= 0) {
    (void)setns(home_ns_, CLONE_NEWNET);
    close(home_ns_);
  }
  const std::string ip = ip_binary();
  const std::string self = std::to_string(getpid());
  for (const auto& ns : names_) {
    // Whatever still runs inside goes with its namespace (this process excepted).
    (void)system((ip + " netns pids " + ns + " 2>/dev/null | grep -vx " + self + " | xargs -r kill -9 2>/dev/null").c_str());
    (void)system((ip + " netns delete " + ns + " >/dev/null 2>&1").c_str());
  }
  for (const auto& l : links_) (void)system((ip + " link delete " + l + " >/dev/null 2>&1").c_str());
  (void)system((ip + " link delete " + bridge_ + " >/dev/null 2>&1").c_str());
}

std::unique_ptr<CoreProcess> NetnsLan::start(int i, const std::string& binary, const std::string& dir,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> all{"netns", "exec", ns(i), binary};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<CoreProcess>(ip_binary(), dir, all);
}

int NetnsLan::udp_socket(int i, uint16_t port) const {
  // A socket belongs to the namespace of the thread that makes it; this
  // thread enters the namespace for that and ends.
  int fd = -1;
  const std::string path = "/run/netns/" + ns(i);
  std::thread t([&] {
    int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fd = s;
      else if (s >= 0) close(s);
    }
    close(nsfd);
  });
  t.join();
  return fd;
}

bool NetnsLan::enter(int i) {
  if (home_ns_ < 0) home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int nsfd = open(("/run/netns/" + ns(i)).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ns_ < 0 || nsfd < 0) {
    if (nsfd >= 0) close(nsfd);
    return false;
  }
  bool ok = setns(nsfd, CLONE_NEWNET) == 0;
  close(nsfd);
  return ok;
}

}  // namespace quor_test
