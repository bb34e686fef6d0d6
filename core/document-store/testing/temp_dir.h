// Temporary directories for tests on real files: made fresh and unique, and
// removed with everything in them (std::filesystem) when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ds::testing_fixture {

class TempDir {
 public:
  // Under `base` (the system's temporary directory when empty); a base that
  // cannot take it falls back to the system's.
  explicit TempDir(const std::string& prefix = "ds-test-", const std::filesystem::path& base = {}) {
    path_ = make(base.empty() ? std::filesystem::temp_directory_path() : base, prefix);
    if (path_.empty() && !base.empty()) path_ = make(std::filesystem::temp_directory_path(), prefix);
    EXPECT_FALSE(path_.empty()) << "no temporary directory for " << prefix;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static std::filesystem::path make(const std::filesystem::path& base, const std::string& prefix) {
    std::string tmpl = (base / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
  }
  std::filesystem::path path_;
};

}  // namespace ds::testing_fixture
