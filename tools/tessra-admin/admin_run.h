// What the tests of tessra-admin share: one run of the real program.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tessra_admin_test {

struct AdminRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output and standard error
};

// Runs tessra-admin against the core's socket `sock` with `args`.
inline AdminRun admin(const std::string& sock, const std::string& args) {
  AdminRun r;
  std::string cmd = std::string(TESSRA_ADMIN_BIN) + " --socket '" + sock + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace tessra_admin_test
