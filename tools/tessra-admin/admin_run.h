// What the tests of tessra-admin share: one run of the real program.
#pragma once

#include <string>

#include "quor-core/testing/quor_test_client.h"

namespace tessra_admin_test {

// Exit status (-1 when it did not exit normally), standard output and error.
using AdminRun = quor_test::CommandRun;

// Runs tessra-admin against the core's socket `sock` with `args`.
inline AdminRun admin(const std::string& sock, const std::string& args) {
  return quor_test::run_command(std::string(TESSRA_ADMIN_BIN) + " --socket '" + sock + "' " + args);
}

}  // namespace tessra_admin_test
