// The core's log lines gathered into one string, for tests that look for a
// line: install with quor_platform_set_vprintf(quor_test::capture).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quor_test {

inline std::string g_log;

inline int capture(const char* fmt, va_list ap) {
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  g_log += buf;
  return n;
}

}  // namespace quor_test
