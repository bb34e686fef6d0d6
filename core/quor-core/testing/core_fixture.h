// The in-process core record of a unit test: a zeroed quor_core whose files
// go to a fresh temporary working directory (the core names its files
// relative to the current directory), removed when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/quor_test_client.h"

namespace quor_test {

class CoreFixture : public ::testing::Test {
 protected:
  // Host hooks on, logs through `log`, host id `host_fill` repeated (left
  // zero when negative). Call it under ASSERT_NO_FATAL_FAILURE.
  void open_core(const std::string& prefix, quor_vprintf_fn log, int host_fill = -1) {
    dir_ = make_temp_dir(prefix);
    ASSERT_FALSE(dir_.empty()) << "no temporary directory for " << prefix;
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    quor_platform_install_host_hooks();
    quor_platform_set_vprintf(log);
    memset(&core_, 0, sizeof core_);
    if (host_fill >= 0) memset(core_.host_id, host_fill, sizeof core_.host_id);
  }
  // Frees the identity table, returns to the old working directory and
  // removes the temporary one. The caller frees what else it set up first.
  void close_core() {
    quor_identity_db_clear(&core_);
    if (old_cwd_[0]) (void)!chdir(old_cwd_);
    remove_temp_dir(dir_);
    dir_.clear();
  }

  quor_core core_;
  std::string dir_;

 private:
  char old_cwd_[4096] = {0};
};

}  // namespace quor_test
