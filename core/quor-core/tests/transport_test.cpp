// The stdio and inproc app transports, end to end: the core's own standard
// streams, and the core running on a thread of the process that talks to it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quor-core/base/status.h"
#include "quor-core/quor.h"
#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

TEST(AppTransports, StdioCarriesFramesWhileLogLinesGoToStandardError) {
  std::string dir = make_temp_dir("quor-stdio-test-");
  int to_core[2], from_core[2], err_pipe[2];
  ASSERT_EQ(pipe(to_core), 0);
  ASSERT_EQ(pipe(from_core), 0);
  ASSERT_EQ(pipe(err_pipe), 0);
  std::string port = std::to_string(free_tcp_port());
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(to_core[0], 0);
    dup2(from_core[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {to_core[0], to_core[1], from_core[0], from_core[1], err_pipe[0], err_pipe[1]}) close(fd);
    execl(QUOR_CORE_BIN, QUOR_CORE_BIN, "-l", "-b", "-p", port.c_str(), "-t", "stdio", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_core[0]);
  close(from_core[1]);
  close(err_pipe[1]);

  // Requests go in on the core's stdin; the answers come back on its stdout.
  AppClient out(from_core[0]);
  Bytes in = {'Q', '.', 0x2A};
  Bytes reg = frame(registration(wsid_of(1), "stdio app", {"tessra"}, false));
  Bytes ver = frame(rpc_request("version", 4));
  in.insert(in.end(), reg.begin(), reg.end());
  in.insert(in.end(), ver.begin(), ver.end());
  ASSERT_EQ(write(to_core[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
  auto ready = out.read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(CborIn(*ready).text("signal"), "ready");
  auto v = out.read_frame();
  ASSERT_TRUE(v);
  EXPECT_EQ(CborIn(*v).text("data"), "8163");
  EXPECT_EQ(CborIn(*v).integer("ack"), 4);

  // Every text line went to standard error.
  std::string err;
  ASSERT_TRUE(wait_until(
      [&] {
        char buf[4096];
        pollfd p{err_pipe[0], POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
          ssize_t n = read(err_pipe[0], buf, sizeof buf);
          if (n <= 0) break;
          err.append(buf, static_cast<size_t>(n));
        }
        return err.find("App transport: stdio") != std::string::npos;
      },
      5000))
      << err;
  EXPECT_NE(err.find("Nearby listen disabled"), std::string::npos);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(to_core[1]);
  close(err_pipe[0]);
  quor_test::remove_temp_dir(dir);
}

TEST(AppTransports, InprocPairsServeAnEmbeddedCore) {
  std::string dir = make_temp_dir("quor-inproc-test-");
  std::string port = std::to_string(free_tcp_port());
  // The core runs for good once started, so it runs in a child process of its own.
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(10);
    std::thread([port] {
      const char* argv[] = {"quor-core", "-t", "inproc:2", "-b", "-l", "-p", port.c_str(), nullptr};
      quor_core_main(7, const_cast<char**>(argv));
    }).detach();
    // The embedding side waits for the in-process socket, as an application would.
    if (!wait_until([] { return quor_inproc_app_fd(1) >= 0; }, 5000)) _exit(11);
    if (quor_inproc_app_fd(2) != -1 || quor_inproc_app_fd(-1) != -1) _exit(12);
    for (int i = 0; i < 2; i++) {
      AppClient c(dup(quor_inproc_app_fd(i)));
      if (!c.register_app(wsid_of(static_cast<uint8_t>(i + 1)), "embedded", {"tessra"}, false)) _exit(13 + i);
      auto v = c.call("version");
      if (!v || v->text("data") != "8163") _exit(15 + i);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  quor_test::remove_temp_dir(dir);
}

// A port the embedded core cannot listen on ends its start with a status that
// quor_core_main returns: the process that embeds it goes on.
TEST(EmbeddedStart, APortInUseIsAStatusNotAnExit) {
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busy = std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program name and "-b" "-l"
  };
  const Case cases[] = {
      {"the peer port", {"-p", busy, "-t", "inproc"}},
      {"the legacy app port", {"-p", std::to_string(free_tcp_port()), "-a", busy}},
      {"a tcp app transport", {"-p", std::to_string(free_tcp_port()), "-t", "tcp:" + busy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = make_temp_dir("quor-start-test-");
    // The core record is one per process and spent after a failed start.
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(10);
      std::vector<std::string> args{"quor-core", "-b", "-l"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      int rc = quor_core_main(static_cast<int>(args.size()), argv.data());
      _exit(rc == QUOR_ERR_IO ? 0 : 20);  // an exit inside the core would end with 1
    }
    int status = 0;
    waitpid(pid, &status, 0);
    remove_temp_dir(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(taken);
}
