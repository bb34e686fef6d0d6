// The store's test fixture: a real ds.db in a temporary directory, removed
// with the directory when the test ends. Fixtures that need more (a store
// object, rendered.db, signers) build on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "document-store/sqlite.h"
#include "document-store/testing/temp_dir.h"

namespace ds::testing_fixture {

class DsDbFixture : public ::testing::Test {
 protected:
  // The directory goes under `base` when given (tmpfs, for many fresh stores).
  explicit DsDbFixture(const std::filesystem::path& base = {}) : dir_("ds-test-", base) {}
  void SetUp() override { open_ds_db(); }
  void TearDown() override { persistence.reset(); }

  std::string ds_db_path() const { return (dir_ / "ds.db").string(); }
  // Opens ds.db in the directory, again after a close: the file stays.
  void open_ds_db() {
    auto p = open_sqlite_persistence(ds_db_path());
    ASSERT_TRUE(p.ok()) << p.error().display();
    persistence = p.value();
  }

  TempDir dir_;
  std::shared_ptr<SqlitePersistence> persistence;
};

}  // namespace ds::testing_fixture
