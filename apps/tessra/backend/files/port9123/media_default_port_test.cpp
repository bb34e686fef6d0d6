// The media server's fixed port. The default is checked without binding it; the server is
// started on 9123 only when nothing else holds the port (a Tessra window the developer has
// open, say), otherwise that part is skipped with the name of the holder. The test that
// binds it holds the "port9123" resource lock.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/media_server.h"
#include "tessra/backend/files/test_support.h"

namespace tessra::files {
namespace {

using test::TempDir;

constexpr uint16_t kDefaultPort = 9123;

// The socket inode of the listener on 127.0.0.1:port (or any address), from /proc/net/tcp.
std::optional<std::string> listener_inode(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    const bool ours = local == std::string("0100007F") + want || local == std::string("00000000") + want;
    if (ours && state == "0A") return inode;  // 0A: LISTEN
  }
  return std::nullopt;
}

// "pid 1234 (tessra)" for the process whose descriptors hold the socket inode.
std::string process_holding(const std::string& inode) {
  const std::string target = "socket:[" + inode + "]";
  DIR* proc = opendir("/proc");
  if (!proc) return "an unknown process";
  std::string found = "a process this user cannot see";
  while (dirent* e = readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    bool holds = false;
    while (dirent* fd = readdir(fds)) {
      char link[128];
      ssize_t n = readlink((fd_dir + "/" + fd->d_name).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, n) == target) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (holds) {
      std::string comm;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
      found = "pid " + pid + " (" + comm + ")";
      break;
    }
  }
  closedir(proc);
  return found;
}

TEST(MediaDefaultPort, DefaultIs9123) {
  EXPECT_EQ(MediaServerOptions{}.port, kDefaultPort);
}

TEST(MediaDefaultPort, ServesOn9123ByDefault) {
  if (auto inode = listener_inode(kDefaultPort)) {
    GTEST_SKIP() << "127.0.0.1:" << kDefaultPort << " is held by " << process_holding(*inode)
                 << "; serving on the default port is not tried";
  }
  TempDir dir;
  auto meta = ingest_bytes(dir.path(), "hello", "a.txt", "text/plain");
  ASSERT_TRUE(meta.ok());
  auto server = MediaServer::start(dir.path());
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ((*server)->port(), kDefaultPort);
  auto reply = test::http_get(kDefaultPort, "/file/" + meta->hash);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "hello");
}

// The failure text names the port that was asked for; shown on a free port, so that it
// holds whoever has 9123.
TEST(MediaDefaultPort, BindFailureIsReportedWithTheFixedText) {
  TempDir dir;
  MediaServerOptions any;
  any.port = 0;
  auto holder = MediaServer::start(dir.path(), any);
  ASSERT_TRUE(holder.ok()) << holder.error();
  MediaServerOptions taken;
  taken.port = (*holder)->port();
  const std::string want =
      "[media] loopback bind 127.0.0.1:" + std::to_string(taken.port) + " failed: Address already in use";
  testing::internal::CaptureStderr();
  auto second = MediaServer::start(dir.path(), taken);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), want);
  EXPECT_NE(log.find(want + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessra::files
